// python/run.cpp: `run_blocking` and its report, and `concurrent_children`.
#include "python/run.h"

#include "python/args.h"
#include "python/errors.h"
#include "python/flow.h"
#include "python/interpreter.h"
#include "python/registry.h"
#include "python/runner.h"
#include "python/started_run.h"
#include "python/types.h"
#include "sandbox/pool.h"

#include "compile/lib.h"
#include "runtime/exec.h"
#include "runtime/mock.h"
#include "runtime/run_time.h"

#include <fmt/format.h>

#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace qm::py {
namespace {

// Sets `key` on `dict` to `value` (taken); false with a Python error set when either failed.
bool set_item(PyObject *dict, const char *key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref none() {
    return Ref::borrow(Py_None);
}

Ref boolean(bool value) {
    return Ref::borrow(value ? Py_True : Py_False);
}

Ref integer(std::uint64_t value) {
    return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

// {"tokens", "usd", "wall", "calls"}: the dimensions the settlement measured, in that order.
Ref spent_dict(const Allowance &spent) {
    static constexpr const char *KEYS[] = {"tokens", "usd", "wall", "calls"};
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    for (std::size_t i = 0; i < spent.amounts.size(); ++i)
        if (spent.amounts[i] && !set_item(dict.get(), KEYS[i], integer(*spent.amounts[i])))
            return {};
    return dict;
}

// The row's "node" and "step", shared by both kinds of row.
bool set_place(PyObject *row, const Record &record) {
    return set_item(row, "node", integer(record.node)) &&
           set_item(row, "step", str(to_string(record.entry.step)));
}

Ref evidence_row(const Record &record, const Evidence &evidence) {
    Ref row = Ref::steal(PyDict_New());
    const bool pass = evidence.verdict.is_pass();
    if (!row || !set_place(row.get(), record) ||
        !set_item(row.get(), "checker", str(evidence.checker.name)) ||
        !set_item(row.get(), "version", integer(evidence.checker.version)) ||
        !set_item(row.get(), "verdict", str(kind_name(evidence.verdict.kind))) ||
        !set_item(row.get(), "reason", pass ? none() : str(evidence.verdict.reason)) ||
        !set_item(row.get(), "permits_commit", boolean(pass)) ||
        !set_item(row.get(), "signed", boolean(evidence.is_signed())))
        return {};
    return row;
}

Ref isolation_row(const Record &record, const Isolation &isolation) {
    const Confinement &c = isolation.confinement;
    const std::pair<const char *, ConfinementMode> modes[] = {
        {"fs", c.filesystem},   {"net", c.network},   {"proc", c.process},
        {"env", c.environment}, {"secret", c.secret},
    };
    Ref enforced = Ref::steal(PyDict_New());
    if (!enforced)
        return {};
    bool nothing = true;
    for (const auto &[key, mode] : modes) {
        nothing = nothing && mode == ConfinementMode::None;
        if (!set_item(enforced.get(), key, str(cbor_text(mode))))
            return {};
    }
    Ref worker = none();
    if (isolation.worker) {
        worker = Ref::steal(PyDict_New());
        if (!worker ||
            !set_item(worker.get(), "generation", integer(isolation.worker->generation)) ||
            !set_item(worker.get(), "served", integer(isolation.worker->served)))
            return {};
    }
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_place(row.get(), record) ||
        !set_item(row.get(), "tier", str(display_text(isolation.tier))) ||
        !set_item(row.get(), "enforced", std::move(enforced)) ||
        !set_item(row.get(), "virtualising", boolean(is_virtualising(isolation.tier))) ||
        !set_item(row.get(), "enforces_nothing", boolean(nothing)) ||
        !set_item(row.get(), "worker", std::move(worker)))
        return {};
    return row;
}

// What `run_blocking` and `_start_run` take, checked and compiled.
struct RunArguments {
    std::shared_ptr<const CompiledFlow> compiled;
    std::optional<RunRunner> runner;
    bool strict = false;
    // The registry, shared while the arguments live: run_blocking keeps it so for the whole run.
    std::optional<BorrowFlag::Shared> borrowed;
};

// Parses and checks the arguments of `function` (run_blocking's), compiles the flow and makes
// the runner; false with a Python error set (CompileError for a flow that does not compile).
[[nodiscard]] bool run_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames, RunArguments &out) {
    const Signature sig{function, {"flow", "registry", "_input", "strict", "dispatcher"}, 3, 2};
    std::array<PyObject *, 5> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return false;
    const char *f = sig.function;
    PyObject *flow = nullptr;
    PyObject *registry = nullptr;
    if (!to_instance(s[0], {f, "flow"}, flow_type(), "Flow", flow) ||
        !to_instance(s[1], {f, "registry"}, registry_type(), "Registry", registry) ||
        (s[3] && !to_bool(s[3], {f, "strict"}, out.strict)))
        return false;
    // `_input` (s[2]) is accepted and read by nothing; the call's arguments keep it alive.
    if (!out.borrowed.emplace(registry_borrow(registry)))
        return false;
    auto compiled = compile_flow(flow_of(flow), registry_of(registry));
    if (!compiled) {
        compile_error_to_exception(compiled.error());
        return false;
    }
    out.compiled = std::move(*compiled);
    out.runner = make_run_runner(s[4]);
    return out.runner.has_value();
}

PyObject *run_blocking(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    RunArguments run;
    if (!run_arguments("run_blocking", args, nargs, kwnames, run))
        return nullptr;
    return run_and_report(std::move(run.compiled), run.strict, std::move(*run.runner));
}

PyObject *start_run(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    RunArguments run;
    if (!run_arguments("run", args, nargs, kwnames, run))
        return nullptr;
    auto started = StartedRun::start(std::move(run.compiled), std::move(*run.runner));
    if (!started)
        return nullptr;
    return run_object(std::move(started), run.strict).release();
}

// Whether what the dispatcher's child tools write is shown: its `forward_output` when that is
// a bool, else unless TOOL_OUTPUT_VARIABLE says "off". False with a Python error set when the
// attribute cannot be read or is neither a bool nor None; `shown` is set otherwise.
[[nodiscard]] bool shows_output(PyObject *dispatcher, bool &shown) {
    Ref said;
    if (PyObject_HasAttrString(dispatcher, "forward_output") == 1) {
        said = Ref::steal(PyObject_GetAttrString(dispatcher, "forward_output"));
        if (!said)
            return false;
    }
    if (said && PyBool_Check(said.get())) {
        shown = said.get() == Py_True;
        return true;
    }
    if (said && said.get() != Py_None) {
        set_error(PyExc_TypeError,
                  fmt::format("the dispatcher's `forward_output` must be a bool or None, not {}",
                              type_name(said.get())));
        return false;
    }
    // Python code changes the environment only while it holds the GIL.
    const char *variable = std::getenv(TOOL_OUTPUT_VARIABLE);
    shown = !variable || variable != TOOL_OUTPUT_OFF;
    return true;
}

// Ends the runner's idle child interpreters, on the run time that started them.
boost::asio::awaitable<void> close_children(std::shared_ptr<PythonRunner> runner) {
    runner->close_interpreters();
    co_return;
}

// The report's `interpreters`: the pool's statistics read after it was closed, or None when the
// run started no child interpreter.
Ref interpreters_value(const PythonRunner &runner) {
    const auto stats = runner.interpreter_stats();
    if (!stats)
        return none();
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    const std::pair<const char *, std::uint64_t> items[] = {{"size", stats->size},
                                                            {"warm", stats->warm},
                                                            {"cold", stats->cold},
                                                            {"started", stats->started},
                                                            {"retired", stats->retired}};
    for (const auto &[key, value] : items)
        if (!set_item(dict.get(), key, Ref::steal(PyLong_FromUnsignedLongLong(value))))
            return {};
    Ref unlimited = Ref::steal(PyList_New(0));
    if (!unlimited)
        return {};
    for (const auto &kind : stats->unlimited)
        if (PyList_Append(unlimited.get(), str(kind).get()) < 0)
            return {};
    if (!set_item(dict.get(), "unlimited", std::move(unlimited)))
        return {};
    return dict;
}

PyObject *concurrent_children(PyObject *, PyObject *) {
    return PyLong_FromLong(CONCURRENT_CHILDREN);
}

} // namespace

std::optional<RunRunner> make_run_runner(PyObject *dispatcher) {
    RunRunner made;
    if (dispatcher && dispatcher != Py_None) {
        bool shown = true;
        if (!shows_output(dispatcher, shown))
            return std::nullopt;
        auto runner = std::make_shared<PythonRunner>(dispatcher);
        made.runner = runner;
        made.close_interpreters = [runner] { return close_children(runner); };
        made.interpreters = [runner] { return interpreters_value(*runner); };
        made.calls_python = true;
        if (shown)
            made.show_output = [runner](std::shared_ptr<sandbox::ToolOutput> output) {
                runner->show_output(std::move(output));
            };
        return made;
    }
    made.runner = std::make_shared<MockRunner>();
    return made;
}

PyObject *run_and_report(std::shared_ptr<const CompiledFlow> compiled, bool strict,
                         RunRunner runner) {
    auto started = StartedRun::start(std::move(compiled), std::move(runner));
    if (!started)
        return nullptr;
    return wait_for_run(*started, strict);
}

Ref run_report(const std::string &flow, const RunId &run,
               const expected<RunOutcome, RunError> &outcome, const std::vector<Record> &records,
               Ref interpreters) {
    Ref evidence = Ref::steal(PyList_New(0));
    Ref isolation = Ref::steal(PyList_New(0));
    if (!evidence || !isolation)
        return {};
    for (const Record &record : records) {
        if (record.entry.evidence) {
            Ref row = evidence_row(record, *record.entry.evidence);
            if (!row || PyList_Append(evidence.get(), row.get()) < 0)
                return {};
        }
        if (record.entry.isolation) {
            Ref row = isolation_row(record, *record.entry.isolation);
            if (!row || PyList_Append(isolation.get(), row.get()) < 0)
                return {};
        }
    }
    const bool succeeded = outcome.has_value();
    Ref report = Ref::steal(PyDict_New());
    if (!report || !set_item(report.get(), "flow", str(flow)) ||
        !set_item(report.get(), "run", str(to_string(run))) ||
        !set_item(report.get(), "succeeded", boolean(succeeded)) ||
        !set_item(report.get(), "steps", integer(succeeded ? outcome->steps : records.size())) ||
        !set_item(report.get(), "failure", succeeded ? none() : str(outcome.error().message())) ||
        !set_item(report.get(), "class", succeeded ? none() : str(outcome.error().class_text())) ||
        !set_item(report.get(), "spent",
                  succeeded ? spent_dict(outcome->spent) : Ref::steal(PyDict_New())) ||
        !set_item(report.get(), "evidence", std::move(evidence)) ||
        !set_item(report.get(), "isolation", std::move(isolation)) ||
        !set_item(report.get(), "interpreters", interpreters ? std::move(interpreters) : none()))
        return {};
    return report;
}

PyMethodDef RUN_BLOCKING_DEF{
    "run_blocking", method_cast(fastcall<run_blocking>), METH_FASTCALL | METH_KEYWORDS,
    "run_blocking(flow, registry, _input=None, *, strict=False, dispatcher=None)\n--\n\n"
    "Compile and run, blocking until it finishes.\n\n"
    "The GIL is released for the whole run and retaken only to build the report,\n"
    "so a run inside a web handler does not stop the rest of the process.\n\n"
    "# Errors\n\n"
    "`CompileError` if the flow does not compile. A run that *fails* is not an\n"
    "error here: it comes back as a report saying so, because an operator\n"
    "debugging one needs what happened as much as the fact that it did."};

namespace {

// The call of `importable` for `module` and `qualname` in a child confined as the tool's own
// calls are, then the end of the pool's worker: nothing when the child found the tool, the
// child's own exception ("{type}: {message}") when it did not, or the error why no child could
// look (the sandbox refused, or the child broke), in the pool's words.
boost::asio::awaitable<expected<std::optional<std::string>, std::string>>
ask_child(std::shared_ptr<sandbox::WorkerPool> pool, std::string request, sandbox::ToolKey key) {
    auto authority = sandbox::HeldCapabilities::from_parts(StepId(), GrantSet(), {});
    auto reply = co_await pool->call(key.qualname, std::move(request), std::move(authority), key);
    pool->close_idle();
    if (!reply)
        co_return unexpected(reply.error().message());
    if (auto answer = read_answer(reply->answer); answer && !answer->ok && answer->error)
        co_return fmt::format("{}: {}", answer->error->type, answer->error->message);
    auto result = result_of_reply(key.qualname, *reply);
    if (!result)
        co_return unexpected(std::move(result).error());
    co_return std::nullopt;
}

PyObject *check_child_import(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static constexpr Signature sig{"_check_child_import", {"module", "qualname"}, 2, 2};
    std::array<PyObject *, 2> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    CallRequest call{"quillmarsh._worker", "importable", {}};
    std::string module, qualname;
    if (!to_str(slots[0], {sig.function, "module"}, module) ||
        !to_str(slots[1], {sig.function, "qualname"}, qualname))
        return nullptr;
    call.args = {{"module", module}, {"qualname", qualname}};
    InterpreterSite site;
    sandbox::ToolKey key{call.module, call.qualname, {}};
    if (!read_interpreter_site(site) || !tool_code_location(module, key.code))
        return nullptr;
    auto request = write_call_request(call);
    if (!request)
        return raise(PyExc_ValueError, request.error().message());
    std::optional<expected<std::optional<std::string>, std::string>> answer;
    std::string unstarted;
    {
        NoGil released;
        try {
            auto pool = sandbox::WorkerPool::create(
                sandbox::CommandSpec::make(site.interpreter, {"-m", "quillmarsh._worker"}),
                std::make_shared<const sandbox::PoolConfig>(interpreter_pool_config(site)), 1);
            RunTime rt(1, RunTime::Caller::Works);
            answer.emplace(rt.block_on(ask_child(pool, *std::move(request), std::move(key))));
        } catch (const std::exception &error) {
            unstarted = error.what();
        }
    }
    if (!answer)
        return raise(PyExc_RuntimeError,
                     "could not start a child to import the tool: " + unstarted);
    if (!*answer)
        return raise(PyExc_RuntimeError, answer->error());
    if (!**answer)
        Py_RETURN_NONE;
    return str(***answer).release();
}

} // namespace

PyMethodDef CHECK_CHILD_IMPORT_DEF{
    "_check_child_import", method_cast(fastcall<check_child_import>), METH_FASTCALL | METH_KEYWORDS,
    "_check_child_import(module, qualname)\n--\n\nWhether a child interpreter finds a tool.\n\n"
    "Imports `qualname` of `module` in a child confined as the tool's own calls are, and\n"
    "returns None, or the child's exception as text; raises RuntimeError when no child\n"
    "could look (the sandbox refused to start one, or it broke)."};

PyMethodDef START_RUN_DEF{
    "_start_run", method_cast(fastcall<start_run>), METH_FASTCALL | METH_KEYWORDS,
    "_start_run(flow, registry, _input=None, *, strict=False, dispatcher=None)\n--\n\n"
    "Compiles and starts a run, for an event loop to wait on (`quillmarsh.run`).\n\n"
    "Takes what `run_blocking` takes and raises what it raises before the run starts;\n"
    "returns the started run, whose `report()` gives what `run_blocking` returns."};

PyMethodDef CONCURRENT_CHILDREN_DEF{
    "concurrent_children", noargs<concurrent_children>, METH_NOARGS,
    "concurrent_children()\n--\n\nHow many child interpreters a run may have alive at once.\n\n"
    "The size of a run's child-interpreter pool, exposed so that the bound is a\n"
    "number one can read rather than infer from a process list."};

} // namespace qm::py
