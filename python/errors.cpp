// python/errors.cpp: the exception hierarchy and the converters from engine failures.
#include "python/errors.h"

#include "python/module.h"

#include "compile/diagnostics.h"
#include "core/failure_class.h"
#include "core/result.h"

#include <array>
#include <cctype>
#include <utility>

namespace qm::py {
namespace {

struct ExceptionInfo {
    const char *name;
    const char *full_name;
    const char *doc;
};

// The raising path carries only a failure class, a message, a run id and a step count, so the
// docstrings promise no further attributes.
constexpr std::array<ExceptionInfo, EXCEPTION_KIND_COUNT> EXCEPTIONS = {{
    {"QuillMarshError", "_quillmarsh.QuillMarshError",
     "Base of every error the engine raises.\n\nCatch this to mean \"anything QuillMarsh "
     "refused\" without also catching bugs in the calling code."},
    {"GrantViolation", "_quillmarsh.GrantViolation",
     "A step asked for authority it was not granted (Law I)."},
    {"BudgetExceeded", "_quillmarsh.BudgetExceeded", "A run spent past a declared budget."},
    {"EvidenceRejected", "_quillmarsh.EvidenceRejected",
     "A checker's verdict did not permit the commit."},
    {"DisjointnessUnproven", "_quillmarsh.DisjointnessUnproven",
     "Two parallel branches could not be proved to touch disjoint resources."},
    {"SandboxError", "_quillmarsh.SandboxError",
     "The sandbox refused, or could not enforce, a capability."},
    {"ProviderError", "_quillmarsh.ProviderError", "A reasoner or tool provider failed."},
    {"CompileError", "_quillmarsh.CompileError",
     "A flow did not compile.\n\nCarries `diagnostics`: one dict per diagnostic, with `code`, "
     "`severity`, `message`, and `node`. Nothing ran."},
}};

// One cell per type; guarded by the GIL, never freed.
std::array<PyObject *, EXCEPTION_KIND_COUNT> cells{};

bool set_attr(PyObject *object, const char *name, Ref value) {
    return value && PyObject_SetAttrString(object, name, value.get()) == 0;
}

} // namespace

const char *exception_name(ExceptionKind kind) {
    return EXCEPTIONS[static_cast<std::size_t>(kind)].name;
}

PyObject *exception_type(ExceptionKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    if (cells[index])
        return cells[index];
    PyObject *base = kind == ExceptionKind::QuillMarshError
                         ? PyExc_Exception
                         : exception_type(ExceptionKind::QuillMarshError);
    const ExceptionInfo &info = EXCEPTIONS[index];
    PyObject *type = PyErr_NewExceptionWithDoc(info.full_name, info.doc, base, nullptr);
    if (!type)
        throw FatalError("Failed to initialize new exception type.");
    cells[index] = type;
    return type;
}

ExceptionKind exception_for_failure_class(std::string_view failure_class) {
    const auto failure = failure_class_from_text(failure_class);
    if (!failure)
        return ExceptionKind::QuillMarshError;
    switch (*failure) {
    case FailureClass::GrantViolation:
        return ExceptionKind::GrantViolation;
    case FailureClass::BudgetExceeded:
        return ExceptionKind::BudgetExceeded;
    case FailureClass::EvidenceRejected:
    case FailureClass::QuorumNotReached:
    case FailureClass::RaceLost:
        return ExceptionKind::EvidenceRejected;
    case FailureClass::DisjointnessUnproven:
        return ExceptionKind::DisjointnessUnproven;
    case FailureClass::SandboxError:
        return ExceptionKind::SandboxError;
    case FailureClass::ProviderError:
    case FailureClass::RunnerError:
    case FailureClass::Panicked:
        return ExceptionKind::ProviderError;
    case FailureClass::LedgerChainBroken:
    case FailureClass::CanonicalError:
    case FailureClass::ContextOverBudget:
    case FailureClass::IllegalTransition:
    case FailureClass::Cancelled:
    case FailureClass::UnknownNode:
    case FailureClass::UnmatchedRoute:
    case FailureClass::RepairExhausted:
    case FailureClass::LoopExhausted:
    case FailureClass::AgentExhausted:
    case FailureClass::FanoutExceeded:
    case FailureClass::AllBranchesFailed:
        return ExceptionKind::QuillMarshError;
    }
    return ExceptionKind::QuillMarshError;
}

PyObject *raise_quillmarsh_error(std::string_view message) {
    PyObject *type = exception_type(ExceptionKind::QuillMarshError);
    Ref text = str(message);
    if (!text)
        return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject *failure_to_exception(std::string_view failure_class, std::string_view message,
                               std::string_view run, std::uint64_t steps) {
    PyObject *type = exception_type(exception_for_failure_class(failure_class));
    Ref text = str(message);
    Ref instance;
    if (text)
        instance = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    if (!instance || !set_attr(instance.get(), "failure_class", str(failure_class)) ||
        !set_attr(instance.get(), "run", str(run)) ||
        !set_attr(
            instance.get(), "steps",
            Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(steps))))) {
        PyErr_Clear();
        return raise_quillmarsh_error(message);
    }
    PyErr_SetObject(type, instance.get());
    return nullptr;
}

PyObject *diagnostic_to_dict(const Diagnostic &diagnostic) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    std::string severity(severity_text(diagnostic.severity));
    for (char &c : severity)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Ref node = diagnostic.node ? Ref::steal(PyLong_FromUnsignedLong(*diagnostic.node))
                               : Ref::borrow(Py_None);
    const std::pair<const char *, Ref> items[] = {
        {"code", str(code_text(diagnostic.code))},
        {"severity", str(severity)},
        {"message", str(diagnostic.message)},
        {"node", std::move(node)},
    };
    for (const auto &[key, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0)
            return nullptr;
    return dict.release();
}

PyObject *compile_error_to_exception(const CompileError &error) {
    Ref diagnostics = Ref::steal(PyList_New(0));
    if (!diagnostics)
        return nullptr;
    for (const Diagnostic &diagnostic : error.errors) {
        Ref dict = Ref::steal(diagnostic_to_dict(diagnostic));
        if (!dict) {
            // A diagnostic whose dict cannot be filled is left out.
            PyErr_Clear();
            continue;
        }
        if (PyList_Append(diagnostics.get(), dict.get()) < 0)
            return nullptr;
    }
    const std::string message = render_diagnostics(error.errors);
    PyObject *type = exception_type(ExceptionKind::CompileError);
    Ref text = str(message);
    Ref instance;
    if (text)
        instance = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    if (!instance || !set_attr(instance.get(), "diagnostics", std::move(diagnostics)) ||
        !set_attr(instance.get(), "flow", str(error.flow))) {
        PyErr_Clear();
        return raise_quillmarsh_error(message);
    }
    PyErr_SetObject(type, instance.get());
    return nullptr;
}

bool add_exception_types(PyObject *module) {
    for (std::size_t i = 0; i < EXCEPTION_KIND_COUNT; ++i) {
        auto kind = static_cast<ExceptionKind>(i);
        if (!add_name(module, exception_name(kind), Ref::borrow(exception_type(kind))))
            return false;
    }
    return true;
}

} // namespace qm::py
