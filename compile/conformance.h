// compile/conformance.h: the conformance pass: every demand of every claimed profile, held
// against what the earlier passes proved.
#pragma once

#include <cstddef>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/result.h"

namespace qm {

struct Flow;

// The demands of the flow's claimed profiles, profile by profile in ascending order: A, that
// every step is recorded; B, that every node of the arena is under a cap, and that commit edges
// end in checkers; C, that every nondeterministic input is journalled, and that every binding of
// every tool runs in a virtualising tier. Returns them when all are met, else one E0801 per unmet
// demand, in order.
[[nodiscard]] expected<ConformanceResult, std::vector<Diagnostic>>
check_conformance(const Flow &flow, const Attenuation &attenuation,
                  const std::vector<NondeterministicInput> &inputs,
                  const IsolationResult &isolation);

// The ids 0 to count - 1 that have no entry in the attenuation's caps, ascending.
std::vector<NodeId> uncapped_nodes(const Attenuation &attenuation, std::size_t count);

// The E0801 error for one unmet demand: about the whole flow, its detail as the one note.
Diagnostic claim_diagnostic(const ConformanceRequirement &requirement);

} // namespace qm
