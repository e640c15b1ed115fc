// core/error.cpp: messages and debug forms of the step-level error.
#include "core/error.h"

#include <fmt/core.h>

#include "core/debug.h"
#include "core/text.h"

namespace qm {
namespace {

// Merges the lambdas below into one visitor with an operator() for each alternative; the deduction
// guide lets Overloaded{...} be written without template arguments. There is no catch-all, so a
// new CoreError alternative will not compile in message or debug until each gets its own lambda.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

// The atom and permitted set are moved into Box wrappers. Members not listed, node and tools among
// them, keep their member defaults.
CoreError CoreError::grant_violation(const StepId &step, GrantAtom atom, GrantSet permitted) {
    return GrantViolation{step, detail::Box<GrantAtom>(std::move(atom)),
                          detail::Box<GrantSet>(std::move(permitted))};
}

// Kept in left, right order, which message reports as "left overlaps right".
CoreError CoreError::disjointness_unproven(GrantAtom left, GrantAtom right) {
    return DisjointnessUnproven{detail::Box<GrantAtom>(std::move(left)),
                                detail::Box<GrantAtom>(std::move(right))};
}

std::string CoreError::message() const {
    // std::visit requires every lambda to return one type; each returns std::string.
    return std::visit(
        Overloaded{
            [](const GrantViolation &e) {
                // Without a node, the message names only the step and the atom.
                if (!e.node)
                    return fmt::format("step {} requested {}, which exceeds its grant", e.step,
                                       terminal_safe(e.atom->text()));
                std::string tools;
                // The ", " separator goes before every tool but the first, so {"a","b"} gives
                // "`a`, `b`".
                for (const std::string &tool : e.tools)
                    tools += fmt::format("{}`{}`", tools.empty() ? "" : ", ", tool);
                // One tool gives " (tool `a`)", two give " (tools `a`, `b`)", and none gives " (no
                // tool)".
                const std::string which =
                    e.tools.empty()
                        ? std::string(" (no tool)")
                        : fmt::format(" (tool{} {})", e.tools.size() == 1 ? "" : "s", tools);
                // With a node, the node leads and the step id follows in parentheses.
                return fmt::format("step at node #{}{} requested {}, which exceeds its grant "
                                   "(step {})",
                                   *e.node, which, terminal_safe(e.atom->text()), e.step);
            },
            [](const BudgetExceeded &e) {
                return fmt::format("step {} exceeded its {} budget: used {}, reserved {}", e.step,
                                   e.dimension, e.used, e.reserved);
            },
            [](const EvidenceRejected &e) {
                return fmt::format("step {} was refused: {}", e.step, e.reason);
            },
            [](const DisjointnessUnproven &e) {
                return fmt::format("cannot prove parallel branches are disjoint: {} overlaps {}",
                                   e.left->text(), e.right->text());
            },
            [](const SandboxError &e) {
                return fmt::format("sandbox failure in step {}: {}", e.step, e.detail);
            },
            [](const ProviderError &e) {
                return fmt::format("provider {} failed: {}", e.provider, e.detail);
            },
            [](const LedgerChainBroken &e) {
                return fmt::format(
                    "ledger chain broken at entry {}: expected previous {}, found {}", e.entry,
                    e.expected, e.found);
            },
            [](const CanonicalError &e) { return e.message(); },
            [](const ContextOverBudget &e) {
                // admitted is the token count let in, and ceiling is the budget it went past.
                return fmt::format(
                    "context exceeds its token budget: {} tokens admitted against a ceiling of {}",
                    e.admitted, e.ceiling);
            },
        },
        v_);
}

// Visits the same alternatives as message but names every field. Text fields pass through quoted,
// and the rest go through their own debug overloads.
std::string debug(const CoreError &error) {
    return std::visit(
        Overloaded{
            [](const CoreError::GrantViolation &e) {
                return DebugStruct("GrantViolation")
                    .field("step", debug(e.step))
                    .field("atom", debug(*e.atom))
                    .field("permitted", debug(*e.permitted))
                    .finish();
            },
            [](const CoreError::BudgetExceeded &e) {
                return DebugStruct("BudgetExceeded")
                    .field("step", debug(e.step))
                    .field("dimension", quoted(e.dimension))
                    .field("used", debug(e.used))
                    .field("reserved", debug(e.reserved))
                    .finish();
            },
            [](const CoreError::EvidenceRejected &e) {
                return DebugStruct("EvidenceRejected")
                    .field("step", debug(e.step))
                    .field("reason", quoted(e.reason))
                    .finish();
            },
            [](const CoreError::DisjointnessUnproven &e) {
                return DebugStruct("DisjointnessUnproven")
                    .field("left", debug(*e.left))
                    .field("right", debug(*e.right))
                    .finish();
            },
            [](const CoreError::SandboxError &e) {
                return DebugStruct("SandboxError")
                    .field("step", debug(e.step))
                    .field("detail", quoted(e.detail))
                    .finish();
            },
            [](const CoreError::ProviderError &e) {
                // flag appears only here, not in message.
                return DebugStruct("ProviderError")
                    .field("provider", quoted(e.provider))
                    .field("detail", quoted(e.detail))
                    .field("flag", debug(e.flag))
                    .finish();
            },
            [](const CoreError::LedgerChainBroken &e) {
                return DebugStruct("LedgerChainBroken")
                    .field("entry", debug(e.entry))
                    .field("expected", debug(e.expected))
                    .field("found", debug(e.found))
                    .finish();
            },
            [](const CanonicalError &e) {
                // Nested form: "CanonicalError" wraps a variant named by kind, holding the quoted
                // text. Any kind other than Encode is printed as Decode.
                return debug_variant(
                    "CanonicalError",
                    debug_variant(e.kind == CanonicalError::Kind::Encode ? "Encode" : "Decode",
                                  quoted(e.text)));
            },
            [](const CoreError::ContextOverBudget &e) {
                return DebugStruct("ContextOverBudget")
                    .field("admitted", debug(e.admitted))
                    .field("ceiling", debug(e.ceiling))
                    .finish();
            },
        },
        error.variant());
}

} // namespace qm
