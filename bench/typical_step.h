// bench/typical_step.h: the parts of a typical committed step's ledger record, shared by the
// benchmarks that write or chain such records.
#pragma once

#include <array>
#include <cstdint>

#include "check/checker.h"
#include "core/ledger_entry.h"
#include "core/signing.h"
#include "tests/support/grants.h"

namespace qm::bench {

// A digest whose first eight bytes hold `n` (little-endian), the rest zero.
inline Digest digest_of(std::uint64_t n) {
    Digest::Bytes b{};
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Digest(b);
}

inline LocalKey bench_key() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x17);
    return LocalKey::from_seed("bench", seed);
}

// What a typical committed step records: three small grant sets, a cost, signed evidence with
// two inputs, a journal reference and an isolation record.
struct TypicalStep {
    RunId run = RunId(static_cast<RunId::Value>(0x0190'0000'0000'0000ULL) << 64 | 12345);
    StepId step = StepId(digest_of(1));
    GrantDelta grant;
    CostRecord cost;
    Evidence evidence;
    JournalRef journal{digest_of(4), 3};
    Isolation isolation{IsolationTier::Subprocess, {}, Worker{7, 41}};

    explicit TypicalStep(const LocalKey &key)
        : grant{testing::grants({"fs:read:/src/**", "net:get:api.example.com"}),
                testing::grants({"fs:read:/src/**"}), testing::grants({"net:get:api.example.com"})},
          cost{1200, 350, Decimal::parse("0.0105").value(), 850, 120},
          evidence(assemble_evidence(Verdict::pass(), CheckerId{"lint", 2},
                                     std::array{digest_of(2), digest_of(3)},
                                     EvidenceKind::deterministic(), key)
                       .value()) {}
};

} // namespace qm::bench
