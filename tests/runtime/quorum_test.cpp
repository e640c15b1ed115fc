// tests/runtime/quorum_test.cpp: outcome digests, the quorum tally and what it decides.
#include "runtime/quorum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"

namespace qm {
namespace {

// Builds a digest in which every byte is `b`. The tests use it as a raw digest they can recognise:
// `filled(3)` is what branch 3's condensate carries, so the order of the raw digests can be
// checked.
Digest filled(std::uint8_t b) {
    Digest::Bytes bytes;
    bytes.fill(b);
    return Digest(bytes);
}

// A condensate with an inline text payload; `raw` tells it apart without changing its outcome.
Condensate answer(std::string text, std::uint8_t raw = 0) {
    Condensate c;
    c.schema = {"answer", 1};
    c.payload = Payload::inline_value(cbor::Value::text(std::move(text)));
    // `raw` defaults to 0, so `answer("x")` and `answer("x", 2)` differ only in `raw`. The outcome
    // digest ignores that field, so both have the same outcome digest, while winning_digests and
    // quorum_result can still tell which branch's copy they returned.
    c.raw = filled(raw);
    return c;
}

// An answer whose outputs could not be encoded (the reason is made up: the point is the shape).
QuorumVote unencodable(NodeId branch, std::uint8_t raw) {
    // Starts from an ordinary answered vote and then replaces its digest with an encode error. The
    // tally therefore sees an answer that has no usable outcome digest.
    QuorumVote vote = QuorumVote::answered(branch, {answer("?", raw)});
    vote.answer()->digest = unexpected(CanonicalError::encode("integer too large"));
    return vote;
}

TEST(OutcomesDigest, IsTheDigestOfTheHandWrittenEncoding) {
    // The digest of an empty outcome list is the digest of the single byte 0x80, which is CBOR's
    // header for an empty array.
    EXPECT_EQ(outcomes_digest({}).value(), Digest::of(std::vector<std::uint8_t>{0x80}));

    Condensate c;
    c.schema = {"s", 1};
    c.payload = Payload::stored(filled(0xAB));
    // [[{"name": "s", "version": 1}, {"stored": h'abab…'}]], keys in canonical order.
    std::vector<std::uint8_t> bytes{0x81, 0x82, 0xA2, 0x64, 'n', 'a', 'm', 'e',  0x61, 's',
                                    0x67, 'v',  'e',  'r',  's', 'i', 'o', 'n',  0x01, 0xA1,
                                    0x66, 's',  't',  'o',  'r', 'e', 'd', 0x58, 0x20};
    // The header above ends by announcing a 32-byte byte string, so the 32 stored-digest bytes are
    // appended here.
    bytes.insert(bytes.end(), 32, 0xAB);
    // Wrapping the one condensate in a vector gives the outer one-element array that opens the
    // expected encoding.
    const std::vector<Condensate> one{c};
    EXPECT_EQ(outcomes_digest(one).value(), Digest::of(bytes));
}

// Only the schema, the payload and the position in the list feed the outcome digest. The raw
// digest, cap, lossy flag and slicer do not.
TEST(OutcomesDigest, CountsSchemaPayloadAndOrderOnly) {
    Condensate a = answer("yes", 1);
    // `b` is a copy of `a` that differs only in the fields the digest should ignore.
    Condensate b = a;
    b.raw = filled(9);
    b.cap = 77;
    b.lossy = true;
    b.slicer = {"other", 4};
    const std::vector<Condensate> left{a, answer("no")};
    const std::vector<Condensate> right{b, answer("no")};
    const std::vector<Condensate> swapped{answer("no"), a};
    // `left` and `right` differ only in those ignored fields, so their digests match.
    EXPECT_EQ(outcomes_digest(left).value(), outcomes_digest(right).value());
    // The same two condensates in the other order give a different digest.
    EXPECT_NE(outcomes_digest(left).value(), outcomes_digest(swapped).value());
    Condensate other_schema = a;
    other_schema.schema.version = 2;
    EXPECT_NE(outcomes_digest(std::vector{a}).value(),
              outcomes_digest(std::vector{other_schema}).value());
}

TEST(QuorumTally, TwoAgreeOneFails) {
    // Cast in completion order 3, 1, 2: the tally sorts them by branch.
    std::vector<QuorumVote> votes;
    votes.push_back(QuorumVote::answered(3, {answer("x", 3)}));
    votes.push_back(QuorumVote::failed(1, "node #1 ran out"));
    votes.push_back(QuorumVote::answered(2, {answer("x", 2)}));
    // The tally sorts the votes by branch, so positions refer to the sorted list: branch 1 is at
    // 0, branch 2 at 1 and branch 3 at 2.
    const QuorumTally tally = tally_quorum(std::move(votes));

    EXPECT_EQ(tally.agreed, 2);
    // `winning` holds those sorted positions (here branches 2 and 3), not branch ids.
    EXPECT_EQ(tally.winning, (std::vector<std::size_t>{1, 2}));
    // The winner is an outcome digest, which ignores `raw`, so it matches `answer("x")` built with
    // the default raw value.
    EXPECT_EQ(tally.winner, outcomes_digest(std::vector{answer("x")}).value());

    // There is one note per vote, in branch order. A failed vote carries its failure message, an
    // answered one carries a fixed text, and none of them carries evidence.
    const std::vector<NoteDraft> notes = voted_notes(tally);
    ASSERT_EQ(notes.size(), 3u);
    const std::vector<std::pair<NoteEvent::Voted, std::string>> want{
        {{1, false}, "node #1 ran out"},
        {{2, true}, "produced an answer"},
        {{3, true}, "produced an answer"}};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i].event, NoteEvent{want[i].first}) << i;
        EXPECT_EQ(notes[i].detail, want[i].second) << i;
        EXPECT_FALSE(notes[i].evidence);
    }
    // The raw digests of the agreeing branches, lowest branch first.
    EXPECT_EQ(winning_digests(tally), (std::vector<Digest>{filled(2), filled(3)}));
    // With 2 of 3 agreeing and 2 needed, the result is the condensates of the lowest-branch
    // winner, raw digest included.
    const auto result = quorum_result(9, tally, 3, 2);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector{answer("x", 2)}); // the lower branch's own condensate
}

TEST(QuorumTally, EqualGroupsGoToTheGreaterDigest) {
    // The test compares the two digests at run time so it holds whatever values the hash produces.
    const Digest da = outcomes_digest(std::vector{answer("a")}).value();
    const Digest db = outcomes_digest(std::vector{answer("b")}).value();
    const std::string high = da > db ? "a" : "b";
    const std::string low = da > db ? "b" : "a";
    // The lower-digest group holds the lower branch ids: branch order must not decide.
    std::vector<QuorumVote> votes;
    votes.push_back(QuorumVote::answered(1, {answer(low)}));
    votes.push_back(QuorumVote::answered(2, {answer(low)}));
    votes.push_back(QuorumVote::answered(3, {answer(high)}));
    votes.push_back(QuorumVote::answered(4, {answer(high)}));
    const QuorumTally tally = tally_quorum(std::move(votes));
    EXPECT_EQ(tally.agreed, 2);
    // Positions 2 and 3 are branches 3 and 4. The group with the greater digest wins the 2–2 tie
    // even though the other group holds the lower branches.
    EXPECT_EQ(tally.winning, (std::vector<std::size_t>{2, 3}));
    // Quorum is reached with 2 agreeing out of 4, and the result is the winning group's answer.
    EXPECT_EQ(quorum_result(9, tally, 4, 2).value(), std::vector{answer(high)});
}

TEST(QuorumTally, UnencodableAnswersNeverAgree) {
    // Two unencodable answers that would share a stand-in digest, and one plain answer.
    std::vector<QuorumVote> votes;
    votes.push_back(unencodable(1, 1));
    votes.push_back(unencodable(2, 2));
    votes.push_back(QuorumVote::answered(3, {answer("x", 3)}));
    const QuorumTally tally = tally_quorum(std::move(votes));
    // Neither unencodable answer joins a group, so the only group is branch 3 alone, at sorted
    // position 2.
    EXPECT_EQ(tally.agreed, 1);
    EXPECT_EQ(tally.winning, (std::vector<std::size_t>{2}));
    EXPECT_EQ(winning_digests(tally), (std::vector<Digest>{filled(3)}));
    const auto notes = voted_notes(tally);
    // The unencodable vote is marked as not agreeing (`false`), even though its detail text
    // matches an ordinary answer's.
    EXPECT_EQ(notes[0].event, (NoteEvent{NoteEvent::Voted{1, false}}));
    EXPECT_EQ(notes[0].detail, "produced an answer"); // the vote's text is the same as any answer's
    // One agreeing vote is below the 2 needed, so the error reports node 9, 1 agreed, 3 votes and
    // 2 needed, in that order.
    EXPECT_EQ(quorum_result(9, tally, 3, 2),
              (expected<std::vector<Condensate>, RunError>(
                  unexpected(RunError::QuorumNotReached{9, 1, 3, 2}))));

    // Only unencodable answers: no group at all.
    std::vector<QuorumVote> only;
    only.push_back(unencodable(1, 1));
    only.push_back(unencodable(2, 2));
    const QuorumTally none = tally_quorum(std::move(only));
    EXPECT_EQ(none.agreed, 0);
    // When no vote has a usable digest there is no winner at all, rather than an empty group.
    EXPECT_FALSE(none.winner);
    EXPECT_TRUE(winning_digests(none).empty());
}

TEST(QuorumTally, NoAnswerAndSaturation) {
    std::vector<QuorumVote> failures;
    failures.push_back(QuorumVote::failed(2, "b"));
    failures.push_back(QuorumVote::failed(1, "a"));
    const QuorumTally none = tally_quorum(std::move(failures));
    EXPECT_EQ(none.agreed, 0);
    EXPECT_TRUE(none.winning.empty());
    // With no answers the result is still QuorumNotReached, even when 0 agreeing votes are needed.
    EXPECT_EQ(quorum_result(7, none, 2, 0).error(),
              RunError(RunError::QuorumNotReached{7, 0, 2, 0}));

    std::vector<QuorumVote> many;
    for (NodeId b = 0; b < 300; ++b)
        many.push_back(QuorumVote::answered(b, {answer("same")}));
    const QuorumTally tally = tally_quorum(std::move(many));
    // The agreement count stops at 255, while `winning` still lists all 300 positions.
    EXPECT_EQ(tally.agreed, 255);
    EXPECT_EQ(tally.winning.size(), 300u);
}

TEST(QuorumVoteInputs, ConcatenatesRawDigestsOfAnswersOnly) {
    std::vector<QuorumVote> outcomes;
    outcomes.push_back(QuorumVote::answered(1, {answer("a", 1), answer("b", 2)}));
    outcomes.push_back(QuorumVote::answered(2, {}));
    outcomes.push_back(QuorumVote::failed(3, "no"));
    const std::vector<std::size_t> all{0, 1, 2};
    // The raw digests of the answer condensates at the chosen positions are joined in condensate
    // order. An empty answer and a failure add nothing.
    EXPECT_EQ(quorum_vote_inputs(outcomes, all), (std::vector<Digest>{filled(1), filled(2)}));
    const std::vector<std::size_t> reversed{2, 0};
    // Position 2 is the failure, so this selection contributes only branch 1's two digests, the
    // same list as before.
    EXPECT_EQ(quorum_vote_inputs(outcomes, reversed), (std::vector<Digest>{filled(1), filled(2)}));
    // An empty selection gives an empty list.
    EXPECT_TRUE(quorum_vote_inputs(outcomes, {}).empty());
}

TEST(QuorumTally, EvidenceMustBeAQuorumOfTheNodesShape) {
    Evidence evidence;
    evidence.kind = EvidenceKind::quorum(3, 2);
    // The arguments are node 5 and the expected n 3 and k 2. Only Quorum evidence with exactly
    // that n and k passes.
    EXPECT_TRUE(check_tally_evidence(5, 3, 2, evidence));
    // Each wrong kind is paired with the display text the error message is expected to contain.
    const std::vector<std::pair<EvidenceKind, std::string>> wrong{
        {EvidenceKind::deterministic(), "Deterministic"},
        {EvidenceKind::quorum(3, 1), "Quorum { n: 3, k: 1 }"},
        {EvidenceKind::human("ada"), "Human { identity: \"ada\" }"}};
    for (const auto &[kind, shown] : wrong) {
        evidence.kind = kind;
        const auto checked = check_tally_evidence(5, 3, 2, evidence);
        ASSERT_FALSE(checked) << shown;
        // Every mismatch becomes a RunnerError for node 5 that names what came back and the shape
        // that was required.
        EXPECT_EQ(checked.error(),
                  RunError(RunError::RunnerError{
                      5, "the tally came back as " + shown +
                             ", and a quorum is evidence of kind Quorum with n 3 and k 2"}));
    }
    evidence.kind = EvidenceKind::quorum(3, 2);
    // The arguments give n 3, 2 agreed and k 2. The note keeps the evidence, and its detail reads
    // them in that order.
    const NoteDraft note = tallied_note(3, 2, 2, evidence);
    EXPECT_EQ(note.event, (NoteEvent{NoteEvent::Tallied{3, 2, 2}}));
    EXPECT_EQ(note.evidence, evidence);
    EXPECT_EQ(note.detail, "2 of 3 agreed, needing 2");
}

} // namespace
} // namespace qm
