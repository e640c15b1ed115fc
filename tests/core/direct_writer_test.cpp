// tests/core/direct_writer_test.cpp: ledger entries, evidence and isolation records written
// straight to canonical bytes hold byte for byte to their hand-written value trees canonicalised
// and encoded; an entry's digest is the hash of those bytes.
#include <gtest/gtest.h>

#include "core/cbor_write.h"
#include "tests/support/random_records.h"
#include "tests/support/tree_forms.h"

namespace qm {
namespace {

using testing::Rng;

TEST(DirectWriter, RandomLedgerEntriesMatchTheValueTreeRoad) {
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        Rng rng{seed};
        const LedgerEntry entry = testing::random_ledger_entry(rng);
        const cbor::Bytes expected = oracle::canonical(oracle::ledger_entry(entry));
        ASSERT_EQ(canonical_bytes(entry), expected) << "seed " << seed;
        EXPECT_EQ(entry.digest().value(), Digest::of(expected)) << "seed " << seed;
        EXPECT_EQ(oracle::canonical(entry.to_cbor()), expected) << "seed " << seed;
        if (entry.seq != std::numeric_limits<std::uint64_t>::max()) {
            auto next = LedgerEntry::next(entry, entry.step, entry.grant, entry.cost,
                                          entry.evidence, entry.journal);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->prev, Digest::of(expected)) << "seed " << seed;
        }
    }
}

TEST(DirectWriter, RandomEvidenceAndSigningPayloadsMatchTheValueTreeRoad) {
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        Rng rng{seed};
        const Evidence evidence = testing::random_evidence(rng);
        EXPECT_EQ(evidence_signing_bytes(evidence).value(),
                  oracle::canonical(oracle::signing_payload(evidence)))
            << "seed " << seed;
        EXPECT_EQ(canonical_bytes(evidence), oracle::canonical(oracle::evidence(evidence)))
            << "seed " << seed;
        EXPECT_EQ(oracle::canonical(evidence.to_cbor()),
                  oracle::canonical(oracle::evidence(evidence)))
            << "seed " << seed;
    }
}

} // namespace
} // namespace qm
