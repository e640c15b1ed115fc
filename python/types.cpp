// python/types.cpp: heap types from a compact description.
#include "python/types.h"

#include <vector>

namespace qm::py {

PyTypeObject *make_heap_type(const TypeSpec &spec) {
    std::vector<PyType_Slot> slots(spec.slots);
    if (spec.doc)
        slots.push_back({Py_tp_doc, const_cast<char *>(spec.doc)});
    slots.push_back({0, nullptr});
    unsigned flags = Py_TPFLAGS_DEFAULT | spec.flags;
    if (!spec.constructible)
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{spec.name, spec.basicsize, 0, flags, slots.data()};
    return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&type_spec));
}

PyObject *reduce_in_python(PyObject *self, PyObject *) {
    Ref module = Ref::steal(PyImport_ImportModule("quillmarsh._pickling"));
    if (!module)
        return nullptr;
    return PyObject_CallMethod(module.get(), "reduce", "O", self);
}

} // namespace qm::py
