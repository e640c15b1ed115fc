// tests/compile/envelope_test.cpp: authority envelopes: the sentence per kind, and the E0501
// refusal of template atoms that no concrete atom clamps.
#include "compile/envelope.h"

#include <gtest/gtest.h>

#include "ir/flow.h"
#include "pass_support.h"

namespace qm {
namespace {

using namespace test;

Node agent_node(std::size_t tools, std::uint16_t max_steps) {
    kind::Agent agent;
    std::vector<Reference> refs;
    for (std::size_t i = 0; i < tools; ++i)
        refs.push_back(ref("t"));
    agent.step = step(ref("m"), refs);
    agent.max_steps = max_steps;
    agent.stop = ref("ok");
    Node n = node(agent);
    n.budget.tokens = 100;
    return n;
}

Node route_node(std::vector<NodeId> targets, std::optional<NodeId> fallback) {
    kind::Route route;
    route.router = ref("m");
    for (NodeId t : targets)
        route.arms.push_back(RouteArm{When::label("x"), t});
    route.default_ = fallback;
    return node(route);
}

TEST(Envelopes, SentencePerKind) {
    // 0 step, 1 step, 2 agent, 3 map_dyn(0, 1), 4 route(0, 1, default 0), 5 seq.
    const Flow f = flow("f",
                        {step_node(ref("m")), step_node(ref("m")), agent_node(2, 5),
                         map_dyn_node(0, 1, 8), route_node({0, 1}, 0), seq_node({2, 3, 4})},
                        5);
    const GrantSet g = grants({"fs:read:/a"});
    const auto result = compute_envelopes(f, {g, g, g, g, g, g});
    ASSERT_TRUE(result);
    EXPECT_EQ(
        *result,
        (NodeMap<Envelope>{
            {2, {"agent", "the union of the 2 declared tool(s), held across at most 5 step(s)", g}},
            {3,
             {"map_dyn",
              "the producer's authority, plus one worker's \u2014 held by at most 8 workers "
              "at once, which does not widen it",
              g}},
            {4, {"route", "union of the 3 branch(es) this route can dispatch to", g}},
        }));
}

TEST(Envelopes, NoEnvelopeKindsGiveAnEmptyMap) {
    // Templates in steps, seqs and pars are not this pass's concern.
    const Flow f =
        flow("f", {step_node(ref("m")), step_node(ref("m")), par_node({0, 1}), seq_node({2})}, 3);
    const GrantSet t = grants({"fs:write:/out/{run}"});
    const auto result = compute_envelopes(f, {t, t, t, t});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

struct ClampCase {
    const char *name;
    std::vector<std::string_view> atoms;
    std::optional<std::string_view> unclamped; // the template the E0501 names, if any
};

void PrintTo(const ClampCase &c, std::ostream *os) {
    *os << c.name;
}

class EnvelopeClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(EnvelopeClamp, Decides) {
    const ClampCase &c = GetParam();
    Node m = map_dyn_node(0, 1);
    m.span = Span{"flow.py", 2, 4};
    const Flow f = flow("f", {step_node(ref("m")), step_node(ref("m")), m}, 2);
    std::vector<GrantAtom> atoms;
    for (auto text : c.atoms)
        atoms.push_back(atom(text));
    const GrantSet set = GrantSet::from_atoms(atoms);
    const auto result = compute_envelopes(f, {{}, {}, set});
    if (!c.unclamped) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->at(2).grants, set);
        return;
    }
    ASSERT_FALSE(result);
    const GrantAtom t = atom(*c.unclamped);
    EXPECT_EQ(render_diagnostics(result.error()),
              "error[E0501]: the authority envelope of map_dyn #2 cannot be bounded\n"
              "  --> flow.py:2:4\n"
              "   = note: `" +
                  t.text() + "` is resolved at run time, and the envelope has no concrete `" +
                  t.domain + ":" + t.action +
                  "` atom to clamp it against\n"
                  "   = help: declare a concrete `" +
                  t.domain + ":" + t.action +
                  ":\u2026` bound alongside the template, so the resolved value has a ceiling to "
                  "narrow to\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeClamp,
    ::testing::Values(
        ClampCase{"lone_template", {"fs:read:/data/{id}"}, "fs:read:/data/{id}"},
        ClampCase{"clamped", {"fs:read:/data/{id}", "fs:read:/data/**"}, std::nullopt},
        ClampCase{"clamped_by_empty_resource", {"fs:read:/data/{id}", "fs:read"}, std::nullopt},
        ClampCase{"other_action_does_not_clamp",
                  {"fs:read:/data/{id}", "fs:write:/data/**"},
                  "fs:read:/data/{id}"},
        ClampCase{"braces_in_any_order", {"fs:read:/data/}x{"}, "fs:read:/data/}x{"},
        ClampCase{
            "first_of_two_in_set_order", {"net:connect:{host}", "fs:read:/{a}"}, "fs:read:/{a}"},
        ClampCase{"no_template", {"fs:read:/data"}, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Envelopes, OneFindingPerNodeAndEveryNodeReported) {
    const Flow f = flow("f",
                        {step_node(ref("m")), step_node(ref("m")), map_dyn_node(0, 1),
                         agent_node(1, 2), seq_node({2, 3})},
                        4);
    const GrantSet t = grants({"fs:read:/{a}", "net:get:{b}"});
    const auto result = compute_envelopes(f, {{}, {}, t, t, {}});
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().size(), 2u);
    EXPECT_EQ(result.error()[0].message, "the authority envelope of map_dyn #2 cannot be bounded");
    EXPECT_EQ(result.error()[1].message, "the authority envelope of agent #3 cannot be bounded");
}

} // namespace
} // namespace qm
