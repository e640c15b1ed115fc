// runtime/cancel.h: cancellation tokens with child tokens, waits for cancellation and callbacks.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace qm {

namespace detail {
class CancelState;

// Something to do when a token is cancelled: wake a waiter, cancel a child, run a callback.
// A registered hook is linked into its token's list through its own `prev` and `next` (no
// list node of its own) and keeps itself alive through `self` until it is unlinked; all three
// belong to the token the hook is registered on and are guarded by its mutex.
struct CancelHook {
    virtual ~CancelHook() = default;
    virtual void fire() noexcept = 0;

    CancelHook *prev = nullptr;
    CancelHook *next = nullptr;
    std::shared_ptr<CancelHook> self; // set while linked
};

// A callback registered by `CancelToken::on_cancel`, held in the hook itself.
template <class F> struct CallbackHook final : CancelHook {
    explicit CallbackHook(F f) : fn(std::move(f)) {}
    void fire() noexcept override { fn(); }
    F fn;
};
} // namespace detail

class CancelCallback;

// A shared handle to a cancellation flag that is set once and never cleared. Copies share the
// flag; every member is thread-safe.
//
//     CancelToken run;                     // a fresh token
//     CancelToken node = run.child();      // cancelled whenever `run` is
//     co_await node.wait();                // resumes once `node` is cancelled
//     run.cancel();                        // cancels run, node and every waiter on them
//
// A child of a cancelled token starts cancelled; cancelling a child leaves its parent alone. A
// child holds its parent alive and unregisters from it when its last handle goes, so a parent
// that outlives many short-lived children (loop iterations, agent turns) keeps no trace of
// them. `hooks()` counts what is registered on a token right now.
//
// `cancel` wakes every waiter by posting its resumption to the waiter's own executor; the
// callbacks of `on_cancel` run in the cancelling thread, outside every lock of the token. A
// pending wait counts as work of its executor; one still pending when its execution context is
// destroyed is abandoned as Asio abandons its own operations (the waiting coroutine is dropped
// and its frame unwinds) and leaves nothing registered.
class CancelToken {
public:
    // A fresh token, not cancelled, with no parent.
    CancelToken();

    // A new token cancelled whenever this one is (at once when this one already is).
    [[nodiscard]] CancelToken child() const;

    // Sets the flag, wakes every waiter, runs every callback and cancels every child. Only
    // the first call does anything.
    void cancel() const;

    [[nodiscard]] bool is_cancelled() const noexcept;

    // Completes once the token is cancelled (at once when it already is). The waiting
    // coroutine's own cancellation (an Asio cancellation signal) ends the wait with
    // `operation_aborted` and unregisters it.
    [[nodiscard]] boost::asio::awaitable<void> wait() const;

    // Runs `fn` once when the token is cancelled: at once, in this thread, when it already is;
    // otherwise in the thread that cancels it. `fn` must not throw and should be quick.
    // Dropping the returned registration unregisters `fn`; should a `cancel` race with that,
    // `fn` may still run once, so it should own (not borrow) whatever it touches.
    template <class F> [[nodiscard]] CancelCallback on_cancel(F fn) const;

    // Children, waiters and callbacks registered on this token and not yet fired or dropped.
    [[nodiscard]] std::size_t hooks() const;

    // Whether both handles share one flag.
    bool operator==(const CancelToken &other) const noexcept { return state_ == other.state_; }

private:
    explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    CancelCallback register_callback(std::shared_ptr<detail::CancelHook> hook) const;
    friend boost::asio::awaitable<void> wait_ignoring_cancellation(CancelToken token);

    std::shared_ptr<detail::CancelState> state_;
};

// The registration of a callback made by `CancelToken::on_cancel`; unregisters when dropped.
class CancelCallback {
public:
    CancelCallback() = default;
    CancelCallback(CancelCallback &&) noexcept = default;
    CancelCallback &operator=(CancelCallback &&other) noexcept;
    CancelCallback(const CancelCallback &) = delete;
    CancelCallback &operator=(const CancelCallback &) = delete;
    ~CancelCallback();

    // Unregisters now; the registration is empty afterwards.
    void reset() noexcept;

private:
    friend class CancelToken;
    CancelCallback(std::shared_ptr<detail::CancelState> state,
                   std::shared_ptr<detail::CancelHook> hook)
        : state_(std::move(state)), hook_(std::move(hook)) {}

    std::shared_ptr<detail::CancelState> state_;
    std::shared_ptr<detail::CancelHook> hook_;
};

template <class F> CancelCallback CancelToken::on_cancel(F fn) const {
    return register_callback(std::make_shared<detail::CallbackHook<F>>(std::move(fn)));
}

// Like `CancelToken::wait`, but the waiting coroutine's own cancellation signal does not end
// it. The runtime's races use it to wait for an operation they have already told to stop.
[[nodiscard]] boost::asio::awaitable<void> wait_ignoring_cancellation(CancelToken token);

} // namespace qm
