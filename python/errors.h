// python/errors.h: the module's exception types, created once per process, and the conversion of
// engine failures into raised Python exceptions.
#pragma once

#include "python/py.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "core/isolation.h"

#include <optional>

namespace qm {
class CoreError;
struct CompileError;
struct Diagnostic;
struct Evidence;
class RunError;
} // namespace qm

namespace qm::py {

// The exception types, in their registration order: the base and its seven direct subclasses,
// then one type for each failure class that has none of its own, each below the type a caller
// would catch it as (a lost race is a rejected evidence, a repair that ran out is a bound
// exhausted).
enum class ExceptionKind : std::uint8_t {
    QuillMarshError,
    GrantViolation,
    BudgetExceeded,
    EvidenceRejected,
    DisjointnessUnproven,
    SandboxError,
    ProviderError,
    CompileError,
    BoundExhausted,
    RepairExhausted,
    LoopExhausted,
    AgentExhausted,
    FanoutExceeded,
    QuorumNotReached,
    RaceLost,
    RunnerError,
    Panicked,
    Cancelled,
    UnmatchedRoute,
    AllBranchesFailed,
    IllegalTransition,
    LedgerChainBroken,
    CanonicalError,
    ContextOverBudget,
    UnknownNode,
    AwaitingApproval,
};

inline constexpr std::size_t EXCEPTION_KIND_COUNT = 26;

// The short name ("QuillMarshError", ...).
const char *exception_name(ExceptionKind kind);

// The type, created on first use (its base first) and kept for the rest of the process; a
// failure to create it is fatal. Borrowed. Needs the GIL.
PyObject *exception_type(ExceptionKind kind);

// The type that a failed run raises for its failure class (exact, case-sensitive match;
// unknown classes give QuillMarshError).
ExceptionKind exception_for_failure_class(std::string_view failure_class);

// What a failed run holds beyond its class, message, run id and step count, from which its
// exception's further attributes are read. Pointers are borrowed for the call.
struct FailureDetail {
    const CoreError *core = nullptr;    // the step-level error behind the failure
    const Evidence *evidence = nullptr; // the evidence that refused the commit
    std::string text;                   // the executor's own account: a runner's or a panic's
                                        // message, why a race was lost; empty: none
    std::optional<IsolationTier> tier;  // where the failing step ran
};

// Sets the exception of a failed strict run: the chosen type called with `message`, carrying
// `failure_class`, `run` and `steps`, then the attributes its type's docstring names, read from
// `detail` (None where the failure does not hold them):
//   GrantViolation: `requested`, `permitted` (lists of atom texts);
//   BudgetExceeded: `unit` (the dimension), `limit` (reserved), `spent` (used), in its unit;
//   EvidenceRejected: `checker` ("name@version"), `verdict`, `reason`;
//   DisjointnessUnproven: `left`, `right` (atom texts), `overlap` (what both allow);
//   SandboxError: `tier`, `detail`;  ProviderError: `provider`, `detail`.
// A plain QuillMarshError with the message when that cannot be built. Returns null, for
// `return failure_to_exception(...)`.
PyObject *failure_to_exception(std::string_view failure_class, std::string_view message,
                               std::string_view run, std::uint64_t steps,
                               const FailureDetail &detail = {});

// What a failed run's error holds for its exception: the step-level error of `Core` and
// `NodeBudgetExceeded`, the message of `Panicked` and `RunnerError`, the reason of `RaceLost`,
// the text of `QuorumNotReached`. The result borrows from `error`.
FailureDetail failure_detail(const RunError &error);

// failure_to_exception for a failed run: its class, its text and its detail, with the evidence
// that refused the commit when the caller found it in the ledger.
PyObject *run_failure_to_exception(const RunError &error, std::string_view run, std::uint64_t steps,
                                   const Evidence *rejecting = nullptr);

// Sets the exception of a failed compile: CompileError with the rendered errors as its message,
// carrying `diagnostics` (one dict per error) and `flow`; a plain QuillMarshError with the
// message when that cannot be built. Returns null.
PyObject *compile_error_to_exception(const CompileError &error);

// One diagnostic as the dict {"code", "severity", "message", "node"}; null with a Python error
// set on failure.
PyObject *diagnostic_to_dict(const Diagnostic &diagnostic);

// Sets a QuillMarshError carrying `message` alone; returns null.
PyObject *raise_quillmarsh_error(std::string_view message);

// Adds the types to the module under their short names, in order.
bool add_exception_types(PyObject *module);

} // namespace qm::py
