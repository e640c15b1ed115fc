// runtime/shield.h: awaiting what must be done also while the awaiting coroutine is cancelled.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace qm {

// Awaits `op` to its end, then sets the coroutine's throw-if-cancelled back to `throwing` and
// returns what `op` returned (or rethrows what it threw). For the work that must happen whatever
// the caller of the coroutine does: writing a settlement, waiting for the branches a node has
// told to stop. Asio checks throw-if-cancelled each time a coroutine awaits anything, the await
// of a coroutine of ours included, so the caller turns it off in its own frame just before:
//
//     const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
//     co_await boost::asio::this_coro::throw_if_cancelled(false);
//     auto settled = co_await shielded(throwing, ledger.settle(account.settle()));
//
// Only the check is off: a wait inside `op` that honours the coroutine's cancellation signal
// still ends when the signal comes. The cancellation stays recorded, so the first await after
// the shield throws `operation_aborted` as it would have; a coroutine that returns without
// awaiting again returns its value.
template <class T>
[[nodiscard]] boost::asio::awaitable<T> shielded(bool throwing, boost::asio::awaitable<T> op) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(op));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

} // namespace qm
