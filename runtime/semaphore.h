// runtime/semaphore.h: an asynchronous counting semaphore with owned, move-only permits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancel.h"

namespace qm {

namespace detail {
class SemaphoreState;
}

// One permit of a `Semaphore`, given back when dropped (or by `release`). Move-only; a
// moved-from or released permit holds nothing.
class Permit {
public:
    Permit() = default;
    Permit(Permit &&other) noexcept = default;
    Permit &operator=(Permit &&other) noexcept;
    Permit(const Permit &) = delete;
    Permit &operator=(const Permit &) = delete;
    ~Permit();

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Gives the permit back now.
    void release() noexcept;

private:
    friend class detail::SemaphoreState;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::SemaphoreState> state_;
};

// An asynchronous counting semaphore. Copies are handles to one count; every member is
// thread-safe. Waiters are served first come, first served: a released permit goes straight
// to the longest waiter, and nobody (not even `try_acquire`) overtakes a queued waiter.
//
//     Semaphore calls(8);
//     std::optional<Permit> permit = co_await calls.acquire(token);
//     if (!permit)
//         co_return cancelled;   // the token fired first; nothing is held
//     co_await runner_call();    // the permit goes back when `permit` is dropped
//
// A permit outlives its semaphore handle safely. Waits keep their run time busy, like any
// pending operation; a wait still queued when its execution context is destroyed is abandoned
// (its coroutine dropped, nothing handed to it) and leaves the queue.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    // Waits for a permit, racing `token`: the token is looked at first, before waiting and
    // again on waking, so a token that has fired wins even against a permit handed over at
    // the same moment (the permit then goes back). Ends with nullopt when the token won; the
    // abandoned wait leaves the queue and holds nothing. The waiting coroutine's own
    // cancellation signal ends the wait the same way but throws `operation_aborted`.
    [[nodiscard]] boost::asio::awaitable<std::optional<Permit>> acquire(CancelToken token) const;

    // Waits for a permit without a token; only the coroutine's cancellation signal (throwing
    // `operation_aborted`) ends it early.
    [[nodiscard]] boost::asio::awaitable<Permit> acquire() const;

    // A permit now if one is free and nobody waits; nullopt otherwise.
    [[nodiscard]] std::optional<Permit> try_acquire() const;

    // Free permits right now.
    [[nodiscard]] std::size_t available() const;
    // Waits queued right now.
    [[nodiscard]] std::size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

} // namespace qm
