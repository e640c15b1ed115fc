// tests/compile/resolve_test.cpp: binding choices, the resolution diagnostics with their exact
// texts and order, and the name suggestion.
#include "compile/resolve.h"

#include <gtest/gtest.h>

#include "compile/registry.h"
#include "support.h"

namespace qm {
namespace {

using test::base_registry;
using test::node;
using test::ref;
using test::seq_flow;
using test::step_node;
using test::ver;

// Runs resolution on a flow that must fail and returns its diagnostics in the order they were
// reported. If resolution unexpectedly succeeds, the expectation records a failure and an empty
// vector comes back, so a caller's size assertion also fails.
std::vector<Diagnostic> errors_of(const Flow &flow, const Registry &registry) {
    auto result = resolve_references(flow, registry);
    EXPECT_FALSE(result.has_value());
    return result ? std::vector<Diagnostic>{} : result.error();
}

// Starts from the base registry and adds one "planner" reasoner manifest for each version string,
// in the order given. The diagnostic note checked below shows that registration order does not
// decide the order in which versions are listed.
Registry reasoners(std::initializer_list<const char *> versions) {
    Registry r = base_registry();
    for (const char *v : versions)
        r.add_reasoner(ReasonerManifest{"planner", ver(v), std::nullopt, true});
    return r;
}

// One binding case: the planner versions to register, the requirement text on the reference
// (nullopt when none is written), and the version string that the binding must print.
struct BindCase {
    std::vector<const char *> registered;
    std::optional<std::string> requirement;
    const char *bound;
};

class Binds : public testing::TestWithParam<BindCase> {};

// The binding keeps the reference's name and requirement exactly as written. Its version is the
// highest registered one that the requirement admits.
TEST_P(Binds, NewestSatisfyingVersion) {
    Registry r = base_registry();
    for (const char *v : GetParam().registered)
        r.add_reasoner(ReasonerManifest{"planner", ver(v), std::nullopt, true});
    const Flow f = seq_flow("f", {step_node(ref("planner", GetParam().requirement))});
    auto res = resolve_references(f, r);
    ASSERT_TRUE(res.has_value()) << render_diagnostics(res.error());
    const auto &binding = res->at(0).reasoner;
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->name, "planner");
    EXPECT_EQ(binding->requirement, GetParam().requirement);
    EXPECT_EQ(binding->version.to_string(), GetParam().bound);
}

// With no requirement, the newest version wins even if it is a pre-release, so 2.0.0-rc.1 beats
// 1.0.0. "*" skips pre-releases and binds 1.0.0, and ">=2.0.0-rc.1" admits the rc because the
// comparator names it. "=1.0.0" admits both build variants, and +b.2 wins because it sorts after
// +b.1 in the full order.
INSTANTIATE_TEST_SUITE_P(
    Table, Binds,
    testing::Values(BindCase{{"1.0.0", "1.4.0", "2.0.0"}, std::nullopt, "2.0.0"},
                    BindCase{{"1.0.0", "1.4.0", "2.0.0"}, "^1.2", "1.4.0"},
                    BindCase{{"1.0.0", "1.4.0", "2.0.0"}, "=1.0.0", "1.0.0"},
                    BindCase{{"1.0.0", "1.4.0", "2.0.0"}, "*", "2.0.0"},
                    BindCase{{"1.0.0", "1.4.0", "2.0.0"}, "<1.4", "1.0.0"},
                    BindCase{{"1.0.0", "2.0.0-rc.1"}, std::nullopt, "2.0.0-rc.1"},
                    BindCase{{"1.0.0", "2.0.0-rc.1"}, "*", "1.0.0"},
                    BindCase{{"1.0.0", "2.0.0-rc.1"}, ">=2.0.0-rc.1", "2.0.0-rc.1"},
                    BindCase{{"1.0.0-beta"}, std::nullopt, "1.0.0-beta"},
                    BindCase{{"1.0.0+b.1", "1.0.0+b.2"}, "=1.0.0", "1.0.0+b.2"}));

// E0102 carries the node's span, rendered as file:line:col. Its note lists the registered versions
// in ascending order, even though they were registered as 2.0.0 then 1.0.0.
TEST(Resolve, NoSatisfyingVersionListsTheRegisteredOnes) {
    Flow f = seq_flow("f", {step_node(ref("planner", "^3"))});
    f.nodes[0].span = Span{"flow.py", 3, 9};
    const auto errors = errors_of(f, reasoners({"2.0.0", "1.0.0"}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fmt(), "error[E0102]: reasoner `planner` requires ^3, but no registered "
                               "version satisfies it\n"
                               "  --> flow.py:3:9\n"
                               "   = note: registered versions: 1.0.0, 2.0.0\n"
                               "   = help: relax the requirement, or register a satisfying "
                               "version\n");
    // The diagnostic points back at node index 0, the step holding the reference.
    EXPECT_EQ(errors[0].node, 0u);

    // A pre-release is admitted only by a comparator naming it.
    const auto beta =
        errors_of(seq_flow("f", {step_node(ref("planner", "*"))}), reasoners({"1.0.0-beta"}));
    // Only 1.0.0-beta is registered and "*" excludes pre-releases, so the result is E0102 rather
    // than a binding.
    ASSERT_EQ(beta.size(), 1u);
    EXPECT_EQ(beta[0].code, DiagnosticCode::E0102);
    EXPECT_EQ(beta[0].notes, std::vector<std::string>{"registered versions: 1.0.0-beta"});
}

// The first reference has an empty requirement; the second has both an unregistered name and an
// unparsable requirement. Neither node has a span, so the location renders as "node #0".
TEST(Resolve, MalformedRequirement) {
    const auto errors =
        errors_of(seq_flow("f", {step_node(ref("planner", "")), step_node(ref("nobody", "1.\"x"))}),
                  reasoners({"1.0.0"}));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].fmt(), "error[E0103]: reasoner `planner` pins \"\", which is not a version "
                               "requirement\n"
                               "  --> node #0\n"
                               "   = note: unexpected end of input while parsing major version "
                               "number\n"
                               "   = help: use a semver requirement such as `^1.2`, `~2.0`, or "
                               "`=1.4.2`\n");
    // An unknown name with a malformed requirement is reported as E0103 only.
    EXPECT_EQ(errors[1].code, DiagnosticCode::E0103);
    // The requirement text is quoted, and its embedded double quote is printed backslash-escaped.
    EXPECT_EQ(errors[1].message,
              "reasoner `nobody` pins \"1.\\\"x\", which is not a version requirement");
    EXPECT_EQ(errors[1].notes, std::vector<std::string>{
                                   "unexpected character '\"' while parsing minor version number"});
}

// "serch" is one edit from the registered "search", so a suggestion is made. The suggestion help
// comes before the generic help.
TEST(Resolve, UnknownToolWithSuggestion) {
    Registry r = base_registry();
    r.add_tool(ToolManifest("search", ver("1.0.0")));
    const auto errors = errors_of(seq_flow("f", {step_node(ref("model"), {ref("serch")})}), r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fmt(), "error[E0101]: no tool named `serch` is registered\n"
                               "  --> node #0\n"
                               "   = help: did you mean `search`?\n"
                               "   = help: register a tool under this name\n");

    // Nothing close, or nothing registered: the one help.
    const auto far = errors_of(seq_flow("f", {step_node(ref("model"), {ref("xyzzy")})}), r);
    // "xyzzy" is too far from "search" for a suggestion, so only the generic help remains.
    EXPECT_EQ(far[0].helps, std::vector<std::string>{"register a tool under this name"});
    const auto none =
        errors_of(seq_flow("f", {step_node(ref("model"), {ref("serch")})}), base_registry());
    EXPECT_EQ(none[0].helps, std::vector<std::string>{"register a tool under this name"});
}

// Findings follow node index order. Within the agent, the checked order is reasoner, fallbacks,
// tools, checker, then stop; fallbacks come before tools even though test::step takes them last.
// The fallback "model" resolves, so it produces no finding.
TEST(Resolve, FindingsComeInNodeThenReferenceOrder) {
    Registry r = base_registry();
    r.add_policy(PolicyManifest{"review", ver("1.0.0"), true});
    kind::Agent agent;
    agent.step = test::step(ref("nomodel"), {ref("t1"), ref("t2")}, ref("nocheck"),
                            {ref("fb1"), ref("model")});
    agent.max_steps = 3;
    agent.stop = ref("nostop");
    const Flow f = seq_flow("f", {step_node(ref("model"), {ref("a"), ref("b")}, ref("c")),
                                  node(std::move(agent)), test::sub_node(ref("callee")),
                                  node(kind::Gate{ref("nopolicy"), 0, 1, Duration{1, 0}})});
    // Each diagnostic is flattened to "node code message" so the whole ordered list can be
    // compared in one assertion.
    std::vector<std::string> got;
    for (const auto &d : errors_of(f, r))
        got.push_back(node_id_text(*d.node) + " " + std::string(code_text(d.code)) + " " +
                      d.message);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "#0 E0101 no tool named `a` is registered",
                       "#0 E0101 no tool named `b` is registered",
                       "#0 E0101 no checker named `c` is registered",
                       "#1 E0101 no reasoner named `nomodel` is registered",
                       "#1 E0101 no reasoner named `fb1` is registered",
                       "#1 E0101 no tool named `t1` is registered",
                       "#1 E0101 no tool named `t2` is registered",
                       "#1 E0101 no checker named `nocheck` is registered",
                       "#1 E0101 no checker named `nostop` is registered",
                       "#2 E0101 no flow named `callee` is registered",
                       "#3 E0101 no policy named `nopolicy` is registered",
                   }));
}

// Each node kind's references land in their own binding field, keyed by node index. Indices 0 to 8
// are the listed nodes; index 9 is the seq root added by seq_flow; the pushed step becomes index
// 10. Route's router is stored as reasoner, and Repair, Race and Loop store their checker as
// check.
TEST(Resolve, EveryKindLandsInItsField) {
    Registry r = base_registry();
    r.add_policy(PolicyManifest{"review", ver("1.0.0"), true});
    r.add_tool(ToolManifest("search", ver("1.0.0")));
    Flow callee = seq_flow("callee", {step_node(ref("model"))});
    r.add_flow(FlowManifest{callee, ver("1.0.0")});
    kind::Route route;
    route.router = ref("model");
    route.arms = {RouteArm{When::label("x"), 0}};
    kind::Agent agent;
    agent.step = test::step(ref("model"), {ref("search")}, ref("ok"), {ref("model")});
    agent.max_steps = 2;
    agent.stop = ref("ok");
    Flow f = seq_flow("f", {step_node(ref("model"), {ref("search")}),      // 0
                            node(std::move(route)),                        // 1
                            node(kind::Repair{0, ref("ok"), 2}),           // 2
                            node(kind::Gate{ref("review"), 0, 0, {1, 0}}), // 3
                            test::sub_node(ref("callee", "^1")),           // 4
                            node(std::move(agent)),                        // 5
                            node(kind::Race{{0, 0}, ref("ok")}),           // 6
                            node(kind::Loop{0, ref("ok"), 3}),             // 7
                            node(kind::Par{{0, 0}, JoinPolicy::All})});    // 8: no references
    // A node the root does not reach is resolved too.
    f.nodes.push_back(step_node(ref("model")));
    auto res = resolve_references(f, r);
    ASSERT_TRUE(res.has_value()) << render_diagnostics(res.error());
    // The base registry supplies reasoner "model" and checker "ok", both at 1.0.0. No requirement
    // is written, so the bindings keep nullopt.
    const Binding model{"model", std::nullopt, ver("1.0.0")};
    const Binding ok{"ok", std::nullopt, ver("1.0.0")};
    EXPECT_EQ(res->at(0).tools, (std::vector<Binding>{{"search", std::nullopt, ver("1.0.0")}}));
    EXPECT_EQ(res->at(1).reasoner, model);
    EXPECT_EQ(res->at(2).check, ok);
    EXPECT_EQ(res->at(3).policy, (Binding{"review", std::nullopt, ver("1.0.0")}));
    EXPECT_EQ(res->at(4).flow, (Binding{"callee", "^1", ver("1.0.0")}));
    EXPECT_EQ(res->at(5).stop, ok);
    EXPECT_EQ(res->at(5).fallbacks, std::vector<Binding>{model});
    EXPECT_EQ(res->at(6).check, ok);
    EXPECT_EQ(res->at(7).check, ok);
    // Nodes with no references, such as Par and the seq root, get no entry at all rather than an
    // empty one.
    EXPECT_FALSE(res->contains(8));
    EXPECT_FALSE(res->contains(9)); // the seq root
    EXPECT_EQ(res->at(10).reasoner, model);
}

// Policy "auto" is registered at 1.0.0 with the flag false and at 2.0.0 with it true. Without a
// requirement, the newest, 2.0.0, binds and the gate passes. "^1" binds 1.0.0, whose flag is
// false, so E0105 is raised even though the name resolved.
TEST(Resolve, GateNeedsAPolicyAPersonSigns) {
    Registry r = base_registry();
    r.add_policy(PolicyManifest{"auto", ver("1.0.0"), false});
    r.add_policy(PolicyManifest{"auto", ver("2.0.0"), true});
    const auto gate = [](std::optional<std::string> req) {
        return seq_flow("f", {step_node(ref("model")),
                              node(kind::Gate{ref("auto", std::move(req)), 0, 0, {5, 0}})});
    };
    EXPECT_TRUE(resolve_references(gate(std::nullopt), r).has_value());
    const auto errors = errors_of(gate("^1"), r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].fmt(),
              "error[E0105]: gate #1 escalates on policy `auto`, whose approvals no person signs\n"
              "  --> node #1\n"
              "   = note: a gate is the only node where authority may widen, and the "
              "engine permits that only against a human identity\n"
              "   = help: name a policy whose approvals are signed by a person, or express the "
              "decision as a `route` on a checker's evidence, which needs no widening\n");
}

// A flow whose only node is an empty seq resolves against an empty registry to an empty binding
// map, not an error.
TEST(Resolve, FlowWithoutReferences) {
    Flow f;
    f.name = "empty";
    f.nodes.push_back(test::seq_node({}));
    auto res = resolve_references(f, Registry{});
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->empty());
}

// Distance counts decoded characters, not bytes. The two-byte é costs one edit, and the six-byte
// pair of CJK characters costs two.
TEST(EditDistance, CountsCharacters) {
    EXPECT_EQ(edit_distance("", ""), 0u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("abc", ""), 3u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("serch", "search"), 1u);
    EXPECT_EQ(edit_distance("h\xc3\xa9llo", "hello"), 1u);        // é is one character
    EXPECT_EQ(edit_distance("\xe6\x97\xa5\xe6\x9c\xac", ""), 2u); // 日本
    // Ill-formed bytes read as U+FFFD, one per maximal ill-formed sequence.
    EXPECT_EQ(edit_distance("a\xe6\x97", "a"), 1u);
    // Each lone byte is its own ill-formed sequence. That gives two replacement characters, equal
    // to the explicitly encoded pair on the right.
    EXPECT_EQ(edit_distance("\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"), 0u);
}

// The allowed distance grows with the query's byte length: 1 at two bytes, 2 at six, and 3 from
// nine bytes on. "abcxyz" is 3 away, over the six-byte limit of 2. "abcdefghijklwxyz" is 4 away,
// over the cap of 3. An empty candidate list gives nullopt.
TEST(ClosestName, LimitGrowsWithLength) {
    using V = std::vector<std::string_view>;
    // Two bytes: distance 1 only.
    EXPECT_EQ(closest_name("ab", V{"ax"}), "ax");
    EXPECT_EQ(closest_name("ab", V{"xy"}), std::nullopt);
    // Six bytes: up to 2.
    EXPECT_EQ(closest_name("abcdef", V{"abcdxy"}), "abcdxy");
    EXPECT_EQ(closest_name("abcdef", V{"abcxyz"}), std::nullopt);
    // Nine bytes or more: up to 3, never more.
    EXPECT_EQ(closest_name("abcdefghi", V{"abcdefxyz"}), "abcdefxyz");
    EXPECT_EQ(closest_name("abcdefghijklmnop", V{"abcdefghijklwxyz"}), std::nullopt);
    EXPECT_EQ(closest_name("x", V{}), std::nullopt);
}

TEST(ClosestName, TieBreaks) {
    using V = std::vector<std::string_view>;
    // Nearest first, then shorter, then first in (byte) order.
    EXPECT_EQ(closest_name("search", V{"searches", "searchx"}), "searchx");
    // Both candidates are 1 away, so the shorter "abc" wins.
    EXPECT_EQ(closest_name("abcd", V{"abcde", "abc"}), "abc");
    // Equal distance and equal length fall back to byte order, so "abce" wins.
    EXPECT_EQ(closest_name("abcd", V{"abce", "abcf"}), "abce");
    // The tools are registered as abcf then abce, yet abce is still suggested. Registration order
    // does not break ties.
    Registry r;
    r.add_tool(ToolManifest("abcf", ver("1.0.0")));
    r.add_tool(ToolManifest("abce", ver("1.0.0")));
    EXPECT_EQ(closest_name_in("abcd", r.tools), "abce");
}

} // namespace
} // namespace qm
