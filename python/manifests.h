// python/manifests.h: the `ToolManifest` and `CheckerManifest` classes, a tool's and a checker's
// declarations, validated when built and copied into a registry.
#pragma once

#include "python/py.h"

#include "compile/registry.h"

namespace qm::py {

// The type objects, created on first use; null with a Python error set on failure.
PyTypeObject *tool_manifest_type();
PyTypeObject *checker_manifest_type();

// The declarations inside manifest objects (the caller has checked the type).
const ToolManifest &tool_manifest_of(PyObject *self);
const CheckerManifest &checker_manifest_of(PyObject *self);
// New manifest objects holding copies; null with a Python error set on failure.
PyObject *new_tool_manifest(const ToolManifest &manifest);
PyObject *new_checker_manifest(const CheckerManifest &manifest);

} // namespace qm::py
