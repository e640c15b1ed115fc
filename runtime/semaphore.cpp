// runtime/semaphore.cpp: the semaphore's count, its queue of waiters and its wait operation.
#include "runtime/semaphore.h"

#include <list>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/pending.h"

namespace qm {
namespace detail {

// One queued wait. `pos`, `linked` and `on_token` are guarded by the semaphore's mutex; the
// handler belongs to whoever unlinks the waiter.
struct SemaphoreWaiter {
    PendingHandler<boost::system::error_code, Permit> handler;
    std::list<std::shared_ptr<SemaphoreWaiter>>::iterator pos;
    bool linked = false;
    CancelCallback on_token;
};

class SemaphoreState : public std::enable_shared_from_this<SemaphoreState> {
public:
    explicit SemaphoreState(std::size_t permits) : available_(permits) {}

    std::optional<Permit> try_acquire() {
        std::lock_guard lock(mutex_);
        if (available_ == 0 || !queue_.empty())
            return std::nullopt;
        --available_;
        return Permit(shared_from_this());
    }

    // Hands the permit to the longest waiter, or counts it free when nobody waits.
    void release() {
        std::shared_ptr<SemaphoreWaiter> next;
        CancelCallback registration;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                ++available_;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            next->linked = false;
            registration = std::move(next->on_token);
        }
        registration.reset();
        next->handler.post(boost::system::error_code(), Permit(shared_from_this()));
    }

    // Takes `waiter` out of the queue and ends its wait with `operation_aborted` (or, when its
    // context is shutting down, drops its handler), unless a release or another abort got to
    // it first.
    void abort(SemaphoreWaiter &waiter, bool complete = true) {
        CancelCallback registration;
        {
            std::lock_guard lock(mutex_);
            if (!waiter.linked)
                return;
            waiter.linked = false;
            registration = std::move(waiter.on_token);
            queue_.erase(waiter.pos);
        }
        registration.reset();
        if (complete)
            waiter.handler.post(boost::asio::error::operation_aborted, Permit());
        else
            waiter.handler.destroy();
    }

    // Takes a free permit for `waiter` when nobody queues ahead of it (true), else queues it.
    bool take_or_queue(const std::shared_ptr<SemaphoreWaiter> &waiter) {
        std::lock_guard lock(mutex_);
        if (available_ > 0 && queue_.empty()) {
            --available_;
            return true;
        }
        waiter->pos = queue_.insert(queue_.end(), waiter);
        waiter->linked = true;
        return false;
    }

    // Keeps a token registration with the waiter while it still waits; a registration made
    // for a wait that has already ended is dropped here instead.
    void keep_registration(SemaphoreWaiter &waiter, CancelCallback registration) {
        {
            std::lock_guard lock(mutex_);
            if (waiter.linked) {
                waiter.on_token = std::move(registration);
                return;
            }
        }
        registration.reset();
    }

    Permit grant() { return Permit(shared_from_this()); }

    std::size_t available() const {
        std::lock_guard lock(mutex_);
        return available_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    mutable std::mutex mutex_;
    std::size_t available_;
    std::list<std::shared_ptr<SemaphoreWaiter>> queue_;
};

namespace {

// Installed in the waiter's cancellation slot; harmless once the wait is over.
struct AbortOnSlot {
    void operator()(boost::asio::cancellation_type_t) const { state->abort(*waiter); }
    std::shared_ptr<SemaphoreState> state;
    std::shared_ptr<SemaphoreWaiter> waiter;
};

struct InitiateAcquire {
    template <class Handler> void operator()(Handler handler) const {
        // Everything needed after the waiter is queued is copied out first: once queued, the
        // wait may complete on another thread and end the frame this initiation lives in.
        std::shared_ptr<SemaphoreState> s = state;
        std::optional<CancelToken> t = token;
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<SemaphoreWaiter>();
        waiter->handler = PendingHandler<boost::system::error_code, Permit>(std::move(handler));
        waiter->handler.park([weak_state = std::weak_ptr<SemaphoreState>(s),
                              weak_waiter = std::weak_ptr<SemaphoreWaiter>(waiter)] {
            auto st = weak_state.lock();
            auto w = weak_waiter.lock();
            if (st && w)
                st->abort(*w, false);
        });
        // The slot is filled before the waiter is queued, while it still belongs to us.
        if (slot.is_connected())
            slot.template emplace<AbortOnSlot>(AbortOnSlot{s, waiter});
        if (s->take_or_queue(waiter)) {
            waiter->handler.post(boost::system::error_code(), s->grant());
            return;
        }
        if (t) {
            // Runs at once, aborting the wait, when the token has already fired.
            auto registration = t->on_cancel([s, weak = std::weak_ptr<SemaphoreWaiter>(waiter)] {
                if (auto w = weak.lock())
                    s->abort(*w);
            });
            s->keep_registration(*waiter, std::move(registration));
        }
    }
    std::shared_ptr<SemaphoreState> state;
    std::optional<CancelToken> token;
};

template <class Token>
auto async_acquire(std::shared_ptr<SemaphoreState> state, std::optional<CancelToken> token,
                   Token &&completion) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Permit)>(
        InitiateAcquire{std::move(state), std::move(token)}, completion);
}

boost::asio::awaitable<std::optional<Permit>> acquire_racing(std::shared_ptr<SemaphoreState> state,
                                                             CancelToken token) {
    if (token.is_cancelled())
        co_return std::nullopt;
    // A free permit with nobody queued is taken without suspending.
    if (std::optional<Permit> free = state->try_acquire())
        co_return free;
    auto [ec, permit] =
        co_await async_acquire(state, token, boost::asio::as_tuple(boost::asio::use_awaitable));
    // The token is looked at first: a permit handed over as it fired goes back.
    if (token.is_cancelled())
        co_return std::nullopt;
    if (ec)
        throw boost::system::system_error(ec);
    co_return std::optional<Permit>(std::move(permit));
}

boost::asio::awaitable<Permit> acquire_plain(std::shared_ptr<SemaphoreState> state) {
    if (std::optional<Permit> free = state->try_acquire())
        co_return std::move(*free);
    co_return co_await async_acquire(state, std::nullopt, boost::asio::use_awaitable);
}

} // namespace
} // namespace detail

Permit &Permit::operator=(Permit &&other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Permit::~Permit() {
    release();
}

void Permit::release() noexcept {
    if (auto state = std::move(state_))
        state->release();
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<std::optional<Permit>> Semaphore::acquire(CancelToken token) const {
    return detail::acquire_racing(state_, std::move(token));
}

boost::asio::awaitable<Permit> Semaphore::acquire() const {
    return detail::acquire_plain(state_);
}

std::optional<Permit> Semaphore::try_acquire() const {
    return state_->try_acquire();
}

std::size_t Semaphore::available() const {
    return state_->available();
}

std::size_t Semaphore::waiting() const {
    return state_->waiting();
}

} // namespace qm
