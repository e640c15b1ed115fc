// tests/runtime/run_time_test.cpp: the run time: results, errors, workers, draining, reuse.
#include "runtime/run_time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/result.h"
#include "runtime/timer.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// The 1ms sleep forces a real timer wait, so the value comes back across a suspension, not
// synchronously.
awaitable<int> answer() {
    co_await sleep_for(1ms);
    co_return 42;
}

TEST(RunTime, BlockOnReturnsTheValueAndCanRunAgain) {
    RunTime rt(4);
    EXPECT_EQ(rt.workers(), 4u);
    EXPECT_EQ(rt.block_on(answer()), 42);
    EXPECT_EQ(rt.block_on(answer()), 42);
    auto text = rt.block_on([]() -> awaitable<std::unique_ptr<int>> {
        co_return std::make_unique<int>(7); // move-only values come out too
    }());
    EXPECT_EQ(*text, 7);
}

TEST(RunTime, BlockOnRethrows) {
    RunTime rt(2);
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
        co_await sleep_for(0ms);
        throw FatalError("broken");
    }()),
                 FatalError);
    // An exception escaping a plain handler is not lost either.
    EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
        // The posted handler runs outside this coroutine, so its exception does not pass through
        // the coroutine; block_on must still rethrow it.
        boost::asio::post(co_await boost::asio::this_coro::executor,
                          [] { throw std::runtime_error("escaped"); });
        co_return;
    }()),
                 std::runtime_error);
}

TEST(RunTime, OneWorkerRunsOnTheCallingThread) {
    RunTime rt(1);
    auto id = rt.block_on([]() -> awaitable<std::thread::id> {
        co_await sleep_for(0ms);
        co_return std::this_thread::get_id();
    }());
    // With one worker, the calling thread does the work itself. A request for 0 workers is raised
    // to 1.
    EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(RunTime(0).workers(), 1u);
    EXPECT_GE(RunTime::default_workers(), 1u);
}

TEST(RunTime, TheEnvironmentMaySetTheDefaultWorkerCount) {
    // Only a plain decimal from 1 to 1024 is accepted. Null, empty, zero, a sign, a space,
    // trailing text and overflowing numbers all give no override.
    const std::pair<const char *, std::optional<std::size_t>> cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"1", 1},
        {"12", 12},
        {"1024", 1024},
        {"1025", std::nullopt},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {" 2", std::nullopt},
        {"2x", std::nullopt},
        {"+2", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto &[text, count] : cases)
        EXPECT_EQ(RunTime::worker_override(text), count) << (text ? text : "(unset)");

    // The variable's old value is saved and restored below, so the other tests still see the
    // process environment unchanged.
    const char *saved = std::getenv(RunTime::WORKERS_VARIABLE);
    const std::string kept = saved ? saved : "";
    ::setenv(RunTime::WORKERS_VARIABLE, "3", 1);
    EXPECT_EQ(RunTime::default_workers(), 3u);
    EXPECT_EQ(RunTime().workers(), 3u);
    ::setenv(RunTime::WORKERS_VARIABLE, "many", 1);
    // An unparsable value is ignored, and the default falls back to the hardware concurrency, at
    // least 1.
    EXPECT_EQ(RunTime::default_workers(), std::max(1u, std::thread::hardware_concurrency()));
    if (saved)
        ::setenv(RunTime::WORKERS_VARIABLE, kept.c_str(), 1);
    else
        ::unsetenv(RunTime::WORKERS_VARIABLE);
}

TEST(RunTime, AWaitingCallerRunsNoneOfTheWork) {
    const auto caller = std::this_thread::get_id();
    for (const std::size_t workers : {1u, 3u}) {
        // With Caller::Waits, the caller only blocks, so none of the 12 tasks may run on it, and
        // at most `workers` distinct threads are used.
        RunTime rt(workers, RunTime::Caller::Waits);
        std::mutex m;
        std::set<std::thread::id> threads;
        std::atomic<bool> sole_everywhere{true};
        rt.block_on([&]() -> awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            const boost::asio::execution_context &context =
                boost::asio::query(ex, boost::asio::execution::context);
            for (int i = 0; i < 12; ++i)
                boost::asio::co_spawn(
                    ex,
                    [&]() -> awaitable<void> {
                        co_await sleep_for(1ms);
                        std::lock_guard lock(m);
                        threads.insert(std::this_thread::get_id());
                        if (!SoleRunner::is(context))
                            sole_everywhere = false;
                    },
                    boost::asio::detached);
            co_return;
        }());
        EXPECT_FALSE(threads.contains(caller)) << workers;
        EXPECT_LE(threads.size(), workers);
        // A lone worker is its context's sole runner even off the calling thread.
        EXPECT_EQ(sole_everywhere.load(), workers == 1) << workers;
    }
}

TEST(RunTime, WorkersRunTasksInParallelAndAllFinishBeforeReturn) {
    RunTime rt(4);
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> left_behind_done{0};
    rt.block_on([&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 16; ++i)
            boost::asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    co_await sleep_for(1ms);
                    {
                        std::lock_guard lock(m);
                        threads.insert(std::this_thread::get_id());
                    }
                    // Blocking keeps this thread busy so the others pick up the rest.
                    std::this_thread::sleep_for(5ms);
                    co_await sleep_for(1ms);
                    left_behind_done.fetch_add(1);
                },
                boost::asio::detached);
        // The detached tasks are still pending when main returns; block_on waits for all 16 of
        // them anyway.
        co_return; // returns before the tasks it spawned
    }());
    EXPECT_EQ(left_behind_done.load(), 16); // block_on drained them
    // At least two threads must have taken part; the blocking sleep keeps each thread busy long
    // enough for the rest to pick up tasks.
    EXPECT_GE(threads.size(), 2u);
    EXPECT_LE(threads.size(), 4u);
}

std::size_t thread_count() {
    std::size_t count = 0;
    // Counts the threads of this process from /proc/self/task, one entry per thread, so this
    // helper only works on Linux.
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(RunTime, ItsThreadsStartOnceAndServeEveryLaterCall) {
    for (const auto caller : {RunTime::Caller::Works, RunTime::Caller::Waits}) {
        const std::size_t before = thread_count();
        std::optional<RunTime> rt(std::in_place, 3, caller);
        EXPECT_EQ(thread_count(), before); // nothing starts before the first call
        std::set<std::thread::id> first, later;
        const auto record = [](std::set<std::thread::id> *ids, std::mutex *m) -> awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            for (int i = 0; i < 12; ++i)
                boost::asio::co_spawn(
                    ex,
                    [ids, m]() -> awaitable<void> {
                        co_await sleep_for(1ms);
                        std::lock_guard lock(*m);
                        ids->insert(std::this_thread::get_id());
                        std::this_thread::sleep_for(2ms);
                    },
                    boost::asio::detached);
        };
        std::mutex m;
        rt->block_on(record(&first, &m));
        // With Works, the caller is one of the 3 workers, so 2 threads are started; with Waits,
        // all 3 are.
        const std::size_t started = caller == RunTime::Caller::Works ? 2 : 3;
        EXPECT_EQ(thread_count(), before + started); // parked, not joined
        for (int i = 0; i < 5; ++i)
            rt->block_on(record(&later, &m));
        EXPECT_EQ(thread_count(), before + started);
        // The calling thread is dropped from both sets, so only started threads are compared.
        later.erase(std::this_thread::get_id());
        first.erase(std::this_thread::get_id());
        // The later calls may use only threads that the first call started. The exception is when
        // the first call saw fewer threads than it started, since an idle thread leaves no trace.
        EXPECT_TRUE(std::ranges::includes(first, later) || first.size() < started)
            << "a later call ran on a thread the first did not start";
        rt.reset();
        // Destroying the run time ends its threads, so the count falls back to where it began.
        EXPECT_EQ(thread_count(), before); // they end with the run time
    }
}

TEST(RunTime, BackgroundTasksWindDownOnStopping) {
    RunTime rt(2);
    std::atomic<bool> wound_down{false};
    CancelToken stopping = rt.stopping();
    int value = rt.block_on([](RunTime *rt, std::atomic<bool> *flag) -> awaitable<int> {
        // A background task that lives until the run is over.
        auto background = [](CancelToken stop, std::atomic<bool> *flag) -> awaitable<void> {
            co_await stop.wait();
            flag->store(true);
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              background(rt->stopping(), flag), boost::asio::detached);
        co_return 5;
    }(&rt, &wound_down));
    EXPECT_EQ(value, 5);
    // block_on fires its stopping token once main returns and drains the background task waiting
    // on it, so the flag is set before block_on returns.
    EXPECT_TRUE(wound_down.load());
    EXPECT_TRUE(rt.stopping().is_cancelled());
    EXPECT_FALSE(stopping == rt.stopping()); // each block_on has its own
}

TEST(RunTime, SlicesRunOnTheirCallersOneAfterAnotherAndEndAsBlockOn) {
    RunTime rt(1);
    // A main task that outlasts a short slice: it waits, then answers on whichever thread runs
    // the slice that resumes it.
    std::optional<std::pair<int, std::thread::id>> out;
    rt.begin(
        []() -> awaitable<std::pair<int, std::thread::id>> {
            co_await sleep_for(30ms);
            co_return std::pair{7, std::this_thread::get_id()};
        }(),
        &out);
    // A 1ms slice cannot cover the 30ms sleep, so run_for reports not done and no result is
    // written yet.
    EXPECT_FALSE(rt.run_for(1ms));
    EXPECT_FALSE(out.has_value());
    // The rest is run by another thread, as a caller that stops waiting hands its run on.
    std::thread::id other;
    std::thread([&] {
        other = std::this_thread::get_id();
        // Slices are run on another thread until run_for reports the run done. The main task
        // resumes there, so its thread id is that thread's.
        while (!rt.run_for(1h)) {
        }
    }).join();
    // end() closes the run begun in slices; like block_on, it leaves the stopping token fired.
    rt.end();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->first, 7);
    EXPECT_EQ(out->second, other);
    EXPECT_TRUE(rt.stopping().is_cancelled());

    // What main throws, and what escapes another handler, come out of `end`; the run time then
    // serves the next run, in slices or blocking.
    std::optional<int> unused;
    rt.begin(
        []() -> awaitable<int> {
            co_await sleep_for(0ms);
            throw FatalError("broken");
        }(),
        &unused);
    while (!rt.run_for(10ms)) {
    }
    // The error thrown by main is rethrown by end(), not by run_for.
    EXPECT_THROW(rt.end(), FatalError);
    std::optional<int> fine;
    rt.begin(
        []() -> awaitable<int> {
            boost::asio::post(co_await boost::asio::this_coro::executor,
                              [] { throw std::runtime_error("escaped"); });
            co_return 1;
        }(),
        &fine);
    while (!rt.run_for(10ms)) {
    }
    // Main still delivered 1, yet the exception escaping the posted handler comes out of end().
    EXPECT_THROW(rt.end(), std::runtime_error);
    EXPECT_EQ(fine, 1);
    // After runs driven in slices, the same run time still serves a blocking call.
    EXPECT_EQ(rt.block_on(answer()), 42);
    // Only a run time of one worker, its caller, is driven in slices.
    RunTime wide(2);
    std::optional<int> refused;
    // Two workers cannot be driven in slices by one caller, so begin throws logic_error.
    EXPECT_THROW(wide.begin(answer(), &refused), std::logic_error);
}

} // namespace
} // namespace qm
