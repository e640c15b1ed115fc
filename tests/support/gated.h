// tests/support/gated.h: an operation for race tests that waits for a gate and records what
// happened to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/result.h"
#include "runtime/cancel.h"

namespace qm::testing {

// What an operation did, filled in as it runs; the test owns it.
struct Trace {
    bool started = false;
    bool unwound = false; // its frame's destructors ran
    bool saw_abort = false;
};

struct Unwind {
    Trace *trace;
    ~Unwind() { trace->unwound = true; }
};

// Waits for `go`, then returns `value` (or throws when `value` is negative).
inline boost::asio::awaitable<int> gated(CancelToken go, int value, Trace *trace) {
    Unwind guard{trace};
    trace->started = true;
    try {
        co_await go.wait();
    } catch (const boost::system::system_error &) {
        trace->saw_abort = true;
        throw;
    }
    if (value < 0)
        throw FatalError("the operation broke");
    co_return value;
}

} // namespace qm::testing
