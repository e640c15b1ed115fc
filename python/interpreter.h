// python/interpreter.h: entering the interpreter from any thread, and staying out of it once it
// has begun to exit.
//
// Once finalisation has begun, a thread that takes the GIL is ended by CPython in the middle of
// whatever native code called it, which native frames cannot survive. So the engine closes its
// own door first: an exit hook (registered at import, run by `atexit` before finalisation
// begins) marks the interpreter closed and lets the sections already inside finish. After that,
// no engine thread takes the GIL again: a section reports that it could not enter, a reference
// is left to the exiting process, and a Python thread coming back from a blocking call waits
// for the process to end. The exiting thread itself is never ended by CPython, so it keeps its
// way in (an exit callback that runs after the hook may still use the engine).
#pragma once

#include "python/py.h"

#include <utility>

namespace qm::py {

// Registers the exit hook; called by the module's execution slot. Only the main interpreter
// registers it (sub-interpreters exit without finalising the process). False with a Python error
// set on failure.
[[nodiscard]] bool watch_interpreter_exit();

// Whether engine threads may still take the GIL.
bool interpreter_open();

// Ends nothing and returns nothing: the calling thread sleeps until the process exits.
[[noreturn]] void park_thread();

// The GIL held for one short section, taken from any thread (a thread that holds it already
// keeps it). Takes nothing once the interpreter has begun to exit: test it before use.
class GilSection {
public:
    GilSection();
    GilSection(const GilSection &) = delete;
    GilSection &operator=(const GilSection &) = delete;
    ~GilSection();
    explicit operator bool() const { return entered_; }

private:
    PyGILState_STATE state_{};
    bool entered_ = false;
};

// A strong reference that any thread may hold and drop: it is released under a GilSection, and
// left to the exiting process once the interpreter has begun to exit.
class SharedRef {
public:
    SharedRef() = default;
    // Takes a new reference to `o`; the caller holds the GIL.
    static SharedRef borrow(PyObject *o) {
        Py_XINCREF(o);
        return SharedRef(o);
    }
    SharedRef(const SharedRef &) = delete;
    SharedRef &operator=(const SharedRef &) = delete;
    SharedRef(SharedRef &&other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    SharedRef &operator=(SharedRef &&other) noexcept {
        std::swap(o_, other.o_);
        return *this;
    }
    ~SharedRef();

    // Borrowed; use it with the GIL held.
    PyObject *get() const { return o_; }

private:
    explicit SharedRef(PyObject *o) : o_(o) {}
    PyObject *o_ = nullptr;
};

} // namespace qm::py
