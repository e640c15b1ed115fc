// tests/python/progress_test.cpp: the step watch run under a flow that calls a sub-flow: each
// step that ends is told with the kind of the node it serves in the sub-flow that holds it.
#include "python/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/exec.h"
#include "runtime/ledger.h"
#include "runtime/mock.h"
#include "tests/support/flows.h"
#include "tests/support/run_sync.h"

namespace qm::py {
namespace {

using testing::FlowSketch;

// Builds the step the agent cases wrap: a context budget of 4096 with the condensate as its only
// added source.
Step agent_step() {
    Step step;
    step.ctx.budget = 4096;
    step.ctx.sources.insert(CtxSource::condensate());
    return step;
}

// The kinds the ended steps were told with, in order ("none" for a step told with none).
std::vector<std::string> kinds_told(StepWatch &watch) {
    // `take` reports through `dropped` how many events it lost; the count is not checked here.
    std::uint64_t dropped = 0;
    std::vector<std::string> kinds;
    for (const Seen &seen : watch.take(dropped))
        if (const auto *end = std::get_if<StepEnd>(&seen))
            kinds.emplace_back(end->kind ? std::string(*end->kind) : "none");
    // Sorting makes the result independent of the order in which steps end, such as the two
    // branches of a par, so every `Case::kinds` must be written already sorted.
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

// One callee shape to run under the caller's `sub`, with the kinds its ended steps are expected to
// be told with.
struct Case {
    const char *name;
    // Builds the callee's nodes and returns its root.
    std::function<NodeId(FlowSketch &)> callee;
    std::vector<std::string> kinds; // sorted
};

// Each case compiles its callee, calls it from a caller's `sub` node wrapped in a seq, runs the
// whole under the mock runner and compares the sorted kinds the watch was told.
TEST(StepWatch, StepsInASubFlowAreToldTheKindOfTheirNode) {
    const Case cases[] = {
        {"step", [](FlowSketch &s) { return s.step(); }, {"step"}},
        {"seq",
         [](FlowSketch &s) {
             return s.seq({s.step(), s.step()});
         },
         {"step", "step"}},
        {"par",
         [](FlowSketch &s) {
             const NodeId a = s.step(), b = s.step();
             // Both branches run under `JoinPolicy::All`, so two plain steps end.
             return s.add(NodeKind(kind::Par{{a, b}, JoinPolicy::All}));
         },
         {"step", "step"}},
        {"repair",
         [](FlowSketch &s) {
             // The repaired step ends once under the mock runner, so one step is told.
             return s.add(NodeKind(kind::Repair{s.step(), {}, 2}));
         },
         {"step"}},
        {"loop",
         [](FlowSketch &s) {
             // A loop over one step with the count 1 ends that step once.
             return s.add(NodeKind(kind::Loop{s.step(), {}, 1}));
         },
         {"step"}},
        {"recover",
         [](FlowSketch &s) {
             const NodeId body = s.step(), fallback = s.step();
             // The body succeeds under the mock runner, so the fallback never ends and only one
             // step is told.
             return s.recover(body, ErrorClass::Any, fallback);
         },
         {"step"}},
        {"map_dyn",
         [](FlowSketch &s) {
             const NodeId producer = s.step(), worker = s.step();
             // The expected kinds count two ended steps for the producer and worker together.
             return s.add(NodeKind(kind::MapDyn{producer, worker, 4, JoinPolicy::All}));
         },
         {"step", "step"}},
        {"agent",
         [](FlowSketch &s) {
             // The step an agent node holds is told with the kind "agent", not "step".
             return s.add(NodeKind(kind::Agent{agent_step(), 1, {}}));
         },
         {"agent"}},
        {"agent in a seq after a step",
         [](FlowSketch &s) {
             const NodeId first = s.step();
             // Sorted, the agent's "agent" comes before the first step's "step".
             return s.seq({first, s.add(NodeKind(kind::Agent{agent_step(), 1, {}}))});
         },
         {"agent", "step"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch callee_sketch("callee");
        auto callee = callee_sketch.finish(c.callee(callee_sketch));
        // The caller's node ids overlap the callee's with other kinds: a `sub` and a `seq`.
        FlowSketch sketch("caller");
        const NodeId sub = sketch.sub();
        sketch.call(sub, callee);
        // The caller's seq and sub take node ids the callee also uses for its own nodes, so a
        // watch that looked kinds up by node id alone would tell callee steps the caller's kinds.
        auto compiled = sketch.finish(sketch.seq({sub}));

        auto watch = std::make_shared<StepWatch>(nullptr, true);
        // The kinds come from the compiled caller only, yet the expected results show that the
        // callee's nodes are resolved within the callee's own flow.
        watch->know_kinds(step_kinds(*compiled));
        auto [executor, root] =
            Executor::build(compiled, watched_runner(std::make_shared<MockRunner>(), watch),
                            watched_ledger(std::make_shared<MemoryLedger>(), watch), {2, 2, 2});
        // `run_sync` drives the executor's awaitable to completion on the calling thread, so the
        // watch holds every event before it is read.
        auto outcome = testing::run_sync(Executor::run(executor, root));
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(kinds_told(*watch), c.kinds);
    }
}

TEST(StepWatch, AStepUnknownToTheKindsIsToldWithNone) {
    StepWatch watch(nullptr, true);
    Step unknown;
    const StepId step(Digest::of(std::string_view("s")));
    // The watch was never given kinds, so this step has none to be told with.
    watch.proposing(step, &unknown, {"t"});
    watch.written(step, 0, false, true, false, std::nullopt, std::nullopt);
    EXPECT_EQ(kinds_told(watch), std::vector<std::string>{"none"});
}

} // namespace
} // namespace qm::py
