// runtime/backpressure.h: the run's three pacing semaphores and their sizes, from the flow's
// widest possible parallelism.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ir/flow.h"
#include "runtime/semaphore.h"

namespace qm {

struct Plan;

// Nesting below this depth counts 1: concurrency_bound looks no deeper.
inline constexpr std::uint32_t CONCURRENCY_DEPTH_LIMIT = 128;

// How many units of work can run at once under `node`, starting at `depth`:
//   deeper than 128 levels: 1; a node without children (a `sub` node included): 1;
//   a map_dyn node: its worker's bound × max_fanout (saturating), at least 1;
//   a node listed in `concurrent`: the sum of its children's bounds (saturating);
//   any other node: the largest of its children's bounds.
// Memoised on (node, depth), so a flow whose nodes share children costs time linear in the
// nodes reached per depth, not exponential; the results are those of the plain recursion.
std::uint64_t concurrency_bound(const Flow &flow, NodeId node, std::span<const NodeId> concurrent,
                                std::uint32_t depth = 0);

// The three semaphore caps a run uses: 8 proposals, 16 executions, and the number of
// processors (8 when it cannot be read) for condensations and checks.
std::array<std::uint64_t, 3> default_backpressure_caps();

// Paces the runner calls of one run: semaphore 0 before `propose`, 1 before `execute`, 2 before
// `condense` and again before `check`. Built once with the executor and shared by the schedulers
// of the flow and of every sub-flow; never changed, and its semaphores are never closed.
struct Backpressure {
    std::array<Semaphore, 3> semaphores;
    std::array<std::uint64_t, 3> sizes{}; // the permits each semaphore was created with
    std::uint64_t fanout = 0;             // the concurrency bound the sizes were derived from

    // Semaphore i with sizes[i] permits, in order 0, 1, 2; `fanout` is left 0 for the builder.
    explicit Backpressure(const std::array<std::uint64_t, 3> &sizes);
};
// Backpressure { semaphores: [Semaphore { available: 8, waiting: 0 }, ...], sizes: [8, 16, 4],
// fanout: 50 }
std::string debug(const Backpressure &backpressure);

// The run's backpressure: bound = the flow's concurrency bound from its root with the plan's
// disjointness nodes as the concurrent ones, at least 1; size i = max(1, min(caps[i], bound));
// `fanout` = bound. It cannot fail.
std::shared_ptr<const Backpressure> backpressure_sizes(const Flow &flow, const Plan &plan,
                                                       const std::array<std::uint64_t, 3> &caps);

} // namespace qm
