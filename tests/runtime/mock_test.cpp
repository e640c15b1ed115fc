// tests/runtime/mock_test.cpp: the scripted runner's answers, faults, pauses and gauges.
#include "runtime/mock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tests/support/run_sync.h"

namespace qm {
namespace {

using testing::run_sync;
using namespace std::chrono_literals;
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// The step's budget later shows up as the condensate's cap (4096).
Step step_with_ceiling(std::uint32_t ceiling) {
    Step step;
    step.ctx.budget = ceiling;
    return step;
}

// STEP is static because every request keeps a pointer to it.
const Step STEP = step_with_ceiling(4096);

// All requests share RunId(7); the step id's first byte is `step`, so requests on different nodes
// can share one step.
StepRequest request(NodeId node, std::uint8_t step = 1) {
    Digest::Bytes b{};
    b[0] = step;
    return StepRequest{{}, RunId(7), StepId(Digest(b)), &STEP, node};
}

Condensate with_raw(std::uint8_t first) {
    Condensate c;
    Digest::Bytes b{};
    b[0] = first;
    c.raw = Digest(b);
    return c;
}

// Holds one spawned call's result; done is set only by the completion handler, so a dropped frame
// leaves it false.
template <class T> struct Spawned {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
};

// Spawns `op` on `context`, cancellable through `signal`; the result lands in `out`.
template <class T>
void spawn(boost::asio::io_context &context, boost::asio::awaitable<T> op,
           std::shared_ptr<Spawned<T>> out, boost::asio::cancellation_signal *signal = nullptr) {
    // The handler copies the shared_ptr, so the holder outlives the spawn call. On an exception,
    // value stays empty and failure records it.
    auto handler = [out](std::exception_ptr e, T value) {
        out->done = true;
        out->failure = e;
        if (!e)
            out->value.emplace(std::move(value));
    };
    // Binding the signal's slot lets the test cancel the spawned call through signal.emit.
    if (signal)
        boost::asio::co_spawn(context, std::move(op),
                              boost::asio::bind_cancellation_slot(signal->slot(), handler));
    else
        boost::asio::co_spawn(context, std::move(op), handler);
}

TEST(MockRunner, ProposalFromAnEmptyScript) {
    MockRunner runner;
    auto proposal = run_sync(runner.propose(request(3))).value();
    EXPECT_EQ(proposal.origin.model, "mock");
    EXPECT_TRUE(proposal.origin.sampling.empty());
    EXPECT_EQ(proposal.origin.prompt, Digest::of(std::string_view("mock prompt")));
    EXPECT_EQ(proposal.intent.kind, "mock.step");
    // With an empty script, the intent's payload is the request's node number (3).
    EXPECT_EQ(proposal.intent.payload, cbor::Value::integer(3));
    EXPECT_TRUE(proposal.calls.empty());
    EXPECT_TRUE(proposal.requests.empty());

    MockScript script;
    script.asking = GrantSet::from_atoms({GrantAtom::parse("fs:read:/a").value()});
    MockRunner asking(script);
    EXPECT_EQ(run_sync(asking.propose(request(3))).value().requests, *script.asking);
    // One proposal was made and none is still live.
    EXPECT_EQ(asking.proposals(), (Gauge::Reading{0, 1, 1}));
}

// A second propose that starts while the first is still yielding (no delay) or sleeping is
// refused with the flagged provider error; both are counted and nothing stays live.
TEST(MockRunner, RateLimitRefusesTheCallBeyondTheLimit) {
    // Both cases are tried: zero delay, where the first call only yields, and a 20 ms sleep.
    for (Duration delay : {Duration{0, 0}, Duration{0, 20'000'000}}) {
        MockScript script;
        script.rate_limit = 1;
        script.delay = delay;
        MockRunner runner(script);
        boost::asio::io_context context;
        auto first = std::make_shared<Spawned<expected<Proposal, RunError>>>();
        auto second = std::make_shared<Spawned<expected<Proposal, RunError>>>();
        // Both calls are spawned before the context runs, so the second starts while the first is
        // still in flight.
        spawn(context, runner.propose(request(1)), first);
        spawn(context, runner.propose(request(2)), second);
        context.run();
        ASSERT_TRUE(first->value && first->value->has_value());
        ASSERT_TRUE(second->value && !second->value->has_value());
        const RunError &error = second->value->error();
        EXPECT_EQ(error.class_text(), "provider_error");
        const auto &provider =
            std::get<CoreError::ProviderError>(std::get<CoreError>(error.variant()).variant());
        EXPECT_EQ(provider.provider, "mock");
        EXPECT_EQ(provider.detail, "429: more than 1 concurrent requests");
        EXPECT_EQ(provider.flag, 1);
        // The refused call is counted in the total, and neither call stays live.
        EXPECT_EQ(runner.proposals().total, 2u);
        EXPECT_EQ(runner.proposals().live, 0u);
    }
}

TEST(MockRunner, RateLimitExtremes) {
    MockScript zero;
    zero.rate_limit = 0;
    // A limit of 0 refuses even a lone call; a limit of MAX refuses none.
    MockRunner none_allowed(zero);
    auto refused = run_sync(none_allowed.propose(request(1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "provider mock failed: 429: more than 0 concurrent requests");
    MockScript most;
    most.rate_limit = MAX;
    MockRunner all_allowed(most);
    EXPECT_TRUE(run_sync(all_allowed.propose(request(1))));
}

TEST(MockRunner, ExecutionFaultsInOrder) {
    MockScript script;
    // Node 1 is in both panic_at and fail_tool, and node 2 is in both fail_tool and hang_at. The
    // panic wins at node 1, and the tool failure wins at node 2, so neither call hangs.
    script.panic_at = {1};
    script.fail_tool = {1, 2};
    script.hang_at = {2};
    MockRunner runner(script);
    Proposal proposal;
    try {
        (void)run_sync(runner.execute(request(1), proposal, GrantSet{}));
        FAIL() << "panic_at did not raise";
    } catch (const FatalError &e) {
        // A panic is thrown as FatalError, not returned as a RunError.
        EXPECT_STREQ(e.what(), "mock runner panicked at node #1");
    }
    auto failed = run_sync(runner.execute(request(2), proposal, GrantSet{}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), RunError(RunError::RunnerError{2, "mock tool at node #2 exited "
                                                                "non-zero"}));
    // Both executions are counted, including the one that threw, and none stays live.
    EXPECT_EQ(runner.executions(), (Gauge::Reading{0, 1, 2}));
}

TEST(MockRunner, JournalDependsOnlyOnTheStep) {
    MockScript script;
    script.cost.tokens_in = 5;
    MockRunner runner(script);
    Proposal proposal;
    // Both requests share step 9 but differ in node, so the equal journals show the node plays no
    // part.
    auto a = run_sync(runner.execute(request(1, 9), proposal, GrantSet{})).value();
    auto b = run_sync(runner.execute(request(2, 9), proposal, GrantSet{})).value();
    EXPECT_EQ(a.journal, b.journal);
    EXPECT_EQ(a.journal.entries, 64u);
    const StepRequest nine = request(1, 9);
    const auto &id = nine.step.digest().bytes();
    // The journal digest is the digest of the step id's own bytes.
    EXPECT_EQ(a.journal.digest, Digest::of(std::span<const std::uint8_t>(id.data(), id.size())));
    EXPECT_EQ(a.cost.tokens_in, 5u);
    EXPECT_EQ(a.isolation, std::nullopt);

    auto condensate = run_sync(runner.condense(request(1, 9), a)).value();
    EXPECT_EQ(condensate.schema, (SchemaId{"mock.output", 1}));
    EXPECT_EQ(condensate.slicer, (SlicerId{"mock", 1}));
    EXPECT_EQ(condensate.payload, Payload::inline_value(cbor::Value::integer(1)));
    // The condensate's raw digest is the journal digest, which ties the output to the execution.
    EXPECT_EQ(condensate.raw, a.journal.digest);
    EXPECT_EQ(condensate.cap, 4096u);
    EXPECT_FALSE(condensate.lossy);
}

TEST(MockRunner, CheckBindsTheRawDigest) {
    MockScript script;
    // Only node 4 fails its check; node 3 passes.
    script.fail_check = {4};
    MockRunner runner(script);
    Condensate c = with_raw(3);
    auto pass = run_sync(runner.check(request(3), c)).value();
    EXPECT_TRUE(pass.verdict.is_pass());
    EXPECT_EQ(pass.checker, (CheckerId{"mock", 1}));
    // The evidence lists the condensate's raw digest as its only input.
    EXPECT_EQ(pass.inputs, std::vector<Digest>{c.raw});
    EXPECT_FALSE(pass.is_signed());
    EXPECT_EQ(pass.key.text, "mock-key");
    EXPECT_EQ(pass.kind, EvidenceKind::deterministic());
    auto fail = run_sync(runner.check(request(4), c)).value();
    EXPECT_EQ(fail.verdict, Verdict::fail("mock check failed at node #4"));
}

TEST(MockRunner, RouteAnswers) {
    MockRunner first;
    ReasonerRef router{"r", std::nullopt};
    // With no label scripted, route answers the first label given ("b"), not the smallest.
    EXPECT_EQ(run_sync(first.route({"b", "a"}, {}, RunId(), router, 1)).value(), "b");
    auto none = run_sync(first.route({}, {}, RunId(), router, 1));
    EXPECT_EQ(none.error().message(),
              "the runner failed at node #1: a route with no labels at all");
    MockScript script;
    script.label = "zzz";
    MockRunner labelled(script);
    // A scripted label is answered even when no labels are offered.
    EXPECT_EQ(run_sync(labelled.route({}, {}, RunId(), router, 1)).value(), "zzz");
}

TEST(MockRunner, VerdictAndJudgeShareOneQueue) {
    MockScript script;
    // judge and verdict take from this queue in order; once it is empty, verdict answers a pass.
    script.verdicts = {Verdict::fail("not yet"), Verdict::inconclusive("unsure")};
    MockRunner runner(script);
    CheckerRef cond{"cond", "^2"};
    std::vector<Condensate> outputs = {with_raw(5), with_raw(5), with_raw(1)};
    auto judged = run_sync(runner.judge(outputs, RunId(), cond, 2, 1, 3)).value();
    EXPECT_EQ(judged.verdict, Verdict::fail("not yet"));
    EXPECT_EQ(judged.checker, (CheckerId{"cond", 1}));
    // The three raw digests 5, 5 and 1 come back as one of each, first byte 1 before 5.
    EXPECT_EQ(judged.inputs, (std::vector<Digest>{with_raw(1).raw, with_raw(5).raw}));
    EXPECT_EQ(run_sync(runner.verdict(outputs, RunId(), cond, 2, 1)).value().verdict,
              Verdict::inconclusive("unsure"));
    EXPECT_EQ(run_sync(runner.verdict(outputs, RunId(), cond, 2, 2)).value().verdict,
              Verdict::pass());
}

TEST(MockRunner, VoteAcceptAndApprove) {
    MockScript script;
    script.reject_branch = {6};
    script.deny_at = {8};
    MockRunner runner(script);
    auto agreed =
        run_sync(runner.vote({with_raw(2).raw, with_raw(2).raw}, RunId(), 1, 3, 2, 2)).value();
    EXPECT_TRUE(agreed.verdict.is_pass());
    EXPECT_EQ(agreed.kind, EvidenceKind::quorum(3, 2));
    EXPECT_EQ(agreed.checker, (CheckerId{"quorum", 1}));
    EXPECT_EQ(agreed.inputs.size(), 1u);
    auto short_of = run_sync(runner.vote({}, RunId(), 1, 3, 2, 1)).value();
    // With 1 agreed of 3, short of the 2 needed, the failure spells out these numbers.
    EXPECT_EQ(short_of.verdict, Verdict::fail("1 of 3 agreed, needing 2"));

    CheckerRef accept{"acc", std::nullopt};
    EXPECT_TRUE(run_sync(runner.accept({}, RunId(), accept, 1, 5)).value().verdict.is_pass());
    EXPECT_EQ(run_sync(runner.accept({}, RunId(), accept, 1, 6)).value().verdict,
              Verdict::fail("branch #6 was not accepted"));

    PolicyRef policy{"ops", std::nullopt};
    auto denied = run_sync(runner.approve({}, {}, RunId(), policy, GrantSet{}, 8)).value();
    EXPECT_EQ(denied.verdict, Verdict::fail("gate #8 was refused"));
    EXPECT_EQ(denied.kind, EvidenceKind::human("mock-approver"));
    EXPECT_EQ(denied.checker, (CheckerId{"ops", 1}));
}

// A call that never ends (hang_at, or a pause beyond the clock's range) ends only when it is
// cancelled or its frame is dropped, and leaves no call counted as live.
TEST(MockRunner, EndlessCallsEndOnlyByCancellationOrDrop) {
    MockScript script;
    script.hang_at = {1};
    // Node 2 pauses for MAX seconds plus 999,999,999 ns, beyond what the clock can represent, so
    // it never wakes on its own.
    script.slow_at = {{2, Duration{MAX, 999'999'999}}};
    script.delay = Duration{0, 0};
    MockRunner runner(script);
    Proposal proposal;
    for (NodeId node : {1u, 2u}) {
        boost::asio::io_context context;
        boost::asio::cancellation_signal signal;
        auto out = std::make_shared<Spawned<expected<Execution, RunError>>>();
        spawn(context, runner.execute(request(node), proposal, GrantSet{}), out, &signal);
        // After 20 ms the call is still pending and counted live.
        context.run_for(20ms);
        EXPECT_FALSE(out->done);
        EXPECT_EQ(runner.executions().live, 1u);
        // A terminal cancellation ends the call with an exception, and the live count falls back
        // to 0.
        signal.emit(boost::asio::cancellation_type::terminal);
        context.run();
        EXPECT_TRUE(out->done && out->failure);
        EXPECT_EQ(runner.executions().live, 0u);
    }
    {
        // The context is held in an optional so reset() can destroy it while frames are still
        // pending.
        std::optional<boost::asio::io_context> context(std::in_place);
        auto out = std::make_shared<Spawned<expected<Evidence, RunError>>>();
        // The approve call for gate 1 is still pending when the context is dropped.
        spawn(*context, runner.approve({}, {}, RunId(), PolicyRef{"p", {}}, GrantSet{}, 1), out);
        MockScript slow;
        // A MAX-second delay keeps this propose asleep until its frame is destroyed.
        slow.delay = Duration{MAX, 0};
        MockRunner sleeper(slow);
        auto proposing = std::make_shared<Spawned<expected<Proposal, RunError>>>();
        spawn(*context, sleeper.propose(request(3)), proposing);
        context->run_for(20ms);
        EXPECT_FALSE(out->done);
        EXPECT_EQ(sleeper.proposals().live, 1u);
        context.reset(); // both frames are dropped pending
        EXPECT_FALSE(out->done || proposing->done);
        // Dropping the frame alone brings live back to 0, with no completion handler run.
        EXPECT_EQ(sleeper.proposals().live, 0u);
    }
}

TEST(MockRunner, GaugesUnderConcurrentCalls) {
    MockScript script;
    // A 1 ms delay per call lets the 64 calls on 8 threads overlap.
    script.delay = Duration{0, 1'000'000};
    MockRunner runner(script);
    boost::asio::thread_pool pool(8);
    Proposal proposal;
    std::atomic<int> finished{0};
    for (int i = 0; i < 64; ++i)
        boost::asio::co_spawn(
            pool, runner.execute(request(1), proposal, GrantSet{}),
            [&](std::exception_ptr, expected<Execution, RunError>) { finished.fetch_add(1); });
    // join waits until every handler has run, so finished counts all 64 calls.
    pool.join();
    EXPECT_EQ(finished.load(), 64);
    auto gauge = runner.executions();
    EXPECT_EQ(gauge.total, 64u);
    EXPECT_EQ(gauge.live, 0u);
    // How many calls overlapped depends on scheduling, so only the range from 1 to 64 is checked
    // for the peak.
    EXPECT_GE(gauge.peak, 1u);
    EXPECT_LE(gauge.peak, 64u);
}

TEST(MockRunner, DebugFormListsSeventeenFields) {
    MockRunner runner;
    const std::string text = debug(runner);
    // The text must start with these three fields and contain the verdict lock and both gauges at
    // its end; the fields in between are not checked.
    EXPECT_EQ(text.rfind("MockRunner { label: None, asking: None, fail_check: [], ", 0), 0u)
        << text;
    EXPECT_NE(text.find("verdicts: NamedMutex { name: \"verdict lock\", data: [] }, executions: "
                        "Gauge { live: 0, peak: 0, total: 0 }, proposals: Gauge { live: 0, peak: "
                        "0, total: 0 } }"),
              std::string::npos)
        << text;
}

} // namespace
} // namespace qm
