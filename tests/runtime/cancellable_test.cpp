// tests/runtime/cancellable_test.cpp: runner decisions raced with the node's token.
#include "runtime/cancellable.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/io_context.hpp>

#include "tests/support/async.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using testing::settle;
using testing::spawn;

constexpr NodeId NODE = 12;

// A decision that answers `answer` once `go` fires.
awaitable<expected<Verdict, RunError>> decision(CancelToken go,
                                                expected<Verdict, RunError> answer) {
    co_await go.wait();
    co_return answer;
}

struct Case {
    const char *name;
    bool token_before; // fired before the wait starts
    bool answer;       // the decision answers while the wait is pending
    bool token;        // the token fires while the wait is pending, after any answer
    expected<Verdict, RunError> answer_value;
    expected<Verdict, RunError> want;
};
class WithCancellation : public ::testing::TestWithParam<Case> {};

TEST_P(WithCancellation, TokenIsLookedAtFirst) {
    const Case &c = GetParam();
    boost::asio::io_context ctx(1);
    CancelToken token;
    CancelToken go;
    if (c.token_before)
        token.cancel();
    auto r = spawn(ctx, with_cancellation(decision(go, c.answer_value), token, NODE));
    settle(ctx);
    if (c.answer)
        go.cancel();
    if (c.token)
        token.cancel();
    settle(ctx);
    ASSERT_TRUE(r->done && r->value);
    EXPECT_EQ(*r->value, c.want);
}

const RunError CANCELLED = RunError::Cancelled{NODE};
const RunError BROKE = RunError::RunnerError{NODE, "the checker is down"};

INSTANTIATE_TEST_SUITE_P(
    Decision, WithCancellation,
    ::testing::Values(
        Case{"Answers", false, true, false, Verdict::fail("no"), Verdict::fail("no")},
        Case{"FailurePassesUnchanged", false, true, false, unexpected(BROKE), unexpected(BROKE)},
        Case{"TokenFires", false, false, true, Verdict::pass(), unexpected(CANCELLED)},
        Case{"TieGoesToTheToken", false, true, true, Verdict::pass(), unexpected(CANCELLED)},
        Case{"AlreadyCancelled", true, true, false, Verdict::pass(), unexpected(CANCELLED)}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qm
