// compile/contention.h: the interpreter-lock lint: concurrent nodes whose tools all block the host
// interpreter's lock, so that their branches take turns instead of overlapping.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/resolve.h"

namespace qm {

struct Flow;
struct Registry;

// One W0901 per `par`, `quorum` or `race` with at least two branches, and per `map_dyn` (its
// worker alone), in arena order, when the tools under its branch roots include a `gil_bound`
// one and no other kind. A `sub` node's callee is not looked into. Cannot fail. Every node is
// summed up once, however many paths lead to it.
[[nodiscard]] std::vector<Diagnostic>
lint_gil_contention(const Flow &flow, const Resolution &resolution, const Registry &registry);

// (tool name, gil_bound) for every bound tool with a manifest of every node in the subtree that
// starts at `start`, by a stack walk that takes the last id pushed first and pushes a node's
// children in their order; each node is taken once (on its first visit).
std::vector<std::pair<std::string, bool>> gil_bound_tools_under(const Flow &flow,
                                                                const Resolution &resolution,
                                                                const Registry &registry,
                                                                NodeId start);

} // namespace qm
