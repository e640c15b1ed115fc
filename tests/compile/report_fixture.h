// tests/compile/report_fixture.h: the flows whose plan reports the report tests, the report
// probe and the Python check print: a one-step flow and a flow that uses every node kind, with
// their registry and the results of the authority passes filled in by hand.
#pragma once

#include "compile/cost.h"
#include "compile/infer.h"
#include "compile/isolation.h"
#include "compile/lib.h"
#include "compile/pricing.h"
#include "compile/registry.h"
#include "cost_support.h"
#include "ir/digest.h"
#include "tests/support/grants.h"

namespace qm::test {

using testing::atom;
using testing::grants;

inline constexpr std::string_view FETCH_ATOM = "net:get:https://api.example.com/**";
inline constexpr std::string_view SHELL_ATOM = "proc:exec:/bin/sh";

// Reasoners "m" and "m2" (3 and 15 dollars per million, up to 2000 tokens out), "router" (1 and
// 2, up to 50 out); checker "ok"; policy "human", signed by a person; tools "fetch" (process
// tier) and "shell" (in the host interpreter); the one-step flow "child", twice.
inline Registry report_registry() {
    Registry r;
    r.add_reasoner(reasoner("m", price("3", "15", 2000, 128000)));
    r.add_reasoner(reasoner("m2", price("3.0", "15.00", 2000, 128000)));
    r.add_reasoner(reasoner("router", price("1", "2", 50)));
    r.add_checker(CheckerManifest{"ok", ver("1.0.0")});
    r.add_policy(PolicyManifest{"human", ver("1.0.0"), true});
    r.add_tool(ToolManifest("fetch", ver("1.0.0")).with_grants(grants({FETCH_ATOM})));
    ToolManifest shell = ToolManifest("shell", ver("1.2.0")).with_grants(grants({SHELL_ATOM}));
    shell.isolation = IsolationTier::InProcess;
    shell.gil_bound = true;
    r.add_tool(std::move(shell));
    Flow child = test::flow("child", {step_with(ref("m"), 1000)}, 0);
    r.add_flow(FlowManifest{child, ver("1.0.0")});
    r.add_flow(FlowManifest{child, ver("1.1.0")});
    return r;
}

// One step, priced, no tools, no budget.
inline Flow small_flow() {
    Flow f = test::flow("hello", {step_with(ref("m"), 8000)}, 0);
    f.nodes[0].span = Span{"hello.py", 4, 9};
    return f;
}

// Every kind of node; node 19 is unreachable, nodes 2, 6, 12 and 13 have two parents.
inline Flow every_kind_flow() {
    std::vector<Node> n(20);
    n[0] = step_with(ref("m"), 8000, {}, {ref("fetch")});
    n[0].span = Span{"flow.py", 2, 5};
    n[1] = step_with(ref("m"), 8000, {}, {ref("shell", "^1.0")});
    n[2] = node(kind::Par{{0, 1}, JoinPolicy::All});
    kind::Agent agent;
    agent.step = step(ref("m"));
    agent.step.ctx.budget = 4000;
    agent.max_steps = 2;
    agent.stop = ref("ok");
    n[3] = node(agent);
    n[3].budget.calls = 10;
    kind::Route route;
    route.router = ref("router");
    route.arms.push_back(RouteArm{When::label("agent"), 3});
    route.default_ = 2;
    n[4] = node(route);
    n[4].budget.tokens = 1000;
    n[5] = node(kind::Repair{4, ref("ok"), 2});
    n[6] = step_with(ref("m"), 1000);
    n[7] = node(kind::Gate{ref("human"), 5, 6, Duration{30, 0}});
    n[7].span = Span{"flow.py", 14, 1};
    n[8] = sub_node(ref("child", "=1.0.0"));
    n[9] = step_with(ref("m"), 1000);
    n[10] = step_with(ref("m"), 1000, {}, {ref("fetch")});
    n[11] = node(kind::MapDyn{9, 10, 4, JoinPolicy::AllSettled});
    n[12] = step_with(ref("m"), 500);
    n[13] = step_with(ref("m2"), 500);
    n[14] = node(kind::Quorum{{12, 13}, 2, 2});
    n[15] = node(kind::Race{{12, 13}, ref("ok")});
    n[16] = node(kind::Loop{6, ref("ok"), 3});
    n[17] = node(kind::Recover{7, ErrorClass::Any, 16});
    n[18] = seq_node({17, 8, 11, 14, 15, 2});
    n[19] = step_with(ref("m"), 1);
    return test::flow("every_kind", std::move(n), 18);
}

// Results for every_kind_flow filled in by hand, chosen so that every line form of the report is
// pinned: caps (one of them empty), an escalation, proofs, envelopes, a selection of the
// nondeterministic inputs and an unmet conformance demand.
inline void fill_authority(Plan &plan) {
    const GrantSet fetch = grants({FETCH_ATOM});
    const GrantSet shell = grants({SHELL_ATOM});
    const GrantSet both = GrantSet::union_(fetch, shell);
    plan.attenuation.caps = {{0, fetch}, {10, GrantSet()}};
    plan.attenuation.escalations = {Escalation{both, 7}};
    plan.disjointness = {DisjointnessProof{2, {0, 1}, {{0, 1}}},
                         DisjointnessProof{14, {12, 13}, {{12, 13}}},
                         DisjointnessProof{15, {12, 13}, {}}};
    plan.envelopes = {
        {3, Envelope{"agent", "the union of the 0 declared tool(s), held across at most 2 step(s)",
                     GrantSet()}},
        {4, Envelope{"route", "union of the 2 branch(es) this route can dispatch to", both}},
        {11, Envelope{"map_dyn",
                      "the producer's authority, plus one worker's \u2014 held by at most 4 "
                      "workers at once, which does not widen it",
                      fetch}}};
    plan.nondeterministic = {{0, NondeterminismSource::ModelCall, "reasoner `m`", true},
                             {0, NondeterminismSource::NetworkRead,
                              "`net:get:https://api.example.com/**` via tool "
                              "`fetch`",
                              false},
                             {1, NondeterminismSource::ImpureTool, "tool `shell`", true}};
    plan.conformance.profiles = {Profile::A, Profile::B};
    plan.conformance.requirements = {
        {Profile::A, "every step is recorded in the ledger with cost, latency, and telemetry", true,
         std::nullopt},
        {Profile::B, "authority is explicitly bounded on every edge", false,
         "18 node(s) are under no declared grant cap, starting at step #1 at <no source "
         "location>"},
        {Profile::B, "every commit edge terminates in a checker", true, std::nullopt}};
}

// The warnings filled into every_kind_flow's plan.
inline std::vector<Diagnostic> every_kind_warnings(const Flow &flow) {
    std::vector<Diagnostic> out;
    out.push_back(
        Diagnostic::at(flow, 0, Severity::Warning, DiagnosticCode::E0701,
                       "a network read is not recorded, so this run cannot be replayed exactly")
            .with_note("`net:get:https://api.example.com/**` via tool `fetch`")
            .with_help("journal this input, or accept that the run is not reproducible")
            .with_help("Profile C requires every nondeterministic input to be journalled"));
    out.push_back(Diagnostic::at(flow, std::nullopt, Severity::Warning, DiagnosticCode::E0604,
                                 "a \"quoted\"\tand\\escaped warning"));
    return out;
}

// The plan of every_kind_flow, assembled from the passes: a flow holding both an agent (which
// must declare a budget) and a route (whose router is charged its whole token budget, so the
// route's bound always exceeds that budget) never compiles as a whole, so the plan is built from
// the resolution, the compiled callee, the pricing, cost, inference and isolation passes, and
// the hand-filled results.
inline Plan every_kind_plan(const Flow &flow, const Registry &registry) {
    Plan plan;
    plan.flow = flow.name;
    plan.digest = flow_digest(flow).value();
    plan.resolution = resolved(flow, registry);
    const auto &callee = registry.flows.at("child").front();
    auto compiled = compile_flow(callee.flow, registry);
    if (!compiled)
        throw FatalError("the callee does not compile:\n" + compiled.error().message());
    plan.subs.emplace(8, CompiledSub{std::move(*compiled), "child", callee.version, GrantSet()});
    auto pricing = check_pricing(flow, plan.resolution, registry);
    if (!pricing)
        throw FatalError("every_kind_flow's prices do not check");
    plan.pricing = pricing->result;
    plan.cost = compute_cost(flow, plan.resolution, registry, plan.subs).analysis;
    plan.inferred = infer_grants(flow, plan.resolution, registry, plan.subs);
    plan.isolation = assign_isolation(flow, plan.resolution, registry);
    fill_authority(plan);
    plan.warnings = every_kind_warnings(flow);
    return plan;
}

// The plan of small_flow, from a full compile.
inline Plan small_plan(const Flow &flow, const Registry &registry) {
    auto compiled = compile(flow, registry);
    if (!compiled)
        throw FatalError("small_flow does not compile:\n" + compiled.error().message());
    return std::move(*compiled);
}

} // namespace qm::test
