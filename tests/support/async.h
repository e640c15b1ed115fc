// tests/support/async.h: stepping a one-thread io_context and spawning test coroutines.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qm::testing {

// The result of a coroutine spawned for a test: empty until it ends, then its value or error.
template <class T> struct Spawned {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    boost::asio::cancellation_signal signal;
};

// Spawns `a` on `ctx` with a cancellation signal the test can emit; the returned state fills in
// when it ends. `T` need not be default-constructible.
template <class T>
std::shared_ptr<Spawned<T>> spawn(boost::asio::io_context &ctx, boost::asio::awaitable<T> a) {
    auto s = std::make_shared<Spawned<T>>();
    auto body = [](std::shared_ptr<Spawned<T>> s,
                   boost::asio::awaitable<T> a) -> boost::asio::awaitable<void> {
        try {
            s->value.emplace(co_await std::move(a));
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    };
    boost::asio::co_spawn(
        ctx, body(s, std::move(a)),
        boost::asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
            if (e) {
                s->error = e;
                s->done = true;
            }
        }));
    return s;
}

inline std::shared_ptr<Spawned<bool>> spawn(boost::asio::io_context &ctx,
                                            boost::asio::awaitable<void> a) {
    return spawn(ctx, [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(a)));
}

// Runs ready handlers until none is left; returns how many ran.
inline std::size_t settle(boost::asio::io_context &ctx) {
    std::size_t n = ctx.poll();
    ctx.restart();
    return n;
}

} // namespace qm::testing
