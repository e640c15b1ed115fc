// runtime/cancellable.h: a runner decision awaited against the node's cancellation token.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ir/node.h"
#include "runtime/cancel.h"
#include "runtime/race.h"
#include "runtime/run_error.h"
#include "runtime/runner.h"

namespace qm {

// Awaits `decision` (a runner's `judge`, `vote`, `accept` or `verdict`) raced with `token`: the
// decision's own result, or Cancelled {node} once the token has fired. The token is looked at
// first, so a decision that ends as the token fires is dropped; the decision is stopped and
// waited for before this returns.
//
//     auto judged = co_await with_cancellation(runner->judge(...), scope.cancel, node);
template <class T>
[[nodiscard]] boost::asio::awaitable<expected<T, RunError>>
with_cancellation(RunOp<T> decision, CancelToken token, NodeId node) {
    auto raced = co_await race_with_token(std::move(token), std::move(decision));
    if (!raced.is_finished())
        co_return unexpected(RunError::Cancelled{node});
    co_return std::move(raced).value();
}

// A repair's wait for its verifier: the verdict on the attempt (or the verifier's failure), or
// Cancelled {node} once `token` has fired. As with `with_cancellation`, the token wins a tie and
// the verdict is stopped and waited for before this returns.
[[nodiscard]] inline boost::asio::awaitable<expected<Evidence, RunError>>
await_verdict(CancelToken token, RunOp<Evidence> verdict, NodeId node) {
    return with_cancellation<Evidence>(std::move(verdict), std::move(token), node);
}

} // namespace qm
