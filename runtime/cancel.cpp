// runtime/cancel.cpp: the shared state behind CancelToken, its hooks and its wait operation.
#include "runtime/cancel.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/pending.h"

namespace qm {
namespace detail {

class CancelState : public std::enable_shared_from_this<CancelState> {
public:
    CancelState() = default;
    CancelState(const CancelState &) = delete;
    CancelState &operator=(const CancelState &) = delete;

    ~CancelState() {
        if (parent_ && in_parent_)
            parent_->detach(*in_parent_);
    }

    bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Registers `hook`; false (and nothing registered) when the token is already cancelled.
    bool attach(const std::shared_ptr<CancelHook> &hook) {
        std::lock_guard lock(mutex_);
        if (cancelled_.load(std::memory_order_relaxed))
            return false;
        hook->self = hook;
        hook->prev = tail_;
        hook->next = nullptr;
        (tail_ ? tail_->next : head_) = hook.get();
        tail_ = hook.get();
        ++count_;
        return true;
    }

    // Unregisters `hook` if it is still registered; true when it was.
    bool detach(CancelHook &hook) {
        std::shared_ptr<CancelHook> released; // dropped once the lock is let go
        std::lock_guard lock(mutex_);
        if (!hook.self)
            return false;
        (hook.prev ? hook.prev->next : head_) = hook.next;
        (hook.next ? hook.next->prev : tail_) = hook.prev;
        hook.prev = hook.next = nullptr;
        released = std::move(hook.self);
        --count_;
        return true;
    }

    void cancel() {
        std::vector<std::shared_ptr<CancelHook>> fired;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_.load(std::memory_order_relaxed))
                return;
            cancelled_.store(true, std::memory_order_release);
            fired.reserve(count_);
            for (CancelHook *hook = head_; hook;) {
                CancelHook *next = hook->next;
                hook->prev = hook->next = nullptr;
                fired.push_back(std::move(hook->self));
                hook = next;
            }
            head_ = tail_ = nullptr;
            count_ = 0;
        }
        for (auto &hook : fired)
            hook->fire();
    }

    std::size_t hooks() const {
        std::lock_guard lock(mutex_);
        return count_;
    }

    static std::shared_ptr<CancelState> child_of(const std::shared_ptr<CancelState> &parent);

private:
    mutable std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    // The registered hooks, in registration order (the order `cancel` fires them in).
    CancelHook *head_ = nullptr;
    CancelHook *tail_ = nullptr;
    std::size_t count_ = 0;
    // A child keeps its parent alive and its registration there, to unregister when it goes.
    std::shared_ptr<CancelState> parent_;
    std::shared_ptr<CancelHook> in_parent_;
};

namespace {

// The hook a child leaves in its parent. It holds the child weakly: the child's last handle
// going away unregisters it instead.
struct ChildHook final : CancelHook {
    explicit ChildHook(std::weak_ptr<CancelState> c) : child(std::move(c)) {}
    void fire() noexcept override {
        if (auto c = child.lock())
            c->cancel();
    }
    std::weak_ptr<CancelState> child;
};

// One pending wait. Whoever flips `done` first (the token or the waiter's cancellation slot)
// completes it; the other does nothing.
struct WaitHook final : CancelHook {
    void fire() noexcept override {
        if (!done.exchange(true, std::memory_order_acq_rel))
            handler.post(boost::system::error_code());
    }
    std::atomic<bool> done{false};
    PendingHandler<boost::system::error_code> handler;
};

// Installed in the waiter's cancellation slot. It may outlive the wait (a slot keeps its
// handler until the next operation replaces it), so it holds the token weakly and does
// nothing once the wait is over.
struct WaitSlotHandler {
    void operator()(boost::asio::cancellation_type_t) const {
        if (hook->done.exchange(true, std::memory_order_acq_rel))
            return;
        if (auto s = state.lock())
            s->detach(*hook);
        hook->handler.post(boost::asio::error::operation_aborted);
    }
    std::weak_ptr<CancelState> state;
    std::shared_ptr<WaitHook> hook;
};

struct InitiateWait {
    template <class Handler> void operator()(Handler handler) const {
        // Copied out first: once the hook is published the wait may complete on another
        // thread and end the frame this initiation lives in.
        std::shared_ptr<CancelState> s = state;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto hook = std::make_shared<WaitHook>();
        hook->handler = PendingHandler<boost::system::error_code>(std::move(handler));
        hook->handler.park([weak_state = std::weak_ptr<CancelState>(s),
                            weak_hook = std::weak_ptr<WaitHook>(hook)] {
            auto h = weak_hook.lock();
            if (!h || h->done.exchange(true, std::memory_order_acq_rel))
                return;
            if (auto st = weak_state.lock())
                st->detach(*h);
            h->handler.destroy();
        });
        // The slot is filled before the hook is published: once published, the wait may
        // complete on another thread, and the slot belongs to the waiter again.
        if (slot.is_connected())
            slot.template emplace<WaitSlotHandler>(WaitSlotHandler{s, hook});
        if (!s->attach(hook))
            hook->fire();
    }
    std::shared_ptr<CancelState> state;
};

template <class Token> auto async_wait(std::shared_ptr<CancelState> state, Token &&token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        InitiateWait{std::move(state)}, token);
}

} // namespace

std::shared_ptr<CancelState> CancelState::child_of(const std::shared_ptr<CancelState> &parent) {
    auto child = std::make_shared<CancelState>();
    auto hook = std::make_shared<ChildHook>(child);
    if (parent->attach(hook)) {
        child->parent_ = parent;
        child->in_parent_ = std::move(hook);
    } else {
        child->cancelled_.store(true, std::memory_order_release);
    }
    return child;
}

} // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelToken::child() const {
    return CancelToken(detail::CancelState::child_of(state_));
}

void CancelToken::cancel() const {
    state_->cancel();
}

bool CancelToken::is_cancelled() const noexcept {
    return state_->is_cancelled();
}

std::size_t CancelToken::hooks() const {
    return state_->hooks();
}

boost::asio::awaitable<void> CancelToken::wait() const {
    // A coroutine of its own, so the frame holds a handle for as long as the wait lasts.
    return [](CancelToken self) -> boost::asio::awaitable<void> {
        if (self.is_cancelled())
            co_return;
        co_await detail::async_wait(self.state_, boost::asio::use_awaitable);
    }(*this);
}

boost::asio::awaitable<void> wait_ignoring_cancellation(CancelToken token) {
    if (token.is_cancelled())
        co_return;
    co_await detail::async_wait(
        token.state_, boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                                          boost::asio::use_awaitable));
}

CancelCallback CancelToken::register_callback(std::shared_ptr<detail::CancelHook> hook) const {
    if (!state_->attach(hook)) {
        hook->fire();
        return CancelCallback();
    }
    return CancelCallback(state_, std::move(hook));
}

CancelCallback &CancelCallback::operator=(CancelCallback &&other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        hook_ = std::move(other.hook_);
    }
    return *this;
}

CancelCallback::~CancelCallback() {
    reset();
}

void CancelCallback::reset() noexcept {
    if (state_ && hook_)
        state_->detach(*hook_);
    state_.reset();
    hook_.reset();
}

} // namespace qm
