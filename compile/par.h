// compile/par.h: parallel disjointness: every pair of children of a concurrent node is proved not
// to interfere, or reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm {

struct Flow;

// The bounds of the disjointness pass. A node's failed pairs are reported one by one up to
// `max_reported`, then counted in one more diagnostic, so a par naming one writing step two
// thousand times (two million failed pairs) gives a readable error. `max_work` bounds the proofs
// of one compile (each proof counts one plus the sizes of its two sets, each pair the index
// finds counts one): pairs of distinct children are quadratic in the children, and a flow that
// would pass it gets an E0402 naming the limit.
struct ParLimits {
    std::size_t max_reported = 32;
    std::uint64_t max_work = std::uint64_t{1} << 21;
};

// For every `par`, `quorum`, `race` and `map_dyn` node in arena order (reachable or not), proves
// every pair of its children (a map_dyn's producer and worker) disjoint, pairs taken by position
// in order. Returns one proof per concurrent node with every proved pair, or one E0401/E0402 per
// pair that failed, in the order tried.
[[nodiscard]] expected<std::vector<DisjointnessProof>, std::vector<Diagnostic>>
check_par_disjointness(const Flow &flow, const std::vector<GrantSet> &inferred);

namespace detail {
// `check_par_disjointness` with other bounds (for tests).
expected<std::vector<DisjointnessProof>, std::vector<Diagnostic>>
check_par_disjointness(const Flow &flow, const std::vector<GrantSet> &inferred,
                       const ParLimits &limits);
} // namespace detail

// "[fs:read:/src/**, net:connect:api]", "[]" for the empty set: how notes write a set.
std::string grant_list_text(const GrantSet &set);

} // namespace qm
