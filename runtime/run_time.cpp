// runtime/run_time.cpp: running a main task on an io_context and its worker threads.
#include "runtime/run_time.h"

#include "core/wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qm {

namespace {
thread_local const boost::asio::execution_context *sole_runner_of = nullptr;
} // namespace

SoleRunner::SoleRunner(const boost::asio::execution_context &context) noexcept
    : previous_(sole_runner_of) {
    sole_runner_of = &context;
}

SoleRunner::~SoleRunner() {
    sole_runner_of = previous_;
}

bool SoleRunner::is(const boost::asio::execution_context &context) noexcept {
    return sole_runner_of == &context;
}

std::optional<std::size_t> RunTime::worker_override(const char *text) noexcept {
    if (!text || !*text)
        return std::nullopt;
    std::size_t count = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        count = count * 10 + static_cast<std::size_t>(*c - '0');
        if (count > MAX_WORKERS)
            return std::nullopt;
    }
    if (count == 0)
        return std::nullopt;
    return count;
}

std::size_t RunTime::processors() noexcept {
    static const std::size_t count = std::thread::hardware_concurrency();
    return count;
}

std::size_t RunTime::default_workers() noexcept {
    if (auto count = worker_override(std::getenv(WORKERS_VARIABLE)))
        return *count;
    const std::size_t n = processors();
    return n == 0 ? 8 : n;
}

// The worker threads besides the caller: started by the first `block_on` and parked between
// calls. Each call hands them `job` (draining the context) and waits until every one has
// finished it, as joining them did.
struct RunTime::Helpers {
    std::mutex lock;
    std::condition_variable woken;    // a new job, or quitting
    std::condition_variable finished; // `busy` fell to 0
    std::function<void()> job;
    std::uint64_t generation = 0;
    std::size_t busy = 0;
    bool quitting = false;
    std::vector<std::thread> threads;

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock guard(lock);
        for (;;) {
            wait_until_done(woken, guard, [&] { return quitting || generation != seen; });
            if (quitting)
                return;
            seen = generation;
            const std::function<void()> &todo = job;
            guard.unlock();
            todo();
            guard.lock();
            if (--busy == 0)
                finished.notify_all();
        }
    }

    // Hands `todo` to every thread; it stays valid until `wait` returns.
    void start_job(std::function<void()> todo) {
        std::lock_guard guard(lock);
        job = std::move(todo);
        busy = threads.size();
        ++generation;
        woken.notify_all();
    }

    void wait() {
        std::unique_lock guard(lock);
        wait_until_done(finished, guard, [&] { return busy == 0; });
        job = nullptr;
    }

    void quit() {
        {
            std::lock_guard guard(lock);
            quitting = true;
            woken.notify_all();
        }
        for (std::thread &thread : threads)
            thread.join();
        threads.clear();
    }

    ~Helpers() { quit(); }
};

RunTime::RunTime(std::size_t workers, Caller caller)
    : workers_(workers == 0 ? 1 : workers), caller_(caller),
      context_(std::make_unique<boost::asio::io_context>(workers_ == 1 ? 1 : -1)) {}

RunTime::~RunTime() = default;

boost::asio::any_io_executor RunTime::executor() const {
    // Work a worker hands on is a continuation of what it is running: it joins the shared
    // queue once the running handler returns, without waking an idle worker, and that worker
    // takes it next. A sequential chain so stays on one thread instead of waking another at
    // every hand-off; parallel work still spreads, as a worker that takes a handler while
    // more are queued wakes another. (Asio's `post` asks for a fork and still wakes one.)
    return boost::asio::prefer(context_->get_executor(),
                               boost::asio::execution::relationship.continuation);
}

void RunTime::run(boost::asio::awaitable<void> main) {
    std::exception_ptr main_error;
    std::exception_ptr escaped;
    std::mutex escaped_mutex;

    // Each worker drains the context; an exception escaping a handler is kept (the first one)
    // and the worker goes back to draining, so nothing is left half-run.
    auto work = [this, &escaped, &escaped_mutex] {
        for (;;) {
            try {
                context_->run();
                return;
            } catch (...) {
                std::lock_guard lock(escaped_mutex);
                if (!escaped)
                    escaped = std::current_exception();
            }
        }
    };
    const auto spawn_main = [&] {
        stopping_ = CancelToken();
        boost::asio::co_spawn(executor(), std::move(main),
                              [&main_error, stopping = stopping_](std::exception_ptr e) {
                                  main_error = e;
                                  stopping.cancel();
                              });
    };
    // A lone worker is its context's sole runner, whichever thread it is.
    auto worker = [this, &work] {
        if (workers_ == 1) {
            const SoleRunner sole(*context_);
            work();
        } else {
            work();
        }
    };
    const std::size_t started = caller_ == Caller::Works ? workers_ - 1 : workers_;
    if (started == 0) {
        spawn_main();
        worker();
    } else {
        if (!helpers_) {
            // Every thread is started before anything runs, so that a thread the system
            // refuses leaves a run that has not begun rather than one with fewer hands.
            auto helpers = std::make_unique<Helpers>();
            try {
                helpers->threads.reserve(started);
                for (std::size_t i = 0; i < started; ++i)
                    helpers->threads.emplace_back([h = helpers.get()] { h->serve(); });
            } catch (const std::system_error &error) {
                helpers->quit();
                throw WorkersUnstarted(error.code(), "could not start a worker thread");
            }
            helpers_ = std::move(helpers);
        }
        {
            // The helpers wait on the guard until `main` is spawned.
            auto idle = boost::asio::make_work_guard(*context_);
            helpers_->start_job(worker);
            spawn_main();
        }
        if (caller_ == Caller::Works)
            worker();
        helpers_->wait(); // every helper has left the context
    }
    context_->restart();
    if (main_error)
        std::rethrow_exception(main_error);
    if (escaped)
        std::rethrow_exception(escaped);
}

void RunTime::begin_main(boost::asio::awaitable<void> main) {
    if (workers_ != 1 || caller_ != Caller::Works)
        throw std::logic_error("a run time is driven in slices only with one worker, its caller");
    main_error_ = nullptr;
    escaped_ = nullptr;
    stopping_ = CancelToken();
    boost::asio::co_spawn(executor(), std::move(main),
                          [this, stopping = stopping_](std::exception_ptr e) {
                              main_error_ = e;
                              stopping.cancel();
                          });
}

bool RunTime::run_for(std::chrono::milliseconds slice) {
    const SoleRunner sole(*context_);
    const auto until = std::chrono::steady_clock::now() + slice;
    // As a worker of `run` drains the context: an exception escaping a handler is kept (the
    // first one) and the slice goes on.
    for (;;) {
        try {
            context_->run_until(until);
            break;
        } catch (...) {
            if (!escaped_)
                escaped_ = std::current_exception();
        }
    }
    return context_->stopped();
}

void RunTime::end() {
    context_->restart();
    std::exception_ptr main_error = std::exchange(main_error_, nullptr);
    std::exception_ptr escaped = std::exchange(escaped_, nullptr);
    if (main_error)
        std::rethrow_exception(main_error);
    if (escaped)
        std::rethrow_exception(escaped);
}

} // namespace qm
