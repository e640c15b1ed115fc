// tests/runtime/concurrent_test.cpp: par, map_dyn, quorum and race end to end against the mock
// runner: outputs in completion order, notes, failure classes, and no branch outliving its node.
#include "runtime/exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "core/cbor.h"
#include "runtime/forwarding_runner.h"
#include "runtime/mock.h"
#include "runtime/outcome.h"
#include "runtime/run_time.h"
#include "tests/support/async.h"
#include "tests/support/flows.h"
#include "tests/support/held_runner.h"
#include "tests/support/rng.h"
#include "tests/support/run_sync.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

using testing::FlowSketch;
using testing::HeldRunner;
using testing::RunnerOp;
using testing::settle;
using testing::side_by_side;

// A runner that forwards to `inner`, except that a step listed in `answers` condenses to that
// text (so that chosen branches agree) and, when `tally` is set, a vote answers with that kind.
class ShapedRunner final : public ForwardingRunner {
public:
    using ForwardingRunner::ForwardingRunner;
    std::map<NodeId, std::string> answers;
    std::optional<EvidenceKind> tally;

    void fmt(std::string &sink) const override { sink += "ShapedRunner"; }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        auto condensed = co_await inner().condense(request, std::move(execution));
        if (condensed)
            if (auto it = answers.find(request.node); it != answers.end())
                condensed->payload = Payload::inline_value(cbor::Value::text(it->second));
        co_return condensed;
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        auto voted = co_await inner().vote(std::move(digests), run, node, n, k, agreed);
        if (voted && tally)
            voted->kind = *tally;
        co_return voted;
    }
};

// Forwards to `inner` and counts the step operations in flight per semaphore (0 propose, 1
// execute, 2 condense and check together) with their peaks. Each such call waits at its
// semaphore's gate, which stays shut until the test opens it; every call is counted from its
// start to its end, the wait included. Safe from any thread.
class CountingRunner final : public ForwardingRunner {
public:
    using ForwardingRunner::ForwardingRunner;

    void open(std::size_t kind) { gates_[kind].cancel(); }
    // Waits until `n` calls of `kind` are in flight at once; false after a minute without.
    bool wait_for_live(std::size_t kind, std::uint64_t n) {
        std::unique_lock hold(mutex_);
        return changed_.wait_for(hold, std::chrono::minutes(1), [&] { return live_[kind] == n; });
    }
    std::uint64_t live(std::size_t kind) const {
        std::lock_guard hold(mutex_);
        return live_[kind];
    }
    std::uint64_t peak(std::size_t kind) const {
        std::lock_guard hold(mutex_);
        return peak_[kind];
    }

    void fmt(std::string &sink) const override { sink += "CountingRunner"; }
    RunOp<Proposal> propose(StepRequest request) override {
        co_await enter(0);
        auto answer = co_await inner().propose(request);
        leave(0);
        co_return answer;
    }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        co_await enter(1);
        auto answer = co_await inner().execute(request, proposal, authority);
        leave(1);
        co_return answer;
    }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        co_await enter(2);
        auto answer = co_await inner().condense(request, std::move(execution));
        leave(2);
        co_return answer;
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        co_await enter(2);
        auto answer = co_await inner().check(request, condensate);
        leave(2);
        co_return answer;
    }

private:
    boost::asio::awaitable<void> enter(std::size_t kind) {
        {
            std::lock_guard hold(mutex_);
            peak_[kind] = std::max(peak_[kind], ++live_[kind]);
        }
        changed_.notify_all();
        co_await gates_[kind].wait();
    }
    void leave(std::size_t kind) {
        {
            std::lock_guard hold(mutex_);
            --live_[kind];
        }
        changed_.notify_all();
    }

    const std::array<CancelToken, 3> gates_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::uint64_t, 3> live_{}; // guarded by mutex_
    std::array<std::uint64_t, 3> peak_{}; // guarded by mutex_
};

// A MemoryLedger that also keeps one list of everything in the order it arrived, so that a test
// can tell whether a branch's records came before its node's settlement.
class OrderedLedger final : public Ledger {
public:
    struct Entry {
        enum { Write, Settle, Note } what;
        StepId step; // the record's step, the settlement's owner, the note's owner
        NodeId node = 0;
        std::optional<StepState> to;
    };

    void fmt(std::string &sink) const override { sink += "OrderedLedger"; }
    std::optional<RunId> run() const override { return std::nullopt; }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) override {
        std::lock_guard hold(mutex_);
        log_.push_back(Entry{Entry::Write, t.step, t.node, t.to});
        co_return inner.append(std::move(t));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override {
        std::lock_guard hold(mutex_);
        log_.push_back(Entry{Entry::Settle, s.owner, 0, std::nullopt});
        co_return inner.append(std::move(s));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override {
        std::lock_guard hold(mutex_);
        log_.push_back(Entry{Entry::Note, n.owner, n.node, std::nullopt});
        co_return inner.append(std::move(n));
    }
    std::vector<Entry> log() const {
        std::lock_guard hold(mutex_);
        return log_;
    }
    // Where `owner`'s settlement is in the log; the log's size when it is not there.
    std::size_t settled_at(const StepId &owner) const {
        std::lock_guard hold(mutex_);
        for (std::size_t i = 0; i < log_.size(); ++i)
            if (log_[i].what == Entry::Settle && log_[i].step == owner)
                return i;
        return log_.size();
    }
    // The last entry written for a step of `node`; the log's size when there is none.
    std::size_t last_write_at(NodeId node) const {
        std::lock_guard hold(mutex_);
        std::size_t at = log_.size();
        for (std::size_t i = 0; i < log_.size(); ++i)
            if (log_[i].what == Entry::Write && log_[i].node == node)
                at = i;
        return at;
    }

    MemoryLedger inner;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> log_;
};

// Forwards to `inner`, except that the execute of a node in `deaf` first waits until the test
// opens the gate, and goes on waiting when whoever awaits it is cancelled (a tool that finishes
// what it started); once let go, a node in `panics` raises a fatal error instead of answering.
class DeafRunner final : public ForwardingRunner {
public:
    using ForwardingRunner::ForwardingRunner;
    std::set<NodeId> deaf;
    std::set<NodeId> panics;

    void open() { gate_.cancel(); }
    // Deaf executes that have started and not yet been let go.
    std::size_t waiting() const { return waiting_.load(); }

    void fmt(std::string &sink) const override { sink += "DeafRunner"; }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        if (deaf.contains(request.node)) {
            ++waiting_;
            co_await wait_ignoring_cancellation(gate_);
            --waiting_;
            if (panics.contains(request.node))
                throw FatalError(
                    fmt::format("the tool at node {} lost its state", node_id_text(request.node)));
        }
        co_return co_await inner().execute(request, proposal, authority);
    }

private:
    CancelToken gate_;
    std::atomic<std::size_t> waiting_{0};
};

using Outcome = expected<RunOutcome, RunError>;

// One run of a sketched flow on a one-thread context, with calls the test holds and releases.
struct HeldRun {
    std::shared_ptr<OrderedLedger> ledger = std::make_shared<OrderedLedger>();
    std::shared_ptr<MockRunner> mock;
    std::shared_ptr<ShapedRunner> shaped;
    std::shared_ptr<DeafRunner> deaf;
    std::shared_ptr<HeldRunner> held;
    std::shared_ptr<const CompiledFlow> compiled;
    Executor::Ptr executor;
    CancelToken root;
    boost::asio::io_context ctx;
    std::shared_ptr<testing::Spawned<Outcome>> done;
    // How many entries the ledger held when the run ended, returning or throwing.
    std::shared_ptr<std::optional<std::size_t>> ended_at =
        std::make_shared<std::optional<std::size_t>>();

    explicit HeldRun(std::shared_ptr<const CompiledFlow> flow, MockScript script = {},
                     std::map<NodeId, std::string> answers = {})
        : mock(std::make_shared<MockRunner>(std::move(script))),
          shaped(std::make_shared<ShapedRunner>(mock)), deaf(std::make_shared<DeafRunner>(shaped)),
          held(std::make_shared<HeldRunner>(deaf)), compiled(side_by_side(std::move(flow))) {
        shaped->answers = std::move(answers);
        std::tie(executor, root) = Executor::build(compiled, held, ledger, {16, 16, 16});
    }
    void start() {
        done = testing::spawn(ctx, watched(Executor::run(executor, root), ledger, ended_at));
        settle(ctx);
    }
    static boost::asio::awaitable<Outcome> watched(boost::asio::awaitable<Outcome> run,
                                                   std::shared_ptr<OrderedLedger> ledger,
                                                   std::shared_ptr<std::optional<std::size_t>> at) {
        try {
            Outcome outcome = co_await std::move(run);
            *at = ledger->log().size();
            co_return outcome;
        } catch (...) {
            *at = ledger->log().size();
            throw;
        }
    }
    void release(RunnerOp op, NodeId node) {
        held->release(op, node);
        settle(ctx);
    }
    bool finished() const { return done && done->done; }
    const Outcome &outcome() const {
        if (!done || !done->done || !done->value)
            throw std::logic_error("the run has not finished");
        return *done->value;
    }
    const Outcome &go() {
        start();
        ctx.run();
        return outcome();
    }
    StepId id(NodeId node) const { return node_step_id(compiled->plan.digest, node); }
    bool permits_all_back() const {
        const Backpressure &bp = *executor->backpressure();
        for (std::size_t i = 0; i < 3; ++i)
            if (bp.semaphores[i].available() != bp.sizes[i])
                return false;
        return true;
    }
    // The states the steps of `node` reached, in the order they were written.
    std::vector<StepState> states_of(NodeId node) const {
        std::vector<StepState> states;
        for (const Record &r : ledger->inner.records())
            if (r.node == node)
                states.push_back(r.to);
        return states;
    }
    // The notes of the nodes' decisions, without those of failed branches.
    std::vector<Note> notes() const {
        std::vector<Note> decided;
        for (Note &n : ledger->inner.notes())
            if (!std::holds_alternative<NoteEvent::BranchFailed>(n.event.value))
                decided.push_back(std::move(n));
        return decided;
    }
    // The notes of branches that failed, in the order written.
    std::vector<Note> failed_branches() const {
        std::vector<Note> failed;
        for (Note &n : ledger->inner.notes())
            if (std::holds_alternative<NoteEvent::BranchFailed>(n.event.value))
                failed.push_back(std::move(n));
        return failed;
    }
    // The last record written for a step of `node`.
    Record last_of(NodeId node) const {
        Record last;
        for (const Record &r : ledger->inner.records())
            if (r.node == node)
                last = r;
        return last;
    }
};

// The mock's condensate payload for a step: its node id.
std::vector<Payload> payloads_of(std::initializer_list<NodeId> nodes) {
    std::vector<Payload> out;
    for (NodeId n : nodes)
        out.push_back(Payload::inline_value(cbor::Value::integer(n)));
    return out;
}
std::vector<Payload> payloads(const Outputs &outputs) {
    std::vector<Payload> out;
    for (const Condensate &c : outputs)
        out.push_back(c.payload);
    return out;
}

NodeId par(FlowSketch &sketch, std::vector<NodeId> branches, JoinPolicy join) {
    return sketch.add(NodeKind(kind::Par{std::move(branches), join}));
}
NodeId map_dyn(FlowSketch &sketch, NodeId producer, NodeId worker, std::uint16_t max,
               JoinPolicy join) {
    return sketch.add(NodeKind(kind::MapDyn{producer, worker, max, join}));
}
NodeId quorum(FlowSketch &sketch, std::vector<NodeId> branches, std::uint8_t n, std::uint8_t k) {
    return sketch.add(NodeKind(kind::Quorum{std::move(branches), n, k}));
}
NodeId race(FlowSketch &sketch, std::vector<NodeId> branches) {
    kind::Race r;
    r.branches = std::move(branches);
    r.accept.name = "accept";
    return sketch.add(NodeKind(std::move(r)));
}

constexpr StepState COMMITTED = StepState::Committed;
constexpr StepState REJECTED = StepState::Rejected;

TEST(Par, OutputsComeInCompletionOrderAndFailuresWaitForEveryBranch) {
    struct Case {
        JoinPolicy join;
        std::set<NodeId> fail;
        std::vector<NodeId> order; // the order the branches' executions are let go
        std::optional<std::string> error;
        std::vector<NodeId> outputs;
    };
    const std::vector<Case> cases{
        {JoinPolicy::All, {}, {1, 0, 2}, std::nullopt, {1, 0, 2}},
        // Branch 2 fails before branch 0: 2's failure, once branch 1 has ended too.
        {JoinPolicy::All,
         {0, 2},
         {2, 0, 1},
         "the runner failed at node #2: mock tool at node #2 exited non-zero",
         {}},
        {JoinPolicy::AllSettled, {1}, {2, 1, 0}, std::nullopt, {2, 0}},
        {JoinPolicy::AllSettled, {0, 1, 2}, {0, 1, 2}, std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.order));
        FlowSketch sketch;
        const NodeId a = sketch.step(), b = sketch.step(), d = sketch.step();
        const NodeId root = par(sketch, {a, b, d}, c.join);
        MockScript script;
        script.fail_tool = c.fail;
        HeldRun run(sketch.finish(root), script);
        for (NodeId n : {a, b, d})
            run.held->hold(RunnerOp::Execute, n);
        run.start();
        for (NodeId n : c.order) {
            EXPECT_FALSE(run.finished()); // nothing is decided before the last branch ends
            run.release(RunnerOp::Execute, n);
        }
        ASSERT_TRUE(run.finished());
        const Outcome &outcome = run.outcome();
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), *c.error);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message();
            std::vector<Payload> expected;
            for (NodeId n : c.outputs)
                expected.push_back(payloads_of({n})[0]);
            EXPECT_EQ(payloads(outcome->outputs), expected);
        }
        EXPECT_TRUE(run.permits_all_back());
    }
}

TEST(Par, FirstReturnsTheFirstSuccessAndLeavesNoBranchAlive) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step(), d = sketch.step();
    const NodeId root = par(sketch, {a, b, c, d}, JoinPolicy::First);
    MockScript script;
    script.fail_tool = {a};
    script.hang_at = {d}; // d never ends on its own
    HeldRun run(sketch.finish(root), script);
    for (NodeId n : {a, b, c})
        run.held->hold(RunnerOp::Execute, n);
    run.start();
    run.release(RunnerOp::Execute, a); // the first to end fails: the join waits on
    EXPECT_FALSE(run.finished());
    run.release(RunnerOp::Execute, b);
    ASSERT_TRUE(run.finished());
    const Outcome &outcome = run.outcome();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(payloads(outcome->outputs), payloads_of({b}));
    // c (held) and d (hung) were rejected as cancelled, and settled, before the par settled.
    for (NodeId n : {c, d}) {
        SCOPED_TRACE(n);
        ASSERT_FALSE(run.states_of(n).empty());
        EXPECT_EQ(run.states_of(n).back(), REJECTED);
        EXPECT_EQ(run.last_of(n).reason.value_or("?"), "cancelled");
        EXPECT_LT(run.ledger->last_write_at(n), run.ledger->settled_at(run.id(root)));
        EXPECT_LT(run.ledger->settled_at(run.id(n)), run.ledger->settled_at(run.id(root)));
    }
    EXPECT_TRUE(run.permits_all_back());
    EXPECT_EQ(run.mock->executions().live, 0u);

    // No branch succeeding is all_branches_failed.
    MockScript failing;
    failing.fail_tool = {a, b, c, d};
    HeldRun none(sketch.finish(root), failing);
    const Outcome &failed = none.go();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().class_text(), "all_branches_failed");
}

TEST(Par, FatalErrorsInNestedBranchesBecomePanickedAtTheBranch) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId wrapped = sketch.seq({c});
    const NodeId inner = par(sketch, {b, wrapped}, JoinPolicy::All);
    const NodeId root = par(sketch, {a, inner}, JoinPolicy::All);
    MockScript script;
    script.panic_at = {c};
    HeldRun run(sketch.finish(root), script);
    const Outcome &outcome = run.go();
    ASSERT_FALSE(outcome);
    // The panic inside the seq's step is reported at the branch the inner par spawned.
    EXPECT_EQ(outcome.error(),
              RunError(RunError::Panicked{wrapped, "mock runner panicked at node #2"}));
    EXPECT_EQ(run.states_of(a).back(), COMMITTED);
    EXPECT_EQ(run.states_of(b).back(), COMMITTED);
    EXPECT_TRUE(run.permits_all_back());

    // Under all_settled a panicked branch is dropped like any failure.
    FlowSketch settled;
    const NodeId x = settled.step(), y = settled.step();
    MockScript panic_y;
    panic_y.panic_at = {y};
    HeldRun other(settled.finish(par(settled, {x, y}, JoinPolicy::AllSettled)), panic_y);
    const Outcome &kept = other.go();
    ASSERT_TRUE(kept);
    EXPECT_EQ(payloads(kept->outputs), payloads_of({x}));
}

TEST(Par, TwoBranchesNamingOneNodeRunApartAndAreCancelledApart) {
    // s runs in the outer par and, at the same time, in the inner par(first), which cancels its
    // own s once t wins. The outer s must go on and commit.
    FlowSketch sketch;
    const NodeId s = sketch.step(), t = sketch.step();
    const NodeId inner = par(sketch, {s, t}, JoinPolicy::First);
    const NodeId root = par(sketch, {s, inner}, JoinPolicy::AllSettled);
    HeldRun run(sketch.finish(root));
    run.held->hold(RunnerOp::Execute, s);
    run.start();
    ASSERT_EQ(run.held->calls(RunnerOp::Execute, s), 2u); // both occurrences are executing
    EXPECT_FALSE(run.finished());
    // t has won the inner par: its s was cancelled, the outer s still waits.
    std::vector<StepId> ids;
    for (const Record &r : run.ledger->inner.records())
        if (r.node == s && std::find(ids.begin(), ids.end(), r.entry.step) == ids.end())
            ids.push_back(r.entry.step);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(run.states_of(s).back(), REJECTED);
    run.release(RunnerOp::Execute, s);
    ASSERT_TRUE(run.finished());
    const Outcome &outcome = run.outcome();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(payloads(outcome->outputs), payloads_of({t, s}));
    EXPECT_EQ(outcome->steps, 3u);
    // One occurrence committed, the other was rejected, each under its own id.
    std::map<StepId, StepState> last;
    for (const Record &r : run.ledger->inner.records())
        if (r.node == s)
            last[r.entry.step] = r.to;
    ASSERT_EQ(last.size(), 2u);
    std::multiset<StepState> ends;
    for (const auto &[id, state] : last)
        ends.insert(state);
    EXPECT_EQ(ends, (std::multiset<StepState>{COMMITTED, REJECTED}));
    EXPECT_TRUE(last.contains(run.id(s))); // the first occurrence keeps the node's own id
    EXPECT_TRUE(verify_chain(run.ledger->inner.records()));
}

// A node named by several branches, live beside map_dyn's workers of that same node in the same
// scope: a further occurrence's id is derived apart from a worker item's, so all of them are
// dispatched at once (every execute is held until all are in flight) and the run succeeds.
TEST(Concurrent, RepeatedNodesAndMapDynItemsNeverShareATicket) {
    enum class Beside { Par, Quorum, Race, InWorker };
    struct Shape {
        const char *name;
        Beside beside;        // what repeats w beside map_dyn(producer=par[a, a2], worker=w)
        std::size_t executes; // executes of w held at once
    };
    const Shape shapes[] = {
        {"par[map_dyn(w), w, w]", Beside::Par, 4},
        {"par[map_dyn(w), quorum[w, w]]", Beside::Quorum, 4},
        {"par[map_dyn(w), race[w, w]]", Beside::Race, 4},
        {"map_dyn(worker=par[w, w, map_dyn(w)])", Beside::InWorker, 8},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.name);
        FlowSketch sketch;
        const NodeId w = sketch.step(), a = sketch.step(), a2 = sketch.step();
        const NodeId fan =
            map_dyn(sketch, par(sketch, {a, a2}, JoinPolicy::All), w, 2, JoinPolicy::All);
        NodeId root = 0;
        switch (shape.beside) {
        case Beside::Par:
            root = par(sketch, {fan, w, w}, JoinPolicy::All);
            break;
        case Beside::Quorum:
            root = par(sketch, {fan, quorum(sketch, {w, w}, 2, 1)}, JoinPolicy::All);
            break;
        case Beside::Race:
            root = par(sketch, {fan, race(sketch, {w, w})}, JoinPolicy::All);
            break;
        case Beside::InWorker: {
            // Each outer item runs w twice beside the inner map_dyn's items, in its own scope.
            const NodeId b = sketch.step(), b2 = sketch.step();
            const NodeId worker = par(sketch, {w, w, fan}, JoinPolicy::All);
            root =
                map_dyn(sketch, par(sketch, {b, b2}, JoinPolicy::All), worker, 2, JoinPolicy::All);
            break;
        }
        }
        HeldRun run(sketch.finish(root));
        run.held->hold(RunnerOp::Execute, w);
        run.start();
        EXPECT_EQ(run.held->calls(RunnerOp::Execute, w), shape.executes);
        EXPECT_FALSE(run.finished());
        run.release(RunnerOp::Execute, w);
        ASSERT_TRUE(run.finished());
        const Outcome &outcome = run.outcome();
        if (!outcome) {
            ADD_FAILURE() << outcome.error().message();
            continue;
        }
        std::set<StepId> ids;
        for (const Record &r : run.ledger->inner.records())
            if (r.node == w)
                ids.insert(r.entry.step);
        EXPECT_EQ(ids.size(), shape.executes);
        EXPECT_TRUE(run.permits_all_back());
    }
}

TEST(MapDyn, FansOutOneWorkerPerItemUpToItsCap) {
    struct Case {
        std::size_t items;
        std::uint16_t max;
        JoinPolicy join;
        std::optional<RunError> error;
    };
    const std::vector<Case> cases{
        {3, 3, JoinPolicy::All, std::nullopt},
        {3, 2, JoinPolicy::All, RunError(RunError::FanoutExceeded{5, 3, 2})},
        {0, 2, JoinPolicy::All, std::nullopt},
        {0, 2, JoinPolicy::First, RunError(RunError::AllBranchesFailed{5})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.items * 100 + c.max);
        FlowSketch sketch;
        const NodeId p0 = sketch.step(), p1 = sketch.step(), p2 = sketch.step();
        const NodeId worker = sketch.step();
        std::vector<NodeId> producers{p0, p1, p2};
        producers.resize(c.items);
        // A par of steps yields one item per step; an empty seq yields none.
        const NodeId producer = c.items ? par(sketch, producers, JoinPolicy::All) : sketch.seq({});
        const NodeId root = map_dyn(sketch, producer, worker, c.max, c.join);
        ASSERT_EQ(root, 5u);
        HeldRun run(sketch.finish(root));
        const Outcome &outcome = run.go();
        const auto notes = run.notes();
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_EQ(outcome->outputs.size(), c.items);
        }
        if (c.items > c.max) {
            EXPECT_TRUE(notes.empty());
            EXPECT_TRUE(run.states_of(worker).empty()); // no worker started
            continue;
        }
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].event, (NoteEvent{NoteEvent::FannedOut{c.items, c.max}}));
        EXPECT_EQ(notes[0].detail, fmt::format("the producer yielded {} item(s), within the {} the "
                                               "plan allows",
                                               c.items, c.max));
        EXPECT_EQ(notes[0].owner, run.id(root));
        // Each worker ran under its own id, with exactly its one item as context.
        std::set<StepId> ids;
        for (const Record &r : run.ledger->inner.records()) {
            if (r.node != worker)
                continue;
            ids.insert(r.entry.step);
            if (r.context)
                EXPECT_EQ(r.context->items().size(), 1u);
        }
        EXPECT_EQ(ids.size(), c.items);
        if (c.items) {
            const Scope top{CancelToken(), nullptr, run.compiled->plan.digest};
            EXPECT_TRUE(ids.contains(node_step_id(top.child_numbered(worker, 0).owner, worker)));
        }
    }
}

TEST(MapDyn, EachWorkerIsHandedTheItemOfItsPlace) {
    // The producer's items come in its branches' completion order (2, 0, 1); worker i admits
    // item i, whatever order the workers run in.
    FlowSketch sketch;
    const NodeId p0 = sketch.step(), p1 = sketch.step(), p2 = sketch.step();
    const NodeId worker = sketch.step();
    const NodeId root =
        map_dyn(sketch, par(sketch, {p0, p1, p2}, JoinPolicy::All), worker, 3, JoinPolicy::All);
    HeldRun run(sketch.finish(root));
    for (NodeId n : {p0, p1, p2})
        run.held->hold(RunnerOp::Execute, n);
    run.start();
    const NodeId order[] = {p2, p0, p1};
    for (NodeId n : order)
        run.release(RunnerOp::Execute, n);
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.outcome()) << run.outcome().error().message();
    // What each producer step made (the mock's raw output is the digest of the step's id), and
    // what each worker admitted.
    std::map<NodeId, Digest> made;
    std::map<StepId, Digest> admitted;
    for (const Record &r : run.ledger->inner.records()) {
        const auto &id = r.entry.step.digest().bytes();
        made[r.node] = Digest::of(std::span<const std::uint8_t>(id.data(), id.size()));
        if (r.node == worker && r.context && r.context->items().size() == 1)
            admitted[r.entry.step] = r.context->items()[0].digest;
    }
    ASSERT_NE(made.at(p0), made.at(p1)); // the items can be told apart
    const Scope top{CancelToken(), nullptr, run.compiled->plan.digest};
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const StepId id = node_step_id(top.child_numbered(worker, i).owner, worker);
        ASSERT_TRUE(admitted.contains(id));
        EXPECT_EQ(admitted.at(id), made.at(order[i]));
    }
}

TEST(MapDyn, AProducerFailureIsTheNodesFailure) {
    FlowSketch sketch;
    const NodeId producer = sketch.step(), worker = sketch.step();
    const NodeId root = map_dyn(sketch, producer, worker, 4, JoinPolicy::All);
    MockScript script;
    script.fail_tool = {producer};
    HeldRun run(sketch.finish(root), script);
    const Outcome &outcome = run.go();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().class_text(), "runner_error");
    EXPECT_TRUE(run.notes().empty());
}

TEST(MapDyn, ARefusedFannedOutNoteStartsNoWorker) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), worker = sketch.step();
    const NodeId root =
        map_dyn(sketch, par(sketch, {a, b}, JoinPolicy::All), worker, 2, JoinPolicy::All);
    auto compiled = sketch.finish(root);
    auto ledger = std::make_shared<testing::RefusingLedger>();
    ledger->refuse_notes = true;
    auto [executor, token] =
        Executor::build(compiled, std::make_shared<MockRunner>(), ledger, {4, 4, 4});
    const Outcome outcome = testing::run_sync(Executor::run(executor, token));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().class_text(), "illegal_transition");
    EXPECT_EQ(outcome.error().message(),
              testing::RefusingLedger::refused(node_step_id(compiled->plan.digest, root),
                                               StepState::Admitted)
                  .message());
    EXPECT_EQ(executor->steps(), 2u); // the producer's two steps, no worker
    for (const Record &r : ledger->inner.records())
        EXPECT_NE(r.node, worker);
}

TEST(Quorum, VotesInBranchOrderThenTheTally) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = quorum(sketch, {a, b, c}, 3, 2);
    MockScript script;
    script.fail_tool = {b};
    HeldRun run(sketch.finish(root), script, {{a, "x"}, {c, "x"}});
    for (NodeId n : {a, b, c})
        run.held->hold(RunnerOp::Execute, n);
    run.start();
    for (NodeId n : {c, b, a}) // completion order is not the notes' order
        run.release(RunnerOp::Execute, n);
    ASSERT_TRUE(run.finished());
    const Outcome &outcome = run.outcome();
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_EQ(outcome->outputs.size(), 1u);
    EXPECT_EQ(outcome->outputs[0].payload, Payload::inline_value(cbor::Value::text("x")));
    // The lower agreeing branch's outputs are returned.
    const StepId a_step = run.id(a);
    const auto &a_id = a_step.digest().bytes();
    EXPECT_EQ(outcome->outputs[0].raw,
              Digest::of(std::span<const std::uint8_t>(a_id.data(), a_id.size())));
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].event, (NoteEvent{NoteEvent::Voted{a, true}}));
    EXPECT_EQ(notes[0].detail, "produced an answer");
    EXPECT_EQ(notes[1].event, (NoteEvent{NoteEvent::Voted{b, false}}));
    EXPECT_EQ(notes[1].detail,
              "the runner failed at node #1: mock tool at node #1 exited non-zero");
    EXPECT_EQ(notes[2].event, (NoteEvent{NoteEvent::Voted{c, true}}));
    EXPECT_EQ(notes[3].event, (NoteEvent{NoteEvent::Tallied{3, 2, 2}}));
    EXPECT_EQ(notes[3].detail, "2 of 3 agreed, needing 2");
    ASSERT_TRUE(notes[3].evidence);
    EXPECT_EQ(notes[3].evidence->kind, EvidenceKind::quorum(3, 2));
    EXPECT_EQ(notes[3].evidence->inputs.size(), 2u); // the two agreeing raw digests
    for (const Note &n : notes)
        EXPECT_EQ(n.owner, run.id(root));
    // The failed vote's branch is on record with its class, before the votes.
    const auto failed = run.failed_branches();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].event, (NoteEvent{NoteEvent::BranchFailed{b, 1, "runner_error"}}));
    EXPECT_EQ(failed[0].detail, notes[1].detail);
    EXPECT_EQ(run.ledger->inner.notes().front(), failed[0]);
    EXPECT_TRUE(run.permits_all_back());
}

TEST(Quorum, TiesGoToTheGreaterDigestAndShortTalliesFail) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step(), d = sketch.step();
    const NodeId tie = quorum(sketch, {a, b, c, d}, 4, 2);
    // {a, d} say "p", {b, c} say "q": two groups of two.
    HeldRun run(sketch.finish(tie), {}, {{a, "p"}, {b, "q"}, {c, "q"}, {d, "p"}});
    const Outcome &outcome = run.go();
    ASSERT_TRUE(outcome) << outcome.error().message();
    auto digest_of = [](const char *text) {
        Condensate one;
        one.schema = {"mock.output", 1};
        one.payload = Payload::inline_value(cbor::Value::text(text));
        return outcomes_digest(std::vector{one}).value();
    };
    const std::string winner = digest_of("p") > digest_of("q") ? "p" : "q";
    EXPECT_EQ(outcome->outputs[0].payload, Payload::inline_value(cbor::Value::text(winner)));
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes[4].event, (NoteEvent{NoteEvent::Tallied{4, 2, 2}}));

    // Nobody agrees: k is not reached, and the tally is still written.
    HeldRun apart(sketch.finish(quorum(sketch, {a, b, c}, 3, 2)), {},
                  {{a, "1"}, {b, "2"}, {c, "3"}});
    const Outcome &short_of = apart.go();
    ASSERT_FALSE(short_of);
    EXPECT_EQ(short_of.error(), RunError(RunError::QuorumNotReached{5, 1, 3, 2}));
    EXPECT_EQ(apart.notes().size(), 4u);
}

TEST(Quorum, ATallyOfAnotherKindIsARunnerErrorWithoutTallied) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = quorum(sketch, {a, b, c}, 3, 2);
    for (const EvidenceKind kind : {EvidenceKind::deterministic(), EvidenceKind::quorum(3, 1)}) {
        HeldRun run(sketch.finish(root));
        run.shaped->tally = kind;
        const Outcome &outcome = run.go();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().class_text(), "runner_error");
        const auto notes = run.notes();
        ASSERT_EQ(notes.size(), 3u); // the votes only
        for (const Note &n : notes)
            EXPECT_TRUE(std::holds_alternative<NoteEvent::Voted>(n.event.value));
    }
    HeldRun deterministic(sketch.finish(root));
    deterministic.shaped->tally = EvidenceKind::deterministic();
    EXPECT_EQ(deterministic.go().error().message(),
              "the runner failed at node #3: the tally came back as Deterministic, and a quorum "
              "is evidence of kind Quorum with n 3 and k 2");
}

TEST(RaceNode, RejectedThenWinnerThenTheRestCancelled) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = race(sketch, {a, b, c});
    MockScript script;
    script.reject_branch = {b};
    HeldRun run(sketch.finish(root), script);
    for (NodeId n : {a, b, c})
        run.held->hold(RunnerOp::Execute, n);
    run.start();
    run.release(RunnerOp::Execute, b); // rejected
    EXPECT_FALSE(run.finished());
    run.release(RunnerOp::Execute, a); // passes; c is still running
    ASSERT_TRUE(run.finished());
    const Outcome &outcome = run.outcome();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(payloads(outcome->outputs), payloads_of({a}));
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].event, (NoteEvent{NoteEvent::Lost{b, LossReason::Rejected}}));
    EXPECT_EQ(notes[0].detail, "branch #1 was not accepted");
    EXPECT_EQ(notes[1].event, (NoteEvent{NoteEvent::Lost{c, LossReason::Cancelled}}));
    EXPECT_EQ(notes[1].detail, "another branch produced passing evidence first");
    EXPECT_EQ(notes[2].event, (NoteEvent{NoteEvent::Won{a}}));
    EXPECT_EQ(notes[2].detail, "branch #0 passed the accept check first");
    EXPECT_TRUE(notes[2].evidence && notes[2].evidence->verdict.is_pass());
    // The mock's unsigned rejection is no evidence the journal keeps (a signed one is, see the
    // race book's tests); the Lost notes carry none.
    EXPECT_FALSE(notes[0].evidence);
    EXPECT_FALSE(notes[1].evidence);
    EXPECT_EQ(run.states_of(c).back(), REJECTED);
    EXPECT_LT(run.ledger->last_write_at(c), run.ledger->settled_at(run.id(root)));
    EXPECT_EQ(run.held->calls(RunnerOp::Accept, c), 0u);
    EXPECT_TRUE(run.permits_all_back());
}

TEST(RaceNode, OneAcceptCheckAtATimeAndAnUntakenEndLosesAsCancelled) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = race(sketch, {a, b, c});
    MockScript script;
    script.hang_at = {c};
    HeldRun run(sketch.finish(root), script);
    for (NodeId n : {a, b})
        run.held->hold(RunnerOp::Execute, n);
    run.held->hold(RunnerOp::Accept, a);
    run.start();
    run.release(RunnerOp::Execute, a);
    ASSERT_EQ(run.held->calls(RunnerOp::Accept, a), 1u);
    // b ends while a's check is out: it is not looked at until that check has answered.
    run.release(RunnerOp::Execute, b);
    EXPECT_EQ(run.states_of(b).back(), COMMITTED);
    EXPECT_EQ(run.held->calls(RunnerOp::Accept, b), 0u);
    run.release(RunnerOp::Accept, a);
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.outcome()) << run.outcome().error().message();
    EXPECT_EQ(payloads(run.outcome()->outputs), payloads_of({a}));
    // a passed first, so b, ended but never taken, is still pending and loses as cancelled.
    EXPECT_EQ(run.held->calls(RunnerOp::Accept, b), 0u);
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].event, (NoteEvent{NoteEvent::Lost{b, LossReason::Cancelled}}));
    EXPECT_EQ(notes[1].event, (NoteEvent{NoteEvent::Lost{c, LossReason::Cancelled}}));
    EXPECT_EQ(notes[2].event, (NoteEvent{NoteEvent::Won{a}}));
    EXPECT_TRUE(run.permits_all_back());
}

TEST(RaceNode, EveryBranchFailingReportsTheLastFailure) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = race(sketch, {a, b, c});
    MockScript script;
    script.fail_tool = {a, b};
    script.panic_at = {c};
    HeldRun run(sketch.finish(root), script);
    for (NodeId n : {a, b, c})
        run.held->hold(RunnerOp::Execute, n);
    run.start();
    for (NodeId n : {b, a, c})
        run.release(RunnerOp::Execute, n);
    ASSERT_TRUE(run.finished());
    const Outcome &outcome = run.outcome();
    ASSERT_FALSE(outcome);
    // The panic is a loss but not a reason: the last RunError's text is.
    EXPECT_EQ(outcome.error(),
              RunError(RunError::RaceLost{
                  root, 3, "the runner failed at node #0: mock tool at node #0 exited non-zero"}));
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2].event, (NoteEvent{NoteEvent::Lost{c, LossReason::Failed}}));
    EXPECT_EQ(notes[2].detail, "mock runner panicked at node #2");
    // Each failed branch is on record with its class, in the order they ended.
    const auto failed = run.failed_branches();
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0].event, (NoteEvent{NoteEvent::BranchFailed{b, 1, "runner_error"}}));
    EXPECT_EQ(failed[1].event, (NoteEvent{NoteEvent::BranchFailed{a, 0, "runner_error"}}));
    EXPECT_EQ(failed[2].event, (NoteEvent{NoteEvent::BranchFailed{c, 2, "panicked"}}));
    EXPECT_EQ(failed[2].detail, "node #2 panicked: mock runner panicked at node #2");
}

TEST(RaceNode, ACancelledAcceptCheckEndsTheRaceAfterItsLostNotes) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = race(sketch, {a, b, c});
    MockScript script;
    script.hang_at = {b, c};
    HeldRun run(sketch.finish(root), script);
    run.held->hold(RunnerOp::Accept, a);
    run.start();
    ASSERT_EQ(run.held->calls(RunnerOp::Accept, a), 1u);
    run.root.cancel();
    run.ctx.run();
    ASSERT_TRUE(run.finished());
    ASSERT_FALSE(run.outcome());
    EXPECT_EQ(run.outcome().error(), RunError(RunError::Cancelled{root}));
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 2u); // b and c were still pending; no Won
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(notes[i].event,
                  (NoteEvent{NoteEvent::Lost{i == 0 ? b : c, LossReason::Cancelled}}));
        EXPECT_EQ(notes[i].detail, "the race ended on a failed accept check first");
    }
    EXPECT_TRUE(run.permits_all_back());
}

TEST(Quorum, ACancelledTallyWritesTheVotesButNoTally) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step();
    const NodeId root = quorum(sketch, {a, b}, 2, 1);
    HeldRun run(sketch.finish(root));
    run.held->hold(RunnerOp::Vote, root);
    run.start();
    ASSERT_EQ(run.held->calls(RunnerOp::Vote, root), 1u);
    run.root.cancel();
    run.ctx.run();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.outcome().error(), RunError(RunError::Cancelled{root}));
    const auto notes = run.notes();
    ASSERT_EQ(notes.size(), 2u);
    // Two different answers: each a group of one, the greater digest's the winning one.
    const auto first = std::get<NoteEvent::Voted>(notes[0].event.value);
    const auto second = std::get<NoteEvent::Voted>(notes[1].event.value);
    EXPECT_EQ(std::make_pair(first.branch, second.branch), std::make_pair(a, b));
    EXPECT_NE(first.agreed, second.agreed);
}

TEST(Concurrent, CancellingTheRunStopsEveryKindAndReturnsCancelled) {
    FlowSketch sketch;
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step(), d = sketch.step();
    const NodeId p = par(sketch, {a, b}, JoinPolicy::All);
    const NodeId q = quorum(sketch, {c, d}, 2, 1);
    const NodeId r = race(sketch, {a, c});
    const NodeId root = par(sketch, {p, q, r}, JoinPolicy::All);
    MockScript script;
    script.hang_at = {a, b, c, d};
    HeldRun run(sketch.finish(root), script);
    run.start();
    EXPECT_FALSE(run.finished());
    run.root.cancel();
    run.ctx.run();
    ASSERT_TRUE(run.finished());
    ASSERT_FALSE(run.outcome());
    EXPECT_EQ(run.outcome().error().class_text(), "cancelled");
    EXPECT_TRUE(run.permits_all_back());
    EXPECT_EQ(run.mock->executions().live, 0u);
}

// A run cancelled from above while the branches of its concurrent root run: the run is
// cancelled whatever the node's kind or join policy would have made of its branches' ends
// (all_settled dropped them and succeeded, first reported all_branches_failed, a race lost),
// and each branch is on record as cancelled.
TEST(Concurrent, ARunCancelledWhileItsBranchesRunIsCancelledUnderEveryPolicy) {
    enum class Kind { Par, MapDyn, Quorum, Race };
    struct Case {
        const char *name;
        Kind kind;
        JoinPolicy join;
    };
    const std::vector<Case> cases{
        {"par_all", Kind::Par, JoinPolicy::All},
        {"par_all_settled", Kind::Par, JoinPolicy::AllSettled},
        {"par_first", Kind::Par, JoinPolicy::First},
        {"map_dyn_all", Kind::MapDyn, JoinPolicy::All},
        {"map_dyn_all_settled", Kind::MapDyn, JoinPolicy::AllSettled},
        {"map_dyn_first", Kind::MapDyn, JoinPolicy::First},
        {"quorum", Kind::Quorum, JoinPolicy::All},
        {"race", Kind::Race, JoinPolicy::All},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId a = sketch.step(), b = sketch.step(), w = sketch.step();
        MockScript script;
        script.hang_at = {a, b, w};
        NodeId root = 0;
        std::size_t branches = 3;
        switch (c.kind) {
        case Kind::Par:
            root = par(sketch, {a, b, w}, c.join);
            break;
        case Kind::MapDyn:
            // Two items from a par of a and b, which answer; the two workers hang.
            script.hang_at = {w};
            root = map_dyn(sketch, par(sketch, {a, b}, JoinPolicy::All), w, 2, c.join);
            branches = 2;
            break;
        case Kind::Quorum:
            root = quorum(sketch, {a, b, w}, 3, 2);
            break;
        case Kind::Race:
            root = race(sketch, {a, b, w});
            break;
        }
        HeldRun run(sketch.finish(root), script);
        run.start();
        EXPECT_FALSE(run.finished());
        run.root.cancel();
        run.ctx.run();
        ASSERT_TRUE(run.finished());
        ASSERT_FALSE(run.outcome());
        // Under all the first branch to fail names itself; elsewhere the node is cancelled.
        EXPECT_EQ(run.outcome().error().class_text(), "cancelled");
        if (c.join != JoinPolicy::All || c.kind == Kind::Quorum || c.kind == Kind::Race)
            EXPECT_EQ(run.outcome().error(), RunError(RunError::Cancelled{root}));
        const auto failed = run.failed_branches();
        ASSERT_EQ(failed.size(), branches);
        std::set<std::uint32_t> places;
        for (const Note &n : failed) {
            const auto &event = std::get<NoteEvent::BranchFailed>(n.event.value);
            EXPECT_EQ(event.failure_class, "cancelled");
            EXPECT_EQ(n.node, root);
            EXPECT_EQ(n.owner, run.id(root));
            places.insert(event.index);
        }
        EXPECT_EQ(places.size(), branches);
        // Nothing is asked about what the stopped branches left: no tally, no accept check.
        EXPECT_EQ(run.held->calls(RunnerOp::Vote, root), 0u);
        for (NodeId n : {a, b, w})
            EXPECT_EQ(run.held->calls(RunnerOp::Accept, n), 0u);
        EXPECT_TRUE(run.permits_all_back());
        EXPECT_EQ(run.mock->executions().live, 0u);
    }
}

// Whatever a join policy makes of failed branches, each is on record with its place, class and
// text: under all_settled a run whose every branch failed succeeds, and says which failed.
TEST(Concurrent, EveryFailedBranchIsOnRecordWhateverThePolicyMadeOfIt) {
    struct Case {
        const char *name;
        bool map;
        JoinPolicy join;
        std::optional<std::string> failure_class;
    };
    const std::vector<Case> cases{
        {"par_all", false, JoinPolicy::All, "runner_error"},
        {"par_all_settled", false, JoinPolicy::AllSettled, std::nullopt},
        {"par_first", false, JoinPolicy::First, "all_branches_failed"},
        {"map_dyn_all_settled", true, JoinPolicy::AllSettled, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId a = sketch.step(), b = sketch.step(), w = sketch.step();
        MockScript script;
        const NodeId root =
            c.map ? map_dyn(sketch, par(sketch, {a, b}, JoinPolicy::All), w, 2, c.join)
                  : par(sketch, {a, b, w}, c.join);
        script.fail_tool = c.map ? std::set<NodeId>{w} : std::set<NodeId>{a, b, w};
        HeldRun run(sketch.finish(root), script);
        const Outcome &outcome = run.go();
        if (c.failure_class) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().class_text(), *c.failure_class);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_TRUE(outcome->outputs.empty());
        }
        std::set<std::pair<NodeId, std::uint32_t>> seen;
        for (const Note &n : run.failed_branches()) {
            const auto &event = std::get<NoteEvent::BranchFailed>(n.event.value);
            EXPECT_EQ(event.failure_class, "runner_error");
            EXPECT_EQ(n.detail,
                      fmt::format("the runner failed at node {}: mock tool at node {} exited "
                                  "non-zero",
                                  node_id_text(event.branch), node_id_text(event.branch)));
            EXPECT_EQ(n.node, root);
            seen.emplace(event.branch, event.index);
        }
        const std::set<std::pair<NodeId, std::uint32_t>> want =
            c.map ? std::set<std::pair<NodeId, std::uint32_t>>{{w, 0}, {w, 1}}
                  : std::set<std::pair<NodeId, std::uint32_t>>{{a, 0}, {b, 1}, {w, 2}};
        EXPECT_EQ(seen, want);
    }
}

// Flows over two steps a and b for the tests of a caller's cancellation.
enum class Shape { Par, Quorum, Race, MapDyn, ParFirst, Seq };
NodeId shaped_root(FlowSketch &sketch, Shape shape, NodeId a, NodeId b) {
    switch (shape) {
    case Shape::Par:
        return par(sketch, {a, b}, JoinPolicy::All);
    case Shape::Quorum:
        return quorum(sketch, {a, b}, 2, 1);
    case Shape::Race:
        return race(sketch, {a, b});
    case Shape::MapDyn: {
        // Producer p and q (a par), then a worker of a for each of their two outputs; b unused.
        const NodeId p = sketch.step(), q = sketch.step();
        return map_dyn(sketch, par(sketch, {p, q}, JoinPolicy::All), a, 2, JoinPolicy::All);
    }
    case Shape::ParFirst:
        return par(sketch, {a, b}, JoinPolicy::First);
    case Shape::Seq:
        break;
    }
    return sketch.seq({a});
}

TEST(Concurrent, TheRunSettlesLastAndEndsAfterWhateverItsCallerDoes) {
    // The coroutine awaiting the run is sent terminal cancellation while steps execute. Whatever
    // the run then meets, every account opened is settled exactly once, nothing is written
    // after the run has ended, and the run's own settlement is the last entry of the ledger.
    enum class Hold { None, Honours, Deaf, DeafThenPanics }; // the execute of a step
    enum class End { Aborted, Panicked, Succeeded };
    struct Case {
        const char *name;
        Shape shape;
        Hold a, b;
        End end;
        std::size_t settlements; // the run's included
    };
    const Case cases[] = {
        // The node stops its branches and waits for them, also when its caller stops it.
        {"par of two steps cancelled mid-step", Shape::Par, Hold::Honours, Hold::Honours,
         End::Aborted, 4},
        {"quorum of two steps cancelled mid-step", Shape::Quorum, Hold::Honours, Hold::Honours,
         End::Aborted, 4},
        {"race of two steps cancelled mid-step", Shape::Race, Hold::Honours, Hold::Honours,
         End::Aborted, 4},
        {"map_dyn of two workers cancelled mid-step", Shape::MapDyn, Hold::Honours, Hold::None,
         End::Aborted, 7},
        // a has won; b finishes its execute before it sees its token: the par's value arrives
        // with the caller's cancellation pending, and so does the run's.
        {"a value with cancellation pending", Shape::ParFirst, Hold::None, Hold::Deaf,
         End::Succeeded, 4},
        // seq[a]: a's tool raises a fatal error after the caller's cancellation arrived.
        {"a fatal error with cancellation pending", Shape::Seq, Hold::DeafThenPanics, Hold::None,
         End::Panicked, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowSketch sketch;
        const NodeId a = sketch.step(), b = sketch.step();
        const NodeId root = shaped_root(sketch, c.shape, a, b);
        HeldRun run(sketch.finish(root));
        for (auto [node, hold] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            if (hold == Hold::Honours)
                run.held->hold(RunnerOp::Execute, node);
            if (hold == Hold::Deaf || hold == Hold::DeafThenPanics)
                run.deaf->deaf.insert(node);
            if (hold == Hold::DeafThenPanics)
                run.deaf->panics.insert(node);
        }
        run.start();
        ASSERT_FALSE(run.finished());
        EXPECT_EQ(run.held->calls(RunnerOp::Execute, a) + run.held->calls(RunnerOp::Execute, b),
                  c.shape == Shape::Seq ? 1u : 2u);
        EXPECT_EQ(run.deaf->waiting(), run.deaf->deaf.size());
        run.done->signal.emit(boost::asio::cancellation_type::terminal);
        settle(run.ctx);
        run.deaf->open();
        run.ctx.run();

        ASSERT_TRUE(run.finished());
        switch (c.end) {
        case End::Aborted: {
            ASSERT_TRUE(run.done->error);
            try {
                std::rethrow_exception(run.done->error);
            } catch (const boost::system::system_error &e) {
                EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
            } catch (...) {
                ADD_FAILURE() << "the run ended with another exception";
            }
            break;
        }
        case End::Panicked:
            ASSERT_FALSE(run.done->error);
            ASSERT_FALSE(run.outcome());
            EXPECT_EQ(run.outcome().error(),
                      RunError(RunError::Panicked{root, "the tool at node #0 lost its state"}));
            break;
        case End::Succeeded:
            ASSERT_FALSE(run.done->error);
            ASSERT_TRUE(run.outcome()) << run.outcome().error().message();
            EXPECT_EQ(payloads(run.outcome()->outputs), payloads_of({a}));
            break;
        }
        const auto log = run.ledger->log();
        ASSERT_TRUE(*run.ended_at);
        EXPECT_EQ(**run.ended_at, log.size()); // nothing written after the run ended
        std::map<StepId, int> settled;
        for (const auto &entry : log)
            if (entry.what == OrderedLedger::Entry::Settle)
                ++settled[entry.step];
        std::size_t total = 0;
        for (const auto &[owner, times] : settled) {
            EXPECT_EQ(times, 1) << debug(owner);
            total += static_cast<std::size_t>(times);
        }
        EXPECT_EQ(total, c.settlements);
        EXPECT_TRUE(settled.contains(run.id(root)));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().what, OrderedLedger::Entry::Settle);
        EXPECT_EQ(log.back().step, StepId(run.compiled->plan.digest));
        EXPECT_TRUE(run.permits_all_back());
        EXPECT_EQ(run.mock->executions().live, 0u);
        EXPECT_TRUE(verify_chain(run.ledger->inner.records()));
    }
}

TEST(Concurrent, ACallersCancellationOnEightThreadsLeavesNothingAfterTheRun) {
    // The kinds that run branches, on eight threads: the run is awaited on a strand, from which
    // the terminal cancellation is sent once both steps execute. The run ends with
    // operation_aborted, after its own settlement, which is the last entry of the ledger, and
    // once it has ended nothing more is written.
    for (Shape shape : {Shape::Par, Shape::Quorum, Shape::Race, Shape::MapDyn}) {
        SCOPED_TRACE(static_cast<int>(shape));
        FlowSketch sketch;
        const NodeId a = sketch.step(), b = sketch.step();
        auto compiled = side_by_side(sketch.finish(shaped_root(sketch, shape, a, b)));
        auto ledger = std::make_shared<OrderedLedger>();
        auto mock = std::make_shared<MockRunner>();
        auto held = std::make_shared<HeldRunner>(mock);
        held->hold(RunnerOp::Execute, a);
        held->hold(RunnerOp::Execute, b);
        auto [executor, token] = Executor::build(compiled, held, ledger, {16, 16, 16});
        boost::asio::thread_pool pool(8);
        auto strand = boost::asio::make_strand(pool.get_executor());
        boost::asio::cancellation_signal signal;
        auto ended_at = std::make_shared<std::optional<std::size_t>>();
        auto future = boost::asio::co_spawn(
            strand, HeldRun::watched(Executor::run(executor, token), ledger, ended_at),
            boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
        const auto executing = [&] {
            return held->calls(RunnerOp::Execute, a) + held->calls(RunnerOp::Execute, b);
        };
        for (int i = 0; i < 60'000 && executing() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(executing(), 2u);
        boost::asio::post(strand,
                          [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
        EXPECT_THROW(future.get(), boost::system::system_error);
        pool.join();

        const auto log = ledger->log();
        ASSERT_TRUE(*ended_at);
        EXPECT_EQ(**ended_at, log.size());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().what, OrderedLedger::Entry::Settle);
        EXPECT_EQ(log.back().step, StepId(compiled->plan.digest));
        std::map<StepId, int> settled;
        for (const auto &entry : log)
            if (entry.what == OrderedLedger::Entry::Settle)
                EXPECT_EQ(++settled[entry.step], 1) << debug(entry.step);
        EXPECT_EQ(mock->executions().live, 0u);
        EXPECT_TRUE(verify_chain(ledger->inner.records()));
    }
}

// Random delays, failures, hangs and cancellations on eight threads: whatever happens, a run
// returns only when nothing it started is left: every permit back, no runner call in flight,
// the run's own settlement the last one written.
TEST(Concurrent, TheSemaphoresHoldRunnerCallsInFlightToTheirSizes) {
    // Twelve steps side by side on eight threads, semaphores of 3, 5 and 2: each kind of call is
    // held until as many are in flight as its semaphore allows, then let go; none went beyond.
    FlowSketch sketch;
    std::vector<NodeId> steps;
    for (int i = 0; i < 12; ++i)
        steps.push_back(sketch.step());
    auto compiled = side_by_side(sketch.finish(par(sketch, steps, JoinPolicy::All)));
    auto counting = std::make_shared<CountingRunner>(std::make_shared<MockRunner>());
    auto ledger = std::make_shared<MemoryLedger>();
    auto [executor, token] = Executor::build(compiled, counting, ledger, {3, 5, 2});
    const auto &sizes = executor->backpressure()->sizes;
    ASSERT_EQ(sizes, (std::array<std::uint64_t, 3>{3, 5, 2}));
    boost::asio::thread_pool pool(8);
    auto future =
        boost::asio::co_spawn(pool, Executor::run(executor, token), boost::asio::use_future);
    for (std::size_t kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(counting->wait_for_live(kind, sizes[kind]));
        // The later kinds wait behind this one's shut gate.
        for (std::size_t later = kind + 1; later < 3; ++later)
            EXPECT_EQ(counting->live(later), 0u);
        counting->open(kind);
    }
    const Outcome outcome = future.get();
    pool.join();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->outputs.size(), 12u);
    for (std::size_t kind = 0; kind < 3; ++kind)
        EXPECT_EQ(counting->peak(kind), sizes[kind]) << kind;
    EXPECT_TRUE(verify_chain(ledger->records()));
}

TEST(Concurrent, RandomRunsLeaveNothingBehind) {
    testing::Rng rng{0x5eed};
    std::map<std::string, int> ends; // whether a cancellation came mid-run: both must be seen
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        FlowSketch sketch;
        std::vector<NodeId> steps;
        for (int i = 0; i < 12; ++i)
            steps.push_back(sketch.step());
        for (NodeId s : steps)
            sketch.node(s).budget.calls = 4;
        const NodeId first = par(sketch, {steps[0], steps[1], steps[2]}, JoinPolicy::First);
        const NodeId producer = par(sketch, {steps[3], steps[4], steps[5]}, JoinPolicy::All);
        const NodeId worker = sketch.seq({steps[6]});
        const NodeId fan = map_dyn(sketch, producer, worker, 3, JoinPolicy::AllSettled);
        const NodeId vote = quorum(sketch, {steps[7], steps[8], steps[9]}, 3, 2);
        const NodeId run_off = race(sketch, {steps[10], steps[11], steps[0]});
        const NodeId twice = par(sketch, {steps[0], steps[0]}, JoinPolicy::All);
        const NodeId root = par(sketch, {first, fan, vote, run_off, twice}, JoinPolicy::AllSettled);
        sketch.node(root).budget.calls = 1000;
        for (NodeId n : {first, fan, vote, run_off, twice})
            sketch.node(n).budget.calls = 100;

        MockScript script;
        bool hangs = false;
        for (NodeId s : steps) {
            script.slow_at[s] = Duration{0, static_cast<std::uint32_t>(rng.below(3'000'000))};
            if (rng.chance(15))
                script.fail_tool.insert(s);
            else if (rng.chance(5))
                script.panic_at.insert(s);
            else if (rng.chance(8)) {
                script.hang_at.insert(s);
                hangs = true;
            }
            if (rng.chance(20))
                script.reject_branch.insert(s);
        }
        const bool cancel = hangs || rng.chance(40);
        const auto cancel_after = std::chrono::microseconds(rng.below(6000));

        auto ledger = std::make_shared<OrderedLedger>();
        auto mock = std::make_shared<MockRunner>(script);
        auto compiled = side_by_side(sketch.finish(root));
        auto [executor, token] = Executor::build(compiled, mock, ledger, {4, 4, 4});
        RunTime rt(8);
        struct Seen {
            bool permits = false;
            std::uint64_t live = 1;
            std::size_t settlements = 0;
            bool cut_short = false; // the token fired before the run returned
        } seen;
        auto main = [](Executor::Ptr executor, CancelToken token, bool cancel,
                       std::chrono::microseconds after, std::shared_ptr<MockRunner> mock,
                       std::shared_ptr<OrderedLedger> ledger,
                       Seen *seen) -> boost::asio::awaitable<Outcome> {
            if (cancel) {
                auto executor_now = co_await boost::asio::this_coro::executor;
                auto canceller = [](CancelToken t,
                                    std::chrono::microseconds d) -> boost::asio::awaitable<void> {
                    auto on = co_await boost::asio::this_coro::executor;
                    boost::asio::steady_timer timer(on, d);
                    co_await timer.async_wait(boost::asio::use_awaitable);
                    t.cancel();
                };
                boost::asio::co_spawn(executor_now, canceller(token, after), boost::asio::detached);
            }
            Outcome outcome = co_await Executor::run(executor, token);
            seen->cut_short = token.is_cancelled();
            const Backpressure &bp = *executor->backpressure();
            seen->permits = true;
            for (std::size_t i = 0; i < 3; ++i)
                seen->permits = seen->permits && bp.semaphores[i].available() == bp.sizes[i];
            seen->live = mock->executions().live + mock->proposals().live;
            seen->settlements = ledger->inner.settlements().size();
            co_return outcome;
        };
        const Outcome outcome =
            rt.block_on(main(executor, token, cancel, cancel_after, mock, ledger, &seen));
        ++ends[seen.cut_short ? "cut short" : "ran out"];
        if (!outcome)
            EXPECT_TRUE(outcome.error().class_text() == "cancelled" ||
                        outcome.error().class_text() == "panicked" ||
                        outcome.error().class_text() == "runner_error" ||
                        outcome.error().class_text() == "all_branches_failed")
                << outcome.error().message();
        EXPECT_TRUE(seen.permits);
        EXPECT_EQ(seen.live, 0u);
        const auto settlements = ledger->inner.settlements();
        EXPECT_EQ(settlements.size(), seen.settlements); // nothing settled after the run
        ASSERT_FALSE(settlements.empty());
        EXPECT_EQ(settlements.back().owner, StepId(compiled->plan.digest));
        // Every record and settlement of the flow's nodes came before the root node's
        // settlement (when the root was entered at all).
        const auto log = ledger->log();
        const std::size_t root_at = ledger->settled_at(node_step_id(compiled->plan.digest, root));
        if (root_at < log.size())
            for (std::size_t i = root_at + 1; i < log.size(); ++i)
                EXPECT_EQ(log[i].step, StepId(compiled->plan.digest)) << i;
        EXPECT_TRUE(verify_chain(ledger->inner.records()));
    }
    EXPECT_GT(ends["cut short"], 0);
    EXPECT_GT(ends["ran out"], 0);
}

} // namespace
} // namespace qm
