// tests/runtime/branches_test.cpp: branch tasks: ends in completion order, fatal errors caught at
// the set, and a shut-down that waits for every task.
#include "runtime/branches.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/cbor.h"
#include "tests/support/async.h"

namespace qm {
namespace {

using testing::settle;
using testing::spawn;

// The payload encodes the node id, so each output can be matched to its branch.
Condensate item(NodeId node) {
    Condensate c;
    c.schema = {"item", 1};
    c.payload = Payload::inline_value(cbor::Value::integer(node));
    return c;
}

// A branch that waits for `go`, holding `held` until it ends, then answers with one item (or
// fails with a runner error when `fail`).
boost::asio::awaitable<BranchResult> gated(NodeId node, CancelToken go, std::shared_ptr<int> held,
                                           bool fail = false) {
    // The token is used as a one-shot gate: `wait` resumes only once `cancel` fires.
    co_await go.wait();
    // Drops this body's share of `held` once released, so `use_count` tells how many bodies are
    // still waiting.
    held.reset();
    if (fail)
        co_return unexpected(RunError(RunError::RunnerError{node, "no"}));
    co_return std::vector<Condensate>{item(node)};
}

// A branch that stops once its token fires, then waits for `cleanup` before it ends.
boost::asio::awaitable<BranchResult> stubborn(NodeId node, CancelToken token, CancelToken cleanup) {
    // Keeps running after its own cancellation until `cleanup` fires, so anything waiting on the
    // set has to outlast it.
    co_await token.wait();
    co_await cleanup.wait();
    co_return unexpected(RunError(RunError::Cancelled{node}));
}

// The `co_return` makes this a coroutine, so the throw happens while the set runs the body, not
// when the awaitable is built.
boost::asio::awaitable<BranchResult> throws_fatal() {
    throw FatalError("lock poisoned");
    co_return std::vector<Condensate>{};
}

boost::asio::awaitable<BranchResult> throws_other() {
    // An exception that isn't a `FatalError`, whose end the test expects under a fixed message.
    throw 42;
    co_return std::vector<Condensate>{};
}

boost::asio::awaitable<std::vector<BranchEnd>> take_all(BranchSet &set) {
    std::vector<BranchEnd> ends;
    // `next_finished` yields empty once nothing is running, which ends the drain; ends are kept in
    // the order they arrive.
    while (auto end = co_await set.next_finished())
        ends.push_back(std::move(*end));
    co_return ends;
}

TEST(BranchSet, EndsComeInCompletionOrderOnceTheBodyIsGone) {
    boost::asio::io_context ctx;
    BranchSet set(ctx.get_executor());
    CancelToken go[3];
    auto held = std::make_shared<int>(0);
    for (NodeId b = 0; b < 3; ++b)
        set.spawn(b, CancelToken(), gated(b, go[b], held, b == 0));
    auto taken = spawn(ctx, take_all(set));
    settle(ctx);
    EXPECT_EQ(set.running(), 3u);
    // One reference held here plus one per body still waiting.
    EXPECT_EQ(held.use_count(), 4);
    // Settling after each release makes the completion order 2, 0, 1.
    for (NodeId b : {2u, 0u, 1u}) {
        go[b].cancel();
        settle(ctx);
    }
    ASSERT_TRUE(taken->done);
    ASSERT_TRUE(taken->value);
    // Each end carries its branch's place among those spawned.
    std::vector<BranchEnd> expected_ends{
        BranchEnd::outputs(2, {item(2)}),
        BranchEnd::failed(0, RunError::RunnerError{0, "no"}),
        BranchEnd::outputs(1, {item(1)}),
    };
    // The factories leave `index` at zero, which already fits branch 0, the first spawned.
    expected_ends[0].index = 2;
    expected_ends[2].index = 1;
    EXPECT_EQ(*taken->value, expected_ends);
    EXPECT_EQ(held.use_count(), 1); // every body's frame has gone
    EXPECT_EQ(set.running(), 0u);
    EXPECT_EQ(set.spawned(), 3u);
}

TEST(BranchSet, AThrowingBodyEndsAsPanickedAtItsBranch) {
    boost::asio::io_context ctx;
    BranchSet set(ctx.get_executor());
    set.spawn(4, CancelToken(), throws_fatal());
    set.spawn(5, CancelToken(), throws_other());
    auto taken = spawn(ctx, take_all(set));
    settle(ctx);
    ASSERT_TRUE(taken->done && taken->value);
    ASSERT_EQ(taken->value->size(), 2u);
    EXPECT_EQ((*taken->value)[0], BranchEnd::panicked(4, "lock poisoned"));
    BranchEnd second = BranchEnd::panicked(5, "a panic with no message");
    // The second branch spawned, so its index is 1.
    second.index = 1;
    EXPECT_EQ((*taken->value)[1], second);
}

TEST(BranchSet, ShutdownCancelsAndWaitsForEveryTask) {
    boost::asio::io_context ctx;
    CancelToken cleanup;
    CancelToken tokens[2];
    // Declared outside the block, so the handle outlives the set it watches.
    std::shared_ptr<testing::Spawned<bool>> shut;
    {
        BranchSet set(ctx.get_executor());
        for (NodeId b = 0; b < 2; ++b)
            set.spawn(b, tokens[b], stubborn(b, tokens[b], cleanup));
        settle(ctx);
        // Takes the set by reference; the set lives until the block ends, after this coroutine is
        // done.
        auto shutting = [](BranchSet &s) -> boost::asio::awaitable<void> {
            co_await s.shutdown();
            // Nothing runs any more and what ended before is dropped.
            EXPECT_EQ(s.running(), 0u);
            EXPECT_FALSE(co_await s.next_finished());
        };
        shut = spawn(ctx, shutting(set));
        settle(ctx);
        // `shutdown` fires the token each branch was spawned with, but it can't make the bodies
        // end.
        EXPECT_TRUE(tokens[0].is_cancelled() && tokens[1].is_cancelled());
        EXPECT_FALSE(shut->done); // both tasks still clean up
        EXPECT_EQ(set.running(), 2u);
        // Releases both bodies, which lets `shutdown` finish.
        cleanup.cancel();
        settle(ctx);
        EXPECT_TRUE(shut->done);
        EXPECT_FALSE(shut->error);
    }
}

TEST(BranchSet, ShutdownOutlastsTheWaitersOwnCancellation) {
    boost::asio::io_context ctx;
    CancelToken cleanup, token;
    BranchSet set(ctx.get_executor());
    set.spawn(0, token, stubborn(0, token, cleanup));
    auto shut = spawn(ctx, set.shutdown());
    settle(ctx);
    // A terminal cancellation of the awaiting coroutine doesn't cut the wait short.
    shut->signal.emit(boost::asio::cancellation_type::terminal);
    settle(ctx);
    EXPECT_FALSE(shut->done); // still waiting for the task
    cleanup.cancel();
    settle(ctx);
    EXPECT_TRUE(shut->done);
    EXPECT_EQ(set.running(), 0u);
}

TEST(BranchSet, ABranchSpawnedAfterTheSetRanDryIsStillWaitedFor) {
    boost::asio::io_context ctx;
    BranchSet set(ctx.get_executor());
    CancelToken go;
    // Already fired, so branch 0 ends on its first run and the drain completes with the set empty.
    go.cancel();
    set.spawn(0, CancelToken(), gated(0, go, nullptr));
    auto first = spawn(ctx, take_all(set));
    settle(ctx);
    ASSERT_TRUE(first->done);
    CancelToken late, cleanup;
    // Spawned after `take_all` saw the set run dry; `shutdown` must still wait for it.
    set.spawn(1, late, stubborn(1, late, cleanup));
    auto shut = spawn(ctx, set.shutdown());
    settle(ctx);
    EXPECT_FALSE(shut->done);
    cleanup.cancel();
    settle(ctx);
    EXPECT_TRUE(shut->done);
}

TEST(BranchSet, DroppingTheSetCancelsWhatStillRuns) {
    boost::asio::io_context ctx;
    CancelToken token, cleanup;
    {
        BranchSet set(ctx.get_executor());
        set.spawn(0, token, stubborn(0, token, cleanup));
        settle(ctx);
    }
    // Destroying the set fires the token of the branch still running.
    EXPECT_TRUE(token.is_cancelled());
    // Lets the stubborn body end while `ctx` is still alive.
    cleanup.cancel();
    settle(ctx);
}

TEST(BranchSet, BranchExecutorTakesOffStrands) {
    boost::asio::io_context ctx;
    boost::asio::any_io_executor base = ctx.get_executor();
    boost::asio::any_io_executor once = boost::asio::make_strand(base);
    boost::asio::any_io_executor twice = boost::asio::make_strand(once);
    // Nested strands are unwrapped down to the executor they were built on; a plain executor comes
    // back unchanged.
    EXPECT_EQ(branch_executor(twice), base);
    EXPECT_EQ(branch_executor(base), base);
}

} // namespace
} // namespace qm
