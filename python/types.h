// python/types.h: building the module's heap types, holding them once per process, and the
// layout of Python objects that hold an engine value.
#pragma once

#include "python/py.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace qm::py {

inline constexpr const char *MODULE_NAME = "quillmarsh._quillmarsh";

// What a heap type is made of. `name` is the full dotted name ("quillmarsh._quillmarsh.Flow"),
// which also sets `__module__`; `doc` begins with the text signature line and "\n--\n\n".
// A type that is not constructible refuses instantiation from Python with TypeError.
// `flags` adds to Py_TPFLAGS_DEFAULT (Py_TPFLAGS_HAVE_GC for a type that holds Python objects).
struct TypeSpec {
    const char *name;
    const char *doc;
    int basicsize;
    bool constructible;
    std::vector<PyType_Slot> slots;
    unsigned flags = 0;
};

// Creates a heap type whose only base is `object`; null with a Python error set on failure.
PyTypeObject *make_heap_type(const TypeSpec &spec);

// A type object created on first use and kept for the rest of the process. Guarded by the GIL.
class LazyType {
public:
    explicit LazyType(TypeSpec (*describe)()) : describe_(describe) {}
    PyTypeObject *get() {
        if (!type_)
            type_ = make_heap_type(describe_());
        return type_;
    }

private:
    TypeSpec (*describe_)();
    PyTypeObject *type_ = nullptr;
};

// A Python object holding one C++ value: constructed in place in the memory tp_alloc gave and
// destroyed in tp_dealloc.
template <class T> struct Boxed {
    PyObject ob_base; // PyObject_HEAD
    T value;

    static T &of(PyObject *self) { return reinterpret_cast<Boxed *>(self)->value; }

    // The description of a type whose instances hold a `T`: the size of such an object and the
    // tp_dealloc below are added to the rest, which is as TypeSpec says.
    static TypeSpec type_spec(const char *name, const char *doc, bool constructible,
                              std::vector<PyType_Slot> slots, unsigned flags = 0) {
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void *>(&Boxed::dealloc)});
        return {name, doc, static_cast<int>(sizeof(Boxed)), constructible, std::move(slots), flags};
    }

    // A new object of `type` holding `value`; null with a Python error set on failure.
    template <class... A> static PyObject *make(PyTypeObject *type, A &&...args) {
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject *self = alloc(type, 0);
        if (!self)
            return nullptr;
        try {
            new (&reinterpret_cast<Boxed *>(self)->value) T(std::forward<A>(args)...);
        } catch (const std::bad_alloc &) {
            // The value was never built: free the bare object without running its destructor.
            if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC)
                PyObject_GC_UnTrack(self);
            auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
            free_fn(self);
            Py_DECREF(type);
            PyErr_NoMemory();
            return nullptr;
        }
        return self;
    }

    // tp_dealloc: destroys the value, frees the object and drops the reference that every
    // instance of a heap type holds to its type.
    static void dealloc(PyObject *self) {
        PyTypeObject *type = Py_TYPE(self);
        if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC)
            PyObject_GC_UnTrack(self);
        reinterpret_cast<Boxed *>(self)->value.~T();
        auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free_fn(self);
        Py_DECREF(type);
    }
};

// The borrow state of a shared object: a change takes it exclusively, a read shares it. A call
// that finds it taken (which can only happen when converting an argument runs Python code that
// calls back into the object) is refused with RuntimeError.
class BorrowFlag {
public:
    // Exclusive use for a change; "Already borrowed" when anyone holds it.
    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag &flag) : flag_(flag.state_ == 0 ? &flag : nullptr) {
            if (flag_)
                flag_->state_ = -1;
            else
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        }
        Exclusive(const Exclusive &) = delete;
        Exclusive &operator=(const Exclusive &) = delete;
        ~Exclusive() {
            if (flag_)
                flag_->state_ = 0;
        }
        explicit operator bool() const { return flag_ != nullptr; }

    private:
        BorrowFlag *flag_;
    };

    // Shared use for a read; "Already mutably borrowed" while a change holds it.
    class Shared {
    public:
        explicit Shared(BorrowFlag &flag) : flag_(flag.state_ >= 0 ? &flag : nullptr) {
            if (flag_)
                ++flag_->state_;
            else
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        }
        Shared(const Shared &) = delete;
        Shared &operator=(const Shared &) = delete;
        ~Shared() {
            if (flag_)
                --flag_->state_;
        }
        explicit operator bool() const { return flag_ != nullptr; }

    private:
        BorrowFlag *flag_;
    };

private:
    long state_ = 0; // 0 free, above 0 the number of readers, -1 taken for a change
};

// Entry points wrapped so that no C++ exception crosses into the interpreter: running out of
// memory raises MemoryError, a broken invariant SystemError with its message.
template <class F> PyObject *shielded(F body) {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return nullptr;
    }
}

// A METH_FASTCALL | METH_KEYWORDS entry point running `F` shielded.
template <PyObject *(*F)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)>
PyObject *fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return shielded([&] { return F(self, args, nargs, kwnames); });
}

// A METH_NOARGS entry point running `F` shielded.
template <PyObject *(*F)(PyObject *, PyObject *)> PyObject *noargs(PyObject *self, PyObject *arg) {
    return shielded([&] { return F(self, arg); });
}

// A property getter running `F` shielded.
template <PyObject *(*F)(PyObject *, void *)> PyObject *getter(PyObject *self, void *closure) {
    return shielded([&] { return F(self, closure); });
}

// A one-argument slot (tp_repr) running `F` shielded.
template <PyObject *(*F)(PyObject *)> PyObject *unary(PyObject *self) {
    return shielded([&] { return F(self); });
}

// `__reduce__` of the package's value types: what `quillmarsh._pickling.reduce(self)` gives, so
// that each travels through pickle, copy and the serializers built on them by its public API.
PyObject *reduce_in_python(PyObject *self, PyObject *);

// Casts a C function of any of the CPython calling conventions to the PyCFunction of a
// method table.
template <class F> PyCFunction method_cast(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

} // namespace qm::py
