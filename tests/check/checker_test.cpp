// tests/check/checker_test.cpp: the checker ceiling, checker error messages, evidence assembly.
#include "check/checker.h"
#include "tests/support/grants.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

GrantSet set_of(std::initializer_list<std::string_view> texts) {
    return testing::grants(texts);
}

// The checker every case uses; each expected message below renders it as lint@2, name then
// version.
const CheckerId LINT{"lint", 2};

// One row of the ceiling table: the grant texts the checker declares, the outcome
// check_checker_grants must give, and, for Outside only, the atom text the error must name; the
// other outcomes leave atom empty.
struct CeilingCase {
    const char *name;
    std::vector<std::string_view> declared;
    enum { Pass, Outside, Undecidable } expected;
    std::string atom; // for Outside
};

class Ceiling : public ::testing::TestWithParam<CeilingCase> {};

TEST_P(Ceiling, Check) {
    const auto &c = GetParam();
    auto result = check_checker_grants(LINT, testing::grants(c.declared));
    // Each failing outcome is checked twice, first as the whole error value and then as its
    // rendered message, so a change to either the variant or its wording fails here.
    switch (c.expected) {
    case CeilingCase::Pass:
        EXPECT_TRUE(result.has_value());
        break;
    case CeilingCase::Outside:
        // ASSERT rather than EXPECT ends the case before result.error() is read from a result that
        // holds a value.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CheckerError(CheckerError::OutsideCeiling{LINT, c.atom}));
        EXPECT_EQ(result.error().message(), "checker lint@2 declares `" + c.atom +
                                                "`, which is outside what a checker may hold");
        break;
    case CeilingCase::Undecidable:
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CheckerError(CheckerError::CeilingUndecidable{LINT}));
        EXPECT_EQ(result.error().message(),
                  "cannot prove checker lint@2's grants are within what a checker may hold");
        break;
    }
}

// fs:read, fs:list, fs:stat and proc:exec atoms pass; fs:write and net atoms are outside; a glob
// inside one segment and a {template} cannot be decided. The last row shows that an outside atom
// is reported even when an undecidable one comes before it. Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ceiling,
    ::testing::Values(
        CeilingCase{"empty", {}, CeilingCase::Pass, ""},
        CeilingCase{"read_like",
                    {"fs:read:/src/**", "fs:list", "fs:stat:/etc/hosts", "proc:exec:/usr/bin/git"},
                    CeilingCase::Pass,
                    ""},
        CeilingCase{"write", {"fs:write:/out/x"}, CeilingCase::Outside, "fs:write:/out/x"},
        CeilingCase{"network", {"fs:read:/a", "net:get:api"}, CeilingCase::Outside, "net:get:api"},
        CeilingCase{"glob_in_segment", {"fs:read:/src/*.py"}, CeilingCase::Undecidable, ""},
        CeilingCase{"template", {"fs:read:/a/{id}"}, CeilingCase::Undecidable, ""},
        CeilingCase{"outside_beats_undecidable",
                    {"fs:read:/a/{id}", "fs:write:/x"},
                    CeilingCase::Outside,
                    "fs:write:/x"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each message puts the checker as lint@2 first and then the inner error's own message after a
// colon, so nested errors read as one chain.
TEST(CheckerError, Messages) {
    EXPECT_EQ(
        CheckerError(CheckerError::Inputs{LINT, "could not decode canonical CBOR: x"}).message(),
        "checker lint@2 could not address its inputs: could not decode canonical CBOR: x");
    // A signing failure caused by encoding nests three messages.
    auto nested = CheckerError(CheckerError::Signing{
        LINT, SignError::from_canonical(CanonicalError::encode("Custom(\"bad\")"))});
    EXPECT_EQ(nested.message(),
              "the verdict from lint@2 could not be signed: the evidence could not be encoded for "
              "signing: could not encode value as canonical CBOR: Custom(\"bad\")");
    EXPECT_EQ(
        CheckerError(CheckerError::Signing{LINT, SignError::Unavailable{"hsm", "down"}}).message(),
        "the verdict from lint@2 could not be signed: the signer hsm is unavailable: down");
}

// A signer that records the order of calls and can be told to refuse.
class ScriptedSigner : public EvidenceSigner {
public:
    // Mutable because key_id and sign are const overrides; each call appends its name, so a test
    // can check the order the signer was asked in.
    mutable std::vector<std::string> calls;
    // When set, sign returns Unavailable{"scripted", "offline"} instead of a signature.
    bool refuse = false;
    // When set, sign returns the Signature without filling its bytes with 0x5c;
    // RefusesAnAllZeroSignature expects assemble_evidence to reject that result.
    bool zero = false;
    std::string debug_form() const override { return "ScriptedSigner"; }
    SigningKeyId key_id() const override {
        calls.push_back("key_id");
        return {"scripted"};
    }
    // Ignores the bytes it is given and records the call before deciding, so a refusal still shows
    // up in calls.
    expected<Signature, SignError> sign(std::span<const std::uint8_t>) const override {
        calls.push_back("sign");
        if (refuse)
            return unexpected(SignError(SignError::Unavailable{"scripted", "offline"}));
        Signature s;
        if (!zero)
            s.bytes.fill(0x5c);
        return s;
    }
};

// Digests equal except in their first byte, so they are told apart and ordered by that byte;
// digest_of(1) sorts before digest_of(2) in the test below.
Digest digest_of(std::uint8_t first) {
    Digest::Bytes b{};
    b[0] = first;
    return Digest(b);
}

// A fixed seed of bytes 0 to 31, so the key and every signature it makes are the same on each run.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(i);
    return s;
}

TEST(AssembleEvidence, SortsDeduplicatesAndSignsVerifiably) {
    auto key = LocalKey::from_seed("run-key", seed());
    const Digest d1 = digest_of(1), d2 = digest_of(2);
    // d2 appears twice and out of order; the evidence must come back as {d1, d2}, sorted with the
    // repeat dropped.
    const Digest inputs[] = {d2, d1, d2};
    auto evidence = assemble_evidence(Verdict::fail("too long"), LINT, inputs,
                                      EvidenceKind::deterministic(), key);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(evidence->inputs, (std::vector<Digest>{d1, d2}));
    EXPECT_EQ(evidence->key, SigningKeyId{"run-key"});
    EXPECT_EQ(evidence->checker, LINT);
    EXPECT_TRUE(evidence->is_signed());
    // The signature is checked over the bytes evidence_signing_bytes derives from the finished
    // evidence, so it covers the sorted inputs rather than the order passed in.
    EXPECT_TRUE(verify_signature(key.public_key(), evidence_signing_bytes(*evidence).value(),
                                 evidence->signature));

    // No inputs at all still yields evidence that is signed.
    auto empty = assemble_evidence(Verdict::pass(), LINT, {}, EvidenceKind::deterministic(), key);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->inputs.empty());
    EXPECT_TRUE(empty->is_signed());
}

TEST(AssembleEvidence, AsksForTheKeyIdFirstAndPassesSignerErrorsOn) {
    ScriptedSigner signer;
    signer.refuse = true;
    auto result =
        assemble_evidence(Verdict::pass(), LINT, {}, EvidenceKind::deterministic(), signer);
    ASSERT_FALSE(result.has_value());
    // The signer's error comes back unchanged, not wrapped; key_id is asked before sign, and sign
    // is still called even though its failure ends the assembly.
    EXPECT_EQ(result.error(), SignError(SignError::Unavailable{"scripted", "offline"}));
    EXPECT_EQ(signer.calls, (std::vector<std::string>{"key_id", "sign"}));
}

TEST(AssembleEvidence, RefusesAnAllZeroSignature) {
    ScriptedSigner signer;
    signer.zero = true;
    auto result =
        assemble_evidence(Verdict::pass(), LINT, {}, EvidenceKind::deterministic(), signer);
    ASSERT_FALSE(result.has_value());
    // Only the variant is checked: an unfilled signature surfaces as an Unavailable error,
    // whatever its text.
    EXPECT_TRUE(std::holds_alternative<SignError::Unavailable>(result.error().variant()));
}

} // namespace
} // namespace qm
