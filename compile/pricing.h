// compile/pricing.h: the reasoner pricing pass: every reasoner a node calls carries a price when
// the flow is budgeted (E0601), prices are fresh (E0602), and a step's fallbacks charge what its
// reasoner charges (E0603) and accept as many tokens (E0604).
#pragma once

#include <optional>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "compile/resolve.h"
#include "core/pricing.h"
#include "core/result.h"

namespace qm {

struct Flow;
struct Registry;
struct ReasonerManifest;

// A flow is budgeted when its own budget or any node's budget sets at least one dimension.
bool flow_is_budgeted(const Flow &flow);

// What a successful pricing pass hands the driver: its result and its warnings.
struct PricingOutcome {
    PricingResult result;
    std::vector<Diagnostic> warnings;
};

// Checks the prices of every reasoner-calling node in arena order. Fails with every error found
// followed by every warning found when there is at least one error (E0601; E0602 or E0603 in a
// budgeted flow).
[[nodiscard]] expected<PricingOutcome, std::vector<Diagnostic>>
check_pricing(const Flow &flow, const Resolution &resolution, const Registry &registry);

// Vets one reasoner entry of `node`: E0601 when it has no price (in a budgeted flow) and clears
// `all_priced`; E0602 when its price is older than `required`. Returns its price, stale or not.
std::optional<Pricing> check_reasoner_price(const Flow &flow, NodeId node,
                                            const ReasonerManifest &entry,
                                            const std::optional<PricingDate> &required,
                                            bool budgeted, std::vector<Diagnostic> &errors,
                                            std::vector<Diagnostic> &warnings, bool &all_priced);

} // namespace qm
