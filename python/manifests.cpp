// python/manifests.cpp: the `ToolManifest` and `CheckerManifest` classes.
#include "python/manifests.h"

#include "python/args.h"
#include "python/types.h"

#include <fmt/format.h>

namespace qm::py {

namespace {

using ToolBox = Boxed<ToolManifest>;
using CheckerBox = Boxed<CheckerManifest>;

// Shared by both manifest types. The getset tables below have no setters, so the declaring
// arguments are the whole state that pickling needs.
PyMethodDef REDUCE_METHODS[] = {
    {"__reduce__", noargs<reduce_in_python>, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickled as the arguments that declare it again."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ToolManifest -------------------------------------------------------------------------

PyObject *tool_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return shielded([&]() -> PyObject * {
        // The docstring gives name, version and grants positionally and the rest as keyword-only.
        static constexpr Signature sig{"ToolManifest",
                                       {"name", "version", "grants", "pure", "journalled",
                                        "isolation", "description", "input_schema", "gil_bound"},
                                       3,
                                       3};
        std::array<PyObject *, 9> s{};
        if (!parse_call(sig, args, kwargs, s))
            return nullptr;
        // These are the defaults: isolation "process", pure true, journalled and gil_bound false,
        // an empty description and no schema.
        std::string name, version_text, isolation_text = "process", description;
        std::vector<std::string> grant_texts;
        bool pure = true, journalled = false, gil_bound = false;
        std::optional<std::string> schema_text;
        const char *f = sig.function;
        // Each optional slot is converted only when it was passed (non-null), so the defaults
        // above stand otherwise. input_schema also accepts None through to_optional.
        if (!to_str(s[0], {f, "name"}, name) || !to_str(s[1], {f, "version"}, version_text) ||
            !to_str_list(s[2], {f, "grants"}, grant_texts) ||
            (s[3] && !to_bool(s[3], {f, "pure"}, pure)) ||
            (s[4] && !to_bool(s[4], {f, "journalled"}, journalled)) ||
            (s[5] && !to_str(s[5], {f, "isolation"}, isolation_text)) ||
            (s[6] && !to_str(s[6], {f, "description"}, description)) ||
            !to_optional(s[7], {f, "input_schema"}, schema_text, to_str) ||
            (s[8] && !to_bool(s[8], {f, "gil_bound"}, gil_bound)))
            return nullptr;

        // Version, grants and isolation are parsed in that order. The first that fails raises a
        // ValueError with its own message, and the rest are not checked.
        auto version = parse_version(version_text);
        if (!version)
            return raise(PyExc_ValueError, version.error());
        auto atoms = parse_grant_list(grant_texts);
        if (!atoms)
            return raise(PyExc_ValueError, atoms.error());
        auto tier = parse_isolation(isolation_text);
        if (!tier)
            return raise(PyExc_ValueError, tier.error());

        // The parsed atoms are gathered into a GrantSet. The grants getter reads back that set's
        // iteration order, not the order they were passed in.
        ToolManifest manifest = ToolManifest(std::move(name), std::move(*version))
                                    .with_grants(GrantSet::collect({atoms->begin(), atoms->end()}));
        manifest.isolation = *tier;
        manifest.description = std::move(description);
        manifest.pure = pure;
        manifest.journalled = journalled;
        // Interpreter-lock contention only exists for tools run in the host interpreter.
        manifest.gil_bound = gil_bound && *tier == IsolationTier::InProcess;
        // With no schema given, the manifest keeps the input_schema it was built with, and the
        // getter dumps that.
        if (schema_text) {
            auto schema = parse_input_schema(*schema_text);
            if (!schema)
                return raise(PyExc_ValueError, schema.error());
            manifest = std::move(manifest).with_input_schema(std::move(*schema));
        }
        // The new object owns a moved-in copy of the manifest; every getter below reads from it.
        return ToolBox::make(type, std::move(manifest));
    });
}

PyObject *tool_name(PyObject *self, void *) {
    return str(ToolBox::of(self).name).release();
}
PyObject *tool_version(PyObject *self, void *) {
    return str(ToolBox::of(self).version.to_string()).release();
}
// Each atom is rendered by its text(). Any failure drops the list and returns null with the error
// set.
PyObject *tool_grants(PyObject *self, void *) {
    const GrantSet &grants = ToolBox::of(self).grants;
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (const GrantAtom &atom : grants) {
        Ref text = str(atom.text());
        if (!text || PyList_Append(list.get(), text.get()) < 0)
            return nullptr;
    }
    return list.release();
}
PyObject *tool_pure(PyObject *self, void *) {
    return PyBool_FromLong(ToolBox::of(self).pure);
}
PyObject *tool_journalled(PyObject *self, void *) {
    return PyBool_FromLong(ToolBox::of(self).journalled);
}
// The tier is rendered by display_text, so it reads back in that form rather than as the text that
// was passed.
PyObject *tool_isolation(PyObject *self, void *) {
    return str(display_text(ToolBox::of(self).isolation)).release();
}
PyObject *tool_gil_bound(PyObject *self, void *) {
    return PyBool_FromLong(ToolBox::of(self).gil_bound);
}
PyObject *tool_description(PyObject *self, void *) {
    return str(ToolBox::of(self).description).release();
}
PyObject *tool_input_schema(PyObject *self, void *) {
    // Dumps the stored schema as JSON text, even when none was given.
    return str(ToolBox::of(self).input_schema.dump()).release();
}

// Shows the number of grants, not the grants themselves.
PyObject *tool_repr(PyObject *self) {
    const ToolManifest &m = ToolBox::of(self);
    return str(fmt::format("ToolManifest(name='{}', version={}, grants={}, pure={})", m.name,
                           m.version.to_string(), m.grants.size(), m.pure))
        .release();
}

// Every entry has a null setter, so each property is read-only from Python.
PyGetSetDef TOOL_GETSET[] = {
    {"name", getter<tool_name>, nullptr, "The registered name a `ToolRef` binds to.", nullptr},
    {"version", getter<tool_version>, nullptr, "The concrete version this implementation is.",
     nullptr},
    {"grants", getter<tool_grants>, nullptr,
     "Everything this tool may touch, as atoms, in the lattice's own order.", nullptr},
    {"pure", getter<tool_pure>, nullptr, "Whether its output is a function of its input.", nullptr},
    {"journalled", getter<tool_journalled>, nullptr,
     "Whether its nondeterministic output is captured for replay.", nullptr},
    {"isolation", getter<tool_isolation>, nullptr, "Which isolation tier it needs.", nullptr},
    {"gil_bound", getter<tool_gil_bound>, nullptr,
     "Whether calls to it contend for an interpreter lock.\n\n"
     "What the plan report reads to warn that a `par` over this tool will not go\n"
     "faster than running it twice in a row.",
     nullptr},
    {"description", getter<tool_description>, nullptr, "What the model is told this tool does.",
     nullptr},
    {"input_schema", getter<tool_input_schema>, nullptr,
     "JSON Schema for the arguments, as JSON text.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeSpec describe_tool() {
    return ToolBox::type_spec(
        "quillmarsh._quillmarsh.ToolManifest",
        "ToolManifest(name, version, grants, *, pure=True, journalled=False, "
        "isolation=\"process\", description=\"\", input_schema=None, gil_bound=False)\n--\n\n"
        "A tool's declaration, as the compiler will read it.\n\n"
        "Built here and handed to a `Registry` (`add_tool`) and to a dispatcher\n"
        "(`quillmarsh.dispatch.Dispatcher.add_tool`, with the function); the properties\n"
        "on it exist so a test can assert what was declared.",
        true,
        {
            {Py_tp_new, reinterpret_cast<void *>(tool_new)},
            {Py_tp_repr, reinterpret_cast<void *>(unary<tool_repr>)},
            {Py_tp_getset, TOOL_GETSET},
            {Py_tp_methods, REDUCE_METHODS},
        });
}

// tool_manifest_type reaches the type through get() on this.
LazyType TOOL_TYPE(describe_tool);

// ---- CheckerManifest ----------------------------------------------------------------------

PyObject *checker_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return shielded([&]() -> PyObject * {
        // Name and version are required, and description is keyword-only according to the
        // docstring.
        static constexpr Signature sig{"CheckerManifest", {"name", "version", "description"}, 2, 2};
        std::array<PyObject *, 3> s{};
        if (!parse_call(sig, args, kwargs, s))
            return nullptr;
        std::string name, version_text, description;
        const char *f = sig.function;
        // The description is type-checked as a str even though it is not kept.
        if (!to_str(s[0], {f, "name"}, name) || !to_str(s[1], {f, "version"}, version_text) ||
            (s[2] && !to_str(s[2], {f, "description"}, description)))
            return nullptr;
        auto version = parse_version(version_text);
        if (!version)
            return raise(PyExc_ValueError, version.error());
        // Nothing reads a checker's description, so it is not kept.
        return CheckerBox::make(type, CheckerManifest{std::move(name), std::move(*version)});
    });
}

PyObject *checker_name(PyObject *self, void *) {
    return str(CheckerBox::of(self).name).release();
}
PyObject *checker_version(PyObject *self, void *) {
    return str(CheckerBox::of(self).version.to_string()).release();
}

PyObject *checker_repr(PyObject *self) {
    const CheckerManifest &m = CheckerBox::of(self);
    return str(fmt::format("CheckerManifest(name='{}', version={})", m.name, m.version.to_string()))
        .release();
}

PyGetSetDef CHECKER_GETSET[] = {
    {"name", getter<checker_name>, nullptr, "The registered name a `CheckerRef` binds to.",
     nullptr},
    {"version", getter<checker_version>, nullptr, "The concrete version this implementation is.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

TypeSpec describe_checker() {
    return CheckerBox::type_spec("quillmarsh._quillmarsh.CheckerManifest",
                                 "CheckerManifest(name, version, *, description=\"\")\n--\n\n"
                                 "A checker's declaration (US-1203).",
                                 true,
                                 {
                                     {Py_tp_new, reinterpret_cast<void *>(checker_new)},
                                     {Py_tp_repr, reinterpret_cast<void *>(unary<checker_repr>)},
                                     {Py_tp_getset, CHECKER_GETSET},
                                     {Py_tp_methods, REDUCE_METHODS},
                                 });
}

LazyType CHECKER_TYPE(describe_checker);

} // namespace

// May return null with the Python error set; new_tool_manifest checks for that.
PyTypeObject *tool_manifest_type() {
    return TOOL_TYPE.get();
}
PyTypeObject *checker_manifest_type() {
    return CHECKER_TYPE.get();
}

// Reads the manifest boxed in `self` through ToolBox::of; no type check is made here.
const ToolManifest &tool_manifest_of(PyObject *self) {
    return ToolBox::of(self);
}
const CheckerManifest &checker_manifest_of(PyObject *self) {
    return CheckerBox::of(self);
}

// Builds a Python ToolManifest from a C++ one. It returns null when the type cannot be had, and
// otherwise returns whatever ToolBox::make gives.
PyObject *new_tool_manifest(const ToolManifest &manifest) {
    PyTypeObject *type = tool_manifest_type();
    return type ? ToolBox::make(type, manifest) : nullptr;
}
// Does the same for checkers, going through CheckerBox::make.
PyObject *new_checker_manifest(const CheckerManifest &manifest) {
    PyTypeObject *type = checker_manifest_type();
    return type ? CheckerBox::make(type, manifest) : nullptr;
}

} // namespace qm::py
