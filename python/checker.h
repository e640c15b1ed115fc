// python/checker.h: the `Checker` class: a checker the engine can run (name, version, Python
// judge, declared grants held to the checker ceiling), and `evidence_for`, which runs the whole
// checking path outside any flow.
#pragma once

#include "python/py.h"

#include "check/run.h"

namespace qm::py {

// The type object, created on first use; null with a Python error set on failure.
PyTypeObject *checker_type();

// A copy of the checker inside a `Checker` object, for a run: its name, version and grants and
// a judge holding a new reference to its callable (released under the GIL wherever the copy is
// dropped). The caller holds the GIL and has checked the type.
Checker checker_of(PyObject *self);

} // namespace qm::py
