// runtime/run_error.cpp: display texts, failure classes and debug forms of RunError.
#include "runtime/run_error.h"

#include <fmt/core.h>

#include "core/debug.h"
#include "core/text.h"

namespace qm {
namespace {

// Merges the lambdas below into one visitor whose call operator is the overload set of all of
// them, so `std::visit` picks the lambda for whichever alternative the variant holds.
template <class... F> struct Overloaded : F... { using F::operator()...; };
// Deduction guide: lets `Overloaded{...}` deduce its bases from the lambda types without spelling
// them out.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

} // namespace

// Maps each alternative to its failure class; only Core and NodeBudgetExceeded take the class from
// a CoreError they carry, the rest are fixed per alternative.
FailureClass RunError::klass() const {
    // The visitor must have a lambda for every alternative of `Variant` or this fails to compile,
    // so a new variant needs a case here, in `message` and in `debug`.
    return std::visit(Overloaded{
                          [](const CoreError &e) { return e.failure_class(); },
                          [](const LifecycleError &) { return FailureClass::IllegalTransition; },
                          [](const Panicked &) { return FailureClass::Panicked; },
                          [](const Cancelled &) { return FailureClass::Cancelled; },
                          [](const UnknownNode &) { return FailureClass::UnknownNode; },
                          [](const UnmatchedRoute &) { return FailureClass::UnmatchedRoute; },
                          [](const RepairExhausted &) { return FailureClass::RepairExhausted; },
                          [](const LoopExhausted &) { return FailureClass::LoopExhausted; },
                          [](const QuorumNotReached &) { return FailureClass::QuorumNotReached; },
                          [](const RaceLost &) { return FailureClass::RaceLost; },
                          [](const AgentExhausted &) { return FailureClass::AgentExhausted; },
                          [](const FanoutExceeded &) { return FailureClass::FanoutExceeded; },
                          [](const AllBranchesFailed &) { return FailureClass::AllBranchesFailed; },
                          [](const RunnerError &) { return FailureClass::RunnerError; },
                          [](const NodeBudgetExceeded &e) { return e.error.failure_class(); },
                          [](const AwaitingApproval &) { return FailureClass::AwaitingApproval; },
                      },
                      v_);
}

// Builds the display text on each call from the held alternative's fields; every node is shown
// through `node_id_text`.
std::string RunError::message() const {
    return std::visit(
        Overloaded{
            [](const CoreError &e) { return e.message(); },
            [](const LifecycleError &e) { return e.message(); },
            [](const Panicked &e) {
                return fmt::format("node {} panicked: {}", node_id_text(e.node), e.message);
            },
            [](const Cancelled &e) {
                return fmt::format("node {} was cancelled", node_id_text(e.node));
            },
            [](const UnknownNode &e) {
                return fmt::format("node {} is not in the flow", node_id_text(e.node));
            },
            [](const UnmatchedRoute &e) {
                // E.g. label "x" with labels {"a", "b"} gives the fixed sentence, then "; the arms
                // hold " and the quoted "a", then ", " and the quoted "b"; with no labels nothing
                // follows the sentence.
                std::string text = fmt::format(
                    "route at node {} produced {}, which no arm matches and there is no default",
                    node_id_text(e.node), quoted(e.label));
                // The labels the arms hold follow the fixed text, so that it reads the same
                // whatever the route's arms.
                for (std::size_t i = 0; i < e.labels.size(); ++i)
                    text += fmt::format("{}{}", i == 0 ? "; the arms hold " : ", ",
                                        quoted(e.labels[i]));
                return text;
            },
            [](const RepairExhausted &e) {
                // The verifier clause is left out entirely when the verifier is unknown (empty),
                // rather than printing empty backticks.
                const std::string under = e.verifier.empty()
                                              ? std::string()
                                              : fmt::format(" under the verifier `{}`", e.verifier);
                // Prefix telling what `last` is; Neither gives no prefix, so `last` follows the
                // colon bare.
                const std::string_view why =
                    e.why == RepairExhausted::Last::Rejected ? "the verifier's last reason: "
                    : e.why == RepairExhausted::Last::Failed ? "the last attempt failed: "
                                                             : "";
                // E.g. verifier "v@1", 3 attempts, why Rejected: "repair at node N under the
                // verifier `v@1` did not converge in 3 attempt(s): the verifier's last reason: "
                // followed by `last`.
                return fmt::format("repair at node {}{} did not converge in {} attempt(s): {}{}",
                                   node_id_text(e.node), under, e.attempts, why, e.last);
            },
            [](const LoopExhausted &e) {
                return fmt::format("loop at node {} did not finish in {} iteration(s): {}",
                                   node_id_text(e.node), e.iterations, e.last);
            },
            [](const QuorumNotReached &e) {
                // E.g. agreed 2, n 5, k 3 reads "reached 2 of 5 agreeing, and needed 3".
                return fmt::format("quorum at node {} reached {} of {} agreeing, and needed {}",
                                   node_id_text(e.node), e.agreed, e.n, e.k);
            },
            [](const RaceLost &e) {
                // `branches` is not printed here; only the debug form shows it.
                return fmt::format("no branch of the race at node {} passed its check: {}",
                                   node_id_text(e.node), e.why);
            },
            [](const AgentExhausted &e) {
                return fmt::format("agent at node {} did not finish in {} step(s): {}",
                                   node_id_text(e.node), e.steps, e.last);
            },
            [](const FanoutExceeded &e) {
                // E.g. 40 items against a cap of 32 reads "yielded 40 item(s), and the fan-out is
                // capped at 32".
                return fmt::format(
                    "the producer at node {} yielded {} item(s), and the fan-out is capped at {}",
                    node_id_text(e.node), e.items, e.max_fanout);
            },
            [](const AllBranchesFailed &e) {
                return fmt::format("every branch of node {} failed", node_id_text(e.node));
            },
            [](const RunnerError &e) {
                return fmt::format("the runner failed at node {}: {}", node_id_text(e.node),
                                   e.message);
            },
            [](const NodeBudgetExceeded &e) {
                // Nests the budget's CoreError message after the node, so the CoreError's own
                // wording is kept whole.
                return fmt::format("node {} exceeded its budget: {}", node_id_text(e.node),
                                   e.error.message());
            },
            [](const AwaitingApproval &e) {
                // Only `node` and `policy` reach the text; `lapsed` and `kept` do not change it.
                return fmt::format("gate {} waits for a person's decision under policy `{}`: "
                                   "the run is parked in its ledger store; decide with "
                                   "`python -m quillmarsh approve`, then resume the run",
                                   node_id_text(e.node), e.policy);
            },
        },
        v_);
}

// Core and IllegalTransition reuse their own debug forms wrapped under a variant name; every other
// alternative becomes a DebugStruct named after it, with its fields in declaration order.
std::string debug(const RunError &error) {
    // Debug forms show nodes through `node_id_debug`, unlike the display text's `node_id_text`;
    // the lambdas below capture this helper by reference.
    const auto node = [](NodeId id) { return node_id_debug(id); };
    return std::visit(
        Overloaded{
            [](const CoreError &e) { return debug_variant("Core", debug(e)); },
            [](const LifecycleError &e) { return debug_variant("IllegalTransition", debug(e)); },
            [&](const RunError::Panicked &e) {
                return DebugStruct("Panicked")
                    .field("node", node(e.node))
                    .field("message", debug(e.message))
                    .finish();
            },
            [&](const RunError::Cancelled &e) {
                return DebugStruct("Cancelled").field("node", node(e.node)).finish();
            },
            [&](const RunError::UnknownNode &e) {
                return DebugStruct("UnknownNode").field("node", node(e.node)).finish();
            },
            [&](const RunError::UnmatchedRoute &e) {
                return DebugStruct("UnmatchedRoute")
                    .field("node", node(e.node))
                    .field("label", debug(e.label))
                    .finish();
            },
            [&](const RunError::RepairExhausted &e) {
                // Lists node, attempts and last; `verifier` and `why` appear only in the display
                // text.
                return DebugStruct("RepairExhausted")
                    .field("node", node(e.node))
                    .field("attempts", debug(e.attempts))
                    .field("last", debug(e.last))
                    .finish();
            },
            [&](const RunError::LoopExhausted &e) {
                return DebugStruct("LoopExhausted")
                    .field("node", node(e.node))
                    .field("iterations", debug(e.iterations))
                    .field("last", debug(e.last))
                    .finish();
            },
            [&](const RunError::QuorumNotReached &e) {
                return DebugStruct("QuorumNotReached")
                    .field("node", node(e.node))
                    .field("agreed", debug(e.agreed))
                    .field("n", debug(e.n))
                    .field("k", debug(e.k))
                    .finish();
            },
            [&](const RunError::RaceLost &e) {
                return DebugStruct("RaceLost")
                    .field("node", node(e.node))
                    .field("branches", debug(e.branches))
                    .field("why", debug(e.why))
                    .finish();
            },
            [&](const RunError::AgentExhausted &e) {
                return DebugStruct("AgentExhausted")
                    .field("node", node(e.node))
                    .field("steps", debug(e.steps))
                    .field("last", debug(e.last))
                    .finish();
            },
            [&](const RunError::FanoutExceeded &e) {
                return DebugStruct("FanoutExceeded")
                    .field("node", node(e.node))
                    .field("items", debug(e.items))
                    .field("max_fanout", debug(e.max_fanout))
                    .finish();
            },
            [&](const RunError::AllBranchesFailed &e) {
                return DebugStruct("AllBranchesFailed").field("node", node(e.node)).finish();
            },
            [&](const RunError::RunnerError &e) {
                return DebugStruct("RunnerError")
                    .field("node", node(e.node))
                    .field("message", debug(e.message))
                    .finish();
            },
            [&](const RunError::NodeBudgetExceeded &e) {
                return DebugStruct("NodeBudgetExceeded")
                    .field("node", node(e.node))
                    .field("error", debug(e.error))
                    .finish();
            },
            [&](const RunError::AwaitingApproval &e) {
                // `kept` is not listed; `lapsed` is, though the display text leaves it out.
                return DebugStruct("AwaitingApproval")
                    .field("node", node(e.node))
                    .field("policy", debug(e.policy))
                    .field("lapsed", debug(e.lapsed))
                    .finish();
            },
        },
        error.variant());
}

// Turns a task's stored exception into text without letting anything escape: a null pointer or a
// non-standard throw both give the fixed fallback.
std::string join_error_text(std::exception_ptr failure) {
    // `std::rethrow_exception` needs a non-null pointer, so the empty case is answered before it.
    if (!failure)
        return "a panic with no message";
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const std::exception &e) {
        // Any type derived from `std::exception` is caught here and its `what()` is copied into
        // the returned string.
        return e.what();
    } catch (...) {
    }
    // Reached only when the rethrown object was not a `std::exception`; the empty catch above
    // swallows it.
    return "a panic with no message";
}

} // namespace qm
