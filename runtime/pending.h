// runtime/pending.h: a parked completion handler, type-erased, that keeps its executor busy.
// Internal to the runtime's waits (cancel.cpp, semaphore.cpp); not for general use.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace qm::detail {

// Holds the handler of a wait that has not completed yet. While parked, the handler counts as
// outstanding work of its executor, so a run time does not run out of work under a waiting
// task. `post` hands the handler its arguments on that executor (never inline), once.
template <class... Args> class PendingHandler {
public:
    PendingHandler() = default;
    template <class Handler>
    explicit PendingHandler(Handler handler)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    // Completes the wait with `args`. The caller checks that the handler is still parked.
    void post(Args... args) {
        auto impl = std::move(impl_);
        impl->post(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
    };
    template <class Handler> struct Impl final : Base {
        explicit Impl(Handler h)
            : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                       boost::asio::execution::outstanding_work.tracked)),
              handler(std::move(h)) {}
        void post(Args... args) override {
            // The posted function is work of its own, so the tracked executor can go with it.
            boost::asio::any_io_executor ex = std::move(work);
            boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
                std::move(h)(std::move(a)...);
            });
        }
        boost::asio::any_io_executor work;
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

} // namespace qm::detail
