// tests/python/runner_test.cpp: the Python runner against dispatchers written in Python: proposals
// from tool signatures and templates, host calls waited on without the GIL, calls in child
// interpreters, checks through Python checkers, and abandonment.
#include "python/runner.h"
#include "python/site.h"

#include "python/checker.h"
#include "python/waker.h"

#include "check/run.h"
#include "runtime/run_time.h"
#include "sandbox/pool.h"

#include "tests/support/async.h"
#include "tests/support/grants.h"
#include "tests/support/interpreter.h"
#include "tests/support/python.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::py {
namespace {

namespace fs = std::filesystem;

// A dispatcher as a caller writes one: tools as plain functions run on a thread pool.
constexpr const char *DISPATCHER = R"(
import concurrent.futures, threading

class Manifest:
    def __init__(self, isolation):
        self.isolation = isolation

class Tool:
    def __init__(self, fn, templates=None, isolation="inproc"):
        self.fn = fn
        self.templates = templates or {}
        self.manifest = Manifest(isolation)

class Held:
    def __init__(self, inner):
        self.inner = inner

class Dispatcher:
    def __init__(self):
        self.tools = {}
        self.checkers = {}
        self.pool = concurrent.futures.ThreadPoolExecutor(4)
        self.begun = []
    def tool(self, name):
        return self.tools.get(name)
    def checker(self, name):
        return self.checkers.get(name)
    def begin(self, name, kwargs):
        self.begun.append((name, dict(kwargs)))
        return self.pool.submit(self.tools[name].fn, **kwargs)

# A future that counts the calls of cancel() and settles only when told.
class CountingFuture(concurrent.futures.Future):
    def __init__(self):
        super().__init__()
        self.cancels = 0
    def cancel(self):
        self.cancels += 1
        return super().cancel()

def upper(text):
    return text.upper()
def nothing(*args, **kwargs):
    return None
def two(first, second):
    return first
def fails(text):
    raise ValueError("bad " + text)
class Unprintable:
    def __str__(self):
        raise RuntimeError("no")
def unprintable(text):
    return Unprintable()

d = Dispatcher()
d.tools["upper"] = Tool(upper, {"text": "fs:read:{text}"})
d.tools["nothing"] = Tool(nothing)
d.tools["two"] = Tool(two, {"first": "net:get:{first}/{first}"})
d.tools["second"] = Tool(two, {"second": "fs:read:{second}"})
d.tools["variadic"] = Tool(nothing, {"text": "fs:read:/never"})
d.tools["fails"] = Tool(fails)
d.tools["unprintable"] = Tool(unprintable)
)";

// The engine's view of one step and the texts around it.
struct StepFixture {
    Step step;
    std::vector<Condensate> incoming;
    StepId id = StepId(Digest::of(std::string_view("a step")));
    NodeId node = 3;

    StepFixture(std::vector<std::string> tools, std::string input, std::string checker = "mock",
                std::uint32_t ctx = 1000) {
        for (auto &tool : tools)
            step.tools.push_back(ToolRef{std::move(tool), std::nullopt});
        step.check = CheckerRef{std::move(checker), std::nullopt};
        step.ctx.budget = ctx;
        Condensate c;
        c.payload = Payload::inline_value(cbor::Value::text(std::move(input)));
        incoming.push_back(std::move(c));
    }
    StepRequest request() const { return StepRequest{incoming, RunId(), id, &step, node}; }
};

// Runs `op` to its end on `io` with the GIL released, so that Python threads (the dispatcher's
// pool) run meanwhile, as they do under a run.
template <class T> T drive(boost::asio::io_context &io, boost::asio::awaitable<T> op) {
    NoGil released;
    auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0)
            io.restart();
    return future.get();
}

class PythonRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        globals_ = Ref::steal(PyDict_New());
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
        Ref done =
            Ref::steal(PyRun_String(DISPATCHER, Py_file_input, globals_.get(), globals_.get()));
        ASSERT_TRUE(done) << (PyErr_Print(), "the dispatcher did not load");
        runner_ = std::make_shared<PythonRunner>(value("d").get());
    }
    void TearDown() override {
        runner_->close_interpreters();
        runner_.reset();
        run_python_here("d.pool.shutdown(wait=True)");
    }

    Ref value(const char *name) { return Ref::borrow(PyDict_GetItemString(globals_.get(), name)); }
    void run_python_here(const char *source) {
        Ref done = Ref::steal(PyRun_String(source, Py_file_input, globals_.get(), globals_.get()));
        if (!done) {
            PyErr_Print();
            ADD_FAILURE() << "Python failed: " << source;
        }
    }
    std::string eval(const char *expression) {
        Ref got =
            Ref::steal(PyRun_String(expression, Py_eval_input, globals_.get(), globals_.get()));
        if (!got) {
            PyErr_Print();
            return "<error>";
        }
        return test::repr(got.get());
    }

    expected<Proposal, RunError> propose(const StepFixture &f) {
        return drive(io_, runner_->propose(f.request()));
    }
    // Proposes and executes under the proposal's own requests.
    expected<Execution, RunError> execute(const StepFixture &f, Proposal *out = nullptr) {
        auto proposal = propose(f);
        if (!proposal)
            return unexpected(proposal.error());
        auto done = drive(io_, runner_->execute(f.request(), *proposal, proposal->requests));
        if (out)
            *out = *proposal;
        return done;
    }
    std::string failure(const expected<Execution, RunError> &done) {
        return done ? "<succeeded>" : done.error().message();
    }
    // Proposes, then starts executing on `io_` and runs the execution as far as it goes without
    // waiting; the test settles it further. `f` must outlive it.
    std::shared_ptr<testing::Spawned<expected<Execution, RunError>>> start(const StepFixture &f) {
        auto proposal = propose(f);
        EXPECT_TRUE(proposal);
        started_ = proposal.value_or(Proposal{});
        io_.restart();
        auto waiting =
            testing::spawn(io_, runner_->execute(f.request(), started_, started_.requests));
        testing::settle(io_);
        return waiting;
    }

    boost::asio::io_context io_;
    Ref globals_;
    std::shared_ptr<PythonRunner> runner_;
    Proposal started_; // what `start` executes
};

TEST_F(PythonRunnerTest, ProposesFromSignaturesAndTemplates) {
    auto proposal = propose(StepFixture({"upper", "nothing", "two"}, "/src/a.py"));
    ASSERT_TRUE(proposal) << proposal.error().message();
    ASSERT_EQ(proposal->calls.size(), 3u);
    const auto args = [](std::initializer_list<std::pair<const char *, const char *>> items) {
        cbor::Map map;
        for (auto [k, v] : items)
            map.emplace_back(cbor::Value::text(k), cbor::Value::text(v));
        return cbor::Value::map(std::move(map));
    };
    EXPECT_EQ(proposal->calls[0], (ToolCall{"upper", args({{"text", "/src/a.py"}})}));
    // Only variable parameters: nothing is bound.
    EXPECT_EQ(proposal->calls[1], (ToolCall{"nothing", args({})}));
    // Only the first parameter is bound; a placeholder used twice is filled twice.
    EXPECT_EQ(proposal->calls[2], (ToolCall{"two", args({{"first", "/src/a.py"}})}));
    EXPECT_EQ(proposal->requests,
              testing::grants({"fs:read:/src/a.py", "net:get:/src/a.py//src/a.py"}));
    EXPECT_EQ(proposal->intent.kind, "python.step");
    EXPECT_EQ(proposal->intent.payload, cbor::Value::integer(3));
    EXPECT_EQ(proposal->origin.model, "quillmarsh-py");
    EXPECT_EQ(proposal->origin.prompt, Digest::of(std::string_view("python.step")));

    // A template on a parameter a step's own call does not pass (any but the first) would ask
    // for nothing while the tool used its default: the step is refused, naming it.
    for (const char *tool : {"second", "variadic"}) {
        auto unfilled = propose(StepFixture({"upper", tool}, "/src/a.py"));
        ASSERT_FALSE(unfilled) << tool;
        EXPECT_NE(unfilled.error().message().find(
                      fmt::format("tool `{}` asks for its grant template", tool)),
                  std::string::npos)
            << unfilled.error().message();
    }

    // A tool whose function changes between steps binds the new function's parameter (and
    // its template, keyed by the old one, no longer binds).
    run_python_here("d.tools['upper'].fn = two");
    auto changed = propose(StepFixture({"upper"}, "/src/b.py"));
    ASSERT_FALSE(changed);
    run_python_here("d.tools['upper'].templates = {'first': 'fs:read:{first}'}");
    changed = propose(StepFixture({"upper"}, "/src/b.py"));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(changed->calls[0], (ToolCall{"upper", args({{"first", "/src/b.py"}})}));
    EXPECT_EQ(changed->requests, testing::grants({"fs:read:/src/b.py"}));
}

TEST_F(PythonRunnerTest, ProposeFailuresNameTheRaisedException) {
    run_python_here(R"(
d.tools["listed"] = Tool(upper)
d.tools["listed"].templates = ["text"]
d.tools["keyed"] = Tool(upper, {1: "fs:read:x"})
)");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", "AttributeError: 'NoneType' object has no attribute 'fn'"},
        {"listed", "TypeError: list indices must be integers or slices, not str"},
        {"keyed", "TypeError: `template key` must be a str, not int"},
    };
    for (const auto &[tool, text] : cases) {
        auto got = propose(StepFixture({tool}, "x"));
        ASSERT_FALSE(got) << tool;
        EXPECT_EQ(got.error().message(), "the runner failed at node #3: " + text) << tool;
    }
    run_python_here("d.tools['domain'] = Tool(upper, {'text': '{text}:read'})");
    auto blank = propose(StepFixture({"domain"}, "a b"));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "the runner failed at node #3: a template grant did not "
                                       "bind to a grant atom: the domain segment "
                                       "must not contain whitespace, found ' '");
}

// A step's input cannot walk out of what the step is permitted: "." and ".." segments leave
// the grant check undecided, which refuses the step.
TEST_F(PythonRunnerTest, DotSegmentsFromInputFailTheGrantCheck) {
    const GrantSet permitted = testing::grants({"fs:read:/data/**"});
    for (const char *input : {"/data/../etc/passwd", "/data/./x", "/data/a/..", "/data/ok.txt"}) {
        auto proposal = propose(StepFixture({"upper"}, input));
        ASSERT_TRUE(proposal) << input;
        const bool granted = GrantSet::within(proposal->requests, permitted) == Coverage::Covered;
        EXPECT_EQ(granted, std::string_view(input) == "/data/ok.txt") << input;
    }
}

TEST_F(PythonRunnerTest, HostCallsGiveTheirTextsAndFailures) {
    Proposal proposal;
    StepFixture f({"upper", "nothing"}, "/src/é");
    auto done = execute(f, &proposal);
    ASSERT_TRUE(done) << done.error().message();
    const std::string output = "/SRC/É\nNone";
    EXPECT_EQ(done->journal,
              (JournalRef{Digest::of(output), static_cast<std::uint32_t>(output.size())}));
    EXPECT_EQ(done->isolation, Isolation{}); // two host calls: in process, nothing enforced
    // No model is called: the only cost is the time measured around the calls.
    EXPECT_EQ(done->cost.tokens_in + done->cost.tokens_out, 0u);
    EXPECT_TRUE(done->cost.usd.is_zero());
    EXPECT_GE(done->cost.wall_ms, done->cost.tool_ms);
    auto condensate = drive(io_, runner_->condense(f.request(), *done));
    ASSERT_TRUE(condensate);
    EXPECT_EQ(condensate->payload.inline_data(), cbor::Value::text(output));
    EXPECT_EQ(eval("d.begun"), "[('upper', {'text': '/src/é'}), ('nothing', {})]");

    EXPECT_EQ(failure(execute(StepFixture({"upper", "fails"}, "x"))),
              "the runner failed at node #3: tool `fails` raised ValueError: bad x");
    auto unprintable = execute(StepFixture({"unprintable"}, "x"));
    ASSERT_TRUE(unprintable);
    EXPECT_EQ(unprintable->journal.digest,
              Digest::of(std::string_view("<a value that could not be rendered>")));

    run_python_here(R"(
d.tools["numbered"] = Tool(upper)
d.tools["numbered"].manifest.isolation = 7
def refuse(name, kwargs):
    raise KeyError(name)
d.begin = refuse
)");
    EXPECT_EQ(failure(execute(StepFixture({"numbered"}, "x"))),
              "the runner failed at node #3: TypeError: `isolation` must be a str, not int");
    EXPECT_EQ(failure(execute(StepFixture({"upper"}, "x"))),
              "the runner failed at node #3: tool `upper` raised KeyError: 'upper'");
}

TEST_F(PythonRunnerTest, RefusesFuturesItCannotWaitOnFromItsThreads) {
    run_python_here(R"(
import asyncio
loop = asyncio.new_event_loop()
async def coro():
    return 1
def as_asyncio(name, kwargs):
    return loop.create_future()
def as_coroutine(name, kwargs):
    return coro()
)");
    run_python_here("d.begin = as_asyncio");
    EXPECT_EQ(failure(execute(StepFixture({"upper"}, "x"))),
              "the runner failed at node #3: tool `upper` was started as an asyncio future, "
              "which only its event loop may wait on; `begin` must return a thread-safe future "
              "such as concurrent.futures.Future");
    run_python_here("d.begin = as_coroutine");
    EXPECT_NE(failure(execute(StepFixture({"upper"}, "x"))).find("cannot wait on from its own"),
              std::string::npos);
    run_python_here("loop.close()");
}

// A step costs the wall-clock time the engine measured: its whole execution, and within it the
// time spent in the tools themselves.
TEST_F(PythonRunnerTest, AnExecutionCostsTheWallClockTimeItTook) {
    run_python_here(R"(
import time
def naps(text):
    time.sleep(0.05)
    return "rested"
d.tools["naps"] = Tool(naps)
)");
    auto done = execute(StepFixture({"naps", "naps"}, "x"));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_GE(done->cost.tool_ms, 100u);
    EXPECT_GE(done->cost.wall_ms, done->cost.tool_ms);
    EXPECT_EQ(done->cost.tokens_in + done->cost.tokens_out, 0u);
    EXPECT_TRUE(done->cost.usd.is_zero());
}

// The wait happens without the GIL: a Python thread that needs it to let the tool finish runs.
TEST_F(PythonRunnerTest, PythonThreadsRunWhileAHostCallWaits) {
    run_python_here(R"(
go = threading.Event()
ticks = []
def waits(text):
    return "released" if go.wait(10) else "starved"
def ticker():
    while not d.begun:
        threading.Event().wait(0.001)
    for i in range(50):
        ticks.append(i)
    go.set()
d.tools["waits"] = Tool(waits)
threading.Thread(target=ticker).start()
)");
    auto done = execute(StepFixture({"waits"}, "x"));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->journal.digest, Digest::of(std::string_view("released")));
    EXPECT_EQ(eval("len(ticks)"), "50");
}

// An abandoned host call cancels its future exactly once; a finished one also calls cancel once,
// which does nothing on a settled future.
TEST_F(PythonRunnerTest, AbandoningAHostCallCancelsItsFutureOnce) {
    run_python_here(R"(
pending = CountingFuture()
d.begin = lambda name, kwargs: pending
)");
    StepFixture f({"upper"}, "x");
    auto waiting = start(f);
    EXPECT_FALSE(waiting->done);
    EXPECT_EQ(eval("pending.cancels"), "0");
    waiting->signal.emit(boost::asio::cancellation_type::terminal);
    testing::settle(io_);
    EXPECT_TRUE(waiting->done);
    EXPECT_EQ(eval("(pending.cancels, pending.cancelled())"), "(1, True)");

    run_python_here(R"(
settled = CountingFuture()
settled.set_result("early")
d.begin = lambda name, kwargs: settled
)");
    // Settled before the engine waits: the waker fires inside add_done_callback.
    auto done = execute(StepFixture({"upper"}, "x"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->journal.digest, Digest::of(std::string_view("early")));
    EXPECT_EQ(eval("settled.cancels"), "1");
}

// A call that settles on another thread is read there, under the GIL that thread holds: result
// and then cancel, once each, before the waiting task goes on. A future that drops the Waker
// without calling it ends the wait too, and the waiting task reads the result itself.
TEST_F(PythonRunnerTest, ASettledCallIsReadOnTheThreadThatSettledIt) {
    run_python_here(R"(
class Recording(concurrent.futures.Future):
    def __init__(self):
        super().__init__()
        self.calls = []
    def result(self, timeout=None):
        self.calls.append(("result", threading.get_ident()))
        return super().result(timeout)
    def cancel(self):
        self.calls.append(("cancel", threading.get_ident()))
        return super().cancel()
late = Recording()
d.begin = lambda name, kwargs: late
)");
    StepFixture f({"upper"}, "x");
    auto waiting = start(f);
    ASSERT_FALSE(waiting->done);
    ASSERT_EQ(eval("len(late._done_callbacks)"), "1"); // the engine waits on it
    run_python_here(R"(
settler = threading.Thread(target=late.set_result, args=("late",))
settler.start()
settler.join()
)");
    EXPECT_EQ(eval("late.calls == [('result', settler.ident), ('cancel', settler.ident)]"), "True");
    testing::settle(io_);
    ASSERT_TRUE(waiting->done);
    ASSERT_TRUE(waiting->value && *waiting->value);
    EXPECT_EQ((*waiting->value)->journal.digest, Digest::of(std::string_view("late")));

    run_python_here(R"(
class Forgetful(Recording):
    def add_done_callback(self, fn):
        pass
kept = Forgetful()
kept.set_result("kept")
d.begin = lambda name, kwargs: kept
)");
    auto done = execute(StepFixture({"upper"}, "x"));
    ASSERT_TRUE(done) << failure(done);
    EXPECT_EQ(done->journal.digest, Digest::of(std::string_view("kept")));
    EXPECT_EQ(eval("[name for name, _ in kept.calls]"), "['result', 'cancel']");
}

// One step of many run at once: execute, condense and check, counted when all three succeed.
boost::asio::awaitable<void> whole_step(std::shared_ptr<PythonRunner> runner, const StepFixture *f,
                                        const Proposal *proposal, std::atomic<int> *succeeded) {
    auto done = co_await runner->execute(f->request(), *proposal, proposal->requests);
    if (!done)
        co_return;
    auto condensate = co_await runner->condense(f->request(), *done);
    if (!condensate)
        co_return;
    auto evidence = co_await runner->check(f->request(), *condensate);
    if (evidence && evidence->verdict.is_pass() && evidence->is_signed())
        succeeded->fetch_add(1);
}

boost::asio::awaitable<void> all_steps(std::shared_ptr<PythonRunner> runner,
                                       const std::vector<StepFixture> *fixtures,
                                       const Proposal *proposal, std::atomic<int> *succeeded) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (const auto &f : *fixtures) {
        auto step = whole_step(runner, &f, proposal, succeeded);
        boost::asio::co_spawn(executor, std::move(step), boost::asio::detached);
    }
}

// Steps on every thread of a multi-thread run time at once: host calls settle on the
// dispatcher's threads while judges run under the GIL, and the two maps take every step.
TEST_F(PythonRunnerTest, ManyStepsAtOnceOnEveryThreadOfARunTime) {
    run_python_here(R"(
def judge(seen):
    return seen["summary"] == "X"
)");
    Ref judge = value("judge");
    Ref checker = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(checker_type()),
                                                   "siO", "upper_only", 1, judge.get()));
    ASSERT_TRUE(checker);
    PyDict_SetItemString(globals_.get(), "upper_only", checker.get());
    run_python_here("d.checkers['upper_only'] = Held(upper_only)");
    std::vector<StepFixture> fixtures;
    for (int i = 0; i < 64; ++i) {
        fixtures.emplace_back(std::vector<std::string>{"upper"}, "x", "upper_only");
        fixtures.back().id = StepId(Digest::of(std::to_string(i)));
    }
    auto proposal = propose(fixtures.front());
    ASSERT_TRUE(proposal);
    std::atomic<int> succeeded{0};
    {
        NoGil released;
        RunTime rt(4);
        auto main = all_steps(runner_, &fixtures, &*proposal, &succeeded);
        rt.block_on(std::move(main));
    }
    EXPECT_EQ(succeeded.load(), 64);
}

TEST(Waker, FiresOnceAndWhenDroppedUncalled) {
    CancelToken first;
    Ref waker = make_waker(first);
    ASSERT_TRUE(waker);
    Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(waker.get(), Py_None, nullptr));
    EXPECT_EQ(answer.get(), Py_None);
    EXPECT_TRUE(first.is_cancelled());
    Ref again = Ref::steal(PyObject_CallFunctionObjArgs(waker.get(), Py_None, nullptr));
    EXPECT_EQ(again.get(), Py_None);
    Ref doc = Ref::steal(PyObject_GetAttrString(waker.get(), "__doc__"));
    ASSERT_TRUE(doc && PyUnicode_Check(doc.get()));
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(doc.get())).substr(0, 45),
              "Fires a channel when a Python future settles.");

    CancelToken second;
    Ref dropped = make_waker(second);
    EXPECT_FALSE(second.is_cancelled());
    dropped = Ref();
    EXPECT_TRUE(second.is_cancelled());
}

TEST_F(PythonRunnerTest, ChecksThroughThePythonChecker) {
    run_python_here(R"(
import importlib
judged = []
def judge(seen):
    judged.append(seen)
    return True
)");
    Ref judge = value("judge");
    PyTypeObject *type = checker_type();
    ASSERT_NE(type, nullptr);
    Ref checker = Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject *>(type), "siO", "lint", 3, judge.get()));
    ASSERT_TRUE(checker);
    PyDict_SetItemString(globals_.get(), "lint", checker.get());
    run_python_here("d.checkers['lint'] = Held(lint)");

    Proposal proposal;
    StepFixture f({"upper"}, "abc", "lint", 2);
    auto done = execute(f, &proposal);
    ASSERT_TRUE(done);
    auto condensate = drive(io_, runner_->condense(f.request(), *done));
    ASSERT_TRUE(condensate);
    EXPECT_TRUE(condensate->lossy);
    auto evidence = drive(io_, runner_->check(f.request(), *condensate));
    ASSERT_TRUE(evidence) << evidence.error().message();
    EXPECT_EQ(evidence->verdict, Verdict::pass());
    EXPECT_EQ(evidence->checker, (CheckerId{"lint", 3}));
    EXPECT_EQ(evidence->key.text, "quillmarsh-py");
    EXPECT_TRUE(evidence->is_signed());
    std::vector<Digest> inputs{*proposal_digest(proposal), *condensate_digest(*condensate)};
    std::sort(inputs.begin(), inputs.end());
    EXPECT_EQ(evidence->inputs, inputs);
    EXPECT_EQ(eval("judged[0]['summary'], judged[0]['tokens'], judged[0]['schema']"),
              "('AB', 2, 'quillmarsh.python.v1.v1')");

    // Output the runner never recorded condenses to nothing, still naming its digest.
    Execution unknown_output = *done;
    unknown_output.journal.digest = Digest::of(std::string_view("never recorded"));
    auto empty = drive(io_, runner_->condense(f.request(), unknown_output));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->payload.inline_data(), cbor::Value::text(""));
    EXPECT_EQ(empty->cap, 0u);
    EXPECT_FALSE(empty->lossy);
    EXPECT_EQ(empty->raw, unknown_output.journal.digest);

    // Unknown to the dispatcher: the mock decides, no proposal needed.
    StepFixture unknown({}, "x", "other");
    auto mocked = drive(io_, runner_->check(unknown.request(), *condensate));
    ASSERT_TRUE(mocked);
    EXPECT_EQ(mocked->checker, (CheckerId{"mock", 1}));

    // Known, but the step never executed here.
    StepFixture fresh({}, "x", "lint");
    fresh.id = StepId(Digest::of(std::string_view("never ran")));
    auto missing = drive(io_, runner_->check(fresh.request(), *condensate));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "the runner failed at node #3: the step's proposal was not recorded, so its checker "
              "has only half of what a verdict is bound to");

    run_python_here("d.checkers['lint'] = Held(42)");
    auto wrong = drive(io_, runner_->check(f.request(), *condensate));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "the runner failed at node #3: TypeError: `inner` must be a Checker, not int");
}

TEST_F(PythonRunnerTest, EveryRunSignsWithAKeyOfItsOwn) {
    PythonRunner other(value("d").get());
    EXPECT_NE(other.public_key(), runner_->public_key());
    EXPECT_EQ(debug(other), "PythonRunner { .. }");
    EXPECT_EQ(other.interpreter_stats(), std::nullopt);
}

// ---- child interpreters ----

constexpr const char *CHILD_TOOLS = R"(
import os, sys
def listing(path):
    print("to stdout, which the worker keeps off its protocol stream")
    return ",".join(sorted(os.listdir(path)))
def plain(text):
    return text[::-1]
def refuse(text):
    raise PermissionError("no " + text)
class Unprintable:
    def __str__(self):
        raise RuntimeError("no")
def unprintable(text):
    return Unprintable()
)";

class ChildRunnerTest : public PythonRunnerTest {
protected:
    void SetUp() override {
        python_ = qm::test::package_python();
        QM_NEED_INTERPRETER(python_);
        scratch_.emplace("qm-runner");
        root_ = scratch_->path();
        std::ofstream(root_ + "/qm_runner_tools.py") << CHILD_TOOLS;
        fs::create_directory(root_ + "/data");
        std::ofstream(root_ + "/data/b.txt") << "b";
        std::ofstream(root_ + "/data/a.txt") << "a";
        fs::create_directory(root_ + "/secret");
        fs::create_directory_symlink(root_ + "/secret", root_ + "/data/link");
        previous_ = fs::current_path();
        fs::current_path(root_);
        PythonRunnerTest::SetUp();
        run_python_here(
            ("import sys\nsys.path.insert(0, '" + root_ + "')\nsys.executable = '" + python_ + "'")
                .c_str());
        run_python_here(R"(
import qm_runner_tools as t
d.tools["listing"] = Tool(t.listing, {"path": "fs:read:{path}/**"}, "process")
d.tools["plain"] = Tool(t.plain, {}, "process")
d.tools["refuse"] = Tool(t.refuse, {}, "process")
d.tools["unprintable"] = Tool(t.unprintable, {}, "process")
d.tools["spaced"] = Tool(t.plain, {}, " process")
)");
    }
    void TearDown() override {
        if (root_.empty())
            return;
        PythonRunnerTest::TearDown();
        fs::current_path(previous_);
        scratch_.reset();
    }
    std::optional<qm::test::ScratchDir> scratch_;
    std::string python_, root_;
    fs::path previous_;
};

TEST_F(ChildRunnerTest, RunsProcessToolsInChildrenAndLeavesNoneBehind) {
    // Holding a directory: a worker kept for that directory where the interposer confines
    // children, a fresh confined process where it does not.
    const bool interposed = installed_interposer().has_value();
    auto listed = execute(StepFixture({"listing"}, root_ + "/data"));
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->journal.digest, Digest::of(std::string_view("a.txt,b.txt,link")));
    ASSERT_TRUE(listed->isolation);
    EXPECT_EQ(listed->isolation->tier, IsolationTier::Subprocess);
    EXPECT_EQ(listed->isolation->worker.has_value(), interposed);

    // Holding nothing: a pooled worker, attested with its generation and calls served.
    auto pooled = execute(StepFixture({"plain", "plain"}, "abc"));
    ASSERT_TRUE(pooled) << pooled.error().message();
    EXPECT_EQ(pooled->journal.digest, Digest::of(std::string_view("cba\ncba")));
    ASSERT_TRUE(pooled->isolation);
    EXPECT_EQ(pooled->isolation->worker, std::nullopt); // two calls fold without a worker
    auto one = execute(StepFixture({"plain"}, "abc"));
    ASSERT_TRUE(one && one->isolation && one->isolation->worker);

    // Isolation is "process" exactly: anything else runs in the host.
    auto spaced = execute(StepFixture({"spaced"}, "abc"));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->isolation, Isolation{});

    EXPECT_EQ(failure(execute(StepFixture({"refuse"}, "x"))),
              "the runner failed at node #3: tool `refuse` raised PermissionError: no x\n"
              "  at qm_runner_tools.py:9 in refuse: raise PermissionError(\"no \" + text)");
    auto unprintable = execute(StepFixture({"unprintable"}, "x"));
    ASSERT_TRUE(unprintable);
    EXPECT_EQ(unprintable->journal.digest,
              Digest::of(std::string_view("<a value that could not be rendered>")));

    // The dispatcher keeps the pooled workers past the run; ending them leaves no child.
    runner_->close_interpreters();
    auto stats = runner_->interpreter_stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->size, sandbox::children_bound());
    EXPECT_EQ(stats->cold, interposed ? 0u : 1u);
    EXPECT_EQ(stats->retired, 0u); // kept for the dispatcher's next run, not retired
    auto kept = warm_interpreters_of(value("d").get());
    ASSERT_TRUE(kept);
    kept->close();
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) << "a child is left";
}

// A directory reached through a symbolic link is granted only where it really is.
TEST_F(ChildRunnerTest, ADirectoryIsMintedAtItsRealPathOnlyWhenGrantedThere) {
    StepFixture f({"listing"}, root_ + "/data/link");
    auto proposal = propose(f);
    ASSERT_TRUE(proposal);
    auto refused = drive(io_, runner_->execute(f.request(), *proposal, proposal->requests));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              fmt::format("the runner failed at node #3: the step's authority could not be handed "
                          "over: could not mint `fs:read:{0}/data/link/**`: `{0}/data/link` leads "
                          "to `{0}/secret`, which the step was not granted",
                          root_));
    // A step that also holds the directory the link leads to (as another call's) does not lend
    // it to this call: a call is handed only what it asked for itself, judged at its real path.
    const GrantSet both =
        GrantSet::union_(proposal->requests, testing::grants({"fs:read:" + root_ + "/secret/**"}));
    auto lent = drive(io_, runner_->execute(f.request(), *proposal, both));
    ASSERT_FALSE(lent) << "listed through the link with another call's grant";
    EXPECT_EQ(lent.error().message(), refused.error().message());
    // Asked for where it really is, it is granted.
    StepFixture real({"listing"}, root_ + "/secret");
    auto asked = propose(real);
    ASSERT_TRUE(asked);
    auto granted = drive(io_, runner_->execute(real.request(), *asked, asked->requests));
    ASSERT_TRUE(granted) << granted.error().message();
    EXPECT_EQ(granted->journal.digest, Digest::of(std::string_view("")));

    // A backslash, which the directory is opened as a slash, does not hide the link.
    fs::create_directory(root_ + "/secret/inner");
    StepFixture slashed({"listing"}, root_ + "/data\\link/inner");
    auto hidden = propose(slashed);
    ASSERT_TRUE(hidden);
    auto refused_too = drive(io_, runner_->execute(slashed.request(), *hidden, hidden->requests));
    ASSERT_FALSE(refused_too) << "listed through the link";
    EXPECT_EQ(refused_too.error().message(),
              fmt::format("the runner failed at node #3: the step's authority could not be handed "
                          "over: could not mint `fs:read:{0}/data\\link/inner/**`: "
                          "`{0}/data/link/inner` leads to `{0}/secret/inner`, which the step was "
                          "not granted",
                          root_));
}

} // namespace
} // namespace qm::py
