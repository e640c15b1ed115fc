// compile/attenuate.h: attenuation: caps narrow on the way down a flow, every capped node stays
// inside its cap, and every gate records the authority its body may widen to.
#pragma once

#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm {

struct Flow;

// Walks the nodes the root reaches, in preorder, carrying down the cap each inherits. A
// declared cap must lie within the inherited one (the effective cap is their meet), and a
// capped node's inferred set within its effective cap; a gate's body inherits only the gate's
// own declared cap. Returns the escalations and caps, or every E0301/E0302 in walk order (per
// node: the declared-cap check, then the inferred check).
[[nodiscard]] expected<Attenuation, std::vector<Diagnostic>>
check_attenuation(const Flow &flow, const std::vector<GrantSet> &inferred);

// The union of `start` and every set of `sets`, in normal form.
GrantSet union_of_grants(const std::vector<GrantSet> &sets, GrantSet start);

} // namespace qm
