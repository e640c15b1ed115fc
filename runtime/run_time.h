// runtime/run_time.h: a run time built for one blocking call, with an explicit worker count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/cancel.h"

namespace boost::asio {
class execution_context;
class io_context;
} // namespace boost::asio

namespace qm {

// Marks the calling thread, while it lives, as the only thread that runs `context`'s handlers
// (a one-worker run time, a test's private context). Waits made there need no strand of their
// own to be stopped safely from other threads: whatever they post runs on this thread, never
// beside the waiting coroutine. Nests: the mark before it is restored when it goes.
class SoleRunner {
public:
    explicit SoleRunner(const boost::asio::execution_context &context) noexcept;
    ~SoleRunner();
    SoleRunner(const SoleRunner &) = delete;
    SoleRunner &operator=(const SoleRunner &) = delete;

    // Whether the calling thread is the marked sole runner of `context` right now.
    [[nodiscard]] static bool is(const boost::asio::execution_context &context) noexcept;

private:
    const boost::asio::execution_context *previous_;
};

// Thrown by `RunTime::block_on` when a worker thread could not be started (the system refused a
// thread): nothing of the main task has run, and every thread that did start has been joined.
class WorkersUnstarted : public std::system_error {
public:
    using std::system_error::system_error;
};

// A multi-thread run time with I/O and timers, for one blocking call at a time:
//
//     RunTime rt;                                    // one worker per processor
//     Outcome outcome = rt.block_on(executor->run()); // the caller blocks until it ends
//
// Constructing it starts nothing: no thread runs until the first `block_on`, which starts the
// threads it needs besides the caller; they then wait, parked, for the next `block_on` of the
// same run time, so a run time kept and used again starts no thread. They end with the run
// time. `block_on` runs `main` on
// `workers()` threads (the calling thread is one of them unless the run time was built with
// `Caller::Waits`; with one worker it is the only one, the single-thread variant for one
// blocking call) and returns once `main` and every task it
// left behind have finished, after joining every thread it started. A task left waiting
// forever therefore keeps `block_on` from returning: every wait here counts as pending work.
// Background tasks that should wind down once `main` is over (readers of a worker pool, say)
// wait on `stopping()`, which is cancelled as `main` ends. Calling `block_on` from one of the
// run time's own threads deadlocks.
class RunTime {
public:
    // The environment variable that sets the worker count of run times built without one.
    static constexpr const char *WORKERS_VARIABLE = "QUILLMARSH_WORKER_THREADS";
    static constexpr std::size_t MAX_WORKERS = 1024;

    // The worker count when none is given: QUILLMARSH_WORKER_THREADS when it holds a count
    // (see `worker_override`), else the number of processors, or 8 when that is unknown.
    static std::size_t default_workers() noexcept;
    // The count a value of QUILLMARSH_WORKER_THREADS gives: decimal digits only, 1 to
    // MAX_WORKERS; anything else (empty, a sign, blanks, 0, too large) gives none and the
    // processor count holds.
    static std::optional<std::size_t> worker_override(const char *text) noexcept;
    // The number of processors online, read once per process (the system answers it from a
    // file, which every run would otherwise open); 0 when it cannot be told.
    static std::size_t processors() noexcept;

    // Whether the thread that calls `block_on` is one of the workers, or only waits for them.
    enum class Caller : std::uint8_t { Works, Waits };

    // `workers` threads run tasks during `block_on` (at least one). With `Caller::Waits` all of
    // them are started for the call, and the calling thread runs none of the run's work: for a
    // caller that must not run the handlers' foreign code (the one thread where an interpreter
    // delivers its signals, say).
    explicit RunTime(std::size_t workers = default_workers(), Caller caller = Caller::Works);
    RunTime(const RunTime &) = delete;
    RunTime &operator=(const RunTime &) = delete;
    ~RunTime();

    [[nodiscard]] std::size_t workers() const noexcept { return workers_; }
    // The executor tasks run on; valid for the run time's life.
    [[nodiscard]] boost::asio::any_io_executor executor() const;
    // Cancelled once the main task of the current (or last) `block_on` has ended; each
    // `block_on` starts with a fresh one.
    [[nodiscard]] CancelToken stopping() const { return stopping_; }

    // Runs `main` to its end and returns its value, or rethrows what it threw. An exception
    // that escapes any other handler of the run time is rethrown too (after `main`'s own), so
    // a fatal error is never lost. Every worker thread is started before `main` is: when one
    // cannot be, `main` never runs and WorkersUnstarted is thrown.
    template <class T> T block_on(boost::asio::awaitable<T> main) {
        if constexpr (std::is_void_v<T>) {
            run(std::move(main));
        } else {
            std::optional<T> out;
            run(store(std::move(main), &out));
            return std::move(*out);
        }
    }

    // `block_on` driven in slices by its callers, for a run time of one worker whose caller
    // works: `begin` spawns `main`, whose value goes to `out` (which must outlive the run);
    // each `run_for` runs its handlers on the calling thread for at most about `slice` and
    // answers whether `main` and every task it left behind have ended; `end` then rethrows what
    // `block_on` would have, and readies the run time for its next run. Slices may be run by
    // different threads, one after another, never two at once.
    template <class T> void begin(boost::asio::awaitable<T> main, std::optional<T> *out) {
        begin_main(store(std::move(main), out));
    }
    [[nodiscard]] bool run_for(std::chrono::milliseconds slice);
    void end();

private:
    template <class T>
    static boost::asio::awaitable<void> store(boost::asio::awaitable<T> main,
                                              std::optional<T> *out) {
        // `out` lives in `block_on`'s frame, which outlasts every task of the run.
        out->emplace(co_await std::move(main));
    }
    void run(boost::asio::awaitable<void> main);
    void begin_main(boost::asio::awaitable<void> main);

    struct Helpers;
    std::size_t workers_;
    Caller caller_;
    std::unique_ptr<boost::asio::io_context> context_;
    std::unique_ptr<Helpers> helpers_; // the threads besides the caller, once started
    CancelToken stopping_;
    // What a run driven in slices threw: `main` itself, and the first other handler.
    std::exception_ptr main_error_;
    std::exception_ptr escaped_;
};

} // namespace qm
