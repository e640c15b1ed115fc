// tests/support/run_sync.h: runs one awaitable to its end, on a private io_context or on a
// given one.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/run_time.h"
#include <boost/asio/use_future.hpp>

namespace qm::testing {

template <class T> T run_sync(boost::asio::awaitable<T> op) {
    boost::asio::io_context context;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(context, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            out.emplace(std::move(value));
    });
    {
        const SoleRunner sole(context);
        context.run();
    }
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

// Steps `io` until `work` has ended, on a context that may keep tasks of its own past it (a
// worker pool keeps the drains of its workers' error streams on the context that started them,
// so such a context is never out of work while a worker lives and serves the pool for its life).
template <class T> T run_on(boost::asio::io_context &io, boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0)
            io.restart();
    return future.get();
}

} // namespace qm::testing
