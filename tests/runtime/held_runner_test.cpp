// tests/runtime/held_runner_test.cpp: the test runner whose calls wait until released.
#include "tests/support/held_runner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/cancellable.h"
#include "runtime/mock.h"
#include "tests/support/async.h"

namespace qm {
namespace {

using testing::HeldRunner;
using testing::RunnerOp;
using testing::settle;
using testing::spawn;

// Tests HeldRunner, which wraps a MockRunner and parks calls for a held (operation, node) pair
// until that pair is released, while other calls go straight through. It counts calls per pair and
// logs each call in the order it was made.
const CheckerRef ACCEPT{"accept", std::nullopt};

TEST(HeldRunner, HeldCallsWaitUntilReleasedAndCanBeHeldAgain) {
    boost::asio::io_context ctx(1);
    auto runner = std::make_shared<HeldRunner>(std::make_shared<MockRunner>());
    // Only node 2's accept is held, so node 1's accept must complete on its own.
    runner->hold(RunnerOp::Accept, 2);
    auto two = spawn(ctx, runner->accept({}, RunId(1), ACCEPT, 9, 2));
    // Node 1 is spawned after node 2 yet completes in the first settle, while node 2 stays parked.
    auto one = spawn(ctx, runner->accept({}, RunId(1), ACCEPT, 9, 1));
    settle(ctx);
    EXPECT_TRUE(one->done && one->value && one->value->has_value());
    EXPECT_FALSE(two->done);
    runner->release(RunnerOp::Accept, 2);
    settle(ctx);
    ASSERT_TRUE(two->done && two->value);
    EXPECT_TRUE(two->value->has_value());
    // The released call is counted once, not again when it resumes.
    EXPECT_EQ(runner->calls(RunnerOp::Accept, 2), 1u);
    // The log keeps call order, so node 2 comes first even though node 1 finished first.
    EXPECT_EQ(runner->log(), (std::vector<std::pair<RunnerOp, NodeId>>{{RunnerOp::Accept, 2},
                                                                       {RunnerOp::Accept, 1}}));

    // Holding again after a release parks the next call for that pair.
    runner->hold(RunnerOp::Accept, 2);
    auto again = spawn(ctx, runner->accept({}, RunId(1), ACCEPT, 9, 2));
    settle(ctx);
    EXPECT_FALSE(again->done);
    runner->release(RunnerOp::Accept, 2);
    settle(ctx);
    EXPECT_TRUE(again->done);
}

TEST(HeldRunner, AHeldCallEndsWhenItsCallerIsCancelled) {
    boost::asio::io_context ctx(1);
    auto runner = std::make_shared<HeldRunner>(std::make_shared<MockRunner>());
    runner->hold(RunnerOp::Vote, 5);
    CancelToken token;
    // with_cancellation stops the held vote when the token fires and reports Cancelled for node 5.
    auto r = spawn(ctx, with_cancellation(runner->vote({}, RunId(1), 5, 3, 2, 0), token, 5));
    settle(ctx);
    EXPECT_FALSE(r->done);
    token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done && r->value);
    EXPECT_EQ(*r->value, (expected<Evidence, RunError>(unexpected(RunError::Cancelled{5}))));
}

} // namespace
} // namespace qm
