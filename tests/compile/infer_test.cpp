// tests/compile/infer_test.cpp: grant inference: base sets, unions up the flow, gates, sub-flows,
// bound versions, arena order, and agreement with a literal sweep on random flows.
#include "compile/infer.h"

#include <gtest/gtest.h>

#include <random>

#include "compile/lib.h"
#include "ir/flow.h"
#include "pass_support.h"

namespace qm {
namespace {

using namespace test;

// Resolves the flow against the registry first and passes the result with an empty final argument.
// The vector it returns holds one set per node, indexed by node id, so the tests read entries by
// arena position.
std::vector<GrantSet> infer(const Flow &f, const Registry &r) {
    return infer_grants(f, resolved(f, r), r, {});
}

TEST(InferGrants, CoveredAtomsDoNotSurvive) {
    const Registry r =
        registry_with({tool("wide", {"fs:read:/src/**"}), tool("lib", {"fs:read:/src/lib"})});
    const Flow f = flow("f", {step_node(ref("model"), {ref("wide"), ref("lib")})}, 0);
    EXPECT_EQ(infer(f, r), std::vector<GrantSet>{grants({"fs:read:/src/**"})});
}

TEST(InferGrants, ManifestGrantsAreNormalised) {
    Registry r = registry_with({});
    // The manifest itself holds an atom and a second atom it covers. The inferred set keeps only
    // the covering atom, so nothing narrower survives from a manifest either.
    r.add_tool(ToolManifest("t", ver("1.0.0"))
                   .with_grants(GrantSet::collect({atom("fs:read:/a/**"), atom("fs:read:/a/b")})));
    const Flow f = flow("f", {step_node(ref("model"), {ref("t")})}, 0);
    EXPECT_EQ(infer(f, r)[0], grants({"fs:read:/a/**"}));
}

TEST(InferGrants, SeqUnitesItsChildren) {
    const Registry r = registry_with({tool("a", {"fs:read:/a"}), tool("b", {"net:connect:api"})});
    // Here the flow has three nodes: the two steps at ids 0 and 1, and the seq at id 2, which the
    // assertions below read.
    const Flow f =
        seq_flow("f", {step_node(ref("model"), {ref("a")}), step_node(ref("model"), {ref("b")})});
    const auto inferred = infer(f, r);
    ASSERT_EQ(inferred.size(), 3u);
    EXPECT_EQ(inferred[2], grants({"fs:read:/a", "net:connect:api"}));
}

TEST(InferGrants, GateLeavesOutItsBody) {
    const Registry r = registry_with({tool("net", {"net:connect:api"})});
    // gate_node(0, 1) makes node 0 the gate's body and node 1 its denial branch. The body's
    // network grant stays on node 0 but never reaches the gate at id 2, whose set is therefore
    // empty.
    const Flow f = flow(
        "f", {step_node(ref("model"), {ref("net")}), step_node(ref("model")), gate_node(0, 1)}, 2);
    const auto inferred = infer(f, r);
    EXPECT_EQ(inferred[2], GrantSet());
    EXPECT_EQ(inferred[0], grants({"net:connect:api"}));
}

TEST(InferGrants, GateCountsItsDenialBranch) {
    const Registry r =
        registry_with({tool("net", {"net:connect:api"}), tool("fs", {"fs:read:/x"})});
    // The denial branch is an ordinary child, so the filesystem grant of node 1 reaches the gate
    // at id 2. The body's network grant still does not.
    const Flow f = flow("f",
                        {step_node(ref("model"), {ref("net")}),
                         step_node(ref("model"), {ref("fs")}), gate_node(0, 1)},
                        2);
    EXPECT_EQ(infer(f, r)[2], grants({"fs:read:/x"}));
}

TEST(InferGrants, BoundVersionDecides) {
    const Registry r =
        registry_with({tool("t", {"fs:read:/old"}, "1.0.0"), tool("t", {"fs:read:/new"}, "2.0.0")});
    // Both versions are registered, and `^1` binds 1.0.0. The set comes from that manifest only,
    // not from the union of every version of `t`.
    const Flow f = flow("f", {step_node(ref("model"), {ref("t", "^1")})}, 0);
    EXPECT_EQ(infer(f, r)[0], grants({"fs:read:/old"}));
}

TEST(InferGrants, SubNodeTakesTheCalleesRootSet) {
    Registry r = registry_with({tool("t", {"fs:write:/out/**"})});
    r.add_flow(
        FlowManifest{seq_flow("callee", {step_node(ref("model"), {ref("t")})}), ver("1.0.0")});
    const Flow f = seq_flow(
        "main", {sub_node(ref("callee"), {atom("fs:write:/out/**")}), step_node(ref("model"))});
    // This test goes through the full compile, because a sub node's set is read from its callee's
    // compiled plan. The sub node at id 0 takes the callee root's set, and the seq at id 2 gets it
    // by the usual union.
    auto plan = compile(f, r);
    ASSERT_TRUE(plan) << plan.error().message();
    const auto &sub = plan->subs.at(0);
    EXPECT_EQ(plan->inferred[0], sub.plan().inferred[sub.flow().root]);
    EXPECT_EQ(plan->inferred[0], grants({"fs:write:/out/**"}));
    EXPECT_EQ(plan->inferred[2], grants({"fs:write:/out/**"}));
}

TEST(InferGrants, ParentsStoredFirstAndUnreachableNodes) {
    const Registry r = registry_with({tool("a", {"fs:read:/a"}), tool("b", {"fs:read:/b"})});
    // 0: seq [1, 2]; 1: seq [3]; 2: step b; 3: step a; 4: unreachable step a.
    const Flow f = flow("f",
                        {seq_node({1, 2}), seq_node({3}), step_node(ref("model"), {ref("b")}),
                         step_node(ref("model"), {ref("a")}), step_node(ref("model"), {ref("a")})},
                        0);
    // Parents here have lower ids than their children. A single pass in id order would read node 1
    // and node 3 before they were filled, yet node 0 must still end with both atoms. Node 4 is
    // reachable from nothing but still gets its own base set.
    const auto inferred = infer(f, r);
    EXPECT_EQ(inferred[0], grants({"fs:read:/a", "fs:read:/b"}));
    EXPECT_EQ(inferred[1], grants({"fs:read:/a"}));
    EXPECT_EQ(inferred[4], grants({"fs:read:/a"}));
}

// The inference as a literal fixpoint: sweeps in id order, pairwise unions, until stable.
std::vector<GrantSet> sweep_reference(const Flow &f, const Resolution &res, const Registry &r) {
    // The base set of a node is the union of the grants of every tool its resolution binds. A tool
    // for which tool_grants yields nothing adds nothing, and a node with no resolution entry gets
    // an empty set.
    std::vector<GrantSet> base;
    for (std::size_t id = 0; id < f.nodes.size(); ++id) {
        GrantSet b;
        if (const NodeResolution *bound = resolution_of(res, static_cast<NodeId>(id)))
            for (const Binding &t : bound->tools)
                if (auto g = tool_grants(r, t))
                    b = GrantSet::union_(b, *g);
        base.push_back(b);
    }
    // Every node starts from the empty set and only takes values from unions, so the fixpoint
    // reached is the least one.
    std::vector<GrantSet> inferred(f.nodes.size());
    // Whole sweeps repeat until one of them changes no entry. The loop then stops, because every
    // further sweep would compute the same sets.
    for (bool changed = true; changed;) {
        changed = false;
        // Nodes are visited in id order. A parent stored before its child sees the child's new set
        // only on the next sweep, which is why the loop needs more than one pass.
        for (std::size_t c = 0; c < f.nodes.size(); ++c) {
            auto children = f.children_of(static_cast<NodeId>(c));
            // gate_body is empty for any node that is not a gate. For a gate, its first element is
            // the body.
            const auto body = f.nodes[c].kind.gate_body();
            GrantSet u;
            // Every child except a gate's body is unioned in. If a gate's body and denial branch
            // are the same node, each listing of that node is skipped, so it contributes nothing.
            for (NodeId child : children)
                if (body.empty() || child != body[0])
                    u = GrantSet::union_(u, inferred[child]);
            // A node's set is its own base set plus what its counted children pass up.
            GrantSet next = GrantSet::union_(base[c], u);
            if (next != inferred[c]) {
                inferred[c] = next;
                changed = true;
            }
        }
    }
    return inferred;
}

TEST(InferGrants, AgreesWithSweepsOnRandomFlows) {
    // The pool mixes overlapping globs, placeholders and odd path spellings, so unions regularly
    // drop covered atoms and the two implementations must agree on the normalised result.
    const std::vector<std::string_view> pool = {
        "fs:read:/src/**",  "fs:read:/src/lib", "fs:read:/src/*/x", "fs:write:/out/{run}/log",
        "fs:write:/out/**", "fs:write:/out/a",  "net:connect:api",  "net:connect:*",
        "fs:read:/a/./b",   "fs:read:/a//b",    "time:now",         "fs:read:/src/*"};
    // The fixed seed makes every round the same on every run, so a failing round number can be
    // replayed.
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        std::vector<ToolManifest> tools;
        for (int t = 0; t < 6; ++t) {
            std::vector<GrantAtom> atoms;
            // Three draws with replacement, so one tool may list the same atom twice.
            for (int k = 0; k < 3; ++k)
                atoms.push_back(atom(pool[rng() % pool.size()]));
            tools.push_back(ToolManifest("t" + std::to_string(t), ver("1.0.0"))
                                .with_grants(GrantSet::from_atoms(atoms)));
        }
        const Registry r = registry_with(tools);
        // A random DAG; then the arena is permuted so parents often come before children.
        const std::size_t n = 4 + rng() % 12;
        std::vector<Node> nodes;
        for (std::size_t i = 0; i < n; ++i) {
            // The first three nodes are always steps. Gates and seqs therefore appear only at i ≥
            // 3, so `rng() % i` never divides by zero. Each of them points only at lower ids,
            // which keeps the generated graph acyclic.
            if (i < 3 || rng() % 3 == 0) {
                std::vector<Reference> used;
                for (int k = 0; k < 2; ++k)
                    used.push_back(ref("t" + std::to_string(rng() % 6)));
                nodes.push_back(step_node(ref("model"), used));
            } else if (rng() % 4 == 0) {
                nodes.push_back(
                    gate_node(static_cast<NodeId>(rng() % i), static_cast<NodeId>(rng() % i)));
            } else {
                std::vector<NodeId> kids;
                for (int k = 0; k < 3; ++k)
                    kids.push_back(static_cast<NodeId>(rng() % i));
                nodes.push_back(seq_node(kids));
            }
        }
        std::vector<NodeId> perm(n);
        for (std::size_t i = 0; i < n; ++i)
            perm[i] = static_cast<NodeId>(i);
        // Node i is moved to id perm[i] below.
        std::shuffle(perm.begin(), perm.end(), rng);
        std::vector<Node> shuffled(n);
        for (std::size_t i = 0; i < n; ++i) {
            Node moved = nodes[i];
            // Every child reference is mapped through the same permutation, so the shuffled arena
            // is the same graph under new ids, with the same gate bodies and denial branches.
            std::visit(
                [&](auto &k) {
                    using K = std::decay_t<decltype(k)>;
                    if constexpr (std::is_same_v<K, kind::Seq>) {
                        for (auto &c : k.children)
                            c = perm[c];
                    } else if constexpr (std::is_same_v<K, kind::Gate>) {
                        k.body = perm[k.body];
                        k.on_deny = perm[k.on_deny];
                    }
                },
                static_cast<NodeKindVariant &>(moved.kind));
            shuffled[perm[i]] = std::move(moved);
        }
        // The root is the last generated node at its new id. Nodes it does not reach still appear
        // in both results and must agree too.
        const Flow f = flow("f", shuffled, perm[n - 1]);
        const Resolution res = resolved(f, r);
        // Both sides get the same resolution, so any difference comes from the inference alone.
        EXPECT_EQ(infer_grants(f, res, r, {}), sweep_reference(f, res, r)) << "round " << round;
    }
}

} // namespace
} // namespace qm
