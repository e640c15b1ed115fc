// python/judge.cpp: the judge dict, the call, and the answer table.
#include "python/judge.h"

#include "python/reasoner.h"
#include "python/render.h"

#include "core/mask.h"
#include "core/text.h"

#include <fmt/format.h>

#include <csignal>

namespace qm::py {
namespace {

// The reason of an answer with a `verdict`: its `reason` when that is a str.
std::string reason_of(PyObject *answer) {
    // Falls back to "no reason given" both when the attribute lookup fails (its error is cleared
    // so none stays pending) and when `reason` is not a str; a str reason has secrets masked and
    // is made terminal-safe.
    Ref reason = Ref::steal(PyObject_GetAttrString(answer, "reason"));
    if (!reason) {
        PyErr_Clear();
        return "no reason given";
    }
    if (!PyUnicode_Check(reason.get()))
        return "no reason given";
    return terminal_safe(mask_secrets(str_text(reason.get())));
}

// A CBOR value in a compact diagnostic notation, for an inline payload that is not a text.
std::string notation(const cbor::Value &value) {
    using cbor::Kind;
    switch (value.kind()) {
    case Kind::Integer: {
        const cbor::Int n = value.as_int();
        // The magnitude is taken in unsigned 128-bit arithmetic, so negating even the most
        // negative Int cannot overflow; -5 gives magnitude 5, digits "5", then "-5".
        const bool negative = n < 0;
        unsigned __int128 magnitude =
            negative ? -static_cast<unsigned __int128>(n) : static_cast<unsigned __int128>(n);
        std::string digits;
        // A do-while so that zero still yields the single digit "0".
        do {
            digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
            magnitude /= 10;
        } while (magnitude != 0);
        return negative ? "-" + digits : digits;
    }
    // Bytes become lowercase hex between h' and ', so the bytes 0x01 0xff read h'01ff'.
    case Kind::Bytes: {
        std::string out = "h'";
        for (std::uint8_t b : value.as_bytes())
            out += fmt::format("{:02x}", b);
        return out + "'";
    }
    case Kind::Float:
        return fmt::format("{}", value.as_float());
    case Kind::Text:
        return quoted(value.as_text());
    case Kind::Bool:
        return value.as_bool() ? "true" : "false";
    case Kind::Null:
        return "null";
    // A tag prints as its number followed by its value's notation in parentheses, recursively.
    case Kind::Tag:
        return fmt::format("{}({})", value.as_tag().number, notation(value.as_tag().value()));
    case Kind::Array: {
        std::string out = "[";
        for (const cbor::Value &item : value.as_array()) {
            // Anything past the opening bracket means an item is already written, so the separator
            // goes only between items.
            if (out.size() > 1)
                out += ", ";
            out += notation(item);
        }
        return out + "]";
    }
    case Kind::Map: {
        std::string out = "{";
        for (const auto &[key, item] : value.as_map()) {
            if (out.size() > 1)
                out += ", ";
            out += notation(key) + ": " + notation(item);
        }
        return out + "}";
    }
    }
    // Reached only by a kind the switch does not list.
    return "?";
}

// Text payloads are shown as they are, with no quoting; every other kind goes through `notation`.
std::string summary_text(const cbor::Value &payload) {
    return payload.is(cbor::Kind::Text) ? payload.as_text() : notation(payload);
}

// False when the value could not be built (a null Ref) or the insertion failed, so a chain of
// calls stops at the first failure.
bool set_item(PyObject *dict, const char *key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

} // namespace

// The && chain stops at the first member that fails and returns an empty Ref, and `call_judge`
// then takes the pending Python error. A stored payload gives "summary" None plus "stored" as the
// digest's hex; an inline one gives its summary text and no "stored" key. Schema and slicer read
// "name.vN".
Ref judge_dict(const Proposal &proposal, const Condensate &condensate) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    PyObject *d = dict.get();
    const bool stored = condensate.payload.is_stored();
    const bool filled =
        set_item(d, "intent", str(proposal.intent.kind)) &&
        set_item(d, "schema",
                 str(fmt::format("{}.v{}", condensate.schema.name, condensate.schema.version))) &&
        set_item(d, "tokens", Ref::steal(PyLong_FromUnsignedLongLong(condensate.cap))) &&
        set_item(d, "lossy", Ref::borrow(condensate.lossy ? Py_True : Py_False)) &&
        set_item(d, "slicer",
                 str(fmt::format("{}.v{}", condensate.slicer.name, condensate.slicer.version))) &&
        (stored ? set_item(d, "summary", Ref::borrow(Py_None)) &&
                      set_item(d, "stored", str(condensate.payload.stored_digest().to_hex()))
                : set_item(d, "summary", str(summary_text(condensate.payload.inline_data())))) &&
        set_item(d, "digest", str(condensate.raw.to_hex()));
    if (!filled)
        return {};
    return dict;
}

// A null exception or one whose repr fails still yields an inconclusive verdict rather than an
// error.
Verdict verdict_of_raise(PyObject *exception) {
    if (!exception)
        return Verdict::inconclusive("the checker raised an exception it could not render");
    auto repr = repr_text(exception);
    return Verdict::inconclusive(mask_secrets(
        fmt::format("the checker raised {}", repr ? *repr : "an exception it could not render")));
}

// True and False are checked by identity first. An answer without a `verdict` attribute fails with
// its own text when it is a str, and otherwise is inconclusive, described by its repr.
Verdict verdict_of_answer(PyObject *answer) {
    if (answer == Py_True)
        return Verdict::pass();
    if (answer == Py_False)
        return Verdict::fail("the checker returned False");
    Ref verdict = Ref::steal(PyObject_GetAttrString(answer, "verdict"));
    if (!verdict) {
        PyErr_Clear();
        if (PyUnicode_Check(answer))
            return Verdict::fail(terminal_safe(mask_secrets(str_text(answer))));
        auto repr = repr_text(answer);
        return Verdict::inconclusive(
            mask_secrets(fmt::format("the checker returned {}, which is not a verdict",
                                     repr ? *repr : "a value it could not render")));
    }
    // The reason is read before the verdict's type is checked; `reason_of` clears its own lookup
    // errors.
    std::string reason = reason_of(answer);
    if (!PyUnicode_Check(verdict.get()))
        return Verdict::inconclusive(
            fmt::format("the verdict could not be read: TypeError: 'verdict' must be str, not {}",
                        type_name(verdict.get())));
    Py_ssize_t size = 0;
    // The conversion can fail, for example on a str holding lone surrogates; that error is taken
    // and reported as inconclusive.
    const char *utf8 = PyUnicode_AsUTF8AndSize(verdict.get(), &size);
    if (!utf8) {
        Ref error = take_exception();
        return Verdict::inconclusive(mask_secrets(
            fmt::format("the verdict could not be read: {}",
                        error ? exception_text(error.get()) : "the text could not be encoded")));
    }
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    // Matching is exact and case-sensitive: "Pass" falls through to the final inconclusive branch.
    if (text == "pass")
        return Verdict::pass();
    if (text == "fail")
        return Verdict::fail(std::move(reason));
    if (text == "inconclusive")
        return Verdict::inconclusive(std::move(reason));
    return Verdict::inconclusive(
        fmt::format("`{}` is not a verdict; it is pass, fail, or inconclusive",
                    terminal_safe(mask_secrets(text))));
}

namespace {

// The innermost active MeteredJudging on this thread; each one saves the previous pointer and
// restores it when destroyed, so nested scopes unwind in order.
thread_local MeteredJudging *metering = nullptr;

} // namespace

MeteredJudging::MeteredJudging(const Attempt *attempt_) : attempt(attempt_), outer_(metering) {
    metering = this;
}

MeteredJudging::~MeteredJudging() {
    metering = outer_;
}

Verdict call_judge(PyObject *callable, const Proposal &proposal, const Condensate &condensate) {
    Ref dict = judge_dict(proposal, condensate);
    if (!dict) {
        Ref error = take_exception();
        return Verdict::inconclusive(mask_secrets(
            fmt::format("the checker could not be given what it was to judge: {}",
                        error ? exception_text(error.get()) : "the error could not be read")));
    }
    // Inside a MeteredJudging scope the call goes through `call_metered` with that scope's attempt
    // and usage counters; otherwise the checker is called directly with the dict as its single
    // argument.
    Ref answer = metering ? call_metered(callable, dict.get(), metering->attempt,
                                         metering->usage.tokens_in, metering->usage.tokens_out)
                          : Ref::steal(PyObject_CallFunctionObjArgs(callable, dict.get(), nullptr));
    if (!answer) {
        Ref error = take_exception();
        Verdict verdict = verdict_of_raise(error.get());
        // An interrupt that reached the judge belongs to the program, not to the verdict: it is
        // raised again once the caller is back in Python. Rearmed last, so that nothing run
        // before the return consumes it.
        const bool interrupted =
            error && PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt);
        error = Ref();
        dict = Ref();
        if (interrupted)
            PyErr_SetInterruptEx(SIGINT);
        return verdict;
    }
    Verdict verdict = verdict_of_answer(answer.get());
    // Leaves no error pending once the answer has been read.
    PyErr_Clear();
    return verdict;
}

Judgement PythonJudge::judge(const Checker &, const Proposal &proposal,
                             const Condensate &condensate) const {
    // A falsy GilSection means the interpreter is exiting, so the checker is not run; the checker
    // argument itself is not used here.
    GilSection gil;
    if (!gil)
        return {Verdict::inconclusive("the interpreter is exiting, so the checker was not called"),
                {}};
    return {call_judge(callable_.get(), proposal, condensate), {}};
}

} // namespace qm::py
