// runtime/lifecycle.h: step states, the refusals of a lifecycle move, and the sans-I/O machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/digest.h"
#include "core/evidence.h"
#include "core/result.h"
#include "ir/node.h"

namespace qm {

// Where a step is in its lifecycle. Committed and Rejected are terminal.
enum class StepState : std::uint8_t {
    Admitted = 0,
    Proposed = 1,
    Authorized = 2,
    Executing = 3,
    Condensed = 4,
    Checked = 5,
    Committed = 6,
    Rejected = 7,
};

// "admitted", ..., "rejected".
std::string_view display_text(StepState state);
inline std::string to_string(StepState state) {
    return std::string(display_text(state));
}
// "Admitted", ..., "Rejected".
std::string debug(StepState state);
constexpr bool is_terminal(StepState state) {
    return state == StepState::Committed || state == StepState::Rejected;
}

// A refused lifecycle move.
class LifecycleError {
public:
    struct AlreadyTerminal {
        StepId step;
        StepState state;
        bool operator==(const AlreadyTerminal &) const = default;
    };
    struct NeedsEvidence {
        StepId step;
        bool operator==(const NeedsEvidence &) const = default;
    };
    struct NotChecked {
        StepId step;
        StepState state;
        bool operator==(const NotChecked &) const = default;
    };
    struct NotPass {
        StepId step;
        std::string reason;
        bool operator==(const NotPass &) const = default;
    };
    // The ledger's refusal of an append; `state` is the state the append would have entered.
    struct LedgerRefused {
        std::string reason;
        StepId step;
        StepState state;
        bool operator==(const LedgerRefused &) const = default;
    };
    using Variant =
        std::variant<AlreadyTerminal, NeedsEvidence, NotChecked, NotPass, LedgerRefused>;

    LifecycleError(AlreadyTerminal e) : v_(std::move(e)) {}
    LifecycleError(NeedsEvidence e) : v_(std::move(e)) {}
    LifecycleError(NotChecked e) : v_(std::move(e)) {}
    LifecycleError(NotPass e) : v_(std::move(e)) {}
    LifecycleError(LedgerRefused e) : v_(std::move(e)) {}

    const Variant &variant() const { return v_; }
    // The user-facing text, e.g. "step step:… is already committed, which is terminal".
    std::string message() const;
    bool operator==(const LifecycleError &) const = default;

private:
    Variant v_;
};
std::string debug(const LifecycleError &error);

// The lifecycle of one step, told what happened and answering what may happen next; it does no
// I/O. A move is first planned (`advance`, `reject`, `commit`: the state to enter, or the rule
// that refuses it), the caller writes the transition to the ledger, and only when the ledger has
// accepted it calls `entered`. A refused plan or a refused write leaves the state unchanged.
class StepLifecycle {
public:
    // A lifecycle whose admission record was written: state Admitted.
    StepLifecycle(const RunId &run, const StepId &step, NodeId node)
        : run_(run), step_(step), node_(node) {}

    const RunId &run() const { return run_; }
    const StepId &step() const { return step_; }
    NodeId node() const { return node_; }
    StepState state() const { return state_; }

    // The next state on the forward road: Admitted → Proposed → Authorized → Executing →
    // Condensed → Checked. From Checked only a commit goes on (NeedsEvidence); from a terminal
    // state nothing does (AlreadyTerminal).
    [[nodiscard]] expected<StepState, LifecycleError> advance() const;
    // Rejected, from any state that is not terminal.
    [[nodiscard]] expected<StepState, LifecycleError> reject() const;
    // Committed, from Checked with passing evidence: a terminal state refuses with
    // AlreadyTerminal, another state with NotChecked, a verdict that is not a pass with NotPass.
    [[nodiscard]] expected<StepState, LifecycleError> commit(const Evidence &evidence) const;
    // The ledger accepted the transition to `to`, which a plan above gave.
    void entered(StepState to) { state_ = to; }

private:
    RunId run_;
    StepId step_;
    NodeId node_;
    StepState state_ = StepState::Admitted;
};

} // namespace qm
