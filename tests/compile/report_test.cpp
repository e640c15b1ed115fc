// tests/compile/report_test.cpp: the plan report: golden text and JSON forms, depths of shared
// nodes, the fixed lines of empty sections, the isolation lines, string escaping and the JSON
// error object.
#include "compile/report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "report_fixture.h"
#include "report_golden.h"

namespace qm {
namespace {

using namespace test;

TEST(ReportGolden, SmallFlow) {
    const Registry r = report_registry();
    const Flow f = small_flow();
    const Plan plan = small_plan(f, r);
    EXPECT_EQ(render_report(plan, f, r, false), SMALL_TEXT);
    EXPECT_EQ(render_report(plan, f, r, true), SMALL_JSON);
}

TEST(ReportGolden, EveryNodeKind) {
    const Registry r = report_registry();
    const Flow f = every_kind_flow();
    const Plan plan = every_kind_plan(f, r);
    EXPECT_EQ(render_report(plan, f, r, false), EVERY_KIND_TEXT);
    EXPECT_EQ(render_report(plan, f, r, true), EVERY_KIND_JSON);
}

TEST(Report, RenderingTwiceGivesTheSameBytes) {
    const Registry r = report_registry();
    const Flow f = every_kind_flow();
    const Plan plan = every_kind_plan(f, r);
    for (bool json : {false, true})
        EXPECT_EQ(render_report(plan, f, r, json), render_report(plan, f, r, json));
    // And the plan itself comes out the same from a second assembly.
    EXPECT_EQ(render_report(every_kind_plan(f, r), f, r, true), render_report(plan, f, r, true));
}

TEST(Report, DepthIsTheShortestPathAndSharedNodesAreExpandedOnce) {
    // A ladder: every level's two nodes both point at both nodes of the next level, so the
    // number of paths doubles per level while the shortest distance grows by one.
    constexpr NodeId LEVELS = 64;
    std::vector<Node> nodes;
    nodes.push_back(step_node(ref("m")));
    nodes.push_back(step_node(ref("m")));
    for (NodeId level = 1; level < LEVELS; ++level) {
        const auto below = static_cast<NodeId>(nodes.size() - 2);
        nodes.push_back(seq_node({below, below + 1}));
        nodes.push_back(seq_node({below + 1, below}));
    }
    const auto top = static_cast<NodeId>(nodes.size() - 2);
    nodes.push_back(seq_node({top, top + 1, 0})); // node 0 is also a child of the root
    const Flow f = test::flow("ladder", std::move(nodes), static_cast<NodeId>(2 * LEVELS));
    const auto depths = node_depths(f);
    EXPECT_EQ(depths[2 * LEVELS], 0u);
    EXPECT_EQ(depths[top], 1u);
    EXPECT_EQ(depths[0], 1u);
    EXPECT_EQ(depths[1], LEVELS);

    Plan plan;
    const auto row = node_row(f, depths, plan, 1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->depth, LEVELS);
    EXPECT_FALSE(node_row(f, depths, plan, 9999));
}

// A plan with nothing but what the report cannot do without.
Plan bare_plan(const Flow &flow) {
    Plan plan;
    plan.flow = flow.name;
    plan.inferred.assign(flow.nodes.size(), GrantSet());
    return plan;
}

TEST(Report, UnboundedCostAndUnpricedReasoners) {
    const Flow f = test::flow("u", {step_node(ref("model")), step_node(ref("model"))}, 0);
    Plan plan = bare_plan(f);
    plan.cost.unbounded = {{Unbounded{Unbounded::Kind::NoCostModel, "model"}, 0}};
    plan.pricing.unpriced = {0};
    const Registry r;
    const std::string text = render_report(plan, f, r, false);
    EXPECT_NE(text.find("\ncost\n"
                        "  unbounded\n"
                        "  unbounded: node 0: reasoner `model` declares no cost model\n"
                        "  not every reasoner declares a price\n"
                        "\nconformance\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("flow u (2 nodes)\n"), std::string::npos);
    EXPECT_NE(text.find("  registry 0 checkers, 0 flows, 0 policies, 0 reasoners, 0 tools\n"),
              std::string::npos);
    const std::string json = render_report(plan, f, r, true);
    EXPECT_NE(json.find("\"cost\": {\n"
                        "    \"ceiling\": null,\n"
                        "    \"heaviest\": null,\n"
                        "    \"unbounded\": [\n"
                        "      \"node 0: reasoner `model` declares no cost model\"\n"
                        "    ],\n"
                        "    \"fully_priced\": false\n"
                        "  },"),
              std::string::npos)
        << json;
}

struct IsolationCase {
    const char *name;
    std::map<std::string, IsolationTier> tools;
    std::vector<std::string> lines; // the section's lines after its heading
    std::optional<std::string> weakest;
    bool virtualising;
    bool pinned;
};

class IsolationLines : public ::testing::TestWithParam<IsolationCase> {};

TEST_P(IsolationLines, FollowTheWeakestTier) {
    const auto &c = GetParam();
    const Flow f = test::flow("i", {step_node(ref("m"))}, 0);
    Plan plan = bare_plan(f);
    plan.isolation.tools = c.tools;
    const auto report = PlanReport::new_(f, plan, Registry{});
    EXPECT_EQ(report.isolation.weakest, c.weakest);
    EXPECT_EQ(report.isolation.virtualising, c.virtualising);
    EXPECT_EQ(report.isolation.pinned_to_a_host, c.pinned);
    std::string expected = "\nisolation\n";
    for (const auto &line : c.lines)
        expected += line + "\n";
    const std::string text = report.to_text();
    ASSERT_GE(text.size(), expected.size());
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Report, IsolationLines,
    ::testing::Values(
        IsolationCase{"none",
                      {},
                      {"  portable: no tool pins this flow to its host"},
                      std::nullopt,
                      true,
                      false},
        IsolationCase{"process",
                      {{"b", IsolationTier::Subprocess}, {"a", IsolationTier::Subprocess}},
                      {"  a runs process", "  b runs process",
                       "  weakest tier: process (not virtualising)",
                       "  portable: no tool pins this flow to its host"},
                      "process",
                      false,
                      false},
        IsolationCase{"inproc",
                      {{"a", IsolationTier::Subprocess}, {"z", IsolationTier::InProcess}},
                      {"  a runs process", "  z runs inproc",
                       "  weakest tier: inproc (not virtualising)",
                       "  pinned to this host: an in-process tool cannot run on a native worker"},
                      "inproc",
                      false,
                      true},
        IsolationCase{"virtualising",
                      {{"a", IsolationTier::MicroVm}, {"b", IsolationTier::Wasm}},
                      {"  a runs microvm", "  b runs wasm",
                       "  weakest tier: wasm (virtualising, so Profile C is reachable)",
                       "  portable: no tool pins this flow to its host"},
                      "wasm",
                      true,
                      false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Report, WeakestTierCountsEveryBoundVersion) {
    // Two versions of one tool: the row shows the later binding's tier (wasm), but the first
    // binding runs in the host, and the verdicts say so.
    Registry r = report_registry();
    ToolManifest old_tool("dual", ver("1.0.0"));
    old_tool.isolation = IsolationTier::InProcess;
    ToolManifest new_tool("dual", ver("2.0.0"));
    new_tool.isolation = IsolationTier::Wasm;
    r.add_tool(old_tool);
    r.add_tool(new_tool);
    const Flow f = seq_flow("d", {step_with(ref("m"), 10, {}, {ref("dual", "=1.0.0")}),
                                  step_with(ref("m"), 10, {}, {ref("dual", "=2.0.0")})});
    const auto plan = compile(f, r);
    ASSERT_TRUE(plan) << plan.error().message();
    const auto report = PlanReport::new_(f, *plan, r);
    EXPECT_EQ(report.isolation.tools, (std::map<std::string, std::string>{{"dual", "wasm"}}));
    EXPECT_EQ(report.isolation.weakest, "inproc");
    EXPECT_FALSE(report.isolation.virtualising);
    EXPECT_TRUE(report.isolation.pinned_to_a_host);
    const std::string text = report.to_text();
    EXPECT_NE(
        text.find("\nisolation\n"
                  "  dual runs wasm\n"
                  "  weakest tier: inproc (not virtualising)\n"
                  "  pinned to this host: an in-process tool cannot run on a native worker\n"),
        std::string::npos)
        << text;
}

TEST(Report, JsonEscapesQuotesBackslashesAndControlCharacters) {
    Flow f = test::flow("a\"b\\c\n\t\r\b\f\x01\x1f\x7f \u2014 \u2225", {step_node(ref("m"))}, 0);
    const Plan plan = bare_plan(f);
    const std::string json = render_report(plan, f, Registry{}, true);
    EXPECT_NE(json.find("\"flow\": \"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f \u2014 "
                        "\u2225\",\n"),
              std::string::npos)
        << json;
}

TEST(Report, JsonOfATextThatIsNotUtf8IsTheErrorObject) {
    const Flow f = test::flow("bad\xff", {step_node(ref("m"))}, 0);
    const Plan plan = bare_plan(f);
    EXPECT_EQ(render_report(plan, f, Registry{}, true),
              "{\"error\":\"a text of the report is not valid UTF-8\"}");
    // The text form shows the bytes as they are.
    EXPECT_EQ(render_report(plan, f, Registry{}, false).substr(0, 20), "flow bad\xff (1 nodes)\n");
}

TEST(Report, RowsOfUnreachableNodesAreLeftOutButCounted) {
    const Flow f = test::flow("r", {step_node(ref("m")), step_node(ref("m"))}, 1);
    const auto report = PlanReport::new_(f, bare_plan(f), Registry{});
    EXPECT_EQ(report.nodes, 2u);
    ASSERT_EQ(report.grants.size(), 1u);
    EXPECT_EQ(report.grants[0].node, 1u);
    EXPECT_EQ(report.grants[0].depth, 0u);
}

TEST(Report, AFullCompileReportsItsWarnings) {
    // A fallback priced differently, in a flow without a budget: one E0603 warning.
    Registry r = report_registry();
    r.add_reasoner(reasoner("cheap", price("1", "5", 2000)));
    const Flow f = test::flow("w", {step_with(ref("m"), 1000, {ref("cheap")})}, 0);
    const auto plan = compile(f, r);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->warnings.size(), 1u);
    const std::string text = render_report(*plan, f, r, false);
    const std::string tail = "\nwarnings\n  " + plan->warnings[0].fmt() + "\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The lines between `from` (included) and the next line that starts with `to`.
std::string lines_between(const std::string &text, const std::string &from, const std::string &to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find(to, start) - start);
}

// A chain of seqs deeper than the indented depth keeps the indent of that depth and shows the
// depth of each row instead: the text grows with the rows, not with their depths squared.
TEST(Report, DeepRowsStopIndentingAndShowTheirDepth) {
    constexpr NodeId DEPTH = 10'000;
    std::vector<Node> nodes{step_node(ref("m"))};
    for (NodeId i = 1; i <= DEPTH; ++i)
        nodes.push_back(seq_node({i - 1}));
    const Flow f = test::flow("deep", std::move(nodes), DEPTH);
    const std::string text = render_report(bare_plan(f), f, Registry{}, false);
    const std::string pad(2 * (MAX_INDENTED_DEPTH + 1), ' ');
    EXPECT_NE(text.find("\n  #10000 seq \u2014 nothing\n    #9999 seq \u2014 nothing\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n" + pad + "#9968 seq \u2014 nothing\n" + pad +
                        "[33] #9967 seq \u2014 nothing\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n" + pad + "[10000] #0 step \u2014 nothing\n"), std::string::npos);
    EXPECT_LT(text.size(), 120u * DEPTH);
}

Node par_of(std::vector<NodeId> branches) {
    return node(kind::Par{std::move(branches), JoinPolicy::All});
}

// A par naming one step two thousand times lists the first pairs and counts the rest, in both
// forms; a par of a few branches lists them all, as before.
TEST(Report, ProvedPairsAreListedUpToABound) {
    const Flow f = test::flow(
        "wide", {step_node(ref("m")), par_of(std::vector<NodeId>(2000, 0)), par_of({0, 0})}, 1);
    Plan plan = bare_plan(f);
    plan.disjointness = {
        DisjointnessProof{1, std::vector<NodeId>(2000, 0),
                          ProvedPairs::every_pair_of(std::vector<NodeId>(2000, 0))},
        DisjointnessProof{2, {0, 0}, ProvedPairs::every_pair_of({0, 0})}};
    const std::string text = render_report(plan, f, Registry{}, false);
    std::string listed;
    for (std::size_t i = 0; i < MAX_LISTED_PAIRS; ++i)
        listed += "    #0 \u2225 #0\n";
    EXPECT_EQ(lines_between(text, "  #1 over", "  #2"),
              "  #1 over 2000 branch(es): 1999000 pair(s) proved unable to interfere\n" + listed +
                  "    \u2026 1998744 more pair(s)\n");
    EXPECT_EQ(lines_between(text, "  #2 over", "\n\n"),
              "  #2 over 2 branch(es): 1 pair(s) proved unable to interfere\n    #0 \u2225 #0");

    const std::string json = render_report(plan, f, Registry{}, true);
    EXPECT_NE(json.find("      ],\n      \"unlisted\": 1998744\n    },"), std::string::npos);
    EXPECT_EQ(json.find("unlisted", json.find("\"node\": 2")), std::string::npos);
    EXPECT_LT(json.size(), 100'000u);
}

// A chain under a large cap lists the cap on its rows until the report's budget of atoms is
// spent, then counts them; the rows and the other sections are all there.
TEST(Report, AtomsPastTheBudgetAreCounted) {
    constexpr NodeId DEPTH = 40;
    std::vector<Node> nodes{step_node(ref("m"))};
    for (NodeId i = 1; i <= DEPTH; ++i)
        nodes.push_back(seq_node({i - 1}));
    const Flow f = test::flow("capped", std::move(nodes), DEPTH);
    Plan plan = bare_plan(f);
    std::vector<GrantAtom> atoms;
    for (int i = 0; i < 100; ++i)
        atoms.emplace_back("fs", "read", fmt::format("/src/{}", i));
    const GrantSet cap = GrantSet::from_atoms(atoms);
    for (NodeId i = 0; i <= DEPTH; ++i)
        plan.attenuation.caps.emplace(i, cap);
    plan.inferred[0] = grants({"fs:read:/src/1"});

    // 32 atoms per row of budget: 1312 atoms, so 13 caps of 100 are listed and the rest counted.
    const PlanReport report = PlanReport::new_(f, plan, Registry{}, 0);
    std::size_t listed = 0, counted = 0;
    for (const NodeRow &row : report.grants) {
        ASSERT_TRUE(row.cap);
        if (row.unlisted_cap == 0) {
            EXPECT_EQ(row.cap->size(), 100u);
            ++listed;
        } else {
            EXPECT_EQ(row.unlisted_cap, 100u);
            EXPECT_TRUE(row.cap->empty());
            ++counted;
        }
    }
    EXPECT_EQ(listed, 13u);
    EXPECT_EQ(counted, 28u);
    // The step's own atom still fits after the caps that did not.
    EXPECT_EQ(report.grants.back().grants, std::vector<std::string>{"fs:read:/src/1"});

    const std::string text = report.to_text();
    EXPECT_NE(text.find("\n        #37 seq \u2014 nothing\n          capped at fs:read:/src/0, "),
              std::string::npos);
    const std::string indent(2 * (DEPTH - 27 + 1), ' '); // the first row past the budget
    EXPECT_NE(text.find("\n" + indent + "#27 seq \u2014 nothing\n" + indent +
                        "  capped at 100 atom(s), not listed\n"),
              std::string::npos);
    const std::string json = report.to_json();
    EXPECT_NE(json.find("\"cost\": null,\n      \"unlisted_cap\": 100\n    }"), std::string::npos);
    // With the default budget, a report this size lists everything.
    EXPECT_EQ(PlanReport::new_(f, plan, Registry{}).grants[39].unlisted_cap, 0u);
}

} // namespace
} // namespace qm
