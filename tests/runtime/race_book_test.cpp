// tests/runtime/race_book_test.cpp: a race's losers, winner, notes and result.
#include "runtime/race_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"

namespace qm {
namespace {

// The race node's id. It appears in the race's RaceLost and Cancelled errors.
constexpr NodeId RACE = 50;

// A single condensate with an integer payload, so `out(1)` and `out(2)` are distinguishable
// results.
std::vector<Condensate> out(int n) {
    Condensate c;
    c.schema = {"out", 1};
    c.payload = Payload::inline_value(cbor::Value::integer(n));
    return {c};
}
// `sign` changes only the signature's first byte. The first test shows that a rejection's evidence
// is kept in its note only in the `sign` case.
Evidence verdict(Verdict v, bool sign = false) {
    Evidence e;
    e.verdict = std::move(v);
    e.checker = {"accept", 1};
    e.signature.bytes[0] = sign ? 1 : 0;
    return e;
}
// A loss note with no evidence attached.
NoteDraft lost(NodeId branch, LossReason why, std::string detail) {
    return {NoteEvent{NoteEvent::Lost{branch, why}}, std::nullopt, std::move(detail)};
}

// Feeds one end; when it asks for an accept check, answers `answer`.
void feed(RaceBook &book, BranchEnd end,
          std::optional<expected<Evidence, RunError>> answer = std::nullopt) {
    NodeId branch = 0;
    // `on_end` returns outputs only when the branch's end needs an accept check, and it sets
    // `branch`. The assertion checks that a check is requested exactly when the caller supplied an
    // answer. That answer is then delivered through `on_accept` for the same branch.
    auto outputs = book.on_end(std::move(end), branch);
    ASSERT_EQ(outputs.has_value(), answer.has_value());
    if (outputs)
        book.on_accept(branch, std::move(*outputs), std::move(*answer));
}

TEST(RaceBook, RejectedThenWinnerThenThePendingAreCancelled) {
    for (const bool sign : {false, true}) {
        SCOPED_TRACE(sign);
        RaceBook book(RACE, {1, 2, 3, 4});
        const Evidence slow = verdict(Verdict::fail("too slow"), sign);
        // Branch 2's outputs are rejected. This ends only that branch, so the race goes on.
        feed(book, BranchEnd::outputs(2, out(2)), slow);
        EXPECT_FALSE(book.over());
        const Evidence pass = verdict(Verdict::pass(), sign);
        // Branch 1 passes, which ends the race with branches 3 and 4 still pending.
        feed(book, BranchEnd::outputs(1, out(1)), pass);
        ASSERT_TRUE(book.over());
        // `finish` is called on an rvalue, so the book is consumed.
        RaceEnding ending = std::move(book).finish();
        // A rejected branch's note keeps the accept check's evidence, as the winner's does,
        // when a checker signed it; the scripted runner's unsigned rejection stays out of it.
        const std::vector<NoteDraft> want{
            {NoteEvent{NoteEvent::Lost{2, LossReason::Rejected}},
             sign ? std::optional<Evidence>(slow) : std::nullopt, "too slow"},
            lost(3, LossReason::Cancelled, "another branch produced passing evidence first"),
            lost(4, LossReason::Cancelled, "another branch produced passing evidence first"),
            {NoteEvent{NoteEvent::Won{1}}, pass, "branch #1 passed the accept check first"}};
        EXPECT_EQ(ending.notes, want);
        // The race result is the winner's own outputs.
        EXPECT_EQ(ending.result, JoinResult(out(1)));
    }
}

TEST(RaceBook, EveryBranchFailsReportsTheLastFailure) {
    RaceBook book(RACE, {1, 2, 3});
    feed(book, BranchEnd::failed(3, RunError::RunnerError{3, "three broke"}));
    feed(book, BranchEnd::panicked(2, "boom"));
    feed(book, BranchEnd::failed(1, RunError::UnknownNode{1}));
    // Branches were fed in the order 3, 2, 1, so branch 1's failure is the last one and becomes
    // the reason.
    const std::string last = RunError(RunError::UnknownNode{1}).message();
    RaceEnding ending = std::move(book).finish();
    // Notes are sorted by branch, not completion order. A panic's note carries its panic text, and
    // a failure's note carries its error message.
    const std::vector<NoteDraft> want{
        lost(1, LossReason::Failed, last), lost(2, LossReason::Failed, "boom"),
        lost(3, LossReason::Failed, RunError(RunError::RunnerError{3, "three broke"}).message())};
    EXPECT_EQ(ending.notes, want);
    // The count in RaceLost equals the number of branches in this test and in the two after it.
    EXPECT_EQ(ending.result, JoinResult(unexpected(RunError::RaceLost{RACE, 3, last})));
}

TEST(RaceBook, ReasonIsTheLastFailureOrRejectionInCompletionOrder) {
    RaceBook book(RACE, {1, 2});
    feed(book, BranchEnd::failed(1, RunError::UnknownNode{1}));
    // An inconclusive verdict's text counts as a rejection reason, and since it came last it
    // replaces branch 1's failure.
    feed(book, BranchEnd::outputs(2, out(2)), verdict(Verdict::inconclusive("unclear")));
    EXPECT_EQ(std::move(book).finish().result,
              JoinResult(unexpected(RunError::RaceLost{RACE, 2, "unclear"})));
}

// Panics never set the reason, so with only panics the race reports the default text.
TEST(RaceBook, OnlyPanicsKeepTheDefaultReason) {
    RaceBook book(RACE, {1, 2});
    feed(book, BranchEnd::panicked(2, "lost task"));
    feed(book, BranchEnd::panicked(1, "a panic with no message"));
    RaceEnding ending = std::move(book).finish();
    EXPECT_EQ(ending.notes, (std::vector{lost(1, LossReason::Failed, "a panic with no message"),
                                         lost(2, LossReason::Failed, "lost task")}));
    EXPECT_EQ(
        ending.result,
        JoinResult(unexpected(RunError::RaceLost{RACE, 2, "no branch produced passing evidence"})));
}

TEST(RaceBook, FailedAcceptIsKeptAfterTheLostNotes) {
    RaceBook book(RACE, {3, 1, 2, 1});
    // The accept check itself fails with an error, which ends the race at once.
    feed(book, BranchEnd::outputs(1, out(1)), unexpected(RunError::Cancelled{RACE}));
    ASSERT_TRUE(book.over());
    RaceEnding ending = std::move(book).finish();
    // Branch 1 is named twice: its second task is still pending.
    const char *why = "the race ended on a failed accept check first";
    // There is one cancelled note per pending task (branches 3, 2 and the second 1), in branch
    // order, and all share the same reason.
    EXPECT_EQ(ending.notes,
              (std::vector{lost(1, LossReason::Cancelled, why), lost(2, LossReason::Cancelled, why),
                           lost(3, LossReason::Cancelled, why)}));
    // The race result is the error from the failed accept check.
    EXPECT_EQ(ending.result, JoinResult(unexpected(RunError::Cancelled{RACE})));
}

TEST(RaceBook, ABranchCancelledFromAboveEndsTheRaceCancelledNotLost) {
    // A branch is cancelled before the race is over only when the race itself was: every
    // branch stopped that way is a loss, and the race was cancelled, not lost.
    for (const bool rejected_first : {false, true}) {
        SCOPED_TRACE(rejected_first);
        RaceBook book(RACE, {1, 2});
        if (rejected_first)
            feed(book, BranchEnd::outputs(1, out(1)), verdict(Verdict::fail("no")));
        else
            feed(book, BranchEnd::failed(1, RunError::UnknownNode{1}));
        // A branch failing with Cancelled turns the race result into Cancelled for the race node,
        // whatever happened before.
        feed(book, BranchEnd::failed(2, RunError::Cancelled{2}));
        RaceEnding ending = std::move(book).finish();
        EXPECT_EQ(ending.result, JoinResult(unexpected(RunError::Cancelled{RACE})));
        ASSERT_EQ(ending.notes.size(), 2u);
        // That branch's own note is still a Failed loss that carries the Cancelled message.
        EXPECT_EQ(ending.notes[1],
                  lost(2, LossReason::Failed, RunError(RunError::Cancelled{2}).message()));
    }
}

TEST(RaceBook, NothingIsTakenAfterTheRaceIsOver) {
    RaceBook book(RACE, {1, 2});
    feed(book, BranchEnd::outputs(1, out(1)), verdict(Verdict::pass()));
    NodeId branch = 0;
    // Once the race is over, any further `on_end` throws FatalError.
    EXPECT_THROW((void)book.on_end(BranchEnd::outputs(2, out(2)), branch), FatalError);
}

} // namespace
} // namespace qm
