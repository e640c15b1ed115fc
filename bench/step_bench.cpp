// bench/step_bench.cpp: whole steps through the executor and the local scheduler: a `seq` of 1,
// 100 and 10,000 mock steps, each writing its seven ledger records, taking its four permits and
// making its four runner calls; beside it the same run against a ledger that keeps nothing, so
// the figure shows what the drive itself costs; and the memory a long run grows by.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "runtime/exec.h"
#include "runtime/mock.h"
#include "runtime/run_time.h"
#include "tests/support/flows.h"
#include "tests/support/run_sync.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

enum class Journal { Memory, Null };

std::shared_ptr<Ledger> ledger_of(Journal journal) {
    if (journal == Journal::Memory)
        return std::make_shared<MemoryLedger>();
    return std::make_shared<testing::NullLedger>();
}

// One run per iteration on a one-thread context (threads = 1) or an 8-thread run time.
void seq_of_steps(benchmark::State &state, Journal journal, std::size_t threads) {
    const auto steps = static_cast<std::size_t>(state.range(0));
    const auto compiled = testing::seq_of_steps(steps);
    auto runner = std::make_shared<MockRunner>();
    std::optional<RunTime> rt;
    if (threads > 1)
        rt.emplace(threads);
    for (auto _ : state) {
        auto [executor, root] = Executor::create(compiled, runner, ledger_of(journal));
        auto outcome = rt ? rt->block_on(Executor::run(executor, root))
                          : testing::run_sync(Executor::run(executor, root));
        if (!outcome || outcome->steps != steps)
            state.SkipWithError("the run failed");
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps));
    state.counters["us_per_step"] =
        benchmark::Counter(static_cast<double>(state.iterations() * steps) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SeqMemoryLedger(benchmark::State &state) {
    seq_of_steps(state, Journal::Memory, 1);
}
void BM_SeqNullLedger(benchmark::State &state) {
    seq_of_steps(state, Journal::Null, 1);
}
void BM_SeqMemoryLedger8Threads(benchmark::State &state) {
    seq_of_steps(state, Journal::Memory, 8);
}
BENCHMARK(BM_SeqMemoryLedger)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqNullLedger)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqMemoryLedger8Threads)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak resident size a run adds, per step, with the flow already built: against a ledger
// that keeps nothing it should stay flat however long the run.
void BM_RunGrowth(benchmark::State &state) {
    const auto steps = static_cast<std::size_t>(state.range(0));
    const Journal journal = state.range(1) == 0 ? Journal::Null : Journal::Memory;
    const auto compiled = testing::seq_of_steps(steps);
    auto runner = std::make_shared<MockRunner>();
    long grown = 0;
    for (auto _ : state) {
        const long before = max_rss_kib();
        auto [executor, root] = Executor::create(compiled, runner, ledger_of(journal));
        auto outcome = testing::run_sync(Executor::run(executor, root));
        benchmark::DoNotOptimize(outcome);
        grown = max_rss_kib() - before;
    }
    state.counters["rss_growth_kib"] = static_cast<double>(grown);
    state.counters["bytes_per_step"] =
        static_cast<double>(grown) * 1024.0 / static_cast<double>(steps);
}
BENCHMARK(BM_RunGrowth)
    ->Args({1'000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
