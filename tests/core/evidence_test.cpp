// tests/core/evidence_test.cpp: evidence value forms, signing payloads and debug forms.
#include "core/evidence.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::from_hex;

Digest digest_filled(std::uint8_t first) {
    Digest::Bytes bytes;
    bytes.fill(0x11);
    bytes[0] = first;
    return Digest(bytes);
}

Evidence lint_evidence() {
    Evidence e;
    e.verdict = Verdict::fail("too long");
    e.checker = CheckerId{"lint", 2};
    e.key = SigningKeyId{"local"};
    e.kind = EvidenceKind::quorum(3, 2);
    return e;
}

cbor::Bytes payload(const Evidence &e) {
    auto bytes = evidence_signing_bytes(e);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(cbor::Bytes{});
}

TEST(EvidenceSigningBytes, WorkedExamples) {
    auto failing = lint_evidence();
    EXPECT_EQ(payload(failing),
              from_hex("85 a1 64 66 61 69 6c 68 74 6f 6f 20 6c 6f 6e 67 a2 64 6e 61 6d 65 64 6c "
                       "69 6e 74 67 76 65 72 73 69 6f 6e 02 80 65 6c 6f 63 61 6c a1 66 71 75 6f "
                       "72 75 6d a2 61 6b 02 61 6e 03"));
    EXPECT_EQ(payload(failing).size(), 58u);

    auto passing = lint_evidence();
    passing.verdict = Verdict::pass();
    passing.checker.version = 1;
    passing.kind = EvidenceKind::deterministic();
    EXPECT_EQ(payload(passing),
              from_hex("85 64 70 61 73 73 a2 64 6e 61 6d 65 64 6c 69 6e 74 67 76 65 72 73 69 6f "
                       "6e 01 80 65 6c 6f 63 61 6c 6d 64 65 74 65 72 6d 69 6e 69 73 74 69 63"));
    EXPECT_EQ(payload(passing).size(), 47u);
}

TEST(EvidenceSigningBytes, CoversEverythingButTheSignature) {
    auto base = lint_evidence();
    base.inputs = {digest_filled(1), digest_filled(2)};
    auto signed_copy = base;
    signed_copy.signature.bytes.fill(0xab);
    EXPECT_EQ(payload(base), payload(signed_copy));

    auto other_key = base;
    other_key.key.text = "remote";
    auto other_order = base;
    std::swap(other_order.inputs[0], other_order.inputs[1]);
    auto other_kind = base;
    other_kind.kind = EvidenceKind::human("ana");
    auto other_reason = base;
    other_reason.verdict = Verdict::inconclusive("too long");
    for (const auto *changed : {&other_key, &other_order, &other_kind, &other_reason})
        EXPECT_NE(payload(base), payload(*changed));
}

TEST(Verdict, ValueForms) {
    EXPECT_EQ(Verdict::pass().to_cbor(), cbor::Value::text("pass"));
    auto empty_fail = Verdict::fail("").to_cbor();
    ASSERT_TRUE(empty_fail.is(cbor::Kind::Map));
    ASSERT_EQ(empty_fail.as_map().size(), 1u);
    EXPECT_EQ(empty_fail.as_map()[0].first, cbor::Value::text("fail"));
    EXPECT_EQ(empty_fail.as_map()[0].second, cbor::Value::text(""));
    auto inconclusive = Verdict::inconclusive("why").to_cbor();
    EXPECT_EQ(inconclusive.as_map()[0].first, cbor::Value::text("inconclusive"));
}

TEST(Evidence, MapHasSixEntriesInCanonicalKeyOrder) {
    Evidence e = lint_evidence();
    auto bytes = to_canonical_bytes(e);
    ASSERT_TRUE(bytes.has_value());
    auto tree = cbor::decode(*bytes);
    ASSERT_TRUE(tree.has_value());
    const auto &map = tree->as_map();
    ASSERT_EQ(map.size(), 6u);
    const char *order[] = {"key", "kind", "inputs", "checker", "verdict", "signature"};
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(map[i].first, cbor::Value::text(order[i]));
    EXPECT_EQ(map[2].second, cbor::Value::array());
    // Unsigned evidence still carries its 64 zero bytes.
    EXPECT_EQ(map[5].second, cbor::Value::bytes(cbor::Bytes(64, 0)));
    EXPECT_FALSE(e.is_signed());
    e.signature.bytes[63] = 1;
    EXPECT_TRUE(e.is_signed());
}

TEST(Evidence, TextAndDebugForms) {
    EXPECT_EQ(to_string(CheckerId{"lint", 0}), "lint@0");
    EXPECT_EQ(to_string(CheckerId{"lint", 2}), "lint@2");

    Evidence e = lint_evidence();
    e.inputs = {Digest{}};
    EXPECT_EQ(debug(e), "Evidence { verdict: Fail(\"too long\"), checker: CheckerId { name: "
                        "\"lint\", version: 2 }, inputs: [Digest(000000000000\u2026)], signature: "
                        "Signature(000000000000\u2026), key: SigningKeyId(\"local\"), kind: Quorum "
                        "{ n: 3, k: 2 } }");
    EXPECT_EQ(debug(Verdict::pass()), "Pass");
    EXPECT_EQ(debug(Verdict::inconclusive("a\"b")), "Inconclusive(\"a\\\"b\")");
    EXPECT_EQ(debug(EvidenceKind::deterministic()), "Deterministic");
    EXPECT_EQ(debug(EvidenceKind::human("ana")), "Human { identity: \"ana\" }");
}

} // namespace
} // namespace qm
