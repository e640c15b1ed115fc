// python/module.cpp: the `_quillmarsh` module: its definition, execution slot and registration.
#include "python/module.h"
#include "python/telemetry.h"

#include "core/egress_atom.h"
#include "python/approval.h"
#include "python/args.h"
#include "python/checker.h"
#include "python/errors.h"
#include "python/flow.h"
#include "python/flow_builder.h"
#include "python/host_queue.h"
#include "python/interpreter.h"
#include "python/isolate.h"
#include "python/ledger.h"
#include "python/manifests.h"
#include "python/parked.h"
#include "python/reference.h"
#include "python/registry.h"
#include "python/resume.h"
#include "python/run.h"
#include "python/runner.h"
#include "python/types.h"

#include "core/grant_atom.h"
#include "core/mask.h"
#include "core/version.h"
#include "ir/document.h"

#include <array>

namespace qm::py {

bool add_name(PyObject *module, const char *name, Ref value) {
    if (!value)
        return false;
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0)
            return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0)
        return false;
    return PyObject_SetAttrString(module, name, value.get()) == 0;
}

bool add_function(PyObject *module, PyMethodDef *def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name)
        return false;
    return add_name(module, def->ml_name,
                    Ref::steal(PyCFunction_NewEx(def, module, module_name.get())));
}

bool add_type(PyObject *module, const char *name, PyTypeObject *type) {
    return add_name(module, name, Ref::borrow(reinterpret_cast<PyObject *>(type)));
}

namespace {

PyObject *engine_version(PyObject *, PyObject *) {
    return str(ENGINE_VERSION).release();
}

PyObject *ir_version(PyObject *, PyObject *) {
    return str(IR_VERSION.fmt()).release();
}

PyObject *parse_grant(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"parse_grant", {"atom"}, 1, 1};
    std::array<PyObject *, 1> slots{};
    if (!parse_args(sig, args, nargs, kwnames, slots))
        return nullptr;
    std::string text;
    if (!to_str(slots[0], {sig.function, "atom"}, text))
        return nullptr;
    auto atom = GrantAtom::parse(text);
    if (!atom)
        return raise(PyExc_ValueError, atom.error().message());
    if (auto served = check_served_atom(*atom); !served)
        return raise(PyExc_ValueError, served.error());
    return str(atom->text()).release();
}

PyMethodDef ENGINE_VERSION_DEF{
    "engine_version", noargs<engine_version>, METH_NOARGS,
    "engine_version()\n--\n\nThe version of the engine behind these bindings.\n\n"
    "The same string as the engine package's own version, so that a report naming\n"
    "a Python package version names a commit."};
PyMethodDef IR_VERSION_DEF{
    "ir_version", noargs<ir_version>, METH_NOARGS,
    "ir_version()\n--\n\nThe IR version this build reads and writes, as \"major.minor\".\n\n"
    "A `.qm` file is an interchange artefact between languages and machines, and\n"
    "\"which IR is this\" is the first question when one of them refuses to load."};
PyMethodDef PARSE_GRANT_DEF{
    "parse_grant", method_cast(fastcall<parse_grant>), METH_FASTCALL | METH_KEYWORDS,
    "parse_grant(atom)\n--\n\nParse a grant atom and return its canonical text.\n\n"
    "The engine's own parser, the one that reads a manifest's grants and a filled\n"
    "grant template: a grant it accepts is one the engine accepts."};

// `_serve_secret(value)`: the value a dispatcher serves, masked from now on wherever the engine
// writes; a value shorter than SECRET_MIN_BYTES is a ValueError (its caller names the secret).
PyObject *serve_secret(PyObject *, PyObject *value) {
    std::string text;
    if (!to_str(value, {"_serve_secret", "value"}, text))
        return nullptr;
    if (text.size() < SECRET_MIN_BYTES)
        return raise(
            PyExc_ValueError,
            fmt::format("a secret's value must be at least {} bytes long", SECRET_MIN_BYTES));
    add_served_secret(text);
    Py_RETURN_NONE;
}

// `_mask_secrets(text)`: the text with every served secret shown as "***" (the engine's own
// masking, for the texts the package writes in Python).
PyObject *mask_secrets_of(PyObject *, PyObject *value) {
    std::string text;
    if (!to_str(value, {"_mask_secrets", "text"}, text))
        return nullptr;
    return str(mask_secrets(text)).release();
}

PyMethodDef SERVE_SECRET_DEF{"_serve_secret", serve_secret, METH_O,
                             "Masks a served secret's value wherever the engine writes."};
PyMethodDef MASK_SECRETS_DEF{"_mask_secrets", mask_secrets_of, METH_O,
                             "The text with every served secret shown as ***."};

bool add_manifest_classes(PyObject *module) {
    return add_type(module, "ToolManifest", tool_manifest_type()) &&
           add_type(module, "CheckerManifest", checker_manifest_type()) &&
           add_function(module, &PARSE_GRANT_DEF);
}

bool add_registry_class(PyObject *module) {
    return add_type(module, "Registry", registry_type());
}

bool add_flow_classes(PyObject *module) {
    return add_type(module, "FlowBuilder", flow_builder_type()) &&
           add_type(module, "Flow", flow_type()) && add_type(module, "Plan", plan_type()) &&
           add_function(module, &COMBINATORS_DEF) &&
           add_function(module, &REFERENCE_FLOW_DIGEST_DEF);
}

// A function of the module that is not in __all__.
bool add_private_function(PyObject *module, PyMethodDef *def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref function =
        module_name ? Ref::steal(PyCFunction_NewEx(def, module, module_name.get())) : Ref();
    return function && PyObject_SetAttrString(module, def->ml_name, function.get()) == 0;
}

// What `_WarmPool` parks its threads with (python/host_queue.h).
bool add_tool_threads(PyObject *module) {
    for (PyMethodDef *def :
         {&TOOL_THREADS_DEF, &TOOL_SLOT_DEF, &PARK_DEF, &TAKE_IDLE_DEF, &WAKE_DEF, &WAIT_DEF,
          &STOP_IDLE_DEF, &IDLE_COUNT_DEF, &QUEUED_START_DEF, &QUEUED_END_DEF, &QUEUED_WAKE_DEF})
        if (!add_private_function(module, def))
            return false;
    return true;
}

bool add_run_functions(PyObject *module) {
    return add_function(module, &RUN_BLOCKING_DEF) &&
           add_function(module, &CONCURRENT_CHILDREN_DEF) &&
           add_private_function(module, &CHECK_CHILD_IMPORT_DEF) &&
           add_private_function(module, &SERVE_SECRET_DEF) &&
           add_private_function(module, &MASK_SECRETS_DEF) &&
           add_private_function(module, &START_RUN_DEF) &&
           add_private_function(module, &WORKING_DIRECTORY_CODE_DEF) &&
           add_private_function(module, &LEDGER_RUNS_DEF) &&
           add_private_function(module, &LEDGER_PAGE_DEF) &&
           add_private_function(module, &LEDGER_ENTRIES_DEF) &&
           add_private_function(module, &LEDGER_VERIFY_DEF) &&
           add_private_function(module, &SIGNING_PUBLIC_KEY_DEF) &&
           add_private_function(module, &LEDGER_FLOW_DEF) &&
           add_private_function(module, &FLOW_MANIFESTS_DEF) &&
           add_private_function(module, &RESUME_RUN_DEF) &&
           add_private_function(module, &START_RESUME_DEF) &&
           add_private_function(module, &SIGN_DIGEST_DEF) &&
           add_private_function(module, &LEDGER_REQUESTS_DEF) &&
           add_private_function(module, &LEDGER_DECIDE_DEF) &&
           add_private_function(module, &END_INTERPRETERS_DEF) &&
           add_private_function(module, &TRACE_HOOKS_DEF) && add_tool_threads(module);
}

bool module_body(PyObject *module) {
    return watch_interpreter_exit() && add_function(module, &ENGINE_VERSION_DEF) &&
           add_function(module, &IR_VERSION_DEF) && add_manifest_classes(module) &&
           add_type(module, "Checker", checker_type()) && add_registry_class(module) &&
           add_flow_classes(module) && add_exception_types(module) && add_run_functions(module);
}

int module_exec(PyObject *module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "the object cannot be converted to a module");
        return -1;
    }
    try {
        return module_body(module) ? 0 : -1;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
        return -1;
    }
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "_quillmarsh", "", 0, nullptr, SLOTS, nullptr, nullptr, nullptr,
};

} // namespace
} // namespace qm::py

PyMODINIT_FUNC PyInit__quillmarsh() {
    return PyModuleDef_Init(&qm::py::MODULE_DEF);
}
