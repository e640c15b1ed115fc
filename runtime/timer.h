// runtime/timer.h: deadlines that cannot overflow, and sleeping on the run time's clock.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace qm {

using SteadyClock = std::chrono::steady_clock;

// `now + timeout`, or nullopt when that instant is beyond what the clock can represent (such a
// deadline never fires). A timeout of zero or less gives `now`.
template <class Rep, class Period>
[[nodiscard]] std::optional<SteadyClock::time_point>
deadline_after(SteadyClock::time_point now, std::chrono::duration<Rep, Period> timeout) {
    using Timeout = std::chrono::duration<Rep, Period>;
    if (timeout <= Timeout::zero())
        return now;
    // The headroom in the timeout's own unit, rounded down, so the comparison cannot overflow
    // and errs towards "never".
    const auto headroom = SteadyClock::time_point::max() - now;
    if (timeout >= std::chrono::duration_cast<Timeout>(headroom))
        return std::nullopt;
    return now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

// Suspends the calling coroutine for `duration` on a timer of its own executor. The
// coroutine's cancellation signal ends it early with `operation_aborted`.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(SteadyClock::duration duration);

// The same until `deadline`; nullopt waits forever (until cancelled).
[[nodiscard]] boost::asio::awaitable<void>
sleep_until(std::optional<SteadyClock::time_point> deadline);

} // namespace qm
