// tests/check/direct_writer_test.cpp: the proposals and condensates a checker judges are written
// straight to canonical bytes (open-keyed payloads and arguments canonicalised as they are
// written) and hashed without being held whole; both hold byte for byte to their hand-written
// value trees canonicalised and encoded.
#include <gtest/gtest.h>

#include "check/run.h"
#include "core/cbor_write.h"
#include "tests/support/random_records.h"
#include "tests/support/tree_forms.h"

namespace qm {
namespace {

using testing::Rng;

TEST(DirectWriter, RandomProposalsAndCondensatesMatchTheValueTreeRoad) {
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        Rng rng{seed};
        const Proposal proposal = testing::random_proposal(rng);
        const cbor::Bytes expected_proposal = oracle::canonical(oracle::proposal(proposal));
        ASSERT_EQ(canonical_bytes(proposal), expected_proposal) << "seed " << seed;
        EXPECT_EQ(proposal_digest(proposal).value(), Digest::of(expected_proposal));
        EXPECT_EQ(to_canonical_bytes(proposal).value(), expected_proposal) << "seed " << seed;

        const Condensate condensate = testing::random_condensate(rng);
        const cbor::Bytes expected_condensate = oracle::canonical(oracle::condensate(condensate));
        ASSERT_EQ(canonical_bytes(condensate), expected_condensate) << "seed " << seed;
        EXPECT_EQ(condensate_digest(condensate).value(), Digest::of(expected_condensate));
        EXPECT_EQ(to_canonical_bytes(condensate).value(), expected_condensate) << "seed " << seed;
    }
}

} // namespace
} // namespace qm
