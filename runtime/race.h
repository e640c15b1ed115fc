// runtime/race.h: racing an operation against a cancellation token (and a deadline).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/result.h"
#include "runtime/cancel.h"
#include "runtime/race_host.h"
#include "runtime/raced.h"
#include "runtime/shield.h"
#include "runtime/timer.h"

namespace qm {

// Runs `op` until it ends or `token` fires, whichever comes first.
//
//     Raced<Route> r = co_await race_with_token(scope.cancel, runner->route(call));
//     if (r.is_cancelled())
//         co_return RunError::cancelled(node);
//     Route route = std::move(r).value();
//
// - The token is looked at first, before starting and at every wake-up, so it wins a tie: a
//   value the operation produced as the token fired is dropped (its destructor releases what
//   it held). A token that has already fired means `op` never starts.
// - When the token wins, `op` is sent terminal cancellation and the race waits for it to end
//   before returning, so `op` may borrow from its caller. Whatever `op` obtained (a permit, a
//   process) is released by its owner's destructor as it unwinds. The runtime's own waits
//   honour the signal; an operation that ignores it delays the race until it ends.
// - An exception thrown by `op` is rethrown, whoever won; only the `operation_aborted` of the
//   cancellation the race sent is dropped.
// - The racing coroutine's own cancellation signal stops `op` the same way, then throws
//   `operation_aborted`.
// `op` runs as a thread of its own on a strand of the caller's executor (so that stopping it is
// safe; on the executor itself when the calling thread alone runs it, see `SoleRunner`); tasks
// it spawns on `this_coro::executor` share that strand, so spawn parallel work on an executor
// taken outside the race. Several races on one token in a row are cheaper on one `RaceHost`.
//
// A g++ 12 fault to keep in mind around every `co_await`: in a full-expression that also holds
// a `co_await`, a class temporary made by aggregate initialisation (`Holder{p}`, `{a, b}` for an
// aggregate parameter, an aggregate default argument of a coroutine), a lambda with captures that
// own something, or a conditional that yields a class prvalue (`ok ? text : fallback()`) is
// destroyed twice, or destroyed without having been made (`post(co_await this_coro::executor,
// [t] {...})` drops a reference it never took). Build such values into named locals first.
// Temporaries made by a constructor or returned by a function (`std::string(s)`, `"a" + s`,
// `scope.fork()`, a moved or copied argument) come out sound.
template <class T>
[[nodiscard]] boost::asio::awaitable<Raced<T>> race_with_token(CancelToken token,
                                                               boost::asio::awaitable<T> op) {
    if (token.is_cancelled())
        co_return Raced<T>::cancelled();
    auto body = [&op](RaceHost host) {
        return detail::race_on(std::move(host), std::move(op), false, std::nullopt);
    };
    co_return co_await with_race_host<Raced<T>>(std::move(token), body);
}

// `race_with_token` with a third contender, a timer whose deadline is the time this race is
// first awaited plus `timeout` (a deadline the clock cannot represent never fires). At every
// wake-up the token is looked at first, then whether `op` has ended, then the deadline; the
// result is cancelled, `op`'s value, or timed out (with `op` stopped as for the token).
template <class T, class Rep, class Period>
[[nodiscard]] boost::asio::awaitable<Raced<T>>
race_with_timeout(CancelToken token, boost::asio::awaitable<T> op,
                  std::chrono::duration<Rep, Period> timeout) {
    const std::optional<SteadyClock::time_point> deadline =
        deadline_after(SteadyClock::now(), timeout);
    if (token.is_cancelled())
        co_return Raced<T>::cancelled();
    auto body = [&op, deadline](RaceHost host) {
        return detail::race_on(std::move(host), std::move(op), true, deadline);
    };
    co_return co_await with_race_host<Raced<T>>(std::move(token), body);
}

namespace detail {

// The `on_cancel` of a `finish`, run at most once: claimed either by the token's callback, which
// spawns it, or by the finish itself, which runs it in place.
template <class OnCancel> struct FinishHook {
    explicit FinishHook(OnCancel fn) : on_cancel(std::move(fn)) {}
    bool claim() noexcept { return !claimed.exchange(true, std::memory_order_acq_rel); }

    OnCancel on_cancel;
    std::atomic<bool> claimed{false};
    // Fires once a spawned hook has ended; `error` is written before.
    CancelToken done;
    std::exception_ptr error;
};

template <class OnCancel>
boost::asio::awaitable<void> run_finish_hook(std::shared_ptr<FinishHook<OnCancel>> hook) {
    if constexpr (std::is_void_v<std::invoke_result_t<OnCancel &>>)
        hook->on_cancel();
    else
        co_await hook->on_cancel();
}

template <class OnCancel> struct FinishHookDone {
    void operator()(std::exception_ptr e) const {
        hook->error = e;
        hook->done.cancel();
    }
    std::shared_ptr<FinishHook<OnCancel>> hook;
};

// The token's callback: runs in the cancelling thread, so the hook is spawned on the waiting
// coroutine's executor rather than run there.
template <class OnCancel> struct SpawnFinishHook {
    void operator()() const {
        if (!hook->claim())
            return;
        FinishHookDone<OnCancel> done{hook};
        boost::asio::co_spawn(executor, run_finish_hook(hook), std::move(done));
    }
    std::shared_ptr<FinishHook<OnCancel>> hook;
    boost::asio::any_io_executor executor;
};

// `op` is awaited in place: nothing is spawned unless the token fires while it runs.
template <class T, class OnCancel>
boost::asio::awaitable<T> finish(CancelToken token, boost::asio::awaitable<T> op,
                                 OnCancel on_cancel) {
    using Hook = FinishHook<OnCancel>;
    auto hook = std::make_shared<Hook>(std::move(on_cancel));
    std::exception_ptr hook_error;
    CancelCallback registration;
    const bool fired_before = token.is_cancelled();
    if (fired_before) {
        hook->claim();
        co_await run_finish_hook(hook);
    } else {
        const auto executor = co_await boost::asio::this_coro::executor;
        SpawnFinishHook<OnCancel> spawn{hook, executor};
        registration = token.on_cancel(std::move(spawn));
    }

    std::optional<typename Raced<T>::Value> value;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            value.emplace();
        } else {
            value.emplace(co_await std::move(op));
        }
    } catch (...) {
        error = std::current_exception();
    }
    registration.reset();

    // The coroutine's own cancellation reached `op` in place (the state keeps it).
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    const bool outer = state.cancelled() != boost::asio::cancellation_type::none;
    if (fired_before) {
        // The hook ran before `op` started.
    } else if (hook->claim()) {
        // Nobody ran the hook yet: the token is looked at once more, so a token that fired as
        // `op` ended still gets its hook; afterwards the hook is closed.
        if (token.is_cancelled()) {
            try {
                co_await run_finish_hook(hook);
            } catch (...) {
                hook_error = std::current_exception();
            }
        }
    } else {
        // The token's callback spawned it: it ends before this returns.
        const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await shielded(throwing, wait_ignoring_cancellation(hook->done));
        hook_error = hook->error;
    }
    // A failure of `op` other than the cancellation it was sent is never swallowed.
    if (error && (!(hook_error || outer) || !is_abort(error)))
        std::rethrow_exception(error);
    if (hook_error)
        std::rethrow_exception(hook_error);
    if (outer)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

} // namespace detail

// Awaits `op` to its own end while watching `token`: when the token has fired (it is looked at
// first, so also when `op` ended at the same moment), `on_cancel` runs once (a plain call, or an
// `awaitable<void>` it returns is awaited) and the wait for `op` goes on. The result is always
// `op`'s own, which typically reports the cancellation that `on_cancel` asked for; `op` is
// never abandoned. A wait for a scheduler's completion, for instance:
//
//     auto cancel_ticket = [scheduler, ticket] { return scheduler->cancel(ticket); };
//     StepResult r = co_await finish_with_token(scope.cancel, scheduler->complete(ticket),
//                                               cancel_ticket);
//
// (The lambda is a named local because of the g++ 12 fault noted at `race_with_token`.)
// `op` is awaited in place, in the calling coroutine; a token that has already fired runs
// `on_cancel` there before `op` starts, one that fires while `op` runs has it spawned on the
// caller's executor (and it has ended before this returns). Exceptions from `op` or
// `on_cancel` are rethrown (an `on_cancel` that throws before `op` started means `op` never
// starts); the coroutine's own cancellation signal reaches `op` as any of its waits would, and
// once `op` has ended this throws `operation_aborted`.
template <class T, class OnCancel>
[[nodiscard]] boost::asio::awaitable<T>
finish_with_token(CancelToken token, boost::asio::awaitable<T> op, OnCancel on_cancel) {
    return detail::finish<T, OnCancel>(std::move(token), std::move(op), std::move(on_cancel));
}

} // namespace qm
