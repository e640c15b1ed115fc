// tests/ir/direct_writer_test.cpp: flows written straight to canonical bytes (and straight into
// the hasher for the digest) hold byte for byte to the hand-written value trees canonicalised
// and encoded, and the table-driven readers read those trees back to the same flows.
#include <gtest/gtest.h>

#include "core/cbor_write.h"
#include "ir/digest.h"
#include "ir/document.h"
#include "tests/support/random_records.h"
#include "tests/support/tree_forms.h"

namespace qm {
namespace {

using testing::Rng;

cbor::Bytes oracle_document(const Flow &flow) {
    return oracle::canonical(
        oracle::Map().add("ir", cbor::Value::text("1.4")).add("flow", oracle::flow(flow)).build());
}

void expect_written_as_oracle(const Flow &flow, std::uint64_t seed) {
    const cbor::Bytes expected = oracle::canonical(oracle::flow(flow));
    ASSERT_EQ(canonical_bytes(flow), expected) << "seed " << seed;
    EXPECT_EQ(flow_digest(flow).value(), Digest::of(expected)) << "seed " << seed;
    EXPECT_EQ(encode_document(flow).value(), oracle_document(flow)) << "seed " << seed;
    // The library's own value tree (from the same tables) canonicalises to the same bytes.
    EXPECT_EQ(to_canonical_bytes(flow).value(), expected) << "seed " << seed;
    // Reading the hand-written tree gives the flow back.
    auto back = Flow::from_cbor(oracle::flow(flow));
    ASSERT_TRUE(back) << back.error().message() << " seed " << seed;
    EXPECT_EQ(*back, flow) << "seed " << seed;
}

TEST(DirectWriter, RandomFlowsMatchTheValueTreeRoad) {
    for (std::uint64_t seed = 1; seed <= 1500; ++seed) {
        Rng rng{seed};
        expect_written_as_oracle(testing::random_flow(rng), seed);
    }
}

// The hasher is fed a buffer-full at a time, and a text longer than the buffer goes to it
// directly; both roads must give the digest of the whole bytes.
TEST(DirectWriter, LargeFlowsAndLongTextsDigestAsTheirBytes) {
    Rng rng{77};
    Flow large = testing::random_flow(rng, 0);
    for (int i = 0; i < 3000; ++i)
        large.nodes.push_back(testing::random_node(rng));
    expect_written_as_oracle(large, 77);

    Flow long_texts = testing::random_flow(rng, 3);
    long_texts.name = std::string(10'000, 'n');
    long_texts.nodes.push_back(testing::random_node(rng));
    long_texts.nodes.back().span = Span{std::string(70'000, 'f'), 1, 2};
    expect_written_as_oracle(long_texts, 78);

    expect_written_as_oracle(Flow{}, 0);
}

} // namespace
} // namespace qm
