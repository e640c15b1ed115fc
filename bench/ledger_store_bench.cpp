// bench/ledger_store_bench.cpp: what a SQLite store's run thread pays for an entry: a
// settlement's stored forms, and frames kept in a run's log as a 1,000-step run keeps them.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/typical_step.h"
#include "runtime/ledger_store.h"
#include "runtime/run_log.h"
#include "tests/support/scratch.h"

namespace qm {
namespace {

// A node's settlement as a typical step leaves it: every dimension reserved, most charged.
Settlement typical_settlement() {
    Settlement s;
    s.owner = StepId(bench::digest_of(1));
    s.reserved.amounts = {4000, 250000, 30000, 8};
    s.actual.amounts = {1234, 5600, 1700, 1};
    s.returned.amounts = {2766, 244400, 28300, 7};
    return s;
}

void BM_SettlementDetail(benchmark::State &state) {
    const Settlement s = typical_settlement();
    for (auto _ : state)
        benchmark::DoNotOptimize(settlement_detail(s));
}
BENCHMARK(BM_SettlementDetail)->Unit(benchmark::kNanosecond);

void BM_SettlementBytes(benchmark::State &state) {
    const Settlement s = typical_settlement();
    for (auto _ : state)
        benchmark::DoNotOptimize(settlement_bytes(s));
}
BENCHMARK(BM_SettlementBytes)->Unit(benchmark::kNanosecond);

// 8,000 frames of a record's size (~400 bytes: a 1,000-step run's entries) into a fresh log,
// the log's growth and page faults included; time per frame.
void BM_RunLogFrames(benchmark::State &state) {
    constexpr int FRAMES = 8000;
    test::ScratchDir dir("log-bench");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    StoredEntry entry;
    entry.seq = 0;
    entry.detail = std::string(63, 'd');
    entry.bytes = cbor::Bytes(256, 0xb5);
    entry.digest = cbor::Bytes(32, 0xd1);
    std::string frame;
    append_frame(frame, entry);
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto log = RunLog::create(folder, "run:01JABCDEFGHJKMNPQRSTV" + std::to_string(n++), false);
        state.ResumeTiming();
        for (int i = 0; i < FRAMES; ++i)
            if (!(*log)->write(frame))
                state.SkipWithError("the log refused a frame");
        state.PauseTiming();
        (*log)->remove();
        log->reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * FRAMES);
}
BENCHMARK(BM_RunLogFrames)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
