// bench/concurrent_bench.cpp: the concurrent kinds: a `par` of N steps and a `map_dyn` over N
// items, N from 1 to 1,024, on 1 to 16 threads, with mock calls that answer at once or pause
// 1 ms; and how long a `par` under `first` over 100 hung branches takes to return once it is
// cancelled.
//
// With 1 ms pauses in propose and execute, the wall time should follow the semaphores, not the
// branch count alone: proposals pass 8 at a time (16 for executions), so a run of N steps takes
// about ceil(N / 8) + 1 ms. The `sem_ms` counter is that figure.
#include <atomic>
#include <chrono>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/branches.h"
#include "runtime/exec.h"
#include "runtime/mock.h"
#include "runtime/run_time.h"
#include "tests/support/flows.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

MockScript paused(std::int64_t ms) {
    MockScript script;
    script.delay = Duration{0, static_cast<std::uint32_t>(ms * 1'000'000)};
    return script;
}

// proposals 8 at a time, executions 16 at a time, both pausing `ms`: the last wave of
// proposals ends after ceil(n / 8) pauses, and its executions take one more.
double semaphore_ms(std::uint64_t n, std::int64_t ms, const Backpressure &bp) {
    if (ms == 0)
        return 0;
    const std::uint64_t waves = (n + bp.sizes[0] - 1) / bp.sizes[0];
    const std::uint64_t exec_waves = (n + bp.sizes[1] - 1) / bp.sizes[1];
    return static_cast<double>(std::max(waves, exec_waves) + 1) * static_cast<double>(ms);
}

// A par of `n` distinct steps, all at once.
std::shared_ptr<const CompiledFlow> par_of(std::size_t n) {
    testing::FlowSketch sketch("par");
    std::vector<NodeId> steps;
    for (std::size_t i = 0; i < n; ++i)
        steps.push_back(sketch.step());
    const NodeId root = sketch.add(NodeKind(kind::Par{std::move(steps), JoinPolicy::All}));
    return testing::side_by_side(sketch.finish(root));
}

// args: branches, threads, pause in ms.
void BM_ParFanOut(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto compiled = par_of(n);
    auto runner = std::make_shared<MockRunner>(paused(state.range(2)));
    RunTime rt(static_cast<std::size_t>(state.range(1)));
    double sem = 0;
    for (auto _ : state) {
        auto [executor, root] =
            Executor::create(compiled, runner, std::make_shared<testing::NullLedger>());
        sem = semaphore_ms(n, state.range(2), *executor->backpressure());
        auto outcome = rt.block_on(Executor::run(executor, root));
        if (!outcome || outcome->outputs.size() != n)
            state.SkipWithError("the run failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["sem_ms"] = sem;
}
BENCHMARK(BM_ParFanOut)
    ->ArgsProduct({{1, 16, 128, 1024}, {1, 4, 16}, {0, 1}})
    ->ArgNames({"branches", "threads", "pause_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A map_dyn whose producer hands on the n items it is given (an empty seq), each worker one step.
void BM_MapDynFanOut(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    testing::FlowSketch sketch("map_dyn");
    const NodeId worker = sketch.step();
    const NodeId producer = sketch.seq({});
    const NodeId root = sketch.add(
        NodeKind(kind::MapDyn{producer, worker, static_cast<std::uint16_t>(n), JoinPolicy::All}));
    const auto compiled = sketch.finish(root);
    auto runner = std::make_shared<MockRunner>(paused(state.range(2)));
    RunTime rt(static_cast<std::size_t>(state.range(1)));
    Outputs items(n);
    for (std::size_t i = 0; i < n; ++i)
        items[i].schema = SchemaId{"item", 1};
    double sem = 0;
    for (auto _ : state) {
        auto [executor, token] =
            Executor::create(compiled, runner, std::make_shared<testing::NullLedger>());
        sem = semaphore_ms(n, state.range(2), *executor->backpressure());
        const Digest owner = executor->plan().digest;
        Scope scope{token, BudgetScope::root(StepId(owner), Budget{}), owner};
        auto result = rt.block_on(Executor::exec_node(executor, root, scope, items));
        if (!result || result->size() != n)
            state.SkipWithError("the run failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["sem_ms"] = sem;
}
BENCHMARK(BM_MapDynFanOut)
    ->ArgsProduct({{1, 16, 128, 1024}, {1, 4, 16}, {0, 1}})
    ->ArgNames({"items", "threads", "pause_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A par under `first` whose 100 branches all hang in execute: once every execution permit is
// taken, the run's token is cancelled; the time is from that moment until the run has returned
// (every branch stopped, rejected, settled and waited for). args: threads, ledger (0: in
// memory, 1: one that keeps nothing, to show what the journal costs).
void BM_ParFirstCancelToReturn(benchmark::State &state) {
    constexpr std::size_t n = 100;
    testing::FlowSketch sketch("hung");
    std::vector<NodeId> steps;
    for (std::size_t i = 0; i < n; ++i)
        steps.push_back(sketch.step());
    MockScript script;
    script.hang_at.insert(steps.begin(), steps.end());
    const NodeId root = sketch.add(NodeKind(kind::Par{steps, JoinPolicy::First}));
    const auto compiled = testing::side_by_side(sketch.finish(root));
    auto runner = std::make_shared<MockRunner>(script);
    RunTime rt(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::shared_ptr<Ledger> ledger;
        if (state.range(1) == 0)
            ledger = std::make_shared<MemoryLedger>();
        else
            ledger = std::make_shared<testing::NullLedger>();
        auto [executor, token] = Executor::create(compiled, runner, std::move(ledger));
        const std::uint64_t busy = executor->backpressure()->sizes[1];
        auto timed = [](Executor::Ptr executor, CancelToken token, std::shared_ptr<MockRunner> mock,
                        std::uint64_t busy) -> boost::asio::awaitable<double> {
            auto on = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer timer(on);
            CancelToken ended;
            std::atomic<bool> failed{false};
            auto run = [](Executor::Ptr executor, CancelToken token, CancelToken ended,
                          std::atomic<bool> *failed) -> boost::asio::awaitable<void> {
                auto outcome = co_await Executor::run(executor, token);
                if (outcome)
                    failed->store(true);
                ended.cancel();
            };
            boost::asio::co_spawn(on, run(executor, token, ended, &failed), boost::asio::detached);
            while (mock->executions().live < busy) {
                timer.expires_after(std::chrono::microseconds(50));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            const auto start = Clock::now();
            token.cancel();
            co_await ended.wait();
            const auto took = std::chrono::duration<double>(Clock::now() - start).count();
            co_return failed.load() ? -1.0 : took;
        };
        const double seconds = rt.block_on(timed(executor, token, runner, busy));
        if (seconds < 0)
            state.SkipWithError("the cancelled run succeeded");
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_ParFirstCancelToReturn)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->ArgNames({"threads", "null_ledger"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The join set's own share of a cancel-to-return: 100 branches that only wait for their token
// (no step, no journal), the parent token cancelled once all of them wait, timed until the set
// has been shut down. What `BM_ParFirstCancelToReturn` takes beyond this is the steps' own stop.
// args: threads.
void BM_BranchSetCancelToShutdown(benchmark::State &state) {
    constexpr std::size_t n = 100;
    RunTime rt(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto timed = []() -> boost::asio::awaitable<double> {
            auto on = co_await boost::asio::this_coro::executor;
            CancelToken stop;
            auto waiting = std::make_shared<std::atomic<std::size_t>>(0);
            BranchSet set(branch_executor(on));
            for (std::size_t i = 0; i < n; ++i) {
                CancelToken token = stop.child();
                auto body = [](CancelToken token, NodeId branch,
                               std::shared_ptr<std::atomic<std::size_t>> waiting)
                    -> boost::asio::awaitable<BranchResult> {
                    waiting->fetch_add(1);
                    co_await token.wait();
                    co_return unexpected(RunError(RunError::Cancelled{branch}));
                };
                set.spawn(static_cast<NodeId>(i), token,
                          body(token, static_cast<NodeId>(i), waiting));
            }
            boost::asio::steady_timer timer(on);
            while (waiting->load() < n) {
                timer.expires_after(std::chrono::microseconds(20));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            const auto start = Clock::now();
            stop.cancel();
            co_await set.shutdown();
            co_return std::chrono::duration<double>(Clock::now() - start).count();
        };
        state.SetIterationTime(rt.block_on(timed()));
    }
}
BENCHMARK(BM_BranchSetCancelToShutdown)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
