// bench/records_bench.cpp: ledger chaining, evidence assembly with signing, and verification.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/typical_step.h"
#include "check/checker.h"
#include "core/cbor_write.h"
#include "core/ledger_entry.h"
#include "core/signing.h"

namespace qm {
namespace {

using bench::bench_key;
using bench::digest_of;

// A typical committed step's entry (bench/typical_step.h).
LedgerEntry typical_entry(const LocalKey &key) {
    const bench::TypicalStep step(key);
    LedgerEntry e;
    e.run = step.run;
    e.step = step.step;
    e.grant = step.grant;
    e.cost = step.cost;
    e.evidence = step.evidence;
    e.journal = step.journal;
    e.isolation = step.isolation;
    return e;
}

// One `LedgerEntry::next` per iteration, each made from the one before: a chain of as many
// entries as iterations (100k), timed per entry.
void BM_LedgerEntryNext(benchmark::State &state) {
    auto key = bench_key();
    LedgerEntry last = typical_entry(key);
    const LedgerEntry model = last;
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto next = LedgerEntry::next(last, StepId(digest_of(++n)), model.grant, model.cost,
                                      model.evidence, model.journal);
        last = std::move(next).value();
        last.isolation = model.isolation;
    }
    benchmark::DoNotOptimize(last);
    state.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LedgerEntryNext)->Iterations(100000)->Unit(benchmark::kNanosecond);

// The stages of an entry's digest apart: the value tree; the value-tree road to canonical bytes
// (tree, canonical ordering, encoding); BLAKE3 of those bytes; the bytes written directly; and
// the direct writer feeding the hasher, which is what `next` does.
void BM_LedgerEntryStages(benchmark::State &state) {
    auto key = bench_key();
    const LedgerEntry entry = typical_entry(key);
    const auto bytes = to_canonical_bytes(entry).value();
    for (auto _ : state) {
        switch (state.range(0)) {
        case 0:
            benchmark::DoNotOptimize(entry.to_cbor());
            break;
        case 1:
            benchmark::DoNotOptimize(to_canonical_bytes(entry));
            break;
        case 2:
            benchmark::DoNotOptimize(Digest::of(bytes));
            break;
        case 3:
            benchmark::DoNotOptimize(canonical_bytes(entry));
            break;
        default:
            benchmark::DoNotOptimize(canonical_hash(entry));
        }
    }
    static const char *const LABELS[] = {"to_cbor", "value-tree road to canonical bytes", "blake3",
                                         "direct writer", "direct writer into blake3"};
    std::string label = LABELS[state.range(0)];
    if (state.range(0) == 2)
        label += " of " + std::to_string(bytes.size()) + " bytes";
    state.SetLabel(label);
}
BENCHMARK(BM_LedgerEntryStages)->DenseRange(0, 4);

const Digest INPUTS[] = {digest_of(2), digest_of(3)};

void BM_AssembleEvidence(benchmark::State &state) {
    auto key = bench_key();
    for (auto _ : state)
        benchmark::DoNotOptimize(assemble_evidence(Verdict::fail("too long"), CheckerId{"lint", 2},
                                                   INPUTS, EvidenceKind::deterministic(), key));
    state.counters["per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AssembleEvidence);

void BM_VerifyEvidence(benchmark::State &state) {
    auto key = bench_key();
    auto evidence = assemble_evidence(Verdict::fail("too long"), CheckerId{"lint", 2}, INPUTS,
                                      EvidenceKind::deterministic(), key)
                        .value();
    for (auto _ : state) {
        auto payload = evidence_signing_bytes(evidence).value();
        if (!verify_signature(key.public_key(), payload, evidence.signature))
            state.SkipWithError("signature did not verify");
    }
    state.counters["per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyEvidence);

// libsodium alone on the same payload and key, for comparison.
struct RawKeys {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    cbor::Bytes payload;
    RawKeys() {
        if (sodium_init() < 0)
            throw FatalError("libsodium could not be initialised");
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x17);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        auto key = bench_key();
        auto evidence = assemble_evidence(Verdict::fail("too long"), CheckerId{"lint", 2}, INPUTS,
                                          EvidenceKind::deterministic(), key)
                            .value();
        payload = evidence_signing_bytes(evidence).value();
    }
};

void BM_RawSodiumSign(benchmark::State &state) {
    RawKeys raw;
    std::array<std::uint8_t, 64> sig{};
    for (auto _ : state) {
        crypto_sign_detached(sig.data(), nullptr, raw.payload.data(), raw.payload.size(),
                             raw.sk.data());
        benchmark::DoNotOptimize(sig);
    }
    state.counters["per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSodiumSign);

void BM_RawSodiumVerify(benchmark::State &state) {
    RawKeys raw;
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, raw.payload.data(), raw.payload.size(),
                         raw.sk.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto_sign_verify_detached(sig.data(), raw.payload.data(),
                                                             raw.payload.size(), raw.pk.data()));
    state.counters["per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSodiumVerify);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
