// bench/semaphore_bench.cpp: the runtime's asynchronous semaphore under contention, beside a
// plain std::counting_semaphore, and the cost of one race against a token.
#include <atomic>
#include <semaphore>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/race.h"
#include "runtime/race_host.h"
#include "runtime/run_time.h"
#include "runtime/semaphore.h"

namespace qm {
namespace {

using boost::asio::awaitable;

constexpr int PAIRS_PER_TASK = 2000;

// Eight worker threads, `tasks` coroutines each taking and giving back one permit of a
// semaphore of `permits`, PAIRS_PER_TASK times; with or without a token on every wait. With a
// third argument of 1, each holder yields to the run time once while it holds its permit (as a
// step holds one across its runner call), so waits really queue.
void async_pairs(benchmark::State &state, bool with_token) {
    const auto permits = static_cast<std::size_t>(state.range(0));
    const int tasks = static_cast<int>(state.range(1));
    const bool yield = state.range(2) != 0;
    RunTime rt(8);
    for (auto _ : state) {
        Semaphore sem(permits);
        CancelToken token;
        rt.block_on([](Semaphore sem, CancelToken token, int tasks, bool with_token,
                       bool yield) -> awaitable<void> {
            const auto ex = co_await boost::asio::this_coro::executor;
            for (int t = 0; t < tasks; ++t)
                boost::asio::co_spawn(
                    ex,
                    [sem, token, with_token, yield, ex]() -> awaitable<void> {
                        for (int i = 0; i < PAIRS_PER_TASK; ++i) {
                            std::optional<Permit> p;
                            if (with_token)
                                p = co_await sem.acquire(token);
                            else
                                p.emplace(co_await sem.acquire());
                            if (yield)
                                co_await boost::asio::post(ex, boost::asio::use_awaitable);
                            benchmark::DoNotOptimize(p);
                        }
                    },
                    boost::asio::detached);
        }(sem, token, tasks, with_token, yield));
    }
    state.SetItemsProcessed(state.iterations() * tasks * PAIRS_PER_TASK);
}

void BM_AsyncSemaphore(benchmark::State &state) {
    async_pairs(state, false);
}
void BM_AsyncSemaphoreWithToken(benchmark::State &state) {
    async_pairs(state, true);
}
BENCHMARK(BM_AsyncSemaphore)
    ->ArgsProduct({{4}, {8, 64}, {0, 1}})
    ->Args({64, 64, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsyncSemaphoreWithToken)
    ->ArgsProduct({{4}, {8, 64}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Eight threads taking and giving back permits of a std::counting_semaphore of 4 (threads
// block in the kernel while none is free).
std::counting_semaphore<> std_sem(4);
void BM_StdCountingSemaphore(benchmark::State &state) {
    for (auto _ : state) {
        std_sem.acquire();
        std_sem.release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdCountingSemaphore)->Threads(8)->UseRealTime();

// The same eight threads on the runtime semaphore's synchronous path (try_acquire, retried
// until it succeeds).
Semaphore try_sem(4);
void BM_SemaphoreTryAcquire(benchmark::State &state) {
    for (auto _ : state) {
        std::optional<Permit> p;
        while (!(p = try_sem.try_acquire())) {
        }
        p.reset();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SemaphoreTryAcquire)->Threads(8)->UseRealTime();

// One race of a trivial operation against a live token, on one thread: the fixed cost a wait
// pays for being cancellable.
// On a run time of range(0) workers: one worker needs no strand per race, more do.
void BM_RaceWithToken(benchmark::State &state) {
    RunTime rt(static_cast<std::size_t>(state.range(0)));
    constexpr int RACES = 10000;
    for (auto _ : state) {
        rt.block_on([]() -> awaitable<void> {
            CancelToken token;
            for (int i = 0; i < RACES; ++i) {
                auto op = []() -> awaitable<int> { co_return 1; };
                Raced<int> r = co_await race_with_token(token, op());
                benchmark::DoNotOptimize(r);
            }
        }());
    }
    state.SetItemsProcessed(state.iterations() * RACES);
}
BENCHMARK(BM_RaceWithToken)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same races awaited in place on one host: the host (its strand and thread) is made once.
awaitable<int> host_races(RaceHost host, int races) {
    int sum = 0;
    for (int i = 0; i < races; ++i) {
        auto op = []() -> awaitable<int> { co_return 1; };
        Raced<int> r = co_await host.race(op());
        sum += r.value();
    }
    co_return sum;
}

void BM_RaceOnHost(benchmark::State &state) {
    RunTime rt(1);
    constexpr int RACES = 10000;
    for (auto _ : state) {
        rt.block_on([]() -> awaitable<void> {
            CancelToken token;
            auto body = [](RaceHost host) { return host_races(std::move(host), RACES); };
            int sum = co_await with_race_host<int>(token, body);
            benchmark::DoNotOptimize(sum);
        }());
    }
    state.SetItemsProcessed(state.iterations() * RACES);
}
BENCHMARK(BM_RaceOnHost)->Unit(benchmark::kMillisecond);

// A host of its own per wait (one strand and one spawned thread each), and the completion wait
// that awaits its operation in place.
void BM_HostPerWait(benchmark::State &state) {
    RunTime rt(1);
    constexpr int WAITS = 10000;
    for (auto _ : state) {
        rt.block_on([]() -> awaitable<void> {
            CancelToken token;
            for (int i = 0; i < WAITS; ++i) {
                auto body = [](RaceHost host) { return host_races(std::move(host), 1); };
                int sum = co_await with_race_host<int>(token, body);
                benchmark::DoNotOptimize(sum);
            }
        }());
    }
    state.SetItemsProcessed(state.iterations() * WAITS);
}
BENCHMARK(BM_HostPerWait)->Unit(benchmark::kMillisecond);

void BM_FinishWithToken(benchmark::State &state) {
    RunTime rt(1);
    constexpr int WAITS = 10000;
    for (auto _ : state) {
        rt.block_on([]() -> awaitable<void> {
            CancelToken token;
            for (int i = 0; i < WAITS; ++i) {
                auto op = []() -> awaitable<int> { co_return 1; };
                auto hook = [] {};
                int r = co_await finish_with_token(token, op(), hook);
                benchmark::DoNotOptimize(r);
            }
        }());
    }
    state.SetItemsProcessed(state.iterations() * WAITS);
}
BENCHMARK(BM_FinishWithToken)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
