// tests/runtime/join_test.cpp: the join policies over branch ends in completion order, and
// map_dyn's fan-out check.
#include "runtime/join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"

namespace qm {
namespace {

// Tests BranchJoin, which takes branch ends one at a time through on_end until one returns a
// result, or else gives its result from on_exhausted. It also tests branch_failed_note, which
// turns a failed or panicked branch into a note, and fan_out, which checks a producer's item count
// against the plan's cap. JOINER is the node the join itself blames in the errors it raises.
constexpr NodeId JOINER = 100;

// The integer is an inline CBOR payload under schema item v1, so outputs compare by value.
Condensate item(int n) {
    Condensate c;
    c.schema = {"item", 1};
    c.payload = Payload::inline_value(cbor::Value::integer(n));
    return c;
}
std::vector<Condensate> items(std::initializer_list<int> ns) {
    std::vector<Condensate> out;
    for (int n : ns)
        out.push_back(item(n));
    return out;
}
// A runner error attributed to the given node, so tests can tell which branch's failure won.
RunError failure(NodeId node) {
    return RunError::RunnerError{node, "broke"};
}

struct JoinCase {
    const char *name;
    JoinPolicy policy;
    std::vector<BranchEnd> ends; // in completion order
    std::size_t decided_after;   // ends taken before the join is over (ends.size(): exhausted)
    JoinResult result;
};

class JoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinTable, DecidesAsThePolicySays) {
    const JoinCase &c = GetParam();
    // Ends are fed in completion order, and the loop stops at the first one that decides the join.
    // on_exhausted is called on the moved join only if no end decided it.
    BranchJoin join(JOINER, c.policy);
    std::optional<JoinResult> over;
    std::size_t taken = 0;
    for (const BranchEnd &end : c.ends) {
        ++taken;
        over = join.on_end(end);
        if (over)
            break;
    }
    if (!over)
        over = std::move(join).on_exhausted();
    // `taken` shows whether the join stopped early, as First does at its first success, or waited
    // for every end.
    EXPECT_EQ(taken, c.decided_after);
    EXPECT_EQ(*over, c.result);
}

using E = BranchEnd;
// An empty list of outputs that still counts as success.
const JoinResult NONE = std::vector<Condensate>{};

// All waits for every end even after a failure and reports the first failure in completion order,
// a panic included. AllSettled keeps successes in completion order and drops failures. First ends
// at the first success, even an empty one. A parked branch parks the node unless First finds a
// success. A cancelled branch turns the result into Cancelled naming JOINER under AllSettled, and
// under First when no branch succeeds. Under All the branch's own Cancelled stands as the first
// failure.
INSTANTIATE_TEST_SUITE_P(
    Join, JoinTable,
    ::testing::Values(
        // Outputs in completion order (2, 1, 3), not declaration order.
        JoinCase{"AllCompletionOrder",
                 JoinPolicy::All,
                 {E::outputs(2, items({2, 22})), E::outputs(1, items({1})), E::outputs(3, {}),
                  E::outputs(4, items({4}))},
                 4,
                 items({2, 22, 1, 4})},
        // Branch 3 fails before branch 1: 3's failure, after every branch has ended.
        JoinCase{"AllFirstFailureInCompletionOrder",
                 JoinPolicy::All,
                 {E::failed(3, failure(3)), E::outputs(2, items({2})), E::failed(1, failure(1))},
                 3,
                 unexpected(failure(3))},
        JoinCase{"AllPanicNamesTheBranch",
                 JoinPolicy::All,
                 {E::outputs(1, items({1})), E::panicked(2, "boom"), E::failed(3, failure(3))},
                 3,
                 unexpected(RunError::Panicked{2, "boom"})},
        JoinCase{"AllEmpty", JoinPolicy::All, {}, 0, NONE},
        JoinCase{"AllSettledEveryBranchFails",
                 JoinPolicy::AllSettled,
                 {E::failed(1, failure(1)), E::panicked(2, "x")},
                 2,
                 NONE},
        JoinCase{"AllSettledKeepsSuccesses",
                 JoinPolicy::AllSettled,
                 {E::outputs(3, items({3})), E::failed(1, failure(1)), E::outputs(2, items({2}))},
                 3,
                 items({3, 2})},
        JoinCase{"AllSettledEmpty", JoinPolicy::AllSettled, {}, 0, NONE},
        // A branch parked at a gate parks the node: its result waits for the person's decision.
        JoinCase{"AllSettledParkedBranchParksTheNode",
                 JoinPolicy::AllSettled,
                 {E::outputs(1, items({1})), E::failed(2, RunError::AwaitingApproval{5, "p"}),
                  E::failed(3, failure(3))},
                 3,
                 unexpected(RunError::AwaitingApproval{5, "p"})},
        JoinCase{"FirstParkedWithoutASuccessParksTheNode",
                 JoinPolicy::First,
                 {E::failed(1, failure(1)), E::failed(2, RunError::AwaitingApproval{5, "p"})},
                 2,
                 unexpected(RunError::AwaitingApproval{5, "p"})},
        JoinCase{"FirstSuccessWinsOverAParkedBranch",
                 JoinPolicy::First,
                 {E::failed(2, RunError::AwaitingApproval{5, "p"}), E::outputs(1, items({1}))},
                 2,
                 items({1})},
        // The first to finish fails, the second succeeds: the second's list at once.
        JoinCase{
            "FirstSuccessEndsTheJoin",
            JoinPolicy::First,
            {E::failed(1, failure(1)), E::outputs(3, items({3, 33})), E::outputs(2, items({2}))},
            2,
            items({3, 33})},
        JoinCase{"FirstEmptyOutputsStillWin",
                 JoinPolicy::First,
                 {E::outputs(2, {}), E::outputs(1, items({1}))},
                 1,
                 NONE},
        JoinCase{"FirstNoSuccess",
                 JoinPolicy::First,
                 {E::failed(1, failure(1)), E::panicked(2, "x")},
                 2,
                 unexpected(RunError::AllBranchesFailed{JOINER})},
        JoinCase{"FirstEmpty",
                 JoinPolicy::First,
                 {},
                 0,
                 unexpected(RunError::AllBranchesFailed{JOINER})},
        // A branch that ended cancelled was stopped from above the node: the node was cancelled,
        // whatever the policy would have made of the branches' ends.
        JoinCase{"AllSettledCancelledBranchCancelsTheNode",
                 JoinPolicy::AllSettled,
                 {E::outputs(1, items({1})), E::failed(2, RunError::Cancelled{2})},
                 2,
                 unexpected(RunError::Cancelled{JOINER})},
        JoinCase{"AllSettledEveryBranchCancelled",
                 JoinPolicy::AllSettled,
                 {E::failed(1, RunError::Cancelled{1}), E::failed(2, RunError::Cancelled{2})},
                 2,
                 unexpected(RunError::Cancelled{JOINER})},
        JoinCase{"FirstNoSuccessAfterACancelledBranch",
                 JoinPolicy::First,
                 {E::failed(1, failure(1)), E::failed(2, RunError::Cancelled{2})},
                 2,
                 unexpected(RunError::Cancelled{JOINER})},
        JoinCase{"FirstSuccessAfterACancelledBranchStillWins",
                 JoinPolicy::First,
                 {E::failed(2, RunError::Cancelled{2}), E::outputs(1, items({1}))},
                 2,
                 items({1})},
        // Under all the first failure is the node's, cancelled or not.
        JoinCase{"AllFirstFailureBeforeACancelledOne",
                 JoinPolicy::All,
                 {E::failed(1, failure(1)), E::failed(2, RunError::Cancelled{2})},
                 2,
                 unexpected(failure(1))},
        JoinCase{"AllCancelledBranchIsTheFailure",
                 JoinPolicy::All,
                 {E::outputs(1, items({1})), E::failed(2, RunError::Cancelled{2})},
                 2,
                 unexpected(RunError::Cancelled{2})}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BranchFailedNote, KeepsTheFailureOfEachBranchThatFailed) {
    BranchEnd failed = BranchEnd::failed(3, failure(3));
    // The index set here shows up in the event's second field; branches left at the default report
    // 0.
    failed.index = 4;
    const auto note = branch_failed_note(failed);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->event, (NoteEvent{NoteEvent::BranchFailed{3, 4, "runner_error"}}));
    EXPECT_FALSE(note->evidence);
    // The note carries no evidence, and its detail names the failing node and the runner's
    // message.
    EXPECT_EQ(note->detail, "the runner failed at node #3: broke");

    const auto panicked = branch_failed_note(BranchEnd::panicked(2, "boom"));
    ASSERT_TRUE(panicked);
    EXPECT_EQ(panicked->event, (NoteEvent{NoteEvent::BranchFailed{2, 0, "panicked"}}));
    EXPECT_EQ(panicked->detail, "node #2 panicked: boom");

    const auto cancelled = branch_failed_note(BranchEnd::failed(1, RunError::Cancelled{1}));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->event, (NoteEvent{NoteEvent::BranchFailed{1, 0, "cancelled"}}));

    // A branch that produced outputs gets no note at all.
    EXPECT_FALSE(branch_failed_note(BranchEnd::outputs(1, items({1}))));
}

// fan_out takes the node, the yielded count and the cap. A count at or under the cap gives a
// FannedOut note, and one over it gives FanoutExceeded.
TEST(FanOut, AtAndOverTheCap) {
    const auto at = fan_out(JOINER, 5, 5);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->event, (NoteEvent{NoteEvent::FannedOut{5, 5}}));
    EXPECT_FALSE(at->evidence);
    EXPECT_EQ(at->detail, "the producer yielded 5 item(s), within the 5 the plan allows");

    // Zero items is within any cap and still yields a note.
    EXPECT_EQ(fan_out(JOINER, 0, 3)->detail,
              "the producer yielded 0 item(s), within the 3 the plan allows");
    EXPECT_EQ(fan_out(JOINER, 6, 5).error(), RunError(RunError::FanoutExceeded{JOINER, 6, 5}));
    // A count beyond what the cap's width holds is still compared whole.
    EXPECT_EQ(fan_out(JOINER, 65536 + 5, 65535).error(),
              RunError(RunError::FanoutExceeded{JOINER, 65541, 65535}));
    // A cap of zero allows no items at all.
    EXPECT_EQ(fan_out(JOINER, 1, 0).error(), RunError(RunError::FanoutExceeded{JOINER, 1, 0}));
}

} // namespace
} // namespace qm
