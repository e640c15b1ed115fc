// tests/runtime/cancel_test.cpp: cancellation tokens, their children, waits and callbacks.
#include "runtime/cancel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "tests/support/async.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using boost::asio::io_context;
using testing::settle;
using testing::spawn;

TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancelToken root;
    CancelToken child = root.child();
    CancelToken grandchild = child.child();
    CancelToken sibling = root.child();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    root.cancel(); // idempotent
    EXPECT_TRUE(sibling.is_cancelled());
    // A child of a cancelled token starts cancelled, and registers nothing.
    CancelToken late = root.child();
    EXPECT_TRUE(late.is_cancelled());
    EXPECT_EQ(root.hooks(), 0u);
}

TEST(CancelToken, DroppedChildrenUnregister) {
    CancelToken root;
    for (int i = 0; i < 100000; ++i) {
        CancelToken turn = root.child();
        CancelToken step = turn.child();
        ASSERT_EQ(root.hooks(), 1u);
        ASSERT_EQ(turn.hooks(), 1u);
    }
    EXPECT_EQ(root.hooks(), 0u);
    // A child handle kept alive keeps its registration; its copies share it.
    CancelToken kept = root.child();
    CancelToken copy = kept;
    EXPECT_EQ(copy, kept);
    EXPECT_EQ(root.hooks(), 1u);
    root.cancel();
    EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancelToken, ChildKeepsItsParentAlive) {
    CancelToken child = CancelToken().child();
    EXPECT_FALSE(child.is_cancelled());
    CancelToken grandchild = child.child();
    child.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndUnregister) {
    CancelToken token;
    int runs = 0;
    {
        CancelCallback dropped = token.on_cancel([&] { ++runs; });
        EXPECT_EQ(token.hooks(), 1u);
    }
    EXPECT_EQ(token.hooks(), 0u);
    CancelCallback kept = token.on_cancel([&] { ++runs; });
    token.cancel();
    token.cancel();
    EXPECT_EQ(runs, 1);
    // On a cancelled token the callback runs at once.
    CancelCallback late = token.on_cancel([&] { ++runs; });
    EXPECT_EQ(runs, 2);
}

TEST(CancelToken, CancelWakesEveryWaiterOnlyAfterItFires) {
    io_context ctx(1);
    CancelToken token;
    CancelToken child = token.child();
    auto a = spawn(ctx, token.wait());
    auto b = spawn(ctx, token.wait());
    auto c = spawn(ctx, child.wait());
    settle(ctx);
    EXPECT_FALSE(a->done || b->done || c->done);
    EXPECT_EQ(token.hooks(), 3u); // two waiters and the child
    token.cancel();
    // Resumption is posted, never run inside cancel().
    EXPECT_FALSE(a->done);
    settle(ctx);
    for (auto *s : {a.get(), b.get(), c.get()}) {
        EXPECT_TRUE(s->done);
        EXPECT_FALSE(s->error);
    }
    // Waiting on a cancelled token does not suspend at all.
    auto d = spawn(ctx, token.wait());
    settle(ctx);
    EXPECT_TRUE(d->done);
}

TEST(CancelToken, CancelledWaiterIsRemovedAndAborted) {
    io_context ctx(1);
    CancelToken token;
    auto w = spawn(ctx, token.wait());
    settle(ctx);
    EXPECT_EQ(token.hooks(), 1u);
    w->signal.emit(boost::asio::cancellation_type::terminal);
    settle(ctx);
    ASSERT_TRUE(w->done);
    ASSERT_TRUE(w->error);
    try {
        std::rethrow_exception(w->error);
    } catch (const boost::system::system_error &e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_EQ(token.hooks(), 0u);
    // A late signal after the wait is over does nothing.
    token.cancel();
    w->signal.emit(boost::asio::cancellation_type::terminal);
    settle(ctx);
}

TEST(CancelToken, WaiterResumesOnItsOwnExecutor) {
    io_context mine(1);
    io_context other(1);
    CancelToken token;
    std::thread::id resumed_on;
    auto w = spawn(mine, [](CancelToken t, std::thread::id *out) -> awaitable<void> {
        co_await t.wait();
        *out = std::this_thread::get_id();
    }(token, &resumed_on));
    settle(mine);
    std::thread canceller([&] { token.cancel(); });
    canceller.join();
    EXPECT_EQ(settle(other), 0u);
    EXPECT_FALSE(w->done);
    settle(mine);
    EXPECT_TRUE(w->done);
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(CancelToken, WaitStillPendingWhenItsContextGoesIsAbandoned) {
    // Like Asio's own operations: destroying the context drops the waiting coroutine (its frame
    // unwinds) instead of leaking it, and the token keeps no trace of the wait.
    CancelToken token;
    bool unwound = false;
    {
        io_context ctx(1);
        auto w = spawn(ctx, [](CancelToken t, bool *unwound) -> awaitable<void> {
            struct Guard {
                bool *flag;
                ~Guard() { *flag = true; }
            } guard{unwound};
            co_await t.wait(); // the frame holds the token it waits on
        }(token, &unwound));
        settle(ctx);
        EXPECT_EQ(token.hooks(), 1u);
    }
    EXPECT_TRUE(unwound);
    EXPECT_EQ(token.hooks(), 0u);
    token.cancel(); // nothing left to wake
}

TEST(CancelToken, ConcurrentCancelAndChildChurn) {
    // Threads make and drop children while another cancels: every surviving child ends up
    // cancelled and nothing stays registered.
    for (int round = 0; round < 50; ++round) {
        CancelToken root;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::atomic<int> missed{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < 200; ++i) {
                    const bool was_cancelled = root.is_cancelled();
                    CancelToken c = root.child();
                    CancelToken g = c.child();
                    if (was_cancelled && !g.is_cancelled())
                        missed.fetch_add(1);
                }
            });
        go.store(true);
        root.cancel();
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(missed.load(), 0);
        EXPECT_EQ(root.hooks(), 0u);
    }
}

} // namespace
} // namespace qm
