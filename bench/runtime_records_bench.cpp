// bench/runtime_records_bench.cpp: ledger writes (one hash chain, 1 and 8 writers) beside the
// BLAKE3 of the same bytes, and budget charges on a three-level scope tree.
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/typical_step.h"
#include "check/checker.h"
#include "core/cbor_write.h"
#include "core/signing.h"
#include "runtime/budget.h"
#include "runtime/ledger.h"

namespace qm {
namespace {

using bench::digest_of;

// The commit of a typical step (bench/typical_step.h; the entry records_bench measures).
Transition typical_commit() {
    const bench::TypicalStep step(bench::bench_key());
    Transition t;
    t.run = step.run;
    t.step = step.step;
    t.node = 3;
    t.from = StepState::Checked;
    t.to = StepState::Committed;
    t.grant = step.grant;
    t.cost = step.cost;
    t.evidence = step.evidence;
    t.journal = step.journal;
    t.isolation = step.isolation;
    return t;
}

const Transition COMMIT = typical_commit();
std::unique_ptr<MemoryLedger> shared_ledger;

// One write per iteration into one shared ledger; every writer's entries join one chain, which
// is checked once the writers are done. 50k writes per thread keep the journal to a few hundred
// megabytes.
void BM_LedgerWrite(benchmark::State &state) {
    if (state.thread_index() == 0)
        shared_ledger = std::make_unique<MemoryLedger>();
    std::uint64_t n = static_cast<std::uint64_t>(state.thread_index()) << 32;
    for (auto _ : state) {
        Transition t = COMMIT;
        t.step = StepId(digest_of(++n));
        if (!shared_ledger->append(std::move(t)))
            state.SkipWithError("the ledger refused a write");
    }
    state.counters["writes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0) {
        // Every writer has left the loop here: the chain is complete.
        if (!verify_chain(shared_ledger->records()))
            state.SkipWithError("the chain is broken");
        shared_ledger.reset();
    }
}
BENCHMARK(BM_LedgerWrite)->Threads(1)->Threads(8)->Iterations(50000)->UseRealTime();

// What a write costs at least, on the same entry: its canonical bytes written directly, their
// BLAKE3 alone, and the digest the write takes of the previous entry (both at once).
void BM_LedgerWriteParts(benchmark::State &state) {
    MemoryLedger ledger;
    const LedgerEntry entry = ledger.append(COMMIT).value().entry;
    const auto bytes = canonical_bytes(entry);
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(canonical_bytes(entry));
            break;
        case 1:
            benchmark::DoNotOptimize(Digest::of(bytes));
            break;
        default:
            benchmark::DoNotOptimize(entry.digest());
        }
    }
    state.SetLabel(state.range(0) == 0 ? "canonical bytes of the entry"
                   : state.range(0) == 1
                       ? "blake3 of its " + std::to_string(bytes.size()) + " bytes"
                       : "LedgerEntry::digest");
}
BENCHMARK(BM_LedgerWriteParts)->Arg(0)->Arg(1)->Arg(2);

// Eight leaves under two middle scopes under a root that limits tokens: every charge locks the
// leaf, its middle scope and the root, one after another. Thread i charges leaf i.
struct Tree {
    BudgetScope::Ptr root;
    std::vector<BudgetScope::Ptr> middles, leaves;
};
std::unique_ptr<Tree> shared_tree;

StepId owner(std::uint64_t n) {
    return StepId(digest_of(n));
}

void BM_BudgetCharge(benchmark::State &state) {
    if (state.thread_index() == 0) {
        shared_tree = std::make_unique<Tree>();
        Budget limit;
        limit.tokens = std::numeric_limits<std::uint64_t>::max();
        shared_tree->root = BudgetScope::root(owner(0), limit);
        for (int i = 0; i < 2; ++i)
            shared_tree->middles.push_back(
                BudgetScope::reserve(shared_tree->root, owner(1 + i), Budget{}).value());
        for (int i = 0; i < 8; ++i)
            shared_tree->leaves.push_back(
                BudgetScope::reserve(shared_tree->middles[i % 2], owner(10 + i), Budget{}).value());
    }
    // The tree is built before any thread enters the loop.
    for (auto _ : state) {
        BudgetScope &leaf = *shared_tree->leaves[state.thread_index() % 8];
        if (!leaf.charge(Dimension::Tokens, 1))
            state.SkipWithError("a charge was refused");
    }
    state.counters["charges/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (state.thread_index() == 0)
        shared_tree.reset();
}
BENCHMARK(BM_BudgetCharge)->Threads(1)->Threads(8)->UseRealTime();

// A step's whole cost (four dimensions) on a leaf of the same tree, one thread.
void BM_BudgetCheckCost(benchmark::State &state) {
    Budget limit;
    limit.tokens = std::numeric_limits<std::uint64_t>::max();
    limit.usd = Decimal::parse("1000000000").value();
    auto root = BudgetScope::root(owner(0), limit);
    auto middle = BudgetScope::reserve(root, owner(1), Budget{}).value();
    auto leaf = BudgetScope::reserve(middle, owner(2), Budget{}).value();
    const CostRecord cost{1200, 350, Decimal::parse("0.0105").value(), 850, 120};
    for (auto _ : state)
        if (!leaf->check_cost(cost, 1))
            state.SkipWithError("a charge was refused");
}
BENCHMARK(BM_BudgetCheckCost);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
