// tests/runtime/race_host_test.cpp: races awaited in place on a host thread, and the completion
// wait that awaits its operation in place.
#include "runtime/race_host.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/race.h"
#include "runtime/run_time.h"
#include "runtime/semaphore.h"
#include "tests/support/async.h"
#include "tests/support/gated.h"
#include "tests/support/rng.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using boost::asio::io_context;
using testing::settle;
using testing::spawn;

using testing::gated;
using testing::Trace;

// One race on a host, then (when the first did not finish) proof that the host thread goes on
// awaiting normally: the records a cancelled drive writes must not see the spent stop.
awaitable<std::vector<int>> race_then_carry_on(RaceHost host, CancelToken go, int value,
                                               Trace *trace) {
    std::vector<int> seen;
    // The first race ends either finished with the operation's value or otherwise; a non-finished
    // result is recorded as -1.
    auto first = co_await host.race(gated(go, value, trace));
    seen.push_back(first.is_finished() ? first.value() : -1);
    // The coroutine suspends once through the executor, showing that an ordinary await still
    // completes after a race that may have been stopped.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    // This waits until the host token has fired. The test fires it itself in the cases where
    // nothing else did.
    co_await host.token().wait();
    // A second race on a token that has fired never starts its operation.
    Trace second;
    auto again = co_await host.race(gated(CancelToken(), 1, &second));
    // -1 here means the second race came back cancelled without its operation ever starting.
    seen.push_back(again.is_cancelled() && !second.started ? -1 : 0);
    co_return seen;
}

// Which signal a step fires: the host's token, or `go`, which lets the gated operation finish.
enum class Event { None, Token, Op };
// `first` and `second` are fired in that order with no settling between them. `finished` and
// `op_started` are the expected outcome of the first race.
struct HostCase {
    const char *name;
    bool token_before_start;
    Event first;
    Event second;
    bool finished;
    bool op_started;
};

class HostTable : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTable, EndsAsTheTokenFirstRuleSaysAndTheThreadGoesOn) {
    const HostCase &c = GetParam();
    io_context ctx(1);
    CancelToken token;
    CancelToken go;
    Trace trace;
    if (c.token_before_start)
        token.cancel();
    auto body = [&](RaceHost host) { return race_then_carry_on(std::move(host), go, 7, &trace); };
    // `settle` runs the context until no work is ready, so the race is waiting on the gated
    // operation before any event fires.
    auto r = spawn(ctx, with_race_host<std::vector<int>>(token, body));
    settle(ctx);
    auto fire = [&](Event e) {
        if (e == Event::Token)
            token.cancel();
        if (e == Event::Op)
            go.cancel();
    };
    // Both events land before the context runs again, which makes the two tie cases real ties.
    fire(c.first);
    fire(c.second);
    settle(ctx);
    if (!c.token_before_start && c.first != Event::Token && c.second != Event::Token) {
        token.cancel(); // the second race must see a fired token
        settle(ctx);
    }
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
    EXPECT_EQ((*r->value)[0], c.finished ? 7 : -1);
    EXPECT_EQ((*r->value)[1], -1);
    EXPECT_EQ(trace.started, c.op_started);
    // The operation unwinds exactly when it started: either it finished, or it was stopped and
    // cleaned up.
    EXPECT_EQ(trace.unwound, c.op_started);
    // An abort is only certain when the token fires alone. In a tie the operation may finish
    // before it sees the stop.
    if (c.first == Event::Token && c.second == Event::None)
        EXPECT_TRUE(trace.saw_abort);
    // No hook is left registered on the host token once the host is done.
    EXPECT_EQ(token.hooks(), 0u);
}

// In both tie rows the race reports not finished, so a fired token outranks an operation that
// completed in the same step. Only an operation that is released alone finishes with 7.
INSTANTIATE_TEST_SUITE_P(
    Host, HostTable,
    ::testing::Values(HostCase{"TokenAlreadyFired", true, Event::None, Event::None, false, false},
                      HostCase{"OperationFinishes", false, Event::Op, Event::None, true, true},
                      HostCase{"TokenFires", false, Event::Token, Event::None, false, true},
                      HostCase{"TieOperationFirst", false, Event::Op, Event::Token, false, true},
                      HostCase{"TieTokenFirst", false, Event::Token, Event::Op, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RaceHost, StopLandingBetweenTwoAwaitsOfTheOperationIsNotLost) {
    // The operation is in a wait that ignores cancellation when the token fires; its next
    // cancellable wait must end at once instead of hanging.
    io_context ctx(1);
    CancelToken token;
    CancelToken go;
    Trace trace;
    auto op = [](CancelToken go, Trace *t) -> awaitable<int> {
        // This first wait does not react to the stop, so the stop must be remembered until the
        // next cancellable wait.
        co_await wait_ignoring_cancellation(go);
        co_return co_await gated(CancelToken(), 1, t);
    };
    auto body = [&](RaceHost host) -> awaitable<bool> {
        auto r = co_await host.race(op(go, &trace));
        co_return r.is_cancelled();
    };
    auto r = spawn(ctx, with_race_host<bool>(token, body));
    settle(ctx);
    token.cancel();
    settle(ctx);
    // The host cannot finish while the operation sits in the wait that ignores cancellation.
    EXPECT_FALSE(r->done);
    go.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
    // Once `go` frees it, the gated wait sees the stop that landed earlier and the race reports
    // cancelled.
    EXPECT_TRUE(*r->value);
}

TEST(RaceHost, FailuresAreRethrownWhoeverWon) {
    for (const bool token_wins : {false, true}) {
        io_context ctx(1);
        CancelToken token;
        auto op = [](CancelToken go) -> awaitable<int> {
            try {
                // The operation throws FatalError whichever way it ends: from its cleanup path
                // when the stop interrupts the wait, or after `go` lets it through.
                co_await go.wait();
            } catch (const boost::system::system_error &) {
                throw FatalError("cleanup broke");
            }
            throw FatalError("the operation broke");
        };
        CancelToken go;
        auto body = [&](RaceHost host) -> awaitable<int> {
            auto r = co_await host.race(op(go));
            co_return r.is_finished() ? r.value() : 0;
        };
        auto r = spawn(ctx, with_race_host<int>(token, body));
        settle(ctx);
        (token_wins ? token : go).cancel();
        settle(ctx);
        // In both runs the exception reaches the host's caller, even when the token won the race.
        ASSERT_TRUE(r->done && r->error);
        EXPECT_THROW(std::rethrow_exception(r->error), FatalError);
    }
}

TEST(RaceHost, WaiterCancelledFromOutsideStopsTheOperationAndEveryLaterRace) {
    io_context ctx(1);
    Trace trace;
    Trace later;
    bool second_threw = false;
    auto body = [&](RaceHost host) -> awaitable<int> {
        try {
            (void)co_await host.race(gated(CancelToken(), 1, &trace));
        } catch (const boost::system::system_error &) {
        }
        // The coroutine keeps awaiting after its own cancellation fired, so the second race is
        // actually reached.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        try {
            (void)co_await host.race(gated(CancelToken(), 1, &later));
        } catch (const boost::system::system_error &e) {
            // The second race throws operation_aborted without starting its operation, and the
            // error is rethrown to end the host.
            second_threw = e.code() == boost::asio::error::operation_aborted;
            throw;
        }
        co_return 0;
    };
    auto r = spawn(ctx, with_race_host<int>(CancelToken(), body));
    settle(ctx);
    // A terminal cancellation is sent to the waiter itself, not through the host token.
    r->signal.emit(boost::asio::cancellation_type::terminal);
    settle(ctx);
    ASSERT_TRUE(r->done && r->error);
    EXPECT_TRUE(trace.saw_abort && trace.unwound);
    EXPECT_TRUE(second_threw);
    EXPECT_FALSE(later.started);
}

TEST(RaceHost, PermitObtainedByTheLoserIsReleased) {
    io_context ctx(1);
    Semaphore sem(1);
    CancelToken token;
    CancelToken never;
    auto op = [](Semaphore s, CancelToken never) -> awaitable<int> {
        // The permit lives in the operation's frame across a wait that never ends, so only
        // unwinding that frame returns it.
        Permit p = co_await s.acquire();
        co_await never.wait();
        co_return 0;
    };
    auto body = [&](RaceHost host) -> awaitable<bool> {
        auto r = co_await host.race(op(sem, never));
        co_return r.is_cancelled();
    };
    auto r = spawn(ctx, with_race_host<bool>(token, body));
    settle(ctx);
    // The loser holds the only permit while the race is pending.
    EXPECT_EQ(sem.available(), 0u);
    token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done && r->value);
    EXPECT_TRUE(*r->value);
    // Cancelling the race unwound the operation, returning the permit and removing its hook from
    // `never`.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(never.hooks(), 0u);
}

TEST(RaceHost, DeadlinesStopOnlyTheirOwnRace) {
    // The first race ends at once with its deadline already passed (its timer's expiry is
    // queued, not yet run); the second race, without a deadline, must not be stopped by it.
    // The third times out, and the thread goes on normally afterwards.
    io_context ctx(1);
    CancelToken go;
    Trace second;
    Trace third;
    auto body = [&](RaceHost host) -> awaitable<std::vector<int>> {
        std::vector<int> seen;
        auto now = []() -> awaitable<int> { co_return 5; };
        // The deadline has already passed when the race starts, but the immediate operation still
        // finishes with 5.
        auto first = co_await host.race_until(now(), SteadyClock::now());
        seen.push_back(first.is_finished() ? first.value() : -1);
        auto next = co_await host.race(gated(go, 6, &second));
        seen.push_back(next.is_finished() ? next.value() : -1);
        auto late = co_await host.race_until(gated(CancelToken(), 7, &third), SteadyClock::now());
        seen.push_back(late.is_timed_out() ? -2 : 0);
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
        seen.push_back(1);
        co_return seen;
    };
    auto r = spawn(ctx, with_race_host<std::vector<int>>(CancelToken(), body));
    // Two settles let the first race's queued timer expiry run, and it must not abort the second
    // race.
    settle(ctx);
    settle(ctx);
    EXPECT_FALSE(r->done);
    EXPECT_TRUE(second.started && !second.saw_abort);
    go.cancel();
    // `run` drives the context to completion, including the third race's timer.
    ctx.run();
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
    // The values are 5 and 6 from the first two races, -2 for the timeout, and 1 for the normal
    // await afterwards.
    EXPECT_EQ(*r->value, (std::vector<int>{5, 6, -2, 1}));
    EXPECT_TRUE(third.saw_abort && third.unwound);
}

TEST(RaceHost, OnAOneWorkerRunTimeATokenFiredFromAnotherThreadStopsTheRace) {
    // One worker: the host takes no strand of its own, and the stop sent from a foreign thread
    // is posted to the worker rather than run beside the race.
    RunTime rt(1);
    CancelToken token;
    Trace trace;
    bool sole_inside = false;
    std::jthread canceller;
    const bool cancelled = rt.block_on([&]() -> awaitable<bool> {
        auto executor = co_await boost::asio::this_coro::executor;
        sole_inside = SoleRunner::is(boost::asio::query(executor, boost::asio::execution::context));
        // The token is fired from a separate thread after a short sleep. The jthread joins when
        // `canceller` goes out of scope.
        canceller = std::jthread([token] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            token.cancel();
        });
        auto body = [&](RaceHost host) -> awaitable<bool> {
            auto r = co_await host.race(gated(CancelToken(), 1, &trace));
            co_return r.is_cancelled();
        };
        co_return co_await with_race_host<bool>(token, body);
    }());
    EXPECT_TRUE(sole_inside);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(trace.saw_abort && trace.unwound);

    // Only a one-worker run time marks its thread, and only while it runs.
    RunTime two(2);
    // A two-worker run time reports that its thread is not a sole runner.
    const bool sole_two = two.block_on([]() -> awaitable<bool> {
        auto executor = co_await boost::asio::this_coro::executor;
        co_return SoleRunner::is(boost::asio::query(executor, boost::asio::execution::context));
    }());
    EXPECT_FALSE(sole_two);
}

TEST(RaceHost, StressOnEightThreads) {
    // Hosts of several races each, with tokens fired from other threads at random moments,
    // and completion waits whose hooks fire the host's token: afterwards every permit is back
    // and no registration survives.
    Semaphore sem(4);
    CancelToken run;
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> hooks{0};
    RunTime rt(8);
    rt.block_on([&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int t = 0; t < 32; ++t)
            boost::asio::co_spawn(
                ex,
                [&, t, ex]() -> awaitable<void> {
                    // Each task seeds its own generator from its index, so the random choices
                    // repeat from run to run.
                    testing::Rng rng{static_cast<std::uint64_t>(t) * 11 + 5};
                    for (int i = 0; i < 50; ++i) {
                        // Both tokens are children of `run`. Once they are gone, `run` must hold
                        // no hooks.
                        CancelToken outer = run.child();
                        CancelToken inner = run.child();
                        const int turns = static_cast<int>(rng.below(4));
                        // Sometimes the outer token is cancelled from a posted handler, which may
                        // run on any of the eight threads.
                        if (rng.chance(30))
                            boost::asio::post(ex, [outer] { outer.cancel(); });
                        auto body = [&, turns](RaceHost host) -> awaitable<int> {
                            int ended = 0;
                            for (int k = 0; k < 3; ++k) {
                                // Each operation holds a permit for a random number of executor
                                // round-trips, between 0 and 3.
                                auto op = [](Semaphore s, int turns) -> awaitable<int> {
                                    Permit p = co_await s.acquire();
                                    for (int n = 0; n < turns; ++n)
                                        co_await boost::asio::post(
                                            co_await boost::asio::this_coro::executor,
                                            boost::asio::use_awaitable);
                                    co_return turns;
                                };
                                auto r = co_await host.race(op(sem, turns));
                                (r.is_finished() ? finished : cancelled).fetch_add(1);
                                ended += r.is_finished() ? 1 : 0;
                            }
                            co_return ended;
                        };
                        auto hosted = with_race_host<int>(inner, body);
                        // The hook fires the host's own token, so a stop on `outer` reaches the
                        // races through `inner`.
                        auto hook = [inner, &hooks] {
                            hooks.fetch_add(1);
                            inner.cancel();
                        };
                        int ended = co_await finish_with_token(outer, std::move(hosted), hook);
                        (void)ended;
                    }
                },
                boost::asio::detached);
        co_return;
    }());
    // Each race of 32 tasks × 50 hosts × 3 races is counted exactly once, as either finished or
    // cancelled.
    EXPECT_EQ(finished.load() + cancelled.load(), 32 * 50 * 3);
    EXPECT_GT(finished.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_GT(hooks.load(), 0);
    // All four permits are back, nothing waits on the semaphore, and no registration remains on
    // `run`.
    EXPECT_EQ(sem.available(), 4u);
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(run.hooks(), 0u);
}

} // namespace
} // namespace qm
