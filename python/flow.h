// python/flow.h: the `Flow` and `Plan` classes, Python faces of a finished flow and of its
// compiled plan.
#pragma once

#include "python/py.h"

#include <memory>

#include "compile/diagnostics.h"
#include "compile/plan.h"
#include "core/digest.h"
#include "ir/flow.h"

namespace qm::py {

// The type objects, created on first use; null with a Python error set on failure.
PyTypeObject *flow_type();
PyTypeObject *plan_type();

// A new `Flow` object holding `flow` (`from_file`: read from a `.qm` file); null with a Python
// error set on failure.
PyObject *new_flow(Flow flow, bool from_file = false);
// Sets the exception of the failed compile of the `Flow` object `flow`: a flow built in Python
// gets the help the Python API gives (`with_python_help`), one read from a file the compiler's
// own. Returns null.
PyObject *raise_compile_error(PyObject *flow, CompileError error);
// The flow inside a `Flow` object (the caller has checked the type).
const Flow &flow_of(PyObject *self);
// The compiled flow of the `Flow` object `self` with `plan`, compiled from that object's flow:
// the first one shares the object's flow, any later one holds a copy of it. Needs the GIL.
std::shared_ptr<const CompiledFlow> with_plan(PyObject *self, Plan plan);
// The digest of the flow inside a `Flow` object, computed on the first call and kept; null with
// a Python error set when the flow cannot be encoded. Needs the GIL.
const Digest *flow_digest_of(PyObject *self);
// The compiled flow inside a `Plan` object (the caller has checked the type); never null.
const std::shared_ptr<const CompiledFlow> &compiled_flow_of(PyObject *self);

} // namespace qm::py
