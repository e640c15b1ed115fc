// tests/runtime/scheduler_test.cpp: the local scheduler's tickets and the step drive's records,
// refusals and cancellations, against the mock runner and a runner driven by hand.
#include "runtime/scheduler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/drive.h"
#include "runtime/mock.h"
#include "tests/support/async.h"
#include "tests/support/run_sync.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

using testing::run_sync;

// Parses a grant atom and dereferences the result without a check, so every text passed here must
// parse.
GrantAtom atom(std::string_view text) {
    return *GrantAtom::parse(text);
}

// Node 0: a step; node 1: a seq naming it; node 2: an agent whose step reads condensates.
std::shared_ptr<const Flow> one_step_flow() {
    // Node indexes follow push order. The Seq's {0} and the root of 1 rely on the step being
    // pushed first and the seq second. So task_for(0) targets the step, task_for(1) the seq
    // (refused as not a step) and task_for(2) the agent.
    Flow flow;
    flow.name = "steps";
    Node step;
    Step definition;
    definition.ctx.budget = 100;
    step.kind = definition;
    flow.nodes.push_back(step);
    Node seq;
    seq.kind = kind::Seq{{0}};
    flow.nodes.push_back(seq);
    Node agent;
    kind::Agent a;
    a.step.ctx.budget = 100;
    a.step.ctx.sources.insert(CtxSource::condensate());
    a.max_steps = 1;
    agent.kind = a;
    flow.nodes.push_back(agent);
    flow.root = 1;
    return std::make_shared<const Flow>(std::move(flow));
}

// Builds a task for run 42 whose step id varies only with the `step` byte. Equal (node, step)
// arguments give equal step ids and so equal tickets, which the duplicate-ticket test relies on.
// Distinct bytes give distinct ids, at most 256 of them.
Task task_for(NodeId node, std::uint8_t step = 1) {
    Task task;
    task.run = RunId(42);
    Digest::Bytes b{};
    b[0] = step;
    task.step = StepId(Digest(b));
    task.node = node;
    // Only reads under /src are permitted, so the mock's ask for /src/a.py is covered while
    // net:connect:x is not.
    task.permitted = GrantSet::from_atoms({atom("fs:read:/src/**")});
    return task;
}

// Wires one scheduler over the one-step flow, the given runner, a ledger (a MemoryLedger unless
// given) and backpressure of one permit in each of three semaphores. Members initialise in
// declaration order, and scheduler is declared last, so runner, ledger and backpressure exist
// before it is built from them.
struct Fixture {
    explicit Fixture(std::shared_ptr<Runner> runner_,
                     std::shared_ptr<Ledger> ledger_ = std::make_shared<MemoryLedger>())
        : runner(std::move(runner_)), ledger(std::move(ledger_)),
          backpressure(std::make_shared<const Backpressure>(std::array<std::uint64_t, 3>{1, 1, 1})),
          scheduler(
              std::make_shared<LocalScheduler>(one_step_flow(), runner, ledger, backpressure)) {}
    std::shared_ptr<Runner> runner;
    std::shared_ptr<Ledger> ledger;
    // The cancellation test reads semaphores[1] as the execute permit. With a count of 1, one
    // executing step makes any other step wait to execute.
    std::shared_ptr<const Backpressure> backpressure;
    std::shared_ptr<LocalScheduler> scheduler;

    // Files the task and drives its completion to the end on the calling thread. Filing and
    // completion are both expected to succeed, so a refused step shows up as a Refused outcome
    // inside the StepResult, not as an error.
    StepResult run_step(Task task) {
        auto ticket = scheduler->file(std::move(task));
        EXPECT_TRUE(ticket);
        auto result = run_sync(scheduler->complete(*ticket));
        EXPECT_TRUE(result) << (result ? "" : result.error().message());
        return std::move(*result);
    }
};

// "admitted", "admitted→proposed", ..., one text per record.
std::vector<std::string> moves(const std::vector<Record> &records) {
    std::vector<std::string> out;
    for (const Record &r : records)
        out.push_back((r.from ? to_string(*r.from) + "→" : std::string()) + to_string(r.to));
    return out;
}

// Handles the two ledgers used here: a MemoryLedger is read directly, otherwise the
// RefusingLedger's inner memory ledger. Any other type makes the reference dynamic_cast throw
// std::bad_cast.
std::vector<Record> records_of(const Ledger &ledger) {
    if (const auto *memory = dynamic_cast<const MemoryLedger *>(&ledger))
        return memory->records();
    return dynamic_cast<const testing::RefusingLedger &>(ledger).inner.records();
}

// The admission record plus six transitions, each leaving the state the previous one entered. The
// tests index this list: 2 is the authorization, 3 the execution, 4 the condensation and 6 the
// commit.
const std::vector<std::string> COMMITTED = {"admitted",
                                            "admitted→proposed",
                                            "proposed→authorized",
                                            "authorized→executing",
                                            "executing→condensed",
                                            "condensed→checked",
                                            "checked→committed"};

TEST(StepDrive, CommittedStepWritesSevenChainedRecords) {
    // The mock asks only for a covered atom, reports 5 input tokens and supplies an isolation, so
    // the step goes through every state to commit.
    MockScript script;
    script.asking = GrantSet::from_atoms({atom("fs:read:/src/a.py")});
    script.cost.tokens_in = 5;
    script.isolation = Isolation{};
    Fixture f(std::make_shared<MockRunner>(script));
    const StepResult result = f.run_step(task_for(0));

    ASSERT_TRUE(std::holds_alternative<StepOutcome::Committed>(result.outcome.value))
        << debug(result.outcome);
    EXPECT_EQ(result.cost.tokens_in, 5u);
    // Equal because task_for is deterministic: the same arguments rebuild the same step id.
    EXPECT_EQ(result.step, task_for(0).step);
    const auto records = records_of(*f.ledger);
    EXPECT_EQ(moves(records), COMMITTED);
    EXPECT_TRUE(verify_chain(records));
    // Only the commit carries evidence; the grant delta and the cost sit where they belong.
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Only index 6, the commit record, carries evidence.
        EXPECT_EQ(records[i].entry.evidence.has_value(), i == 6) << i;
        EXPECT_FALSE(records[i].reason) << i;
    }
    EXPECT_TRUE(records[0].context.has_value());
    EXPECT_EQ(records[2].entry.grant.requested, *script.asking);
    EXPECT_EQ(records[2].entry.grant.granted, *script.asking);
    // The condensation record carries the run's cost, while the executing record before it still
    // shows zero.
    EXPECT_EQ(records[4].entry.cost.tokens_in, 5u);
    EXPECT_TRUE(records[4].entry.isolation.has_value());
    EXPECT_EQ(records[3].entry.cost.tokens_in, 0u);
    // Once the completion has ended, the ticket is no longer live.
    EXPECT_EQ(f.scheduler->live(), 0u);
}

TEST(StepDrive, RefusedStepsLeaveTheirRecordsAndReasons) {
    // refusal_index is the StepRefusal variant index, matching FromRunErrorAndReasons: 0 for a
    // grant violation, 2 for rejected evidence, 4 for a runner error.
    struct Case {
        const char *name;
        MockScript script;
        std::vector<std::string> moves;
        std::string reason;
        std::size_t refusal_index;
    };
    MockScript exceeds;
    // The second atom is outside the permitted reads, so the step is rejected straight from
    // proposed and never authorized.
    exceeds.asking = GrantSet::from_atoms({atom("fs:read:/src/a.py"), atom("net:connect:x")});
    MockScript fails_check;
    fails_check.fail_check = {0};
    fails_check.cost.tokens_out = 9;
    MockScript fails_tool;
    fails_tool.fail_tool = {0};
    // The check case leaves its reason empty, so only the agreement between record and refusal is
    // tested for it, not the text.
    const std::vector<Case> cases = {
        {"grant",
         exceeds,
         {"admitted", "admitted→proposed", "proposed→rejected"},
         "requested net:connect:x, which exceeds its grant",
         0},
        {"check",
         fails_check,
         {"admitted", "admitted→proposed", "proposed→authorized", "authorized→executing",
          "executing→condensed", "condensed→checked", "checked→rejected"},
         "",
         2},
        {"tool",
         fails_tool,
         {"admitted", "admitted→proposed", "proposed→authorized", "authorized→executing",
          "executing→rejected"},
         "mock tool at node #0 exited non-zero",
         4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto runner = std::make_shared<MockRunner>(c.script);
        Fixture f(runner);
        const StepResult result = f.run_step(task_for(0));
        const auto *refused = std::get_if<StepOutcome::Refused>(&result.outcome.value);
        ASSERT_TRUE(refused) << debug(result.outcome);
        EXPECT_EQ(refused->refusal.variant().index(), c.refusal_index);
        const auto records = records_of(*f.ledger);
        EXPECT_EQ(moves(records), c.moves);
        ASSERT_TRUE(records.back().reason);
        // The last record's reason is the refusal's own text, whichever stage refused.
        EXPECT_EQ(*records.back().reason, refused->refusal.reason());
        if (!c.reason.empty()) {
            EXPECT_EQ(refused->refusal.reason(), c.reason);
        }
        // A refused step never records evidence, even when it refuses at the check stage after
        // condensing.
        EXPECT_FALSE(records.back().entry.evidence);
        EXPECT_TRUE(verify_chain(records));
    }
    // The failed check's cost is the execution's; the refused grant never executed.
    Fixture check(std::make_shared<MockRunner>(fails_check));
    // Cost is kept on refusal: the 9 output tokens of the execution survive a failed check.
    EXPECT_EQ(check.run_step(task_for(0)).cost.tokens_out, 9u);
    auto runner = std::make_shared<MockRunner>(exceeds);
    Fixture grant(runner);
    (void)grant.run_step(task_for(0));
    EXPECT_EQ(runner->executions().total, 0u);
}

TEST(StepDrive, NodesThatAreNotStepsAreRefusedWithoutARecord) {
    // Node 1 is the seq and node 9 lies beyond the three nodes. Both are refused before admission,
    // so the ledger stays empty.
    for (NodeId node : {NodeId(1), NodeId(9)}) {
        Fixture f(std::make_shared<MockRunner>());
        const StepResult result = f.run_step(task_for(node));
        const auto *refused = std::get_if<StepOutcome::Refused>(&result.outcome.value);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->refusal.reason(), "node #" + std::to_string(node) + " is not a step");
        EXPECT_TRUE(records_of(*f.ledger).empty());
    }
    // An agent node is driven like a step, with its own definition.
    Fixture agent(std::make_shared<MockRunner>());
    EXPECT_TRUE(
        std::holds_alternative<StepOutcome::Committed>(agent.run_step(task_for(2)).outcome.value));
}

// The RefusingLedger fails every append that enters one of the given states, with the text "disk
// full". The written counts follow from COMMITTED. Refusing Admitted leaves 0. Refusing Executing
// leaves the first 3. Refusing Committed leaves 6. With a failing tool, refusing Rejected leaves
// admitted through executing, 4.
TEST(StepDrive, LedgerRefusalsEndTheStepAsAPlainRefusalNeverASuccess) {
    struct Case {
        StepState refused;
        std::size_t written;
    };
    for (const Case c : {Case{StepState::Admitted, 0}, Case{StepState::Executing, 3},
                         Case{StepState::Committed, 6}, Case{StepState::Rejected, 4}}) {
        SCOPED_TRACE(to_string(c.refused));
        MockScript script;
        // Only the Rejected case needs a failing tool, so that the drive reaches a rejection at
        // all.
        if (c.refused == StepState::Rejected)
            script.fail_tool = {0};
        auto runner = std::make_shared<MockRunner>(script);
        auto ledger = std::make_shared<testing::RefusingLedger>(std::set{c.refused});
        Fixture f(runner, ledger);
        const StepResult result = f.run_step(task_for(0));
        const auto *refused = std::get_if<StepOutcome::Refused>(&result.outcome.value);
        ASSERT_TRUE(refused) << debug(result.outcome);
        const auto *plain = std::get_if<StepRefusal::Plain>(&refused->refusal.variant());
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->text, "the ledger refused a " + to_string(c.refused) +
                                   " append for step " + to_string(task_for(0).step) +
                                   ": disk full");
        // A refused append is not stored, so the inner ledger holds exactly the records written
        // before it.
        EXPECT_EQ(ledger->inner.len(), c.written);
        // The executing record is appended before the runner executes, so its refusal means the
        // runner is never called.
        if (c.refused == StepState::Executing) {
            EXPECT_EQ(runner->executions().total, 0u);
        }
    }
}

TEST(LocalScheduler, MisuseTextsAndDuplicateLiveTickets) {
    // The HandRunner holds each call until the test releases it by name, so the test decides how
    // far the drive gets.
    auto runner = std::make_shared<testing::HandRunner>();
    Fixture f(runner);
    boost::asio::io_context ctx;
    auto ticket = f.scheduler->file(task_for(0));
    ASSERT_TRUE(ticket);
    // A second live task with the same run and step is refused; the first keeps its entry.
    auto again = f.scheduler->file(task_for(0));
    ASSERT_FALSE(again);
    // Every misuse is reported as a runner error at the task's node, with the ticket's text in the
    // message.
    EXPECT_EQ(again.error().message(),
              "the runner failed at node #0: " + to_string(*ticket) +
                  " is already live: a step may be dispatched again only once its completion "
                  "has ended");
    // Spawns the first completion and settles, so it stops at the runner's held propose call.
    auto first = testing::spawn(ctx, f.scheduler->complete(*ticket));
    testing::settle(ctx);
    EXPECT_EQ(runner->waiting(), std::vector<std::string>{"propose #0"});
    // A second completion of the same ticket fails at once while the first is still in progress,
    // so run_sync returns without waiting on the runner.
    auto second = run_sync(f.scheduler->complete(*ticket));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "the runner failed at node #0: " + to_string(*ticket) +
                                            " is already being completed");
    EXPECT_EQ(second.error().class_text(), "runner_error");
    // Releases the four runner calls in drive order. Settling after each lets the drive advance to
    // the next call.
    for (const char *call : {"propose #0", "execute #0", "condense #0", "check #0"}) {
        ASSERT_TRUE(runner->release(call)) << call;
        testing::settle(ctx);
    }
    ASSERT_TRUE(first->done);
    ASSERT_TRUE(first->value && *first->value);
    EXPECT_TRUE(std::holds_alternative<StepOutcome::Committed>((*first->value)->outcome.value));
    // After its completion ends the ticket's entry is gone, so completing it again reports it as
    // never dispatched.
    auto after = run_sync(f.scheduler->complete(*ticket));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(),
              "the runner failed at node #0: " + to_string(*ticket) + " was never dispatched");
    // Cancelling a released ticket changes nothing; the ticket can be dispatched again.
    EXPECT_TRUE(run_sync(f.scheduler->cancel(*ticket)));
    EXPECT_TRUE(f.scheduler->file(task_for(0)));
}

TEST(LocalScheduler, CancellingAWaitingStepRejectsItAsCancelled) {
    // Cancelled while execute runs, and while waiting for the execute permit held by another step.
    for (bool during_execute : {true, false}) {
        SCOPED_TRACE(during_execute ? "during execute" : "waiting for the permit");
        auto runner = std::make_shared<testing::HandRunner>();
        Fixture f(runner);
        boost::asio::io_context ctx;
        std::shared_ptr<testing::Spawned<expected<StepResult, RunError>>> other;
        if (!during_execute) {
            // A second step (byte 2) on the same node, with its own ticket. Once its propose is
            // released it takes the only execute permit and waits inside execute.
            auto t = f.scheduler->file(task_for(0, 2));
            other = testing::spawn(ctx, f.scheduler->complete(*t));
            testing::settle(ctx);
            runner->release("propose #0");
            testing::settle(ctx); // step 2 holds the only execute permit
        }
        auto ticket = f.scheduler->file(task_for(0));
        auto done = testing::spawn(ctx, f.scheduler->complete(*ticket));
        testing::settle(ctx);
        // Both steps' calls share the name "propose #0". The other step's propose was already
        // released, so this releases the step under test.
        ASSERT_TRUE(runner->release("propose #0"));
        testing::settle(ctx);
        // In both cases exactly one runner call waits. Either this step's execute waits, or the
        // other step's execute waits while this step waits for the permit.
        EXPECT_EQ(runner->waiting().size(), 1u);
        run_sync(f.scheduler->cancel(*ticket));
        testing::settle(ctx);
        ASSERT_TRUE(done->done);
        const StepResult &result = **done->value;
        EXPECT_TRUE(std::holds_alternative<StepOutcome::Cancelled>(result.outcome.value));
        std::vector<Record> mine;
        for (const Record &r : records_of(*f.ledger))
            if (r.entry.step == task_for(0).step)
                mine.push_back(r);
        std::vector<std::string> expected = {"admitted", "admitted→proposed",
                                             "proposed→authorized"};
        // Cancelled inside execute, the step is rejected from executing. Cancelled while waiting
        // for the permit, it is rejected from authorized and never executes.
        expected.push_back(during_execute ? "authorized→executing" : "authorized→rejected");
        if (during_execute)
            expected.push_back("executing→rejected");
        EXPECT_EQ(moves(mine), expected);
        EXPECT_EQ(*mine.back().reason, "cancelled");
        // In the waiting case the other step still holds the only execute permit, so none is free.
        // Otherwise the cancelled step gave its permit back.
        EXPECT_EQ(f.backpressure->semaphores[1].available(), during_execute ? 1u : 0u);
        // In the waiting case the other step's ticket is still live.
        EXPECT_EQ(f.scheduler->live(), during_execute ? 0u : 1u);
    }
}

TEST(StepAdmission, ContextAdmitsInOrderAndEvictsWhatDoesNotFit) {
    Step step;
    step.ctx.budget = 100;
    step.ctx.sources.insert(CtxSource::condensate());
    std::vector<Condensate> incoming(4);
    // Budget 100, admitted in order. 80 fits, leaving 20. 30 does not fit in 20, so it is evicted
    // as BudgetExhausted{30, 20}. 20 fits, leaving 0. 2^40 does not fit. Two are admitted, the
    // second being the 20.
    const std::uint64_t caps[] = {80, 30, 20, std::uint64_t(1) << 40};
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        incoming[i].cap = caps[i];
        Digest::Bytes b{};
        b[0] = static_cast<std::uint8_t>(i);
        incoming[i].raw = Digest(b);
    }
    const AssembledContext assembled = assemble_context(step, incoming);
    ASSERT_EQ(assembled.admitted.size(), 2u);
    EXPECT_EQ(assembled.admitted[1].cap, 20u);
    ASSERT_TRUE(assembled.context);
    const auto &evicted = assembled.context->evicted();
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_EQ(evicted[0].reason, EvictionReason(EvictionReason::BudgetExhausted{30, 20}));
    // The 2^40 cap would wrap to 0 in 32 bits, but it is reported as 4294967295, so the eviction's
    // token count saturates.
    EXPECT_EQ(evicted[1].tokens, 4294967295u);
    // Without `condensate` among the sources nothing is admitted.
    step.ctx.sources.clear();
    const AssembledContext none = assemble_context(step, incoming);
    EXPECT_TRUE(none.admitted.empty());
    // All four are evicted as undeclared, in incoming order.
    EXPECT_EQ(none.context->evicted().size(), 4u);
    EXPECT_EQ(none.context->evicted()[0].reason, EvictionReason(EvictionReason::NotDeclared{}));
}

TEST(StepAdmission, TheRunsInputIsThePromptSourceAndEveryOtherCondensateTheCondensateSource) {
    // A run's input (prompt schema) then a step's output, 10 tokens each, under a 15-token
    // budget: each is admitted only when its own source is declared, and only while it fits.
    std::vector<Condensate> incoming(2);
    incoming[0].schema = SchemaId{std::string(PROMPT_SCHEMA), 1};
    incoming[1].schema = SchemaId{"quillmarsh.python.v1", 1};
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        incoming[i].cap = 10;
        Digest::Bytes b{};
        b[0] = static_cast<std::uint8_t>(i + 1);
        incoming[i].raw = Digest(b);
    }
    using K = ContextSource::Kind;
    struct Case {
        const char *name;
        std::vector<CtxSource> sources;
        std::vector<std::size_t> admitted;       // indexes into incoming
        std::vector<std::pair<K, bool>> evicted; // source, evicted for want of room
    };
    // Budget 15 with two 10-token items. In "both" the prompt is admitted first, leaving 5, so the
    // condensate is evicted for want of room. In the single-source cases the other item is evicted
    // as undeclared, not for room.
    const Case cases[] = {
        {"prompt", {CtxSource::prompt()}, {0}, {{K::Condensate, false}}},
        {"condensate", {CtxSource::condensate()}, {1}, {{K::Prompt, false}}},
        {"both", {CtxSource::prompt(), CtxSource::condensate()}, {0}, {{K::Condensate, true}}},
        {"neither", {}, {}, {{K::Prompt, false}, {K::Condensate, false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Step step;
        step.ctx.budget = 15;
        step.ctx.sources.insert(c.sources.begin(), c.sources.end());
        const AssembledContext assembled = assemble_context(step, incoming);
        ASSERT_EQ(assembled.admitted.size(), c.admitted.size());
        for (std::size_t i = 0; i < c.admitted.size(); ++i)
            EXPECT_EQ(assembled.admitted[i], incoming[c.admitted[i]]);
        ASSERT_TRUE(assembled.context);
        const auto &evicted = assembled.context->evicted();
        ASSERT_EQ(evicted.size(), c.evicted.size());
        for (std::size_t i = 0; i < evicted.size(); ++i) {
            EXPECT_EQ(evicted[i].source.kind(), c.evicted[i].first);
            EXPECT_EQ(std::holds_alternative<EvictionReason::BudgetExhausted>(
                          evicted[i].reason.variant()),
                      c.evicted[i].second);
        }
        // An admitted item is tagged Prompt exactly when it is the run's input, incoming[0]. Every
        // other item is tagged Condensate.
        for (const AdmittedItem &item : assembled.context->items())
            EXPECT_EQ(item.source.kind(), is_prompt(incoming[0]) && item.digest == incoming[0].raw
                                              ? K::Prompt
                                              : K::Condensate);
    }
}

TEST(StepRefusal, FromRunErrorAndReasons) {
    const StepId step;
    const GrantSet permitted = GrantSet::from_atoms({atom("fs:read")});
    struct Case {
        RunError error;
        std::size_t index;
        std::string reason;
    };
    // Variant indexes: 0 grant violation, 1 budget, 2 evidence, 3 provider, 4 runner error.
    // Cancellation also maps to 4, with its own reason text.
    const std::vector<Case> cases = {
        {CoreError::grant_violation(step, atom("net:connect:x"), permitted), 0,
         "requested net:connect:x, which exceeds its grant"},
        {CoreError(CoreError::BudgetExceeded{step, "usd", 7, 5}), 1,
         "exceeded its usd budget: used 7, reserved 5"},
        {CoreError(CoreError::EvidenceRejected{step, "bad"}), 2, "bad"},
        {CoreError(CoreError::ProviderError{"openai", "429", 1}), 3, "provider openai failed: 429"},
        {RunError::RunnerError{4, "boom"}, 4, "boom"},
        {RunError::Cancelled{4}, 4, "node #4 was cancelled"},
    };
    for (const Case &c : cases) {
        const StepRefusal refusal = StepRefusal::from_run_error(c.error);
        EXPECT_EQ(refusal.variant().index(), c.index) << c.reason;
        EXPECT_EQ(refusal.reason(), c.reason);
    }
    // The same budget error with unit "widgets" instead of "usd" maps to index 4, not 1.
    const StepRefusal odd =
        StepRefusal::from_run_error(CoreError(CoreError::BudgetExceeded{step, "widgets", 1, 0}));
    EXPECT_EQ(odd.variant().index(), 4u);
}

TEST(Ticket, DependsOnRunAndStepOnly) {
    // Task b differs in node and incoming condensates yet gets the same ticket. Only a different
    // step byte changes it.
    Task a = task_for(0);
    Task b = task_for(2);
    b.incoming.resize(3);
    EXPECT_EQ(Ticket::for_task(a), Ticket::for_task(b));
    EXPECT_NE(Ticket::for_task(a), Ticket::for_task(task_for(0, 2)));
    // The text is "ticket:" followed by exactly 8 characters.
    EXPECT_EQ(to_string(Ticket::for_task(a)).size(), std::string("ticket:").size() + 8);
}

TEST(CheckGrant, RefusesTheFirstUncoveredAtom) {
    const GrantSet permitted = GrantSet::from_atoms({atom("fs:read:/src/**")});
    EXPECT_TRUE(check_grant(GrantSet::from_atoms({atom("fs:read:/src/a")}), permitted));
    // Two atoms are uncovered, but only fs:write:/a is reported.
    auto refused = check_grant(
        GrantSet::from_atoms({atom("fs:read:/src/a"), atom("fs:write:/a"), atom("net:x")}),
        permitted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "fs:write:/a");
}

TEST(StepDrive, ManyStepsOnEightThreadsKeepOneChain) {
    auto ledger = std::make_shared<MemoryLedger>();
    auto runner = std::make_shared<MockRunner>();
    // Three semaphores with 2, 3 and 2 permits, so up to 2 steps can execute at once across the
    // eight threads.
    auto backpressure = std::make_shared<const Backpressure>(std::array<std::uint64_t, 3>{2, 3, 2});
    auto scheduler =
        std::make_shared<LocalScheduler>(one_step_flow(), runner, ledger, backpressure);
    boost::asio::thread_pool pool(8);
    constexpr int STEPS = 64;
    std::atomic<int> committed{0};
    for (int i = 0; i < STEPS; ++i) {
        // Step bytes 0 to 63 give 64 distinct tickets, so no filing is refused as a duplicate.
        auto ticket = scheduler->file(task_for(0, static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(ticket);
        boost::asio::co_spawn(
            pool, scheduler->complete(*ticket),
            [&](std::exception_ptr e, expected<StepResult, RunError> r) {
                if (!e && r && std::holds_alternative<StepOutcome::Committed>(r->outcome.value))
                    committed.fetch_add(1);
            });
    }
    // join waits for every completion handler, so the counter and the ledger are read only after
    // all steps end.
    pool.join();
    EXPECT_EQ(committed.load(), STEPS);
    // 64 committed steps write 7 records each, 448 in all. verify_chain then shows that the
    // appends from concurrent steps still formed a single chain.
    EXPECT_EQ(ledger->len(), 7u * STEPS);
    EXPECT_TRUE(verify_chain(ledger->records()));
    EXPECT_EQ(scheduler->live(), 0u);
}

} // namespace
} // namespace qm
