// python/errors.cpp: the exception hierarchy and the converters from engine failures.
#include "python/errors.h"

#include "python/module.h"

#include "compile/diagnostics.h"
#include "core/error.h"
#include "core/evidence.h"
#include "core/failure_class.h"
#include "core/mask.h"
#include "core/result.h"
#include "runtime/run_error.h"

#include <array>
#include <cctype>
#include <utility>

namespace qm::py {
namespace {

// One row of the exception table, looked up by an ExceptionKind's numeric value, so the rows of
// EXCEPTIONS must stay in the enum's order: a row out of place would give a kind another type's
// name, docstring and base. `full_name` and `doc` go to PyErr_NewExceptionWithDoc; `name` is what
// the module exports.
struct ExceptionInfo {
    const char *name;
    const char *full_name;
    const char *doc;
    // The parent type; exception_type creates it first. The row for QuillMarshError ignores it,
    // since that type derives from Exception.
    ExceptionKind base = ExceptionKind::QuillMarshError;
    // The type whose attributes it carries (its own for the first eight).
    ExceptionKind family = ExceptionKind::QuillMarshError;
};

using K = ExceptionKind;

// The second paragraphs name the attributes a failed run's exception carries beyond
// `failure_class`, `run` and `steps` (set by failure_to_exception).
constexpr std::array<ExceptionInfo, EXCEPTION_KIND_COUNT> EXCEPTIONS = {{
    {"QuillMarshError", "quillmarsh._quillmarsh.QuillMarshError",
     "Base of every error the engine raises.\n\nCatch this to mean \"anything QuillMarsh "
     "refused\" without also catching bugs in the calling code."},
    {"GrantViolation", "quillmarsh._quillmarsh.GrantViolation",
     "A step asked for authority it was not granted (Law I).\n\nCarries `requested` and "
     "`permitted` as lists of grant atoms."},
    {"BudgetExceeded", "quillmarsh._quillmarsh.BudgetExceeded",
     "A run spent past a declared budget.\n\nCarries `unit`, `limit`, and `spent`."},
    {"EvidenceRejected", "quillmarsh._quillmarsh.EvidenceRejected",
     "A checker's verdict did not permit the commit.\n\nCarries `checker`, `verdict`, and "
     "`reason`."},
    {"DisjointnessUnproven", "quillmarsh._quillmarsh.DisjointnessUnproven",
     "Two parallel branches could not be proved to touch disjoint resources.\n\nCarries "
     "`left`, `right`, and `overlap`."},
    {"SandboxError", "quillmarsh._quillmarsh.SandboxError",
     "The sandbox refused, or could not enforce, a capability.\n\nCarries `tier` and "
     "`detail`."},
    {"ProviderError", "quillmarsh._quillmarsh.ProviderError",
     "A reasoner or tool provider failed.\n\nCarries `provider` and `detail`."},
    {"CompileError", "quillmarsh._quillmarsh.CompileError",
     "A flow did not compile.\n\nCarries `diagnostics`: one dict per diagnostic, with `code`, "
     "`severity`, `message`, and `node`. Nothing ran."},
    {"BoundExhausted", "quillmarsh._quillmarsh.BoundExhausted",
     "A repair, loop, agent or map_dyn ran out of its bound.\n\nWhat `recover(on=\"bound_"
     "exhausted\")` catches."},
    {"RepairExhausted", "quillmarsh._quillmarsh.RepairExhausted",
     "A repair ran out of attempts: its verifier rejected each, or its body failed each time.",
     K::BoundExhausted},
    {"LoopExhausted", "quillmarsh._quillmarsh.LoopExhausted",
     "A loop ran out of iterations before its condition held.", K::BoundExhausted},
    {"AgentExhausted", "quillmarsh._quillmarsh.AgentExhausted",
     "An agent ran out of turns before its stop check passed.", K::BoundExhausted},
    {"FanoutExceeded", "quillmarsh._quillmarsh.FanoutExceeded",
     "A map_dyn's producer yielded more items than its max_fanout.", K::BoundExhausted},
    {"QuorumNotReached", "quillmarsh._quillmarsh.QuorumNotReached",
     "Fewer of a quorum's branches agreed than it needed.\n\nCarries `checker`, `verdict`, and "
     "`reason`.",
     K::EvidenceRejected, K::EvidenceRejected},
    {"RaceLost", "quillmarsh._quillmarsh.RaceLost",
     "No branch of a race passed its accept check.\n\nCarries `checker`, `verdict`, and "
     "`reason`.",
     K::EvidenceRejected, K::EvidenceRejected},
    {"RunnerError", "quillmarsh._quillmarsh.RunnerError",
     "A tool, router or checker failed while the run carried out a step or a decision.\n\n"
     "Carries `provider` and `detail`.",
     K::ProviderError, K::ProviderError},
    {"Panicked", "quillmarsh._quillmarsh.Panicked",
     "The engine met a fault of its own in a branch of the run.\n\nCarries `provider` and "
     "`detail`.",
     K::ProviderError, K::ProviderError},
    {"Cancelled", "quillmarsh._quillmarsh.Cancelled", "The run was cancelled before it ended."},
    {"UnmatchedRoute", "quillmarsh._quillmarsh.UnmatchedRoute",
     "A route's label matched no arm, and the route has no default."},
    {"AllBranchesFailed", "quillmarsh._quillmarsh.AllBranchesFailed",
     "Every branch of a par or map_dyn joined under \"first\" failed."},
    {"IllegalTransition", "quillmarsh._quillmarsh.IllegalTransition",
     "A step moved out of turn, or the journal refused to record a move."},
    {"LedgerChainBroken", "quillmarsh._quillmarsh.LedgerChainBroken",
     "The journal's hash chain did not hold."},
    {"CanonicalError", "quillmarsh._quillmarsh.CanonicalError",
     "A value could not be encoded in canonical form."},
    {"ContextOverBudget", "quillmarsh._quillmarsh.ContextOverBudget",
     "A step's admitted context exceeded its token ceiling."},
    {"UnknownNode", "quillmarsh._quillmarsh.UnknownNode",
     "The run met a node that is not in its flow."},
    {"AwaitingApproval", "quillmarsh._quillmarsh.AwaitingApproval",
     "The run is parked at a gate until a person decides.\n\nNo approver for the gate's policy "
     "served in this process, so the run kept its request in its ledger store and stopped: "
     "`python -m quillmarsh approve STORE RUN` writes the decision, and resuming the run goes "
     "on from the gate."},
}};

// The family of the first eight is the type itself.
constexpr ExceptionKind family_of(ExceptionKind kind) {
    // Kinds up to CompileError (indices 0 to 7) are their own family; later ones take the row's
    // `family`. Example: RaceLost is index 14, above 7, so it takes EvidenceRejected and gets
    // `checker`, `verdict` and `reason`. RepairExhausted keeps the default QuillMarshError family,
    // so set_detail adds nothing to it.
    return static_cast<std::size_t>(kind) <= static_cast<std::size_t>(K::CompileError)
               ? kind
               : EXCEPTIONS[static_cast<std::size_t>(kind)].family;
}

// One cell per type; guarded by the GIL, never freed.
std::array<PyObject *, EXCEPTION_KIND_COUNT> cells{};

// An empty `value` (a construction that failed and left its Python error set) gives false without
// touching the object, so the chained `&&` calls stop at the first failure.
bool set_attr(PyObject *object, const char *name, Ref value) {
    return value && PyObject_SetAttrString(object, name, value.get()) == 0;
}

} // namespace

namespace {

Ref none() {
    return Ref::borrow(Py_None);
}

// A null pointer gives None, for attributes the failure may not hold.
Ref text_or_none(const std::string *text) {
    return text ? str(*text) : none();
}

// The texts of `atoms` as a new list, empty for an empty vector. Any failed step gives an empty
// Ref, which set_attr treats as failure.
Ref atom_list(const std::vector<const GrantAtom *> &atoms) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return {};
    for (const GrantAtom *atom : atoms) {
        Ref text = str(atom->text());
        if (!text || PyList_Append(list.get(), text.get()) < 0)
            return {};
    }
    return list;
}

// Takes pointers to the set's atoms in its iteration order so atom_list builds the list.
Ref set_list(const GrantSet &set) {
    std::vector<const GrantAtom *> atoms;
    for (const GrantAtom &atom : set)
        atoms.push_back(&atom);
    return atom_list(atoms);
}

// The attributes that the docstring of the failure's type names, in its order.
bool set_detail(PyObject *e, ExceptionKind kind, const FailureDetail &detail) {
    // The variant of the step-level error, or null when the failure carries none. Every `held`
    // lookup below then gives null, and the attributes fall back to the executor's text or None.
    const auto *core = detail.core ? &detail.core->variant() : nullptr;
    // The alternative T of the core error, or null when the error holds another alternative or
    // there is no core error.
    const auto held = [core]<class T>(std::type_identity<T>) -> const T * {
        return core ? std::get_if<T>(core) : nullptr;
    };
    // An empty text counts as absent, so an attribute becomes None rather than an empty string.
    const std::string *text = detail.text.empty() ? nullptr : &detail.text;
    const std::string tier = detail.tier ? std::string(display_text(*detail.tier)) : "";
    // The switch is on the family, not the kind, so a subclass such as QuorumNotReached carries
    // its parent's attributes.
    switch (family_of(kind)) {
    case ExceptionKind::GrantViolation: {
        // `requested` is a one-element list holding the atom the step asked for.
        const auto *g = held(std::type_identity<CoreError::GrantViolation>{});
        return set_attr(e, "requested", g ? atom_list({&*g->atom}) : none()) &&
               set_attr(e, "permitted", g ? set_list(*g->permitted) : none());
    }
    case ExceptionKind::BudgetExceeded: {
        const auto *b = held(std::type_identity<CoreError::BudgetExceeded>{});
        return set_attr(e, "unit", b ? str(b->dimension) : none()) &&
               set_attr(e, "limit",
                        b ? Ref::steal(PyLong_FromUnsignedLongLong(b->reserved)) : none()) &&
               set_attr(e, "spent", b ? Ref::steal(PyLong_FromUnsignedLongLong(b->used)) : none());
    }
    case ExceptionKind::EvidenceRejected: {
        const Evidence *ev = detail.evidence;
        const auto *r = held(std::type_identity<CoreError::EvidenceRejected>{});
        // Reason precedence: a non-passing verdict's reason from the evidence, then the core
        // EvidenceRejected reason, then the executor's text, then None. Example: a lost race with
        // no evidence and no core error reports its `why` text.
        const std::string *reason = ev && !ev->verdict.is_pass() ? &ev->verdict.reason
                                    : r                          ? &r->reason
                                                                 : text;
        // `checker` and `verdict` come only from the evidence, so they are None when the caller
        // found none in the ledger.
        return set_attr(e, "checker", ev ? str(to_string(ev->checker)) : none()) &&
               set_attr(e, "verdict", ev ? str(kind_name(ev->verdict.kind)) : none()) &&
               set_attr(e, "reason", text_or_none(reason));
    }
    case ExceptionKind::DisjointnessUnproven: {
        const auto *d = held(std::type_identity<CoreError::DisjointnessUnproven>{});
        // Without the core error, all three attributes are None.
        if (!d)
            return set_attr(e, "left", none()) && set_attr(e, "right", none()) &&
                   set_attr(e, "overlap", none());
        // The meet of the two one-atom sets: what both atoms allow, listed as `overlap`.
        const GrantSet overlap =
            GrantSet::meet(GrantSet::collect({*d->left}), GrantSet::collect({*d->right}));
        return set_attr(e, "left", str(d->left->text())) &&
               set_attr(e, "right", str(d->right->text())) &&
               set_attr(e, "overlap", set_list(overlap));
    }
    case ExceptionKind::SandboxError: {
        const auto *s = held(std::type_identity<CoreError::SandboxError>{});
        // `tier` is tested for presence itself, so a missing tier gives None, not the empty string
        // computed above.
        return set_attr(e, "tier", detail.tier ? str(tier) : none()) &&
               set_attr(e, "detail", text_or_none(s ? &s->detail : text));
    }
    case ExceptionKind::ProviderError: {
        const auto *p = held(std::type_identity<CoreError::ProviderError>{});
        // `provider` comes only from the core error; `detail` falls back to the executor's text,
        // then to None.
        return set_attr(e, "provider", text_or_none(p ? &p->provider : nullptr)) &&
               set_attr(e, "detail", text_or_none(p ? &p->detail : text));
    }
    // Families with no further attributes (QuillMarshError, CompileError and every kind whose
    // family is QuillMarshError) succeed without setting anything.
    default:
        return true;
    }
}

} // namespace

const char *exception_name(ExceptionKind kind) {
    return EXCEPTIONS[static_cast<std::size_t>(kind)].name;
}

// Types are created lazily and memoised in `cells`. The reference from PyErr_NewExceptionWithDoc
// is stored and never released, which is why the result can be handed out borrowed.
PyObject *exception_type(ExceptionKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    if (cells[index])
        return cells[index];
    const ExceptionInfo &info = EXCEPTIONS[index];
    // The recursion builds the base before its subclass. It ends because each chain of `base` in
    // the table reaches QuillMarshError, the only type built on Exception.
    PyObject *base =
        kind == ExceptionKind::QuillMarshError ? PyExc_Exception : exception_type(info.base);
    PyObject *type = PyErr_NewExceptionWithDoc(info.full_name, info.doc, base, nullptr);
    if (!type)
        throw FatalError("Failed to initialize new exception type.");
    cells[index] = type;
    return type;
}

// A failure class that failure_class_from_text does not recognise becomes the plain base type.
ExceptionKind exception_for_failure_class(std::string_view failure_class) {
    const auto failure = failure_class_from_text(failure_class);
    if (!failure)
        return ExceptionKind::QuillMarshError;
    // Each FailureClass maps to the type of the same name. Classes raised as a subclass, such as
    // RepairExhausted, can still be caught through the parent given in their table row.
    switch (*failure) {
    case FailureClass::GrantViolation:
        return K::GrantViolation;
    case FailureClass::BudgetExceeded:
        return K::BudgetExceeded;
    case FailureClass::EvidenceRejected:
        return K::EvidenceRejected;
    case FailureClass::QuorumNotReached:
        return K::QuorumNotReached;
    case FailureClass::RaceLost:
        return K::RaceLost;
    case FailureClass::DisjointnessUnproven:
        return K::DisjointnessUnproven;
    case FailureClass::SandboxError:
        return K::SandboxError;
    case FailureClass::ProviderError:
        return K::ProviderError;
    case FailureClass::RunnerError:
        return K::RunnerError;
    case FailureClass::Panicked:
        return K::Panicked;
    case FailureClass::LedgerChainBroken:
        return K::LedgerChainBroken;
    case FailureClass::CanonicalError:
        return K::CanonicalError;
    case FailureClass::ContextOverBudget:
        return K::ContextOverBudget;
    case FailureClass::IllegalTransition:
        return K::IllegalTransition;
    case FailureClass::Cancelled:
        return K::Cancelled;
    case FailureClass::UnknownNode:
        return K::UnknownNode;
    case FailureClass::UnmatchedRoute:
        return K::UnmatchedRoute;
    case FailureClass::RepairExhausted:
        return K::RepairExhausted;
    case FailureClass::LoopExhausted:
        return K::LoopExhausted;
    case FailureClass::AgentExhausted:
        return K::AgentExhausted;
    case FailureClass::FanoutExceeded:
        return K::FanoutExceeded;
    case FailureClass::AllBranchesFailed:
        return K::AllBranchesFailed;
    case FailureClass::AwaitingApproval:
        return K::AwaitingApproval;
    }
    // Reached only for a value outside the enumerators listed above.
    return ExceptionKind::QuillMarshError;
}

// When the message cannot be turned into a str, the error that str left set is the one raised
// instead.
PyObject *raise_quillmarsh_error(std::string_view message) {
    PyObject *type = exception_type(ExceptionKind::QuillMarshError);
    Ref text = str(message);
    if (!text)
        return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

// The instance is called with the message alone. Its attributes are set one by one, and a failure
// in any of them abandons the typed exception.
PyObject *failure_to_exception(std::string_view failure_class, std::string_view message,
                               std::string_view run, std::uint64_t steps,
                               const FailureDetail &detail) {
    const ExceptionKind kind = exception_for_failure_class(failure_class);
    PyObject *type = exception_type(kind);
    Ref text = str(message);
    Ref instance;
    // The type is called only when the message text was built; otherwise `instance` stays empty
    // and the fallback below runs.
    if (text)
        instance = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    if (!instance || !set_attr(instance.get(), "failure_class", str(failure_class)) ||
        !set_attr(instance.get(), "run", str(run)) ||
        !set_attr(
            instance.get(), "steps",
            Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(steps)))) ||
        !set_detail(instance.get(), kind, detail)) {
        // Any failure clears the pending Python error and falls back to a plain QuillMarshError
        // with the same message. The caller therefore still gets an exception set, just without
        // the class-specific attributes.
        PyErr_Clear();
        return raise_quillmarsh_error(message);
    }
    // The built instance itself is raised, so the attributes set on it reach the handler.
    PyErr_SetObject(type, instance.get());
    return nullptr;
}

// Every other RunError alternative leaves `detail` empty. The pointers stored point into `error`,
// so `error` must outlive the detail.
FailureDetail failure_detail(const RunError &error) {
    FailureDetail detail;
    std::visit(
        [&]<class V>(const V &v) {
            // NodeBudgetExceeded wraps a CoreError, and the wrapped error is used, so its
            // attributes come out as for a core failure.
            if constexpr (std::is_same_v<V, CoreError>)
                detail.core = &v;
            else if constexpr (std::is_same_v<V, RunError::NodeBudgetExceeded>)
                detail.core = &v.error;
            else if constexpr (std::is_same_v<V, RunError::Panicked> ||
                               std::is_same_v<V, RunError::RunnerError>)
                detail.text = v.message;
            else if constexpr (std::is_same_v<V, RunError::RaceLost>)
                detail.text = v.why;
            else if constexpr (std::is_same_v<V, RunError::QuorumNotReached>)
                detail.text = error.message();
        },
        error.variant());
    return detail;
}

// The evidence is attached after failure_detail, because failure_detail never fills it. The
// message passes through mask_secrets before it becomes the exception's text.
PyObject *run_failure_to_exception(const RunError &error, std::string_view run, std::uint64_t steps,
                                   const Evidence *rejecting) {
    FailureDetail detail = failure_detail(error);
    detail.evidence = rejecting;
    return failure_to_exception(error.class_text(), mask_secrets(error.message()), run, steps,
                                detail);
}

// Returns a new reference, or null with a Python error set.
PyObject *diagnostic_to_dict(const Diagnostic &diagnostic) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return nullptr;
    // The severity text is lowercased byte by byte for the dict, so its ASCII letters come out in
    // lower case.
    std::string severity(severity_text(diagnostic.severity));
    for (char &c : severity)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // `node` is None for a diagnostic tied to no node.
    Ref node = diagnostic.node ? Ref::steal(PyLong_FromUnsignedLong(*diagnostic.node))
                               : Ref::borrow(Py_None);
    // All four values are built before any is stored. One null value stops the loop with its error
    // still set, and the partly filled dict is released.
    const std::pair<const char *, Ref> items[] = {
        {"code", str(code_text(diagnostic.code))},
        {"severity", str(severity)},
        {"message", str(diagnostic.message)},
        {"node", std::move(node)},
    };
    for (const auto &[key, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0)
            return nullptr;
    // Ownership of the dict passes to the caller.
    return dict.release();
}

PyObject *compile_error_to_exception(const CompileError &error) {
    Ref diagnostics = Ref::steal(PyList_New(0));
    if (!diagnostics)
        return nullptr;
    for (const Diagnostic &diagnostic : error.errors) {
        Ref dict = Ref::steal(diagnostic_to_dict(diagnostic));
        // A diagnostic left out this way still appears in the message, since render_diagnostics
        // renders the full `error.errors`.
        if (!dict) {
            // A diagnostic whose dict cannot be filled is left out.
            PyErr_Clear();
            continue;
        }
        // A failed append, unlike a failed dict, aborts the whole conversion with its error set.
        if (PyList_Append(diagnostics.get(), dict.get()) < 0)
            return nullptr;
    }
    const std::string message = render_diagnostics(error.errors);
    PyObject *type = exception_type(ExceptionKind::CompileError);
    Ref text = str(message);
    Ref instance;
    if (text)
        instance = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
    // Besides `diagnostics`, the exception carries `flow` from the error. Either attribute failing
    // falls back to the plain base error with the rendered message.
    if (!instance || !set_attr(instance.get(), "diagnostics", std::move(diagnostics)) ||
        !set_attr(instance.get(), "flow", str(error.flow))) {
        PyErr_Clear();
        return raise_quillmarsh_error(message);
    }
    PyErr_SetObject(type, instance.get());
    return nullptr;
}

// Types are added in enum order, each created on first request. The loop stops at the first name
// add_name cannot add and reports false.
bool add_exception_types(PyObject *module) {
    for (std::size_t i = 0; i < EXCEPTION_KIND_COUNT; ++i) {
        auto kind = static_cast<ExceptionKind>(i);
        if (!add_name(module, exception_name(kind), Ref::borrow(exception_type(kind))))
            return false;
    }
    return true;
}

} // namespace qm::py
