// python/py.h: a thin RAII layer over the CPython C API (owned references, the GIL, errors).
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace qm::py {

// An owned (strong) reference. Null means "no object", usually "a Python error is set".
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject *o) { return Ref(o); }
    static Ref borrow(PyObject *o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref &other) : o_(other.o_) { Py_XINCREF(o_); }
    Ref(Ref &&other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref &operator=(Ref other) noexcept {
        std::swap(o_, other.o_);
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }

    PyObject *get() const { return o_; }
    PyObject *release() { return std::exchange(o_, nullptr); }
    explicit operator bool() const { return o_ != nullptr; }

private:
    explicit Ref(PyObject *o) : o_(o) {}
    PyObject *o_ = nullptr;
};

// Releases the GIL for its lifetime; the calling thread must hold it. Taking it back once the
// interpreter has begun to exit would end the thread inside native code, so such a thread parks
// instead (only daemon threads are still running by then). Threads without the GIL take it for
// a section with `GilSection` (python/interpreter.h), never directly.
class NoGil {
public:
    NoGil() : save_(PyEval_SaveThread()) {}
    NoGil(const NoGil &) = delete;
    NoGil &operator=(const NoGil &) = delete;
    ~NoGil(); // python/interpreter.cpp

private:
    PyThreadState *save_;
};

// Sets a Python exception whose message is the whole of `message`, NUL bytes included (bytes
// that are not UTF-8 show as U+FFFD).
void set_error(PyObject *type, std::string_view message);

// Sets a Python exception and returns null, for `return raise(...)` in entry points.
inline PyObject *raise(PyObject *type, std::string_view message) {
    set_error(type, message);
    return nullptr;
}

// A new Python str from UTF-8 text.
inline Ref str(std::string_view text) {
    return Ref::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The short name of an object's type ("int", "NoneType"), for messages.
std::string type_name(PyObject *o);

// The UTF-8 text of a str, or a TypeError naming `what`. Needs the GIL.
[[nodiscard]] bool text_of(PyObject *o, const char *what, std::string &out);

// The module `name` as `import name` gives it: the one in `sys.modules` when there is one,
// without the import machinery's locks and look-ups (what code run for every run asks for),
// else imported. Null with the Python error set. Needs the GIL.
inline Ref imported_module(const char *name) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key)
        return {};
    Ref found = Ref::steal(PyImport_GetModule(key.get()));
    if (found && found.get() != Py_None) // None there blocks the import: the import says so
        return found;
    if (!found && PyErr_Occurred())
        return {};
    return Ref::steal(PyImport_ImportModule(name));
}

} // namespace qm::py
