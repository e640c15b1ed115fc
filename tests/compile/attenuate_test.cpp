// tests/compile/attenuate_test.cpp: the attenuation walk: caps handed down and narrowed, the two
// containment checks with their diagnostics, gates and their escalations.
#include "compile/attenuate.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "compile/proof_diagnostic.h"
#include "grant/proof.h"

#include "ir/flow.h"
#include "pass_support.h"

namespace qm {
namespace {

using namespace test;

// Expects check_attenuation to succeed; on failure it records the rendered diagnostics and returns
// an empty Attenuation so the test can go on to its other checks.
Attenuation attenuate(const Flow &f, const std::vector<GrantSet> &inferred) {
    auto result = check_attenuation(f, inferred);
    EXPECT_TRUE(result.has_value()) << render_diagnostics(result.error());
    return result ? *result : Attenuation{};
}

// The counterpart of attenuate: expects a refusal and returns its diagnostics, or none if the walk
// succeeded.
std::vector<Diagnostic> refused(const Flow &f, const std::vector<GrantSet> &inferred) {
    auto result = check_attenuation(f, inferred);
    EXPECT_FALSE(result.has_value());
    return result ? std::vector<Diagnostic>{} : result.error();
}

TEST(Attenuation, NoCapsMeansNoFindingsAndOneEscalationPerReachableGate) {
    // 0 step, 1 step, 2 gate(0, 1), 3 seq [2], 4 unreachable gate(0, 1).
    const Flow f = flow(
        "f",
        {step_node(ref("m")), step_node(ref("m")), gate_node(0, 1), seq_node({2}), gate_node(0, 1)},
        3);
    // inferred is indexed by node id; only node 0, the body of both gates, needs anything.
    const auto a = attenuate(f, {grants({"net:connect:api"}), {}, {}, {}, {}});
    EXPECT_TRUE(a.caps.empty());
    // No node has a cap, so nothing is checked, yet the reachable gate 2 still escalates its
    // body's inferred grants; gate 4 cannot be reached from root 3 and gives none.
    EXPECT_EQ(a.escalations, (std::vector<Escalation>{{grants({"net:connect:api"}), 2}}));
}

TEST(Attenuation, RootCapNarrowsOnTheWayDown) {
    // 0 step, 1 step (declares a narrower cap), 2 seq [0, 1] with the root cap.
    const Flow f = flow("f",
                        {step_node(ref("m")), capped(step_node(ref("m")), {"fs:read:/src/lib/**"}),
                         capped(seq_node({0, 1}), {"fs:read:/src/**", "net:connect:api"})},
                        2);
    // Each node's inferred grants lie within the cap it ends with, so the walk succeeds.
    const auto a = attenuate(f, {grants({"net:connect:api"}), grants({"fs:read:/src/lib/x"}),
                                 grants({"net:connect:api", "fs:read:/src/lib/x"})});
    ASSERT_EQ(a.caps.size(), 3u);
    EXPECT_EQ(a.caps.at(2), grants({"fs:read:/src/**", "net:connect:api"}));
    // Node 0 declares nothing, so it takes the root cap unchanged.
    EXPECT_EQ(a.caps.at(0), grants({"fs:read:/src/**", "net:connect:api"}));
    // Node 1's own cap lies within the root cap, so meeting the two leaves just its own cap.
    EXPECT_EQ(a.caps.at(1), grants({"fs:read:/src/lib/**"}));
}

// One refusal scenario: the root's cap, the child's own cap (nullopt when it declares none and
// inherits the root's), the child's inferred grants, and the expected diagnostics rendered as
// text.
struct RefusalCase {
    const char *name;
    std::vector<std::string_view> root_cap;
    std::optional<std::vector<std::string_view>> child_cap;
    std::vector<std::string_view> child_inferred;
    std::string expected; // the rendered diagnostics
};

// Lets gtest name the case in failure output instead of dumping the struct's bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

class AttenuationRefusal : public ::testing::TestWithParam<RefusalCase> {};

GrantSet set_of(const std::vector<std::string_view> &texts) {
    return grants(texts);
}

// The child is node 0 and carries a span, so its diagnostic points at flow.py:7:3; the root seq is
// node 1 and needs nothing itself.
TEST_P(AttenuationRefusal, Renders) {
    const RefusalCase &c = GetParam();
    Node child = step_node(ref("m"));
    child.span = Span{"flow.py", 7, 3};
    if (c.child_cap) {
        AtomSet cap;
        for (auto t : *c.child_cap)
            cap.insert(atom(t));
        child.declared_grants = cap;
    }
    Node root = seq_node({0});
    AtomSet root_cap;
    for (auto t : c.root_cap)
        root_cap.insert(atom(t));
    root.declared_grants = root_cap;
    const Flow f = flow("f", {child, root}, 1);
    const GrantSet inferred = set_of(c.child_inferred);
    EXPECT_EQ(render_diagnostics(refused(f, {inferred, GrantSet()})), c.expected);
}

// wider_cap trips the check of a declared cap against the inherited one. reaches_beyond and
// undecidable trip the check of inferred grants against the cap, the latter as E0302 because a
// template cannot be proved. both_at_one_node gives both diagnostics, the declared-cap one first,
// separated by a blank line; there the meet drops net:get:api, so the inferred need for it still
// falls outside.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttenuationRefusal,
    ::testing::Values(
        RefusalCase{"wider_cap",
                    {"fs:read:/src/**"},
                    std::vector<std::string_view>{"net:get:api"},
                    {},
                    "error[E0301]: step #0 declares a cap wider than the one it inherits\n"
                    "  --> flow.py:7:3\n"
                    "   = note: `net:get:api` is not permitted by the parent grant "
                    "{fs:read:/src/**}\n"
                    "   = help: narrow the child grant, or widen the parent behind a gate\n"},
        RefusalCase{"reaches_beyond",
                    {"fs:read:/src/**"},
                    std::nullopt,
                    {"fs:write:/src/a"},
                    "error[E0301]: step #0 may reach beyond the authority declared for it\n"
                    "  --> flow.py:7:3\n"
                    "   = note: `fs:write:/src/a` is not permitted by the parent grant "
                    "{fs:read:/src/**}\n"
                    "   = help: narrow the child grant, or widen the parent behind a gate\n"},
        RefusalCase{"undecidable",
                    {"fs:read:/src/**"},
                    std::nullopt,
                    {"fs:read:/src/{run}/x"},
                    "error[E0302]: step #0 may reach beyond the authority declared for it\n"
                    "  --> flow.py:7:3\n"
                    "   = note: cannot prove `fs:read:/src/{run}/x` is within the parent grant: "
                    "`{run}` is a template, which stays symbolic until the runtime resolves and "
                    "clamps it\n"
                    "   = help: respell the resource using whole-segment `*` or a trailing `**`\n"},
        RefusalCase{"both_at_one_node",
                    {"fs:read:/src/**"},
                    std::vector<std::string_view>{"fs:read:/src/**", "net:get:api"},
                    {"net:get:api"},
                    "error[E0301]: step #0 declares a cap wider than the one it inherits\n"
                    "  --> flow.py:7:3\n"
                    "   = note: `net:get:api` is not permitted by the parent grant "
                    "{fs:read:/src/**}\n"
                    "   = help: narrow the child grant, or widen the parent behind a gate\n"
                    "\n"
                    "error[E0301]: step #0 may reach beyond the authority declared for it\n"
                    "  --> flow.py:7:3\n"
                    "   = note: `net:get:api` is not permitted by the parent grant "
                    "{fs:read:/src/**}\n"
                    "   = help: narrow the child grant, or widen the parent behind a gate\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Attenuation, GateBodyEscapesTheCapsAbove) {
    // 0 body step (needs net), 1 deny step, 2 gate, 3 root seq capped to fs reads.
    const Flow f = flow("f",
                        {step_node(ref("m")), step_node(ref("m")), gate_node(0, 1),
                         capped(seq_node({2}), {"fs:read:/**"})},
                        3);
    // Only the body, node 0, needs net access, which the root's fs cap would not allow.
    const auto a = attenuate(f, {grants({"net:connect:api"}), {}, {}, {}});
    // The gate declares no cap, so its body inherits nothing and stays uncapped, while the deny
    // step and the gate keep the root cap; the body's need becomes gate 2's escalation instead of
    // a refusal.
    EXPECT_FALSE(a.caps.contains(0));
    EXPECT_TRUE(a.caps.contains(1));
    EXPECT_TRUE(a.caps.contains(2));
    EXPECT_EQ(a.escalations, (std::vector<Escalation>{{grants({"net:connect:api"}), 2}}));
}

TEST(Attenuation, GateOwnCapAloneBindsItsBody) {
    // The gate declares net:connect:api; the body is held to it, not to the root's fs cap.
    Node gate = capped(gate_node(0, 1), {"net:connect:api"});
    const Flow f = flow("f",
                        {step_node(ref("m")), step_node(ref("m")), gate,
                         capped(seq_node({2}), {"fs:read:/**", "net:connect:api"})},
                        3);
    const auto a = attenuate(f, {grants({"net:connect:api"}), {}, {}, {}});
    // The body takes the gate's own cap as declared, not its meet with the root cap.
    EXPECT_EQ(a.caps.at(0), grants({"net:connect:api"}));
    // The deny step gets the gate's effective cap, which here is the same single atom.
    EXPECT_EQ(a.caps.at(1), grants({"net:connect:api"}));

    // A body needing more than the gate's own cap is refused.
    const auto d = refused(f, {grants({"net:connect:other"}), {}, {}, {}});
    // net:connect:other lies outside the gate's cap, which gives exactly one E0301, at the body.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].node, NodeId{0});
    EXPECT_EQ(d[0].code, DiagnosticCode::E0301);
}

TEST(Attenuation, UnreachableNodesAreNeitherCappedNorReported) {
    const Flow f = flow("f", {capped(step_node(ref("m")), {"fs:read:/a"}), step_node(ref("m"))}, 0);
    // Node 1 cannot be reached from root 0, so its net need is never checked and it gets no cap.
    const auto a = attenuate(f, {grants({"fs:read:/a"}), grants({"net:connect:x"})});
    EXPECT_EQ(a.caps.size(), 1u);
    EXPECT_FALSE(a.caps.contains(1));
}

TEST(Attenuation, SharedNodeTakesTheLastCapHandedDownBeforeItIsVisited) {
    // 0 shared step; 1 seq [0] capped A; 2 seq [0] capped B; 3 root seq [1, 2].
    // Preorder: 3, 1, 2, 0 (the stack pops 1's child only after 2 was visited), so 0 takes B.
    const Flow f = flow("f",
                        {step_node(ref("m")), capped(seq_node({0}), {"fs:read:/a"}),
                         capped(seq_node({0}), {"fs:read:/b"}), seq_node({1, 2})},
                        3);
    // The preorder visits 0 once, straight after 1 and before 2; 0's cap is fixed at that visit,
    // so it keeps 1's cap, and the cap 2 hands down later changes nothing.
    ASSERT_EQ(f.preorder(), (std::vector<NodeId>{3, 1, 0, 2}));
    const auto a = attenuate(f, {{}, {}, {}, {}});
    EXPECT_EQ(a.caps.at(0), grants({"fs:read:/a"}));
}

// The walk exactly as written: no sharing of caps and every containment proved.
expected<Attenuation, std::vector<Diagnostic>> literal_walk(const Flow &f,
                                                            const std::vector<GrantSet> &inferred) {
    Attenuation out;
    std::vector<Diagnostic> found;
    // What a node's parent handed down, or nullopt when nothing was; each parent visited
    // overwrites the entry, so the last one before the child's own visit wins.
    std::vector<std::optional<GrantSet>> inherited(f.nodes.size());
    for (const NodeId id : f.preorder()) {
        const Node &n = f.nodes[id];
        const std::string name = std::string(n.kind.name()) + " " + node_id_text(id);
        std::optional<GrantSet> declared;
        if (n.declared_grants)
            declared = GrantSet::collect({n.declared_grants->begin(), n.declared_grants->end()});
        std::optional<GrantSet> effective;
        // With both present, the declared cap must lie within the inherited one; the meet is taken
        // even when that proof fails, so the inferred check below can add a second diagnostic.
        if (inherited[id] && declared) {
            if (auto p = prove_within(*declared, *inherited[id]); !p)
                found.push_back(diagnostic_from_proof_error(
                    f, id, p.error(), name + " declares a cap wider than the one it inherits"));
            effective = GrantSet::meet(*declared, *inherited[id]);
        } else if (inherited[id]) {
            effective = inherited[id];
        } else if (declared) {
            effective = declared;
        }
        // A node with no cap from anywhere is left out of caps, and its inferred grants are not
        // checked.
        if (effective) {
            out.caps[id] = *effective;
            if (auto p = prove_within(inferred[id], *effective); !p)
                found.push_back(diagnostic_from_proof_error(
                    f, id, p.error(), name + " may reach beyond the authority declared for it"));
        }
        const auto body = n.kind.gate_body();
        // Each gate escalates the inferred grants of the first node of its body, unioned with an
        // empty set.
        if (!body.empty())
            out.escalations.push_back({union_of_grants({inferred[body[0]]}, GrantSet()), id});
        // A gate's body node inherits only the gate's own declared cap, possibly nothing; every
        // other child gets the parent's effective cap.
        for (const NodeId child : f.children_of(id))
            inherited[child] = !body.empty() && child == body[0] ? declared : effective;
    }
    if (!found.empty())
        return unexpected(std::move(found));
    return out;
}

TEST(Attenuation, AgreesWithTheLiteralWalkOnRandomFlows) {
    // Mixes whole-segment and trailing wildcards, a template and a dotted path, so random caps
    // meet the different kinds of containment.
    const std::vector<std::string_view> pool = {
        "fs:read:/src/**", "fs:read:/src/lib", "fs:read:/src/*", "fs:write:/out/**",
        "fs:write:/out/a", "net:connect:api",  "net:connect:*",  "fs:read:/src/{run}/x",
        "fs:read:/a/./b",  "time:now"};
    std::mt19937 rng(5);
    // Draws between 0 and most atoms from the pool, repeats allowed.
    const auto some = [&](std::size_t most) {
        std::vector<GrantAtom> atoms;
        for (std::size_t k = rng() % (most + 1); k > 0; --k)
            atoms.push_back(atom(pool[rng() % pool.size()]));
        return atoms;
    };
    for (int round = 0; round < 200; ++round) {
        // A random DAG whose children have lower ids; the last node is the root.
        const std::size_t n = 3 + rng() % 14;
        std::vector<Node> nodes;
        std::vector<GrantSet> inferred;
        for (std::size_t i = 0; i < n; ++i) {
            Node made = step_node(ref("m"));
            // From index 2 on, about one node in four is a gate over two earlier nodes, and about
            // half of the rest are seqs of one to three earlier nodes; node 0 is always a step.
            if (i >= 2 && rng() % 4 == 0) {
                made = gate_node(static_cast<NodeId>(rng() % i), static_cast<NodeId>(rng() % i));
            } else if (i >= 1 && rng() % 2 == 0) {
                std::vector<NodeId> kids;
                for (std::size_t k = 1 + rng() % 3; k > 0; --k)
                    kids.push_back(static_cast<NodeId>(rng() % i));
                made = seq_node(kids);
            }
            // About one node in three declares a cap of up to four atoms.
            if (rng() % 3 == 0) {
                AtomSet cap;
                for (const GrantAtom &a : some(4))
                    cap.insert(a);
                made.declared_grants = cap;
            }
            nodes.push_back(std::move(made));
            inferred.push_back(GrantSet::from_atoms(some(3)));
        }
        const Flow f = flow("f", nodes, static_cast<NodeId>(n - 1));
        const auto expected = literal_walk(f, inferred);
        const auto actual = check_attenuation(f, inferred);
        // Both must agree on success, then on the caps and escalations, or on the diagnostics in
        // order.
        ASSERT_EQ(actual.has_value(), expected.has_value()) << "round " << round;
        if (expected)
            EXPECT_EQ(*actual, *expected) << "round " << round;
        else
            EXPECT_EQ(actual.error(), expected.error()) << "round " << round;
    }
}

// A cap of many wildcard atoms inside a parent cap of the same atoms: each atom is covered by the
// other side, so the meet is the cap itself, worked out without meeting every pair.
TEST(Attenuation, NestedCapsOfManyWildcardAtoms) {
    // 3000 distinct atoms, each with a wildcard segment.
    AtomSet cap;
    for (int i = 0; i < 3000; ++i)
        cap.insert(GrantAtom("fs", "read", fmt::format("/d{}/*/f{}", i, i % 7)));
    std::vector<Node> nodes{step_node(ref("m")), seq_node({0})};
    nodes[0].declared_grants = cap;
    nodes[1].declared_grants = cap;
    const Flow f = flow("f", nodes, 1);
    // A limit of 20,000 steps, far below the 3000 × 3000 = 9,000,000 atom pairs, yet the walk must
    // still succeed.
    const auto a = detail::check_attenuation(f, {GrantSet(), GrantSet()}, 20'000);
    ASSERT_TRUE(a) << render_diagnostics(a.error());
    EXPECT_EQ(a->caps.at(0).size(), 3000u);
    EXPECT_EQ(a->caps.at(0), a->caps.at(1));
}

// A meet that is the product of the two caps is refused past the limit, naming it; the node is
// then held to the cap it inherits.
TEST(Attenuation, AMeetPastTheLimitIsRefused) {
    // Every row meets every column in one atom, so the full meet has 40 × 40 = 1600 atoms.
    AtomSet rows, columns;
    for (int i = 0; i < 40; ++i) {
        rows.insert(GrantAtom("fs", "read", fmt::format("r{}/*", i)));
        columns.insert(GrantAtom("fs", "read", fmt::format("*/c{}", i)));
    }
    std::vector<Node> nodes{step_node(ref("m")), seq_node({0})};
    nodes[0].declared_grants = rows;
    nodes[1].declared_grants = columns;
    const Flow f = flow("f", nodes, 1);
    const std::vector<GrantSet> inferred{GrantSet(), GrantSet()};
    const GrantSet row_set = GrantSet::collect({rows.begin(), rows.end()});
    const GrantSet column_set = GrantSet::collect({columns.begin(), columns.end()});
    EXPECT_EQ(GrantSet::meet_within(row_set, column_set, 10'000)->size(), 1600u);
    // With a limit of 1000 steps meet_within gives nothing, where 10,000 is enough.
    EXPECT_FALSE(GrantSet::meet_within(row_set, column_set, 1000));
    // The rows are not within the columns: that alone is reported while the meet is in reach.
    const auto met = detail::check_attenuation(f, inferred, 10'000);
    ASSERT_FALSE(met);
    EXPECT_EQ(met.error().size(), 1u);

    // At 1000 steps the meet is refused as well.
    const auto refused = detail::check_attenuation(f, inferred, 1000);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 2u); // also: the rows are not within the columns
    // The second diagnostic names both atom counts and the limit; the child has no span, so it
    // points at node #0.
    EXPECT_EQ(render_diagnostics({refused.error()[1]}),
              "error[E0302]: step #0 declares a cap whose meet with the one it inherits is too "
              "large to work out\n"
              "  --> node #0\n"
              "   = note: meeting its 40 atom(s) with the 40 inherited ones takes more than 1000 "
              "steps, the limit of one meet\n"
              "   = help: declare fewer atoms, or atoms that the inherited cap covers\n");
}

} // namespace
} // namespace qm
