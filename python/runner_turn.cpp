// python/runner_turn.cpp: a reasoner's turn: its request, and its answer taken or refused.
#include "python/runner.h"
#include "python/runner_detail.h"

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

using namespace runner_detail;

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

namespace runner_detail {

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

} // namespace runner_detail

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
    TracedSpan turn_span = trace_ ? traced_turn(request.step, name, turn) : TracedSpan();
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
    if (done && done->usage)
        turn_span.turn_ended(done->usage->tokens_in, done->usage->tokens_out, nullptr);
    else
        turn_span.turn_ended(0, 0, done ? nullptr : &done.error());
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

} // namespace qm::py
