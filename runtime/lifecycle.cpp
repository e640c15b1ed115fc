// runtime/lifecycle.cpp: state texts, refusal messages and the rules of the step lifecycle.
#include "runtime/lifecycle.h"

#include <array>

#include <fmt/core.h>

#include "core/debug.h"

namespace qm {
namespace {

// Merges the lambdas into one visitor for `std::visit`, local to this file.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Indexed by the state's numeric value, so the order must follow StepState's enumerators;
// `display_text` has no bounds check and depends on that.
constexpr std::array<std::string_view, 8> STATE_TEXTS = {"admitted",  "proposed",  "authorized",
                                                         "executing", "condensed", "checked",
                                                         "committed", "rejected"};
// The same order, capitalised, for debug output.
constexpr std::array<std::string_view, 8> STATE_NAMES = {"Admitted",  "Proposed",  "Authorized",
                                                         "Executing", "Condensed", "Checked",
                                                         "Committed", "Rejected"};

} // namespace

std::string_view display_text(StepState state) {
    return STATE_TEXTS[static_cast<std::size_t>(state)];
}

std::string debug(StepState state) {
    return std::string(STATE_NAMES[static_cast<std::size_t>(state)]);
}

// Each alternative becomes one sentence; `LedgerRefused` names the refused state first, then the
// step and the sink's reason.
std::string LifecycleError::message() const {
    return std::visit(
        Overloaded{
            [](const AlreadyTerminal &e) {
                return fmt::format("step {} is already {}, which is terminal", e.step,
                                   display_text(e.state));
            },
            [](const NeedsEvidence &e) {
                return fmt::format(
                    "step {} cannot advance past checked: committing requires evidence", e.step);
            },
            [](const NotChecked &e) {
                return fmt::format("step {} cannot commit from {}: only a checked step commits",
                                   e.step, display_text(e.state));
            },
            [](const NotPass &e) {
                return fmt::format("step {} cannot commit on a verdict that is not a pass: {}",
                                   e.step, e.reason);
            },
            [](const LedgerRefused &e) {
                return fmt::format("the ledger refused a {} append for step {}: {}",
                                   display_text(e.state), e.step, e.reason);
            },
        },
        v_);
}

// Field order follows each alternative's layout, so `LedgerRefused` lists its reason first.
std::string debug(const LifecycleError &error) {
    return std::visit(
        Overloaded{
            [](const LifecycleError::AlreadyTerminal &e) {
                return DebugStruct("AlreadyTerminal")
                    .field("step", debug(e.step))
                    .field("state", debug(e.state))
                    .finish();
            },
            [](const LifecycleError::NeedsEvidence &e) {
                return DebugStruct("NeedsEvidence").field("step", debug(e.step)).finish();
            },
            [](const LifecycleError::NotChecked &e) {
                return DebugStruct("NotChecked")
                    .field("step", debug(e.step))
                    .field("state", debug(e.state))
                    .finish();
            },
            [](const LifecycleError::NotPass &e) {
                return DebugStruct("NotPass")
                    .field("step", debug(e.step))
                    .field("reason", debug(e.reason))
                    .finish();
            },
            [](const LifecycleError::LedgerRefused &e) {
                return DebugStruct("LedgerRefused")
                    .field("reason", debug(e.reason))
                    .field("step", debug(e.step))
                    .field("state", debug(e.state))
                    .finish();
            },
        },
        error.variant());
}

// Answers the next state without changing `state_`: a linear chain from Admitted to Checked.
expected<StepState, LifecycleError> StepLifecycle::advance() const {
    switch (state_) {
    case StepState::Admitted:
        return StepState::Proposed;
    case StepState::Proposed:
        return StepState::Authorized;
    case StepState::Authorized:
        return StepState::Executing;
    case StepState::Executing:
        return StepState::Condensed;
    case StepState::Condensed:
        return StepState::Checked;
    case StepState::Checked:
        // Checked is left only through `commit`, which needs passing evidence, so a plain advance
        // is refused.
        return unexpected(LifecycleError::NeedsEvidence{step_});
    case StepState::Committed:
    case StepState::Rejected:
        break;
    }
    // Reached for Committed and Rejected, and for any value outside the switch.
    return unexpected(LifecycleError::AlreadyTerminal{step_, state_});
}

// Any non-terminal state may be rejected, Admitted included.
expected<StepState, LifecycleError> StepLifecycle::reject() const {
    if (is_terminal(state_))
        return unexpected(LifecycleError::AlreadyTerminal{step_, state_});
    return StepState::Rejected;
}

// The checks run in this order: a committed step gets AlreadyTerminal rather than NotChecked, and
// a Condensed step gets NotChecked before its evidence is looked at.
expected<StepState, LifecycleError> StepLifecycle::commit(const Evidence &evidence) const {
    if (is_terminal(state_))
        return unexpected(LifecycleError::AlreadyTerminal{step_, state_});
    if (state_ != StepState::Checked)
        return unexpected(LifecycleError::NotChecked{step_, state_});
    if (evidence.verdict.kind != Verdict::Kind::Pass)
        return unexpected(LifecycleError::NotPass{step_, evidence.verdict.reason});
    return StepState::Committed;
}

} // namespace qm
