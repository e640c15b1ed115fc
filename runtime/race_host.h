// runtime/race_host.h: one coroutine thread whose awaits are each raced with one token in place.
#pragma once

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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/cancel.h"
#include "runtime/raced.h"
#include "runtime/run_time.h"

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

    boost::asio::any_io_executor serial;
    CancelToken token;
    // The parent slot of the hosted thread's cancellation state: emitting it cancels whatever
    // the thread awaits and marks its state cancelled, so a stop that lands between two of the
    // operation's own awaits is not lost.
    boost::asio::cancellation_signal signal;
    bool in_race = false;
    bool outer = false;
    bool over = false; // the hosted thread has ended; nothing may be emitted any more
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
        using Result = Raced<T>;
        detail::RaceHostState &st = *st_;
        if (st.outer)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (st.token.is_cancelled())
            co_return Result::cancelled();
        std::optional<typename Result::Value> value;
        std::exception_ptr error;
        st.in_race = true;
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
        if (st.outer) {
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        if (st.token.is_cancelled()) {
            // The stop sent for the token (if any) is spent: what follows the race in this
            // thread (the records of the cancellation) must not see it.
            boost::asio::cancellation_state state =
                co_await boost::asio::this_coro::cancellation_state;
            state.clear();
            if (error && !detail::is_abort(error))
                std::rethrow_exception(error);
            co_return Result::cancelled();
        }
        if (error)
            std::rethrow_exception(error);
        co_return Result::finished(std::move(*value));
    }

    [[nodiscard]] const CancelToken &token() const noexcept { return st_->token; }

private:
    template <class T, class Body>
    friend boost::asio::awaitable<T> with_race_host(CancelToken token, Body body);
    explicit RaceHost(std::shared_ptr<detail::RaceHostState> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::RaceHostState> st_;
};

namespace detail {
// One race on `host`, which the frame holds.
template <class T>
boost::asio::awaitable<Raced<T>> race_on(RaceHost host, boost::asio::awaitable<T> op) {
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
