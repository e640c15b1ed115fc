// bench/records_bench.cpp: ledger chaining, evidence assembly with signing, and verification.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "check/checker.h"
#include "core/cbor_write.h"
#include "core/ledger_entry.h"
#include "core/signing.h"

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

LocalKey bench_key() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x17);
    return LocalKey::from_seed("bench", seed);
}

// A typical committed step: three small grant sets, a cost, signed evidence with two inputs,
// a journal reference and an isolation record.
LedgerEntry typical_entry(const LocalKey &key) {
    LedgerEntry e;
    e.run = RunId(static_cast<RunId::Value>(0x0190'0000'0000'0000ULL) << 64 | 12345);
    e.step = StepId(digest_of(1));
    e.grant = GrantDelta{set_of({"fs:read:/src/**", "net:get:api.example.com"}),
                         set_of({"fs:read:/src/**"}), set_of({"net:get:api.example.com"})};
    e.cost = CostRecord{1200, 350, Decimal::parse("0.0105").value(), 850, 120};
    const Digest inputs[] = {digest_of(2), digest_of(3)};
    e.evidence = assemble_evidence(Verdict::pass(), CheckerId{"lint", 2}, inputs,
                                   EvidenceKind::deterministic(), key)
                     .value();
    e.journal = JournalRef{digest_of(4), 3};
    e.isolation = Isolation{IsolationTier::Subprocess, {}, Worker{7, 41}};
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
