// tests/check/run_test.cpp: running a checker with a scripted judge; proposal and condensate
// digests.
#include "check/run.h"
#include "tests/support/grants.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using V = cbor::Value;

// Grant sets from literal texts, used for the requests in sample_proposal and for the checker's
// own grants in the fixture.
GrantSet set_of(std::initializer_list<std::string_view> texts) {
    return testing::grants(texts);
}

// Builds a CBOR map that keeps its entries in the order given; canonical encoding sorts them
// later, which the reordered-payload case relies on.
V map_of(std::initializer_list<std::pair<const char *, V>> entries) {
    cbor::Map map;
    for (const auto &[k, v] : entries)
        map.emplace_back(V::text(k), v);
    return V::map(std::move(map));
}

// A digest that differs from the others made here only in its first byte.
Digest digest_of(std::uint8_t first) {
    Digest::Bytes b{};
    b[0] = first;
    return Digest(b);
}

// A fixed proposal whose intent payload lists path before depth, with two calls in a set order and
// two sampling pairs, so each ordering test below has something to swap.
Proposal sample_proposal() {
    Proposal p;
    p.intent = Intent{"summarise", map_of({{"path", V::text("/src")}, {"depth", V::integer(2)}})};
    p.calls = {ToolCall{"read", map_of({{"path", V::text("/src/a")}})},
               ToolCall{"grep", V::array({V::text("TODO")})}};
    p.requests = set_of({"fs:read:/src/**"});
    p.origin = Origin{"mock", {{"temperature", "0"}, {"seed", "7"}}, digest_of(9)};
    return p;
}

// A fixed condensate with an inline payload; the layout test swaps it for a stored one.
Condensate sample_condensate() {
    Condensate c;
    c.schema = SchemaId{"summary", 1};
    c.payload = Payload::inline_value(V::text("all good"));
    c.raw = digest_of(3);
    c.cap = 120;
    c.lossy = true;
    c.slicer = SlicerId{"head", 2};
    return c;
}

// A judge that answers from a script and counts its calls.
class ScriptedJudge : public Judge {
public:
    explicit ScriptedJudge(Judgement answer) : answer_(std::move(answer)) {}
    // Ignores its arguments and returns the scripted answer; calls is mutable because judge is
    // const.
    Judgement judge(const Checker &, const Proposal &, const Condensate &) const override {
        ++calls;
        return answer_;
    }
    mutable int calls = 0;

private:
    Judgement answer_;
};

// Every byte is 0x42, so the key and its signatures repeat from run to run, which the
// deterministic comparison relies on.
std::array<std::uint8_t, 32> seed() {
    std::array<std::uint8_t, 32> s{};
    s.fill(0x42);
    return s;
}

struct Fixture : ::testing::Test {
    LocalKey key = LocalKey::from_seed("run", seed());
    std::shared_ptr<ScriptedJudge> judge;
    Checker checker;

    // Must be called before each test's run_checker: it replaces both the judge and the checker,
    // so any change to checker fields has to come after it. The checker shares the judge, so
    // judge->calls still counts after the run.
    void answer(Judgement j) {
        judge = std::make_shared<ScriptedJudge>(std::move(j));
        checker = Checker{"lint", 2, set_of({"fs:read:/src/**"}), judge};
    }
};

using RunChecker = Fixture;

TEST_F(RunChecker, OutsideCeilingNeverCallsTheJudge) {
    answer({Verdict::pass(), {}});
    // Set after answer, which would otherwise overwrite it; fs:write lies outside what a checker
    // may hold.
    checker.grants = set_of({"fs:write:/out/x"});
    auto result = run_checker(key, checker, sample_proposal(), sample_condensate());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              CheckerError(CheckerError::OutsideCeiling{CheckerId{"lint", 2}, "fs:write:/out/x"}));
    // The ceiling is checked before judging, so the judge is never asked.
    EXPECT_EQ(judge->calls, 0);
}

TEST_F(RunChecker, EvidenceIsBoundToBothDigestsInByteOrderAndSigned) {
    answer({Verdict::pass(), {}});
    auto proposal = sample_proposal();
    auto condensate = sample_condensate();
    auto evidence = run_checker(key, checker, proposal, condensate);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(judge->calls, 1);
    auto p = proposal_digest(proposal).value();
    auto c = condensate_digest(condensate).value();
    // Builds the pair in ascending order whichever digest is smaller, matching how evidence inputs
    // are sorted.
    std::vector<Digest> expected = p < c ? std::vector{p, c} : std::vector{c, p};
    EXPECT_EQ(evidence->inputs, expected);
    EXPECT_EQ(evidence->kind, EvidenceKind::deterministic());
    EXPECT_EQ(to_string(evidence->checker), "lint@2");
    EXPECT_EQ(evidence->key, SigningKeyId{"run"});
    EXPECT_TRUE(verify_signature(key.public_key(), evidence_signing_bytes(*evidence).value(),
                                 evidence->signature));

    // Deterministic: the same run again gives identical evidence, signature included.
    EXPECT_EQ(run_checker(key, checker, proposal, condensate).value(), *evidence);
}

TEST_F(RunChecker, FailAndInconclusiveAreSignedToo) {
    for (auto verdict : {Verdict::fail("too long"), Verdict::inconclusive("judge raised")}) {
        // answer rebuilds the judge and the checker for each verdict, so each run sees only that
        // verdict.
        answer({verdict, {}});
        auto evidence = run_checker(key, checker, sample_proposal(), sample_condensate());
        ASSERT_TRUE(evidence.has_value());
        EXPECT_EQ(evidence->verdict, verdict);
        EXPECT_TRUE(verify_signature(key.public_key(), evidence_signing_bytes(*evidence).value(),
                                     evidence->signature));
    }
}

TEST_F(RunChecker, FurtherDigestsAreBoundSortedWithoutRepeats) {
    auto p = proposal_digest(sample_proposal()).value();
    // The judge hands back further digests: digest_of(0) twice and the proposal's own digest p.
    answer({Verdict::pass(), {digest_of(0), p, digest_of(0)}});
    auto evidence = run_checker(key, checker, sample_proposal(), sample_condensate());
    ASSERT_TRUE(evidence.has_value());
    // Three remain, digest_of(0), p and the condensate digest, because the repeats of digest_of(0)
    // and of p are dropped.
    EXPECT_EQ(evidence->inputs.size(), 3u);
    EXPECT_TRUE(std::is_sorted(evidence->inputs.begin(), evidence->inputs.end()));
    EXPECT_EQ(evidence->inputs.front(), digest_of(0));
}

TEST_F(RunChecker, WithoutAJudgeTheVerdictIsInconclusive) {
    answer({Verdict::pass(), {}});
    // Dropping the judge after answer leaves the checker with none; run_checker still returns
    // signed evidence, with an inconclusive verdict rather than an error.
    checker.judge.reset();
    auto evidence = run_checker(key, checker, sample_proposal(), sample_condensate());
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(evidence->verdict.kind, Verdict::Kind::Inconclusive);
    EXPECT_TRUE(evidence->is_signed());
}

TEST(JudgeFailure, CanonicalErrorBecomesInputs) {
    CheckerId id{"lint", 2};
    // A digest passes through unchanged; a canonical error becomes an Inputs checker error whose
    // message names the checker.
    EXPECT_EQ(judge_failure(id, digest_of(1)).value(), digest_of(1));
    auto error = judge_failure(id, unexpected(CanonicalError::encode("Custom(\"x\")")));
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().message(), "checker lint@2 could not address its inputs: could not "
                                       "encode value as canonical CBOR: Custom(\"x\")");
}

// Keys in the order the decoded map stores them, so comparing against a list checks canonical
// order: shorter keys first, equal lengths bytewise, as in cap, raw, lossy.
std::vector<std::string> keys_of(const V &map) {
    std::vector<std::string> keys;
    for (const auto &[k, v] : map.as_map())
        keys.push_back(k.as_text());
    return keys;
}

// Linear lookup by text key; a missing key throws, which fails the test and names the key.
const V &at(const V &map, std::string_view key) {
    for (const auto &[k, v] : map.as_map())
        if (k.as_text() == key)
            return v;
    throw std::runtime_error("no key " + std::string(key));
}

TEST(ProposalDigest, RecordLayout) {
    auto tree = cbor::decode(to_canonical_bytes(sample_proposal()).value()).value();
    EXPECT_EQ(keys_of(tree), (std::vector<std::string>{"calls", "intent", "origin", "requests"}));
    EXPECT_EQ(keys_of(at(tree, "intent")), (std::vector<std::string>{"kind", "payload"}));
    EXPECT_EQ(keys_of(at(tree, "origin")),
              (std::vector<std::string>{"model", "prompt", "sampling"}));
    const auto &calls = at(tree, "calls").as_array();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(keys_of(calls[0]), (std::vector<std::string>{"args", "tool"}));
    EXPECT_EQ(at(calls[0], "tool"), V::text("read"));
    // sampling is an array of [name, value] arrays in the order given, not a map, so its order is
    // part of the record.
    EXPECT_EQ(at(at(tree, "origin"), "sampling"),
              V::array({V::array({V::text("temperature"), V::text("0")}),
                        V::array({V::text("seed"), V::text("7")})}));
    // requests holds the grant set's CBOR in canonical form, the same as canonicalising it
    // directly.
    EXPECT_EQ(at(tree, "requests"),
              cbor::canonicalize(set_of({"fs:read:/src/**"}).to_cbor()).value());
}

TEST(ProposalDigest, OrderOfCallsAndSamplingCountsKeyOrderOfMapsDoesNot) {
    auto base = proposal_digest(sample_proposal()).value();

    auto swapped_calls = sample_proposal();
    std::swap(swapped_calls.calls[0], swapped_calls.calls[1]);
    EXPECT_NE(proposal_digest(swapped_calls).value(), base);

    auto swapped_sampling = sample_proposal();
    std::swap(swapped_sampling.origin.sampling[0], swapped_sampling.origin.sampling[1]);
    EXPECT_NE(proposal_digest(swapped_sampling).value(), base);

    auto swapped_pair = sample_proposal();
    // Swapping the name and the value inside one pair also changes the digest.
    std::swap(swapped_pair.origin.sampling[0].first, swapped_pair.origin.sampling[0].second);
    EXPECT_NE(proposal_digest(swapped_pair).value(), base);

    auto reordered = sample_proposal();
    // The same entries as the sample payload in the other order; canonical encoding sorts map
    // keys, so the digest does not change.
    reordered.intent.payload = map_of({{"depth", V::integer(2)}, {"path", V::text("/src")}});
    EXPECT_EQ(proposal_digest(reordered).value(), base);
}

TEST(CondensateDigest, RecordLayoutAndPayloadKinds) {
    auto inline_tree = cbor::decode(to_canonical_bytes(sample_condensate()).value()).value();
    EXPECT_EQ(keys_of(inline_tree),
              (std::vector<std::string>{"cap", "raw", "lossy", "schema", "slicer", "payload"}));
    // The payload is a one-key map whose key names its kind, inline or stored.
    EXPECT_EQ(keys_of(at(inline_tree, "payload")), std::vector<std::string>{"inline"});
    EXPECT_EQ(at(inline_tree, "cap"), V::integer(120));
    EXPECT_EQ(at(inline_tree, "lossy"), V::boolean(true));

    auto stored = sample_condensate();
    stored.payload = Payload::stored(digest_of(5));
    auto stored_tree = cbor::decode(to_canonical_bytes(stored).value()).value();
    EXPECT_EQ(keys_of(at(stored_tree, "payload")), std::vector<std::string>{"stored"});
    const auto five = digest_of(5).bytes();
    // A stored payload carries the digest as raw bytes.
    EXPECT_EQ(at(at(stored_tree, "payload"), "stored"),
              V::bytes(cbor::Bytes(five.begin(), five.end())));
    // Changing only the payload kind changes the condensate digest.
    EXPECT_NE(condensate_digest(stored).value(), condensate_digest(sample_condensate()).value());
}

} // namespace
} // namespace qm
