// tests/python/errors_test.cpp: a failed strict run as a Python exception: the type its class
// chooses, the three run attributes, and the attributes its type's docstring names.
#include "python/errors.h"

#include "core/error.h"
#include "core/evidence.h"
#include "core/failure_class.h"
#include "runtime/run_error.h"
#include "tests/support/grants.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

namespace qm::py {
namespace {

// The exception the last conversion set, taken out of the error state.
Ref raised() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

// The exception's type name, its args and its attributes in the order they were set.
std::string shape(PyObject *e) {
    Ref dict = Ref::steal(PyObject_GetAttrString(e, "__dict__"));
    Ref args = Ref::steal(PyObject_GetAttrString(e, "args"));
    return type_name(e) + " " + test::repr(args.get()) + " " + test::repr(dict.get());
}

const StepId STEP{Digest::of(std::string_view("step"))};

using qm::testing::atom;

struct ClassCase {
    const char *failure_class;
    const char *type;
};

class ChosenType : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ChosenType, CarriesTheRunAttributes) {
    const ClassCase &c = GetParam();
    EXPECT_EQ(failure_to_exception(c.failure_class, "it failed", "run:01J", 12), nullptr);
    Ref e = raised();
    ASSERT_TRUE(e);
    const std::string base =
        fmt::format("('it failed',) {{'failure_class': '{}', 'run': 'run:01J', "
                    "'steps': 12",
                    c.failure_class);
    const std::string got = shape(e.get());
    EXPECT_EQ(got.substr(0, got.find(' ')), c.type);
    EXPECT_NE(got.find(base), std::string::npos) << got;
    EXPECT_TRUE(
        PyErr_GivenExceptionMatches(e.get(), exception_type(ExceptionKind::QuillMarshError)));
}

INSTANTIATE_TEST_SUITE_P(
    FailureClasses, ChosenType,
    ::testing::Values(
        ClassCase{"grant_violation", "GrantViolation"},
        ClassCase{"budget_exceeded", "BudgetExceeded"},
        ClassCase{"evidence_rejected", "EvidenceRejected"},
        ClassCase{"quorum_not_reached", "QuorumNotReached"}, ClassCase{"race_lost", "RaceLost"},
        ClassCase{"disjointness_unproven", "DisjointnessUnproven"},
        ClassCase{"sandbox_error", "SandboxError"}, ClassCase{"provider_error", "ProviderError"},
        ClassCase{"runner_error", "RunnerError"}, ClassCase{"panicked", "Panicked"},
        ClassCase{"cancelled", "Cancelled"}, ClassCase{"loop_exhausted", "LoopExhausted"},
        ClassCase{"repair_exhausted", "RepairExhausted"},
        ClassCase{"agent_exhausted", "AgentExhausted"},
        ClassCase{"fanout_exceeded", "FanoutExceeded"},
        ClassCase{"all_branches_failed", "AllBranchesFailed"},
        ClassCase{"unmatched_route", "UnmatchedRoute"}, ClassCase{"unknown_node", "UnknownNode"},
        ClassCase{"illegal_transition", "IllegalTransition"},
        ClassCase{"canonical_error", "CanonicalError"},
        ClassCase{"context_over_budget", "ContextOverBudget"},
        ClassCase{"ledger_chain_broken", "LedgerChainBroken"},
        ClassCase{"Budget_Exceeded", "QuillMarshError"}, ClassCase{"", "QuillMarshError"}));

// Every failure class the engine knows raises a type of its own, never the bare base.
TEST(ChosenType, EveryFailureClassHasATypeOfItsOwn) {
    for (std::string_view failure : FAILURE_CLASS_TEXTS)
        EXPECT_NE(exception_for_failure_class(failure), ExceptionKind::QuillMarshError) << failure;
}

struct DetailCase {
    const char *name;
    const char *failure_class;
    FailureDetail detail;
    const char *attributes; // after failure_class, run and steps
};

Evidence rejecting() {
    Evidence evidence;
    evidence.verdict = Verdict::fail("too long");
    evidence.checker = CheckerId{"lint", 2};
    return evidence;
}

const CoreError GRANT = CoreError::grant_violation(
    STEP, atom("fs:write:/x"), GrantSet::collect({atom("fs:read:/src/**"), atom("net:get:api")}));
const CoreError BUDGET = CoreError::BudgetExceeded{STEP, "tokens", 120, 100};
const CoreError REFUSED = CoreError::EvidenceRejected{STEP, "the step's own reason"};
const CoreError OVERLAP =
    CoreError::disjointness_unproven(atom("fs:write:/out/**"), atom("fs:write:/out/a/**"));
const CoreError SANDBOX = CoreError::SandboxError{STEP, "landlock is not available"};
const CoreError PROVIDER = CoreError::ProviderError{"mock", "rate limited", 1};
const Evidence EVIDENCE = rejecting();

class Detail : public ::testing::TestWithParam<DetailCase> {};

TEST_P(Detail, NamesWhatTheFailureHolds) {
    const DetailCase &c = GetParam();
    EXPECT_EQ(failure_to_exception(c.failure_class, "m", "run:1", 3, c.detail), nullptr);
    Ref e = raised();
    ASSERT_TRUE(e);
    Ref dict = Ref::steal(PyObject_GetAttrString(e.get(), "__dict__"));
    EXPECT_EQ(test::repr(dict.get()),
              fmt::format("{{'failure_class': '{}', 'run': 'run:1', 'steps': 3{}}}",
                          c.failure_class, c.attributes));
}

INSTANTIATE_TEST_SUITE_P(
    Types, Detail,
    ::testing::Values(
        DetailCase{"grant",
                   "grant_violation",
                   {&GRANT},
                   ", 'requested': ['fs:write:/x'], 'permitted': ['fs:read:/src/**', "
                   "'net:get:api']"},
        DetailCase{
            "grant_unknown", "grant_violation", {}, ", 'requested': None, 'permitted': None"},
        DetailCase{"budget",
                   "budget_exceeded",
                   {&BUDGET},
                   ", 'unit': 'tokens', 'limit': 100, 'spent': 120"},
        DetailCase{"refused",
                   "evidence_rejected",
                   {&REFUSED, &EVIDENCE},
                   ", 'checker': 'lint@2', 'verdict': 'fail', 'reason': 'too long'"},
        DetailCase{"refused_without_evidence",
                   "evidence_rejected",
                   {&REFUSED},
                   ", 'checker': None, 'verdict': None, 'reason': \"the step's own reason\""},
        DetailCase{"race",
                   "race_lost",
                   {nullptr, nullptr, "no branch passed"},
                   ", 'checker': None, 'verdict': None, 'reason': 'no branch passed'"},
        DetailCase{"overlap",
                   "disjointness_unproven",
                   {&OVERLAP},
                   ", 'left': 'fs:write:/out/**', 'right': 'fs:write:/out/a/**', 'overlap': "
                   "['fs:write:/out/a/**']"},
        DetailCase{"sandbox",
                   "sandbox_error",
                   {&SANDBOX, nullptr, {}, IsolationTier::Subprocess},
                   ", 'tier': 'process', 'detail': 'landlock is not available'"},
        DetailCase{"provider",
                   "provider_error",
                   {&PROVIDER},
                   ", 'provider': 'mock', 'detail': 'rate limited'"},
        DetailCase{"runner",
                   "runner_error",
                   {nullptr, nullptr, "the tool crashed"},
                   ", 'provider': None, 'detail': 'the tool crashed'"},
        DetailCase{"cancelled", "cancelled", {}, ""},
        DetailCase{"budget_of_a_node_as_base_class", "context_over_budget", {&BUDGET}, ""}),
    [](const ::testing::TestParamInfo<DetailCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace qm::py

namespace qm::py {
namespace {

// A run's own error: its class picks the type, its text is the message, and what it holds
// fills the type's attributes.
struct RunCase {
    const char *name;
    RunError error;
    std::string shape;
};

class RunFailure : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunFailure, CarriesItsClassTextAndDetail) {
    const RunCase &c = GetParam();
    EXPECT_EQ(run_failure_to_exception(c.error, "run:9", 4), nullptr);
    Ref e = raised();
    ASSERT_TRUE(e);
    EXPECT_EQ(shape(e.get()), c.shape);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RunFailure,
    ::testing::Values(
        RunCase{"core", RunError(BUDGET),
                "BudgetExceeded ('" + BUDGET.message() +
                    "',) {'failure_class': 'budget_exceeded', 'run': 'run:9', 'steps': 4, "
                    "'unit': 'tokens', 'limit': 100, 'spent': 120}"},
        RunCase{"node_budget", RunError(RunError::NodeBudgetExceeded{3, BUDGET}),
                "BudgetExceeded ('node #3 exceeded its budget: " + BUDGET.message() +
                    "',) {'failure_class': 'budget_exceeded', 'run': 'run:9', 'steps': 4, "
                    "'unit': 'tokens', 'limit': 100, 'spent': 120}"},
        RunCase{"runner", RunError(RunError::RunnerError{2, "the tool crashed"}),
                "RunnerError ('the runner failed at node #2: the tool crashed',) "
                "{'failure_class': 'runner_error', 'run': 'run:9', 'steps': 4, "
                "'provider': None, 'detail': 'the tool crashed'}"},
        RunCase{"panicked", RunError(RunError::Panicked{5, "broken"}),
                "Panicked ('node #5 panicked: broken',) {'failure_class': 'panicked', "
                "'run': 'run:9', 'steps': 4, 'provider': None, 'detail': 'broken'}"},
        RunCase{"race", RunError(RunError::RaceLost{6, 2, "too slow"}),
                "RaceLost ('no branch of the race at node #6 passed its check: too "
                "slow',) {'failure_class': 'race_lost', 'run': 'run:9', 'steps': 4, "
                "'checker': None, 'verdict': None, 'reason': 'too slow'}"},
        RunCase{"quorum", RunError(RunError::QuorumNotReached{4, 2, 5, 3}),
                "QuorumNotReached ('quorum at node #4 reached 2 of 5 agreeing, and needed 3',) "
                "{'failure_class': 'quorum_not_reached', 'run': 'run:9', 'steps': 4, "
                "'checker': None, 'verdict': None, 'reason': 'quorum at node #4 reached 2 of 5 "
                "agreeing, and needed 3'}"},
        RunCase{"cancelled", RunError(RunError::Cancelled{1}),
                "Cancelled ('node #1 was cancelled',) {'failure_class': 'cancelled', "
                "'run': 'run:9', 'steps': 4}"}),
    [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace qm::py
