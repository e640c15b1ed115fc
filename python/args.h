// python/args.h: argument extraction for the module's functions and methods, and the parsers of
// argument values; every TypeError, OverflowError and ValueError text about an argument is
// written here once.
#pragma once

#include "python/py.h"
#include "python/types.h"

#include "compile/semver.h"
#include "core/budget.h"
#include "core/decimal.h"
#include "core/isolation.h"
#include "core/pricing.h"
#include "ir/node.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::py {

// The parameters of one callable: `names` in order; the first `positional` of them may be given
// by position (the rest are keyword-only); the first `required` of them must be given.
struct Signature {
    const char *function; // as shown in messages, e.g. "parse_grant" or "FlowBuilder.step"
    std::initializer_list<const char *> names;
    std::size_t positional;
    std::size_t required;
};

// Matches vectorcall arguments against a signature. On success `slots[i]` is the borrowed
// object given for names[i], or null when it was not given. On failure a TypeError is set.
[[nodiscard]] bool parse_args(const Signature &sig, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames, std::span<PyObject *> slots);

// The slots parse_args fills for a call to `Sig`, one per parameter.
template <const Signature &Sig> using Slots = std::array<PyObject *, Sig.names.size()>;

// The head every method that changes its object shares. `self` is a Boxed<State> whose state
// has a BorrowFlag `borrow`: the arguments are matched against `Sig` first, then the state is
// taken for the change, and `body(state, slots)` runs only when both succeeded (null with the
// Python error set otherwise). The state is held until `body` returns.
template <class State, const Signature &Sig, class Body>
PyObject *call_mutating(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        Body body);

// The same for a call made with an argument tuple and a keyword dict (a type's constructor).
[[nodiscard]] bool parse_call(const Signature &sig, PyObject *args, PyObject *kwargs,
                              std::span<PyObject *> slots);

// Refuses any argument: for callables that take none.
[[nodiscard]] bool no_args(const char *function, Py_ssize_t nargs, PyObject *kwargs);

// Which argument a conversion works on, for its messages: the callable, the parameter, and the
// position of the item when converting one item of a sequence.
struct Arg {
    const char *function;
    const char *name;
    std::ptrdiff_t item = -1;

    Arg at(std::ptrdiff_t index) const { return {function, name, index}; }
};

// Conversions of one argument. Each returns false with a Python error set on failure:
// TypeError for an object of the wrong type (None included), OverflowError for an integer
// outside the unsigned width, ValueError for a tuple of the wrong length. The integer
// conversions also take integer-like objects (`__index__`), whose own errors pass through.
[[nodiscard]] bool to_str(PyObject *o, Arg arg, std::string &out);
[[nodiscard]] bool to_bool(PyObject *o, Arg arg, bool &out);
[[nodiscard]] bool to_u8(PyObject *o, Arg arg, std::uint8_t &out);
[[nodiscard]] bool to_u16(PyObject *o, Arg arg, std::uint16_t &out);
[[nodiscard]] bool to_u32(PyObject *o, Arg arg, std::uint32_t &out);
[[nodiscard]] bool to_u64(PyObject *o, Arg arg, std::uint64_t &out);
// A file-system path given as a str, bytes or an os.PathLike: `out` gets the bytes the file
// system is given.
[[nodiscard]] bool to_path(PyObject *o, Arg arg, std::string &out);
// A str, bytes or os.PathLike path, in the file system's encoding.
[[nodiscard]] bool to_fs_path(PyObject *o, Arg arg, std::string &out);
// A sequence of str (a str itself is refused) / of unsigned 32-bit ints.
[[nodiscard]] bool to_str_list(PyObject *o, Arg arg, std::vector<std::string> &out);
[[nodiscard]] bool to_u32_list(PyObject *o, Arg arg, std::vector<std::uint32_t> &out);
// An instance of `type` (borrowed into `out`).
[[nodiscard]] bool to_instance(PyObject *o, Arg arg, PyTypeObject *type, const char *type_name,
                               PyObject *&out);
// A tuple of exactly `size` items, whose borrowed items are appended to `out`.
[[nodiscard]] bool to_tuple(PyObject *o, Arg arg, std::size_t size, std::vector<PyObject *> &out);
// Calls `each(item, index)` on the items of a sequence (a str is refused); stops at the first
// false. The items stay alive for the call.
template <class F> [[nodiscard]] bool for_each_item(PyObject *o, Arg arg, F each);

// An optional argument: absent (null) or None leaves `out` empty; anything else goes through
// `convert`.
template <class T, class F>
[[nodiscard]] bool to_optional(PyObject *o, Arg arg, std::optional<T> &out, F convert) {
    out.reset();
    if (!o || o == Py_None)
        return true;
    T value{};
    if (!convert(o, arg, value))
        return false;
    out = std::move(value);
    return true;
}

// Sets ValueError with `message`; returns false.
bool value_error(const std::string &message);

// The parsers of argument values. Each gives the value or the text of the ValueError to raise.

// The parsers of texts into engine values (parse_amount, parse_profile, parse_isolation, ...)
// live beside the types they make.
// Any JSON value (blanks around it allowed, nothing else after it, at most 128 levels deep).
[[nodiscard]] expected<nlohmann::json, std::string> parse_input_schema(std::string_view text);
// A calendar date: "that is not a date: {}".
[[nodiscard]] expected<PricingDate, std::string> parse_date(std::uint16_t year, std::uint8_t month,
                                                            std::uint8_t day);
// A route arm's labels: a str gives one label, another sequence of str a set of labels.
// Runs Python code for a sequence that is not a list or tuple; sets the Python error itself.
[[nodiscard]] bool parse_labels(PyObject *labels, When &out);

// ---------------------------------------------------------------------------------------------

namespace detail {
[[nodiscard]] bool refuse_str_sequence(PyObject *o, Arg arg);
// Whether `list` holds exactly the objects of `snapshot`, in order.
bool same_items(PyObject *list, PyObject *snapshot);
// Sets RuntimeError "{} changed while it was being read" with the argument's label; returns
// false.
bool changed_during_conversion(Arg arg);
} // namespace detail

template <class State, const Signature &Sig, class Body>
PyObject *call_mutating(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                        Body body) {
    Slots<Sig> slots{};
    if (!parse_args(Sig, args, nargs, kwnames, slots))
        return nullptr;
    State &state = Boxed<State>::of(self);
    BorrowFlag::Exclusive guard(state.borrow);
    if (!guard)
        return nullptr;
    return body(state, std::as_const(slots));
}

template <class F> bool for_each_item(PyObject *o, Arg arg, F each) {
    if (!detail::refuse_str_sequence(o, arg))
        return false;
    // Items are read from a snapshot: an item's conversion may run Python code (`__index__`)
    // that changes a list, and a list that changed is refused rather than read in part.
    const bool list = PyList_CheckExact(o);
    Ref seq = PyTuple_CheckExact(o) ? Ref::borrow(o)
                                    : Ref::steal(list ? PyList_AsTuple(o) : PySequence_Tuple(o));
    if (!seq)
        return false;
    const Py_ssize_t size = PyTuple_Size(seq.get());
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!each(PyTuple_GetItem(seq.get(), i), static_cast<std::size_t>(i)))
            return false;
    if (list && !detail::same_items(o, seq.get()))
        return detail::changed_during_conversion(arg);
    return true;
}

} // namespace qm::py
