// python/args.cpp: argument extraction and conversion, and the value parsers, with their exact
// error texts.
#include "python/args.h"

#include "core/grant_atom.h"
#include "core/json.h"
#include "core/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace qm::py {

void set_error(PyObject *type, std::string_view message) {
    // Decoded with "replace", so a message holding invalid UTF-8 still becomes text. If the str
    // cannot be made, the error from that attempt is left set in its place.
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (text)
        PyErr_SetObject(type, text.get());
}

// The UTF-8 text of a str, or a TypeError naming `what`. Needs the GIL.
bool text_of(PyObject *o, const char *what, std::string &out) {
    if (!PyUnicode_Check(o)) {
        set_error(PyExc_TypeError, fmt::format("`{}` must be a str, not {}", what, type_name(o)));
        return false;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    // Null when the str holds lone surrogates; the encoding error is already set.
    if (!utf8)
        return false;
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

std::string type_name(PyObject *o) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
    // Falls back to "object" with the error cleared, so a message about a bad argument can still
    // be built.
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (!utf8) {
        PyErr_Clear();
        return "object";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

bool parse_args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                std::span<PyObject *> slots) {
    const std::size_t count = sig.names.size();
    const auto *names = sig.names.begin();
    // Slots are cleared first, so a null slot afterwards means the argument was not given.
    for (auto &slot : slots)
        slot = nullptr;
    const auto given = static_cast<std::size_t>(nargs);
    // Too many positional arguments are refused before any slot is filled, with the message worded
    // for none, one or several allowed.
    if (given > sig.positional) {
        if (sig.positional == 0)
            PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", sig.function);
        else
            PyErr_Format(PyExc_TypeError,
                         "%s() takes at most %zu positional argument%s (%zu given)", sig.function,
                         sig.positional, sig.positional == 1 ? "" : "s", given);
        return false;
    }
    for (std::size_t i = 0; i < given; ++i)
        slots[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GetItem(kwnames, k);
        std::size_t i = 0;
        for (; i < count; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0)
                break;
        if (i == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         sig.function, key);
            return false;
        }
        // A keyword that names a slot already filled, by position or by an earlier keyword, is
        // refused. For the names ("seed", "digest"), f(s, seed=x) fails with multiple values for
        // 'seed'.
        if (slots[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         sig.function, names[i]);
            return false;
        }
        // In the vectorcall layout the keyword values follow the positional ones, in the order of
        // kwnames.
        slots[i] = args[nargs + k];
    }
    // Only the first `required` names are checked, since required parameters come first; later
    // slots may stay null.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (!slots[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", sig.function,
                         names[i]);
            return false;
        }
    }
    return true;
}

bool parse_call(const Signature &sig, PyObject *args, PyObject *kwargs,
                std::span<PyObject *> slots) {
    // Rebuilds the vectorcall layout: the positional items, then the dict's values in the same
    // order as the names placed in kwnames, so parse_args can match them.
    std::vector<PyObject *> flat;
    const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        flat.push_back(PyTuple_GetItem(args, i));
    Ref kwnames;
    if (kwargs && PyDict_Size(kwargs) > 0) {
        kwnames = Ref::steal(PyTuple_New(PyDict_Size(kwargs)));
        if (!kwnames)
            return false;
        Py_ssize_t pos = 0, k = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SetItem steals a reference while the dict keeps its own, so the key takes
            // one more.
            Py_INCREF(key);
            PyTuple_SetItem(kwnames.get(), k++, key);
            flat.push_back(value);
        }
    }
    return parse_args(sig, flat.data(), nargs, kwnames.get(), slots);
}

bool no_args(const char *function, Py_ssize_t nargs, PyObject *kwargs) {
    if (nargs > 0 || (kwargs && PyDict_Size(kwargs) > 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", function);
        return false;
    }
    return true;
}

namespace {

// "f() argument 'x'" or "f() argument 'x' item 2".
std::string label(Arg arg) {
    // An item of -1 means the whole argument rather than one item of it.
    if (arg.item < 0)
        return fmt::format("{}() argument '{}'", arg.function, arg.name);
    return fmt::format("{}() argument '{}' item {}", arg.function, arg.name, arg.item);
}

bool wrong_type(PyObject *o, Arg arg, const char *expected) {
    set_error(PyExc_TypeError,
              fmt::format("{} must be {}, not {}", label(arg), expected, type_name(o)));
    return false;
}

bool out_of_range(Arg arg, int bits) {
    set_error(PyExc_OverflowError,
              fmt::format("{} is out of range for an unsigned {}-bit integer", label(arg), bits));
    return false;
}

// An integer no larger than `max`: an int, or an integer-like object whose `__index__` gives one
// (a bool is refused). `__index__` is Python code; whatever it raises is passed on.
bool to_unsigned(PyObject *o, Arg arg, unsigned long long max, int bits, unsigned long long &out) {
    // A bool is an int subclass in Python, so it is refused explicitly; anything without __index__
    // is a TypeError.
    if (PyBool_Check(o) || !PyIndex_Check(o))
        return wrong_type(o, arg, "int");
    Ref number = PyLong_Check(o) ? Ref::borrow(o) : Ref::steal(PyNumber_Index(o));
    if (!number)
        return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(number.get());
    // -1 doubles as the error return, so only -1 with an error set counts as a failure. Negative
    // values and values above 64 bits both end here, and their error is replaced by this module's
    // OverflowError.
    const bool failed = v == static_cast<unsigned long long>(-1) && PyErr_Occurred();
    if (failed)
        PyErr_Clear();
    // For a uint8 (max 255, 8 bits), 256 reports "out of range for an unsigned 8-bit integer".
    if (failed || v > max)
        return out_of_range(arg, bits);
    out = v;
    return true;
}

template <class T> bool to_width(PyObject *o, Arg arg, T &out) {
    unsigned long long v = 0;
    // The maximum and the bit count come from T: 65535 and 16 for std::uint16_t.
    if (!to_unsigned(o, arg, std::numeric_limits<T>::max(), std::numeric_limits<T>::digits, v))
        return false;
    out = static_cast<T>(v);
    return true;
}

} // namespace

bool to_str(PyObject *o, Arg arg, std::string &out) {
    if (!PyUnicode_Check(o))
        return wrong_type(o, arg, "str");
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (!utf8)
        return false; // lone surrogates: UnicodeEncodeError is already set
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

bool to_path(PyObject *o, Arg arg, std::string &out) {
    // Checked up front, so a wrong type gets this module's message naming the argument.
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyObject_HasAttrString(o, "__fspath__"))
        return wrong_type(o, arg, "str, bytes or os.PathLike");
    Ref given = Ref::steal(PyOS_FSPath(o));
    if (!given)
        return false;
    // PyOS_FSPath gives a str or bytes. A str is encoded with the file system's encoding, and
    // bytes are taken as they are.
    Ref bytes = PyBytes_Check(given.get()) ? std::move(given)
                                           : Ref::steal(PyUnicode_EncodeFSDefault(given.get()));
    if (!bytes)
        return false;
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0)
        return false;
    out.assign(data, static_cast<std::size_t>(size));
    // The check comes after the copy, so `out` holds the bytes even when a zero byte makes the
    // call fail with ValueError.
    if (out.find('\0') != std::string::npos)
        return value_error("embedded null byte");
    return true;
}

bool to_fs_path(PyObject *o, Arg arg, std::string &out) {
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyObject_HasAttrString(o, "__fspath__"))
        return wrong_type(o, arg, "str or os.PathLike");
    Ref path = Ref::steal(PyOS_FSPath(o));
    if (!path)
        return false;
    // A bytes path keeps its bytes as they are; a str goes on to to_path, which encodes it.
    if (PyBytes_Check(path.get())) {
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(path.get(), &data, &size) < 0)
            return false;
        out.assign(data, static_cast<std::size_t>(size));
        if (out.find('\0') != std::string::npos)
            return value_error("embedded null byte");
        return true;
    }
    return to_path(path.get(), arg, out);
}

bool to_bool(PyObject *o, Arg arg, bool &out) {
    if (!PyBool_Check(o))
        return wrong_type(o, arg, "bool");
    // Only True and False pass; 0 and 1 are refused as not bool.
    out = o == Py_True;
    return true;
}

bool to_u8(PyObject *o, Arg arg, std::uint8_t &out) {
    return to_width(o, arg, out);
}
bool to_u16(PyObject *o, Arg arg, std::uint16_t &out) {
    return to_width(o, arg, out);
}
bool to_u32(PyObject *o, Arg arg, std::uint32_t &out) {
    return to_width(o, arg, out);
}
bool to_u64(PyObject *o, Arg arg, std::uint64_t &out) {
    return to_width(o, arg, out);
}

namespace detail {
bool refuse_str_sequence(PyObject *o, Arg arg) {
    // A str is itself a sequence of one-character strs, so it gets its own refusal before the
    // general sequence check.
    if (PyUnicode_Check(o)) {
        set_error(PyExc_TypeError, fmt::format("{}: Can't extract `str` to `Vec`", label(arg)));
        return false;
    }
    if (!PySequence_Check(o))
        return wrong_type(o, arg, "a sequence");
    return true;
}

bool same_items(PyObject *list, PyObject *snapshot) {
    const Py_ssize_t size = PyTuple_Size(snapshot);
    if (PyList_Size(list) != size)
        return false;
    // Items are compared by identity, not equality, so an item replaced by an equal object still
    // counts as a change.
    for (Py_ssize_t i = 0; i < size; ++i)
        if (PyList_GetItem(list, i) != PyTuple_GetItem(snapshot, i))
            return false;
    return true;
}

bool changed_during_conversion(Arg arg) {
    set_error(PyExc_RuntimeError, fmt::format("{} changed while it was being read", label(arg)));
    return false;
}
} // namespace detail

bool to_str_list(PyObject *o, Arg arg, std::vector<std::string> &out) {
    // `out` is cleared first. On failure it holds the items converted before the failing one, and
    // each item's errors name its index through arg.at.
    out.clear();
    return for_each_item(o, arg, [&](PyObject *item, std::size_t i) {
        std::string text;
        if (!to_str(item, arg.at(static_cast<std::ptrdiff_t>(i)), text))
            return false;
        out.push_back(std::move(text));
        return true;
    });
}

bool to_u32_list(PyObject *o, Arg arg, std::vector<std::uint32_t> &out) {
    out.clear();
    return for_each_item(o, arg, [&](PyObject *item, std::size_t i) {
        std::uint32_t v = 0;
        if (!to_u32(item, arg.at(static_cast<std::ptrdiff_t>(i)), v))
            return false;
        out.push_back(v);
        return true;
    });
}

bool to_instance(PyObject *o, Arg arg, PyTypeObject *type, const char *type_name, PyObject *&out) {
    if (!type)
        return false;
    if (!PyObject_TypeCheck(o, type))
        return wrong_type(o, arg, type_name);
    out = o;
    return true;
}

bool to_tuple(PyObject *o, Arg arg, std::size_t size, std::vector<PyObject *> &out) {
    if (!PyTuple_Check(o))
        return wrong_type(o, arg, "tuple");
    const auto found = static_cast<std::size_t>(PyTuple_Size(o));
    // The length is checked before anything is appended, so a wrong length leaves `out` unchanged.
    // Items are added to whatever `out` already holds.
    if (found != size)
        return value_error(
            fmt::format("expected tuple of length {}, but got tuple of length {}", size, found));
    for (std::size_t i = 0; i < size; ++i)
        out.push_back(PyTuple_GetItem(o, static_cast<Py_ssize_t>(i)));
    return true;
}

bool value_error(const std::string &message) {
    set_error(PyExc_ValueError, message);
    return false;
}

expected<nlohmann::json, std::string> parse_input_schema(std::string_view text) {
    // The JSON parser's own error message is kept after the fixed prefix.
    auto schema = json::parse(text);
    if (!schema)
        return unexpected(
            fmt::format("the input schema is not JSON: {}", schema.error().message()));
    return std::move(*schema);
}

expected<PricingDate, std::string> parse_date(std::uint16_t year, std::uint8_t month,
                                              std::uint8_t day) {
    auto date = PricingDate::from_ymd(year, month, day);
    // from_ymd decides which triples are dates, and its error message is kept after the fixed
    // prefix.
    if (!date)
        return unexpected(fmt::format("that is not a date: {}", date.error().message()));
    return *date;
}

bool parse_labels(PyObject *labels, When &out) {
    static constexpr const char *LABELS_MESSAGE =
        "a route arm's labels are a string or a list of strings";
    // A str is a sequence too, so it is taken first, as a single label.
    if (PyUnicode_Check(labels)) {
        std::string text;
        // The item is already known to be a str, so this conversion fails only on lone surrogates,
        // and its empty Arg text is not used in that error.
        if (!to_str(labels, {"", ""}, text))
            return false;
        out = When::label(std::move(text));
        return true;
    }
    if (!PySequence_Check(labels))
        return value_error(LABELS_MESSAGE);
    // Making the tuple may run Python code. A TypeError from it becomes the labels ValueError,
    // while any other error is passed on.
    Ref items = Ref::steal(PySequence_Tuple(labels));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return false;
        PyErr_Clear();
        return value_error(LABELS_MESSAGE);
    }
    // The set drops repeated labels and orders them: ["b", "a", "b"] gives {"a", "b"}, and an
    // empty sequence gives an empty set.
    std::set<std::string> set;
    const Py_ssize_t size = PyTuple_Size(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PyTuple_GetItem(items.get(), i);
        if (!PyUnicode_Check(item))
            return value_error(LABELS_MESSAGE);
        std::string text;
        if (!to_str(item, {"", ""}, text))
            return false;
        set.insert(std::move(text));
    }
    out = When::any_of(std::move(set));
    return true;
}

} // namespace qm::py
