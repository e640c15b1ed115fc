// tests/runtime/decision_test.cpp: the decision and retry kinds (route, repair, gate, agent and
// loop) end to end against the mock runner: their notes, outputs and failure classes, the step
// ids of their tries, every wait cancelled, hand-paced interleavings on one thread, and the same
// flows on an eight-thread run time with cancellations at random moments.
#include "runtime/exec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/forwarding_runner.h"
#include "runtime/mock.h"
#include "runtime/run_time.h"
#include "tests/support/async.h"
#include "tests/support/flows.h"
#include "tests/support/held_runner.h"
#include "tests/support/rng.h"
#include "tests/support/run_sync.h"

namespace qm {

// How an ended try shows in a failed expectation.
void PrintTo(const Attempt::Ended &ended, std::ostream *out) {
    *out << ended.verdict << ": " << ended.reason;
}

namespace {

using testing::HeldRunner;
using testing::RunnerOp;

// Fixed references shared by every sketched node of their kind; tests match their names in
// results, e.g. the gate note's policy "two-person" and the repair message's verifier `verifier`.
const ReasonerRef ROUTER{"router", "1.0.0"};
const CheckerRef VERIFIER{"verifier", std::nullopt};
const PolicyRef POLICY{"two-person", "^1.2"};
const CheckerRef STOP{"done", std::nullopt};
// Duration takes seconds then nanoseconds, as the 30ms gate case Duration{0, 30'000'000} shows;
// this one-minute default keeps the approved and refused gate cases far from their timeout.
const Duration MINUTE{60, 0};

// The step an agent runs on each turn: a context budget fed from the condensate source, so a turn
// can take in the outputs listed before it, as the agent test checks.
Step step_definition(std::uint32_t context = 4096) {
    Step definition;
    definition.ctx.budget = context;
    definition.ctx.sources.insert(CtxSource::condensate());
    return definition;
}

// FlowSketch with the five kinds.
struct Sketch : testing::FlowSketch {
    // Arms are tried in order against the router's label; `fallback`, when set, is the arm taken
    // when no arm carries the label, and without it an unmatched label fails the run.
    NodeId route(std::vector<RouteArm> arms, std::optional<NodeId> fallback = std::nullopt) {
        return add(NodeKind(kind::Route{ROUTER, std::move(arms), fallback}));
    }
    // `k` bounds the attempts of `body` judged by VERIFIER; k = 0 runs no attempt at all, as the
    // repair cases show.
    NodeId repair(NodeId body, std::uint8_t k) {
        return add(NodeKind(kind::Repair{body, VERIFIER, k}));
    }
    NodeId gate(NodeId body, NodeId on_deny, Duration timeout = MINUTE) {
        return add(NodeKind(kind::Gate{POLICY, body, on_deny, timeout}));
    }
    // An agent has no child node of its own: each turn runs step_definition() under the agent
    // node, up to `max_steps` turns, until STOP holds.
    NodeId agent(std::uint16_t max_steps) {
        return add(NodeKind(kind::Agent{step_definition(), max_steps, STOP}));
    }
    // Runs `body` up to `max_k` iterations, judged against STOP after each; max_k 0 runs nothing.
    NodeId loop(NodeId body, std::uint16_t max_k) {
        return add(NodeKind(kind::Loop{body, STOP, max_k}));
    }
};

// The mock runner, except that every condensate caps at one token (so a step admits all it is
// handed), that `approve` may answer with evidence of another kind, and that it records what
// the steps and decisions were given.
class DecisionRunner final : public Runner {
public:
    // `approve_as`, when set, replaces the kind of every approval the mock gives, so a gate can be
    // shown evidence that no person signed.
    explicit DecisionRunner(MockScript script = {}, std::optional<EvidenceKind> approve_as = {})
        : mock_(std::move(script)), approve_as_(std::move(approve_as)) {}

    // Each field is appended to or overwritten under mutex_ by the overrides below; runs on the
    // eight-thread run time may call them concurrently.
    struct Seen {
        std::vector<std::pair<NodeId, std::vector<Digest>>> inputs; // per propose: raw digests
        std::vector<std::string> labels;                            // the last route's
        std::vector<std::uint32_t> attempts;                        // per verdict
        std::vector<std::pair<std::uint32_t, std::uint32_t>> turns; // per judge: turn, max
        std::optional<GrantSet> grants;                             // the last approve's
        // Per decision, in call order: the raw digests of the list it was handed (a route's or
        // a gate's incoming list, the outputs a verdict or a judge rules on).
        std::vector<std::pair<RunnerOp, std::vector<Digest>>> handed;
    };
    // Returns a copy taken under the lock, so a test can read it while other threads keep
    // recording.
    Seen seen() const {
        std::lock_guard hold(mutex_);
        return seen_;
    }
    // Exposed so expect_settled can check the mock's live proposal and execution counts.
    MockRunner &mock() { return mock_; }
    // Whether the repair verdicts come signed, as a checker's would.
    void sign_verdicts() { sign_verdicts_ = true; }

    void fmt(std::string &sink) const override { sink += "DecisionRunner"; }
    // Keeps only each condensate's raw digest, which is what raw_of predicts for a step's output,
    // so tests compare lists of digests rather than whole condensates.
    void hand(RunnerOp op, std::span<const Condensate> list) {
        std::vector<Digest> raws;
        for (const Condensate &c : list)
            raws.push_back(c.raw);
        std::lock_guard hold(mutex_);
        seen_.handed.emplace_back(op, std::move(raws));
    }
    // Records the node and its incoming raw digests before the mock proposes; this is how the
    // tests see what each try, turn or iteration was given.
    RunOp<Proposal> propose(StepRequest request) override {
        {
            std::lock_guard hold(mutex_);
            std::vector<Digest> raws;
            for (const Condensate &c : request.incoming)
                raws.push_back(c.raw);
            seen_.inputs.emplace_back(request.node, std::move(raws));
        }
        return mock_.propose(request);
    }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        return mock_.execute(request, proposal, authority);
    }
    // The cap is set only on success; a failed condense passes through untouched.
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        auto condensed = co_await mock_.condense(request, std::move(execution));
        if (condensed)
            condensed->cap = 1;
        co_return condensed;
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        return mock_.check(request, condensate);
    }
    // `labels` is overwritten, not appended to, so only the last route's label list survives.
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        {
            std::lock_guard hold(mutex_);
            seen_.labels = labels;
        }
        hand(RunnerOp::Route, inputs);
        return mock_.route(std::move(labels), inputs, run, router, node);
    }
    // The attempt number is recorded before the mock answers, so a verdict that is then held or
    // cancelled still shows in `attempts`.
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override {
        {
            std::lock_guard hold(mutex_);
            seen_.attempts.push_back(attempt);
        }
        hand(RunnerOp::Verdict, outputs);
        auto evidence = co_await mock_.verdict(outputs, run, verifier, node, attempt);
        // Setting the first signature byte is what makes the signed-verdict test see is_signed()
        // on its notes; without sign_verdicts() the mock's evidence passes through as it is.
        if (evidence && sign_verdicts_)
            evidence->signature.bytes[0] = 1;
        co_return evidence;
    }
    // Records the turn (or iteration) and its bound, e.g. {2, 2} for an agent's second of two
    // turns.
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override {
        {
            std::lock_guard hold(mutex_);
            seen_.turns.emplace_back(turn, max);
        }
        hand(RunnerOp::Judge, outputs);
        return mock_.judge(outputs, run, condition, node, turn, max);
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        return mock_.vote(std::move(digests), run, node, n, k, agreed);
    }
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override {
        return mock_.accept(outputs, run, accept, node, branch);
    }
    // Records the grants the gate asks approval for, which the gate test compares with the body's
    // inferred grants.
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override {
        {
            std::lock_guard hold(mutex_);
            seen_.grants = grants;
        }
        hand(RunnerOp::Approve, inputs);
        auto answer = co_await mock_.approve(timeout, inputs, run, policy, grants, node);
        // Only a successful answer is rewritten; a refusal or timeout from the mock keeps its
        // shape.
        if (answer && approve_as_)
            answer->kind = *approve_as_;
        co_return answer;
    }

private:
    MockRunner mock_;
    std::optional<EvidenceKind> approve_as_;
    bool sign_verdicts_ = false;
    // Mutable so the const seen() can lock it; it guards seen_ and nothing else.
    mutable std::mutex mutex_;
    Seen seen_;
};

// A memory ledger that refuses every note.
class NoteRefusingLedger final : public Ledger {
public:
    // Writes and settlements go through to `inner`, so runs proceed normally until a note is
    // needed.
    void fmt(std::string &sink) const override { sink += "NoteRefusingLedger"; }
    // Reports no run id of its own.
    std::optional<RunId> run() const override { return std::nullopt; }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) override {
        co_return inner.append(std::move(t));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override {
        co_return inner.append(std::move(s));
    }
    // Every note fails with LedgerRefused at the Admitted state; a gate reaches this before its
    // child starts, and the run then fails with class illegal_transition.
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override {
        co_return unexpected(LifecycleError(
            LifecycleError::LedgerRefused{"disk full", n.owner, StepState::Admitted}));
    }
    MemoryLedger inner;
};

// One run's pieces: the flow, its ledger, the recording runner wrapped in a HeldRunner so tests
// can hold and release single calls, the executor and the run's cancel token.
struct FlowRun {
    std::shared_ptr<const CompiledFlow> compiled;
    // When a journal is passed to the constructor, records go there and this ledger stays empty.
    std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
    std::shared_ptr<DecisionRunner> decisions;
    // Wraps `decisions`, so every call passes the hold points before reaching the recording
    // runner.
    std::shared_ptr<HeldRunner> runner;
    Executor::Ptr executor;
    CancelToken root;

    explicit FlowRun(std::shared_ptr<const CompiledFlow> flow, MockScript script = {},
                     std::optional<EvidenceKind> approve_as = {},
                     std::shared_ptr<Ledger> journal = nullptr)
        : compiled(std::move(flow)),
          decisions(std::make_shared<DecisionRunner>(std::move(script), std::move(approve_as))),
          runner(std::make_shared<HeldRunner>(decisions)) {
        if (!journal)
            journal = ledger;
        // The three pacing sizes given here are what expect_settled compares each semaphore's
        // availability against after a run.
        std::tie(executor, root) = Executor::build(compiled, runner, journal, {2, 2, 2});
    }
    // Drives the run to its end on the calling thread and returns its outcome or error.
    expected<RunOutcome, RunError> go() { return testing::run_sync(Executor::run(executor, root)); }

    // The id of `node` entered directly under the root's scope.
    StepId top(NodeId node) const { return node_step_id(compiled->plan.digest, node); }
    // The scope `child_numbered(at, n)` of the root's scope.
    Scope numbered(NodeId at, std::uint32_t n) const {
        // The cancel token and parent are blank because only the scope's `owner` is used, with
        // node_step_id, to name steps entered inside try `n`.
        return Scope{CancelToken(), nullptr, compiled->plan.digest}.child_numbered(at, n);
    }
    // The step ids of the admission records, in order.
    std::vector<StepId> admitted() const {
        // An admission is the only record with no `from` state, so this lists the steps in the
        // order they entered.
        std::vector<StepId> out;
        for (const Record &r : ledger->records())
            if (!r.from)
                out.push_back(r.entry.step);
        return out;
    }
};

// The raw digest of the output of a step run under `id` (the mock's journal digest).
Digest raw_of(const StepId &id) {
    // Predicts the mock's output for a step: the digest of the bytes of its step id's digest.
    return Digest::of(std::span<const std::uint8_t>(id.digest().bytes()));
}

// The mock answers verdicts and judges from this deque in order; once it is empty the answer
// passes, which is why tests list fewer verdicts than tries.
std::deque<Verdict> verdicts(std::initializer_list<Verdict> list) {
    return std::deque<Verdict>(list);
}

TEST(Route, TakesTheFirstArmCarryingTheLabelThenTheDefault) {
    struct Case {
        const char *label;
        bool with_default;
        int target; // index into the targets; 3 is the default, -1 none
    };
    // "c" is carried first by the any_of arm, so t1 wins over the later label arm t2; "a" picks t0
    // even with a default; "zzz" matches nothing and takes the default when there is one,
    // otherwise the run fails.
    for (const Case c :
         {Case{"c", false, 1}, Case{"a", true, 0}, Case{"zzz", true, 3}, Case{"zzz", false, -1}}) {
        SCOPED_TRACE(c.label);
        Sketch sketch;
        const NodeId t0 = sketch.step(), t1 = sketch.step(), t2 = sketch.step();
        const NodeId fallback = sketch.step();
        const NodeId targets[] = {t0, t1, t2, fallback};
        std::vector<RouteArm> arms{
            {When::label("a"), t0}, {When::any_of({"c", "b"}), t1}, {When::label("c"), t2}};
        const NodeId route =
            sketch.route(std::move(arms), c.with_default ? std::optional(fallback) : std::nullopt);
        MockScript script;
        script.label = c.label;
        FlowRun run(sketch.finish(route), script);
        auto outcome = run.go();
        // The router is offered every arm's labels, duplicates kept: "c" appears once for each arm
        // carrying it.
        EXPECT_EQ(run.decisions->seen().labels, (std::vector<std::string>{"a", "b", "c", "c"}));
        EXPECT_TRUE(run.ledger->notes().empty());
        // An unmatched route fails before any arm runs, so no step is counted.
        if (c.target < 0) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(),
                      RunError(RunError::UnmatchedRoute{route, "zzz", {"a", "b", "c", "c"}}));
            EXPECT_EQ(outcome.error().class_text(), "unmatched_route");
            EXPECT_EQ(run.executor->steps(), 0u);
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().message();
        // The target ran in a fork: the id it would have as the route's sibling.
        EXPECT_EQ(run.admitted(), std::vector<StepId>{run.top(targets[c.target])});
        ASSERT_EQ(outcome->outputs.size(), 1u);
        EXPECT_EQ(outcome->outputs[0].raw, raw_of(run.top(targets[c.target])));
    }
}

// Tokens reported by the arm's step are charged to the route's account; 60 leaves 40 returned, 150
// exceeds the 100 allowance.
TEST(Route, ItsBudgetHoldsItsArmAloneAndAnOverspendingArmFails) {
    // A route with a token budget of 100 whose arm's step reports 60 or 150 tokens: the router's
    // decision is not charged, so 60 fits; 150 is refused by the route's account and reported
    // at the step, the innermost node whose exit saw it.
    for (const std::uint64_t spent : {60u, 150u}) {
        SCOPED_TRACE(spent);
        Sketch sketch;
        const NodeId arm = sketch.step();
        const NodeId route = sketch.route({{When::label("a"), arm}});
        sketch.node(route).budget.tokens = 100;
        MockScript script;
        script.cost.tokens_in = spent;
        FlowRun run(sketch.finish(route), script);
        auto outcome = run.go();
        const auto settlements = run.ledger->settlements();
        // Settled innermost first, so index 1 is the route's account.
        ASSERT_EQ(settlements.size(), 3u); // the arm's, the route's, the run's
        EXPECT_EQ(settlements[1].owner, run.top(route));
        EXPECT_EQ(settlements[1].actual[Dimension::Tokens], spent);
        if (spent <= 100) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            // One call is the arm's step; the router's label request adds nothing.
            EXPECT_EQ(settlements[1].actual[Dimension::Calls], 1u); // the arm's step only
            EXPECT_EQ(settlements[1].returned[Dimension::Tokens], 100 - spent);
            continue;
        }
        ASSERT_FALSE(outcome);
        // The error names the arm as the failing node, while the inner budget error names the
        // route's owner, whose limit of 100 the 150 tokens broke.
        EXPECT_EQ(
            outcome.error(),
            RunError(RunError::NodeBudgetExceeded{
                arm, CoreError(CoreError::BudgetExceeded{run.top(route), "tokens", 150, 100})}));
        EXPECT_EQ(outcome.error().class_text(), "budget_exceeded");
    }
}

TEST(Repair, RetriesInNumberedScopesUntilTheVerifierPasses) {
    Sketch sketch;
    const NodeId body = sketch.step();
    const NodeId repair = sketch.repair(body, 3);
    auto compiled = sketch.finish(repair);
    {
        MockScript script;
        script.verdicts = verdicts({Verdict::fail("too long"), Verdict::inconclusive("unsure")});
        FlowRun run(compiled, script);
        auto outcome = run.go();
        ASSERT_TRUE(outcome) << outcome.error().message();
        std::vector<StepId> ids;
        // Each attempt runs the same body node inside its own numbered scope, so the one body gets
        // three distinct step ids.
        for (std::uint32_t a = 1; a <= 3; ++a)
            ids.push_back(node_step_id(run.numbered(repair, a).owner, body));
        EXPECT_EQ(run.admitted(), ids);
        EXPECT_EQ(run.decisions->seen().attempts, (std::vector<std::uint32_t>{1, 2, 3}));
        ASSERT_EQ(outcome->outputs.size(), 1u);
        EXPECT_EQ(outcome->outputs[0].raw, raw_of(ids[2]));
        // The verdicts here are unsigned and no note is written; the signed test below shows notes
        // appear once verdicts come signed.
        EXPECT_TRUE(run.ledger->notes().empty());
    }
    {
        // Three failures use up k = 3, so the run ends with the last reason "c" and
        // Last::Rejected, after all three body steps ran.
        MockScript script;
        script.verdicts = verdicts({Verdict::fail("a"), Verdict::fail("b"), Verdict::fail("c")});
        FlowRun run(compiled, script);
        auto failed = run.go();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(),
                  RunError(RunError::RepairExhausted{repair, 3, "c", "verifier",
                                                     RunError::RepairExhausted::Last::Rejected}));
        EXPECT_EQ(failed.error().message(),
                  "repair at node #1 under the verifier `verifier` did not converge in 3 "
                  "attempt(s): the verifier's last reason: c");
        EXPECT_EQ(run.executor->steps(), 3u);
    }
}

TEST(Repair, ASignedVerdictIsJournalledAndExhaustingItRunsOutOfTheBound) {
    Sketch sketch;
    const NodeId body = sketch.step();
    const NodeId repair = sketch.repair(body, 2);
    auto compiled = sketch.finish(repair);
    // With `passes` the second attempt passes; otherwise both are rejected and the bound of 2 is
    // used up.
    for (const bool passes : {true, false}) {
        SCOPED_TRACE(passes);
        MockScript script;
        script.verdicts = verdicts(
            {Verdict::fail("too long"), passes ? Verdict::pass() : Verdict::fail("still")});
        FlowRun run(compiled, script);
        run.decisions->sign_verdicts();
        auto outcome = run.go();
        const auto notes = run.ledger->notes();
        // One note per answered verdict, i.e. per attempt, because each verdict is signed.
        ASSERT_EQ(notes.size(), 2u);
        for (std::uint32_t a = 1; a <= 2; ++a) {
            const Note &note = notes[a - 1];
            const bool passed = passes && a == 2;
            EXPECT_EQ(note.event, (NoteEvent{NoteEvent::Repaired{a, 2, passed}}));
            // The note is owned by the repair node's id inside that attempt's numbered scope, not
            // by the body step.
            EXPECT_EQ(note.owner, node_step_id(run.numbered(repair, a).owner, repair));
            ASSERT_TRUE(note.evidence);
            EXPECT_TRUE(note.evidence->is_signed());
            // A passing note carries a fixed text; a rejecting one repeats the verifier's own
            // reason.
            EXPECT_EQ(note.detail, passed ? "the verifier passed" : note.evidence->verdict.reason);
        }
        if (passes) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            continue;
        }
        ASSERT_FALSE(outcome);
        // Rejected to the end, the repair ran out of its bound, as it does when the body fails
        // every time; the text names the repair node and its verifier, not an attempt's step.
        EXPECT_EQ(outcome.error().class_text(), "repair_exhausted");
        EXPECT_EQ(outcome.error().message(),
                  "repair at node #1 under the verifier `verifier` did not converge in 2 "
                  "attempt(s): the verifier's last reason: still");
    }
}

TEST(Repair, RetriesOnlyFailuresThatMayPassNextTime) {
    struct Case {
        const char *name;
        std::uint8_t k;
        MockScript script;
        std::uint64_t steps;
        std::string klass;
        std::string message;
    };
    // fail_tool, fail_check and the grant request each aim the failure at node 0, the repair's
    // body; the requested grant lies outside what the body was inferred to need.
    MockScript tool;
    tool.fail_tool = {0};
    MockScript grant;
    grant.asking = GrantSet::from_atoms({*GrantAtom::parse("net:connect:evil.example")});
    MockScript check;
    check.fail_check = {0};
    // A tool failure and a rejected check each use an attempt and are retried up to k; a grant
    // violation stops after one step; k = 0 runs no step and names no reason.
    const std::vector<Case> cases{
        {"runner error is retried", 2, tool, 2, "repair_exhausted",
         "repair at node #1 under the verifier `verifier` did not converge in 2 attempt(s): "
         "the last attempt failed: the runner failed at node #0: mock tool at node #0 exited "
         "non-zero"},
        {"rejected evidence is retried", 2, check, 2, "repair_exhausted", ""},
        {"grant violation ends it", 3, grant, 1, "grant_violation", ""},
        {"no attempt at all",
         0,
         {},
         0,
         "repair_exhausted",
         "repair at node #1 under the verifier `verifier` did not converge in 0 attempt(s): "
         "the verifier never passed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sketch sketch;
        const NodeId body = sketch.step();
        const NodeId repair = sketch.repair(body, c.k);
        FlowRun run(sketch.finish(repair), c.script);
        auto failed = run.go();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().class_text(), c.klass);
        // An empty expected message skips the message comparison for that case.
        if (!c.message.empty())
            EXPECT_EQ(failed.error().message(), c.message);
        EXPECT_EQ(run.executor->steps(), c.steps);
        // The body never got past its own check, so the verifier was never asked.
        EXPECT_TRUE(run.decisions->seen().attempts.empty()); // no body ever passed its check
    }
    // A body over its own budget ends the repair too.
    Sketch sketch;
    const NodeId body = sketch.step();
    sketch.node(body).budget.tokens = 1;
    const NodeId repair = sketch.repair(body, 3);
    MockScript costly;
    costly.cost.tokens_in = 5;
    FlowRun run(sketch.finish(repair), costly);
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<RunError::NodeBudgetExceeded>(failed.error().variant()));
    EXPECT_EQ(run.executor->steps(), 1u);
}

// seq(first, route(go -> gate(repair(body, 2), deny))): the route and the gate are asked with
// the first step's outputs, every attempt of the repair starts again from that same list (never
// from the attempt before it), and each verdict rules on its own attempt's outputs.
TEST(Decisions, AreHandedTheIncomingListOrTheTrysOutputs) {
    Sketch sketch;
    const NodeId first = sketch.step(), body = sketch.step(), deny = sketch.step();
    const NodeId repair = sketch.repair(body, 2);
    const NodeId gate = sketch.gate(repair, deny);
    const NodeId route = sketch.route({{When::label("go"), gate}});
    const NodeId root = sketch.seq({first, route});
    MockScript script;
    // One failed verdict then a pass, so the repair runs two attempts inside the gate.
    script.verdicts = verdicts({Verdict::fail("again")});
    FlowRun run(sketch.finish(root), script);
    auto outcome = run.go();
    ASSERT_TRUE(outcome) << outcome.error().message();

    const Digest first_raw = raw_of(run.top(first));
    const Digest tries[] = {raw_of(node_step_id(run.numbered(repair, 1).owner, body)),
                            raw_of(node_step_id(run.numbered(repair, 2).owner, body))};
    const auto seen = run.decisions->seen();
    using Handed = std::vector<std::pair<RunnerOp, std::vector<Digest>>>;
    // Route and gate are each asked once with the first step's output; each verdict sees only its
    // own attempt's output.
    EXPECT_EQ(seen.handed, (Handed{{RunnerOp::Route, {first_raw}},
                                   {RunnerOp::Approve, {first_raw}},
                                   {RunnerOp::Verdict, {tries[0]}},
                                   {RunnerOp::Verdict, {tries[1]}}}));
    using Inputs = std::vector<std::pair<NodeId, std::vector<Digest>>>;
    // The first step is given nothing; both attempts of the body are given the same first output
    // and never the attempt before.
    EXPECT_EQ(seen.inputs, (Inputs{{first, {}}, {body, {first_raw}}, {body, {first_raw}}}));
    ASSERT_EQ(outcome->outputs.size(), 1u);
    EXPECT_EQ(outcome->outputs[0].raw, tries[1]);
}

TEST(Gate, ApprovalRefusalAndTimeoutEachWriteOneNoteThenRunOneChild) {
    struct Case {
        const char *name;
        MockScript script;
        Duration timeout;
        bool approved;
        bool timed_out;
        bool evidence;
        std::string detail;
    };
    MockScript deny;
    // deny_at and hang_at name node 2, the gate itself, as asserted below; a hung approval is
    // ended by the 30ms timeout.
    deny.deny_at = {2};
    deny.approver = "ada";
    MockScript hang;
    hang.hang_at = {2};
    // Only the timeout leaves the note without evidence, since no answer came; approval runs the
    // body and both refusal and timeout run on_deny.
    const std::vector<Case> cases{
        {"approved", {}, MINUTE, true, false, true, "approved by mock-approver"},
        {"refused", deny, MINUTE, false, false, true, "refused by ada: gate #2 was refused"},
        {"timed out", hang, Duration{0, 30'000'000}, false, true, false,
         "nobody answered within 30ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sketch sketch;
        const NodeId body = sketch.step(), on_deny = sketch.step();
        const NodeId gate = sketch.gate(body, on_deny, c.timeout);
        // The script's node numbers rely on the gate being node 2 after its two steps.
        ASSERT_EQ(gate, 2u);
        FlowRun run(sketch.finish(gate), c.script);
        auto outcome = run.go();
        ASSERT_TRUE(outcome) << outcome.error().message();
        const NodeId ran = c.approved ? body : on_deny;
        EXPECT_EQ(run.admitted(), std::vector<StepId>{run.top(ran)});
        ASSERT_EQ(outcome->outputs.size(), 1u);
        EXPECT_EQ(outcome->outputs[0].raw, raw_of(run.top(ran)));
        const auto notes = run.ledger->notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].node, gate);
        EXPECT_EQ(notes[0].owner, run.top(gate));
        EXPECT_EQ(notes[0].event,
                  (NoteEvent{NoteEvent::Gated{"two-person", c.approved, c.timed_out}}));
        EXPECT_EQ(notes[0].evidence.has_value(), c.evidence);
        EXPECT_EQ(notes[0].detail, c.detail);
        ASSERT_TRUE(run.decisions->seen().grants);
        // The gate asks approval for exactly the grants inferred for its body.
        EXPECT_EQ(*run.decisions->seen().grants, run.compiled->plan.inferred[body]);
    }
}

TEST(Gate, EvidenceNotFromAPersonOrARefusedNoteRunsNeitherChild) {
    // Each pair is an evidence kind the approval is rewritten to and the text the error shows for
    // it.
    const std::pair<EvidenceKind, const char *> kinds[] = {
        {EvidenceKind::deterministic(), "Deterministic"},
        {EvidenceKind::quorum(3, 2), "Quorum { n: 3, k: 2 }"}};
    for (const auto &[kind, shown] : kinds) {
        Sketch sketch;
        const NodeId body = sketch.step(), on_deny = sketch.step();
        const NodeId gate = sketch.gate(body, on_deny);
        FlowRun run(sketch.finish(gate), {}, kind);
        auto failed = run.go();
        ASSERT_FALSE(failed);
        // The gate turns such evidence into a runner error naming the gate and the policy, writes
        // no note and starts neither child.
        EXPECT_EQ(failed.error().class_text(), "runner_error");
        EXPECT_EQ(failed.error(),
                  RunError(RunError::RunnerError{
                      gate, fmt::format("policy `two-person@^1.2` answered with {}, and a gate "
                                        "escalates only on evidence signed by a human identity",
                                        shown)}));
        EXPECT_TRUE(run.ledger->notes().empty());
        EXPECT_EQ(run.executor->steps(), 0u);
    }
    Sketch sketch;
    const NodeId body = sketch.step(), on_deny = sketch.step();
    const NodeId gate = sketch.gate(body, on_deny);
    // Here the gate's note is refused by the ledger; the run fails with illegal_transition and
    // again neither child runs.
    auto refusing = std::make_shared<NoteRefusingLedger>();
    FlowRun run(sketch.finish(gate), {}, {}, refusing);
    auto failed = run.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "illegal_transition");
    EXPECT_EQ(run.executor->steps(), 0u);
}

TEST(Agent, TurnsCarryThePreviousOutputsUntilTheStopConditionHolds) {
    // seq(first, agent): the agent's incoming list is the first step's output.
    Sketch sketch;
    const NodeId first = sketch.step();
    const NodeId agent = sketch.agent(2);
    const NodeId root = sketch.seq({first, agent});
    auto compiled = sketch.finish(root);
    // Unlike repair and loop, every turn is admitted under this one id, the agent node's own.
    const StepId agent_id = node_step_id(compiled->plan.digest, agent);
    const Digest first_raw = raw_of(node_step_id(compiled->plan.digest, first));
    {
        MockScript script;
        // Two failures use up max_steps = 2, so the agent ends exhausted with the last reason.
        script.verdicts = verdicts({Verdict::fail("not yet"), Verdict::fail("still not")});
        FlowRun run(compiled, script);
        auto failed = run.go();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), RunError(RunError::AgentExhausted{agent, 2, "still not"}));
        EXPECT_EQ(failed.error().class_text(), "agent_exhausted");
        // Every turn is a step under the agent node's own id.
        EXPECT_EQ(run.admitted(), (std::vector<StepId>{run.top(first), agent_id, agent_id}));
        const auto seen = run.decisions->seen();
        ASSERT_EQ(seen.inputs.size(), 3u);
        EXPECT_EQ(seen.inputs[1].second, std::vector<Digest>{first_raw});
        // Turn 2 gets the first step's output plus turn 1's output; outputs accumulate across
        // turns.
        EXPECT_EQ(seen.inputs[2].second, (std::vector<Digest>{first_raw, raw_of(agent_id)}));
        // Each judge call is given the turn number and the bound of 2.
        EXPECT_EQ(seen.turns,
                  (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 2}, {2, 2}}));
        const auto notes = run.ledger->notes();
        ASSERT_EQ(notes.size(), 2u);
        const char *details[] = {"not yet", "still not"};
        for (std::uint32_t t = 1; t <= 2; ++t) {
            const Note &note = notes[t - 1];
            EXPECT_EQ(note.event, (NoteEvent{NoteEvent::Stepped{t, 2, false}}));
            // While steps share one id, notes are owned per turn, by the agent node inside turn
            // t's numbered scope.
            EXPECT_EQ(note.owner, node_step_id(run.numbered(agent, t).owner, agent));
            ASSERT_TRUE(note.evidence);
            EXPECT_EQ(note.evidence->checker.name, "done");
            EXPECT_EQ(note.detail, details[t - 1]);
        }
    }
    // No verdicts scripted, so turn 1 passes at once and writes one passing note.
    FlowRun run(compiled);
    auto outcome = run.go();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->outputs.size(), 1u);
    const auto notes = run.ledger->notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].event, (NoteEvent{NoteEvent::Stepped{1, 2, true}}));
    EXPECT_EQ(notes[0].detail, "the stop condition held");
    // A failing turn is the agent's failure; no note is written for it.
    MockScript broken;
    // fail_check names the agent node, so the first turn's own check rejects it.
    broken.fail_check = {agent};
    FlowRun failing(compiled, broken);
    EXPECT_EQ(failing.go().error().class_text(), "evidence_rejected");
    EXPECT_TRUE(failing.ledger->notes().empty());
}

TEST(Loop, IterationsSeeOnlyTheLastOutputsAndStopWhenTheConditionHolds) {
    Sketch sketch;
    const NodeId first = sketch.step();
    const NodeId body = sketch.step();
    const NodeId loop = sketch.loop(body, 4);
    const NodeId root = sketch.seq({first, loop});
    auto compiled = sketch.finish(root);
    const Digest first_raw = raw_of(node_step_id(compiled->plan.digest, first));
    MockScript script;
    // Fail, then inconclusive, then the empty deque passes: three of the four allowed iterations
    // run.
    script.verdicts = verdicts({Verdict::fail("one"), Verdict::inconclusive("two")});
    FlowRun run(compiled, script);
    auto outcome = run.go();
    ASSERT_TRUE(outcome) << outcome.error().message();
    std::vector<StepId> ids;
    for (std::uint32_t i = 1; i <= 3; ++i)
        ids.push_back(node_step_id(run.numbered(loop, i).owner, body));
    EXPECT_EQ(run.admitted(), (std::vector<StepId>{run.top(first), ids[0], ids[1], ids[2]}));
    ASSERT_EQ(outcome->outputs.size(), 1u);
    EXPECT_EQ(outcome->outputs[0].raw, raw_of(ids[2]));
    const auto seen = run.decisions->seen();
    ASSERT_EQ(seen.inputs.size(), 4u);
    EXPECT_EQ(seen.inputs[1].second, std::vector<Digest>{first_raw});
    // Iteration 3 gets the incoming first output plus iteration 2's output only; iteration 1's
    // output is not carried, unlike an agent's turns.
    EXPECT_EQ(seen.inputs[3].second, (std::vector<Digest>{first_raw, raw_of(ids[1])}));
    // Each judge rules on its own iteration's outputs, against max_k.
    EXPECT_EQ(seen.turns,
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {2, 4}, {3, 4}}));
    // A loop asks no route or gate, so only its three judges were handed lists.
    ASSERT_EQ(seen.handed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(seen.handed[i],
                  std::make_pair(RunnerOp::Judge, std::vector<Digest>{raw_of(ids[i])}));
    const auto notes = run.ledger->notes();
    ASSERT_EQ(notes.size(), 3u);
    // Two judges' own reasons, then the fixed text of the passing one.
    const char *details[] = {"one", "two", "the condition held"};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const Note &note = notes[i - 1];
        EXPECT_EQ(note.event, (NoteEvent{NoteEvent::Iterated{i, 4, i == 3}}));
        EXPECT_EQ(note.owner, node_step_id(run.numbered(loop, i).owner, loop));
        EXPECT_TRUE(note.evidence);
        EXPECT_EQ(note.detail, details[i - 1]);
    }

    // Exhausted, and a failing body.
    MockScript never;
    never.verdicts = verdicts(
        {Verdict::fail("x"), Verdict::fail("y"), Verdict::fail("z"), Verdict::fail("last")});
    FlowRun exhausted(compiled, never);
    auto failed = exhausted.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), RunError(RunError::LoopExhausted{loop, 4, "last"}));
    EXPECT_EQ(failed.error().message(), "loop at node #2 did not finish in 4 iteration(s): last");
    MockScript broken;
    // The body's tool fails in iteration 1: the run fails as a runner error after two steps (the
    // first and the one iteration) and no iteration note is written.
    broken.fail_tool = {body};
    FlowRun failing(compiled, broken);
    EXPECT_EQ(failing.go().error().class_text(), "runner_error");
    EXPECT_TRUE(failing.ledger->notes().empty());
    EXPECT_EQ(failing.executor->steps(), 2u);
    // max_k 0 runs nothing.
    Sketch none;
    // A zero bound runs no iteration and reports that the condition never held.
    const NodeId idle = none.loop(none.step(), 0);
    FlowRun zero(none.finish(idle));
    EXPECT_EQ(zero.go().error().message(),
              "loop at node #1 did not finish in 0 iteration(s): the condition never held");
    EXPECT_EQ(zero.executor->steps(), 0u);
}

// Each wait of the five kinds, cancelled through the run's token while a runner call is held:
// the kind ends with `cancelled` at the waiting node, writes no note and starts nothing more.
// With `tie`, the held decision is let go in the same instant: the token still wins.
struct CancelCase {
    const char *name;
    // Node numbers follow flow_for: the body step is always #0 and the root #1.
    int kind; // the root: 1 route, 2 repair, 3 gate, 4 agent, 5 loop; its body is the step #0
    RunnerOp op;
    NodeId held;      // #0 the body step or #1 the root
    NodeId cancelled; // the node reported cancelled
    // Steps counted by the executor when the run ends.
    std::uint64_t steps;
    bool decision; // a runner decision, so the tie can be played
};

// Builds a two-node flow per kind: step #0, then the root #1. The gate uses #0 as both body and
// on_deny, and the agent ignores #0 since it runs its own step definition.
std::shared_ptr<const CompiledFlow> flow_for(int kind) {
    Sketch sketch;
    const NodeId body = sketch.step();
    NodeId root = 0;
    switch (kind) {
    case 1:
        root = sketch.route({{When::label("go"), body}});
        break;
    case 2:
        root = sketch.repair(body, 3);
        break;
    case 3:
        root = sketch.gate(body, body);
        break;
    case 4:
        root = sketch.agent(3);
        break;
    default:
        root = sketch.loop(body, 3);
        break;
    }
    return sketch.finish(root);
}

class CancelEachWait : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelEachWait, EndsCancelledAtTheWaitingNode) {
    const CancelCase &c = GetParam();
    for (const bool tie : {false, true}) {
        // A tie only makes sense when the held call is a decision that can answer.
        if (tie && !c.decision)
            continue;
        SCOPED_TRACE(tie ? "tie" : "token first");
        FlowRun run(flow_for(c.kind));
        run.runner->hold(c.op, c.held);
        boost::asio::io_context ctx;
        auto done = testing::spawn(ctx, Executor::run(run.executor, run.root));
        // Runs the context until nothing more is ready, leaving the run parked on the held call.
        testing::settle(ctx);
        ASSERT_FALSE(done->done);
        ASSERT_EQ(run.runner->calls(c.op, c.held), 1u);
        // Releasing first lets the decision answer in the same instant as the cancel; the
        // expectations below are the same, so the token wins.
        if (tie)
            run.runner->release(c.op, c.held);
        run.root.cancel();
        ctx.run();
        ASSERT_TRUE(done->done);
        ASSERT_TRUE(done->value);
        ASSERT_FALSE(*done->value);
        EXPECT_EQ(done->value->error(), RunError(RunError::Cancelled{c.cancelled}));
        EXPECT_TRUE(run.ledger->notes().empty());
        EXPECT_EQ(run.executor->steps(), c.steps);
        // Still one call: the cancelled kind neither retried nor started its next try.
        EXPECT_EQ(run.runner->calls(c.op, c.held), 1u);
        // Every node's account was settled, the run's last.
        const auto settlements = run.ledger->settlements();
        ASSERT_FALSE(settlements.empty());
        EXPECT_EQ(settlements.back().owner, StepId(run.compiled->plan.digest));
    }
}

// Body waits hold Execute on step #0, which is then reported; decisions hold on the root #1, which
// is reported. Steps are 0 where only the decision ran and 1 where one body or turn step had run.
INSTANTIATE_TEST_SUITE_P(
    Decisions, CancelEachWait,
    ::testing::Values(CancelCase{"route_decision", 1, RunnerOp::Route, 1, 1, 0, true},
                      CancelCase{"repair_body", 2, RunnerOp::Execute, 0, 0, 1, false},
                      CancelCase{"repair_verdict", 2, RunnerOp::Verdict, 1, 1, 1, true},
                      CancelCase{"gate_approval", 3, RunnerOp::Approve, 1, 1, 0, true},
                      CancelCase{"agent_turn", 4, RunnerOp::Execute, 1, 1, 1, false},
                      CancelCase{"agent_judge", 4, RunnerOp::Judge, 1, 1, 1, true},
                      CancelCase{"loop_body", 5, RunnerOp::Execute, 0, 0, 1, false},
                      CancelCase{"loop_judge", 5, RunnerOp::Judge, 1, 1, 1, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The retry kinds paced by hand on one thread: each try waits on its decision, and the next
// try starts only once that decision has answered.
struct PacedCase {
    const char *name;
    int kind; // as in flow_for
    RunnerOp op;
    bool notes; // one note per answered decision
};
class PacedTries : public ::testing::TestWithParam<PacedCase> {};

// Two failed decisions then a pass give three tries; each decision is held on the root and
// released one at a time.
TEST_P(PacedTries, NextTryStartsOnlyAfterTheDecision) {
    const PacedCase &c = GetParam();
    MockScript script;
    script.verdicts = verdicts({Verdict::fail("first"), Verdict::fail("second")});
    FlowRun run(flow_for(c.kind), script);
    const NodeId root = 1;
    run.runner->hold(c.op, root);
    boost::asio::io_context ctx;
    auto done = testing::spawn(ctx, Executor::run(run.executor, run.root));
    for (std::uint64_t i = 1; i <= 3; ++i) {
        // After settling, try i's step is done and its decision is parked, so counts equal i.
        testing::settle(ctx);
        ASSERT_FALSE(done->done);
        EXPECT_EQ(run.runner->calls(c.op, root), i);
        EXPECT_EQ(run.executor->steps(), i);
        EXPECT_EQ(run.ledger->len(), 7 * i); // the try's step is over before its decision
        // Agent and loop write one note per answered judge, so i - 1 notes so far; repair verdicts
        // are unsigned and write none.
        EXPECT_EQ(run.ledger->notes().size(), c.notes ? i - 1 : 0);
        run.runner->release(c.op, root);
        // The last release is not re-held, letting the third, passing decision finish the run.
        if (i < 3)
            run.runner->hold(c.op, root);
    }
    ctx.run();
    ASSERT_TRUE(done->done && done->value);
    ASSERT_TRUE(*done->value) << (*done->value).error().message();
    EXPECT_EQ(run.ledger->notes().size(), c.notes ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Decisions, PacedTries,
                         ::testing::Values(PacedCase{"repair", 2, RunnerOp::Verdict, false},
                                           PacedCase{"agent", 4, RunnerOp::Judge, true},
                                           PacedCase{"loop", 5, RunnerOp::Judge, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Gate, NoteIsWrittenBeforeTheChildStarts) {
    Sketch sketch;
    const NodeId body = sketch.step(), on_deny = sketch.step();
    const NodeId gate = sketch.gate(body, on_deny);
    FlowRun run(sketch.finish(gate));
    // Holding both the approval and the body's proposal freezes the run on each side of the note.
    run.runner->hold(RunnerOp::Approve, gate);
    run.runner->hold(RunnerOp::Propose, body);
    boost::asio::io_context ctx;
    auto done = testing::spawn(ctx, Executor::run(run.executor, run.root));
    testing::settle(ctx);
    // While approval is held, no note exists and the body has not been proposed.
    EXPECT_TRUE(run.ledger->notes().empty());
    EXPECT_EQ(run.runner->calls(RunnerOp::Propose, body), 0u);
    run.runner->release(RunnerOp::Approve, gate);
    testing::settle(ctx);
    // Once approval answers, the note is written and the body is proposed in the same settle,
    // showing the note precedes the child.
    EXPECT_EQ(run.ledger->notes().size(), 1u);
    EXPECT_EQ(run.runner->calls(RunnerOp::Propose, body), 1u);
    EXPECT_FALSE(done->done);
    run.runner->release(RunnerOp::Propose, body);
    ctx.run();
    ASSERT_TRUE(done->done && done->value && *done->value);
}

// seq[route to #0, repair(#1, 3), gate(#2, #3), agent(3), loop(#4, 3)], every node with a token
// allowance of its own, so that an account that is never given back shows at the root.
std::shared_ptr<const CompiledFlow> every_kind() {
    // Steps take nodes #0 to #4, the decision kinds #5 to #9 and the seq root #10.
    Sketch sketch;
    const NodeId routed = sketch.step(), repaired = sketch.step(), approved = sketch.step();
    const NodeId denied = sketch.step(), looped = sketch.step();
    const NodeId route = sketch.route({{When::label("go"), routed}});
    const NodeId repair = sketch.repair(repaired, 3);
    const NodeId gate = sketch.gate(approved, denied);
    const NodeId agent = sketch.agent(3);
    const NodeId loop = sketch.loop(looped, 3);
    const NodeId root = sketch.seq({route, repair, gate, agent, loop});
    // Steps (n <= 4) get 10 tokens and decision nodes 40; each is charged separately, so a leaked
    // allowance would show as an unreturned amount at the root.
    for (NodeId n = 0; n < root; ++n)
        sketch.node(n).budget.tokens = n <= looped ? 10 : 40;
    sketch.node(root).budget.tokens = 500;
    auto compiled = sketch.finish(root);
    // The flow's own budget is set after finish() by casting away const on the shared result.
    std::const_pointer_cast<CompiledFlow>(compiled)->flow.budget.tokens = 1000;
    return compiled;
}

MockScript every_kind_script() {
    MockScript script;
    // A 100 microsecond delay per mock call gives the random cancellations something to interrupt.
    script.delay = Duration{0, 100'000};
    script.cost.tokens_in = 1;
    // repair: 2 attempts; agent: 2 turns; loop: 3 iterations.
    script.verdicts = verdicts({Verdict::fail("r"), Verdict::pass(), Verdict::fail("a"),
                                Verdict::pass(), Verdict::fail("l1"), Verdict::fail("l2")});
    return script;
}

// What holds after every run, finished or cancelled: the chain is whole, every admitted step
// ended, no runner call is in flight, every permit is back and every node's allowance went
// back to the run's account.
void expect_settled(const FlowRun &run) {
    // The chain must verify even after a cancellation.
    const auto records = run.ledger->records();
    EXPECT_TRUE(verify_chain(records));
    std::size_t admitted = 0, ended = 0;
    for (const Record &r : records) {
        admitted += !r.from ? 1 : 0;
        // Every admission must reach Committed or Rejected; a step cut off mid-way would leave
        // admitted above ended.
        ended += r.to == StepState::Committed || r.to == StepState::Rejected ? 1 : 0;
    }
    EXPECT_EQ(admitted, ended);
    // No proposal or execution from the mock may still be live after the run.
    EXPECT_EQ(run.decisions->mock().executions().live, 0u);
    EXPECT_EQ(run.decisions->mock().proposals().live, 0u);
    const Backpressure &pacing = *run.executor->backpressure();
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(pacing.semaphores[i].available(), pacing.sizes[i]);
    const auto settlements = run.ledger->settlements();
    ASSERT_FALSE(settlements.empty());
    const Settlement &last = settlements.back();
    EXPECT_EQ(last.owner, StepId(run.compiled->plan.digest));
    const Dimension tokens = Dimension::Tokens;
    // A run cancelled before its first charge has spent nothing, and records no amount.
    ASSERT_TRUE(last.returned[tokens] && last.reserved[tokens]);
    // The root returns what it reserved minus what it spent, e.g. 1000 reserved and 9 spent
    // returns 991; a missing actual counts as zero.
    EXPECT_EQ(*last.returned[tokens], *last.reserved[tokens] - last.actual[tokens].value_or(0));
}

TEST(EightThreads, EveryKindRunsToTheSameEnd) {
    const auto compiled = every_kind();
    RunTime rt(8);
    for (int i = 0; i < 20; ++i) {
        // Twenty runs on eight threads must all end the same way: 1 route arm + 2 repair + 1 gate
        // + 2 agent + 3 loop steps = 9 steps at one token each.
        FlowRun run(compiled, every_kind_script());
        auto outcome = rt.block_on(Executor::run(run.executor, run.root));
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->steps, 9u);
        EXPECT_EQ(outcome->spent[Dimension::Tokens], 9u);
        std::vector<std::string> details;
        for (const Note &note : run.ledger->notes())
            details.push_back(note.detail);
        // Notes come in flow order despite the threads; the repair writes none since its verdicts
        // are unsigned.
        EXPECT_EQ(details, (std::vector<std::string>{"approved by mock-approver", "a",
                                                     "the stop condition held", "l1", "l2",
                                                     "the condition held"}));
        expect_settled(run);
    }
}

TEST(EightThreads, CancelledAtRandomMomentsLeavesNothingBehind) {
    const auto compiled = every_kind();
    RunTime rt(8);
    testing::Rng rng{0xdec1'5100};
    int cancelled = 0;
    for (int i = 0; i < 40; ++i) {
        FlowRun run(compiled, every_kind_script());
        // The delay is drawn below 4000 microseconds from a seeded generator, so runs repeat the
        // same delays.
        const auto after = std::chrono::microseconds(rng.below(4000));
        CancelToken root = run.root;
        // The token is copied into the thread so it can cancel while block_on runs the flow.
        std::thread canceller([root, after] {
            std::this_thread::sleep_for(after);
            root.cancel();
        });
        auto outcome = rt.block_on(Executor::run(run.executor, run.root));
        canceller.join();
        // A cancel that lands after the run finished leaves a successful outcome, which is
        // allowed; only failures must be cancellations.
        if (!outcome) {
            EXPECT_EQ(outcome.error().class_text(), "cancelled") << outcome.error().message();
            ++cancelled;
        }
        expect_settled(run);
    }
    // At least one of the forty runs must have been cut short, or the test proved nothing about
    // cancellation.
    EXPECT_GT(cancelled, 0);
}

// What each step and decision of a run was told of its try: the attempt its request or its
// decision carried (none outside an agent, loop or repair).
class AttemptRunner final : public ForwardingRunner {
public:
    // One entry per proposal or decision, with the attempt it was told of, or none.
    struct Told {
        RunnerOp op;
        std::optional<Attempt> attempt;
    };
    using ForwardingRunner::ForwardingRunner;
    std::vector<Told> told() const {
        std::lock_guard hold(mutex_);
        return told_;
    }
    // A step's attempt arrives on its request.
    RunOp<Proposal> propose(StepRequest request) override {
        see(RunnerOp::Propose, request.attempt);
        return ForwardingRunner::propose(request);
    }
    // A decision's attempt arrives through `deciding`, which may hold none.
    RunOp<Evidence> verdict_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                               const CheckerRef &verifier, NodeId node,
                               std::uint32_t attempt) override {
        see(RunnerOp::Verdict, deciding.attempt.get());
        return ForwardingRunner::verdict_in(deciding, outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                             const CheckerRef &condition, NodeId node, std::uint32_t turn,
                             std::uint32_t max) override {
        see(RunnerOp::Judge, deciding.attempt.get());
        return ForwardingRunner::judge_in(deciding, outputs, run, condition, node, turn, max);
    }

private:
    // Copies the attempt so later changes by the executor cannot alter what was recorded.
    void see(RunnerOp op, const Attempt *attempt) {
        std::lock_guard hold(mutex_);
        told_.push_back(Told{op, attempt ? std::optional<Attempt>(*attempt) : std::nullopt});
    }
    mutable std::mutex mutex_;
    std::vector<Told> told_;
};

TEST(Attempts, EachTryIsToldItsNumberAndWhyTheTriesBeforeItFailed) {
    // Three tries of each retrying kind: the first two rejected with their own reasons, the
    // third passed. Each try's step and its decision are told the try's number, its node, the
    // series they share, and every earlier rejection, oldest first; a plain step before the
    // retrying node is told of no try.
    enum class Kind { Agent, Loop, Repair };
    for (const Kind kind : {Kind::Agent, Kind::Loop, Kind::Repair}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Sketch sketch;
        const NodeId first = sketch.step();
        NodeId retrying = 0;
        // Agent and loop decide by judge; repair switches to its verifier's verdict.
        RunnerOp decision = RunnerOp::Judge;
        switch (kind) {
        case Kind::Agent:
            retrying = sketch.agent(3);
            break;
        case Kind::Loop:
            retrying = sketch.loop(sketch.step(), 3);
            break;
        case Kind::Repair:
            retrying = sketch.repair(sketch.step(), 3);
            decision = RunnerOp::Verdict;
            break;
        }
        const NodeId root = sketch.seq({first, retrying});
        MockScript script;
        // A fail, an inconclusive, then a pass: three tries, with the first two rejections carried
        // to later tries.
        script.verdicts =
            verdicts({Verdict::fail("cites shop/utils.py, which does not exist"),
                      Verdict::inconclusive("the summary is cut short"), Verdict::pass()});
        auto compiled = sketch.finish(root);
        auto runner = std::make_shared<AttemptRunner>(std::make_shared<MockRunner>(script));
        auto ledger = std::make_shared<MemoryLedger>();
        auto [executor, token] = Executor::build(compiled, runner, ledger, {2, 2, 2});
        auto outcome = testing::run_sync(Executor::run(executor, token));
        ASSERT_TRUE(outcome) << outcome.error().message();

        const std::vector<Attempt::Ended> rejected{
            {"fail", "cites shop/utils.py, which does not exist"},
            {"inconclusive", "the summary is cut short"}};
        const auto told = runner->told();
        // The plain step, then per try its step's proposal and the decision on it.
        ASSERT_EQ(told.size(), 7u);
        EXPECT_EQ(told[0].op, RunnerOp::Propose);
        EXPECT_FALSE(told[0].attempt);
        // The series id is taken from try 1 and every try of the node must share it.
        const Digest series = told[1].attempt ? told[1].attempt->series : Digest();
        for (std::uint32_t number = 1; number <= 3; ++number) {
            SCOPED_TRACE(number);
            // Try n is told of the n - 1 rejections before it, e.g. try 3 of both, oldest first.
            const std::vector<Attempt::Ended> earlier(rejected.begin(),
                                                      rejected.begin() + (number - 1));
            // Entries 2n - 1 and 2n are try n's proposal and its decision.
            for (const auto &[op, attempt] : {told[2 * number - 1], told[2 * number]}) {
                ASSERT_TRUE(attempt);
                EXPECT_EQ(attempt->node, retrying);
                EXPECT_EQ(attempt->number, number);
                EXPECT_EQ(attempt->series, series);
                EXPECT_EQ(attempt->earlier, earlier);
            }
            EXPECT_EQ(told[2 * number - 1].op, RunnerOp::Propose);
            EXPECT_EQ(told[2 * number].op, decision);
        }
    }
}

TEST(Attempts, ATryThatFailedBeforeItWasJudgedIsToldAsAnError) {
    // A repair whose body's check rejects it: the try fails before the verifier sees it, and the
    // next try is told so, with the step's failure as the reason.
    Sketch sketch;
    const NodeId body = sketch.step();
    const NodeId repair = sketch.repair(body, 2);
    MockScript script;
    // Both tries are rejected by their own check, so the verifier is never asked and the repair
    // fails after its bound of 2.
    script.fail_check = {body};
    auto runner = std::make_shared<AttemptRunner>(std::make_shared<MockRunner>(script));
    auto [executor, token] =
        Executor::build(sketch.finish(repair), runner, std::make_shared<MemoryLedger>(), {2, 2, 2});
    auto outcome = testing::run_sync(Executor::run(executor, token));
    ASSERT_FALSE(outcome);
    const auto told = runner->told();
    // Only the two proposals are recorded; with no verdict there is no decision entry.
    ASSERT_EQ(told.size(), 2u); // two proposals, no verdict
    ASSERT_TRUE(told[1].attempt);
    EXPECT_EQ(told[1].attempt->number, 2u);
    ASSERT_EQ(told[1].attempt->earlier.size(), 1u);
    // A try that failed before any verdict is recorded with "error" and the step's failure text as
    // its reason.
    EXPECT_EQ(told[1].attempt->earlier[0].verdict, "error");
    EXPECT_NE(told[1].attempt->earlier[0].reason.find("mock check failed at node"),
              std::string::npos)
        << told[1].attempt->earlier[0].reason;
}

} // namespace
} // namespace qm
