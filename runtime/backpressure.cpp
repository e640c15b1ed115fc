// runtime/backpressure.cpp: the memoised concurrency bound and the semaphore sizes.
#include "runtime/backpressure.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "compile/plan.h"
#include "core/debug.h"
#include "runtime/run_time.h"

namespace qm {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > MAX - b ? MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > MAX / b ? MAX : a * b;
}

class BoundWalk {
public:
    BoundWalk(const Flow &flow, std::span<const NodeId> concurrent)
        : flow_(flow), concurrent_(concurrent.begin(), concurrent.end()) {}

    // Recursion depth is at most CONCURRENCY_DEPTH_LIMIT + 2 frames.
    std::uint64_t bound(NodeId node, std::uint32_t depth) {
        if (depth > CONCURRENCY_DEPTH_LIMIT || node >= flow_.nodes.size())
            return 1;
        // A step (the commonest node) has no children: 1, without the memo's lookup and entry.
        if (std::holds_alternative<Step>(flow_.nodes[node].kind.variant()))
            return 1;
        const std::uint64_t key =
            static_cast<std::uint64_t>(node) * (CONCURRENCY_DEPTH_LIMIT + 1) + depth;
        if (auto found = memo_.find(key); found != memo_.end())
            return found->second;
        const std::uint64_t result = compute(node, depth);
        memo_.emplace(key, result);
        return result;
    }

private:
    std::uint64_t compute(NodeId node, std::uint32_t depth) {
        const Node &n = flow_.nodes[node];
        const std::vector<NodeId> children = n.children();
        if (children.empty())
            return 1;
        if (const auto *map = std::get_if<kind::MapDyn>(&n.kind.variant()))
            return std::max<std::uint64_t>(
                1, saturating_mul(bound(map->worker, depth + 1), map->max_fanout));
        if (concurrent_.contains(node)) {
            std::uint64_t sum = 0;
            for (NodeId child : children)
                sum = saturating_add(sum, bound(child, depth + 1));
            return sum;
        }
        std::uint64_t widest = 0;
        for (NodeId child : children)
            widest = std::max(widest, bound(child, depth + 1));
        return widest;
    }

    const Flow &flow_;
    std::unordered_set<NodeId> concurrent_;
    std::unordered_map<std::uint64_t, std::uint64_t> memo_;
};

} // namespace

std::uint64_t concurrency_bound(const Flow &flow, NodeId node, std::span<const NodeId> concurrent,
                                std::uint32_t depth) {
    return BoundWalk(flow, concurrent).bound(node, depth);
}

std::array<std::uint64_t, 3> default_backpressure_caps() {
    const std::size_t processors = RunTime::processors();
    return {8, 16, processors == 0 ? 8 : processors};
}

Backpressure::Backpressure(const std::array<std::uint64_t, 3> &sizes)
    : semaphores{Semaphore(sizes[0]), Semaphore(sizes[1]), Semaphore(sizes[2])}, sizes(sizes) {}

std::string debug(const Backpressure &backpressure) {
    return DebugStruct("Backpressure")
        .field("semaphores", debug_list(backpressure.semaphores,
                                        [](const Semaphore &semaphore) {
                                            return DebugStruct("Semaphore")
                                                .field("available", debug(semaphore.available()))
                                                .field("waiting", debug(semaphore.waiting()))
                                                .finish();
                                        }))
        .field("sizes", debug_list(backpressure.sizes))
        .field("fanout", debug(backpressure.fanout))
        .finish();
}

std::shared_ptr<const Backpressure> backpressure_sizes(const Flow &flow, const Plan &plan,
                                                       const std::array<std::uint64_t, 3> &caps) {
    std::vector<NodeId> concurrent;
    concurrent.reserve(plan.disjointness.size());
    for (const DisjointnessProof &proof : plan.disjointness)
        concurrent.push_back(proof.node);
    const std::uint64_t bound =
        std::max<std::uint64_t>(1, concurrency_bound(flow, flow.root, concurrent, 0));
    std::array<std::uint64_t, 3> sizes{};
    for (std::size_t i = 0; i < 3; ++i)
        sizes[i] = std::max<std::uint64_t>(1, std::min(caps[i], bound));
    auto backpressure = std::make_shared<Backpressure>(sizes);
    backpressure->fanout = bound;
    return backpressure;
}

} // namespace qm
