// tests/compile/lib_test.cpp: the compile driver's stop rules and the Plan, the sub-flow pass
// with its cycles, prefixes and lent authority, and repeatable results.
#include "compile/lib.h"

#include <gtest/gtest.h>

#include "grant/proof.h"
#include "ir/digest.h"
#include "ir/validate.h"
#include "support.h"

namespace qm {
namespace {

using test::base_registry;
using test::node;
using test::ref;
using test::seq_flow;
using test::step_node;
using test::sub_node;
using test::ver;

// Expects the compile to fail and returns its error. If the compile succeeds, the expectation
// fails and a default error comes back, so the caller's assertions then fail instead of reading
// the error of a success.
CompileError failure(const Flow &flow, const Registry &registry) {
    auto result = compile(flow, registry);
    EXPECT_FALSE(result.has_value());
    return result ? CompileError{} : result.error();
}

TEST(Compile, StructuralErrorsAloneEndTheCompile) {
    // A par with one branch, an empty seq, and an unregistered tool that is never looked at.
    Flow f = test::flow("broken",
                        {step_node(ref("model"), {ref("nosuchtool")}),
                         node(kind::Par{{0}, JoinPolicy::All}), test::seq_node({}),
                         test::seq_node({1, 2})},
                        3);
    // Only node 1, the one-branch par, gets a span. Its error therefore renders as a file
    // location, while the empty seq's error falls back to its node id.
    f.nodes[1].span = Span{"flow.py", 4, 1};
    // Exactly two errors and no warnings come back. The unregistered tool on node 0 yields none,
    // because a structural error ends the compile before any reference is resolved.
    const auto error = failure(f, base_registry());
    EXPECT_EQ(error.flow, "broken");
    EXPECT_TRUE(error.warnings.empty());
    ASSERT_EQ(error.errors.size(), 2u);
    // The messages are taken from validate() itself. The test therefore pins the order, the code,
    // the location lines and the help text, not the wording of each structural message.
    EXPECT_EQ(render_diagnostics(error),
              "error[E0101]: " + f.validate()[0].message() +
                  "\n  --> flow.py:4:1\n   = help: fix the flow's structure before compiling\n"
                  "\nerror[E0101]: " +
                  f.validate()[1].message() +
                  "\n  --> node #2\n   = help: fix the flow's structure before compiling\n");
}

TEST(Compile, DanglingRootIsAboutTheWholeFlow) {
    // Root id 5 is past the single node. The error names no node, and its location reads as the
    // whole flow.
    const Flow f = test::flow("f", {step_node(ref("model"))}, 5);
    const auto error = failure(f, base_registry());
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(error.errors[0].code, DiagnosticCode::E0101);
    EXPECT_FALSE(error.errors[0].node.has_value());
    EXPECT_EQ(error.errors[0].fmt_location(), "the flow");
}

TEST(Compile, CycleIsReportedAtItsFirstNode) {
    // 0 -> 1 -> 2 -> 1: the cycle's path starts at node 1.
    Flow f =
        test::flow("loopy", {test::seq_node({1}), test::seq_node({2}), test::seq_node({1})}, 0);
    // The span sits on node 1, where the cycle's path starts, so the rendered location must come
    // from it.
    f.nodes[1].span = Span{"loopy.py", 8, 4};
    const auto structural = validate_flow(f);
    ASSERT_EQ(structural.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ValidationError::Cycle>(structural[0].value));
    const auto error = failure(f, base_registry());
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(error.errors[0].node, 1u);
    EXPECT_EQ(error.errors[0].fmt(),
              "error[E0101]: " + structural[0].message() +
                  "\n  --> loopy.py:8:4\n   = help: fix the flow's structure before compiling\n");
}

TEST(Compile, ResolutionFailureStopsBeforeSubFlows) {
    Registry r = base_registry();
    // The callee would fail too, but it is never compiled.
    r.add_flow(FlowManifest{seq_flow("callee", {step_node(ref("ghost"))}), ver("1.0.0")});
    const Flow f = seq_flow("f", {sub_node(ref("callee")), step_node(ref("model"), {ref("t")})});
    // Only the main flow's unresolved `t` is reported. The callee's error would appear with an "in
    // sub-flow" prefix if the sub-flow pass had run.
    const auto error = failure(f, r);
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(error.errors[0].message, "no tool named `t` is registered");
}

TEST(Compile, PlanOfAGoodFlow) {
    Registry r = base_registry();
    const Flow callee = seq_flow("callee", {step_node(ref("model"))});
    r.add_flow(FlowManifest{callee, ver("1.0.0")});
    const Flow f = seq_flow("main", {step_node(ref("model")), sub_node(ref("callee"))});
    auto plan = compile(f, r);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->flow, "main");
    EXPECT_EQ(plan->digest, *flow_digest(f));
    EXPECT_EQ(plan->inferred.size(), f.nodes.size());
    // The resolution has one entry for each node that names something: the step's model and the
    // sub's callee. The seq node adds no entry.
    EXPECT_EQ(plan->resolution.size(), 2u);
    EXPECT_TRUE(plan->warnings.empty());
    ASSERT_EQ(plan->subs.size(), 1u);
    // Subs are keyed by the id of the calling node, here node 1.
    const CompiledSub &sub = plan->subs.at(1);
    EXPECT_EQ(sub.name, "callee");
    EXPECT_EQ(sub.version, ver("1.0.0"));
    ASSERT_NE(sub.callee, nullptr);
    EXPECT_EQ(sub.flow(), callee);
    EXPECT_EQ(sub.plan().flow, "callee");
    EXPECT_EQ(sub.plan().digest, *flow_digest(callee));
}

// A compiled flow owns its flow and plan; a callee taken from it stays whole after the root is
// let go, as a run's tasks need.
TEST(Compile, CompiledFlowOwnsWhatItWasCompiledFrom) {
    Registry r = base_registry();
    const Flow callee = seq_flow("callee", {step_node(ref("model"))});
    r.add_flow(FlowManifest{callee, ver("1.0.0")});
    Flow f = seq_flow("main", {sub_node(ref("callee")), sub_node(ref("callee"))});
    // f is moved into compile_flow below, so this copy is what the result is compared against.
    const Flow original = f;
    auto compiled = compile_flow(std::move(f), r);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
    std::shared_ptr<const CompiledFlow> root = std::move(*compiled);
    EXPECT_EQ(root->flow, original);
    EXPECT_EQ(root->plan, compile(original, r).value());
    // Both sub nodes call the same callee, and they share one compiled object rather than two
    // equal ones.
    EXPECT_EQ(root->plan.subs.at(0).callee, root->plan.subs.at(1).callee);

    std::shared_ptr<const CompiledFlow> sub = root->plan.subs.at(0).callee;
    // Only the callee's shared pointer is left. It must keep the callee's flow and plan alive on
    // its own.
    root.reset();
    EXPECT_EQ(sub->flow, callee);
    EXPECT_EQ(sub->plan.digest, *flow_digest(callee));

    r.add_flow(FlowManifest{seq_flow("bad", {sub_node(ref("missing"))}), ver("1.0.0")});
    // A failing compile_flow returns exactly the error the plain compile gives.
    const auto failed = compile_flow(r.flows.at("bad")[0].flow, r);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), compile(r.flows.at("bad")[0].flow, r).error());
}

// Given the flow's digest, the compile gives exactly the plan it computes itself, sub-flows and
// all, and fails with exactly its errors.
TEST(Compile, AKnownDigestGivesTheSamePlan) {
    Registry r = base_registry();
    r.add_flow(FlowManifest{seq_flow("callee", {step_node(ref("model"))}), ver("1.0.0")});
    const Flow f = seq_flow("main", {sub_node(ref("callee")), step_node(ref("model"))});
    // The digest is supplied up front. The result must equal a compile that computes the digest
    // itself.
    const auto known = compile_flow(f, r, *flow_digest(f));
    ASSERT_TRUE(known.has_value()) << known.error().message();
    EXPECT_EQ(**known, *compile_flow(f, r).value());

    const Flow bad = seq_flow("bad", {sub_node(ref("missing"))});
    const auto failed = compile_flow(bad, r, *flow_digest(bad));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), compile(bad, r).error());
}
// The registry holds four flows: A and B call each other, X enters that cycle from outside, and S
// calls itself. The spans sit on the sub nodes that close each call, so diagnostics can point into
// the callee's source.
Registry cyclic_registry() {
    Registry r = base_registry();
    Flow a = seq_flow("A", {step_node(ref("model")), sub_node(ref("B"))});
    a.nodes[1].span = Span{"a.py", 2, 3};
    Flow b = seq_flow("B", {sub_node(ref("A")), step_node(ref("model"))});
    b.nodes[0].span = Span{"b.py", 7, 1};
    r.add_flow(FlowManifest{a, ver("1.0.0")});
    r.add_flow(FlowManifest{b, ver("1.0.0")});
    r.add_flow(FlowManifest{seq_flow("X", {sub_node(ref("A"))}), ver("1.0.0")});
    r.add_flow(FlowManifest{seq_flow("S", {sub_node(ref("S"))}), ver("1.0.0")});
    return r;
}

const char *const CYCLE_HELP = "give the recursive part a bound the compiler can see \xe2\x80\x94 "
                               "a `loop` or an `agent` with a step cap \xe2\x80\x94 rather than a "
                               "call back into the same flow";

TEST(SubFlows, FlowCallingItself) {
    const Registry r = cyclic_registry();
    // S's sub node has no span, so the location falls back to node #0. The note lists S twice,
    // once as the start and once as the flow reached again.
    const auto error = failure(r.flows.at("S")[0].flow, r);
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(render_diagnostics(error), "error[E0104]: flow `S` reaches itself through a sub\n"
                                         "  --> node #0\n"
                                         "   = note: the cycle is S \xe2\x86\x92 S\n"
                                         "   = help: " +
                                             std::string(CYCLE_HELP) + "\n");
}

TEST(SubFlows, CycleThroughACallee) {
    const Registry r = cyclic_registry();
    // The cycle closes inside B's compile, so the message gets B's prefix and the location is B's
    // sub node. The error still belongs to A, the flow that was compiled.
    const auto error = failure(r.flows.at("A")[0].flow, r);
    EXPECT_EQ(error.flow, "A");
    ASSERT_EQ(error.errors.size(), 1u);
    EXPECT_EQ(render_diagnostics(error),
              "error[E0104]: in sub-flow `B`: flow `A` reaches itself through a sub\n"
              "  --> b.py:7:1\n"
              "   = note: the cycle is A \xe2\x86\x92 B \xe2\x86\x92 A\n"
              "   = help: " +
                  std::string(CYCLE_HELP) + "\n");
}

TEST(SubFlows, NoteListsTheWholeStack) {
    const Registry r = cyclic_registry();
    // Each level of the stack adds one "in sub-flow" prefix to the message. The note starts from
    // X. The node id and span are those of B's node, where the cycle closed.
    const auto error = failure(r.flows.at("X")[0].flow, r);
    EXPECT_EQ(error.flow, "X");
    ASSERT_EQ(error.errors.size(), 1u);
    const Diagnostic &d = error.errors[0];
    EXPECT_EQ(d.message, "in sub-flow `A`: in sub-flow `B`: flow `A` reaches itself through a sub");
    EXPECT_EQ(d.notes, std::vector<std::string>{
                           "the cycle is X \xe2\x86\x92 A \xe2\x86\x92 B \xe2\x86\x92 A"});
    EXPECT_EQ(d.node, 0u);
    EXPECT_EQ(d.span, (Span{"b.py", 7, 1}));
}

TEST(SubFlows, FailingCalleesAreAllReportedWithTheirPrefix) {
    Registry r = base_registry();
    r.add_flow(
        FlowManifest{seq_flow("bad", {step_node(ref("model"), {ref("nope")})}), ver("1.0.0")});
    r.add_flow(FlowManifest{seq_flow("mid", {sub_node(ref("bad"))}), ver("1.0.0")});
    const Flow f = seq_flow("top", {sub_node(ref("bad")), sub_node(ref("mid"))});
    // `bad` fails directly and through `mid`, and both calls are reported. Each keeps the prefixes
    // of its own path.
    const auto error = failure(f, r);
    ASSERT_EQ(error.errors.size(), 2u);
    EXPECT_EQ(error.errors[0].message, "in sub-flow `bad`: no tool named `nope` is registered");
    EXPECT_EQ(error.errors[1].message,
              "in sub-flow `mid`: in sub-flow `bad`: no tool named `nope` is registered");
    // Node ids refer to the callee's nodes.
    EXPECT_EQ(error.errors[0].node, 0u);
    EXPECT_EQ(error.errors[0].helps, std::vector<std::string>{"register a tool under this name"});
}

TEST(SubFlows, EachCallGetsItsOwnEntry) {
    Registry r = base_registry();
    const Flow v1 = seq_flow("lib", {step_node(ref("model"))});
    const Flow v2 = seq_flow("lib", {step_node(ref("model")), step_node(ref("model"))});
    r.add_flow(FlowManifest{v1, ver("1.0.0")});
    r.add_flow(FlowManifest{v2, ver("2.0.0")});
    // `^1` binds 1.0.0, while the reference with no constraint resolves to 2.0.0 here. Each sub
    // keeps the lent atoms written on its own node.
    Flow f = seq_flow("main", {sub_node(ref("lib", "^1"), {GrantAtom("fs", "read", "/a/**")}),
                               sub_node(ref("lib"), {GrantAtom("net", "get", "api")})});
    // A sub the root does not reach is compiled as well.
    f.nodes.push_back(sub_node(ref("lib", "=1.0.0")));
    auto plan = compile(f, r);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_EQ(plan->subs.size(), 3u);
    EXPECT_EQ(plan->subs.at(0).version, ver("1.0.0"));
    EXPECT_EQ(plan->subs.at(0).flow(), v1);
    EXPECT_EQ(plan->subs.at(0).lent, GrantSet::from_atoms({GrantAtom("fs", "read", "/a/**")}));
    EXPECT_EQ(plan->subs.at(1).version, ver("2.0.0"));
    EXPECT_EQ(plan->subs.at(1).flow(), v2);
    EXPECT_EQ(plan->subs.at(1).lent, GrantSet::from_atoms({GrantAtom("net", "get", "api")}));
    EXPECT_EQ(plan->subs.at(3).version, ver("1.0.0"));
    EXPECT_TRUE(plan->subs.at(3).lent.empty());
    // Subs 0 and 3 bind the same version, so their compiled plans are equal.
    EXPECT_EQ(*plan->subs.at(0).callee, *plan->subs.at(3).callee);
}

// A hook that answers from a table, to drive the lent-authority proof with chosen authority.
class FakeHook : public SubFlowHook {
public:
    // Stands in for compiling a callee. It records the stack it was called with and answers with a
    // plan whose root set is the given authority, while every other node's set is empty.
    explicit FakeHook(GrantSet root_authority) : authority_(std::move(root_authority)) {}

    SubFlowCompile compile_sub_flow(const Flow &callee, const Version &, const Registry &,
                                    SubFlowStack &stack) override {
        stacks.push_back(stack);
        auto compiled = std::make_shared<CompiledFlow>(CompiledFlow{callee, {}});
        Plan &plan = compiled->plan;
        plan.flow = callee.name;
        plan.inferred.assign(callee.nodes.size(), GrantSet());
        // The root is written only when it indexes a node, so a callee with a dangling root just
        // gets empty sets.
        if (callee.root < plan.inferred.size())
            plan.inferred[callee.root] = authority_;
        return std::shared_ptr<const CompiledFlow>(std::move(compiled));
    }
    // Records each callee name the pass reports as reached.
    void reached(std::string_view name) override { names.emplace_back(name); }

    std::vector<SubFlowStack> stacks;
    std::vector<std::string> names;

private:
    GrantSet authority_;
};

struct LentCase {
    // The grants the fake callee's root needs.
    std::vector<GrantAtom> authority;
    // The atoms the calling sub node lends to the callee.
    std::vector<GrantAtom> lent;
    // An empty code means the proof must succeed.
    std::optional<DiagnosticCode> code;
    // The note: the whole text of a refusal, the leading part of an undecidable proof's.
    std::string note = "";
};

class LentAuthority : public testing::TestWithParam<LentCase> {};

TEST_P(LentAuthority, IsProvedWithinTheAttenuateSet) {
    Registry r = base_registry();
    r.add_flow(FlowManifest{seq_flow("callee", {step_node(ref("model"))}), ver("1.0.0")});
    // The sub node gets id 1, and the span on it is where a finding must point.
    Flow f = seq_flow("main", {step_node(ref("model")), sub_node(ref("callee"), GetParam().lent)});
    f.nodes[1].span = Span{"main.py", 9, 2};
    auto resolution = resolve_references(f, r);
    ASSERT_TRUE(resolution.has_value());
    FakeHook hook(GrantSet::from_atoms(GetParam().authority));
    SubFlowStack stack{"main"};
    // The sub-flow pass is called directly with the hand-made hook. It must push `callee` onto the
    // stack for the call and pop it afterwards.
    auto subs = check_sub_flows(f, *resolution, r, stack, hook);
    EXPECT_EQ(stack, SubFlowStack{"main"});
    EXPECT_EQ(hook.stacks, (std::vector<SubFlowStack>{{"main", "callee"}}));
    EXPECT_EQ(hook.names, std::vector<std::string>{"callee"});
    if (!GetParam().code) {
        ASSERT_TRUE(subs.has_value()) << render_diagnostics(subs.error());
        // On success the sub stores the lent atoms as a collected set.
        EXPECT_EQ(subs->at(1).lent, GrantSet::collect(GetParam().lent));
        return;
    }
    ASSERT_FALSE(subs.has_value());
    ASSERT_EQ(subs.error().size(), 1u);
    const Diagnostic &d = subs.error()[0];
    EXPECT_EQ(d.code, *GetParam().code);
    EXPECT_EQ(d.message, "sub #1 calls `callee`, which reaches beyond the authority it was lent");
    EXPECT_EQ(d.fmt_location(), "main.py:9:2");
    // The note must be exactly the message of the proof's own failure on the same two sets.
    auto proof = prove_within(GrantSet::from_atoms(GetParam().authority),
                              GrantSet::collect(GetParam().lent));
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(d.notes, std::vector<std::string>{proof.error().message()});
    ASSERT_EQ(d.notes.size(), 1u);
    // A refusal note is compared whole, but only the leading part of an undecidable proof's note
    // is fixed, because its remainder comes from prove_within.
    if (d.code == DiagnosticCode::E0301)
        EXPECT_EQ(d.notes[0], GetParam().note);
    else
        EXPECT_TRUE(d.notes[0].starts_with(GetParam().note)) << d.notes[0];
    EXPECT_EQ(d.helps,
              std::vector<std::string>{
                  *GetParam().code == DiagnosticCode::E0301
                      ? "narrow the child grant, or widen the parent behind a gate"
                      : "respell the resource using whole-segment `*` or a trailing `**`"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, LentAuthority,
    testing::Values(LentCase{{}, {}, std::nullopt},
                    LentCase{{GrantAtom("fs", "read", "/src/a.rs")},
                             {GrantAtom("fs", "read", "/src/**")},
                             std::nullopt},
                    LentCase{{GrantAtom("net", "get", "api")},
                             {},
                             DiagnosticCode::E0301,
                             "`net:get:api` is not permitted by the parent grant {}"},
                    LentCase{
                        {GrantAtom("net", "get", "api")},
                        {GrantAtom("fs", "read", "/src/**"), GrantAtom("fs", "write", "/tmp/*")},
                        DiagnosticCode::E0301,
                        "`net:get:api` is not permitted by the parent grant "
                        "{fs:read:/src/**, fs:write:/tmp/*}"},
                    LentCase{{GrantAtom("fs", "write", "/out/{run}")},
                             {GrantAtom("fs", "write", "/out/**")},
                             DiagnosticCode::E0302,
                             "cannot prove `fs:write:/out/{run}` is within the parent grant: "}));

// A sub node that resolution left unbound, or bound to a version the registry does not hold,
// is passed over without a finding and without compiling anything.
TEST(SubFlows, UnboundCalleesArePassedOver) {
    Registry r = base_registry();
    r.add_flow(FlowManifest{seq_flow("callee", {step_node(ref("model"))}), ver("1.0.0")});
    const Flow f = seq_flow("main", {sub_node(ref("callee")), sub_node(ref("callee"))});
    // The resolution is built by hand. Node 0 has no entry, and node 1 is bound to 2.0.0, a
    // version the registry does not hold.
    Resolution resolution;
    resolution[1].flow = Binding{"callee", std::nullopt, ver("2.0.0")};
    FakeHook hook(GrantSet{});
    SubFlowStack stack{"main"};
    auto subs = check_sub_flows(f, resolution, r, stack, hook);
    ASSERT_TRUE(subs.has_value()) << render_diagnostics(subs.error());
    // No sub is recorded and the hook is never called, so neither callee is compiled.
    EXPECT_TRUE(subs->empty());
    EXPECT_TRUE(hook.stacks.empty());
    EXPECT_EQ(stack, SubFlowStack{"main"});
}

TEST(SubFlows, StackIsRestoredAfterAFailure) {
    Registry r = cyclic_registry();
    const Flow &a = r.flows.at("A")[0].flow;
    auto resolution = resolve_references(a, r);
    ASSERT_TRUE(resolution.has_value());
    SubFlowStack stack{"A"};
    // This hook runs the full passes on each callee with the shared stack. Cycles are then found
    // through the real recursion rather than from a table.
    struct Recompile : SubFlowHook {
        SubFlowCompile compile_sub_flow(const Flow &callee, const Version &,
                                        const Registry &registry, SubFlowStack &stack) override {
            auto plan = run_passes(callee, registry, stack);
            if (!plan)
                return unexpected(plan.error());
            return std::make_shared<const CompiledFlow>(CompiledFlow{callee, std::move(*plan)});
        }
    } hook;
    EXPECT_FALSE(check_sub_flows(a, *resolution, r, stack, hook).has_value());
    // The compile fails, yet the stack is back to holding A alone, so every push made along the
    // way was undone.
    EXPECT_EQ(stack, SubFlowStack{"A"});
}

// X calls A and B; A and B both call C; C calls A. C is reached on two paths with different
// stacks, and its compile meets a cycle on both, so it must not be reused across them.
TEST(SubFlows, CompilesThatMetACycleAreNotReused) {
    Registry r = base_registry();
    r.add_flow(FlowManifest{seq_flow("A", {sub_node(ref("C"))}), ver("1.0.0")});
    r.add_flow(FlowManifest{seq_flow("B", {sub_node(ref("C"))}), ver("1.0.0")});
    r.add_flow(FlowManifest{seq_flow("C", {sub_node(ref("A"))}), ver("1.0.0")});
    const Flow x = seq_flow("X", {sub_node(ref("A")), sub_node(ref("B"))});
    // Both errors come from C's compile, once reached through A and once through B. Along B the
    // stack differs, so the cycle closes at C rather than at A and has its own note. A result kept
    // from the first path would have reported the wrong cycle.
    const auto error = failure(x, r);
    std::vector<std::string> got;
    for (const auto &d : error.errors)
        got.push_back(d.message + " | " + d.notes.at(0));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "in sub-flow `A`: in sub-flow `C`: flow `A` reaches itself through a sub | "
                       "the cycle is X \xe2\x86\x92 A \xe2\x86\x92 C \xe2\x86\x92 A",
                       "in sub-flow `B`: in sub-flow `C`: in sub-flow `A`: flow `C` reaches itself "
                       "through a sub | the cycle is X \xe2\x86\x92 B \xe2\x86\x92 C \xe2\x86\x92 "
                       "A \xe2\x86\x92 C",
                   }));
}

// Level i calls level i + 1 from two `sub` nodes; 40 levels would be 2^40 compiles without
// reuse. Both calls of one level share one compiled plan.
TEST(SubFlows, DiamondsCompileEachCalleeOnce) {
    constexpr int DEPTH = 40;
    Registry r = base_registry();
    // Levels L1 to L40 are built. Each calls the next twice, and the last is a single step.
    for (int i = 1; i <= DEPTH; ++i) {
        std::vector<Node> nodes;
        if (i < DEPTH) {
            const std::string next = "L" + std::to_string(i + 1);
            nodes = {sub_node(ref(next)), sub_node(ref(next))};
        } else {
            nodes = {step_node(ref("model"))};
        }
        r.add_flow(FlowManifest{seq_flow("L" + std::to_string(i), std::move(nodes)), ver("1.0.0")});
    }
    const Flow top = seq_flow("top", {sub_node(ref("L1")), sub_node(ref("L1"))});
    auto plan = compile(top, r);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    const Plan *level = &*plan;
    for (int i = 1; i <= DEPTH; ++i) {
        ASSERT_EQ(level->subs.size(), 2u) << i;
        // Both subs of a level point at one compiled object, which is what keeps the compile
        // linear in depth.
        ASSERT_EQ(level->subs.at(0).callee, level->subs.at(1).callee) << i;
        EXPECT_EQ(level->subs.at(0).name, "L" + std::to_string(i));
        // The walk follows the first sub down one level at a time.
        level = &level->subs.at(0).plan();
    }
    EXPECT_TRUE(level->subs.empty());
    EXPECT_EQ(level->flow, "L" + std::to_string(DEPTH));
}

TEST(Compile, TwiceGivesEqualResults) {
    Registry r = cyclic_registry();
    // The tool is registered without grants, so the flow below resolves cleanly.
    r.add_tool(ToolManifest("search", ver("1.0.0")));
    r.add_flow(
        FlowManifest{seq_flow("lib", {step_node(ref("model"), {ref("search")})}), ver("1.0.0")});
    const Flow good = seq_flow("main", {step_node(ref("model"), {ref("search")}),
                                        sub_node(ref("lib")), sub_node(ref("lib"))});
    auto first = compile(good, r);
    auto second = compile(good, r);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
    // Reuse holds only within one compile. Two separate compiles build equal but distinct callee
    // objects.
    EXPECT_NE(first->subs.at(1).callee, second->subs.at(1).callee); // equal, not the same object

    const Flow &bad = r.flows.at("X")[0].flow;
    // A failing compile is just as repeatable: X's cycle errors come out equal on both runs.
    EXPECT_EQ(compile(bad, r).error(), compile(bad, r).error());
}

} // namespace
} // namespace qm
