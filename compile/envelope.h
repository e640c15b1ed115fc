// compile/envelope.h: authority envelopes of the nodes that hold authority over many runs of
// their work (route, agent, map_dyn), and the refusal of envelopes that cannot be bounded.
#pragma once

#include <map>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm {

struct Flow;

// For every `route`, `agent` and `map_dyn` node in arena order (reachable or not): its envelope
// (kind name, the sentence of its kind, a copy of its inferred set), unless the set holds a
// template atom that no concrete atom of the same domain and action clamps; such a node gets
// one E0501 for its first unclamped template atom. Returns the envelopes, or every E0501.
[[nodiscard]] expected<NodeMap<Envelope>, std::vector<Diagnostic>>
compute_envelopes(const Flow &flow, const std::vector<GrantSet> &inferred);

} // namespace qm
