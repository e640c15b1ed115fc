// python/registry.h: the `Registry` class: the tools, reasoners and checkers a flow may name,
// and the dispatcher slot, with the borrow rules that keep a registry still while it is read.
#pragma once

#include "python/py.h"
#include "python/types.h"

#include "compile/registry.h"

namespace qm::py {

// The type object, created on first use; null with a Python error set on failure.
PyTypeObject *registry_type();

// The compile-side registry inside a `Registry` object and its borrow state (the caller has
// checked the type, and takes the borrow for reading before using the registry).
const Registry &registry_of(PyObject *self);
BorrowFlag &registry_borrow(PyObject *self);
// A number that changes with every change of the registry's declarations and that no other
// registry state of the process had: what a compile of a flow against it is cached under.
std::uint64_t registry_stamp(PyObject *self);
// A new `Registry` object holding a copy of `registry`, without a dispatcher; null with a
// Python error set on failure.
PyObject *new_registry(const Registry &registry);

} // namespace qm::py
