// tests/runtime/lifecycle_test.cpp: the step lifecycle's rules, state texts and refusal texts.
#include "runtime/lifecycle.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Every lifecycle in this file works on this one step, so the error texts can embed it.
const StepId STEP = StepId(Digest::of(std::string_view("step")));

// Only the verdict is set; every other field keeps its default.
Evidence evidence(Verdict verdict) {
    Evidence e;
    e.verdict = std::move(verdict);
    return e;
}

TEST(StepState, DisplayAndDebugTexts) {
    const std::pair<StepState, const char *> texts[] = {
        {StepState::Admitted, "admitted"},     {StepState::Proposed, "proposed"},
        {StepState::Authorized, "authorized"}, {StepState::Executing, "executing"},
        {StepState::Condensed, "condensed"},   {StepState::Checked, "checked"},
        {StepState::Committed, "committed"},   {StepState::Rejected, "rejected"},
    };
    for (const auto &[state, text] : texts) {
        EXPECT_EQ(display_text(state), text);
        // is_terminal holds exactly for the states declared from Committed on, which in this table
        // are Committed and Rejected.
        EXPECT_EQ(is_terminal(state), state >= StepState::Committed);
    }
    // The debug form uses the capitalised variant name, while display_text is lower case.
    EXPECT_EQ(debug(StepState::Checked), "Checked");
}

TEST(StepLifecycle, FiveAdvancesReachCheckedThenOnlyACommitGoesOn) {
    // The node number plays no part in these moves.
    StepLifecycle life(RunId(), STEP, 3);
    const StepState road[] = {StepState::Proposed, StepState::Authorized, StepState::Executing,
                              StepState::Condensed, StepState::Checked};
    for (StepState next : road) {
        // advance only names the next state; entered moves the lifecycle there.
        ASSERT_EQ(life.advance(), next);
        life.entered(next);
    }
    // From Checked, advance refuses with NeedsEvidence rather than moving on.
    EXPECT_EQ(life.advance().error(), LifecycleError(LifecycleError::NeedsEvidence{STEP}));
    // A failing verdict cannot commit; the step stays checked and can still be rejected.
    auto refused = life.commit(evidence(Verdict::fail("wrong answer")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "step " + to_string(STEP) +
                  " cannot commit on a verdict that is not a pass: wrong answer");
    EXPECT_EQ(life.state(), StepState::Checked);
    // reject names Rejected but does not move the lifecycle, since entered is not called; so the
    // state stays Checked and the commit after it still succeeds.
    EXPECT_EQ(life.reject(), StepState::Rejected);
    ASSERT_EQ(life.commit(evidence(Verdict::pass())), StepState::Committed);
}

TEST(StepLifecycle, TerminalStatesRefuseEveryMove) {
    for (StepState terminal : {StepState::Committed, StepState::Rejected}) {
        StepLifecycle life(RunId(), STEP, 0);
        // entered sets the state directly, putting the lifecycle straight into a terminal state.
        life.entered(terminal);
        // All three moves are refused with this same error.
        const LifecycleError expected = LifecycleError::AlreadyTerminal{STEP, terminal};
        EXPECT_EQ(life.advance().error(), expected);
        EXPECT_EQ(life.reject().error(), expected);
        EXPECT_EQ(life.commit(evidence(Verdict::pass())).error(), expected);
        EXPECT_EQ(expected.message(), "step " + to_string(STEP) + " is already " +
                                          to_string(terminal) + ", which is terminal");
    }
}

TEST(StepLifecycle, CommitBeforeCheckedIsNotChecked) {
    StepLifecycle life(RunId(), STEP, 0);
    life.entered(StepState::Condensed);
    auto refused = life.commit(evidence(Verdict::pass()));
    // Condensed is one step short of Checked, and even a passing verdict cannot commit from it.
    EXPECT_EQ(refused.error(),
              LifecycleError(LifecycleError::NotChecked{STEP, StepState::Condensed}));
    EXPECT_EQ(refused.error().message(), "step " + to_string(STEP) +
                                             " cannot commit from condensed: only a checked step "
                                             "commits");
    StepLifecycle admitted(RunId(), STEP, 0);
    // Reject is allowed from the very first state, Admitted.
    EXPECT_EQ(admitted.reject(), StepState::Rejected);
}

TEST(LifecycleError, LedgerRefusalPrintsStateThenStepThenReason) {
    LifecycleError e = LifecycleError::LedgerRefused{"disk full", STEP, StepState::Proposed};
    // The message puts state, then step, then reason, while the debug form lists reason, step and
    // state.
    EXPECT_EQ(e.message(),
              "the ledger refused a proposed append for step " + to_string(STEP) + ": disk full");
    EXPECT_EQ(LifecycleError(LifecycleError::NeedsEvidence{STEP}).message(),
              "step " + to_string(STEP) +
                  " cannot advance past checked: committing requires evidence");
    EXPECT_EQ(debug(e), "LedgerRefused { reason: \"disk full\", step: " + debug(STEP) +
                            ", state: Proposed }");
}

} // namespace
} // namespace qm
