// python/reasoner.cpp: a served reasoner's answer, its proposal, the turns kept for the next
// request and the attempt a call is told of.
#include "python/reasoner.h"

#include "python/isolate.h"
#include "python/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qm::py {
namespace {

// The UTF-8 text of a str; nothing (no error set) for any other object.
std::optional<std::string> text_if_str(PyObject *o) {
    // A str whose text cannot be read is left to str_text. Anything else returns nothing and
    // leaves no Python error behind.
    if (!PyUnicode_Check(o))
        return std::nullopt;
    return str_text(o);
}

// How deep a proposed argument's lists and objects may nest.
constexpr int MAX_ARGUMENT_DEPTH = 64;

// A proposed call's argument value, a JSON value: a str, an int (64 bits), a finite float, a
// bool, None, a list or tuple of such values, or a dict of str keys to them; nothing (no error
// set) for anything else. Each item is read through its own reference (reading a list's items
// may run Python code).
std::optional<cbor::Value> argument_of(PyObject *value, int depth = 0) {
    // Bool is tested before int because Python's bool is a subclass of int, so True would
    // otherwise be read as the integer 1.
    if (auto text = text_if_str(value))
        return cbor::Value::text(std::move(*text));
    if (value == Py_None)
        return cbor::Value::null();
    if (PyBool_Check(value))
        return cbor::Value::boolean(value == Py_True);
    if (PyLong_Check(value)) {
        int overflow = 0;
        // An int outside 64 bits sets overflow, so 2**63 is refused. The -1 test also catches an
        // int subclass whose conversion raised.
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        return cbor::Value::integer(static_cast<std::int64_t>(n));
    }
    if (PyFloat_Check(value)) {
        // NaN and both infinities are refused because JSON has no form for them.
        const double d = PyFloat_AsDouble(value);
        if (!std::isfinite(d)) {
            PyErr_Clear();
            return std::nullopt;
        }
        return cbor::Value::floating(d);
    }
    // The depth limit applies only to containers, so a scalar nested at any depth is read. The
    // outermost list is at depth 0, and a list nested 65 deep is refused.
    if (depth >= MAX_ARGUMENT_DEPTH)
        return std::nullopt;
    if (PyList_Check(value) || PyTuple_Check(value)) {
        cbor::Array items;
        // The size is read once. If running Python code shrinks the list, a later fetch fails, its
        // null item is refused, and its error is cleared. Tuples become CBOR arrays like lists do.
        const Py_ssize_t n = PySequence_Size(value);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = Ref::steal(PySequence_GetItem(value, i));
            auto read = item ? argument_of(item.get(), depth + 1) : std::nullopt;
            if (!read) {
                PyErr_Clear();
                return std::nullopt;
            }
            items.push_back(*std::move(read));
        }
        return cbor::Value::array(std::move(items));
    }
    if (!PyDict_Check(value))
        return std::nullopt;
    // The items are copied into a list first, and that list keeps each pair alive while nested
    // values are read. A single key that is not a str refuses the whole dict.
    Ref pairs = Ref::steal(PyDict_Items(value));
    if (!pairs) {
        PyErr_Clear();
        return std::nullopt;
    }
    cbor::Map entries;
    const Py_ssize_t n = PyList_Size(pairs.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GetItem(pairs.get(), i); // borrowed, held by `pairs`
        auto key = text_if_str(PyTuple_GetItem(pair, 0));
        auto read = key ? argument_of(PyTuple_GetItem(pair, 1), depth + 1) : std::nullopt;
        if (!read) {
            PyErr_Clear();
            return std::nullopt;
        }
        entries.emplace_back(cbor::Value::text(std::move(*key)), *std::move(read));
    }
    return cbor::Value::map(std::move(entries));
}

// The call an item of a reasoner's list stands for, or the message of what is wrong with it.
expected<ToolCall, std::string> call_of(PyObject *item, std::string_view reasoner,
                                        Py_ssize_t index) {
    // The index counts from zero and the message counts from one, so the first item is reported as
    // "call 1".
    const auto wrong = [&](std::string what) {
        return unexpected(fmt::format("reasoner `{}` proposed, as call {}, {}; a reasoner proposes "
                                      "each call as a quillmarsh.ToolCall(name, arguments)",
                                      reasoner, index + 1, what));
    };
    // The attribute names, made once for the process (under the GIL).
    static PyObject *name_key = nullptr;
    // The two keys are created lazily and kept for the process. If either creation fails, the one
    // still null is made again on the next call.
    static PyObject *arguments_key = nullptr;
    if (!name_key)
        name_key = PyUnicode_InternFromString("name");
    if (name_key && !arguments_key)
        arguments_key = PyUnicode_InternFromString("arguments");
    if (!arguments_key) {
        PyErr_Clear();
        return unexpected(
            fmt::format("reasoner `{}` returned calls that cannot be read", reasoner));
    }
    // The arguments attribute is looked up only when a name was found. A missing attribute of
    // either kind gives a message naming the item's type, for example "as call 1, a dict".
    Ref name = Ref::steal(PyObject_GetAttr(item, name_key));
    Ref arguments = name ? Ref::steal(PyObject_GetAttr(item, arguments_key)) : Ref();
    if (!arguments) {
        PyErr_Clear();
        return wrong(fmt::format("a {}", type_name(item)));
    }
    // The name must be a str; a ToolCall named 3 is reported as "a call whose name is a int".
    auto tool = text_if_str(name.get());
    if (!tool)
        return wrong(fmt::format("a call whose name is a {}", type_name(name.get())));
    cbor::Map args;
    // One argument, taken by its own references (reading a list's items may run Python code).
    const auto add = [&](PyObject *key, PyObject *value) -> std::optional<std::string> {
        auto key_text = key ? text_if_str(key) : std::nullopt;
        if (!key_text) {
            PyErr_Clear();
            return fmt::format("a call to `{}` with an argument name that is a {}", *tool,
                               key ? type_name(key) : "nothing");
        }
        auto argument = value ? argument_of(value) : std::nullopt;
        if (!argument)
            return fmt::format("a call to `{}` whose argument `{}` is a {} that is not a JSON "
                               "value (a str, an int of 64 bits, a finite float, a bool, None, "
                               "or a list or a dict of str keys of those)",
                               *tool, *key_text, value ? type_name(value) : "nothing");
        auto same = std::find_if(args.begin(), args.end(), [&](const auto &entry) {
            return entry.first.as_text() == *key_text;
        });
        if (same != args.end())
            same->second = std::move(*argument);
        else
            args.emplace_back(cbor::Value::text(std::move(*key_text)), std::move(*argument));
        return std::nullopt;
    };
    // The key and value are held by their own references across `add`, because reading them may
    // run Python code.
    if (PyDict_CheckExact(arguments.get())) {
        // A plain dict (what ToolCall keeps) is read in place, without a list of its items.
        args.reserve(static_cast<std::size_t>(PyDict_Size(arguments.get())));
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        for (Py_ssize_t at = 0; PyDict_Next(arguments.get(), &at, &key, &value);) {
            Ref held_key = Ref::borrow(key);
            Ref held_value = Ref::borrow(value);
            if (auto failure = add(held_key.get(), held_value.get()))
                return wrong(std::move(*failure));
        }
    } else if (arguments.get() != Py_None) {
        // A dict subclass is read through PyDict_Items, which bypasses any overridden items(). Any
        // other mapping is read through its items(). Arguments that are None give an empty map.
        Ref items = PyDict_Check(arguments.get()) ? Ref::steal(PyDict_Items(arguments.get()))
                                                  : Ref::steal(PyMapping_Items(arguments.get()));
        if (!items) {
            PyErr_Clear();
            return wrong(fmt::format("a call to `{}` whose arguments are a {}, not a mapping",
                                     *tool, type_name(arguments.get())));
        }
        const Py_ssize_t n = PyList_Size(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The pair is borrowed from `items`, which keeps it alive for the loop.
            PyObject *pair = PyList_GetItem(items.get(), i); // borrowed
            if (auto failure = add(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1)))
                return wrong(std::move(*failure));
        }
    }
    // The arguments are always a CBOR map, empty when no arguments were given or they were None.
    return ToolCall{std::move(*tool), cbor::Value::map(std::move(args))};
}

} // namespace

// A str is an answer with no calls, and a list or tuple is calls with no answer. An empty list
// gives an answer with neither text nor calls. Anything else is refused with its type named.
expected<ReasonerAnswer, std::string> read_reasoner_answer(PyObject *value, std::string_view name) {
    ReasonerAnswer answer;
    if (auto text = text_if_str(value)) {
        answer.text = std::move(*text);
        return answer;
    }
    if (!PyList_Check(value) && !PyTuple_Check(value))
        return unexpected(fmt::format("reasoner `{}` returned a {}, and a reasoner returns the "
                                      "step's answer as a str or its calls as a list of "
                                      "quillmarsh.ToolCall",
                                      name, type_name(value)));
    const Py_ssize_t n = PySequence_Size(value);
    // The clamp keeps a failed size of -1 from turning into a huge reservation.
    answer.calls.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(value, i));
        if (!item) {
            PyErr_Clear();
            return unexpected(
                fmt::format("reasoner `{}` returned calls that cannot be read", name));
        }
        // The first bad item ends the read, and none of the calls read before it are returned.
        auto call = call_of(item.get(), name, i);
        if (!call)
            return unexpected(std::move(call).error());
        answer.calls.push_back(*std::move(call));
    }
    return answer;
}

// The payload holds three entries, node, turn and answer, with a null answer when the reasoner
// proposed calls. The static digest is computed once, and its initialization is thread-safe.
Proposal reasoner_proposal(std::string model, NodeId node, std::uint32_t turn,
                           ReasonerAnswer answer, GrantSet requests) {
    // The same for every proposal a reasoner makes, so hashed once.
    static const Digest kind_digest = Digest::of(REASONER_KIND);
    cbor::Map payload;
    payload.reserve(3);
    payload.emplace_back(cbor::Value::text("node"), cbor::Value::integer(node));
    payload.emplace_back(cbor::Value::text("turn"), cbor::Value::integer(turn));
    payload.emplace_back(cbor::Value::text("answer"),
                         answer.text ? cbor::Value::text(std::move(*answer.text))
                                     : cbor::Value::null());
    return Proposal{
        .intent = {std::string(REASONER_KIND), cbor::Value::map(std::move(payload))},
        .calls = std::move(answer.calls),
        .requests = std::move(requests),
        .origin = {std::move(model), {}, kind_digest},
    };
}

// Text comes back only for a reasoner proposal with no calls whose payload has a text "answer". A
// null answer, a foreign kind or any calls give nothing.
std::optional<std::string> proposal_answer(const Proposal &proposal) {
    if (proposal.intent.kind != REASONER_KIND || !proposal.calls.empty() ||
        !proposal.intent.payload.is(cbor::Kind::Map))
        return std::nullopt;
    for (const auto &[key, value] : proposal.intent.payload.as_map())
        if (key.is(cbor::Kind::Text) && key.as_text() == "answer" && value.is(cbor::Kind::Text))
            return value.as_text();
    return std::nullopt;
}

// Turns are kept separately for each series. A record extends the last turn when its number
// matches the attempt's, so two records for turn 2 in a row give one turn with both sets of calls
// and results appended. The answer is overwritten only when this proposal carries one.
void TurnHistory::record(const Attempt &attempt, const Proposal &proposal,
                         std::span<const std::string> results) {
    std::lock_guard guard(mutex_);
    auto &turns = turns_[attempt.series];
    // Only the last turn is compared, so returning to a lower number after a higher one starts a
    // new record with a number that repeats.
    if (turns.empty() || turns.back().number != attempt.number)
        turns.push_back(TurnRecord{attempt.number, {}, {}, {}});
    TurnRecord &turn = turns.back();
    turn.calls.insert(turn.calls.end(), proposal.calls.begin(), proposal.calls.end());
    turn.results.insert(turn.results.end(), results.begin(), results.end());
    if (auto answer = proposal_answer(proposal))
        turn.answer = std::move(answer);
}

// Only turns numbered strictly below the attempt's are returned; attempt 3 sees turns 1 and 2.
// They are copied under the lock so the caller can use them after it is released.
std::vector<TurnRecord> TurnHistory::before(const Attempt &attempt) const {
    std::lock_guard guard(mutex_);
    std::vector<TurnRecord> out;
    if (auto found = turns_.find(attempt.series); found != turns_.end())
        for (const TurnRecord &turn : found->second)
            if (turn.number < attempt.number)
                out.push_back(turn);
    return out;
}

namespace {

// A null value means a failed Python creation, and it returns false with that error still set. The
// dict takes its own reference, so the Ref can then be dropped.
bool set(PyObject *dict, const char *key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// A proposed argument as the Python value it was read from (a JSON value).
Ref argument_value(const cbor::Value &value) {
    // Arrays come back as lists, so a tuple that was read in earlier returns as a list. Null and
    // every other kind become None.
    switch (value.kind()) {
    case cbor::Kind::Text:
        return str(value.as_text());
    case cbor::Kind::Integer:
        return Ref::steal(PyLong_FromLongLong(static_cast<long long>(value.as_int())));
    case cbor::Kind::Float:
        return Ref::steal(PyFloat_FromDouble(value.as_float()));
    case cbor::Kind::Bool:
        return Ref::steal(PyBool_FromLong(value.as_bool() ? 1 : 0));
    case cbor::Kind::Array: {
        Ref list = Ref::steal(PyList_New(0));
        if (!list)
            return {};
        for (const cbor::Value &item : value.as_array()) {
            Ref made = argument_value(item);
            if (!made || PyList_Append(list.get(), made.get()) < 0)
                return {};
        }
        return list;
    }
    case cbor::Kind::Map: {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict)
            return {};
        for (const auto &[key, item] : value.as_map()) {
            // Keys that are not text are skipped here, not refused.
            if (!key.is(cbor::Kind::Text))
                continue;
            Ref made = argument_value(item);
            if (!made || PyDict_SetItemString(dict.get(), key.as_text().c_str(), made.get()) < 0)
                return {};
        }
        return dict;
    }
    default:
        return Ref::steal(Py_NewRef(Py_None));
    }
}

} // namespace

// Arguments that are not a map give an empty dict. Null is returned only on a Python error.
Ref arguments_dict(const cbor::Value &args) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !args.is(cbor::Kind::Map))
        return dict;
    for (const auto &[key, value] : args.as_map()) {
        if (!key.is(cbor::Kind::Text))
            continue;
        Ref item = argument_value(value);
        if (!item || PyDict_SetItemString(dict.get(), key.as_text().c_str(), item.get()) < 0)
            return {};
    }
    return dict;
}

// Each turn becomes a dict of turn, calls, answer, verdict and reason. Results are paired with
// calls by position, and a call beyond the recorded results gets "".
Ref history_list(std::span<const TurnRecord> turns, const Attempt &attempt) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return {};
    for (const TurnRecord &turn : turns) {
        Ref calls = Ref::steal(PyList_New(0));
        if (!calls)
            return {};
        for (std::size_t i = 0; i < turn.calls.size(); ++i) {
            Ref call = Ref::steal(PyDict_New());
            if (!call || !set(call.get(), "name", str(turn.calls[i].tool)) ||
                !set(call.get(), "arguments", arguments_dict(turn.calls[i].args)) ||
                !set(call.get(), "result",
                     str(i < turn.results.size() ? turn.results[i] : std::string())) ||
                PyList_Append(calls.get(), call.get()) < 0)
                return {};
        }
        // Turn 1 reads earlier[0]. A turn numbered 0 wraps the index to the largest size_t, which
        // fails the bound and falls back to empty strings, as any turn without an earlier entry
        // does.
        const std::size_t index = turn.number - 1;
        const Attempt::Ended ended =
            index < attempt.earlier.size() ? attempt.earlier[index] : Attempt::Ended{"", ""};
        Ref entry = Ref::steal(PyDict_New());
        if (!entry || !set(entry.get(), "turn", Ref::steal(PyLong_FromUnsignedLong(turn.number))) ||
            !set(entry.get(), "calls", std::move(calls)) ||
            !set(entry.get(), "answer",
                 turn.answer ? str(*turn.answer) : Ref::steal(Py_NewRef(Py_None))) ||
            !set(entry.get(), "verdict", str(ended.verdict)) ||
            !set(entry.get(), "reason", str(ended.reason)) ||
            PyList_Append(list.get(), entry.get()) < 0)
            return {};
    }
    return list;
}

Ref reasoning_module() {
    Ref module = Ref::steal(PyImport_ImportModule("quillmarsh._reasoning"));
    // Only an ImportError is cleared, so null with no error set means the module is absent. Any
    // other exception stays set for the caller.
    if (!module && PyErr_ExceptionMatches(PyExc_ImportError))
        PyErr_Clear();
    return module;
}

Ref call_metered(PyObject *fn, PyObject *argument, const Attempt *attempt, std::uint64_t &tokens_in,
                 std::uint64_t &tokens_out) {
    Ref module = reasoning_module();
    if (!module) {
        if (PyErr_Occurred())
            return {};
        // Without the module, fn(argument) is called directly and the token counters are left as
        // they were.
        return Ref::steal(PyObject_CallFunctionObjArgs(fn, argument, nullptr));
    }
    Ref context = attempt_object(attempt);
    Ref result = context ? Ref::steal(PyObject_CallMethod(module.get(), "call_metered", "OOO", fn,
                                                          argument, context.get()))
                         : Ref();
    PyObject *answer = nullptr;
    unsigned long long in = 0;
    unsigned long long out = 0;
    // The module's call_metered must return a tuple of an answer and two unsigned counts. Any
    // other shape leaves the error raised by PyArg_ParseTuple.
    if (!result || !PyArg_ParseTuple(result.get(), "OKK", &answer, &in, &out))
        return {};
    const auto sum = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t total = 0;
        // The sum saturates rather than wrapping: a total of 2^64-1 plus 1 stays at 2^64-1.
        return __builtin_add_overflow(a, b, &total) ? ~std::uint64_t{0} : total;
    };
    tokens_in = sum(tokens_in, in);
    tokens_out = sum(tokens_out, out);
    // The answer is borrowed from the result tuple, so it takes its own reference before `result`
    // is released.
    return Ref::borrow(answer);
}

// A null attempt gives None. Otherwise the result is quillmarsh._usage.Attempt(number, the reasons
// of the earlier attempts in order).
Ref attempt_object(const Attempt *attempt) {
    if (!attempt)
        return Ref::steal(Py_NewRef(Py_None));
    Ref reasons = Ref::steal(PyList_New(0));
    if (!reasons)
        return {};
    for (const Attempt::Ended &ended : attempt->earlier) {
        Ref reason = str(ended.reason);
        if (!reason || PyList_Append(reasons.get(), reason.get()) < 0)
            return {};
    }
    Ref usage = Ref::steal(PyImport_ImportModule("quillmarsh._usage"));
    Ref type = usage ? Ref::steal(PyObject_GetAttrString(usage.get(), "Attempt")) : Ref();
    if (!type)
        return {};
    return Ref::steal(PyObject_CallFunction(
        type.get(), "kO", static_cast<unsigned long>(attempt->number), reasons.get()));
}

// Calls are joined as tool(key=value, ...). Text values are quoted and escaped by fmt's debug
// format, text items of arrays are quoted one by one, and all other values use json_text. For
// example, search with {q: "cats", n: 2} gives search(q="cats", n=2).
std::string calls_text(std::span<const ToolCall> calls) {
    std::string out;
    for (const ToolCall &call : calls) {
        if (!out.empty())
            out += ", ";
        out += call.tool + "(";
        bool first = true;
        // Arguments that are not a map print as an empty pair of parentheses, and keys that are
        // not text print as "?".
        if (call.args.is(cbor::Kind::Map))
            for (const auto &[key, value] : call.args.as_map()) {
                if (!first)
                    out += ", ";
                first = false;
                out += key.is(cbor::Kind::Text) ? key.as_text() : std::string("?");
                out += "=";
                if (value.is(cbor::Kind::Text)) {
                    out += fmt::format("{:?}", value.as_text());
                } else if (value.is(cbor::Kind::Array)) {
                    std::vector<std::string> items;
                    for (const cbor::Value &item : value.as_array())
                        items.push_back(item.is(cbor::Kind::Text)
                                            ? fmt::format("{:?}", item.as_text())
                                            : json_text(item));
                    out += fmt::format("[{}]", fmt::join(items, ", "));
                } else {
                    out += json_text(value);
                }
            }
        out += ")";
    }
    return out;
}

} // namespace qm::py
