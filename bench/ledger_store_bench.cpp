// bench/ledger_store_bench.cpp: what a SQLite store's run thread pays for an entry: a
// settlement's stored forms, the run's log head folded over an entry, and frames kept in a
// run's log as a 1,000-step run keeps them.
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/typical_step.h"
#include "store/ledger_store.h"
#include "store/run_log.h"
#include "store/verify.h"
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

// The log head after a record's entry (its ~80-byte detail and digest), which the sink folds
// over every entry it keeps.
void BM_LogLink(benchmark::State &state) {
    StoredEntry entry;
    entry.pos = 4321;
    entry.seq = 3210;
    entry.node = 7;
    entry.detail = R"({"from":"authorized","queued_ms":0,"reason":null,"to":"executing"})";
    entry.digest = cbor::Bytes(32, 0xd1);
    Digest head = log_seed("run:01JABCDEFGHJKMNPQRSTVWXYZ0");
    for (auto _ : state)
        benchmark::DoNotOptimize(head = log_link(head, entry));
}
BENCHMARK(BM_LogLink)->Unit(benchmark::kNanosecond);

// The check of a record's frame (~390 bytes of payload).
void BM_FrameCheck(benchmark::State &state) {
    const std::string payload(390, 'p');
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32c(payload));
}
BENCHMARK(BM_FrameCheck)->Unit(benchmark::kNanosecond);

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

// 8,000 settlements kept through a run's sink into a fresh SQLite store (a 1,000-step run keeps
// as many entries), the store's mover moving them meanwhile; time per entry on the keeping
// thread. Opening the store and ending the run are not timed.
void BM_StoreSinkKeeps(benchmark::State &state) {
    constexpr int ENTRIES = 8000;
    test::ScratchDir dir("store-bench");
    const Settlement settlement = typical_settlement();
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        StoredRun run;
        run.run = "run:01JABCDEFGHJKMNPQRSTV" + std::to_string(n);
        run.flow = "bench";
        run.flow_digest = std::string(64, 'a');
        run.nodes = "[]";
        run.started_ms = 1;
        auto store = open_ledger_store(dir.path() + "/runs-" + std::to_string(n++) + ".db", true);
        if (!store || !(*store)->begin_run(run)) {
            state.SkipWithError("the store could not begin a run");
            break;
        }
        StoreSink sink(*store, run.run);
        state.ResumeTiming();
        for (int i = 0; i < ENTRIES; ++i)
            if (!sink.keep(settlement))
                state.SkipWithError("the store refused an entry");
        state.PauseTiming();
        run.ended_ms = 2;
        run.outcome = "succeeded";
        if (!(*store)->end_run(run))
            state.SkipWithError("the store could not end the run");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_StoreSinkKeeps)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
