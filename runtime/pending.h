// runtime/pending.h: a parked completion handler, type-erased, that keeps its executor busy and
// is abandoned with its execution context. Internal to the runtime's waits (cancel.cpp,
// semaphore.cpp); not for general use.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace qm::detail {

// The waits parked on one execution context. When the context shuts down (an io_context being
// destroyed with waits still pending), each is abandoned: its owner takes it out of whatever
// it waits in and destroys its handler without calling it, as Asio does with its own pending
// operations, so the waiting coroutine's frames are freed rather than leaked.
class ParkedWaits final : public boost::asio::execution_context::service {
public:
    using key_type = ParkedWaits;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaits(boost::asio::execution_context &context) : service(context) {}

    struct Entry {
        std::function<void()> abandon;
        std::list<std::shared_ptr<Entry>>::iterator pos;
        bool linked = false; // guarded by the registry's mutex
    };

    std::shared_ptr<Entry> park(std::function<void()> abandon) {
        auto entry = std::make_shared<Entry>();
        entry->abandon = std::move(abandon);
        std::lock_guard lock(mutex_);
        entry->pos = entries_.insert(entries_.end(), entry);
        entry->linked = true;
        return entry;
    }

    void unpark(Entry &entry) {
        std::lock_guard lock(mutex_);
        if (!entry.linked)
            return;
        entry.linked = false;
        entries_.erase(entry.pos);
    }

private:
    void shutdown() override {
        std::list<std::shared_ptr<Entry>> parked;
        {
            std::lock_guard lock(mutex_);
            parked.swap(entries_);
            for (auto &entry : parked)
                entry->linked = false;
        }
        for (auto &entry : parked)
            entry->abandon();
    }

    std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> entries_;
};

// Holds the handler of a wait that has not completed yet. While parked, the handler counts as
// outstanding work of its executor, so a run time does not run out of work under a waiting
// task. The owner of the wait completes it once, by `post` (the handler gets its arguments on
// its own executor, never inline) or, when its context shuts down, by `destroy`.
template <class... Args> class PendingHandler {
public:
    PendingHandler() = default;
    template <class Handler>
    explicit PendingHandler(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Registers the wait with its context; `abandon` runs if the context shuts down first. It
    // must claim the wait the way a completion would and then call `destroy`.
    void park(std::function<void()> abandon) {
        registry_ = &boost::asio::use_service<ParkedWaits>(impl_->context());
        entry_ = registry_->park(std::move(abandon));
    }

    // Completes the wait with `args`. The caller has claimed the wait.
    void post(Args... args) {
        unpark();
        auto impl = std::move(impl_);
        impl->post(std::move(args)...);
    }

    // Drops the handler without calling it. The caller has claimed the wait.
    void destroy() {
        unpark();
        impl_.reset();
    }

private:
    void unpark() {
        if (registry_ && entry_)
            registry_->unpark(*entry_);
        entry_.reset();
    }

    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
        virtual boost::asio::execution_context &context() = 0;
    };
    template <class Handler> struct Impl final : Base {
        explicit Impl(Handler h)
            : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                       boost::asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}
        void post(Args... args) override {
            // The posted function is work of its own, so the tracked executor can go with it.
            // Posted, not deferred: a deferred completion waits unseen in the completing
            // worker's own queue, which was measured to hold a reused run time's short runs
            // up to a scheduler tick (4 ms) each.
            boost::asio::any_io_executor ex = std::move(work);
            boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
                std::move(h)(std::move(a)...);
            });
        }
        boost::asio::execution_context &context() override {
            return boost::asio::query(work, boost::asio::execution::context);
        }
        boost::asio::any_io_executor work;
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
    ParkedWaits *registry_ = nullptr;
    std::shared_ptr<ParkedWaits::Entry> entry_;
};

} // namespace qm::detail
