// tests/compile/par_test.cpp: parallel disjointness: the pairs tried, the proofs kept, the exact
// E0401/E0402 texts, and agreement of the indexed search with the full proof on every pair.
#include "compile/par.h"

#include <gtest/gtest.h>

#include <random>

#include "grant/proof.h"
#include "ir/flow.h"
#include "pass_support.h"

namespace qm {
namespace {

using namespace test;

using Pairs = std::vector<std::pair<NodeId, NodeId>>;

TEST(ParDisjointness, OverlappingBranchesRenderExactly) {
    Node par = par_node({0, 1});
    par.span = Span{"flow.py", 9, 5};
    Node left = step_node(ref("m"));
    left.span = Span{"flow.py", 3, 1};
    const Flow f = flow("f", {left, step_node(ref("m")), par}, 2);
    const auto result = check_par_disjointness(
        f, {grants({"fs:write:/out/a"}), grants({"fs:read:/in/**", "fs:write:/out/*"}), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(render_diagnostics(result.error()),
              "error[E0401]: branches #0 and #1 of par #2 can interfere\n"
              "  --> flow.py:9:5\n"
              "   = note: `fs:write:/out/a` and `fs:write:/out/*` can touch the same resource: "
              "both branches write it\n"
              "   = note: step #0 at flow.py:3:1 may touch [fs:write:/out/a]\n"
              "   = note: step #1 at <no source location> may touch [fs:read:/in/**, "
              "fs:write:/out/*]\n"
              "   = help: narrow one of the two grants, or replace `par` with `seq`\n");
}

TEST(ParDisjointness, UndecidablePairRendersExactly) {
    const Flow f = flow("f", {step_node(ref("m")), step_node(ref("m")), par_node({0, 1})}, 2);
    const auto result = check_par_disjointness(
        f, {grants({"fs:write:/tmp/{run}/log"}), grants({"fs:read:/tmp/x/log"}), {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(render_diagnostics(result.error()),
              "error[E0402]: branches #0 and #1 of par #2 cannot be proved not to interfere\n"
              "  --> node #2\n"
              "   = note: cannot prove `fs:write:/tmp/{run}/log` and `fs:read:/tmp/x/log` are "
              "disjoint: `{run}` is a template, which stays symbolic until the runtime resolves "
              "and clamps it\n"
              "   = note: step #0 at <no source location> may touch [fs:write:/tmp/{run}/log]\n"
              "   = note: step #1 at <no source location> may touch [fs:read:/tmp/x/log]\n"
              "   = help: respell the resource using whole-segment `*` or a trailing `**`, or use "
              "`seq`\n");
}

TEST(ParDisjointness, RaceAndQuorumAreNamedParToo) {
    const std::vector<GrantSet> inferred = {grants({"fs:write:/a"}), grants({"fs:write:/a"}), {}};
    kind::Race race;
    race.branches = {0, 1};
    race.accept = ref("ok");
    const auto raced = check_par_disjointness(
        flow("f", {step_node(ref("m")), step_node(ref("m")), node(race)}, 2), inferred);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().at(0).message, "branches #0 and #1 of par #2 can interfere");
    const auto quorum = check_par_disjointness(
        flow("f", {step_node(ref("m")), step_node(ref("m")), node(kind::Quorum{{0, 1}, 2, 1})}, 2),
        inferred);
    ASSERT_FALSE(quorum);
    EXPECT_EQ(quorum.error().at(0).message, "branches #0 and #1 of par #2 can interfere");
}

TEST(ParDisjointness, EveryPairIsTried) {
    const Flow f = flow(
        "f", {step_node(ref("m")), step_node(ref("m")), step_node(ref("m")), par_node({0, 1, 2})},
        3);
    const auto result = check_par_disjointness(
        f, {grants({"fs:write:/a"}), grants({"fs:read:/b"}), grants({"fs:read:/a"}), {}});
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_EQ(result.error()[0].message, "branches #0 and #2 of par #3 can interfere");
    EXPECT_EQ(result.error()[0].notes[0],
              "`fs:write:/a` and `fs:read:/a` can touch the same resource: the left branch "
              "writes what the right branch reads");
}

TEST(ParDisjointness, ProofsInArenaOrderWithEveryPair) {
    // 0..2 steps, 3 map_dyn(0, 1), 4 par [0, 1, 2], 5 seq [3, 4].
    const Flow f = flow("f",
                        {step_node(ref("m")), step_node(ref("m")), step_node(ref("m")),
                         map_dyn_node(0, 1), par_node({0, 1, 2}), seq_node({3, 4})},
                        5);
    const auto result = check_par_disjointness(
        f, {grants({"fs:write:/a"}), grants({"fs:write:/b"}), grants({"fs:read:/c"}), {}, {}, {}});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<DisjointnessProof>{
                           {3, {0, 1}, ProvedPairs{{0, 1}}},
                           {4, {0, 1, 2}, ProvedPairs{{0, 1}, {0, 2}, {1, 2}}},
                       }));
}

TEST(ParDisjointness, NoConcurrentNodeNoProofs) {
    const Flow f = seq_flow("f", {step_node(ref("m")), step_node(ref("m"))});
    const auto result =
        check_par_disjointness(f, {grants({"fs:write:/a"}), grants({"fs:write:/a"}), {}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST(ParDisjointness, BranchListedTwiceIsPairedWithItself) {
    const Flow f = flow("f", {step_node(ref("m")), step_node(ref("m")), par_node({0, 0, 1})}, 2);
    const auto result =
        check_par_disjointness(f, {grants({"fs:write:/a"}), grants({"fs:read:/b"}), {}});
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().size(), 1u);
    EXPECT_EQ(result.error()[0].message, "branches #0 and #0 of par #2 can interfere");
}

// A par naming one writing step two thousand times: two million failed pairs, the first 32
// reported in full and the rest counted in one more diagnostic.
TEST(ParDisjointness, FailedPairsOfOneNodeAreReportedUpToABound) {
    const Flow f = flow("f", {step_node(ref("m")), par_node(std::vector<NodeId>(2000, 0))}, 1);
    const auto result = check_par_disjointness(f, {grants({"fs:write:/out/**"}), {}});
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().size(), 33u);
    EXPECT_EQ(result.error()[31].message, "branches #0 and #0 of par #1 can interfere");
    EXPECT_EQ(render_diagnostics({result.error()[32]}),
              "error[E0401]: 1998968 more pair(s) of branches of par #1 can interfere or cannot "
              "be proved not to interfere\n"
              "  --> node #1\n"
              "   = note: only the first 32 failed pairs of one node are reported in full\n"
              "   = help: narrow one of the two grants, or replace `par` with `seq`\n");
}

// The same with a reading step: every pair is proved, and the proof holds the rule, not the
// pairs.
TEST(ParDisjointness, ProvedPairsAreKeptAsARule) {
    std::vector<NodeId> branches(2000, 0);
    branches[1000] = 1;
    const Flow f = flow("f", {step_node(ref("m")), step_node(ref("m")), par_node(branches)}, 2);
    const auto result =
        check_par_disjointness(f, {grants({"fs:read:/src/**"}), grants({"fs:read:/a"}), {}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front().proved.size(), 1999000u);
    EXPECT_EQ(result->front().proved, ProvedPairs::every_pair_of(branches));
    std::vector<ProvedPairs::Pair> first;
    result->front().proved.for_each([&](const ProvedPairs::Pair &pair) {
        first.push_back(pair);
        return first.size() < 3;
    });
    EXPECT_EQ(first, (std::vector<ProvedPairs::Pair>{{0, 0}, {0, 0}, {0, 0}}));
}

// Only the failed pairs between the first and the last positions are found, in order, whatever
// lies between them.
TEST(ParDisjointness, FailedPairsAreReportedInTheOrderTried) {
    // 0 writes /a, 1 reads /a, 2 reads /b; par [1, 2 x 3000, 0, 1].
    std::vector<NodeId> branches{1};
    branches.insert(branches.end(), 3000, 2);
    branches.push_back(0);
    branches.push_back(1);
    const Flow f = flow(
        "f", {step_node(ref("m")), step_node(ref("m")), step_node(ref("m")), par_node(branches)},
        3);
    const auto result = check_par_disjointness(
        f, {grants({"fs:write:/a"}), grants({"fs:read:/a"}), grants({"fs:read:/b"}), {}});
    ASSERT_FALSE(result);
    std::vector<std::string> messages;
    for (const Diagnostic &d : result.error())
        messages.push_back(d.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"branches #1 and #0 of par #3 can interfere",
                                                  "branches #0 and #1 of par #3 can interfere"}));
}

// Past the work of one compile, a par gets one E0402 naming the limit.
TEST(ParDisjointness, WorkPastTheLimitIsRefused) {
    std::vector<Node> nodes;
    std::vector<GrantSet> inferred;
    std::vector<NodeId> branches;
    for (NodeId i = 0; i < 100; ++i) {
        nodes.push_back(step_node(ref("m")));
        inferred.push_back(grants({"fs:write:/out/**"}));
        branches.push_back(i);
    }
    nodes.push_back(par_node(branches));
    inferred.emplace_back();
    const Flow f = flow("f", nodes, 100);
    const auto refused = detail::check_par_disjointness(f, inferred, ParLimits{.max_work = 1000});
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().size(), 1u);
    EXPECT_EQ(render_diagnostics(refused.error()),
              "error[E0402]: branches of par #100 cannot be proved not to interfere\n"
              "  --> node #100\n"
              "   = note: proving them takes more than 1000 steps, the limit of the disjointness "
              "proofs of one compile\n"
              "   = help: run fewer distinct branches together, or use `seq`\n");
    const auto reported = check_par_disjointness(f, inferred);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().size(), 33u);
}

// The full proof on every pair, as the pass would do without its index.
struct Reference {
    Pairs proved;
    std::vector<Diagnostic> failed;
};

// Random wide pars over a small vocabulary of patterns: the indexed search must give exactly
// what proving every pair gives, diagnostics and proved pairs alike.
TEST(ParDisjointness, IndexAgreesWithProvingEveryPair) {
    const std::vector<std::string_view> domains = {"fs", "net"};
    const std::vector<std::string_view> actions = {"read", "write", "list", "delete"};
    const std::vector<std::string_view> resources = {
        "",      "/",      "/a",  "/a/b",  "/a/*",     "/a/**",  "/**",
        "/*/b",  "/a/b/c", "/b",  "/b/**", "/a/{run}", "/a/./b", "/a//b",
        "/a/b*", "/**/c",  "api", "*",     "/c/d/",    "/c/d/e", "/c/*/e"};
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        const std::size_t branches = 5 + rng() % 8;
        std::vector<Node> nodes;
        std::vector<GrantSet> inferred;
        std::vector<NodeId> ids;
        for (std::size_t b = 0; b < branches; ++b) {
            std::vector<GrantAtom> atoms;
            const std::size_t count = rng() % 4;
            for (std::size_t k = 0; k < count; ++k) {
                // Mostly reads, so that many pairs are disjoint and the index has work to spare.
                const auto action = rng() % 3 == 0 ? actions[rng() % actions.size()] : "read";
                atoms.emplace_back(domains[rng() % domains.size()], action,
                                   resources[rng() % resources.size()]);
            }
            nodes.push_back(step_node(ref("m")));
            inferred.push_back(GrantSet::from_atoms(atoms));
            ids.push_back(static_cast<NodeId>(b));
            if (rng() % 10 == 0)
                ids.push_back(static_cast<NodeId>(rng() % (b + 1))); // a branch listed twice
        }
        nodes.push_back(par_node(ids));
        inferred.emplace_back();
        const Flow f = flow("f", nodes, static_cast<NodeId>(branches));

        Reference expected;
        const NodeId par = static_cast<NodeId>(branches);
        for (std::size_t i = 0; i < ids.size(); ++i)
            for (std::size_t j = i + 1; j < ids.size(); ++j) {
                auto proved = prove_disjoint(inferred[ids[i]], inferred[ids[j]]);
                if (proved)
                    expected.proved.emplace_back(ids[i], ids[j]);
                else
                    expected.failed.push_back(
                        Diagnostic::at(f, par, Severity::Error,
                                       proved.error().kind() == ProofError::Kind::Overlap
                                           ? DiagnosticCode::E0401
                                           : DiagnosticCode::E0402,
                                       "")
                            .with_note(proved.error().message()));
            }
        // Every failed pair reported in full, as the reference does.
        const auto result =
            detail::check_par_disjointness(f, inferred, ParLimits{.max_reported = 1'000'000});
        if (expected.failed.empty()) {
            ASSERT_TRUE(result) << "round " << round;
            ASSERT_EQ(result->size(), 1u);
            EXPECT_EQ(result->front().proved.to_vector(), expected.proved) << "round " << round;
            continue;
        }
        ASSERT_FALSE(result) << "round " << round;
        ASSERT_EQ(result.error().size(), expected.failed.size()) << "round " << round;
        for (std::size_t k = 0; k < expected.failed.size(); ++k) {
            EXPECT_EQ(result.error()[k].code, expected.failed[k].code) << "round " << round;
            EXPECT_EQ(result.error()[k].notes[0], expected.failed[k].notes[0]) << "round " << round;
        }
    }
}

} // namespace
} // namespace qm
