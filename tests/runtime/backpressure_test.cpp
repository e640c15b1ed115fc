// tests/runtime/backpressure_test.cpp: the concurrency bound (against the plain recursion on
// random flows) and the semaphore sizes.
#include "runtime/backpressure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "compile/plan.h"
#include "tests/support/rng.h"

namespace qm {
namespace {

// Saturation ceiling: `literal_bound` clamps every sum and product to it instead of letting it
// wrap.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Builds a node with only its kind set, leaving every other field at its default; the helpers
// below each wrap one kind.
Node node_of(NodeKind kind) {
    Node n;
    n.kind = std::move(kind);
    return n;
}
Node step() {
    return node_of(Step{});
}
Node par(std::vector<NodeId> branches) {
    return node_of(kind::Par{std::move(branches)});
}
Node seq(std::vector<NodeId> children) {
    return node_of(kind::Seq{std::move(children)});
}
// The producer is recorded, but `literal_bound` follows only the worker and multiplies its bound
// by `fanout`.
Node map_dyn(NodeId producer, NodeId worker, std::uint16_t fanout) {
    return node_of(kind::MapDyn{producer, worker, fanout});
}

// Node ids index `nodes` directly, since `literal_bound` reads `flow.nodes[node]`; `root` only
// picks where a walk starts.
Flow flow_of(std::vector<Node> nodes, NodeId root) {
    Flow f;
    f.name = "f";
    f.nodes = std::move(nodes);
    f.root = root;
    return f;
}

// The rule exactly as written: no memory of what was computed.
std::uint64_t literal_bound(const Flow &flow, NodeId node, const std::vector<NodeId> &concurrent,
                            std::uint32_t depth) {
    // Past 128 nested levels every node counts 1, which also ends walks around cycles: a call at
    // depth 129 returns 1 without looking at children.
    if (depth > 128)
        return 1;
    const auto children = flow.children_of(node);
    // Every non-saturated path returns at least 1, because leaves count 1 and the sum or maximum
    // over a non-empty child list can't fall below its largest child.
    if (children.empty())
        return 1;
    // MapDyn runs up to `max_fanout` copies of its worker side by side. In map_dyn_of_par, the
    // worker is a concurrent par of three steps, so it bounds to 3, and 3 × 10 gives 30.
    if (const auto *map = std::get_if<kind::MapDyn>(&flow.nodes[node].kind.variant())) {
        const std::uint64_t worker = literal_bound(flow, map->worker, concurrent, depth + 1);
        // The division guard stops the product wrapping. A zero fanout skips the guard, which
        // avoids dividing by zero, and yields 0; the `max` below lifts that to 1.
        const std::uint64_t product =
            map->max_fanout != 0 && worker > MAX / map->max_fanout ? MAX : worker * map->max_fanout;
        return std::max<std::uint64_t>(1, product);
    }
    std::uint64_t out = 0;
    // Only nodes listed as concurrent add their children's bounds. Every other node, such as a
    // seq, a route or an unlisted par, takes its widest child. So a par of three steps counts 3
    // when listed and 1 when not.
    const bool sum = std::find(concurrent.begin(), concurrent.end(), node) != concurrent.end();
    for (NodeId child : children) {
        const std::uint64_t b = literal_bound(flow, child, concurrent, depth + 1);
        // Saturating add: if `b` exceeds the room left below MAX, the total pins at MAX.
        out = sum ? (out > MAX - b ? MAX : out + b) : std::max(out, b);
    }
    return out;
}

// Marks each listed node as concurrent by giving the plan a disjointness proof for it, with the
// proof's other fields empty.
Plan plan_with(std::vector<NodeId> concurrent) {
    Plan plan;
    for (NodeId id : concurrent)
        plan.disjointness.push_back(DisjointnessProof{id, {}, {}});
    return plan;
}

// Every case below bears out `sizes[i]` = max(1, min(`caps[i]`, `fanout`)). For example, zero_caps
// gives {1, 1, 1}, and map_dyn_fifty's fanout of 50 is cut to the caps {8, 16, 4}.
struct SizeCase {
    const char *name;
    Flow flow;
    std::vector<NodeId> concurrent;
    // Cap order matches `default_backpressure_caps`: proposals, executions, then processors.
    std::array<std::uint64_t, 3> caps;
    std::uint64_t fanout;
    std::array<std::uint64_t, 3> sizes;
};

std::vector<SizeCase> size_cases() {
    // par_of_two_pars_of_four sums its two concurrent pars to 4 + 4 = 8, and the third cap cuts
    // that to 4. huge_caps bounds a MapDyn of one step to its fanout of 65535.
    return {
        {"single_step", flow_of({step()}, 0), {}, {8, 16, 4}, 1, {1, 1, 1}},
        {"seq_of_steps", flow_of({step(), step(), seq({0, 1})}, 2), {}, {8, 16, 4}, 1, {1, 1, 1}},
        {"par_of_three",
         flow_of({step(), step(), step(), par({0, 1, 2})}, 3),
         {3},
         {8, 16, 4},
         3,
         {3, 3, 3}},
        {"par_of_three_two_processors",
         flow_of({step(), step(), step(), par({0, 1, 2}), seq({3})}, 4),
         {3},
         {8, 16, 2},
         3,
         {3, 3, 2}},
        {"map_dyn_fifty",
         flow_of({step(), step(), map_dyn(0, 1, 50)}, 2),
         {2},
         {8, 16, 4},
         50,
         {8, 16, 4}},
        {"map_dyn_zero_fanout",
         flow_of({step(), step(), map_dyn(0, 1, 0)}, 2),
         {2},
         {8, 16, 4},
         1,
         {1, 1, 1}},
        {"par_of_two_subs",
         flow_of({node_of(kind::Sub{}), node_of(kind::Sub{}), par({0, 1})}, 2),
         {2},
         {8, 16, 4},
         2,
         {2, 2, 2}},
        {"par_of_two_pars_of_four",
         flow_of(
             {step(), step(), step(), step(), par({0, 1, 2, 3}), par({0, 1, 2, 3}), par({4, 5})},
             6),
         {4, 5, 6},
         {8, 16, 4},
         8,
         {8, 8, 4}},
        {"map_dyn_of_par",
         flow_of({step(), step(), step(), par({0, 1, 2}), map_dyn(0, 3, 10)}, 4),
         {3, 4},
         {8, 16, 64},
         30,
         {8, 16, 30}},
        {"zero_caps", flow_of({step(), step(), par({0, 1})}, 2), {2}, {0, 0, 0}, 2, {1, 1, 1}},
        {"huge_caps",
         flow_of({step(), map_dyn(0, 0, 65535)}, 1),
         {1},
         {MAX, MAX, MAX},
         65535,
         {65535, 65535, 65535}},
    };
}

class BackpressureSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BackpressureSizes, FromTheFlowsWidestParallelism) {
    const auto &c = GetParam();
    auto backpressure = backpressure_sizes(c.flow, plan_with(c.concurrent), c.caps);
    EXPECT_EQ(backpressure->fanout, c.fanout);
    EXPECT_EQ(backpressure->sizes, c.sizes);
    // Each semaphore starts with exactly its size as available permits.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(backpressure->semaphores[i].available(), c.sizes[i]);
}

// Each case's name becomes its test name, so names must stay valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Flows, BackpressureSizes, ::testing::ValuesIn(size_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConcurrencyBound, RouteTakesItsWidestArm) {
    // The route reaches the concurrent par at 5, which bounds to 5, and the step at 6, which
    // bounds to 1. As an unlisted node it takes the larger, 5.
    Node route = node_of(kind::Route{{}, {RouteArm{When::label("a"), 5}}, NodeId{6}});
    auto flow = flow_of(
        {step(), step(), step(), step(), step(), par({0, 1, 2, 3, 4}), step(), std::move(route)},
        7);
    const std::vector<NodeId> concurrent{5};
    EXPECT_EQ(concurrency_bound(flow, 7, concurrent), 5u);
}

// A chain deeper than 128 levels: a node deeper than the limit counts 1, so a par of two steps
// just past it adds nothing, and one at the limit still counts 2.
TEST(ConcurrencyBound, NestingBeyondTheDepthLimitCountsOne) {
    for (std::uint32_t chain : {127u, 128u, 129u, 200u}) {
        std::vector<Node> nodes = {step(), step(), par({0, 1})};
        for (std::uint32_t i = 0; i < chain; ++i)
            nodes.push_back(seq({static_cast<NodeId>(nodes.size() - 1)}));
        // The root is the outermost seq, the last node pushed.
        auto flow = flow_of(std::move(nodes), static_cast<NodeId>(2 + chain));
        const std::vector<NodeId> concurrent{2};
        // The par sits at depth `chain`: within the limit it sums its two steps; beyond it, 1.
        EXPECT_EQ(concurrency_bound(flow, flow.root, concurrent),
                  literal_bound(flow, flow.root, concurrent, 0))
            << chain;
        EXPECT_EQ(concurrency_bound(flow, flow.root, concurrent), chain <= 128 ? 2u : 1u) << chain;
    }
}

// Sixty levels of a par whose two branches are the same node: the plain recursion visits 2^60
// paths; the memoised walk answers at once, and seventy levels saturate.
TEST(ConcurrencyBound, SharedChildrenCostLinearTimeAndSaturate) {
    for (std::uint32_t levels : {60u, 70u}) {
        std::vector<Node> nodes = {step()};
        std::vector<NodeId> concurrent;
        for (std::uint32_t i = 0; i < levels; ++i) {
            const auto below = static_cast<NodeId>(nodes.size() - 1);
            // The par about to be pushed gets id `nodes.size()`, so it is listed as concurrent
            // before it exists.
            concurrent.push_back(static_cast<NodeId>(nodes.size()));
            nodes.push_back(par({below, below}));
        }
        // `nodes` holds the step plus `levels` pars, so id `levels` is the outermost par.
        auto flow = flow_of(std::move(nodes), levels);
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t bound = concurrency_bound(flow, flow.root, concurrent);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        // Each level doubles the bound, giving 2^60 at sixty levels, which fits. 2^70 doesn't fit
        // in 64 bits, so it pins at MAX.
        EXPECT_EQ(bound, levels == 60 ? std::uint64_t{1} << 60 : MAX);
    }
}

// Random small flows whose nodes share children (and sometimes dangle): the memoised bound
// equals the plain recursion's, from every node and several start depths. Children always come
// later in the arena, so the plain recursion stays affordable.
TEST(ConcurrencyBound, AgreesWithThePlainRecursionOnRandomFlows) {
    // A fixed seed makes every round reproducible from its round number.
    testing::Rng rng{0x5eed'b0b0};
    for (int round = 0; round < 300; ++round) {
        const auto count = static_cast<NodeId>(1 + rng.below(10));
        std::vector<Node> nodes;
        std::vector<NodeId> concurrent;
        // Picks start at `self + 1`, so a child's id always exceeds its parent's and no cycle can
        // form.
        const auto pick = [&](NodeId self) {
            // A later node, or now and then one just outside the arena.
            return static_cast<NodeId>(self + 1 +
                                       rng.below(count - self + (rng.chance(10) ? 1 : 0)));
        };
        for (NodeId id = 0; id < count; ++id) {
            // The last node has no later node to point at, so it is always a leaf.
            const bool leaf = id + 1 >= count || rng.chance(25);
            std::vector<NodeId> children;
            if (!leaf)
                for (std::uint64_t i = 0, n = 1 + rng.below(3); i < n; ++i)
                    children.push_back(pick(id));
            // Leaves always become steps. Other nodes pick seq, par, MapDyn or Quorum over the
            // chosen children.
            switch (leaf ? 0 : rng.below(4)) {
            case 0:
                nodes.push_back(leaf ? step() : seq(children));
                break;
            case 1:
                nodes.push_back(par(children));
                break;
            case 2:
                // The MapDyn's producer is its first child and its worker is a fresh pick. Fanouts
                // that are multiples of 20000 push nested products to saturation and exercise the
                // overflow guard.
                nodes.push_back(map_dyn(children[0], pick(id),
                                        static_cast<std::uint16_t>(rng.below(4) * 20000)));
                break;
            default:
                nodes.push_back(node_of(kind::Quorum{children, 2, 1}));
                break;
            }
            if (rng.chance(50))
                concurrent.push_back(id);
        }
        auto flow = flow_of(std::move(nodes), 0);
        // The start depths straddle the 128 limit, so the cut-off must agree whether it hits
        // mid-walk or at the start.
        for (NodeId id = 0; id < count; ++id)
            for (std::uint32_t depth : {0u, 120u, 127u, 128u, 129u})
                ASSERT_EQ(concurrency_bound(flow, id, concurrent, depth),
                          literal_bound(flow, id, concurrent, depth))
                    << "round " << round << " node " << id << " depth " << depth;
    }
}

// A cycle (which validation rejects, but the walk must survive) ends at the depth limit.
TEST(ConcurrencyBound, CyclesEndAtTheDepthLimit) {
    // Node 0 is a seq over node 1, and node 1 is a concurrent par over node 0. The par's single
    // child makes its sum equal that child's bound, so every level gives 1 up to the depth limit.
    auto flow = flow_of({seq({1}), par({0})}, 0);
    const std::vector<NodeId> concurrent{1};
    EXPECT_EQ(concurrency_bound(flow, 0, concurrent), literal_bound(flow, 0, concurrent, 0));
    EXPECT_EQ(concurrency_bound(flow, 0, concurrent), 1u);
}

TEST(Backpressure, DebugForm) {
    // The three sizes go to the semaphores; `fanout` is set separately because the constructor
    // doesn't take it.
    Backpressure backpressure({8, 16, 4});
    backpressure.fanout = 50;
    EXPECT_EQ(debug(backpressure),
              "Backpressure { semaphores: [Semaphore { available: 8, waiting: 0 }, Semaphore { "
              "available: 16, waiting: 0 }, Semaphore { available: 4, waiting: 0 }], sizes: [8, "
              "16, 4], fanout: 50 }");
}

TEST(BackpressureCaps, ProposalsExecutionsAndProcessors) {
    auto caps = default_backpressure_caps();
    EXPECT_EQ(caps[0], 8u);
    EXPECT_EQ(caps[1], 16u);
    // Only a lower bound is checked for processors, as their count can vary between machines.
    EXPECT_GE(caps[2], 1u);
}

} // namespace
} // namespace qm
