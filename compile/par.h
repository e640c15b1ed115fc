// compile/par.h: parallel disjointness: every pair of children of a concurrent node is proved not
// to interfere, or reported.
#pragma once

#include <string>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm {

struct Flow;

// For every `par`, `quorum`, `race` and `map_dyn` node in arena order (reachable or not), proves
// every pair of its children (a map_dyn's producer and worker) disjoint, pairs taken by position
// in order. Returns one proof per concurrent node with every proved pair, or one E0401/E0402 per
// pair that failed, in the order tried.
[[nodiscard]] expected<std::vector<DisjointnessProof>, std::vector<Diagnostic>>
check_par_disjointness(const Flow &flow, const std::vector<GrantSet> &inferred);

// "[fs:read:/src/**, net:connect:api]", "[]" for the empty set: how notes write a set.
std::string grant_list_text(const GrantSet &set);

} // namespace qm
