// tests/runtime/trace_test.cpp: what a traced run tells its tracer: every span it opens closed
// once, inside its parent, with the failure that ended it, however the run ends.
#include "runtime/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/exec.h"
#include "runtime/mock.h"
#include "runtime/run_error.h"
#include "tests/support/async.h"
#include "tests/support/flows.h"
#include "tests/support/held_runner.h"
#include "tests/support/run_sync.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

using testing::FlowSketch;
using testing::run_sync;

// Keeps what the run told it, in order, from whichever thread.
class RecordingTrace final : public RunTrace {
public:
    enum class What { Run, Node, Step };
    // One record per span, keyed by its Span number in spans_.
    struct Opened {
        What what;
        Span parent;
        NodeId node;
        std::size_t started;            // its place in the sequence of starts and ends
        std::vector<std::size_t> ended; // each end's place (one, when all is well)
        std::string failure;            // the class it ended with, empty when none
        // Set only through node_ended. Run and step spans always close with false.
        bool unwound = false;
        std::string outcome; // a step's
    };

    // The run span is stored with parent 0 and node 0. Spans are numbered from 1, so 0 never names
    // a real span.
    Span run_started(const RunId &) override { return open(What::Run, 0, 0); }
    void run_ended(Span span, const RunError *failure, const Allowance &) override {
        close(span, failure, false, "");
    }
    Span node_started(Span parent, const Flow &flow, NodeId node, const StepId &) override {
        // Step nodes must reach the tracer only through step_started. A node_started for a kind
        // whose variant index is 0 counts as a test failure.
        EXPECT_NE(flow.nodes.at(node).kind.index(), 0u) << "a step node has no span of its own";
        return open(What::Node, parent, node);
    }
    void node_ended(Span span, const RunError *failure, bool unwound) override {
        close(span, failure, unwound, "");
    }
    Span step_started(Span parent, const Flow &, NodeId node, const StepId &,
                      const GrantSet &) override {
        return open(What::Step, parent, node);
    }
    void step_ended(Span span, const StepId &, std::string_view outcome, const CostRecord &,
                    const RunError *failure) override {
        close(span, failure, false, std::string(outcome));
    }

    // Every span closed exactly once, after its children and inside its parent.
    void expect_well_nested() {
        std::lock_guard hold(lock_);
        for (const auto &[span, opened] : spans_) {
            // ASSERT returns from the whole check at the first span that was not closed exactly
            // once.
            ASSERT_EQ(opened.ended.size(), 1u) << "span " << span << " of node #" << opened.node;
            if (opened.what == What::Run) {
                EXPECT_EQ(opened.parent, 0u);
                continue;
            }
            auto parent = spans_.find(opened.parent);
            ASSERT_NE(parent, spans_.end()) << "span " << span << " has no open parent";
            // Starts and ends share one counter. A parent started at 0 and a child started at 1,
            // ended at 2, must see the parent end at 3 or later.
            EXPECT_LT(parent->second.started, opened.started);
            ASSERT_EQ(parent->second.ended.size(), 1u);
            EXPECT_LT(opened.ended[0], parent->second.ended[0]);
        }
    }
    // The spans of `what` at `node`.
    std::vector<Opened> at(What what, NodeId node) {
        std::lock_guard hold(lock_);
        std::vector<Opened> found;
        for (const auto &[span, opened] : spans_)
            if (opened.what == what && opened.node == node)
                found.push_back(opened);
        return found;
    }
    // std::map iterates in Span order, so this returns the lowest-numbered run span.
    Opened run() {
        std::lock_guard hold(lock_);
        for (const auto &[span, opened] : spans_)
            if (opened.what == What::Run)
                return opened;
        ADD_FAILURE() << "no run span";
        // After the failure is reported, a default Opened lets the caller keep reading fields
        // without crashing.
        return {};
    }
    // The node the parent span of `opened` belongs to (the run's span counts as none).
    std::optional<NodeId> parent_node(const Opened &opened) {
        std::lock_guard hold(lock_);
        auto parent = spans_.find(opened.parent);
        if (parent == spans_.end() || parent->second.what == What::Run)
            return std::nullopt;
        return parent->second.node;
    }

private:
    Span open(What what, Span parent, NodeId node) {
        std::lock_guard hold(lock_);
        // next_ starts at 1, so the first span is 1 and 0 stays free to mean "no parent".
        const Span span = next_++;
        // Opening and closing draw from the same order_ counter, so a start's place and an end's
        // place can be compared directly.
        spans_.emplace(span, Opened{what, parent, node, order_++, {}, "", false, ""});
        return span;
    }
    void close(Span span, const RunError *failure, bool unwound, std::string outcome) {
        std::lock_guard hold(lock_);
        auto found = spans_.find(span);
        // An unknown span is reported rather than inserted, so a stray close cannot make
        // expect_well_nested pass.
        if (found == spans_.end()) {
            ADD_FAILURE() << "span " << span << " closed but never opened";
            return;
        }
        // Ends are appended rather than overwritten, so a span closed twice shows up as two
        // entries and fails the exactly-once check.
        found->second.ended.push_back(order_++);
        // Only the failure's class text is kept, for example "panicked" or "cancelled". A null
        // failure is stored as the empty string.
        found->second.failure = failure ? std::string(failure->class_text()) : "";
        found->second.unwound = unwound;
        found->second.outcome = std::move(outcome);
    }

    // Guards every member below. The executor may report spans from several threads at once.
    std::mutex lock_;
    Span next_ = 1;
    std::size_t order_ = 0;
    std::map<Span, Opened> spans_;
};

using What = RecordingTrace::What;

// Builds the executor with the recording trace attached. The trace is shared, so it can still be
// read after the run ends.
struct TracedRun {
    std::shared_ptr<RecordingTrace> trace = std::make_shared<RecordingTrace>();
    Executor::Ptr executor;
    CancelToken root;

    TracedRun(std::shared_ptr<const CompiledFlow> compiled, std::shared_ptr<Runner> runner,
              std::shared_ptr<Ledger> ledger) {
        std::tie(executor, root) = Executor::build(std::move(compiled), std::move(runner),
                                                   std::move(ledger), {2, 2, 2}, trace);
    }
    // Blocks until the run finishes and returns its result or error.
    expected<RunOutcome, RunError> go() { return run_sync(Executor::run(executor, root)); }
};

// The run span is the root, the seq's node span sits under it, and each step gets only a Step span
// under the seq. A clean run ends each step with outcome "committed" and no failure.
TEST(RunTrace, ASeqOfStepsIsTheRunThenTheSeqThenItsSteps) {
    FlowSketch sketch;
    const NodeId a = sketch.step();
    const NodeId b = sketch.step();
    const NodeId seq = sketch.seq({a, b});
    TracedRun run(sketch.finish(seq), std::make_shared<MockRunner>(MockScript{}),
                  std::make_shared<MemoryLedger>());
    ASSERT_TRUE(run.go());
    run.trace->expect_well_nested();
    EXPECT_EQ(run.trace->run().failure, "");
    const auto seqs = run.trace->at(What::Node, seq);
    ASSERT_EQ(seqs.size(), 1u);
    EXPECT_FALSE(run.trace->parent_node(seqs[0])); // under the run's span
    for (NodeId step : {a, b}) {
        EXPECT_TRUE(run.trace->at(What::Node, step).empty());
        const auto steps = run.trace->at(What::Step, step);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(run.trace->parent_node(steps[0]), seq);
        EXPECT_EQ(steps[0].outcome, "committed");
    }
}

// Four seq branches of one step each run under a Par that joins all of them. Each seq's span must
// hang from the Par's span, and each step's span from its own seq, however the branches
// interleave.
TEST(RunTrace, ParallelBranchesNestUnderTheirOwnNodes) {
    FlowSketch sketch;
    std::vector<std::pair<NodeId, NodeId>> branches; // (seq, its step)
    std::vector<NodeId> seqs;
    for (int i = 0; i < 4; ++i) {
        const NodeId step = sketch.step();
        branches.emplace_back(sketch.seq({step}), step);
        seqs.push_back(branches.back().first);
    }
    const NodeId par = sketch.add(NodeKind(kind::Par{seqs, JoinPolicy::All}));
    TracedRun run(sketch.finish(par), std::make_shared<MockRunner>(MockScript{}),
                  std::make_shared<MemoryLedger>());
    ASSERT_TRUE(run.go());
    run.trace->expect_well_nested();
    for (const auto &[seq, step] : branches) {
        EXPECT_EQ(run.trace->parent_node(run.trace->at(What::Node, seq).at(0)), par);
        EXPECT_EQ(run.trace->parent_node(run.trace->at(What::Step, step).at(0)), seq);
    }
}

// Each case pairs how the failure happens with the class the run span must end with. Only an
// exception outside a branch leaves go() itself, and that run still records "cancelled".
TEST(RunTrace, EverySpanEndsWithItsFailureHoweverTheRunEnds) {
    // A fatal error (in a branch or not), an exception that leaves the run: every span still
    // ends once, the run's with its class; the exception unwinds the step and the nodes it
    // passes through, which end as stopped.
    struct Case {
        const char *name;
        bool in_branch;
        enum { Panic, Throw } how;
        const char *run_failure;
    };
    const Case cases[] = {
        {"fatal error", false, Case::Panic, "panicked"},
        {"fatal error in a branch", true, Case::Panic, "panicked"},
        {"another exception", false, Case::Throw, "cancelled"},
        {"another exception in a branch", true, Case::Throw, "panicked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId step = sketch.step();
        const NodeId seq = sketch.seq({step});
        const NodeId root =
            c.in_branch ? sketch.add(NodeKind(kind::Par{{seq}, JoinPolicy::All})) : seq;
        MockScript script;
        // The RefusingLedger throws at `step` only when throw_at is set. In the Panic cases, the
        // MockScript fails the step instead.
        auto ledger = std::make_shared<testing::RefusingLedger>();
        if (c.how == Case::Panic)
            script.panic_at = {step};
        else
            ledger->throw_at = step;
        TracedRun run(sketch.finish(root), std::make_shared<MockRunner>(script), ledger);
        // The unbranched exception escapes run_sync as std::runtime_error. Every other case comes
        // back as an error result.
        if (c.how == Case::Throw && !c.in_branch)
            EXPECT_THROW((void)run.go(), std::runtime_error);
        else
            EXPECT_FALSE(run.go());
        run.trace->expect_well_nested();
        EXPECT_EQ(run.trace->run().failure, c.run_failure);
        const auto seqs = run.trace->at(What::Node, seq);
        ASSERT_EQ(seqs.size(), 1u);
        // The seq node is unwound with no failure class of its own. The cause is recorded on the
        // run span and the step span, not on the nodes in between.
        EXPECT_TRUE(seqs[0].unwound);
        EXPECT_EQ(seqs[0].failure, "");
        const auto steps = run.trace->at(What::Step, step);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(std::pair(steps[0].outcome, steps[0].failure),
                  std::pair(std::string("cancelled"), std::string("cancelled")));
    }
}

// The HeldRunner blocks Execute for `step`. settle() runs the context until the run is parked
// there, and the call count confirms the step is inside Execute before the terminal cancellation
// arrives.
TEST(RunTrace, ARunStoppedByItsCallersCancellationEndsEverySpan) {
    FlowSketch sketch;
    const NodeId step = sketch.step();
    const NodeId seq = sketch.seq({step});
    auto held = std::make_shared<testing::HeldRunner>(std::make_shared<MockRunner>(MockScript{}));
    TracedRun run(sketch.finish(seq), held, std::make_shared<MemoryLedger>());
    boost::asio::io_context ctx;
    held->hold(testing::RunnerOp::Execute, step);
    auto done = testing::spawn(ctx, Executor::run(run.executor, run.root));
    testing::settle(ctx);
    ASSERT_EQ(held->calls(testing::RunnerOp::Execute, step), 1u);
    done->signal.emit(boost::asio::cancellation_type::terminal);
    // Drains the remaining work so the cancelled run can close its spans before they are checked.
    ctx.run();
    ASSERT_TRUE(done->done);
    run.trace->expect_well_nested();
    EXPECT_EQ(run.trace->run().failure, "cancelled");
    EXPECT_TRUE(run.trace->at(What::Node, seq).at(0).unwound);
    EXPECT_EQ(run.trace->at(What::Step, step).at(0).outcome, "cancelled");
    EXPECT_EQ(run.trace->at(What::Step, step).at(0).failure, "cancelled");
}

} // namespace
} // namespace qm
