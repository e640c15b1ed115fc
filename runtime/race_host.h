// runtime/race_host.h: one coroutine thread whose awaits are each raced with one token in place.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/cancel.h"
#include "runtime/raced.h"
#include "runtime/run_time.h"
#include "runtime/timer.h"

namespace qm {

namespace detail {

// The state a host and everything that may stop it share. Every member but `serial` and
// `token` is touched only through `serial`, which the hosted thread runs on: a strand of the
// caller's executor, or that executor itself when the calling thread is the only one that runs
// it (nothing posted there can then run beside the hosted thread).
struct RaceHostState {
    RaceHostState(boost::asio::any_io_executor s, CancelToken t)
        : serial(std::move(s)), token(std::move(t)) {}

    // Sends the hosted thread terminal cancellation: always for the awaiting coroutine's own
    // signal (`outer`), for the token only while a raced operation is in flight (a token
    // that fires between races is seen by the next one, which then never starts).
    void stop(bool from_outer) {
        if (from_outer)
            outer = true;
        if (over || !(from_outer || in_race))
            return;
        signal.emit(boost::asio::cancellation_type::terminal);
    }

    // The deadline of race number `race` passed: it is stopped the same way, if it is still the
    // one in flight (a timer whose expiry was already queued when its race ended does nothing).
    void deadline_passed(std::uint64_t race) {
        if (over || !in_race || race != races)
            return;
        timed_out = true;
        signal.emit(boost::asio::cancellation_type::terminal);
    }

    boost::asio::any_io_executor serial;
    CancelToken token;
    // The parent slot of the hosted thread's cancellation state: emitting it cancels whatever
    // the thread awaits and marks its state cancelled, so a stop that lands between two of the
    // operation's own awaits is not lost.
    boost::asio::cancellation_signal signal;
    bool in_race = false;
    std::uint64_t races = 0; // numbers the races, for their deadlines
    bool timed_out = false;  // the race in flight was stopped by its deadline
    bool outer = false;
    bool over = false; // the hosted thread has ended; nothing may be emitted any more
};

// The completion of a race's deadline timer.
struct RaceDeadlinePassed {
    void operator()(const boost::system::error_code &ec) const {
        if (!ec)
            st->deadline_passed(race);
    }
    std::shared_ptr<RaceHostState> st;
    std::uint64_t race = 0;
};

// Stops the host through `serial`; posted from wherever the token fires or the waiter is
// cancelled.
struct StopHost {
    void operator()() const {
        std::shared_ptr<RaceHostState> s = st;
        const bool outer = from_outer;
        boost::asio::dispatch(s->serial, [s, outer] { s->stop(outer); });
    }
    void operator()(boost::asio::cancellation_type_t type) const {
        if (type != boost::asio::cancellation_type::none)
            (*this)();
    }
    std::shared_ptr<RaceHostState> st;
    bool from_outer = false;
};

template <class T>
boost::asio::awaitable<void> run_hosted(std::shared_ptr<RaceHostState> st,
                                        boost::asio::awaitable<T> body,
                                        std::optional<typename Raced<T>::Value> *out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            out->emplace();
        } else {
            out->emplace(co_await std::move(body));
        }
    } catch (...) {
        st->over = true;
        throw;
    }
    st->over = true;
}

} // namespace detail

// A handle on the thread `with_race_host` runs its body on; its `race` awaits an operation in
// that thread, raced with the host's token, without spawning anything. Races on one host are
// awaited from that thread only (the body and what it awaits in place), one at a time: they do
// not nest, and the body does not hand the host to tasks it spawns.
class RaceHost {
public:
    // `race_with_token(token, op)` for the host's token, with the same rules: the token is
    // looked at first (a fired token means `op` never starts, and a value `op` produced as the
    // token fired is dropped); when the token fires while `op` runs, `op` is sent terminal
    // cancellation and awaited to its end; an exception `op` throws is rethrown, except the
    // `operation_aborted` of the cancellation sent for the token. When the coroutine awaiting
    // `with_race_host` is itself cancelled, `op` is stopped the same way and `race` throws
    // `operation_aborted` (or the other exception `op` threw).
    template <class T>
    [[nodiscard]] boost::asio::awaitable<Raced<T>> race(boost::asio::awaitable<T> op) const {
        return run(std::move(op), false, std::nullopt);
    }

    // `race` with a third contender, a deadline (nullopt: one that never fires). When it passes
    // while `op` runs, `op` is stopped as for the token and the race ends timed out; the token
    // is still looked at first, and an `op` that ended before the deadline's stop reached it
    // finishes.
    template <class T>
    [[nodiscard]] boost::asio::awaitable<Raced<T>>
    race_until(boost::asio::awaitable<T> op,
               std::optional<SteadyClock::time_point> deadline) const {
        return run(std::move(op), true, deadline);
    }

    [[nodiscard]] const CancelToken &token() const noexcept { return st_->token; }

    // `race` taken apart, for a caller that awaits `op` in its own frame (the step drive's
    // runner calls: no coroutine frame for the race), with the same rules:
    //
    //     std::optional<T> value;
    //     std::exception_ptr error;
    //     RaceEnd end = RaceEnd::Cancelled;
    //     if (host.enter()) {
    //         try { value.emplace(co_await std::move(op)); }
    //         catch (...) { error = std::current_exception(); }
    //         end = host.leave(error);
    //         if (end != RaceEnd::Finished) { // the stop sent must not reach what follows
    //             auto state = co_await boost::asio::this_coro::cancellation_state;
    //             state.clear();
    //         }
    //     }
    //     Raced<T> raced = RaceHost::outcome(end, std::move(value), error);
    //
    // `enter` is false when the token has fired (then `op` must not start), and throws
    // `operation_aborted` once the coroutine awaiting the host was cancelled; `leave` rethrows
    // as `race` does for that cancellation, and answers how the race ended; `outcome` gives the
    // race's value, or rethrows `op`'s exception.
    [[nodiscard]] bool enter() const {
        detail::RaceHostState &st = *st_;
        if (st.outer)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (st.token.is_cancelled())
            return false;
        st.in_race = true;
        st.timed_out = false;
        ++st.races;
        return true;
    }
    [[nodiscard]] RaceEnd leave(const std::exception_ptr &error) const {
        detail::RaceHostState &st = *st_;
        st.in_race = false;
        if (st.outer) {
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        return st.token.is_cancelled() ? RaceEnd::Cancelled : RaceEnd::Finished;
    }
    // `outcome` for a caller that keeps the value where it was awaited: rethrows as `outcome`
    // does and answers whether the race finished (its value is then the caller's to read; the
    // value of a race that did not finish is the caller's to drop).
    [[nodiscard]] static bool finished(RaceEnd end, const std::exception_ptr &error) {
        if (end != RaceEnd::Finished) {
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            return false;
        }
        if (error)
            std::rethrow_exception(error);
        return true;
    }
    template <class T>
    [[nodiscard]] static Raced<T> outcome(RaceEnd end,
                                          std::optional<typename Raced<T>::Value> value,
                                          const std::exception_ptr &error) {
        if (end != RaceEnd::Finished) {
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            return Raced<T>::cancelled();
        }
        if (error)
            std::rethrow_exception(error);
        return Raced<T>::finished(std::move(*value));
    }

private:
    template <class T>
    boost::asio::awaitable<Raced<T>> run(boost::asio::awaitable<T> op, bool timed,
                                         std::optional<SteadyClock::time_point> deadline) const {
        using Result = Raced<T>;
        detail::RaceHostState &st = *st_;
        if (st.outer)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (st.token.is_cancelled())
            co_return Result::cancelled();
        std::optional<typename Result::Value> value;
        std::exception_ptr error;
        st.in_race = true;
        st.timed_out = false;
        const std::uint64_t number = ++st.races;
        std::optional<boost::asio::steady_timer> timer;
        if (timed && deadline) {
            timer.emplace(st.serial, *deadline);
            timer->async_wait(detail::RaceDeadlinePassed{st_, number});
        }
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
        st.in_race = false;
        if (timer)
            timer->cancel(); // a finished race leaves no timer holding the context
        if (st.outer) {
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        const bool cancelled = st.token.is_cancelled();
        if (cancelled || st.timed_out) {
            // The stop sent for the token or the deadline (if any) is spent: what follows the
            // race in this thread (the records of the cancellation) must not see it.
            boost::asio::cancellation_state state =
                co_await boost::asio::this_coro::cancellation_state;
            state.clear();
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            co_return cancelled ? Result::cancelled() : Result::timed_out();
        }
        if (error)
            std::rethrow_exception(error);
        co_return Result::finished(std::move(*value));
    }

    template <class T, class Body>
    friend boost::asio::awaitable<T> with_race_host(CancelToken token, Body body);
    explicit RaceHost(std::shared_ptr<detail::RaceHostState> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::RaceHostState> st_;
};

namespace detail {
// One race on `host`, which the frame holds; `timed` gives it `deadline`.
template <class T>
boost::asio::awaitable<Raced<T>> race_on(RaceHost host, boost::asio::awaitable<T> op, bool timed,
                                         std::optional<SteadyClock::time_point> deadline) {
    if (timed)
        co_return co_await host.race_until(std::move(op), deadline);
    co_return co_await host.race(std::move(op));
}
} // namespace detail

// Runs `body(host)` (which returns `awaitable<T>`) to its end on a fresh strand of the caller's
// executor (on the executor itself when this thread alone runs it, see `SoleRunner`), as a
// thread of its own whose cancellation this host owns, and returns its value or rethrows its
// exception. Inside, `host.race(op)` races `op` with `token` in place: one strand
// and one thread for any number of races, where `race_with_token` makes both for each. The
// waiting coroutine's own cancellation signal stops whatever the body awaits (terminal
// cancellation), and every later `host.race` throws `operation_aborted`.
//
//     auto body = [&](RaceHost host) { return drive(host, std::move(task)); };
//     StepResult r = co_await with_race_host<StepResult>(token, body);
//
// (The lambda is a named local because of the g++ 12 fault noted at `race_with_token`.)
template <class T, class Body>
[[nodiscard]] boost::asio::awaitable<T> with_race_host(CancelToken token, Body body) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const bool sole = SoleRunner::is(boost::asio::query(executor, boost::asio::execution::context));
    boost::asio::any_io_executor serial =
        sole ? executor : boost::asio::any_io_executor(boost::asio::make_strand(executor));
    auto st = std::make_shared<detail::RaceHostState>(std::move(serial), std::move(token));
    std::optional<typename Raced<T>::Value> out;
    boost::asio::awaitable<T> hosted = body(RaceHost(st));
    boost::asio::awaitable<void> wrapped = detail::run_hosted<T>(st, std::move(hosted), &out);

    detail::StopHost on_token{st, false};
    CancelCallback registration = st->token.on_cancel(on_token);
    // The waiting coroutine's own cancellation is forwarded to the host (the slot is this
    // coroutine's until it resumes, which clears it).
    boost::asio::cancellation_state outer = co_await boost::asio::this_coro::cancellation_state;
    if (outer.slot().is_connected())
        outer.slot().template emplace<detail::StopHost>(detail::StopHost{st, true});

    auto completion =
        boost::asio::bind_cancellation_slot(st->signal.slot(), boost::asio::use_awaitable);
    std::exception_ptr failure;
    try {
        co_await boost::asio::co_spawn(st->serial, std::move(wrapped), completion);
    } catch (...) {
        failure = std::current_exception();
    }
    registration.reset();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*out);
}

} // namespace qm
