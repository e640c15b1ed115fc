// python/warm_interpreters.cpp: a dispatcher's hold on the child interpreters it keeps between
// its runs (a capsule in its `_interpreters` attribute), and `_end_interpreters`.
#include "python/isolate.h"
#include "python/py.h"

#include "sandbox/pool.h"

namespace qm::py {

namespace {

constexpr const char *KEPT_CAPSULE = "quillmarsh.interpreters";

void drop_kept(PyObject *capsule) {
    delete static_cast<std::shared_ptr<WarmInterpreters> *>(
        PyCapsule_GetPointer(capsule, KEPT_CAPSULE));
}

PyObject *end_interpreters(PyObject *, PyObject *kept) {
    auto *warm =
        static_cast<std::shared_ptr<WarmInterpreters> *>(PyCapsule_GetPointer(kept, KEPT_CAPSULE));
    if (!warm)
        return nullptr;
    auto held = *warm;
    Py_BEGIN_ALLOW_THREADS held->close();
    Py_END_ALLOW_THREADS Py_RETURN_NONE;
}

} // namespace

PyMethodDef END_INTERPRETERS_DEF{"_end_interpreters", end_interpreters, METH_O,
                                 "Ends the child interpreters a dispatcher keeps."};

std::shared_ptr<WarmInterpreters> warm_interpreters_of(PyObject *dispatcher) {
    PyObject *found = PyObject_GetAttrString(dispatcher, "_interpreters");
    if (found && PyCapsule_IsValid(found, KEPT_CAPSULE)) {
        auto kept = *static_cast<std::shared_ptr<WarmInterpreters> *>(
            PyCapsule_GetPointer(found, KEPT_CAPSULE));
        Py_DECREF(found);
        return kept;
    }
    Py_XDECREF(found);
    PyErr_Clear();
    auto *kept = new std::shared_ptr<WarmInterpreters>(std::make_shared<WarmInterpreters>());
    PyObject *capsule = PyCapsule_New(kept, KEPT_CAPSULE, drop_kept);
    if (!capsule) {
        delete kept;
        PyErr_Clear();
        return nullptr;
    }
    auto result = *kept;
    const bool set = PyObject_SetAttrString(dispatcher, "_interpreters", capsule) == 0;
    Py_DECREF(capsule);
    if (!set) {
        PyErr_Clear();
        return nullptr;
    }
    return result;
}

} // namespace qm::py
