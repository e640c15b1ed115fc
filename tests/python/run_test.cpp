// tests/python/run_test.cpp: runs that fail, as the report says them and as a strict run raises
// them, driven by the scripted mock runner through the same path as `run_blocking`; the report's
// rows; a fatal error outside the executor.
#include "python/errors.h"
#include "python/run.h"

#include "core/result.h"
#include "runtime/mock.h"
#include "tests/support/flows.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

namespace qm::py {
namespace {

// The exception the last call set, taken out of the error state.
Ref raised() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

RunRunner mock(MockScript script) {
    RunRunner runner;
    runner.runner = std::make_shared<MockRunner>(std::move(script));
    return runner;
}

// A seq of three steps, #0 to #2, under the root #3.
std::shared_ptr<const CompiledFlow> three_steps(std::optional<std::uint32_t> root_calls = {}) {
    testing::FlowSketch sketch("three");
    const NodeId a = sketch.step(), b = sketch.step(), c = sketch.step();
    const NodeId root = sketch.seq({a, b, c});
    if (root_calls)
        sketch.node(root).budget.calls = *root_calls;
    return sketch.finish(root);
}

std::string item_repr(PyObject *dict, const char *key) {
    return test::repr(PyDict_GetItemString(dict, key));
}

long long item_int(PyObject *dict, const char *key) {
    return PyLong_AsLongLong(PyDict_GetItemString(dict, key));
}

std::string attr_repr(PyObject *o, const char *name) {
    Ref value = Ref::steal(PyObject_GetAttrString(o, name));
    if (!value)
        PyErr_Clear();
    return test::repr(value.get());
}

struct FailCase {
    const char *name;
    MockScript script;
    std::optional<std::uint32_t> root_calls;
    const char *failure_class;
    const char *failure; // how the failure's text ends
    const char *type;
};

class FailedRun : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailedRun, ReportsAndRaisesItsClass) {
    const FailCase &c = GetParam();
    Ref report = Ref::steal(run_and_report(three_steps(c.root_calls), false, mock(c.script)));
    ASSERT_TRUE(report);
    EXPECT_EQ(test::repr(Ref::steal(PyDict_Keys(report.get())).get()),
              "['flow', 'run', 'succeeded', 'steps', 'failure', 'class', 'spent', 'evidence', "
              "'isolation', 'branches', 'interpreters', 'output', 'signer']");
    EXPECT_EQ(item_repr(report.get(), "output"), "[]");
    EXPECT_EQ(item_repr(report.get(), "signer"), "None");
    EXPECT_EQ(item_repr(report.get(), "succeeded"), "False");
    EXPECT_EQ(item_repr(report.get(), "class"), fmt::format("'{}'", c.failure_class));
    const std::string failure = item_repr(report.get(), "failure");
    EXPECT_TRUE(failure.ends_with(fmt::format("{}'", c.failure))) << failure;
    // A failed run reports what it spent until it failed, with the keys of a success.
    const std::string spent = item_repr(report.get(), "spent");
    EXPECT_TRUE(spent.starts_with("{'tokens': 0, 'usd': 0, 'wall': 0, 'calls': ")) << spent;
    EXPECT_EQ(item_repr(report.get(), "interpreters"), "None");
    // A failed run counts its ledger's records: several per step.
    const long long records = item_int(report.get(), "steps");
    EXPECT_GT(records, 3);

    Ref none = Ref::steal(run_and_report(three_steps(c.root_calls), true, mock(c.script)));
    ASSERT_FALSE(none);
    Ref e = raised();
    ASSERT_TRUE(e);
    EXPECT_EQ(type_name(e.get()), c.type);
    EXPECT_EQ(attr_repr(e.get(), "args"), fmt::format("({},)", failure));
    EXPECT_EQ(attr_repr(e.get(), "failure_class"), fmt::format("'{}'", c.failure_class));
    EXPECT_EQ(attr_repr(e.get(), "steps"), std::to_string(records));
    EXPECT_EQ(attr_repr(e.get(), "run").substr(0, 5), "'run:");
}

MockScript with(auto fill) {
    MockScript script;
    fill(script);
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, FailedRun,
    ::testing::Values(FailCase{"check",
                               with([](MockScript &s) { s.fail_check = {1}; }),
                               {},
                               "evidence_rejected",
                               " was refused: mock check failed at node #1",
                               "EvidenceRejected"},
                      FailCase{"tool",
                               with([](MockScript &s) { s.fail_tool = {2}; }),
                               {},
                               "runner_error",
                               "the runner failed at node #2: mock tool at node #2 exited non-zero",
                               "RunnerError"},
                      FailCase{"panic",
                               with([](MockScript &s) { s.panic_at = {0}; }),
                               {},
                               "panicked",
                               "node #3 panicked: mock runner panicked at node #0",
                               "Panicked"},
                      FailCase{"budget", MockScript{}, 1, "budget_exceeded",
                               " exceeded its calls budget: used 2, reserved 1", "BudgetExceeded"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FailedRunDetail, ARefusedCheckCarriesItsReason) {
    MockScript script;
    script.fail_check = {1};
    Ref none = Ref::steal(run_and_report(three_steps(), true, mock(std::move(script))));
    Ref e = raised();
    ASSERT_TRUE(e);
    // A refused step's verdict is not journalled (only a commit carries evidence), so the
    // exception knows the reason but not the checker.
    EXPECT_EQ(attr_repr(e.get(), "checker"), "None");
    EXPECT_EQ(attr_repr(e.get(), "verdict"), "None");
    EXPECT_EQ(attr_repr(e.get(), "reason"), "'mock check failed at node #1'");
}

TEST(RunReport, RowsOfEvidenceAndIsolationInJournalOrder) {
    MockScript script;
    Isolation isolation;
    isolation.tier = IsolationTier::Subprocess;
    isolation.confinement.process = ConfinementMode::Kernel;
    isolation.confinement.filesystem = ConfinementMode::Interposed;
    isolation.worker = Worker{7, 3};
    script.isolation = isolation;
    script.cost.tokens_in = 5;
    script.cost.tokens_out = 6;
    Ref report = Ref::steal(run_and_report(three_steps(), false, mock(std::move(script))));
    ASSERT_TRUE(report);
    EXPECT_EQ(item_repr(report.get(), "succeeded"), "True");
    EXPECT_EQ(item_int(report.get(), "steps"), 3);
    EXPECT_EQ(item_repr(report.get(), "spent"), "{'tokens': 33, 'usd': 0, 'wall': 0, 'calls': 3}");
    PyObject *rows = PyDict_GetItemString(report.get(), "isolation");
    ASSERT_EQ(PyList_Size(rows), 3);
    PyObject *row = PyList_GetItem(rows, 0);
    Ref keys = Ref::steal(PyDict_Keys(row));
    EXPECT_EQ(test::repr(keys.get()),
              "['node', 'step', 'tier', 'enforced', 'virtualising', 'enforces_nothing', "
              "'worker', 'connections', 'calls']");
    EXPECT_EQ(item_repr(row, "node"), "0");
    EXPECT_EQ(item_repr(row, "tier"), "'process'");
    EXPECT_EQ(item_repr(row, "enforced"),
              "{'fs': 'interposed', 'net': 'none', 'proc': 'kernel', 'env': 'none', "
              "'secret': 'none'}");
    EXPECT_EQ(item_repr(row, "virtualising"), "False");
    EXPECT_EQ(item_repr(row, "enforces_nothing"), "False");
    EXPECT_EQ(item_repr(row, "worker"), "{'generation': 7, 'served': 3}");
    EXPECT_EQ(item_repr(PyList_GetItem(rows, 2), "node"), "2");
    // The evidence and the isolation of one step come from different records, each a row.
    EXPECT_EQ(PyList_Size(PyDict_GetItemString(report.get(), "evidence")), 3);
}

TEST(RunReport, AnAttestationThatEnforcesNothing) {
    MockScript script;
    Isolation isolation;
    isolation.tier = IsolationTier::Wasm;
    script.isolation = isolation;
    Ref report = Ref::steal(run_and_report(three_steps(), false, mock(std::move(script))));
    ASSERT_TRUE(report);
    PyObject *row = PyList_GetItem(PyDict_GetItemString(report.get(), "isolation"), 0);
    EXPECT_EQ(item_repr(row, "virtualising"), "True");
    EXPECT_EQ(item_repr(row, "enforces_nothing"), "True");
    EXPECT_EQ(item_repr(row, "worker"), "None");
}

boost::asio::awaitable<void> closing_breaks_an_invariant() {
    throw FatalError("the pool's idle list names a worker twice");
    co_return;
}

TEST(RunReport, AFatalErrorAfterTheRunIsAFailureNotAnAbort) {
    RunRunner runner = mock({});
    runner.close_interpreters = closing_breaks_an_invariant;
    Ref report = Ref::steal(run_and_report(three_steps(), false, runner));
    ASSERT_TRUE(report);
    EXPECT_EQ(item_repr(report.get(), "class"), "'panicked'");
    EXPECT_EQ(item_repr(report.get(), "failure"),
              "\"node #3 panicked: the pool's idle list names a worker twice\"");
    Ref none = Ref::steal(run_and_report(three_steps(), true, std::move(runner)));
    Ref e = raised();
    ASSERT_TRUE(e);
    EXPECT_EQ(type_name(e.get()), "Panicked");
}

TEST(RunReport, TheInterpretersHookGivesItsValueOrItsError) {
    RunRunner runner = mock({});
    runner.interpreters = [] { return str("stats"); };
    Ref report = Ref::steal(run_and_report(three_steps(), false, runner));
    ASSERT_TRUE(report);
    EXPECT_EQ(item_repr(report.get(), "interpreters"), "'stats'");
    runner.interpreters = [] {
        PyErr_SetString(PyExc_MemoryError, "no room");
        return Ref();
    };
    EXPECT_FALSE(Ref::steal(run_and_report(three_steps(), false, runner)));
    Ref e = raised();
    EXPECT_EQ(type_name(e.get()), "MemoryError");
}

// What `sys.modules` holds under a name, and what `imported_module` gives for it: the module
// that `import` would give, or the error it would raise.
struct ImportedCase {
    const char *name;
    // Run first; binds `expected` to the module expected, its name when it is to be imported
    // now, or None for an error.
    const char *setup;
    const char *error; // the exception type expected, when `expected` is None
};

class ImportedModule : public ::testing::TestWithParam<ImportedCase> {};

TEST_P(ImportedModule, GivesWhatImportGives) {
    const ImportedCase &c = GetParam();
    Ref expected = Ref::steal(test::run_python(c.setup, "expected"));
    ASSERT_TRUE(expected);
    Ref got = imported_module(c.name);
    if (expected.get() == Py_None) {
        EXPECT_FALSE(got);
        Ref e = raised();
        ASSERT_TRUE(e);
        EXPECT_EQ(type_name(e.get()), c.error);
    } else if (PyUnicode_Check(expected.get())) { // imported now: the module sys.modules holds
        ASSERT_TRUE(got);
        Ref modules = Ref::steal(PySys_GetObject("modules"));
        Py_XINCREF(modules.get());
        EXPECT_EQ(PyDict_GetItemString(modules.get(), c.name), got.get());
        EXPECT_EQ(test::repr(Ref::steal(PyObject_GetAttrString(got.get(), "__name__")).get()),
                  test::repr(expected.get()));
    } else {
        EXPECT_EQ(got.get(), expected.get()) << test::repr(got.get());
    }
    Ref done = Ref::steal(test::run_python(
        fmt::format("import sys\nsys.modules.pop('{}', None)\nok = 1\n", c.name).c_str(), "ok"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportedModule,
    ::testing::Values(
        // Not imported yet: imported now.
        ImportedCase{"colorsys",
                     "import sys\nsys.modules.pop('colorsys', None)\nexpected = 'colorsys'\n", ""},
        // Replaced in sys.modules: the replacement, as import gives it.
        ImportedCase{"qm_swapped",
                     "import sys, types\nexpected = types.ModuleType('other')\n"
                     "sys.modules['qm_swapped'] = expected\n",
                     ""},
        // Blocked with None: the import's own error.
        ImportedCase{"qm_blocked",
                     "import sys\nsys.modules['qm_blocked'] = None\nexpected = None\n",
                     "ModuleNotFoundError"},
        // Nowhere to be found.
        ImportedCase{"qm_nowhere_at_all", "expected = None\n", "ModuleNotFoundError"}));

} // namespace
} // namespace qm::py
