// python/runner.cpp: PythonRunner's operations.
#include "python/runner.h"

#include "core/mask.h"
#include "core/text.h"

#include "python/checker.h"
#include "python/condense.h"
#include "python/host_queue.h"
#include "python/judge.h"
#include "python/propose.h"
#include "python/reasoner.h"
#include "python/render.h"
#include "python/waker.h"

#include "check/checker.h"
#include "check/run.h"
#include "core/approval.h"
#include "core/sodium.h"
#include "core/spin.h"
#include "grant/set.h"
#include "sandbox/code_dir.h"
#include "sandbox/egress.h"
#include "sandbox/fs_capability.h"
#include "sandbox/landlock.h"
#include "sandbox/nofollow.h"
#include "sandbox/pool.h"
#include "sandbox/spawn.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm::py {
namespace {

using boost::asio::awaitable;

constexpr std::string_view EXITING = "the Python interpreter is exiting, so no Python code can run";

// The key a run signs with: the one given, or else its own, from the operating system's random
// source; the seed is wiped once the key holds it.
LocalKey run_signing_key(std::optional<std::array<std::uint8_t, 32>> given) {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    if (given)
        seed = *given;
    else
        randombytes_buf(seed.data(), seed.size());
    LocalKey key = LocalKey::from_seed(RUNNER_KEY_ID, seed);
    sodium_memzero(seed.data(), seed.size());
    if (given)
        sodium_memzero(given->data(), given->size());
    return key;
}

// Every failure of this runner: its text with the served secrets masked, as it is made (it
// becomes a rejection's reason, the run's failure, the report's and the store's, a log record).
RunError runner_error(NodeId node, std::string message) {
    return RunError(RunError::RunnerError{node, mask_secrets(message)});
}

// The text of the exception now raised, taken out of the interpreter.
std::string raised_text() {
    Ref exception = take_exception();
    if (!exception)
        return "SystemError: a call failed without raising";
    return exception_text(exception.get());
}

Ref attr(PyObject *o, const char *name) {
    return Ref::steal(PyObject_GetAttrString(o, name));
}

// `dispatcher.tool(name)`; null with the Python error set.
Ref tool_object(PyObject *dispatcher, const std::string &name) {
    Ref text = str(name);
    if (!text)
        return {};
    return Ref::steal(PyObject_CallMethod(dispatcher, "tool", "O", text.get()));
}

// ---- propose ----

// Whether a parameter's annotation is `list[str]` (or `typing.List[str]`, or either written as
// text, as `from __future__ import annotations` leaves it): the parameter then receives every
// admitted condensate's text. False with no Python error set when it is anything else.
bool annotated_list_of_str(PyObject *annotation) {
    if (PyUnicode_Check(annotation)) {
        std::string text;
        if (!text_of(annotation, "annotation", text)) {
            PyErr_Clear();
            return false;
        }
        std::erase(text, ' ');
        return text == "list[str]" || text == "List[str]" || text == "typing.List[str]";
    }
    Ref typing = Ref::steal(PyImport_ImportModule("typing"));
    Ref origin = typing
                     ? Ref::steal(PyObject_CallMethod(typing.get(), "get_origin", "O", annotation))
                     : Ref();
    Ref args =
        origin ? Ref::steal(PyObject_CallMethod(typing.get(), "get_args", "O", annotation)) : Ref();
    if (!args) {
        PyErr_Clear();
        return false;
    }
    return origin.get() == reinterpret_cast<PyObject *>(&PyList_Type) &&
           PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 1 &&
           PyTuple_GetItem(args.get(), 0) == reinterpret_cast<PyObject *>(&PyUnicode_Type);
}

// The first parameter of `fn` that is neither *args nor **kwargs, or nothing, and whether it is
// annotated `list[str]`; false with the Python error set.
[[nodiscard]] bool first_named_parameter(PyObject *fn, std::optional<std::string> &bound,
                                         bool &listed) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect)
        return false;
    Ref signature = Ref::steal(PyObject_CallMethod(inspect.get(), "signature", "O", fn));
    if (!signature)
        return false;
    Ref parameters = attr(signature.get(), "parameters");
    if (!parameters)
        return false;
    Ref parameter_class = attr(inspect.get(), "Parameter");
    if (!parameter_class)
        return false;
    Ref var_positional = attr(parameter_class.get(), "VAR_POSITIONAL");
    if (!var_positional)
        return false;
    Ref var_keyword = attr(parameter_class.get(), "VAR_KEYWORD");
    if (!var_keyword)
        return false;
    Ref keys = Ref::steal(PyObject_GetIter(parameters.get()));
    if (!keys)
        return false;
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
        Ref item = Ref::steal(PyObject_GetItem(parameters.get(), key.get()));
        if (!item)
            return false;
        Ref kind = attr(item.get(), "kind");
        if (!kind)
            return false;
        if (kind.get() == var_positional.get() || kind.get() == var_keyword.get())
            continue;
        std::string name;
        if (!text_of(key.get(), "parameter name", name))
            return false;
        Ref annotation = attr(item.get(), "annotation");
        if (!annotation)
            return false;
        listed = annotated_list_of_str(annotation.get());
        bound = std::move(name);
        return true;
    }
    return !PyErr_Occurred();
}

} // namespace

// The bound parameter of each tool function runs in this process have proposed with, by the
// function's identity: reading a signature costs more than the rest of a proposal, and more than
// a short run's other holds of the GIL together. The functions are held, so an identity is never
// reused while its entry lives. Used under the GIL only.
class PythonRunner::SignatureCache {
public:
    [[nodiscard]] bool bound_parameter(PyObject *fn, std::optional<std::string> &bound,
                                       bool &listed) {
        if (auto found = entries_.find(fn); found != entries_.end()) {
            bound = found->second.bound;
            listed = found->second.listed;
            return true;
        }
        listed = false;
        if (!first_named_parameter(fn, bound, listed))
            return false;
        // A dispatcher that hands out a new function object for every step would otherwise
        // have the run hold one entry per step. The old entries are dropped last: dropping a
        // function may run Python code (a finaliser), during which another thread may take the
        // GIL and use the map, so the map must be whole by then.
        std::unordered_map<PyObject *, Entry> dropped;
        if (entries_.size() >= MAX_ENTRIES)
            dropped.swap(entries_);
        entries_.emplace(fn, Entry{SharedRef::borrow(fn), bound, listed});
        return true;
    }

private:
    static constexpr std::size_t MAX_ENTRIES = 1024;
    struct Entry {
        SharedRef fn;
        std::optional<std::string> bound;
        bool listed = false; // the parameter is annotated `list[str]`
    };
    std::unordered_map<PyObject *, Entry> entries_;
};

namespace {

// The process's signature cache, shared by its runs. Never destroyed: its entries hold Python
// objects, which must not be dropped after the interpreter ends.
PythonRunner::SignatureCache &shared_signatures() {
    static auto *cache = new PythonRunner::SignatureCache;
    return *cache;
}

// The bound parameter of the tool's function (`dispatcher.tool(name).fn`); false with the Python
// error set.
[[nodiscard]] bool tool_parameter(PyObject *dispatcher, const std::string &tool,
                                  PythonRunner::SignatureCache &cache,
                                  std::optional<std::string> &bound, bool &listed) {
    Ref fn;
    {
        Ref object = tool_object(dispatcher, tool);
        if (!object)
            return false;
        fn = attr(object.get(), "fn");
        if (!fn)
            return false;
    }
    return cache.bound_parameter(fn.get(), bound, listed);
}

// Reads `object`'s (what the dispatcher's `tool` gave) grant templates, as (parameter, template),
// and the net: and secret: atoms its manifest declares, as declared; false with the Python error
// set. Needs the GIL.
[[nodiscard]] bool read_requests(PyObject *object,
                                 std::vector<std::pair<std::string, std::string>> &templates,
                                 std::vector<std::string> &declared) {
    Ref given = attr(object, "templates");
    Ref keys = given ? Ref::steal(PyObject_GetIter(given.get())) : Ref();
    if (!keys)
        return false;
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
        std::string parameter;
        std::string tmpl;
        Ref item = text_of(key.get(), "template key", parameter)
                       ? Ref::steal(PyObject_GetItem(given.get(), key.get()))
                       : Ref();
        if (!item || !text_of(item.get(), "template", tmpl))
            return false;
        templates.emplace_back(std::move(parameter), std::move(tmpl));
    }
    if (PyErr_Occurred())
        return false;
    Ref manifest = attr(object, "manifest");
    if (!manifest)
        return false;
    // A manifest that names no grants (a dispatcher's own, which need only say where the tool
    // runs) declares none: such a call may neither connect nor hold a secret.
    if (PyObject_HasAttrString(manifest.get(), "grants") != 1)
        return !PyErr_Occurred();
    Ref atoms = attr(manifest.get(), "grants");
    Ref items = atoms ? Ref::steal(PyObject_GetIter(atoms.get())) : Ref();
    if (!items)
        return false;
    while (Ref item = Ref::steal(PyIter_Next(items.get()))) {
        std::string text;
        if (!text_of(item.get(), "grant", text))
            return false;
        if ((text.starts_with("net:") || text.starts_with("secret:")) &&
            !GrantAtom::parse(text).value_or(GrantAtom()).is_template())
            declared.push_back(std::move(text));
    }
    return !PyErr_Occurred();
}

// Appends to `grants` what a call of `tool` with `args` asks for: each grant template filled
// from the argument it names, once for every text given (a parameter that takes a list asks for
// each of its texts), then the net: and secret: atoms the tool's manifest declares, as declared:
// where a call may connect and which secret it is handed are the tool's, never its arguments'.
// A template may name any parameter, and its argument must be given: a call that leaves a
// template empty would ask for nothing and pass the grant check whatever the tool touches. A
// step's own call passes the step's input alone, so a template on another parameter refuses it;
// a call `reasoner` proposed must give every template's argument as a text or a list of texts
// (`non_text` names, with its JSON text, each argument that is neither). Nothing, or the message
// the step fails with, which shows no terminal control its names or values held. Needs no GIL.
expected<void, std::string>
filled_requests(std::span<const std::pair<std::string, std::string>> templates,
                std::span<const std::string> declared, const std::string &tool,
                const std::map<std::string, std::vector<std::string>> &args,
                const std::string *reasoner, std::vector<std::string> &grants,
                const std::map<std::string, std::string> *non_text) {
    for (const auto &[parameter, tmpl] : templates) {
        auto given = args.find(parameter);
        if (reasoner && (given == args.end() || given->second.empty()))
            return unexpected(terminal_safe(fmt::format(
                "reasoner `{}` proposed a call to `{}` without `{}`, which its grant template "
                "`{}` is filled from: a call must say what it asks for",
                *reasoner, tool, parameter, tmpl)));
        if (given == args.end())
            return unexpected(terminal_safe(fmt::format(
                "tool `{}` asks for its grant template `{}` from `{}`, which a step's own call "
                "does not pass (it passes the step's input to the function's first parameter "
                "alone): give the step a reasoner, whose calls name `{}`, or key the template by "
                "the parameter that receives the input",
                tool, tmpl, parameter, parameter)));
        if (non_text)
            if (auto bad = non_text->find(parameter); bad != non_text->end())
                return unexpected(terminal_safe(fmt::format(
                    "reasoner `{}` proposed a call to `{}` whose `{}` is {}, which is not a text, "
                    "and its grant template `{}` is filled from it: a template's argument is a "
                    "text or a list of texts",
                    reasoner ? *reasoner : std::string(), tool, parameter, bad->second, tmpl)));
        for (const std::string &value : given->second)
            grants.push_back(fill_template(tmpl, parameter, value));
    }
    grants.insert(grants.end(), declared.begin(), declared.end());
    return {};
}

// `filled_requests` once the tool's templates and declared atoms are read. Needs the GIL;
// leaves no Python error set.
expected<void, std::string>
call_requests(PyObject *dispatcher, const std::string &tool,
              const std::map<std::string, std::vector<std::string>> &args,
              const std::string *reasoner, std::vector<std::string> &grants,
              const std::map<std::string, std::string> *non_text = nullptr) {
    Ref object = tool_object(dispatcher, tool);
    std::vector<std::pair<std::string, std::string>> templates;
    std::vector<std::string> declared;
    if (!object || !read_requests(object.get(), templates, declared))
        return unexpected(raised_text());
    return filled_requests(templates, declared, tool, args, reasoner, grants, non_text);
}

} // namespace

struct PythonRunner::ToolReading {
    std::optional<std::string> bound;
    bool listed = false;                                        // `bound` takes a list
    std::vector<std::pair<std::string, std::string>> templates; // (parameter, template)
    std::vector<std::string> declared; // the manifest's net: and secret: atoms, as declared
};

namespace {

// Reads of `object` (what the dispatcher's `tool` gave) what `tool_parameter` and
// `call_requests` read for a step's own call; false with the Python error set. Needs the GIL.
[[nodiscard]] bool read_tool(PyObject *object, PythonRunner::SignatureCache &cache,
                             PythonRunner::ToolReading &out) {
    Ref fn = attr(object, "fn");
    if (!fn || !cache.bound_parameter(fn.get(), out.bound, out.listed))
        return false;
    return read_requests(object, out.templates, out.declared);
}

// A step's own call of a tool as `reading` proposes it from the step's input: the bound
// parameter's values in `args` (`listed_as` names it when it takes a list) and what the call
// asks for appended to `grants`, as the GIL section of `propose` makes them; nothing, or the
// message the step fails with. Needs no GIL.
expected<void, std::string>
propose_from(const PythonRunner::ToolReading &reading, const std::string &tool,
             std::span<const Condensate> incoming, const std::string &input,
             std::map<std::string, std::vector<std::string>> &args,
             std::optional<std::string> &listed_as, std::vector<std::string> &grants) {
    if (reading.bound && reading.listed) {
        args.emplace(*reading.bound, step_input_texts(incoming));
        listed_as = *reading.bound;
    } else if (reading.bound) {
        args.emplace(*reading.bound, std::vector<std::string>{input});
    }
    return filled_requests(reading.templates, reading.declared, tool, args, nullptr, grants,
                           nullptr);
}

// The value the dispatcher serves for each secret:read atom of `authority`, asked of its
// `_secret_value`; false with the Python error set (a secret it does not serve names itself).
[[nodiscard]] bool served_secrets(PyObject *dispatcher, const GrantSet &authority,
                                  std::map<std::string, std::string> &out) {
    for (const GrantAtom &atom : authority) {
        if (atom.domain != "secret" || atom.action != "read")
            continue;
        if (!PyObject_HasAttrString(dispatcher, "_secret_value")) {
            raise(PyExc_LookupError,
                  fmt::format("the step holds `{}`, and this dispatcher serves no secrets; use a "
                              "quillmarsh.Dispatcher with `secrets={{'{}': ...}}`",
                              atom.text(), atom.resource));
            return false;
        }
        Ref name = str(atom.resource);
        if (!name)
            return false;
        Ref value = Ref::steal(PyObject_CallMethod(dispatcher, "_secret_value", "O", name.get()));
        if (!value)
            return false;
        std::string &text = out[atom.resource];
        if (!text_of(value.get(), "secret", text))
            return false;
        if (text.size() < SECRET_MIN_BYTES) {
            raise(PyExc_ValueError,
                  fmt::format("the secret `{}` is shorter than {} bytes, too short to be masked in "
                              "what the engine writes; serve a longer value",
                              atom.resource, SECRET_MIN_BYTES));
            return false;
        }
        add_served_secret(text); // masked from now on, however the dispatcher served it
    }
    return true;
}

// The values of the dispatcher's secrets, for masking: every one it holds as a str, and the
// value it serves for each secret:read atom of `grants` (one it serves from a function is asked
// for only then); a secret it does not serve has no value to mask and is passed over. Leaves no
// Python error set. Needs the GIL.
std::vector<std::string> secret_values(PyObject *dispatcher, const GrantSet &grants) {
    std::vector<std::string> out;
    if (Ref held = Ref::steal(PyObject_GetAttrString(dispatcher, "_secrets"));
        held && PyDict_Check(held.get())) {
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        for (Py_ssize_t at = 0; PyDict_Next(held.get(), &at, &key, &value);) {
            std::string text;
            if (PyUnicode_Check(value) && text_of(value, "secret", text) && !text.empty())
                out.push_back(std::move(text));
        }
    }
    PyErr_Clear();
    if (PyObject_HasAttrString(dispatcher, "_secret_value") != 1)
        return out;
    for (const GrantAtom &atom : grants) {
        if (atom.domain != "secret" || atom.action != "read")
            continue;
        Ref name = str(atom.resource);
        Ref value =
            name ? Ref::steal(PyObject_CallMethod(dispatcher, "_secret_value", "O", name.get()))
                 : Ref();
        std::string text;
        if (value && PyUnicode_Check(value.get()) && text_of(value.get(), "secret", text) &&
            !text.empty())
            out.push_back(std::move(text));
        PyErr_Clear();
    }
    return out;
}

// ---- execute ----

// What a host call's future says its tool spent: its `usage` (the meter `Dispatcher.begin`
// attaches, which `quillmarsh.report_usage` adds to), an object with int `tokens_in` and
// `tokens_out`. Nothing when the future has none or it is not of that form. Needs the GIL;
// leaves no Python error set.
std::optional<Usage> host_call_usage(PyObject *future) {
    Ref meter = Ref::steal(PyObject_GetAttrString(future, "usage"));
    if (!meter)
        PyErr_Clear();
    return meter_usage(meter.get());
}

// The result of a settled host call, or the message it fails with. Needs the GIL.
expected<HostResult, std::string> finish_host_call(PyObject *future, const std::string &tool) {
    Ref value = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
    if (!value) {
        Ref exception = take_exception();
        return unexpected(exception ? tool_raised_text(tool, exception.get())
                                    : fmt::format("tool `{}` raised an exception", tool));
    }
    if (auto items = result_items(value.get())) {
        std::string text = joined_items(*items);
        return HostResult{std::move(text), std::move(items)};
    }
    return HostResult{result_text(value.get()), std::nullopt};
}

} // namespace

// One host call's awaitable, shared by its Waker and the task waiting on it. Whichever ends the
// call takes the awaitable out, under the GIL, and calls its `cancel` once (on a settled future
// it does nothing; whatever it raises is dropped):
// - the Waker, called as the future settles, on the settling thread and under the GIL it holds
//   there: it reads the result first, so the woken task goes on without the GIL, which that
//   thread may still hold;
// - the waiting task, when it is abandoned before that, or wakes with no result (a Waker
//   dropped uncalled): it reads the result itself.

class HostCall {
public:
    // How a settled future's result is read: its text, or the message the call fails with.
    // Called under the GIL.
    using Finish = std::function<expected<HostResult, std::string>(PyObject *future)>;

    explicit HostCall(std::string tool) : tool_(std::move(tool)) {}
    HostCall(std::string tool, Finish finish)
        : tool_(std::move(tool)), finish_(std::move(finish)) {}

    void hold(SharedRef future) { future_ = std::move(future); }
    // Drops the awaitable without cancelling it. Needs the GIL.
    void drop() { SharedRef dropped = take(); }

    // Reads the settled call's result and ends the call. Needs the GIL.
    void collect() {
        SharedRef future = take();
        if (!future.get())
            return;
        outcome_ = finish_ ? finish_(future.get()) : finish_host_call(future.get(), tool_);
        usage_ = host_call_usage(future.get());
        cancel(future.get());
    }

    // Ends a call nobody collected, taking the GIL only then. Never fails.
    void abandon() {
        if (taken_.load(std::memory_order_acquire))
            return;
        GilSection gil;
        if (!gil)
            return; // the exiting process keeps the reference
        if (SharedRef future = take(); future.get())
            cancel(future.get());
    }

    // What `collect` read; nothing before it ran. Read by the waiting task once the Waker has
    // fired, which happens after the write.
    std::optional<expected<HostResult, std::string>> &outcome() { return outcome_; }
    // What the tool reported spending, read with the outcome.
    const std::optional<Usage> &usage() const { return usage_; }

private:
    SharedRef take() {
        taken_.store(true, std::memory_order_release);
        return std::move(future_);
    }

    static void cancel(PyObject *future) {
        if (Ref done = Ref::steal(PyObject_CallMethod(future, "cancel", nullptr)); !done)
            PyErr_Clear();
    }

    std::string tool_;
    Finish finish_;
    SharedRef future_;               // under the GIL
    std::atomic<bool> taken_{false}; // set as the awaitable is taken out
    std::optional<expected<HostResult, std::string>> outcome_;
    std::optional<Usage> usage_;
};

namespace {

// How long the run-time thread that started a host call waits for it in place, without the GIL
// and relaxing its processor, before it suspends the step. A short tool settles within it, and
// the step goes on on that thread; suspended, it would be woken on one the run time picks, a
// hand-off that costs more than such a call (see bench/notes/python_runner.md).
constexpr std::chrono::microseconds HOST_CALL_SPIN{30};
// The same for a served reasoner's call handed to a pool thread, which also makes the request
// there and reads the answer: longer than the shortest host calls, and short beside any model's.
constexpr std::chrono::microseconds REASONER_CALL_SPIN{100};

// Whether waiting in place pays for the calls of this process: where the calls rarely settle
// within the spin (long calls, or cores busy with other work), the step suspends at once.
SpinGauge in_place_gauge;

void wait_in_place(const CancelToken &settled, std::chrono::microseconds spin) {
    (void)spin_until(
        in_place_gauge, [&] { return settled.is_cancelled(); }, spin);
}

// Whether `future` is an asyncio future (or task): its callbacks run on its event loop's thread
// only, so the engine cannot wait on it from its own threads.
bool is_asyncio_future(PyObject *future) {
    return PyObject_HasAttrString(future, "_asyncio_future_blocking") == 1;
}

// Starts a host call: `begin(tool, kwargs)`, the returned future held by `call`, and a Waker
// that collects `call` and fires `settled` added to it. Nothing, or the message the call fails
// with. Needs the GIL.
expected<void, std::string> attach_future(Ref future, const std::string &tool,
                                          const CancelToken &settled,
                                          const std::shared_ptr<HostCall> &call);

// `dispatcher.method(name, argument)`, inside `attempt` (`quillmarsh._usage.within`, which the
// dispatcher hands on to the call it starts) when there is one. Null with the error set.
Ref call_within(const Attempt *attempt, PyObject *dispatcher, const char *method, PyObject *name,
                PyObject *argument) {
    if (!attempt)
        return Ref::steal(PyObject_CallMethod(dispatcher, method, "OO", name, argument));
    Ref bound = Ref::steal(PyObject_GetAttrString(dispatcher, method));
    Ref context = bound ? attempt_object(attempt) : Ref();
    Ref usage = context ? Ref::steal(PyImport_ImportModule("quillmarsh._usage")) : Ref();
    if (!usage)
        return {};
    return Ref::steal(PyObject_CallMethod(usage.get(), "within", "OOOO", context.get(), bound.get(),
                                          name, argument));
}

expected<void, std::string>
start_host_call(PyObject *dispatcher, const std::string &tool,
                const std::map<std::string, std::string> &args,
                const std::map<std::string, std::vector<std::string>> &lists,
                const std::map<std::string, std::string> &values, const CancelToken &settled,
                const std::shared_ptr<HostCall> &call, const Attempt *attempt) {
    Ref kwargs = call_kwargs(args, lists, values);
    if (!kwargs)
        return unexpected(raised_text());
    Ref name = str(tool);
    if (!name)
        return unexpected(raised_text());
    Ref future = call_within(attempt, dispatcher, "begin", name.get(), kwargs.get());
    if (!future) {
        Ref exception = take_exception();
        return unexpected(exception ? tool_raised_text(tool, exception.get())
                                    : fmt::format("tool `{}` raised an exception", tool));
    }
    return attach_future(std::move(future), tool, settled, call);
}

// Holds a started call's future in `call` and adds a Waker that collects `call` and fires
// `settled` to it. Nothing, or the message the call fails with. Needs the GIL.
expected<void, std::string> attach_future(Ref future, const std::string &tool,
                                          const CancelToken &settled,
                                          const std::shared_ptr<HostCall> &call) {
    if (is_asyncio_future(future.get()))
        return unexpected(fmt::format(
            "tool `{}` was started as an asyncio future, which only its event loop may wait on; "
            "`begin` must return a thread-safe future such as concurrent.futures.Future",
            tool));
    if (PyObject_HasAttrString(future.get(), "add_done_callback") != 1 &&
        PyObject_HasAttrString(future.get(), "__await__") == 1) {
        // A coroutine never started: close it, so that it does not warn of never being awaited.
        if (Ref closed = Ref::steal(PyObject_CallMethod(future.get(), "close", nullptr)); !closed)
            PyErr_Clear();
        return unexpected(fmt::format(
            "tool `{}` was started as an awaitable the engine cannot wait on from its own "
            "threads; `begin` must return a thread-safe future such as "
            "concurrent.futures.Future",
            tool));
    }
    call->hold(SharedRef::borrow(future.get()));
    Ref waker = make_waker(settled, [call] { call->collect(); });
    Ref added =
        waker ? Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", waker.get()))
              : Ref();
    if (!added) {
        std::string failure = raised_text();
        call->drop();
        return unexpected(std::move(failure));
    }
    return {};
}

// Whether a slash-separated path has a "." or ".." segment (which the filesystem minter refuses).
bool has_dot_segment(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Mints "fs" atoms as the filesystem minter does, after following the directory each names to
// its real path: a root reached through a symbolic link (a linked home, say) must still lie
// within the step's authority there. The capability is then opened at that real path with no
// link followed at any name, and judged by the path of the handle it opened, which must be the
// real path judged here and lie within `cover` whole: a link or a rename slipped in after the
// resolution fails the minting rather than opening another directory.
class RealPathMinter final : public sandbox::Minter {
public:
    RealPathMinter(const GrantSet &authority, const GrantSet &cover)
        : authority_(authority), inner_(cover) {}
    std::string debug() const override { return "RealPathMinter"; }

    [[nodiscard]] expected<std::unique_ptr<sandbox::Capability>, sandbox::CapabilityError>
    mint(const StepId &step, const GrantAtom &atom) const override {
        if (atom.domain != "fs")
            return std::unique_ptr<sandbox::Capability>();
        auto real = real_atom(atom);
        if (!real)
            return unexpected(real.error());
        return inner_.mint(step, *real);
    }

private:
    // The atom with its directory replaced by that directory's real path; the atom unchanged
    // when it names no directory or the directory cannot be resolved (minting reports those).
    expected<GrantAtom, sandbox::CapabilityError> real_atom(const GrantAtom &atom) const {
        // Backslashes count as slashes where the directory is opened, so they do here too: a
        // link named with them must not go unresolved.
        std::string resource = atom.resource;
        std::replace(resource.begin(), resource.end(), '\\', '/');
        if (has_dot_segment(resource))
            return atom;
        auto plan = sandbox::dir_plan(resource);
        if (!plan)
            return atom;
        char buffer[PATH_MAX];
        if (!::realpath(plan->root.c_str(), buffer))
            return atom;
        const std::string root(buffer);
        if (root == plan->root)
            return atom;
        GrantAtom real = atom;
        real.resource = plan->pinned ? root + "/" + *plan->pinned : root + "/**";
        if (GrantSet::atom_within(real, authority_) != Coverage::Covered)
            return unexpected(sandbox::CapabilityError::mint_failed(
                atom, fmt::format("`{}` leads to `{}`, which the step was not granted", plan->root,
                                  root)));
        return real;
    }

    const GrantSet &authority_;
    sandbox::FilesystemMinter inner_;
};

// What the GIL section before a call read: the isolation and, for a child call, the function's
// address and where to run it.
struct ToolLookup {
    bool child = false;
    std::string version; // the manifest's, for a child call ("" where it names none)
    std::string module;
    std::string qualname;
    std::vector<std::string> code; // where the tool's top-level package or module lives
    InterpreterSite site;
};

// Reads the tool's manifest's isolation and, for "process" (exactly), what a child needs: the
// function's address, where its code lives and, with `place` (while the runner has no pool yet,
// which is built from them once), the site of `read_interpreter_site`, or `roots` completed
// when the run read them before it started. False with the Python error set. `found`, when
// given, receives the tool object. Needs the GIL.
[[nodiscard]] bool look_up_tool(PyObject *dispatcher, const std::string &tool, bool place,
                                const std::optional<InterpreterSite> &roots, ToolLookup &out,
                                Ref *found = nullptr) {
    Ref object = tool_object(dispatcher, tool);
    if (!object)
        return false;
    if (found)
        *found = object;
    Ref manifest = attr(object.get(), "manifest");
    if (!manifest)
        return false;
    Ref isolation = attr(manifest.get(), "isolation");
    if (!isolation)
        return false;
    std::string text;
    if (!text_of(isolation.get(), "isolation", text))
        return false;
    if (text != "process")
        return true;
    out.child = true;
    // A worker serves one tool, by name and version as well as by function.
    if (PyObject_HasAttrString(manifest.get(), "version") == 1) {
        Ref version = attr(manifest.get(), "version");
        if (!version || !text_of(version.get(), "version", out.version))
            return false;
    }
    Ref fn = attr(object.get(), "fn");
    if (!fn)
        return false;
    Ref module = attr(fn.get(), "__module__");
    if (!module || !text_of(module.get(), "__module__", out.module))
        return false;
    Ref qualname = attr(fn.get(), "__qualname__");
    if (!qualname || !text_of(qualname.get(), "__qualname__", out.qualname))
        return false;
    if (!tool_code_location(out.module, out.code))
        return false;
    if (!place)
        return true;
    if (!roots)
        return read_interpreter_site(out.site);
    out.site = *roots;
    return complete_interpreter_site(out.site);
}

} // namespace

PythonRunner::PythonRunner(PyObject *dispatcher, std::optional<std::array<std::uint8_t, 32>> seed)
    : mock_(MockScript{}), signer_(run_signing_key(std::move(seed))),
      dispatcher_(SharedRef::borrow(dispatcher)), output_texts_("output texts"),
      step_proposals_("step proposals"), output_items_("output items"), handed_on_("handed on"),
      signatures_(&shared_signatures()), reasoned_("reasoned proposals") {
    // Pooled workers outlive the run where the dispatcher keeps them (made with the GIL, held
    // here).
    if (auto warm = warm_interpreters_of(dispatcher))
        worker_pool_.keep_between_runs(std::move(warm));
    host_threads_ = host_threads_of(dispatcher);
    if (host_threads_)
        reasoner_threads_ = host_threads_of(dispatcher, "_reasoner_threads");
}

PythonRunner::~PythonRunner() = default;

void PythonRunner::fmt(std::string &sink) const {
    sink += "PythonRunner { .. }";
}

expected<KeptFunction, std::string> PythonRunner::served_reasoner(const std::string &name) {
    {
        std::lock_guard guard(reasoners_lock_);
        if (auto found = reasoners_.find(name); found != reasoners_.end())
            return found->second;
    }
    Ref found;
    if (PyObject_HasAttrString(dispatcher_.get(), "reasoner") == 1) {
        Ref text = str(name);
        found =
            text ? Ref::steal(PyObject_CallMethod(dispatcher_.get(), "reasoner", "O", text.get()))
                 : Ref();
        if (!found)
            return unexpected(raised_text());
        if (found.get() == Py_None)
            found = Ref();
        else if (!PyCallable_Check(found.get()))
            return unexpected(fmt::format("reasoner `{}` is served as a {}, which is not callable",
                                          name, type_name(found.get())));
    }
    KeptFunction kept =
        found ? std::make_shared<const SharedRef>(SharedRef::borrow(found.get())) : nullptr;
    std::lock_guard guard(reasoners_lock_);
    auto [at, added] = reasoners_.try_emplace(name, std::move(kept));
    return at->second;
}

RunOp<Proposal> PythonRunner::propose(StepRequest request) {
    {
        // A step whose reasoner the dispatcher serves asks it; the answer for a name is kept,
        // so a run without served reasoners asks once per name.
        const std::string &name = request.definition().reasoner.name;
        std::optional<KeptFunction> known;
        {
            std::lock_guard guard(reasoners_lock_);
            if (auto found = reasoners_.find(name); found != reasoners_.end())
                known = found->second;
        }
        if (!known) {
            std::optional<std::string> failure;
            {
                GilSection gil;
                if (!gil)
                    co_return unexpected(runner_error(request.node, std::string(EXITING)));
                auto served = served_reasoner(name);
                if (!served)
                    failure = std::move(served).error();
                else
                    known = *served;
            }
            if (failure)
                co_return unexpected(runner_error(request.node, std::move(*failure)));
        }
        if (*known)
            co_return co_await propose_served(request, *std::move(known));
    }
    const std::string input = step_input_text(request.incoming);
    std::vector<ToolCall> calls;
    std::vector<std::string> grants;
    for (const ToolRef &ref : request.definition().tools) {
        // The bound parameter's values: one text, or every admitted text for a list.
        std::map<std::string, std::vector<std::string>> args;
        std::optional<std::string> listed_as;
        std::optional<std::string> failure;
        if (auto reading = host_threads_ ? kept_reading(ref.name) : nullptr) {
            // A host tool the run keeps: read with its function, no GIL needed.
            if (auto asked = propose_from(*reading, ref.name, request.incoming, input, args,
                                          listed_as, grants);
                !asked)
                failure = std::move(asked).error();
        } else {
            // One hold of the GIL for the tool's parameter and its templates.
            GilSection gil;
            if (!gil)
                co_return unexpected(runner_error(request.node, std::string(EXITING)));
            std::optional<std::string> bound;
            bool listed = false;
            if (!tool_parameter(dispatcher_.get(), ref.name, *signatures_, bound, listed)) {
                failure = raised_text();
            } else if (bound && listed) {
                args.emplace(*bound, step_input_texts(request.incoming));
                listed_as = *bound;
            } else if (bound) {
                args.emplace(*bound, std::vector<std::string>{input});
            }
            if (!failure)
                if (auto asked = call_requests(dispatcher_.get(), ref.name, args, nullptr, grants);
                    !asked)
                    failure = std::move(asked).error();
        }
        if (failure)
            co_return unexpected(runner_error(request.node, std::move(*failure)));
        cbor::Map map;
        for (auto &[name, values] : args) {
            if (name != listed_as) {
                map.emplace_back(cbor::Value::text(name), cbor::Value::text(std::move(values[0])));
                continue;
            }
            cbor::Array texts;
            for (auto &value : values)
                texts.push_back(cbor::Value::text(std::move(value)));
            map.emplace_back(cbor::Value::text(name), cbor::Value::array(std::move(texts)));
        }
        calls.push_back(ToolCall{ref.name, cbor::Value::map(std::move(map))});
    }
    auto requests = requested_atoms(grants);
    if (!requests)
        co_return unexpected(runner_error(request.node, std::move(requests).error()));
    co_return python_proposal(request.node, std::move(calls), *std::move(requests));
}

namespace {

// The texts of a proposed call's arguments, by name, as its grant templates are filled: one for
// a text, each item for a list (an item that is not a text as its JSON text), and the JSON text
// of any other value (`5`, `true`, `{"a":1}`).
std::map<std::string, std::vector<std::string>> argument_texts(const cbor::Value &args) {
    std::map<std::string, std::vector<std::string>> out;
    if (!args.is(cbor::Kind::Map))
        return out;
    for (const auto &[key, value] : args.as_map()) {
        if (!key.is(cbor::Kind::Text))
            continue;
        auto &texts = out[key.as_text()];
        if (value.is(cbor::Kind::Text))
            texts.push_back(value.as_text());
        else if (value.is(cbor::Kind::Array))
            for (const cbor::Value &item : value.as_array())
                texts.push_back(item.is(cbor::Kind::Text) ? item.as_text() : json_text(item));
        else
            texts.push_back(json_text(value));
    }
    return out;
}

// The arguments of a proposed call that are neither a text nor a list of texts, by name, each
// with its JSON text: a grant template filled from one would ask for what its JSON spells.
std::map<std::string, std::string> non_text_arguments(const cbor::Value &args) {
    std::map<std::string, std::string> out;
    if (!args.is(cbor::Kind::Map))
        return out;
    for (const auto &[key, value] : args.as_map()) {
        if (!key.is(cbor::Kind::Text) || value.is(cbor::Kind::Text))
            continue;
        const bool texts =
            value.is(cbor::Kind::Array) &&
            std::all_of(value.as_array().begin(), value.as_array().end(),
                        [](const cbor::Value &item) { return item.is(cbor::Kind::Text); });
        if (!texts)
            out.emplace(key.as_text(), json_text(value));
    }
    return out;
}

// What one call of a child tool may use: its own tool's requests (its templates filled from this
// call's arguments, its manifest's net: and secret: atoms) narrowed to what the step was
// granted. A step's authority is the union of its calls'; each call's child is handed only its
// own part, so two calls of one turn never hold each other's directories, hosts or secrets.
// `object` is what the dispatcher's `tool` gave. Nothing with the message the call fails with.
// Needs the GIL; leaves no Python error set.
expected<GrantSet, std::string> call_authority(PyObject *object, const std::string &tool,
                                               const cbor::Value &args, const GrantSet &granted) {
    std::vector<std::pair<std::string, std::string>> templates;
    std::vector<std::string> declared;
    if (!read_requests(object, templates, declared))
        return unexpected(raised_text());
    std::vector<std::string> texts;
    if (auto filled = filled_requests(templates, declared, tool, argument_texts(args), nullptr,
                                      texts, nullptr);
        !filled)
        return unexpected(std::move(filled).error());
    std::vector<GrantAtom> atoms;
    atoms.reserve(texts.size());
    for (const std::string &text : texts) {
        auto atom = GrantAtom::parse(text);
        if (!atom)
            return unexpected(terminal_safe(fmt::format(
                "a template grant did not bind to a grant atom: {}", atom.error().message())));
        atoms.push_back(*std::move(atom));
    }
    return GrantSet::meet(GrantSet::from_atoms(std::move(atoms)), granted);
}

// Logs a turn's proposal to the "quillmarsh" logger at DEBUG, when it is enabled there; a
// logging failure is dropped. Needs the GIL.
void log_proposal(SharedRef &cached, const std::string &reasoner, NodeId node, std::uint32_t turn,
                  const ReasonerAnswer &answer) {
    constexpr int DEBUG = 10;
    if (!cached.get()) {
        Ref logging = Ref::steal(PyImport_ImportModule("logging"));
        Ref found =
            logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "quillmarsh"))
                    : Ref();
        if (found)
            cached = SharedRef::borrow(found.get());
    }
    Ref logger = cached.get() ? Ref::borrow(cached.get()) : Ref();
    // The method's name and the level, made once for the process (under the GIL).
    static PyObject *is_enabled_for = nullptr;
    static PyObject *debug = nullptr;
    if (!is_enabled_for)
        is_enabled_for = PyUnicode_InternFromString("isEnabledFor");
    if (!debug)
        debug = PyLong_FromLong(DEBUG);
    Ref enabled =
        logger && is_enabled_for && debug
            ? Ref::steal(PyObject_CallMethodObjArgs(logger.get(), is_enabled_for, debug, nullptr))
            : Ref();
    if (enabled && PyObject_IsTrue(enabled.get()) == 1) {
        const std::string what =
            answer.text
                ? fmt::format("answered without a tool: {:?}", *answer.text)
                : fmt::format("proposed {}", answer.calls.empty() ? std::string("no call")
                                                                  : calls_text(answer.calls));
        // Masked before it is formatted: `{:?}` escapes what a secret may hold.
        const std::string message = mask_secrets(
            fmt::format("node #{} turn {}: reasoner `{}` {}", node, turn, reasoner, what));
        Ref text = str(message);
        Ref done =
            text ? Ref::steal(PyObject_CallMethod(logger.get(), "debug", "sO", "%s", text.get()))
                 : Ref();
        (void)done;
    }
    PyErr_Clear();
}

// A reasoner's answer as its step takes it: what it proposed, and the grant texts its calls ask
// for.
struct TakenAnswer {
    ReasonerAnswer answer;
    std::vector<std::string> grants;
    // Why the step refuses the proposal (an answer that cannot be read is taken as one that
    // proposes nothing); nothing when it goes on to the grant check.
    std::optional<std::string> refused;
    // The values of the dispatcher's secrets, which the proposal is kept without; read only
    // where proposals are kept.
    std::vector<std::string> secrets;
};

// Why the step refuses what the reasoner `name` returned (`take_answer`), or nothing; `taken`
// receives the answer as far as it was read and the grant texts its calls ask for. Needs the
// GIL; leaves no Python error set.
template <typename ReadingOf>
std::optional<std::string> refusal_of_answer(PyObject *value, PyObject *dispatcher,
                                             const Step &step, const std::string &name,
                                             const ReadingOf &reading_of, TakenAnswer &taken) {
    auto read = read_reasoner_answer(value, name);
    if (!read)
        return terminal_safe(std::move(read).error());
    taken.answer = *std::move(read);
    for (const ToolCall &each : taken.answer.calls) {
        const bool named = std::any_of(step.tools.begin(), step.tools.end(),
                                       [&](const ToolRef &tool) { return tool.name == each.tool; });
        if (named)
            continue;
        std::vector<std::string> names;
        for (const ToolRef &tool : step.tools)
            names.push_back(fmt::format("`{}`", tool.name));
        return terminal_safe(fmt::format(
            "reasoner `{}` proposed a call to `{}`, which this step does not name (its tools: "
            "{}); a reasoner calls only the tools of its step",
            name, each.tool, names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "))));
    }
    for (const ToolCall &each : taken.answer.calls) {
        const auto texts = argument_texts(each.args);
        const auto non_text = non_text_arguments(each.args);
        const auto reading = reading_of(each.tool);
        auto asked =
            reading ? filled_requests(reading->templates, reading->declared, each.tool, texts,
                                      &name, taken.grants, &non_text)
                    : call_requests(dispatcher, each.tool, texts, &name, taken.grants, &non_text);
        if (!asked)
            return std::move(asked).error();
    }
    return std::nullopt;
}

// Reads what the reasoner `name` returned for `step` at `turn`: every call must name one of the
// step's tools, and asks for what `call_requests` says; the proposal is then logged. Otherwise
// the answer as far as it was read, and the message the step fails with as `refused`. A tool
// `reading_of` gives the run's reading of (or null) is not read again. Needs the GIL; leaves no
// Python error set.
template <typename ReadingOf>
TakenAnswer take_answer(PyObject *value, PyObject *dispatcher, const Step &step,
                        const std::string &name, NodeId node, std::uint32_t turn, SharedRef &logger,
                        const ReadingOf &reading_of) {
    TakenAnswer taken;
    taken.refused = refusal_of_answer(value, dispatcher, step, name, reading_of, taken);
    if (!taken.refused)
        log_proposal(logger, name, node, turn, taken.answer);
    return taken;
}

// A copy of `value`, a JSON value as `json.loads` makes it: each dict and list anew, the rest
// (str, int, float, bool, None) shared. A dict or list is copied whole at once, and then only
// its dicts and lists are replaced with copies of their own. Null with the error set.
Ref json_copy(PyObject *value) {
    const auto container = [](PyObject *o) { return PyDict_CheckExact(o) || PyList_CheckExact(o); };
    if (!container(value))
        return Ref::borrow(value);
    if (Py_EnterRecursiveCall(" copying a tool's input schema") != 0)
        return {};
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyList_CheckExact(value)) {
        const Py_ssize_t size = PyList_Size(value);
        Ref copy = Ref::steal(PyList_GetSlice(value, 0, size));
        for (Py_ssize_t i = 0; copy && i < size; ++i) {
            PyObject *item = PyList_GetItem(copy.get(), i); // borrowed
            if (!container(item))
                continue;
            Ref made = json_copy(item);
            if (!made || PyList_SetItem(copy.get(), i, made.release()) < 0)
                return {};
        }
        return copy;
    }
    Ref copy = Ref::steal(PyDict_Copy(value));
    PyObject *key = nullptr;
    PyObject *item = nullptr;
    for (Py_ssize_t at = 0; copy && PyDict_Next(value, &at, &key, &item);) {
        if (!container(item))
            continue;
        Ref made = json_copy(item);
        if (!made || PyDict_SetItem(copy.get(), key, made.get()) < 0)
            return {};
    }
    return copy;
}

} // namespace

// What a reasoner's request is made of, gathered on the run's thread without the GIL.
struct PythonRunner::RequestParts {
    std::vector<std::string> tools;
    std::vector<std::string> inputs;
    std::vector<TurnRecord> turns;
    std::optional<Attempt> attempt;
    NodeId node = 0;
    std::uint32_t turn = 1;
    std::string run;
};

Ref PythonRunner::reasoner_request(const RequestParts &parts) {
    Ref tools = Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.tools.size())));
    for (std::size_t i = 0; tools && i < parts.tools.size(); ++i) {
        const std::string &name = parts.tools[i];
        auto found = tool_specs_.find(name);
        if (found == tool_specs_.end()) {
            // Described once a run, as the dispatcher serves the tool when first asked.
            if (!tool_spec_function_.get()) {
                Ref module = Ref::steal(PyImport_ImportModule("quillmarsh._reasoning"));
                Ref function = module ? attr(module.get(), "tool_spec") : Ref();
                if (!function)
                    return {};
                tool_spec_function_ = SharedRef::borrow(function.get());
            }
            Ref text = str(name);
            Ref tool = text ? tool_object(dispatcher_.get(), name) : Ref();
            Ref spec = tool ? Ref::steal(PyObject_CallFunctionObjArgs(
                                  tool_spec_function_.get(), text.get(), tool.get(), nullptr))
                            : Ref();
            if (!spec)
                return {};
            found = tool_specs_.try_emplace(name, SharedRef::borrow(spec.get())).first;
        }
        Ref spec = json_copy(found->second.get());
        if (!spec || PyList_SetItem(tools.get(), static_cast<Py_ssize_t>(i), spec.release()) < 0)
            return {};
    }
    Ref inputs =
        tools ? Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.inputs.size()))) : Ref();
    for (std::size_t i = 0; inputs && i < parts.inputs.size(); ++i) {
        Ref item = str(parts.inputs[i]);
        if (!item || PyList_SetItem(inputs.get(), static_cast<Py_ssize_t>(i), item.release()) < 0)
            return {};
    }
    Ref history = inputs ? (parts.attempt ? history_list(parts.turns, *parts.attempt)
                                          : Ref::steal(PyList_New(0)))
                         : Ref();
    // The keys, interned once for the process (under the GIL), rather than made for each, and
    // a dict holding them all, which each request starts as a copy of: its table is made at its
    // full size at once, and each key is found in it rather than added.
    static constexpr const char *NAMES[] = {"input", "tools", "history", "node", "turn", "run"};
    static PyObject *keys[std::size(NAMES)] = {};
    static PyObject *shape = nullptr;
    for (std::size_t i = 0; i < std::size(NAMES); ++i)
        if (!keys[i] && !(keys[i] = PyUnicode_InternFromString(NAMES[i])))
            return {};
    if (!shape) {
        Ref made = Ref::steal(PyDict_New());
        for (std::size_t i = 0; made && i < std::size(NAMES); ++i)
            if (PyDict_SetItem(made.get(), keys[i], Py_None) < 0)
                return {};
        if (!made)
            return {};
        shape = made.release();
    }
    Ref request = history ? Ref::steal(PyDict_Copy(shape)) : Ref();
    if (!request)
        return {};
    Ref values[] = {std::move(inputs),
                    std::move(tools),
                    std::move(history),
                    Ref::steal(PyLong_FromUnsignedLong(parts.node)),
                    Ref::steal(PyLong_FromUnsignedLong(parts.turn)),
                    str(parts.run)};
    for (std::size_t i = 0; i < std::size(NAMES); ++i)
        if (!values[i] || PyDict_SetItem(request.get(), keys[i], values[i].get()) < 0)
            return {};
    return request;
}

RunOp<Proposal> PythonRunner::propose_served(StepRequest request, KeptFunction reasoner) {
    const Step &step = request.definition();
    const std::string name = step.reasoner.name;
    const std::uint32_t turn = request.attempt ? request.attempt->number : 1;
    // The answer is read, checked and its templates filled in the same hold of the GIL as the
    // call's end is collected; from the run's reading of a host tool once it has one.
    auto answer = std::make_shared<std::optional<TakenAnswer>>();
    const auto reading_of = [this](const std::string &tool) {
        return host_threads_ ? kept_reading(tool) : nullptr;
    };
    // What the reasoner returned (`value`), or what it raised (`raised`, with a null `value`).
    const auto read =
        [this, answer, name, &step, node = request.node, turn, permitted = request.permitted,
         reading_of](PyObject *value, PyObject *raised) -> expected<HostResult, std::string> {
        if (!value)
            return unexpected(
                fmt::format("reasoner `{}` raised {}", name,
                            raised ? exception_text(raised) : std::string("an exception")));
        auto taken =
            take_answer(value, dispatcher_.get(), step, name, node, turn, logger_, reading_of);
        // Read in this hold of the GIL, so that the run's thread needs none to keep the proposal.
        if (keep_proposal_)
            taken.secrets = secret_values(dispatcher_.get(), permitted ? *permitted : GrantSet());
        if (taken.refused) {
            std::string refused = *taken.refused;
            *answer = std::move(taken);
            return unexpected(std::move(refused));
        }
        // A first call to a tool of this interpreter is handed to a pool thread at once, the
        // one that ran the reasoner when it is still waiting.
        HostResult read{};
        read.calls_follow = !taken.answer.calls.empty() && host_threads_ &&
                            kept_host_tool(taken.answer.calls.front().tool);
        *answer = std::move(taken);
        return read;
    };
    // How the future `ask` returned is read; made only when `ask` starts the call.
    const auto finish = [&read] {
        return [read](PyObject *future) -> expected<HostResult, std::string> {
            Ref value = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
            if (!value) {
                Ref exception = take_exception();
                return read(nullptr, exception.get());
            }
            return read(value.get(), nullptr);
        };
    };
    CancelToken settled;
    std::shared_ptr<HostCall> call; // made only when `ask` starts the call
    // The request is made where the reasoner runs: on the pool thread it is handed to, without
    // the GIL on the run's thread; here when `ask` starts the call, or it runs at once.
    auto parts = std::make_shared<RequestParts>();
    for (const ToolRef &tool : step.tools)
        parts->tools.push_back(tool.name);
    parts->inputs = step_input_texts(request.incoming);
    if (request.attempt) {
        parts->turns = histories_.before(*request.attempt);
        parts->attempt = *request.attempt;
    }
    parts->node = request.node;
    parts->turn = turn;
    parts->run = fmt::format("{}", request.run);
    // On the dispatcher's own pool the call is handed to an idle thread, which runs it as `ask`
    // would; `ask` starts it otherwise.
    std::shared_ptr<QueuedCall> queued;
    if (reasoner_threads_) {
        queued = std::make_shared<QueuedCall>(name, reasoner, std::map<std::string, std::string>{},
                                              std::map<std::string, std::vector<std::string>>{},
                                              std::map<std::string, std::string>{}, parts->attempt,
                                              settled);
        queued->read_by([this, parts] { return reasoner_request(*parts); }, read);
        if (!reasoner_threads_->hand(queued))
            queued.reset(); // no thread idle: `ask` starts one, or queues the call
    }
    std::optional<std::string> failure;
    std::optional<CallResult> at_once; // a dispatcher without `ask`: called here
    if (!queued) {
        call = std::make_shared<HostCall>(name, finish());
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(request.node, std::string(EXITING)));
        Ref asked = reasoner_request(*parts);
        Ref name_text = asked ? str(name) : Ref();
        if (!name_text) {
            failure = raised_text();
        } else if (PyObject_HasAttrString(dispatcher_.get(), "ask") == 1) {
            Ref future = call_within(request.attempt, dispatcher_.get(), "ask", name_text.get(),
                                     asked.get());
            if (!future) {
                Ref exception = take_exception();
                failure = fmt::format("reasoner `{}` raised {}", name,
                                      exception ? exception_text(exception.get())
                                                : std::string("an exception"));
            } else if (auto attached = attach_future(std::move(future), name, settled, call);
                       !attached) {
                failure = std::move(attached).error();
            }
        } else {
            Usage usage;
            Ref value = call_metered(reasoner->get(), asked.get(), request.attempt, usage.tokens_in,
                                     usage.tokens_out);
            if (!value) {
                Ref exception = take_exception();
                at_once = unexpected(fmt::format("reasoner `{}` raised {}", name,
                                                 exception ? exception_text(exception.get())
                                                           : std::string("an exception")));
            } else {
                auto taken = take_answer(value.get(), dispatcher_.get(), step, name, request.node,
                                         turn, logger_, reading_of);
                if (keep_proposal_)
                    taken.secrets = secret_values(
                        dispatcher_.get(), request.permitted ? *request.permitted : GrantSet());
                if (taken.refused)
                    at_once = unexpected(*taken.refused);
                else
                    at_once = CallDone{std::string(), Isolation{}, usage, std::nullopt};
                *answer = std::move(taken);
            }
        }
    }
    if (failure)
        co_return unexpected(runner_error(request.node, std::move(*failure)));
    CallResult done = at_once ? std::move(*at_once) : CallResult(unexpected(std::string()));
    if (queued) {
        auto op = queued_host_call(std::move(queued), std::move(settled), REASONER_CALL_SPIN);
        done = co_await std::move(op);
    } else if (!at_once) {
        done = co_await host_call(std::move(call), std::move(settled));
    }
    if (!done) {
        // A refusal may quote what the reasoner proposed: the dispatcher's secrets are masked
        // in it wherever the run keeps it.
        const bool refused = *answer && (*answer)->refused;
        RunError error =
            runner_error(request.node, refused ? mask_secrets(done.error(), (*answer)->secrets)
                                               : std::move(done).error());
        if (keep_proposal_ && refused) {
            // A refused proposal is on record as well, with why, before the step fails with it.
            Proposal refused = reasoner_proposal(ref_fmt(step.reasoner), request.node, turn,
                                                 std::move((*answer)->answer), GrantSet());
            if (auto kept = keep_proposal_(request.step, request.node, refused, (*answer)->secrets,
                                           *(*answer)->refused);
                !kept)
                co_return unexpected(runner_error(request.node, std::move(kept).error()));
        }
        co_return unexpected(std::move(error));
    }
    if (!*answer)
        co_return unexpected(runner_error(
            request.node, fmt::format("reasoner `{}` gave no answer that could be read", name)));
    ReasonerAnswer proposed = std::move((*answer)->answer);
    std::vector<std::string> grants = std::move((*answer)->grants);
    const std::vector<std::string> secrets = std::move((*answer)->secrets);
    auto requests = requested_atoms(grants);
    if (!requests)
        co_return unexpected(runner_error(request.node, std::move(requests).error()));
    // What the reasoner reported spending, priced at it and added to the step's spend.
    if (done->usage && request.spent) {
        if (auto added = add_usage(*request.spent, *done->usage, &step.reasoner); !added)
            co_return unexpected(runner_error(request.node, std::move(added).error()));
    }
    Proposal made = reasoner_proposal(ref_fmt(step.reasoner), request.node, turn,
                                      std::move(proposed), *std::move(requests));
    if (keep_proposal_) {
        // Kept before the grant check, so that a refused proposal is on record too, with the
        // values of the dispatcher's secrets masked.
        if (auto kept = keep_proposal_(request.step, request.node, made, secrets, {}); !kept)
            co_return unexpected(runner_error(request.node, std::move(kept).error()));
    }
    co_return made;
}

expected<void, std::string> PythonRunner::add_usage(CostRecord &spent, const Usage &usage,
                                                    const ReasonerRef *reasoner) const {
    if (usage.tokens_in == 0 && usage.tokens_out == 0)
        return {};
    CostRecord more;
    more.tokens_in = usage.tokens_in;
    more.tokens_out = usage.tokens_out;
    if (reasoner) {
        auto usd = price_of(*reasoner, usage);
        if (!usd)
            return unexpected(std::move(usd).error());
        more.usd = *usd;
    }
    add_spend(spent, more);
    return {};
}

Ref PythonRunner::shown(const Evidence &evidence) {
    std::optional<Proposal> found;
    reasoned_.visit_unless_poisoned([&](auto &proposals) {
        for (const Digest &input : evidence.inputs)
            if (auto at = proposals.find(input); at != proposals.end()) {
                found = at->second;
                return;
            }
    });
    if (!found)
        return Ref::borrow(Py_None);
    Ref calls = Ref::steal(PyList_New(0));
    if (!calls)
        return {};
    // Shown in the report: its texts masked, as the kept proposal's are.
    for (ToolCall call : found->calls) {
        (void)mask_cbor_texts(call.args);
        Ref item = Ref::steal(PyDict_New());
        Ref name = item ? str(mask_secrets(call.tool)) : Ref();
        Ref arguments = name ? arguments_dict(call.args) : Ref();
        if (!arguments || PyDict_SetItemString(item.get(), "name", name.get()) < 0 ||
            PyDict_SetItemString(item.get(), "arguments", arguments.get()) < 0 ||
            PyList_Append(calls.get(), item.get()) < 0)
            return {};
    }
    auto answer = proposal_answer(*found);
    Ref dict = Ref::steal(PyDict_New());
    Ref reasoner = dict ? str(found->origin.model) : Ref();
    Ref text = reasoner ? (answer ? str(mask_secrets(*answer)) : Ref::borrow(Py_None)) : Ref();
    if (!text || PyDict_SetItemString(dict.get(), "reasoner", reasoner.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "answer", text.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "calls", calls.get()) < 0)
        return {};
    return dict;
}

awaitable<PythonRunner::CallResult> PythonRunner::host_call(std::shared_ptr<HostCall> call,
                                                            CancelToken settled) {
    wait_in_place(settled, HOST_CALL_SPIN);
    // Abandoning the wait (no deadline: the tool bounds itself) unwinds through here and ends
    // the call, as does a wake-up that found nothing collected.
    struct Abandon {
        HostCall &call;
        ~Abandon() { call.abandon(); }
    } abandon{*call};
    co_await settled.wait();
    auto &outcome = call->outcome();
    if (!outcome) {
        GilSection gil;
        if (!gil)
            co_return unexpected(std::string(EXITING));
        call->collect();
    }
    if (!outcome)
        throw std::bad_alloc(); // the Waker's collect stopped short: memory ran out
    if (!*outcome)
        co_return unexpected(std::move(*outcome).error());
    HostResult result = **std::move(outcome);
    co_return CallDone{std::move(result.text), Isolation{}, call->usage(), std::move(result.items)};
}

bool PythonRunner::unserved_checker(const std::string &checker) {
    std::lock_guard hold(host_tools_lock_);
    return unserved_checkers_.contains(checker);
}

KeptFunction PythonRunner::kept_host_tool(const std::string &tool) {
    std::lock_guard hold(host_tools_lock_);
    auto found = host_tools_.find(tool);
    return found == host_tools_.end() ? nullptr : found->second;
}

KeptFunction PythonRunner::keep_host_tool(const std::string &tool, PyObject *object) {
    Ref fn = attr(object, "fn");
    if (!fn)
        return nullptr;
    auto kept = std::make_shared<const SharedRef>(SharedRef::borrow(fn.get()));
    // The proposal's reading of the same object, so that a step's proposal and its call follow
    // one lookup. One that cannot be read is not kept: proposals then read the tool as before,
    // and fail as they did.
    auto reading = std::make_shared<ToolReading>();
    if (!read_tool(object, *signatures_, *reading)) {
        PyErr_Clear();
        reading.reset();
    }
    std::lock_guard hold(host_tools_lock_);
    auto [at, added] = host_tools_.try_emplace(tool, std::move(kept));
    if (added && reading)
        readings_.try_emplace(tool, std::move(reading));
    return at->second;
}

void PythonRunner::keep_reading(const std::string &tool, PyObject *object) {
    auto reading = std::make_shared<ToolReading>();
    if (!read_tool(object, *signatures_, *reading)) {
        PyErr_Clear();
        return;
    }
    std::lock_guard hold(host_tools_lock_);
    readings_.try_emplace(tool, std::move(reading));
}

std::shared_ptr<const PythonRunner::ToolReading>
PythonRunner::kept_reading(const std::string &tool) {
    std::lock_guard hold(host_tools_lock_);
    auto found = readings_.find(tool);
    return found == readings_.end() ? nullptr : found->second;
}

awaitable<PythonRunner::CallResult> PythonRunner::queued_host_call(std::shared_ptr<QueuedCall> call,
                                                                   CancelToken settled,
                                                                   std::chrono::microseconds spin) {
    wait_in_place(settled, spin);
    // Abandoning the wait ends the call: one not started never runs, a running one is told to
    // stop.
    struct Abandon {
        QueuedCall &call;
        ~Abandon() { call.abandon(); }
    } abandon{*call};
    if (!settled.is_cancelled()) // settled while waited for in place: nothing to suspend for
        co_await settled.wait();
    auto &outcome = call->outcome();
    if (!outcome)
        throw std::bad_alloc(); // the pool thread's reading stopped short: memory ran out
    if (!*outcome)
        co_return unexpected(std::move(*outcome).error());
    HostResult result = **std::move(outcome);
    co_return CallDone{std::move(result.text), Isolation{}, call->usage(), std::move(result.items)};
}

awaitable<PythonRunner::CallResult>
PythonRunner::child_call(std::string tool, std::string version, CallRequest request,
                         std::vector<std::string> code, InterpreterSite site, GrantSet authority,
                         GrantSet cover, StepId step, std::map<std::string, std::string> secrets) {
    auto pool = worker_pool_.get(site);
    // A pooled worker serves this tool function alone.
    sandbox::ToolKey key{request.module, request.qualname, std::move(code)};
    key.tool = fmt::format("{} {}", tool, version);
    auto text = write_call_request(request);
    if (!text)
        co_return unexpected(fmt::format("the call could not be encoded for an interpreter: {}",
                                         text.error().message()));
    // The isolation row says which atoms this call's child held.
    CallAuthority held_here{tool, {}};
    for (const GrantAtom &atom : authority)
        held_here.held.push_back(atom.text());
    const RealPathMinter minter(authority, cover);
    const sandbox::SecretMinter secret_minter(std::move(secrets));
    const sandbox::ConnectMinter connect_minter;
    const sandbox::Minter *minters[] = {&minter, &secret_minter, &connect_minter};
    auto held = sandbox::HeldCapabilities::mint(step, authority, authority, minters);
    if (!held)
        co_return unexpected(fmt::format("the step's authority could not be handed over: {}",
                                         held.error().message()));
    auto call =
        pool->call(tool, *std::move(text), *std::move(held), std::move(key), worker_pool_.share());
    auto reply = co_await std::move(call);
    if (!reply)
        co_return unexpected(reply.error().message());
    auto result = result_of_reply(tool, *reply);
    if (!result) {
        // A network error inside the tool says little ("Connection error."); what the proxy
        // refused says why.
        std::string text = std::move(result).error();
        for (const std::string &refusal : reply->egress_refusals)
            text += fmt::format(" [{}]", refusal);
        co_return unexpected(std::move(text));
    }
    Isolation isolation = reply->isolation;
    isolation.calls.push_back(std::move(held_here));
    co_return CallDone{*std::move(result), std::move(isolation), read_answer_usage(reply->answer),
                       read_answer_items(reply->answer)};
}

namespace {

using Clock = std::chrono::steady_clock;

// The digest of an itemised output: of the canonical CBOR array of its items' texts.
Digest items_digest(const std::vector<std::string> &items) {
    cbor::Array texts;
    texts.reserve(items.size());
    for (const std::string &item : items)
        texts.push_back(cbor::Value::text(item));
    auto encoded = cbor::encode_canonical(cbor::Value::array(std::move(texts)));
    return encoded ? Digest::of(std::span<const std::uint8_t>(*encoded))
                   : Digest::of(joined_items(items));
}

// An itemised output as a store keeps its text: the JSON array of its items, whose items
// `items_digest` is the digest of (a verifier decodes the array and digests it the same way).
std::string items_text(const std::vector<std::string> &items) {
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace

RunOp<Execution> PythonRunner::execute(StepRequest request, const Proposal &proposal,
                                       const GrantSet &authority) {
    // The step's cost is the time the engine measures: no model is called, so no tokens or
    // dollars. `wall_ms` is this whole execution, `tool_ms` the part spent in the tool calls.
    const Clock::time_point started = Clock::now();
    Clock::duration in_tools{};
    std::vector<std::string> texts;
    std::vector<Isolation> attestations;
    // The step's items, when a call returned a list of str: each such call's items, and the
    // text of every other call as one item, in call order.
    std::vector<std::string> items;
    bool itemised = false;
    texts.reserve(proposal.calls.size());
    attestations.reserve(proposal.calls.size());
    Usage usage;
    for (const ToolCall &call : proposal.calls) {
        auto args = argument_map(call.args);
        auto lists = argument_lists(call.args);
        auto values = argument_values(call.args);
        ToolLookup lookup;
        // A child call's own authority (`call_authority`), read in the lookup's hold of the GIL.
        expected<GrantSet, std::string> own = GrantSet();
        std::map<std::string, std::string> secrets;
        std::optional<std::string> failure;
        const bool place = !worker_pool_.created();
        const Clock::time_point call_started = Clock::now();
        // A tool of this interpreter is started in the same hold of the GIL as it is looked up.
        // On the dispatcher's own pool it is handed to an idle thread without the GIL instead,
        // once the run has looked it up; `begin` starts it otherwise.
        CancelToken settled;
        std::shared_ptr<HostCall> hosted;
        std::shared_ptr<QueuedCall> queued;
        KeptFunction kept = host_threads_ ? kept_host_tool(call.tool) : nullptr;
        if (!kept) {
            GilSection gil;
            if (!gil)
                co_return unexpected(runner_error(request.node, std::string(EXITING)));
            Ref object;
            if (!look_up_tool(dispatcher_.get(), call.tool, place, site_roots_, lookup, &object)) {
                failure = raised_text();
            } else if (lookup.child &&
                       !(own = call_authority(object.get(), call.tool, call.args, authority))) {
                failure = std::move(own).error();
            } else if (lookup.child && !served_secrets(dispatcher_.get(), *own, secrets)) {
                failure = raised_text();
            } else if (!lookup.child && host_threads_) {
                kept = keep_host_tool(call.tool, object.get());
                if (!kept)
                    failure = raised_text();
            } else if (!lookup.child) {
                hosted = std::make_shared<HostCall>(call.tool);
                auto started = start_host_call(dispatcher_.get(), call.tool, args, lists, values,
                                               settled, hosted, request.attempt);
                if (!started)
                    failure = std::move(started).error();
            }
        }
        if (kept) {
            queued = std::make_shared<QueuedCall>(
                call.tool, std::move(kept), args, lists, values,
                request.attempt ? std::optional<Attempt>(*request.attempt) : std::nullopt, settled);
            if (!host_threads_->hand(queued)) {
                // No thread idle: `begin` starts one, or queues the call behind the running
                // ones.
                queued.reset();
                GilSection gil;
                if (!gil)
                    co_return unexpected(runner_error(request.node, std::string(EXITING)));
                hosted = std::make_shared<HostCall>(call.tool);
                auto started = start_host_call(dispatcher_.get(), call.tool, args, lists, values,
                                               settled, hosted, request.attempt);
                if (!started)
                    failure = std::move(started).error();
            }
        }
        if (failure)
            co_return unexpected(runner_error(request.node, std::move(*failure)));
        CallResult done = unexpected(std::string());
        if (lookup.child) {
            CallRequest child_request{std::move(lookup.module), std::move(lookup.qualname),
                                      std::move(args), std::move(lists), std::move(values)};
            if (request.attempt) {
                CallRequest::Try &attempt = child_request.attempt.emplace();
                attempt.number = request.attempt->number;
                for (const Attempt::Ended &ended : request.attempt->earlier)
                    attempt.reasons.push_back(ended.reason);
            }
            auto op = child_call(call.tool, std::move(lookup.version), std::move(child_request),
                                 std::move(lookup.code), std::move(lookup.site), *std::move(own),
                                 request.permitted ? *request.permitted : authority, request.step,
                                 std::move(secrets));
            done = co_await std::move(op);
        } else if (queued) {
            auto op = queued_host_call(std::move(queued), std::move(settled), HOST_CALL_SPIN);
            done = co_await std::move(op);
        } else {
            auto op = host_call(std::move(hosted), std::move(settled));
            done = co_await std::move(op);
        }
        in_tools += Clock::now() - call_started;
        if (!done)
            co_return unexpected(runner_error(request.node, std::move(done).error()));
        // What a tool returned, masked as it is taken: the step's output, its items, what the
        // reasoner is shown of it next turn, the store and the report all hold this.
        done->text = mask_secrets(done->text);
        if (done->items)
            for (std::string &item : *done->items)
                item = mask_secrets(item);
        if (done->items) {
            itemised = true;
            items.insert(items.end(), std::make_move_iterator(done->items->begin()),
                         std::make_move_iterator(done->items->end()));
        } else {
            items.push_back(done->text);
        }
        texts.push_back(std::move(done->text));
        attestations.push_back(std::move(done->isolation));
        if (done->usage) {
            usage.tokens_in = saturating_sum(usage.tokens_in, done->usage->tokens_in);
            usage.tokens_out = saturating_sum(usage.tokens_out, done->usage->tokens_out);
        }
    }
    if (request.attempt)
        histories_.record(*request.attempt, proposal, texts);
    std::string output;
    if (auto answer = proposal_answer(proposal))
        output = mask_secrets(*answer); // a reasoner's answer, no tool called
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            output += '\n';
        output += texts[i];
    }
    // An itemised output is digested as the list of its items, so that it never shares a
    // digest with the same text handed on whole.
    const Digest digest = itemised ? items_digest(items) : Digest::of(output);
    const auto entries = static_cast<std::uint32_t>(
        std::min<std::size_t>(output.size(), std::numeric_limits<std::uint32_t>::max()));
    output_texts_.visit_unless_poisoned([&](auto &texts_by_digest) {
        texts_by_digest.insert_or_assign(digest, std::move(output));
    });
    if (itemised)
        output_items_.visit_unless_poisoned(
            [&](auto &by_digest) { by_digest.insert_or_assign(digest, std::move(items)); });
    step_proposals_.visit_unless_poisoned(
        [&](auto &proposals) { proposals.insert_or_assign(request.step, proposal); });
    CostRecord cost;
    cost.wall_ms = whole_ms(Clock::now() - started);
    cost.tool_ms = whole_ms(in_tools);
    // The model spend the tools reported, priced at the step's reasoner.
    cost.tokens_in = usage.tokens_in;
    cost.tokens_out = usage.tokens_out;
    if (usage.tokens_in != 0 || usage.tokens_out != 0) {
        auto usd = price_of(request.definition().reasoner, usage);
        if (!usd)
            co_return unexpected(runner_error(request.node, std::move(usd).error()));
        cost.usd = *usd;
    }
    co_return Execution{fold_attestations(attestations), JournalRef{digest, entries}, cost};
}

RunOp<Condensate> PythonRunner::condense(StepRequest request, Execution execution) {
    const Digest &digest = execution.journal.digest;
    const std::uint32_t budget = request.definition().ctx.budget;
    std::string text;
    output_texts_.visit_unless_poisoned([&](auto &texts) {
        if (auto found = texts.find(digest); found != texts.end())
            text = found->second;
    });
    std::optional<std::vector<std::string>> items;
    output_items_.visit_unless_poisoned([&](auto &by_digest) {
        if (auto found = by_digest.find(digest); found != by_digest.end())
            items = found->second;
    });
    // An itemised output's digest is that of its list of items, which the joined text does not
    // show (an item may hold the separator): the store keeps the list itself.
    const std::string list_text = items && keep_output_ ? items_text(*items) : std::string();
    if (items) {
        // Each item is condensed as a step's output is, under the same ceiling, and recorded
        // under its own digest, so that whatever looks a condensate's text up finds it.
        std::vector<Condensate> condensates;
        condensates.reserve(items->size());
        for (std::string &item : *items) {
            const Digest raw = Digest::of(item);
            condensates.push_back(condense_output(item, budget, raw));
            if (keep_output_)
                if (auto kept = keep_output_(condensates.back(), item); !kept)
                    co_return unexpected(runner_error(request.node, std::move(kept).error()));
            output_texts_.visit_unless_poisoned(
                [&](auto &texts) { texts.insert_or_assign(raw, std::move(item)); });
        }
        handed_on_.visit_unless_poisoned(
            [&](auto &by_digest) { by_digest.insert_or_assign(digest, std::move(condensates)); });
    }
    Condensate made = condense_output(text, budget, digest);
    if (keep_output_)
        if (auto kept = keep_output_(made, items ? std::string_view(list_text) : text); !kept)
            co_return unexpected(runner_error(request.node, std::move(kept).error()));
    co_return made;
}

std::vector<Condensate> PythonRunner::hand_on(Condensate committed) {
    std::optional<std::vector<Condensate>> items;
    handed_on_.visit_unless_poisoned([&](auto &by_digest) {
        if (auto found = by_digest.find(committed.raw); found != by_digest.end())
            items = found->second;
    });
    if (items)
        return std::move(*items);
    std::vector<Condensate> outputs;
    outputs.push_back(std::move(committed));
    return outputs;
}

namespace {

// The checker the dispatcher serves as `name` (`checker(name).inner`): nothing when it serves
// none, or the text of what failed while asking. Needs the GIL.
expected<std::optional<Checker>, std::string> served_checker(PyObject *dispatcher,
                                                             const std::string &name) {
    Ref text = str(name);
    Ref found =
        text ? Ref::steal(PyObject_CallMethod(dispatcher, "checker", "O", text.get())) : Ref();
    if (!found)
        return unexpected(raised_text());
    if (found.get() == Py_None)
        return std::optional<Checker>();
    Ref inner = attr(found.get(), "inner");
    PyTypeObject *type = inner ? checker_type() : nullptr;
    if (!type)
        return unexpected(raised_text());
    if (!PyObject_TypeCheck(inner.get(), type))
        return unexpected(
            fmt::format("TypeError: `inner` must be a Checker, not {}", type_name(inner.get())));
    return std::optional<Checker>(checker_of(inner.get()));
}

// The router the dispatcher serves as `name` (`router(name)`): null when it serves none or has
// no `router` at all; false with the Python error set when asking failed. Needs the GIL.
[[nodiscard]] bool served_router(PyObject *dispatcher, const std::string &name, Ref &out) {
    if (PyObject_HasAttrString(dispatcher, "router") != 1)
        return true;
    Ref text = str(name);
    Ref found =
        text ? Ref::steal(PyObject_CallMethod(dispatcher, "router", "O", text.get())) : Ref();
    if (!found)
        return false;
    if (found.get() != Py_None)
        out = std::move(found);
    return true;
}

// The label a router's call gave (null with the Python error set when it raised), or the text
// of why it gave none. Needs the GIL; leaves no Python error set.
expected<std::string, std::string> read_label(Ref label, const std::string &name) {
    if (!label) {
        Ref exception = take_exception();
        return unexpected(
            fmt::format("router `{}` raised {}", name,
                        exception ? exception_text(exception.get()) : std::string("an exception")));
    }
    if (!PyUnicode_Check(label.get()))
        return unexpected(
            fmt::format("router `{}` returned {}, and a router returns its label as a str", name,
                        type_name(label.get())));
    std::string out;
    if (!text_of(label.get(), "label", out))
        return unexpected(raised_text());
    return out;
}

// The label `router` gives for `text`, called on this thread, or the text of why it gave none.
// Needs the GIL.
expected<std::string, std::string> call_router(PyObject *router, const std::string &name,
                                               const std::string &text, const Attempt *attempt,
                                               Usage &usage) {
    Ref argument = str(text);
    Ref label =
        argument ? call_metered(router, argument.get(), attempt, usage.tokens_in, usage.tokens_out)
                 : Ref();
    return read_label(std::move(label), name);
}

// A judge whose verdict was reached before its checker runs: a Python judge's, called on the
// dispatcher's pool while the run waited without the GIL.
class DecidedJudge final : public Judge {
public:
    explicit DecidedJudge(Verdict verdict) : verdict_(std::move(verdict)) {}
    Judgement judge(const Checker &, const Proposal &, const Condensate &) const override {
        return {verdict_, {}};
    }

private:
    Verdict verdict_;
};

// The proposal a decision's verdict is bound to: the decision's kind and node, no calls.
Proposal decision_proposal(std::string_view kind, NodeId node) {
    const std::string intent = fmt::format("python.{}", kind);
    return Proposal{
        .intent = {intent, cbor::Value::integer(node)},
        .calls = {},
        .requests = {},
        .origin = {std::string(PROPOSAL_MODEL), {}, Digest::of(intent)},
    };
}

} // namespace

void PythonRunner::look_up_early(const std::set<std::string> &tools,
                                 const std::set<std::string> &checkers) {
    for (const std::string &checker : checkers) {
        auto served = served_checker(dispatcher_.get(), checker);
        if (served && !*served) {
            std::lock_guard hold(host_tools_lock_);
            unserved_checkers_.insert(checker);
        }
    }
    if (!host_threads_) {
        PyErr_Clear();
        return;
    }
    for (const std::string &tool : tools) {
        if (kept_host_tool(tool))
            continue;
        Ref object = tool_object(dispatcher_.get(), tool);
        Ref manifest = object ? attr(object.get(), "manifest") : Ref();
        Ref isolation = manifest ? attr(manifest.get(), "isolation") : Ref();
        std::string text;
        if (isolation && text_of(isolation.get(), "isolation", text)) {
            if (text == "process")
                keep_reading(tool, object.get());
            else
                keep_host_tool(tool, object.get());
        }
        PyErr_Clear();
    }
}

RunOp<Evidence> PythonRunner::check(StepRequest request, const Condensate &condensate) {
    const std::string name = request.definition().check.name;
    expected<std::optional<Checker>, std::string> served = std::optional<Checker>();
    // A checker the dispatcher does not serve is asked for once per run: the mock judges.
    if (!unserved_checker(name)) {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(request.node, std::string(EXITING)));
        served = served_checker(dispatcher_.get(), name);
        if (served && !*served) {
            std::lock_guard hold(host_tools_lock_);
            unserved_checkers_.insert(name);
        }
    }
    if (!served)
        co_return unexpected(runner_error(request.node, std::move(served).error()));
    if (!*served) {
        auto forwarded = mock_.check(request, condensate);
        co_return co_await std::move(forwarded);
    }
    std::optional<Proposal> proposal;
    step_proposals_.visit_unless_poisoned([&](auto &proposals) {
        if (auto found = proposals.find(request.step); found != proposals.end())
            proposal = found->second;
    });
    if (!proposal)
        co_return unexpected(runner_error(request.node,
                                          "the step's proposal was not recorded, so its checker "
                                          "has only half of what a verdict is bound to"));
    // The judge's model spend is the step's, priced at its reasoner.
    auto judged =
        co_await run_judge(**served, *proposal, condensate, request.attempt, request.node);
    if (!judged)
        co_return unexpected(std::move(judged).error());
    // A served reasoner's proposal is shown with the evidence bound to it, by the digest that
    // evidence names first (`run_checker` binds the proposal's, then the condensate's): taken
    // here, where a checker's verdict binds it, rather than digested again for every turn.
    if (proposal->intent.kind == REASONER_KIND && !judged->evidence.inputs.empty())
        reasoned_.visit_unless_poisoned([&](auto &proposals) {
            proposals.insert_or_assign(judged->evidence.inputs.front(), *std::move(proposal));
        });
    if (request.spent)
        if (auto added = add_usage(*request.spent, judged->usage, &request.definition().reasoner);
            !added)
            co_return unexpected(runner_error(request.node, std::move(added).error()));
    co_return std::move(judged->evidence);
}

awaitable<expected<PythonRunner::Judged, RunError>>
PythonRunner::run_judge(const Checker &checker, const Proposal &proposal,
                        const Condensate &condensate, const Attempt *attempt, NodeId node) {
    const auto *python = dynamic_cast<const PythonJudge *>(checker.judge.get());
    // Grants beyond the checkers' ceiling fail before any judge is called: run_checker says so.
    if (python && check_checker_grants(checker.id(), checker.grants)) {
        auto verdict = std::make_shared<std::optional<Verdict>>();
        const auto finish = [verdict](PyObject *future) -> expected<HostResult, std::string> {
            Ref answer = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
            if (!answer) {
                Ref error = take_exception();
                *verdict = verdict_of_raise(error.get());
            } else {
                *verdict = verdict_of_answer(answer.get());
            }
            PyErr_Clear();
            return HostResult{};
        };
        CancelToken settled;
        auto call = std::make_shared<HostCall>(checker.name, finish);
        std::optional<std::string> failure;
        bool started = false;
        {
            GilSection gil;
            if (!gil)
                co_return unexpected(runner_error(node, std::string(EXITING)));
            if (PyObject_HasAttrString(dispatcher_.get(), "judge") == 1) {
                Ref item = judge_dict(proposal, condensate);
                Ref name = item ? str(checker.name) : Ref();
                Ref future =
                    name ? call_within(attempt, dispatcher_.get(), "judge", name.get(), item.get())
                         : Ref();
                if (!future)
                    failure = fmt::format("the checker `{}` could not be started: {}", checker.name,
                                          raised_text());
                else if (auto attached =
                             attach_future(std::move(future), checker.name, settled, call);
                         !attached)
                    failure = std::move(attached).error();
                else
                    started = true;
            }
        }
        if (failure)
            co_return unexpected(runner_error(node, std::move(*failure)));
        if (started) {
            CallResult done = co_await host_call(std::move(call), std::move(settled));
            if (!done)
                co_return unexpected(runner_error(node, std::move(done).error()));
            if (!*verdict)
                co_return unexpected(runner_error(
                    node, fmt::format("the checker `{}` gave no verdict that could be read",
                                      checker.name)));
            Checker decided = checker;
            decided.judge = std::make_shared<DecidedJudge>(std::move(**verdict));
            auto evidence = run_checker(signer_, decided, proposal, condensate);
            if (!evidence)
                co_return unexpected(runner_error(node, evidence.error().message()));
            co_return Judged{*std::move(evidence), done->usage.value_or(Usage{})};
        }
    }
    Usage usage;
    auto evidence = [&] {
        MeteredJudging metered(attempt);
        auto judged = run_checker(signer_, checker, proposal, condensate);
        usage = metered.usage;
        return judged;
    }();
    if (!evidence)
        co_return unexpected(runner_error(node, evidence.error().message()));
    co_return Judged{*std::move(evidence), usage};
}

awaitable<expected<std::optional<Evidence>, RunError>>
PythonRunner::decide(std::string_view kind, std::string checker,
                     std::span<const Condensate> outputs, NodeId node, Deciding *deciding) {
    expected<std::optional<Checker>, std::string> served = std::optional<Checker>();
    {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(node, std::string(EXITING)));
        served = served_checker(dispatcher_.get(), checker);
    }
    if (!served)
        co_return unexpected(runner_error(node, std::move(served).error()));
    if (!*served)
        co_return std::optional<Evidence>();
    const Condensate judged =
        outputs.empty() ? condense_output("", 0, Digest::of(std::string_view())) : outputs.front();
    const Proposal proposal = decision_proposal(kind, node);
    auto evidence = co_await run_judge(**served, proposal, judged,
                                       deciding ? deciding->attempt.get() : nullptr, node);
    if (!evidence)
        co_return unexpected(std::move(evidence).error());
    if (deciding)
        if (auto added = add_usage(deciding->spent, evidence->usage, deciding->priced_at); !added)
            co_return unexpected(runner_error(node, std::move(added).error()));
    co_return std::optional<Evidence>(std::move(evidence->evidence));
}

expected<Decimal, std::string> PythonRunner::price_of(const ReasonerRef &reasoner,
                                                      const Usage &usage) const {
    const auto found = prices_.find(ref_fmt(reasoner));
    if (found == prices_.end())
        return Decimal();
    auto usd =
        Pricing::cost_of(found->second, TokenCounts{usage.tokens_in, usage.tokens_out, 0, 0});
    if (!usd)
        return unexpected(fmt::format("the reported model spend of {} tokens in and {} out "
                                      "could not be priced at `{}`: {}",
                                      usage.tokens_in, usage.tokens_out, ref_fmt(reasoner),
                                      usd.error().message()));
    return *usd;
}

RunOp<std::string> PythonRunner::route(std::vector<std::string> labels,
                                       std::span<const Condensate> inputs, RunId run,
                                       const ReasonerRef &router, NodeId node) {
    Deciding deciding;
    co_return co_await route_in(deciding, std::move(labels), inputs, run, router, node);
}

RunOp<std::string> PythonRunner::route_in(Deciding &deciding, std::vector<std::string> labels,
                                          std::span<const Condensate> inputs, RunId run,
                                          const ReasonerRef &router, NodeId node) {
    std::optional<expected<std::string, std::string>> label;
    Usage usage;
    // A router runs as a call the dispatcher starts (`route(name, text)`), which the engine
    // gives up on, setting its `stopped`, when the route is cancelled meanwhile; a dispatcher
    // without `route` has it called here.
    CancelToken settled;
    auto call = std::make_shared<HostCall>(
        router.name, [name = router.name](PyObject *future) -> expected<HostResult, std::string> {
            auto read =
                read_label(Ref::steal(PyObject_CallMethod(future, "result", nullptr)), name);
            if (!read)
                return unexpected(std::move(read).error());
            return HostResult{*std::move(read), std::nullopt};
        });
    bool started = false;
    {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(node, std::string(EXITING)));
        Ref fn;
        if (!served_router(dispatcher_.get(), router.name, fn)) {
            label = unexpected(raised_text());
        } else if (fn && PyObject_HasAttrString(dispatcher_.get(), "route") == 1) {
            Ref name = str(router.name);
            Ref text = name ? str(step_input_text(inputs)) : Ref();
            Ref future = text ? call_within(deciding.attempt.get(), dispatcher_.get(), "route",
                                            name.get(), text.get())
                              : Ref();
            if (!future)
                label = read_label(Ref(), router.name);
            else if (auto attached = attach_future(std::move(future), router.name, settled, call);
                     !attached)
                label = unexpected(std::move(attached).error());
            else
                started = true;
        } else if (fn) {
            label = call_router(fn.get(), router.name, step_input_text(inputs),
                                deciding.attempt.get(), usage);
        }
    }
    if (started) {
        CallResult done = co_await host_call(std::move(call), std::move(settled));
        if (!done) {
            label = unexpected(std::move(done).error());
        } else {
            label = std::move(done->text);
            if (done->usage)
                usage = *done->usage;
        }
    }
    if (!label)
        co_return co_await mock_.route(std::move(labels), inputs, run, router, node);
    if (!*label)
        co_return unexpected(runner_error(node, std::move(*label).error()));
    // The router's model spend is the route's, priced at the router.
    if (auto added = add_usage(deciding.spent, usage, &router); !added)
        co_return unexpected(runner_error(node, std::move(added).error()));
    co_return **std::move(label);
}

RunOp<Evidence> PythonRunner::verdict(std::span<const Condensate> outputs, RunId run,
                                      const CheckerRef &verifier, NodeId node,
                                      std::uint32_t attempt) {
    Deciding deciding;
    co_return co_await verdict_in(deciding, outputs, run, verifier, node, attempt);
}

RunOp<Evidence> PythonRunner::verdict_in(Deciding &deciding, std::span<const Condensate> outputs,
                                         RunId run, const CheckerRef &verifier, NodeId node,
                                         std::uint32_t attempt) {
    auto decided = co_await decide("verify", verifier.name, outputs, node, &deciding);
    if (!decided)
        co_return unexpected(std::move(decided).error());
    if (*decided)
        co_return std::move(**decided);
    co_return co_await mock_.verdict(outputs, run, verifier, node, attempt);
}

RunOp<Evidence> PythonRunner::judge(std::span<const Condensate> outputs, RunId run,
                                    const CheckerRef &condition, NodeId node, std::uint32_t turn,
                                    std::uint32_t max) {
    Deciding deciding;
    co_return co_await judge_in(deciding, outputs, run, condition, node, turn, max);
}

RunOp<Evidence> PythonRunner::judge_in(Deciding &deciding, std::span<const Condensate> outputs,
                                       RunId run, const CheckerRef &condition, NodeId node,
                                       std::uint32_t turn, std::uint32_t max) {
    auto decided = co_await decide("condition", condition.name, outputs, node, &deciding);
    if (!decided)
        co_return unexpected(std::move(decided).error());
    if (*decided)
        co_return std::move(**decided);
    co_return co_await mock_.judge(outputs, run, condition, node, turn, max);
}

RunOp<Evidence> PythonRunner::vote(std::vector<Digest> digests, RunId, NodeId node, std::uint8_t n,
                                   std::uint8_t k, std::uint8_t agreed) {
    // The engine's own tally, bound to the outcome digests of the agreeing branches and signed
    // with the run's key.
    Verdict verdict = agreed < k
                          ? Verdict::fail(fmt::format("{} of {} agreed, needing {}", agreed, n, k))
                          : Verdict::pass();
    auto evidence = assemble_evidence(std::move(verdict), CheckerId{"quorum", 1}, digests,
                                      EvidenceKind::quorum(n, k), signer_);
    if (!evidence)
        co_return unexpected(runner_error(
            node, fmt::format("the tally could not be signed: {}", evidence.error().message())));
    co_return *std::move(evidence);
}

RunOp<Evidence> PythonRunner::accept(std::span<const Condensate> outputs, RunId run,
                                     const CheckerRef &accept, NodeId node, NodeId branch) {
    Deciding deciding;
    co_return co_await accept_in(deciding, outputs, run, accept, node, branch);
}

RunOp<Evidence> PythonRunner::accept_in(Deciding &deciding, std::span<const Condensate> outputs,
                                        RunId run, const CheckerRef &accept, NodeId node,
                                        NodeId branch) {
    auto decided = co_await decide("accept", accept.name, outputs, node, &deciding);
    if (!decided)
        co_return unexpected(std::move(decided).error());
    if (*decided)
        co_return std::move(**decided);
    co_return co_await mock_.accept(outputs, run, accept, node, branch);
}

namespace {

// The identity a gate's evidence names when no person answered.
constexpr std::string_view NOBODY = "nobody";

// What an approver returned: a `quillmarsh.Approval` or an object of its shape.
struct ApprovalAnswer {
    std::string identity;
    bool approved = false;
    std::optional<std::string> reason;
    std::optional<std::string> signature; // bytes as given, or decoded from hex
    bool signature_malformed = false;
};

// Reads `value` as an approval; the message of its fault otherwise. Needs the GIL; leaves no
// Python error set.
expected<ApprovalAnswer, std::string> read_approval(PyObject *value, const std::string &policy) {
    const auto wrong = [&] {
        PyErr_Clear();
        return unexpected(fmt::format(
            "the approver of policy `{}` returned {}, not a quillmarsh.Approval(identity, "
            "approved, reason=None, signature=None)",
            policy, type_name(value)));
    };
    ApprovalAnswer answer;
    Ref identity = Ref::steal(PyObject_GetAttrString(value, "identity"));
    Ref approved = Ref::steal(PyObject_GetAttrString(value, "approved"));
    Ref reason = Ref::steal(PyObject_GetAttrString(value, "reason"));
    Ref signature = Ref::steal(PyObject_GetAttrString(value, "signature"));
    if (!identity || !approved || !reason || !signature || !PyUnicode_Check(identity.get()) ||
        !PyBool_Check(approved.get()) ||
        (reason.get() != Py_None && !PyUnicode_Check(reason.get())))
        return wrong();
    const char *who = PyUnicode_AsUTF8AndSize(identity.get(), nullptr);
    if (!who)
        return wrong();
    answer.identity = who;
    answer.approved = approved.get() == Py_True;
    if (reason.get() != Py_None) {
        const char *why = PyUnicode_AsUTF8AndSize(reason.get(), nullptr);
        if (!why)
            return wrong();
        answer.reason = why;
    }
    PyObject *sig = signature.get();
    if (sig == Py_None)
        return answer;
    if (PyBytes_Check(sig)) {
        answer.signature = std::string(PyBytes_AsString(sig), PyBytes_Size(sig));
    } else if (PyByteArray_Check(sig)) {
        answer.signature = std::string(PyByteArray_AsString(sig), PyByteArray_Size(sig));
    } else if (PyUnicode_Check(sig)) {
        const char *hex = PyUnicode_AsUTF8AndSize(sig, nullptr);
        if (!hex)
            return wrong();
        std::string text = hex, bytes;
        answer.signature_malformed = text.size() % 2 != 0;
        for (std::size_t i = 0; !answer.signature_malformed && i < text.size(); i += 2) {
            unsigned value = 0;
            for (char c : text.substr(i, 2)) {
                const int digit =
                    std::isxdigit(static_cast<unsigned char>(c))
                        ? (std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10))
                        : -1;
                if (digit < 0)
                    answer.signature_malformed = true;
                value = (value << 4) | static_cast<unsigned>(digit < 0 ? 0 : digit);
            }
            bytes.push_back(static_cast<char>(value));
        }
        answer.signature = std::move(bytes);
    } else {
        return wrong();
    }
    return answer;
}

// Judges an answer against the policy: fills `record`'s identity, decision and signature and
// returns whether it counts as an approval; `why` is the reason recorded when it does not.
bool judge_answer(const ApprovalAnswer &answer, const PythonRunner::GatePolicy &policy,
                  ApprovalRecord &record, std::string &why) {
    record.identity = answer.identity;
    record.approved = answer.approved;
    record.reason = answer.reason;
    const auto approver = policy.approvers.find(answer.identity);
    if (approver != policy.approvers.end())
        record.key = approver->second;
    if (answer.signature && !answer.signature_malformed &&
        answer.signature->size() == Signature::SIZE) {
        Signature signature;
        std::copy(answer.signature->begin(), answer.signature->end(), signature.bytes.begin());
        record.signature = signature;
    }
    if (!answer.approved) {
        why = answer.reason.value_or("no reason given");
        return false;
    }
    if (approver == policy.approvers.end()) {
        why = fmt::format("the approval was not counted: `{}` is not among the approvers of "
                          "policy `{}`",
                          answer.identity, policy.name);
        return false;
    }
    if (!answer.signature) {
        why = fmt::format("the approval was not counted: it carries no signature, and policy `{}` "
                          "counts only approvals signed with the approver's key "
                          "(quillmarsh.sign_approval)",
                          policy.name);
        return false;
    }
    if (!record.signature) {
        why = "the approval was not counted: its signature is not 64 bytes";
        return false;
    }
    if (!verify_signature(approver->second, record.digest.bytes(), *record.signature)) {
        why = fmt::format("the approval was not counted: its signature does not verify with the "
                          "key policy `{}` names for `{}`",
                          policy.name, answer.identity);
        return false;
    }
    record.counted = true;
    return true;
}

// The request as the dict the dispatcher's `approve` is handed; null with the error
// set. Needs the GIL.
Ref request_dict(const ApprovalRecord &record, const std::vector<std::string> &texts) {
    Ref escalation = Ref::steal(PyList_New(0));
    Ref inputs = Ref::steal(PyList_New(0));
    if (!escalation || !inputs)
        return {};
    for (const std::string &atom : record.request.escalation)
        if (Ref text = str(atom); !text || PyList_Append(escalation.get(), text.get()) < 0)
            return {};
    for (const std::string &input : texts)
        if (Ref text = str(input); !text || PyList_Append(inputs.get(), text.get()) < 0)
            return {};
    const auto &d = record.digest.bytes();
    Ref digest = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(d.data()),
                                                      static_cast<Py_ssize_t>(d.size())));
    if (!digest)
        return {};
    return Ref::steal(Py_BuildValue(
        "{s:N,s:N,s:I,s:O,s:O,s:N,s:O}", "policy", str(record.request.policy).release(), "version",
        str(record.request.version).release(), "node", static_cast<unsigned>(record.request.node),
        "escalation", escalation.get(), "inputs", inputs.get(), "run",
        str(record.request.run).release(), "digest", digest.get()));
}

} // namespace

RunOp<Evidence> PythonRunner::approve(Duration, std::span<const Condensate> inputs, RunId run,
                                      const PolicyRef &policy, const GrantSet &grants,
                                      NodeId node) {
    const auto found = policies_.find(ref_fmt(policy));
    if (found == policies_.end())
        co_return unexpected(runner_error(
            node, fmt::format("the run knows no registered policy for `{}`", ref_fmt(policy))));
    const GatePolicy &gate_policy = found->second;
    ApprovalRecord record;
    record.request.run = to_string(run);
    record.request.policy = gate_policy.name;
    record.request.version = gate_policy.version;
    record.request.node = node;
    for (const GrantAtom &atom : grants)
        record.request.escalation.push_back(atom.text());
    for (const Condensate &condensate : inputs)
        record.request.inputs.push_back(condensate.raw);
    auto digest = approval_request_digest(record.request);
    if (!digest)
        co_return unexpected(runner_error(
            node, fmt::format("the approval request cannot be encoded: {}", digest.error())));
    record.digest = *digest;
    const std::vector<std::string> texts = step_input_texts(inputs);

    // The approver runs as a call the dispatcher starts (`approve(policy, request)`)
    // on a thread of its own; the gate gives up on it, cancelling its future, when its time
    // runs out or it is cancelled. None from the dispatcher: nobody here answers for the
    // policy.
    auto answer = std::make_shared<std::optional<expected<ApprovalAnswer, std::string>>>();
    CancelToken settled;
    auto call = std::make_shared<HostCall>(
        gate_policy.name,
        [answer, name = gate_policy.name](PyObject *future) -> expected<HostResult, std::string> {
            Ref value = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
            if (!value)
                return unexpected(
                    fmt::format("the approver of policy `{}` raised {}", name, raised_text()));
            *answer = read_approval(value.get(), name);
            return HostResult{std::string(), std::nullopt};
        });
    std::optional<std::string> unanswered;
    bool started = false;
    {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(node, std::string(EXITING)));
        Ref request = request_dict(record, texts);
        Ref name = request ? str(gate_policy.name) : Ref();
        Ref future;
        if (name && PyObject_HasAttrString(dispatcher_.get(), "approve") == 1)
            future = Ref::steal(
                PyObject_CallMethod(dispatcher_.get(), "approve", "OO", name.get(), request.get()));
        else if (name)
            future = Ref::borrow(Py_None);
        if (!future)
            unanswered = fmt::format("the approver of policy `{}` could not be started: {}",
                                     gate_policy.name, raised_text());
        else if (future.get() == Py_None)
            // Where a run that may wait would park for an approval from another process.
            unanswered = fmt::format("policy `{}` has no approver in this process; serve one "
                                     "with Dispatcher.add_approver",
                                     gate_policy.name);
        else if (auto attached = attach_future(std::move(future), gate_policy.name, settled, call);
                 !attached)
            unanswered = std::move(attached).error();
        else
            started = true;
    }
    if (started) {
        CallResult done = co_await host_call(std::move(call), std::move(settled));
        if (!done)
            unanswered = std::move(done).error();
        else if (!*answer)
            unanswered =
                fmt::format("the approver of policy `{}` gave no answer", gate_policy.name);
        else if (!**answer)
            unanswered = (**answer).error();
    }
    Verdict verdict = Verdict::pass();
    if (unanswered) {
        record.identity = std::string(NOBODY);
        record.reason = *unanswered;
        verdict = Verdict::fail(*unanswered);
    } else {
        std::string why;
        if (!judge_answer(***answer, gate_policy, record, why))
            verdict = Verdict::fail(std::move(why));
    }
    // The record goes where the run keeps its outputs, and the evidence, signed by the run, is
    // bound to its digest: the person's signature stands beside the run's.
    const std::string text = approval_record_text(record);
    const Digest kept = Digest::of(std::string_view(text));
    if (keep_output_) {
        Condensate condensate{SchemaId{std::string(APPROVAL_SCHEMA), 1},
                              Payload::inline_value(cbor::Value::null()),
                              kept,
                              0,
                              false,
                              SlicerId{std::string(APPROVAL_SCHEMA), 1}};
        if (auto stored = keep_output_(condensate, text); !stored)
            co_return unexpected(runner_error(
                node, fmt::format("the approval could not be kept: {}", stored.error())));
    }
    auto evidence = assemble_evidence(
        std::move(verdict), CheckerId{gate_policy.name, gate_policy.major},
        std::span<const Digest>(&kept, 1), EvidenceKind::human(record.identity), signer_);
    if (!evidence)
        co_return unexpected(runner_error(
            node, fmt::format("the approval could not be signed: {}", evidence.error().message())));
    co_return *std::move(evidence);
}

void PythonRunner::close_interpreters() {
    worker_pool_.close_interpreters();
}

void PythonRunner::show_output(std::shared_ptr<sandbox::ToolOutput> output) {
    worker_pool_.show_output(std::move(output));
}

std::optional<InterpreterStats> PythonRunner::interpreter_stats() const {
    auto pool = worker_pool_.created();
    if (!pool)
        return std::nullopt;
    // Kept between runs, the pool counts every run's calls: this run's are its own tally.
    const sandbox::PoolStats stats =
        worker_pool_.kept() ? worker_pool_.tally().stats() : pool->stats();
    InterpreterStats out{std::max<std::uint64_t>(pool->size(), 1),
                         stats.warm,
                         stats.cold,
                         stats.started,
                         stats.retired,
                         worker_pool_.kept() ? worker_pool_.tally().reused() : 0,
                         {}};
    const auto &host = pool->config().host;
    for (auto kind : {sandbox::LimitKind::WallClock, sandbox::LimitKind::Memory,
                      sandbox::LimitKind::ProcessCount, sandbox::LimitKind::CpuTime})
        if (!host.applies(kind))
            out.unlimited.emplace_back(sandbox::display_text(kind));
    return out;
}

} // namespace qm::py
