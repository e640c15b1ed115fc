// bench/lease_bench.cpp: what a run's lease costs: a renewal of a process's running runs in a
// SQLite store (one write every third of the lease), and a reader's status of a running run on
// this host (its owner looked up in /proc).
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "store/run_owner.h"
#include "store/sqlite_store.h"
#include "tests/support/scratch.h"

namespace qm {
namespace {

StoredRun begun(std::int64_t i) {
    StoredRun run;
    run.run = "run:01JABCDEFGHJKMNPQRSTV" + std::to_string(10000 + i);
    run.flow = "leased";
    run.flow_digest = std::string(64, 'c');
    run.nodes = "[]";
    run.started_ms = 1;
    run.owner = this_process_owner();
    return run;
}

// One renewal round of `range(0)` runs of this process in one store.
void BM_RenewSqlite(benchmark::State &state) {
    test::ScratchDir dir("lease-bench");
    auto store = open_sqlite_store(dir.path() + "/runs.db", true);
    if (!store) {
        state.SkipWithError(store.error().c_str());
        return;
    }
    std::vector<std::string> runs;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        (void)(*store)->begin_run(begun(i));
        runs.push_back(begun(i).run);
    }
    for (auto _ : state)
        if (!(*store)->renew(runs, this_process_owner(), LEDGER_LEASE))
            state.SkipWithError("renewal failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenewSqlite)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

// The status of a running run whose owner is this process: the check a reader makes per run.
void BM_RunStatusOwnerAlive(benchmark::State &state) {
    StoredRun run = begun(0);
    run.lease_ms = 2;
    run.clock_ms = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(run_status(run));
}
BENCHMARK(BM_RunStatusOwnerAlive)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qm
BENCHMARK_MAIN();
