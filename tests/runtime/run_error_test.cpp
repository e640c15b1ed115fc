// tests/runtime/run_error_test.cpp: every RunError variant's text and class; task failure texts.
#include "runtime/run_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qm {
namespace {

// The digest is all zero bytes except the last one, which is n, so each distinct n yields a
// distinct StepId.
StepId step_of(std::uint8_t n) {
    Digest::Bytes b{};
    b[31] = n;
    return StepId(Digest(b));
}

CoreError budget_refusal() {
    // 401 used against 400 reserved: a refusal by one token, nested inside NodeBudgetExceeded to
    // check that the inner text is embedded whole.
    return CoreError::BudgetExceeded{step_of(1), "tokens", 401, 400};
}

struct Case {
    const char *name;
    RunError error;
    // The class text expected from class_text(). It must round-trip through
    // failure_class_from_text to the same klass().
    std::string_view klass;
    std::string message;
};

std::vector<Case> cases() {
    // Computed once because several expected messages embed the text of step 1.
    const std::string step = to_string(step_of(1));
    return {
        {"core", RunError(CoreError::SandboxError{step_of(1), "denied"}), "sandbox_error",
         "sandbox failure in step " + step + ": denied"},
        {"core_context", RunError(CoreError::ContextOverBudget{5000, 4096}), "context_over_budget",
         "context exceeds its token budget: 5000 tokens admitted against a ceiling of 4096"},
        {"illegal_transition",
         RunError(LifecycleError::LedgerRefused{"no", step_of(1), StepState::Proposed}),
         "illegal_transition", "the ledger refused a proposed append for step " + step + ": no"},
        {"panicked", RunError::Panicked{2, "boom"}, "panicked", "node #2 panicked: boom"},
        {"cancelled", RunError::Cancelled{3}, "cancelled", "node #3 was cancelled"},
        {"unknown_node", RunError::UnknownNode{4294967295u}, "unknown_node",
         "node #4294967295 is not in the flow"},
        {"unmatched_route", RunError::UnmatchedRoute{2, "urgent"}, "unmatched_route",
         "route at node #2 produced \"urgent\", which no arm matches and there is no default"},
        {"unmatched_route_with_labels", RunError::UnmatchedRoute{2, "urgent", {"low", "high"}},
         "unmatched_route",
         "route at node #2 produced \"urgent\", which no arm matches and there is no default; "
         "the arms hold \"low\", \"high\""},
        {"unmatched_route_escaped", RunError::UnmatchedRoute{2, "a\"b\\\n\t"}, "unmatched_route",
         "route at node #2 produced \"a\\\"b\\\\\\n\\t\", which no arm matches and there is no "
         "default"},
        {"repair_exhausted", RunError::RepairExhausted{1, 255, "still wrong"}, "repair_exhausted",
         "repair at node #1 did not converge in 255 attempt(s): still wrong"},
        {"loop_exhausted", RunError::LoopExhausted{1, 7, "x"}, "loop_exhausted",
         "loop at node #1 did not finish in 7 iteration(s): x"},
        {"quorum_not_reached", RunError::QuorumNotReached{5, 1, 3, 2}, "quorum_not_reached",
         "quorum at node #5 reached 1 of 3 agreeing, and needed 2"},
        {"race_lost", RunError::RaceLost{6, 3, "all refused"}, "race_lost",
         "no branch of the race at node #6 passed its check: all refused"},
        {"agent_exhausted", RunError::AgentExhausted{7, 65535, "y"}, "agent_exhausted",
         "agent at node #7 did not finish in 65535 step(s): y"},
        {"fanout_exceeded", RunError::FanoutExceeded{8, 51, 50}, "fanout_exceeded",
         "the producer at node #8 yielded 51 item(s), and the fan-out is capped at 50"},
        {"all_branches_failed", RunError::AllBranchesFailed{9}, "all_branches_failed",
         "every branch of node #9 failed"},
        {"runner_error", RunError::RunnerError{0, "no ticket"}, "runner_error",
         "the runner failed at node #0: no ticket"},
        {"node_budget_exceeded", RunError::NodeBudgetExceeded{4, budget_refusal()},
         "budget_exceeded",
         "node #4 exceeded its budget: step " + step +
             " exceeded its tokens budget: used 401, reserved 400"},
    };
}

class RunErrorTexts : public ::testing::TestWithParam<Case> {};

TEST_P(RunErrorTexts, MessageAndClass) {
    const auto &c = GetParam();
    // All three renderings, message(), to_string and fmt formatting, must produce the same text.
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(to_string(c.error), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.class_text(), c.klass);
    EXPECT_EQ(failure_class_from_text(c.klass), c.error.klass());
}

INSTANTIATE_TEST_SUITE_P(AllVariants, RunErrorTexts, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The branch count is left out of message(), so the two errors read the same; it still takes part
// in equality and shows in debug() as "branches: 5".
TEST(RunError, RaceLostBranchesTravelOutsideTheText) {
    RunError a = RunError::RaceLost{6, 2, "why"};
    RunError b = RunError::RaceLost{6, 5, "why"};
    EXPECT_EQ(a.message(), b.message());
    EXPECT_NE(a, b);
    EXPECT_NE(debug(b).find("branches: 5"), std::string::npos);
}

TEST(RunError, JoinErrorTexts) {
    EXPECT_EQ(join_error_text(std::make_exception_ptr(FatalError("mock runner panicked at node "
                                                                 "#3"))),
              "mock runner panicked at node #3");
    EXPECT_EQ(join_error_text(std::make_exception_ptr(std::runtime_error("formatted 7"))),
              "formatted 7");
    // A thrown value that is not an exception, like 42, and a null exception_ptr both fall back to
    // one fixed text.
    EXPECT_EQ(join_error_text(std::make_exception_ptr(42)), "a panic with no message");
    EXPECT_EQ(join_error_text(nullptr), "a panic with no message");
}

} // namespace
} // namespace qm
