// core/failure_class.h: the failure classes of a run: one table of codes for every layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// Why a run, node or step failed. The first nine are the codes of the step-level error
// (CoreError, in its variant order); the rest are the executor's own. The run report carries the
// text, a strict run picks its Python exception by it, and `recover` nodes match on it.
enum class FailureClass : std::uint8_t {
    GrantViolation,
    BudgetExceeded,
    EvidenceRejected,
    DisjointnessUnproven,
    SandboxError,
    ProviderError,
    LedgerChainBroken,
    CanonicalError,
    ContextOverBudget,
    IllegalTransition,
    Panicked,
    Cancelled,
    UnknownNode,
    UnmatchedRoute,
    RepairExhausted,
    LoopExhausted,
    QuorumNotReached,
    RaceLost,
    AgentExhausted,
    FanoutExceeded,
    AllBranchesFailed,
    RunnerError,
    AwaitingApproval,
};

inline constexpr std::size_t FAILURE_CLASS_COUNT = 23;

// The snake_case texts, indexed by the enumeration's value.
inline constexpr std::array<std::string_view, FAILURE_CLASS_COUNT> FAILURE_CLASS_TEXTS = {
    "grant_violation",       "budget_exceeded",    "evidence_rejected",
    "disjointness_unproven", "sandbox_error",      "provider_error",
    "ledger_chain_broken",   "canonical_error",    "context_over_budget",
    "illegal_transition",    "panicked",           "cancelled",
    "unknown_node",          "unmatched_route",    "repair_exhausted",
    "loop_exhausted",        "quorum_not_reached", "race_lost",
    "agent_exhausted",       "fanout_exceeded",    "all_branches_failed",
    "runner_error",          "awaiting_approval",
};

// "grant_violation", ..., "runner_error".
constexpr std::string_view text(FailureClass failure) {
    return FAILURE_CLASS_TEXTS[static_cast<std::size_t>(failure)];
}

// The class whose text is exactly `text` (case-sensitive); none for any other text.
constexpr std::optional<FailureClass> failure_class_from_text(std::string_view text) {
    for (std::size_t i = 0; i < FAILURE_CLASS_COUNT; ++i)
        if (FAILURE_CLASS_TEXTS[i] == text)
            return static_cast<FailureClass>(i);
    return std::nullopt;
}

} // namespace qm
