// bench/runtime_records_bench.cpp: ledger writes (one hash chain, 1 and 8 writers) beside the
// BLAKE3 of the same bytes, and budget charges on a three-level scope tree.
#include <array>
#include <limits>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "check/checker.h"
#include "core/cbor_write.h"
#include "core/signing.h"
#include "runtime/budget.h"
#include "runtime/ledger.h"

namespace qm {
namespace {

GrantSet set_of(std::initializer_list<std::string_view> texts) {
    std::vector<GrantAtom> atoms;
    for (auto t : texts)
        atoms.push_back(GrantAtom::parse(t).value());
    return GrantSet::from_atoms(std::move(atoms));
}

Digest digest_of(std::uint64_t n) {
    Digest::Bytes b{};
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Digest(b);
}

// The commit of a typical step: three small grant sets, a cost, signed evidence with two
// inputs, a journal reference and an isolation record (the entry records_bench measures).
Transition typical_commit() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x17);
    const LocalKey key = LocalKey::from_seed("bench", seed);
    Transition t;
    t.run = RunId(static_cast<RunId::Value>(0x0190'0000'0000'0000ULL) << 64 | 12345);
    t.step = StepId(digest_of(1));
    t.node = 3;
    t.from = StepState::Checked;
    t.to = StepState::Committed;
    t.grant = GrantDelta{set_of({"fs:read:/src/**", "net:get:api.example.com"}),
                         set_of({"fs:read:/src/**"}), set_of({"net:get:api.example.com"})};
    t.cost = CostRecord{1200, 350, Decimal::parse("0.0105").value(), 850, 120};
    const Digest inputs[] = {digest_of(2), digest_of(3)};
    t.evidence = assemble_evidence(Verdict::pass(), CheckerId{"lint", 2}, inputs,
                                   EvidenceKind::deterministic(), key)
                     .value();
    t.journal = JournalRef{digest_of(4), 3};
    t.isolation = Isolation{IsolationTier::Subprocess, {}, Worker{7, 41}};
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
