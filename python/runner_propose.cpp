// python/runner_propose.cpp: a step's own call: its tool's signature and grant templates, filled.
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

namespace runner_detail {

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

} // namespace runner_detail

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

namespace runner_detail {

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
              const std::map<std::string, std::string> *non_text) {
    Ref object = tool_object(dispatcher, tool);
    std::vector<std::pair<std::string, std::string>> templates;
    std::vector<std::string> declared;
    if (!object || !read_requests(object.get(), templates, declared))
        return unexpected(raised_text());
    return filled_requests(templates, declared, tool, args, reasoner, grants, non_text);
}

} // namespace runner_detail

namespace runner_detail {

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

} // namespace runner_detail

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

namespace runner_detail {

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

} // namespace runner_detail

} // namespace qm::py
