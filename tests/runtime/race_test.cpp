// tests/runtime/race_test.cpp: racing operations against tokens and deadlines.
#include "runtime/race.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/run_time.h"
#include "runtime/semaphore.h"
#include "tests/support/async.h"
#include "tests/support/gated.h"
#include "tests/support/rng.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using boost::asio::io_context;
using namespace std::chrono_literals;
using testing::settle;
using testing::spawn;

using testing::gated;
using testing::Trace;

enum class Event { None, Token, Op };
struct RaceCase {
    const char *name;
    bool token_before_start; // the token has fired before the race is awaited
    Event first;             // what happens while the race waits
    Event second;            // what happens before the racer resumes
    RaceEnd end;
    bool op_started;
};

class RaceTable : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceTable, EndsAsTheTokenFirstRuleSays) {
    const RaceCase &c = GetParam();
    io_context ctx(1);
    CancelToken token;
    CancelToken go;
    Trace trace;
    // Firing the token before the race is spawned means the race meets a token that has already
    // fired; that row expects the operation never to start, so its frame never exists to unwind.
    if (c.token_before_start)
        token.cancel();
    // The gated operation stays parked until `go` fires, then yields 7; `trace` records whether
    // its body started, whether it saw an abort and whether its frame unwound.
    auto r = spawn(ctx, race_with_token(token, gated(go, 7, &trace)));
    // This settle lets the race reach its wait before any event is fired, which is why every row
    // but TokenAlreadyFired expects op_started to be true.
    settle(ctx);
    // Both events are fired back to back with no settle between them, so in the two tie rows both
    // have happened before the racer resumes. Cancelled is expected for either order, so the token
    // wins every tie.
    auto fire = [&](Event e) {
        if (e == Event::Token)
            token.cancel();
        if (e == Event::Op)
            go.cancel();
    };
    fire(c.first);
    fire(c.second);
    settle(ctx);
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
    EXPECT_EQ(r->value->end(), c.end);
    EXPECT_EQ(trace.started, c.op_started);
    // value() is read only for Finished. In OperationFinishes, `go` fires first and the gated
    // operation hands back the 7 passed to it.
    if (c.end == RaceEnd::Finished)
        EXPECT_EQ(r->value->value(), 7);
    // Whatever happened, the operation's frame was gone before the race returned.
    EXPECT_EQ(trace.unwound, c.op_started);
    // Whichever way the race ends, it must leave no registration on the token. A leftover hook
    // would show up here as a non-zero count.
    EXPECT_EQ(token.hooks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Race, RaceTable,
    ::testing::Values(
        RaceCase{"TokenAlreadyFired", true, Event::None, Event::None, RaceEnd::Cancelled, false},
        RaceCase{"OperationFinishes", false, Event::Op, Event::None, RaceEnd::Finished, true},
        RaceCase{"TokenFires", false, Event::Token, Event::None, RaceEnd::Cancelled, true},
        RaceCase{"TieOperationFirst", false, Event::Op, Event::Token, RaceEnd::Cancelled, true},
        RaceCase{"TieTokenFirst", false, Event::Token, Event::Op, RaceEnd::Cancelled, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Race, LosingOperationIsAbortedAndEndsBeforeTheRaceReturns) {
    io_context ctx(1);
    CancelToken token;
    Trace trace;
    bool cleaned = false;
    // On cancellation the operation still needs a few turns of the context to clean up; the
    // race must not return before it is done.
    auto op = [](CancelToken never, Trace *t, bool *cleaned) -> awaitable<int> {
        try {
            // `never` is a fresh token that nothing fires, so this wait ends only if the race
            // aborts it. The aborted wait surfaces as a system_error, which is swallowed here so
            // that cleanup can go on.
            co_await gated(never, 1, t);
        } catch (const boost::system::system_error &) {
        }
        // The cancellation that aborted the gated wait is cleared here, so the three posts below
        // run as ordinary turns of the context instead of being aborted in their turn.
        co_await boost::asio::this_coro::reset_cancellation_state();
        for (int i = 0; i < 3; ++i)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
        *cleaned = true;
        co_return 1;
    };
    // Set from `cleaned` at the moment the race's awaiter resumes. It is true only if the race
    // waited out the operation's three extra turns before returning.
    bool returned_after_cleanup = false;
    auto r = spawn(ctx,
                   [](auto race, bool *cleaned, bool *ok) -> awaitable<bool> {
                       // The wrapper coroutine receives the race awaitable as an argument and does
                       // nothing until spawn starts it; it then reports whether the race ended
                       // cancelled.
                       auto raced = co_await std::move(race);
                       *ok = *cleaned;
                       co_return raced.is_cancelled();
                   }(race_with_token(token, op(CancelToken(), &trace, &cleaned)), &cleaned,
                                                          &returned_after_cleanup));
    settle(ctx);
    token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done);
    EXPECT_TRUE(*r->value);
    EXPECT_TRUE(trace.saw_abort);
    EXPECT_TRUE(returned_after_cleanup);
}

TEST(Race, FatalErrorIsRethrownNotSwallowedOrHungOn) {
    io_context ctx(1);
    // With a token that never fires, the race ends only because the operation's fatal error
    // propagates out of it. The race must carry that error as its own, not treat it as a lost
    // branch.
    CancelToken token; // never fires: a race built on "first success" would hang here
    CancelToken go;
    Trace trace;
    // Passing -1 makes the released gated operation fail with FatalError instead of returning a
    // value, as the rethrow check below shows.
    auto r = spawn(ctx, race_with_token(token, gated(go, -1, &trace)));
    settle(ctx);
    go.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done);
    ASSERT_TRUE(r->error);
    EXPECT_THROW(std::rethrow_exception(r->error), FatalError);
}

TEST(Race, FatalErrorWhileUnwindingAfterTheTokenWonIsRethrown) {
    io_context ctx(1);
    CancelToken token;
    // The token wins, the wait on `never` is aborted, and the catch turns that abort into a
    // FatalError. The race must surface this error, not report Cancelled.
    auto op = [](CancelToken never) -> awaitable<int> {
        try {
            co_await never.wait();
        } catch (const boost::system::system_error &) {
            throw FatalError("cleanup broke");
        }
        co_return 0;
    };
    auto r = spawn(ctx, race_with_token(token, op(CancelToken())));
    settle(ctx);
    token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->error);
    EXPECT_THROW(std::rethrow_exception(r->error), FatalError);
}

TEST(Race, PermitObtainedByTheLoserIsReleased) {
    io_context ctx(1);
    Semaphore sem(1);
    CancelToken token;
    CancelToken never;
    // The operation gets a permit, then waits forever holding it.
    auto op = [](Semaphore s, CancelToken never) -> awaitable<int> {
        // The permit lives in the coroutine frame. sem.available() returns to 1 only once the race
        // has torn that frame down after winning with the token.
        Permit p = co_await s.acquire();
        co_await never.wait();
        co_return 0;
    };
    // The Semaphore is passed by value, yet the count seen through `sem` drops to 0 once the
    // operation acquires, so the copies share one pool of permits.
    auto r = spawn(ctx, race_with_token(token, op(sem, never)));
    settle(ctx);
    EXPECT_EQ(sem.available(), 0u);
    token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done);
    EXPECT_TRUE(r->value->is_cancelled());
    EXPECT_EQ(sem.available(), 1u);
    // The aborted wait on `never` must have removed its own registration from that token as well.
    EXPECT_EQ(never.hooks(), 0u);
}

TEST(Race, VoidOperations) {
    io_context ctx(1);
    auto r = spawn(ctx, race_with_token(CancelToken(), []() -> awaitable<void> { co_return; }()));
    settle(ctx);
    ASSERT_TRUE(r->done && r->value);
    EXPECT_TRUE(r->value->is_finished());
    // Asking a cancelled Raced for its value throws FatalError; no default value is handed back.
    EXPECT_THROW((void)Raced<int>::cancelled().value(), FatalError);
}

TEST(Race, RacerCancelledFromOutsideStopsTheOperationFirst) {
    io_context ctx(1);
    Trace trace;
    auto r = spawn(ctx, race_with_token(CancelToken(), gated(CancelToken(), 1, &trace)));
    settle(ctx);
    // A terminal cancellation arrives from outside, on the spawned racer's own signal. The race
    // must abort and unwind the operation first, then complete with operation_aborted.
    r->signal.emit(boost::asio::cancellation_type::terminal);
    settle(ctx);
    ASSERT_TRUE(r->done && r->error);
    EXPECT_TRUE(trace.saw_abort);
    EXPECT_TRUE(trace.unwound);
    // If the stored error were not a system_error, no catch would match, and the exception would
    // fail the test.
    try {
        std::rethrow_exception(r->error);
    } catch (const boost::system::system_error &e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
}

TEST(RaceWithTimeout, EndsAsTimedOutCancelledOrFinished) {
    {
        io_context ctx(1);
        Trace trace;
        // The 1ms deadline passes while the gated operation is never released. ctx.run() returns
        // only once no work is left, so by then the timeout has fired and the operation has
        // unwound.
        auto r = spawn(ctx, race_with_timeout(CancelToken(), gated(CancelToken(), 1, &trace), 1ms));
        ctx.run();
        EXPECT_TRUE(r->value->is_timed_out());
        EXPECT_TRUE(trace.saw_abort && trace.unwound);
    }
    {
        // The token fires while the approval is pending and the deadline has passed too:
        // cancelled wins.
        io_context ctx(1);
        CancelToken token;
        Trace trace;
        // The deadline is 0ms and the token fires before the context runs, so both are due on the
        // first turn; cancellation ranks above the timeout.
        auto r = spawn(ctx, race_with_timeout(token, gated(CancelToken(), 1, &trace), 0ms));
        token.cancel();
        ctx.run();
        EXPECT_TRUE(r->value->is_cancelled());
    }
    {
        // Finished before the deadline: the timer is dropped and does not hold the context.
        io_context ctx(1);
        CancelToken go;
        go.cancel();
        Trace trace;
        auto started = SteadyClock::now();
        // `go` has already fired, so the operation finishes at once. If the one-hour timer were
        // left pending, ctx.run() would block for an hour, which the 10s bound below would catch.
        auto r = spawn(ctx, race_with_timeout(CancelToken(), gated(go, 5, &trace), 1h));
        ctx.run();
        EXPECT_EQ(r->value->value(), 5);
        EXPECT_LT(SteadyClock::now() - started, 10s);
    }
}

TEST(RaceWithTimeout, OverflowingDeadlineNeverFires) {
    io_context ctx(1);
    CancelToken go;
    Trace trace;
    // UINT64_MAX milliseconds cannot be added to the clock without overflow. The race must treat
    // it as having no deadline rather than as a deadline wrapped into the past.
    auto huge =
        std::chrono::duration<std::uint64_t, std::milli>(std::numeric_limits<std::uint64_t>::max());
    auto r = spawn(ctx, race_with_timeout(CancelToken(), gated(go, 3, &trace), huge));
    settle(ctx);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(r->done);
    go.cancel();
    // run() returns here because the race finished and no timer is left pending on the context.
    ctx.run();
    EXPECT_EQ(r->value->value(), 3);
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
    const auto now = SteadyClock::now();
    // A zero or negative delay saturates to `now`, and a sum that would overflow gives an empty
    // result; only an in-range delay such as 2s is added as is.
    EXPECT_EQ(deadline_after(now, 0ms), now);
    EXPECT_EQ(deadline_after(now, -5s), now);
    EXPECT_EQ(deadline_after(now, 2s), now + 2s);
    EXPECT_FALSE(deadline_after(now, std::chrono::hours::max()));
    EXPECT_FALSE(deadline_after(now, SteadyClock::duration::max()));
    EXPECT_FALSE(deadline_after(
        now, std::chrono::duration<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())));
    // A hundred years (24*365*100 = 876000 hours) still fits, so a deadline comes back.
    EXPECT_TRUE(deadline_after(now, std::chrono::hours(24 * 365 * 100)));
}

// finish_with_token: the completion wait of a step. on_cancel asks the operation to stop (here:
// lets it finish with 9, standing for a completion that reports its own cancellation).
struct FinishCase {
    const char *name;
    bool token_before_start;
    // Fired after the first settle, while the operation is already waiting.
    bool token_fires;
    // Chooses an on_cancel hook that is a coroutine rather than a plain callable; both kinds must
    // be accepted.
    bool awaitable_hook;
    int expected;
    // How many times on_cancel is expected to run: once when the token fires, before or during the
    // wait, and zero times otherwise.
    int hook_calls;
};

class FinishTable : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FinishTable, ReturnsTheOperationsOwnResult) {
    const FinishCase &c = GetParam();
    io_context ctx(1);
    CancelToken token;
    CancelToken stop_op;
    int calls = 0;
    // The operation finishes only when stop_op fires, and the hook is what fires it. So
    // finish_with_token's result is always the operation's own 9, never a Cancelled marker.
    auto op = [](CancelToken stop) -> awaitable<int> {
        co_await stop.wait();
        co_return 9;
    };
    if (c.token_before_start)
        token.cancel();
    // Declared outside the branches because the two hook lambdas have different types, which
    // produce different finish_with_token instantiations.
    std::shared_ptr<testing::Spawned<int>> r;
    if (c.awaitable_hook) {
        auto hook = [&]() -> awaitable<void> {
            ++calls;
            stop_op.cancel();
            co_return;
        };
        r = spawn(ctx, finish_with_token(token, op(stop_op), hook));
    } else {
        auto hook = [&] {
            ++calls;
            stop_op.cancel();
        };
        r = spawn(ctx, finish_with_token(token, op(stop_op), hook));
    }
    settle(ctx);
    if (c.token_fires)
        token.cancel();
    settle(ctx);
    // In NoToken nothing calls the hook, so the step is still waiting; the test releases the
    // operation itself, and the hook count stays 0.
    if (!c.token_before_start && !c.token_fires) {
        EXPECT_FALSE(r->done); // nobody stops it: still waiting
        stop_op.cancel();
        settle(ctx);
    }
    ASSERT_TRUE(r->done);
    ASSERT_FALSE(r->error);
    EXPECT_EQ(*r->value, c.expected);
    EXPECT_EQ(calls, c.hook_calls);
    EXPECT_EQ(token.hooks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Finish, FinishTable,
    ::testing::Values(FinishCase{"TokenFires", false, true, false, 9, 1},
                      FinishCase{"TokenFiresAwaitableHook", false, true, true, 9, 1},
                      FinishCase{"TokenAlreadyFired", true, false, false, 9, 1},
                      FinishCase{"NoToken", false, false, false, 9, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Finish, OperationErrorIsRethrownAfterTheHook) {
    io_context ctx(1);
    CancelToken token;
    CancelToken go;
    Trace trace;
    int calls = 0;
    auto hook = [&] {
        ++calls;
        go.cancel();
    };
    // The hook releases a gated operation built with -1, which then fails. finish_with_token must
    // run the hook exactly once and then rethrow the operation's FatalError.
    auto r = spawn(ctx, finish_with_token(token, gated(go, -1, &trace), hook));
    settle(ctx);
    token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->error);
    EXPECT_THROW(std::rethrow_exception(r->error), FatalError);
    EXPECT_EQ(calls, 1);
}

TEST(Race, StressOnEightThreads) {
    // Many races with random cancellation timing, each operation holding a permit: afterwards
    // all permits are back and no registration survives.
    Semaphore sem(4);
    CancelToken run;
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};
    RunTime rt(8);
    rt.block_on([&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Every racing task is detached; block_on returns only after they have all drained, so the
        // counts below are final.
        for (int t = 0; t < 32; ++t)
            boost::asio::co_spawn(
                ex,
                [&, t, ex]() -> awaitable<void> {
                    // The seed t*7+3 gives each task its own deterministic sequence, so a failing
                    // interleaving of choices can be repeated.
                    testing::Rng rng{static_cast<std::uint64_t>(t) * 7 + 3};
                    for (int i = 0; i < 100; ++i) {
                        // Each race gets a child of `run`. run.hooks() being 0 at the end shows
                        // that every child and race removed its registration.
                        CancelToken mine = run.child();
                        // Between 0 and 3 extra context turns, so some operations finish at once
                        // and others stay open long enough to be cancelled.
                        const int turns = static_cast<int>(rng.below(4));
                        if (rng.chance(30))
                            boost::asio::post(ex, [mine] { mine.cancel(); });
                        auto op = [](Semaphore s, int turns) -> awaitable<int> {
                            Permit p = co_await s.acquire();
                            for (int k = 0; k < turns; ++k)
                                co_await boost::asio::post(
                                    co_await boost::asio::this_coro::executor,
                                    boost::asio::use_awaitable);
                            co_return turns;
                        };
                        auto r = co_await race_with_token(mine, op(sem, turns));
                        (r.is_finished() ? finished : cancelled).fetch_add(1);
                    }
                },
                boost::asio::detached);
        co_return;
    }());
    // Each of the 32 tasks runs 100 races, and every one must be counted exactly once as finished
    // or cancelled.
    EXPECT_EQ(finished.load() + cancelled.load(), 32 * 100);
    EXPECT_GT(finished.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    // All 4 permits are back and no acquirer is left queued, however the cancellations fell.
    EXPECT_EQ(sem.available(), 4u);
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(run.hooks(), 0u);
}

} // namespace
} // namespace qm
