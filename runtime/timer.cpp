// runtime/timer.cpp: sleeping on a steady timer of the calling coroutine's executor.
#include "runtime/timer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

boost::asio::awaitable<void> sleep_for(SteadyClock::duration duration) {
    co_await sleep_until(deadline_after(SteadyClock::now(), duration));
}

boost::asio::awaitable<void> sleep_until(std::optional<SteadyClock::time_point> deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    deadline.value_or(SteadyClock::time_point::max()));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace qm
