// compile/attenuate.h: attenuation: caps narrow on the way down a flow, every capped node stays
// inside its cap, and every gate records the authority its body may widen to.
#pragma once

#include <cstddef>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm {

struct Flow;

// The most work one meet of a declared cap with its inherited cap may take (see
// `GrantSet::meet_within`). Caps whose atoms cover one another, or name different resources,
// meet in work that follows their sizes; only caps whose meet is the product of the two (a
// thousand `a/*` atoms against a thousand `*/b` ones) come near it. Past it the node gets an
// E0302 naming the limit and is held to the cap it inherits.
inline constexpr std::size_t MAX_MEET_WORK = std::size_t{1} << 17;

// The most findings (E0301, E0302) the walk reports in full; the rest are counted in one more.
// A finding names a whole cap, so a chain of ten thousand nodes under a cap of a thousand atoms
// would otherwise report ten million atoms.
inline constexpr std::size_t MAX_REPORTED_CAP_FINDINGS = 32;

// Walks the nodes the root reaches, in preorder, carrying down the cap each inherits. A
// declared cap must lie within the inherited one (the effective cap is their meet), and a
// capped node's inferred set within its effective cap; a gate's body inherits only the gate's
// own declared cap. Returns the escalations and caps, or every E0301/E0302 in walk order (per
// node: the declared-cap check, then the inferred check).
[[nodiscard]] expected<Attenuation, std::vector<Diagnostic>>
check_attenuation(const Flow &flow, const std::vector<GrantSet> &inferred);

namespace detail {
// `check_attenuation` with other bounds in place of `MAX_MEET_WORK` and
// `MAX_REPORTED_CAP_FINDINGS` (for tests).
expected<Attenuation, std::vector<Diagnostic>>
check_attenuation(const Flow &flow, const std::vector<GrantSet> &inferred,
                  std::size_t max_meet_work, std::size_t max_reported = MAX_REPORTED_CAP_FINDINGS);
} // namespace detail

// The union of `start` and every set of `sets`, in normal form.
GrantSet union_of_grants(const std::vector<GrantSet> &sets, GrantSet start);

} // namespace qm
