// python/flow.h: the `Flow` and `Plan` classes, Python faces of a finished flow and of its
// compiled plan, and the `.qm` file reading and writing behind them.
#pragma once

#include "python/py.h"

#include "core/result.h"
#include "ir/document.h"
#include "ir/flow.h"

#include <string>

namespace qm::py {

// The type objects, created on first use; null with a Python error set on failure.
PyTypeObject *flow_type();
PyTypeObject *plan_type();

// A new `Flow` object holding `flow`; null with a Python error set on failure.
PyObject *new_flow(Flow flow);
// The flow inside a `Flow` object (the caller has checked the type).
const Flow &flow_of(PyObject *self);

// Writes the flow as a `.qm` file at `path` (file-system bytes; `shown` is the path's text for
// messages), creating or truncating it in one write.
[[nodiscard]] expected<void, ContainerError>
write_flow_file(const Flow &flow, const std::string &path, const std::string &shown);
// Reads and decodes the `.qm` file at `path`.
[[nodiscard]] expected<Flow, ContainerError> read_flow_file(const std::string &path,
                                                            const std::string &shown);

} // namespace qm::py
