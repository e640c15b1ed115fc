// tests/support/run_sync.h: runs one awaitable to its end on a private io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
    context.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

} // namespace qm::testing
