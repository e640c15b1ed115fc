// tests/runtime/semaphore_test.cpp: the asynchronous semaphore: FIFO service, cancellable waits,
// permits that go back, and a stress run on eight threads.
#include "runtime/semaphore.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/run_time.h"
#include "runtime/timer.h"
#include "tests/support/async.h"
#include "tests/support/rng.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using boost::asio::io_context;
using testing::settle;
using testing::spawn;

TEST(Semaphore, TryAcquireAndPermitsGoBack) {
    Semaphore sem(2);
    EXPECT_EQ(sem.available(), 2u);
    std::optional<Permit> a = sem.try_acquire();
    std::optional<Permit> b = sem.try_acquire();
    ASSERT_TRUE(a && b && *a && *b);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available(), 0u);

    Permit moved = std::move(*a);
    EXPECT_FALSE(*a); // moved-from holds nothing
    a.reset();
    EXPECT_EQ(sem.available(), 0u);
    moved.release();
    moved.release(); // a released permit holds nothing
    EXPECT_EQ(sem.available(), 1u);
    *b = Permit(); // assigning over a permit gives it back
    EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, PermitOutlivesItsSemaphoreHandle) {
    std::optional<Permit> p;
    {
        Semaphore sem(1);
        p = sem.try_acquire();
    }
    ASSERT_TRUE(p && *p);
    p.reset(); // releases into the still-alive shared count
}

// Acquires one permit and holds it until `release` fires; records the order of service.
awaitable<void> hold(Semaphore sem, CancelToken token, CancelToken release, int id,
                     std::vector<int> *served) {
    std::optional<Permit> permit = co_await sem.acquire(token);
    if (!permit)
        co_return;
    served->push_back(id);
    co_await release.wait();
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    io_context ctx(1);
    Semaphore sem(1);
    std::vector<int> served;
    std::vector<CancelToken> releases(5);
    std::vector<std::shared_ptr<testing::Spawned<bool>>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(spawn(ctx, hold(sem, CancelToken(), releases[i], i, &served)));
        settle(ctx); // each arrives before the next
    }
    EXPECT_EQ(served, std::vector<int>{0});
    EXPECT_EQ(sem.waiting(), 4u);
    // try_acquire never overtakes the queue, even right after a release.
    releases[0].cancel();
    EXPECT_FALSE(sem.try_acquire());
    for (int i = 1; i < 5; ++i) {
        settle(ctx);
        EXPECT_FALSE(sem.try_acquire());
        releases[i].cancel();
    }
    settle(ctx);
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, CancelledWaiterHoldsNothingAndLeavesTheQueue) {
    io_context ctx(1);
    Semaphore sem(1);
    std::vector<int> served;
    CancelToken release_first;
    CancelToken second_token;
    CancelToken release_third;
    auto first = spawn(ctx, hold(sem, CancelToken(), release_first, 1, &served));
    auto second = spawn(ctx, hold(sem, second_token, CancelToken(), 2, &served));
    auto third = spawn(ctx, hold(sem, CancelToken(), release_third, 3, &served));
    settle(ctx);
    EXPECT_EQ(sem.waiting(), 2u);
    EXPECT_EQ(second_token.hooks(), 1u);

    second_token.cancel();
    EXPECT_EQ(sem.waiting(), 1u); // removed at once, by the cancelling thread
    EXPECT_EQ(second_token.hooks(), 0u);
    settle(ctx);
    EXPECT_TRUE(second->done);
    EXPECT_FALSE(second->error); // a token's cancellation is a result, not an exception

    release_first.cancel();
    settle(ctx);
    EXPECT_EQ(served, (std::vector<int>{1, 3})); // the permit skipped the cancelled waiter
    release_third.cancel();
    settle(ctx);
    EXPECT_EQ(sem.available(), 1u);
}

// One wait, cancelled by each kind at each point. The wait is for the only permit, which the
// test holds until the hand-over point.
enum class Kind { Token, Signal };
enum class Point { BeforeWait, WhileQueued, AtHandOver, Never };
enum class Ends { Cancelled, Aborted, Permit };
struct CancelCase {
    const char *name;
    Kind kind;
    Point point;
    Ends ends;
};

class SemaphoreCancellation : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SemaphoreCancellation, EndsAsExpectedAndEverythingBalances) {
    const CancelCase &c = GetParam();
    io_context ctx(1);
    Semaphore sem(1);
    CancelToken token;
    std::optional<Permit> held = sem.try_acquire();
    auto waiter = spawn(ctx, [](Semaphore sem, CancelToken token) -> awaitable<bool> {
        std::optional<Permit> p = co_await sem.acquire(token);
        co_return p.has_value();
    }(sem, token));
    auto cancel = [&] {
        if (c.kind == Kind::Token)
            token.cancel();
        else
            waiter->signal.emit(boost::asio::cancellation_type::terminal);
    };
    if (c.point == Point::BeforeWait)
        cancel(); // before the waiter has run at all
    settle(ctx);
    if (c.point == Point::WhileQueued) {
        EXPECT_EQ(sem.waiting(), 1u);
        cancel();
        settle(ctx); // a spawned coroutine's signal reaches it through its executor
        EXPECT_EQ(sem.waiting(), 0u);
    }
    held.reset(); // the permit goes to the waiter if it still waits
    if (c.point == Point::AtHandOver)
        cancel(); // after the hand-over, before the waiter resumes
    settle(ctx);

    ASSERT_TRUE(waiter->done);
    switch (c.ends) {
    case Ends::Cancelled:
        ASSERT_FALSE(waiter->error);
        EXPECT_FALSE(*waiter->value);
        break;
    case Ends::Aborted:
        ASSERT_TRUE(waiter->error);
        EXPECT_THROW(std::rethrow_exception(waiter->error), boost::system::system_error);
        break;
    case Ends::Permit:
        ASSERT_FALSE(waiter->error);
        EXPECT_TRUE(*waiter->value);
        break;
    }
    // Whatever happened, the permit is back, nobody waits and the token holds nothing.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(token.hooks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Semaphore, SemaphoreCancellation,
    ::testing::Values(
        CancelCase{"TokenBeforeWait", Kind::Token, Point::BeforeWait, Ends::Cancelled},
        CancelCase{"TokenWhileQueued", Kind::Token, Point::WhileQueued, Ends::Cancelled},
        // The token wins a tie: the handed-over permit goes back.
        CancelCase{"TokenAtHandOver", Kind::Token, Point::AtHandOver, Ends::Cancelled},
        CancelCase{"SignalBeforeWait", Kind::Signal, Point::BeforeWait, Ends::Aborted},
        CancelCase{"SignalWhileQueued", Kind::Signal, Point::WhileQueued, Ends::Aborted},
        // Too late for the wait: the permit arrives, and the coroutine's next wait would throw.
        CancelCase{"SignalAtHandOver", Kind::Signal, Point::AtHandOver, Ends::Permit},
        CancelCase{"NeverCancelled", Kind::Token, Point::Never, Ends::Permit}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Semaphore, PlainWaitIsAbortedByItsCoroutinesSignal) {
    io_context ctx(1);
    Semaphore sem(0);
    auto plain = spawn(ctx, sem.acquire());
    settle(ctx);
    EXPECT_EQ(sem.waiting(), 1u);
    plain->signal.emit(boost::asio::cancellation_type::terminal);
    settle(ctx);
    EXPECT_TRUE(plain->done && plain->error);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(Semaphore, WaitStillQueuedWhenItsContextGoesIsAbandoned) {
    Semaphore sem(0);
    CancelToken token;
    {
        io_context ctx(1);
        auto with_token = spawn(ctx, sem.acquire(token));
        auto plain = spawn(ctx, sem.acquire());
        settle(ctx);
        EXPECT_EQ(sem.waiting(), 2u);
        EXPECT_EQ(token.hooks(), 1u);
    }
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(sem.available(), 0u); // nobody was handed anything
    EXPECT_EQ(token.hooks(), 0u);
}

TEST(Semaphore, StressWithRandomCancellation) {
    // Eight threads, many tasks, a small semaphore and random cancellation, both before and
    // during the waits: afterwards every permit is back, no waiter is left and no token
    // registration survives; at no time were more permits held than exist.
    constexpr std::size_t SIZE = 3;
    Semaphore sem(SIZE);
    CancelToken run;
    std::atomic<int> holders{0};
    std::atomic<int> most{0};
    std::atomic<int> granted{0};
    std::atomic<int> cancelled{0};
    RunTime rt(8);
    rt.block_on([&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int t = 0; t < 64; ++t) {
            boost::asio::co_spawn(
                ex,
                [&, t, ex]() -> awaitable<void> {
                    testing::Rng rng{static_cast<std::uint64_t>(t) + 1};
                    for (int i = 0; i < 200; ++i) {
                        CancelToken mine = run.child();
                        if (rng.chance(10))
                            mine.cancel();
                        else if (rng.chance(20))
                            boost::asio::post(ex, [mine] { mine.cancel(); });
                        std::optional<Permit> p = co_await sem.acquire(mine);
                        if (!p) {
                            cancelled.fetch_add(1);
                            continue;
                        }
                        granted.fetch_add(1);
                        int now = holders.fetch_add(1) + 1;
                        int seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        if (rng.chance(30))
                            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                       boost::asio::use_awaitable);
                        holders.fetch_sub(1);
                    }
                },
                boost::asio::detached);
        }
        co_return;
    }());
    EXPECT_EQ(granted.load() + cancelled.load(), 64 * 200);
    EXPECT_GT(granted.load(), 0);
    EXPECT_GT(cancelled.load(), 0);
    EXPECT_LE(most.load(), static_cast<int>(SIZE));
    EXPECT_EQ(sem.available(), SIZE);
    EXPECT_EQ(sem.waiting(), 0u);
    EXPECT_EQ(run.hooks(), 0u);
}

} // namespace
} // namespace qm
