// tests/runtime/exec_test.cpp: the executor's frame (ids, accounts, settlements, the run) and
// the sequential kinds, end to end against the mock runner.
#include "runtime/exec.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/mock.h"
#include "runtime/outcome.h"
#include "tests/support/async.h"
#include "tests/support/flows.h"
#include "tests/support/held_runner.h"
#include "tests/support/run_sync.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

using testing::FlowSketch;
using testing::run_sync;

// Fixture for one run. It holds the ledger that records are read back from, the mock runner, and
// the executor and root token that `Executor::build` returns. The `{2, 2, 2}` limits are the small
// default; the seconds test builds its own executor with `{8, 8, 8}` so that three branches can
// run side by side.
struct FlowRun {
    std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
    std::shared_ptr<MockRunner> runner;
    Executor::Ptr executor;
    CancelToken root;

    // `journal`, when given, is written to instead of `ledger`.
    FlowRun(std::shared_ptr<const CompiledFlow> compiled, MockScript script = {},
            std::shared_ptr<Ledger> journal = nullptr)
        : runner(std::make_shared<MockRunner>(std::move(script))) {
        // With a journal given, `ledger` is left unwritten, and the test reads the journal instead
        // (for a `RefusingLedger`, through its `inner`).
        if (!journal)
            journal = ledger;
        // Cancelling `root` afterwards cancels the whole run. Tests use it both before the run
        // starts and while a step is held.
        std::tie(executor, root) =
            Executor::build(std::move(compiled), runner, std::move(journal), {2, 2, 2});
    }
    // Runs to completion on the calling thread with no run input, so the root node receives an
    // empty incoming list.
    expected<RunOutcome, RunError> go() { return run_sync(Executor::run(executor, root)); }
};

// The owners of `settlements`, in order.
std::vector<StepId> owners(const std::vector<Settlement> &settlements) {
    // Collected in ledger order, so comparing against an expected vector checks the settlement
    // order as well as the owners.
    std::vector<StepId> out;
    for (const Settlement &s : settlements)
        out.push_back(s.owner);
    return out;
}

// Each step writes seven records. That count carries through the other tests: three steps in a seq
// give 21, two sub calls give 14, and ten thousand steps give 70,000.
TEST(Executor, SingleStepRootWritesItsRecordsThenTwoSettlements) {
    FlowSketch sketch;
    const NodeId step = sketch.step();
    auto compiled = sketch.finish(step);
    MockScript script;
    script.cost.tokens_in = 3;
    FlowRun run(compiled, script);
    auto outcome = run.go();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->steps, 1u);
    EXPECT_EQ(outcome->outputs.size(), 1u);
    EXPECT_EQ(outcome->run, run.executor->run_id());
    EXPECT_EQ(run.ledger->len(), 7u);
    // A node's step id comes from the plan digest and the node id. Every record of this run
    // carries it, because the run has one step.
    const StepId id = node_step_id(compiled->plan.digest, step);
    for (const Record &r : run.ledger->records())
        EXPECT_EQ(r.entry.step, id);
    const auto settlements = run.ledger->settlements();
    ASSERT_EQ(settlements.size(), 2u);
    EXPECT_EQ(settlements[0].owner, id);
    // The run's own account is owned by the plan digest itself and settles last, after the step's.
    EXPECT_EQ(settlements[1].owner, StepId(compiled->plan.digest));
    // The outcome's `spent` is the run account's actual figures, here the 3 input tokens the mock
    // reported.
    EXPECT_EQ(outcome->spent, settlements[1].actual);
    EXPECT_EQ(outcome->spent[Dimension::Tokens], 3u);
}

// The plan's per-call bound is checked against the cost the runner reports. That check applies
// even though no node or flow budget is set.
TEST(Executor, ACallPastThePlansBoundForItFailsOverBudgetWhateverTheBudgetsLeave) {
    struct Case {
        const char *name;
        std::uint64_t tokens_in, tokens_out;
        const char *usd;
        std::optional<std::string> dimension; // of the failure; none for a success
        // `used` and `reserved` are what the failure reports for the dimension that was passed;
        // they stay zero for the success case.
        std::uint64_t used = 0, reserved = 0;
    };
    // The bound of one call of the step: 100 tokens and $0.001 (1000 micro-dollars).
    const Case cases[] = {
        {"within", 60, 40, "0.001", std::nullopt},
        {"tokens_past", 60, 41, "0.0005", "tokens", 101, 100},
        {"usd_past", 10, 10, "0.0010001", "usd", 1000, 1000},
    };
    // For "tokens_past", 60 + 41 = 101 tokens against the bound of 100. For "usd_past", $0.0010001
    // is past $0.001, yet it is reported as 1000 micro-dollars used, the same as the 1000
    // reserved, because the figures are whole micro-dollars.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId step = sketch.step();
        // A copy of the compiled flow, so that the plan's cost bounds can be edited before the
        // executor sees it.
        auto bounded = std::make_shared<CompiledFlow>(*sketch.finish(step));
        bounded->plan.cost.calls.insert_or_assign(step,
                                                  CostBound{100, *Decimal::parse("0.001"), 1});
        MockScript script;
        script.cost.tokens_in = c.tokens_in;
        script.cost.tokens_out = c.tokens_out;
        script.cost.usd = *Decimal::parse(c.usd);
        // No budget at all: only the plan's bound can refuse the call.
        FlowRun run(bounded, script);
        auto outcome = run.go();
        // The "within" case sits exactly at both bounds, 100 tokens and $0.001, and must not fail.
        if (!c.dimension) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().class_text(), "budget_exceeded");
        const StepId id = node_step_id(bounded->plan.digest, step);
        // The failure names the node, and inside it the core error names the step id, the
        // dimension text and the used and reserved figures.
        EXPECT_EQ(outcome.error(),
                  RunError(RunError::NodeBudgetExceeded{
                      step, CoreError::BudgetExceeded{id, *c.dimension, c.used, c.reserved}}));
    }
}

// A `seconds` budget is elapsed time from the node's start: branches that run side by side count
// once, and a node still running when its time is up is stopped there and fails over budget in
// the wall dimension, however long its work would have taken.
TEST(Executor, ASecondsBudgetBoundsElapsedTimeAndStopsTheNodeAtIt) {
    using Clock = std::chrono::steady_clock;
    // One case per placement of the wall limit: on the par node, or on the flow, where it bounds
    // the root.
    struct Case {
        const char *name;
        std::uint32_t limit_ms;
        bool hang; // the branches never end on their own; otherwise each takes 150 ms
        bool on_root;
        bool passes;
    };
    // Three 150 ms branches add up to 450 ms but pass a 300 ms limit, because side by side they
    // take about 150 ms. Against 100 ms they fail even though they would have finished.
    const Case cases[] = {
        {"three_150ms_branches_within_300ms", 300, false, false, true},
        {"three_150ms_branches_past_100ms", 100, false, false, false},
        {"hung_branches_past_100ms", 100, true, false, false},
        {"hung_branches_past_the_flows_100ms", 100, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId a = sketch.step(), b = sketch.step(), d = sketch.step();
        const NodeId par = sketch.add(NodeKind(kind::Par{{a, b, d}, JoinPolicy::All}));
        Budget limit;
        // `Duration`'s second field is in nanoseconds, so 100 ms becomes 100,000,000.
        limit.wall = Duration{0, c.limit_ms * 1'000'000};
        // In the on_root case the par has no budget of its own, and the limit goes on the compiled
        // flow after `finish`.
        if (!c.on_root)
            sketch.node(par).budget = limit;
        auto compiled = std::make_shared<CompiledFlow>(*sketch.finish(par));
        compiled->plan.disjointness.push_back(DisjointnessProof{par, {}, {}}); // may run at once
        if (c.on_root)
            compiled->flow.budget = limit;
        MockScript script;
        // Every branch either hangs until stopped or sleeps 150 ms, so each case's timing comes
        // from the limit alone.
        for (NodeId n : {a, b, d}) {
            if (c.hang)
                script.hang_at.insert(n);
            else
                script.slow_at[n] = Duration{0, 150'000'000};
        }
        // Permits for every branch at once, so that the branches do run side by side.
        auto ledger = std::make_shared<MemoryLedger>();
        auto runner = std::make_shared<MockRunner>(std::move(script));
        auto [executor, root] = Executor::build(compiled, runner, ledger, {8, 8, 8});
        // The elapsed time is measured around the whole run. Hung branches that were waited on
        // rather than stopped would blow the 2 s bound below.
        const auto started = Clock::now();
        auto outcome = run_sync(Executor::run(executor, root));
        const auto took = Clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(2));
        if (c.passes) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            const auto settlements = ledger->settlements();
            ASSERT_FALSE(settlements.empty());
            // The par's elapsed time is what its account records, not the branches' sum.
            EXPECT_LT(settlements.back().actual[Dimension::Wall].value_or(0), 450u);
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().class_text(), "budget_exceeded");
        const auto *over = std::get_if<RunError::NodeBudgetExceeded>(&outcome.error().variant());
        ASSERT_NE(over, nullptr) << outcome.error().message();
        // Even with the limit on the flow, the failure names the par, since the par is the root
        // node the flow's budget applies to.
        EXPECT_EQ(over->node, par);
        const auto *budget = std::get_if<CoreError::BudgetExceeded>(&over->error.variant());
        ASSERT_NE(budget, nullptr);
        EXPECT_EQ(budget->dimension, "wall");
        // The reserve is the limit in milliseconds. The use is at least that much, because the
        // node is stopped only once its time is up.
        EXPECT_EQ(budget->reserved, c.limit_ms);
        EXPECT_GE(budget->used, c.limit_ms);
        // No mock execution is still live after the run returns, so each hung branch was stopped,
        // not left behind.
        EXPECT_EQ(runner->executions().live, 0u); // every branch was stopped
    }
}

// The input passed to `Executor::run` becomes the root's incoming list. Here the root is a seq,
// which hands it on to its one step.
TEST(Executor, TheRootReceivesTheRunsInput) {
    FlowSketch sketch;
    const NodeId step = sketch.step();
    auto compiled = sketch.finish(sketch.seq({step}));
    FlowRun run(compiled);
    Condensate input;
    input.schema = SchemaId{std::string(PROMPT_SCHEMA), 1};
    input.cap = 1;
    // A prompt-schema condensate with a cap of 1.
    auto outcome = run_sync(Executor::run(run.executor, run.root, {input}));
    ASSERT_TRUE(outcome) << outcome.error().message();
    // The sketch's steps admit the `condensate` source only: the input is there, and evicted.
    const auto records = run.ledger->records();
    ASSERT_TRUE(records[0].context);
    ASSERT_EQ(records[0].context->evicted().size(), 1u);
    EXPECT_EQ(records[0].context->evicted()[0].source.kind(), ContextSource::Kind::Prompt);
}

// A seq's output list becomes the next step's input. A failure ends the seq without dispatching
// the steps after it.
TEST(Executor, SeqPassesOutputsOnAndStopsAtTheFirstFailure) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId seq = sketch.seq({a, b, c});
    auto compiled = sketch.finish(seq);
    {
        FlowRun run(compiled);
        auto outcome = run.go();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->steps, 3u);
        EXPECT_EQ(run.ledger->len(), 21u);
        // The second step was admitted with the first step's condensate as its context.
        const auto records = run.ledger->records();
        // Record 7 is the second step's first record, since the first step wrote records 0 to 6.
        ASSERT_TRUE(records[7].context);
        EXPECT_EQ(records[7].context->items().size(), 1u);
        EXPECT_EQ(records[7].entry.step, node_step_id(compiled->plan.digest, b));
        EXPECT_TRUE(verify_chain(records));
        EXPECT_EQ(run.ledger->settlements().size(), 5u); // three steps, the seq, the run
    }
    MockScript script;
    // Node ids follow creation order (a=0, b=1, c=2), so the failure at b reads "node #1".
    script.fail_tool = {b};
    FlowRun run(compiled, script);
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "runner_error");
    EXPECT_EQ(failed.error().message(),
              "the runner failed at node #1: mock tool at node #1 exited non-zero");
    // a and b were dispatched, and c never was.
    EXPECT_EQ(run.executor->steps(), 2u);
    EXPECT_EQ(run.ledger->settlements().size(), 4u); // a, b, the seq, the run
    // An empty seq returns what it was given.
    FlowSketch empty;
    // An empty seq dispatches nothing and succeeds with the empty list it was given.
    FlowRun nothing(empty.finish(empty.seq({})));
    auto none = nothing.go();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->outputs.empty());
}

TEST(Executor, BudgetFailureNamesTheInnermostNodeAndStillSettles) {
    FlowSketch sketch;
    const NodeId step = sketch.step();
    // A 4-token budget on the step, against a mock call that reports 5 tokens.
    sketch.node(step).budget.tokens = 4;
    const NodeId seq = sketch.seq({step});
    MockScript script;
    script.cost.tokens_in = 5;
    FlowRun run(sketch.finish(seq), script);
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "budget_exceeded");
    // The failure names the step, not the seq around it.
    ASSERT_TRUE(std::holds_alternative<RunError::NodeBudgetExceeded>(failed.error().variant()));
    EXPECT_EQ(std::get<RunError::NodeBudgetExceeded>(failed.error().variant()).node, step);
    // The step, the seq and the run each still settle. The step's account records the full 5
    // tokens it used, above its 4-token budget.
    EXPECT_EQ(run.ledger->settlements().size(), 3u);
    EXPECT_EQ(run.ledger->settlements()[0].actual[Dimension::Tokens], 5u);
}

// Recover catches only errors of the chosen class. A tool failure is reported in the
// `runner_error` class, and ToolFailure and Any catch it while BudgetExceeded does not.
TEST(Executor, RecoverCatchesByClassOnly) {
    struct Case {
        ErrorClass on;
        bool caught;
    };
    for (const Case c : {Case{ErrorClass::ToolFailure, true}, Case{ErrorClass::Any, true},
                         Case{ErrorClass::BudgetExceeded, false}}) {
        SCOPED_TRACE(error_class_name(c.on));
        FlowSketch sketch;
        const NodeId body = sketch.step(), fallback = sketch.step();
        const NodeId recover = sketch.recover(body, c.on, fallback);
        MockScript script;
        script.fail_tool = {body};
        FlowRun run(sketch.finish(recover), script);
        auto outcome = run.go();
        EXPECT_EQ(outcome.has_value(), c.caught);
        // Each caught error writes one Recovered note, holding the caught class and the error's
        // message.
        const auto notes = run.ledger->notes();
        ASSERT_EQ(notes.size(), c.caught ? 1u : 0u);
        if (c.caught) {
            const auto &event = std::get<NoteEvent::Recovered>(notes[0].event.value);
            EXPECT_EQ(event.caught, "runner_error");
            EXPECT_EQ(notes[0].detail,
                      "the runner failed at node #0: mock tool at node #0 exited non-zero");
            // The fallback ran with the recover node's own (empty) incoming list.
            EXPECT_EQ(run.ledger->records().back().entry.step,
                      node_step_id(run.executor->plan().digest, fallback));
        }
    }
}

// Once the body has failed, recovery first writes its note. If the ledger refuses that note, the
// recover node fails with the refusal, and the fallback is never dispatched.
TEST(Executor, ARefusedRecoveredNoteFailsTheNodeWithoutTheFallback) {
    FlowSketch sketch;
    const NodeId body = sketch.step(), fallback = sketch.step();
    const NodeId recover = sketch.recover(body, ErrorClass::Any, fallback);
    MockScript script;
    script.fail_tool = {body};
    auto ledger = std::make_shared<testing::RefusingLedger>();
    ledger->refuse_notes = true;
    FlowRun run(sketch.finish(recover), script, ledger);
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "illegal_transition");
    const StepId owner = node_step_id(run.executor->plan().digest, recover);
    // The refusal is reported for the recover node's own step id in the Admitted state.
    EXPECT_EQ(failed.error().message(),
              testing::RefusingLedger::refused(owner, StepState::Admitted).message());
    EXPECT_EQ(run.executor->steps(), 1u); // the fallback never ran
    // Only the body wrote records.
    for (const Record &r : ledger->inner.records())
        EXPECT_EQ(r.node, body);
}

// The body hangs until cancelled. `settle` runs the context until the run is parked there, then
// the root is cancelled.
TEST(Executor, RecoverNeverCatchesCancellation) {
    FlowSketch sketch;
    const NodeId body = sketch.step(), fallback = sketch.step();
    const NodeId recover = sketch.recover(body, ErrorClass::Any, fallback);
    MockScript script;
    script.hang_at = {body};
    FlowRun run(sketch.finish(recover), script);
    boost::asio::io_context ctx;
    auto done = testing::spawn(ctx, Executor::run(run.executor, run.root));
    testing::settle(ctx);
    ASSERT_FALSE(done->done);
    run.root.cancel();
    ctx.run();
    ASSERT_TRUE(done->done);
    ASSERT_TRUE(done->value);
    ASSERT_FALSE(*done->value);
    EXPECT_EQ(done->value->error().class_text(), "cancelled");
    EXPECT_EQ(done->value->error().message(), "node #0 was cancelled");
    // The cancellation passes through recover with class Any: no note is written, and the fallback
    // never runs.
    EXPECT_TRUE(run.ledger->notes().empty());
    const auto records = run.ledger->records();
    // The body's last record gives "cancelled" as its reason.
    EXPECT_EQ(*records.back().reason, "cancelled");
    EXPECT_EQ(run.executor->steps(), 1u);
}

// Each sub node runs the callee in a scope keyed by the sub node and the callee's plan digest. Two
// calls of one callee therefore write under different step ids.
TEST(Executor, SubRunsTheCalleeUnderAKeyedScope) {
    FlowSketch callee_sketch("callee");
    const NodeId inner = callee_sketch.step();
    auto callee = callee_sketch.finish(inner);

    FlowSketch sketch("caller");
    const NodeId first = sketch.sub(), second = sketch.sub(), missing = sketch.sub();
    const NodeId seq = sketch.seq({first, second});
    sketch.call(first, callee);
    sketch.call(second, callee);
    auto compiled = sketch.finish(seq);
    FlowRun run(compiled);
    auto outcome = run.go();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->steps, 2u);
    const auto records = run.ledger->records();
    ASSERT_EQ(records.size(), 14u);
    // Records 0 and 7 are the first records of the two calls.
    EXPECT_NE(records[0].entry.step, records[7].entry.step);
    // A top-level scope over the caller's digest. Deriving the keyed child by hand reproduces the
    // step id the executor gave the first call's inner step.
    const Scope top{CancelToken(), nullptr, compiled->plan.digest};
    EXPECT_EQ(records[0].entry.step,
              node_step_id(top.child_keyed(first, callee->plan.digest).owner, inner));

    // A callee that fails fails the sub; a sub without a compiled flow is a runner error.
    MockScript script;
    // The callee's failed check surfaces as the caller's failure, keeping its class.
    script.fail_check = {inner};
    FlowRun failing(compiled, script);
    auto failed = failing.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "evidence_rejected");
    FlowSketch lone;
    // A sub with no callee bound through `call`.
    FlowRun unbound(lone.finish(lone.sub()));
    auto none = unbound.go();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "the runner failed at node #0: the plan carries no compiled flow for this sub");
    (void)missing;
}

// Covers each combination of where the error arises (in a branch or not) and what kind it is (a
// fatal runner error or a thrown ledger exception).
TEST(Executor, AnExceptionSettlesEveryOpenAccountInnermostFirst) {
    // A fatal error becomes `panicked`, inside a branch at the branch and otherwise at the root;
    // any other exception passes out of the run. Either way every account opened before it
    // reaches the ledger as the exception unwinds, innermost first, then the run's.
    struct Case {
        const char *name;
        bool in_branch; // seq[step] under a par
        bool fatal;     // a fatal error from the runner, else another exception from the ledger
        std::string failure;
    };
    const Case cases[] = {
        {"fatal error", false, true, "node #1 panicked: mock runner panicked at node #0"},
        {"fatal error in a branch", true, true,
         "node #1 panicked: mock runner panicked at node #0"},
        {"another exception", false, false, ""},
        {"another exception in a branch", true, false,
         "node #1 panicked: the journal's disk went away"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId step = sketch.step();
        const NodeId seq = sketch.seq({step});
        // In branch cases the seq sits under a one-branch par that becomes the root, which adds a
        // third account to settle.
        const NodeId root =
            c.in_branch ? sketch.add(NodeKind(kind::Par{{seq}, JoinPolicy::All})) : seq;
        auto compiled = sketch.finish(root);
        MockScript script;
        auto ledger = std::make_shared<testing::RefusingLedger>();
        // Either the mock runner panics at the step, or the ledger throws when the step writes.
        if (c.fatal)
            script.panic_at = {step};
        else
            ledger->throw_at = step;
        FlowRun run(compiled, script, ledger);
        const Digest top = compiled->plan.digest;
        // Expected settlement owners, innermost first: step, seq, then the par when present, and
        // last the run.
        std::vector<StepId> expected{node_step_id(top, step), node_step_id(top, seq)};
        if (c.in_branch)
            expected.push_back(node_step_id(top, root));
        expected.push_back(StepId(top));
        // Outside a branch, the ledger's exception leaves the run as a `std::runtime_error`.
        // Inside a branch it becomes `panicked`, carrying the exception's message.
        if (c.failure.empty()) {
            EXPECT_THROW((void)run.go(), std::runtime_error);
        } else {
            auto failed = run.go();
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().class_text(), "panicked");
            EXPECT_EQ(failed.error().message(), c.failure); // #1: the seq, root or branch
        }
        // The order is checked whether the run threw or returned.
        EXPECT_EQ(owners(ledger->inner.settlements()), expected);
    }
}

// A run on a one-thread context, started and stepped until its first `op` call at `node`, which
// waits there until the run is cancelled.
struct HeldRun {
    // The ledger and executor play the same parts as in `FlowRun`, but the runner is a
    // `HeldRunner` wrapped around the mock.
    std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
    std::shared_ptr<testing::HeldRunner> held;
    Executor::Ptr executor;
    CancelToken root;
    // A single `io_context` run only from the test's thread, so the run makes progress only inside
    // `settle` and `ctx.run()`.
    boost::asio::io_context ctx;
    std::shared_ptr<testing::Spawned<expected<RunOutcome, RunError>>> done;

    HeldRun(std::shared_ptr<const CompiledFlow> compiled, MockScript script, testing::RunnerOp op,
            NodeId node)
        : held(std::make_shared<testing::HeldRunner>(
              std::make_shared<MockRunner>(std::move(script)))) {
        // The executor sees the held runner, which passes calls through to the mock except the one
        // that is held.
        std::tie(executor, root) = Executor::build(std::move(compiled), held, ledger, {2, 2, 2});
        // The hold is set before spawning, so the first matching call parks instead of running.
        held->hold(op, node);
        done = testing::spawn(ctx, Executor::run(executor, root));
        // Runs ready work until the run is parked at the held call. The run stays unfinished until
        // it is cancelled.
        testing::settle(ctx);
    }
};

TEST(Executor, ARunStoppedByItsCallersCancellationSettlesEveryOpenAccount) {
    // The coroutine awaiting the run is sent terminal cancellation while a step executes: the
    // run ends with operation_aborted, and the step's, the seq's and the run's accounts are
    // written as it unwinds.
    FlowSketch sketch;
    const NodeId step = sketch.step();
    const NodeId seq = sketch.seq({step});
    auto compiled = sketch.finish(seq);
    HeldRun run(compiled, {}, testing::RunnerOp::Execute, step);
    // Exactly one execute call reached the step, which shows where the run is parked.
    ASSERT_EQ(run.held->calls(testing::RunnerOp::Execute, step), 1u);
    // The cancellation is emitted on the spawned coroutine's own slot, not through `root`. This is
    // why the run ends with an exception rather than a `RunError`.
    run.done->signal.emit(boost::asio::cancellation_type::terminal);
    run.ctx.run();
    ASSERT_TRUE(run.done->done);
    ASSERT_TRUE(run.done->error);
    // The stored exception is a `boost::system::system_error`.
    EXPECT_THROW(std::rethrow_exception(run.done->error), boost::system::system_error);
    const Digest top = compiled->plan.digest;
    EXPECT_EQ(owners(run.ledger->settlements()),
              (std::vector{node_step_id(top, step), node_step_id(top, seq), StepId(top)}));
}

TEST(Executor, ACancelledStepIsStillChargedWhatItReported) {
    // The run is cancelled while the step condenses, after its execution reported its cost.
    FlowSketch sketch;
    const NodeId step = sketch.step();
    MockScript script;
    script.cost.tokens_in = 7;
    // Held at Condense, so the step has already executed and reported its 7 input tokens.
    HeldRun run(sketch.finish(step), script, testing::RunnerOp::Condense, step);
    ASSERT_EQ(run.held->calls(testing::RunnerOp::Condense, step), 1u);
    run.root.cancel();
    run.ctx.run();
    ASSERT_TRUE(run.done->done && run.done->value);
    const auto &outcome = *run.done->value;
    ASSERT_FALSE(outcome);
    // The cancellation names the step, which is the root here.
    EXPECT_EQ(outcome.error(), RunError(RunError::Cancelled{step}));
    const auto records = run.ledger->records();
    ASSERT_FALSE(records.empty());
    // The step's last transition is to Rejected, with "cancelled" as its reason.
    EXPECT_EQ(records.back().to, StepState::Rejected);
    EXPECT_EQ(records.back().reason, "cancelled");
    // The step's account and the run's hold the reported tokens and the step's one call.
    const auto settlements = run.ledger->settlements();
    // The root is the step itself, so only the step and the run settle. Each is charged the 7
    // reported tokens and the one call.
    ASSERT_EQ(settlements.size(), 2u);
    for (const Settlement &s : settlements) {
        EXPECT_EQ(s.actual[Dimension::Tokens], 7u);
        EXPECT_EQ(s.actual[Dimension::Calls], 1u);
    }
}

// The refusing ledger refuses one settlement, either the first step's or the run's. Every other
// write goes through to `inner`.
TEST(Executor, ARefusedSettlementFailsASucceedingNodeAndNeverHidesAFailure) {
    struct Case {
        const char *name;
        bool refuse_step; // the first step's settlement, else the run's
        bool fail_check;  // the first step fails its check
        const char *klass;
        std::uint64_t steps;     // dispatched
        std::size_t settlements; // kept
    };
    // Expected outcomes per case. After a success, the refused settlement becomes an
    // illegal_transition: refusing the step's ends the seq after one step and keeps the seq's and
    // run's settlements, while refusing the run's comes after both steps and keeps three. After a
    // failed check, a refused step settlement leaves evidence_rejected as the reported class, and
    // a refused run settlement is reported as illegal_transition.
    const Case cases[] = {
        // The refusal fails the step, which ends the seq before its second step.
        {"step settlement refused after a success", true, false, "illegal_transition", 1, 2},
        {"run settlement refused after a success", false, false, "illegal_transition", 2, 3},
        {"step settlement refused after a failure", true, true, "evidence_rejected", 1, 2},
        {"run settlement refused after a failure", false, true, "illegal_transition", 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId step = sketch.step(), after = sketch.step();
        const NodeId seq = sketch.seq({step, after});
        auto compiled = sketch.finish(seq);
        auto ledger = std::make_shared<testing::RefusingLedger>();
        const StepId step_id = node_step_id(compiled->plan.digest, step);
        // The run's account is owned by the plan digest, as in the single-step test.
        ledger->refuse_settlements = {c.refuse_step ? step_id : StepId(compiled->plan.digest)};
        MockScript script;
        if (c.fail_check)
            script.fail_check = {step};
        FlowRun run(compiled, script, ledger);
        auto failed = run.go();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().class_text(), c.klass);
        // Refusals are reported for the refused owner in the Committed state.
        if (std::string_view(c.klass) == "illegal_transition")
            EXPECT_EQ(failed.error().message(),
                      testing::RefusingLedger::refused(*ledger->refuse_settlements.begin(),
                                                       StepState::Committed)
                          .message());
        EXPECT_EQ(run.executor->steps(), c.steps);
        // Every account but the refused one settled into the ledger.
        EXPECT_EQ(ledger->inner.settlements().size(), c.settlements);
    }
}

// The inner seq asks to reserve 500 tokens against an outer budget of 100. That reservation is
// refused as the inner seq is entered.
TEST(Executor, AReservationRefusedOnEntryRunsAndSettlesNothingOfTheNode) {
    FlowSketch sketch;
    const NodeId step = sketch.step();
    const NodeId inner = sketch.seq({step});
    sketch.node(inner).budget.tokens = 500;
    const NodeId outer = sketch.seq({inner});
    sketch.node(outer).budget.tokens = 100;
    auto compiled = sketch.finish(outer);
    FlowRun run(compiled);
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "budget_exceeded");
    const StepId outer_id = node_step_id(compiled->plan.digest, outer);
    // The failure names the inner node, but the core error belongs to the outer account that
    // refused it: 500 asked against 100 available.
    EXPECT_EQ(failed.error(),
              RunError(RunError::NodeBudgetExceeded{
                  inner, CoreError(CoreError::BudgetExceeded{outer_id, "tokens", 500, 100})}));
    // Nothing ran and nothing was recorded.
    EXPECT_EQ(run.executor->steps(), 0u);
    EXPECT_EQ(run.ledger->len(), 0u);
    // The outer seq and the run settle; the refused node opened no account.
    const auto settlements = run.ledger->settlements();
    EXPECT_EQ(owners(settlements), (std::vector{outer_id, StepId(compiled->plan.digest)}));
    // The outer seq hands back its whole 100-token reservation, since none of it was spent.
    EXPECT_EQ(settlements[0].returned[Dimension::Tokens], 100u);
}

TEST(Executor, CancelledBeforeTheRootAndUnknownRoot) {
    FlowSketch sketch;
    FlowRun run(sketch.finish(sketch.step()));
    // With the root token cancelled before the run, the root node is reported cancelled. Only the
    // run's account settles.
    run.root.cancel();
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "node #0 was cancelled");
    EXPECT_EQ(run.ledger->settlements().size(), 1u);
    FlowSketch other;
    other.step();
    // Node 7 does not exist in a one-node flow, so the run fails with `unknown_node`.
    FlowRun unknown(other.finish(7));
    EXPECT_EQ(unknown.go().error().class_text(), "unknown_node");
}

// `claim` gives the smallest occurrence number not currently held for an id, and `release` frees
// it. Releasing 1 among 0, 1 and 2 makes the next claim 1; releasing all three makes it 0 again.
TEST(LiveSteps, FurtherLiveOccurrencesTakeTheSmallestFreeNumber) {
    LiveSteps live;
    const StepId id(Digest::of(std::string_view("node")));
    EXPECT_EQ(live.claim(id), 0u);
    EXPECT_EQ(live.claim(id), 1u);
    EXPECT_EQ(live.claim(id), 2u);
    live.release(id, 1);
    EXPECT_EQ(live.claim(id), 1u);
    live.release(id, 0);
    live.release(id, 1);
    live.release(id, 2);
    EXPECT_EQ(live.claim(id), 0u);
}

TEST(OutcomesDigest, OnlySchemaAndPayloadInOrderCount) {
    // The empty list's digest is the digest of the one byte `empty_array`.
    const std::uint8_t empty_array = 0x80;
    EXPECT_EQ(outcomes_digest({}).value(),
              Digest::of(std::span<const std::uint8_t>(&empty_array, 1)));
    Condensate a;
    a.schema = {"answer", 1};
    // Only the payload differs between a and b.
    Condensate b = a;
    b.payload = Payload::stored(Digest::of(std::string_view("b")));
    Condensate a2 = a;
    // a2 differs from a only in cap, lossy and raw. None of these changes the digest, while
    // swapping the order of the list does.
    a2.cap = 9;
    a2.lossy = true;
    a2.raw = Digest::of(std::string_view("other"));
    EXPECT_EQ(outcomes_digest(std::vector{a, b}).value(),
              outcomes_digest(std::vector{a2, b}).value());
    EXPECT_NE(outcomes_digest(std::vector{a, b}).value(),
              outcomes_digest(std::vector{b, a}).value());
}

TEST(Executor, ScopeDerivationsGiveDistinctIds) {
    const Scope scope{CancelToken(), nullptr, Digest::of(std::string_view("owner"))};
    // A fork keeps the owner, so a node's id is the same in the fork as in its parent.
    EXPECT_EQ(node_step_id(scope.fork().owner, 3), node_step_id(scope.owner, 3));
    EXPECT_NE(scope.child_numbered(3, 1).owner, scope.child_numbered(3, 2).owner);
    // Keyed children differ by key, and numbered children differ by number.
    EXPECT_NE(scope.child_keyed(3, Digest()).owner, scope.child_keyed(3, scope.owner).owner);
    // A further occurrence of node 3 never takes the id of node 3 in a numbered scope (a
    // map_dyn item's), nor that scope's owner.
    const StepId own = node_step_id(scope.owner, 3);
    for (std::uint32_t n : {1u, 2u}) {
        // A further occurrence's id never equals the node's id in the matching numbered scope, nor
        // that scope's owner digest.
        EXPECT_NE(occurrence_step_id(own, n), node_step_id(scope.child_numbered(3, n).owner, 3));
        EXPECT_NE(occurrence_step_id(own, n).digest(), scope.child_numbered(3, n).owner);
    }
    EXPECT_NE(occurrence_step_id(own, 1), occurrence_step_id(own, 2));
    // Cancelling the scope's token shows through the fork's token.
    scope.cancel.cancel();
    EXPECT_TRUE(scope.fork().cancel.is_cancelled());
}

// Ten thousand steps in one seq, run on an eight-thread pool. The ledger still receives all 70,000
// records, and they form one chain that verifies.
TEST(Executor, TenThousandStepsOnEightThreadsKeepOneChain) {
    FlowRun run(testing::seq_of_steps(10'000));
    boost::asio::thread_pool pool(8);
    // `use_future` lets the test block on the outcome. `pool.join()` then waits for the pool's
    // threads to finish before the ledger is inspected.
    auto future =
        boost::asio::co_spawn(pool, Executor::run(run.executor, run.root), boost::asio::use_future);
    auto outcome = future.get();
    pool.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->steps, 10'000u);
    EXPECT_EQ(run.ledger->len(), 70'000u);
    EXPECT_TRUE(verify_chain(run.ledger->records()));
}

} // namespace
} // namespace qm
