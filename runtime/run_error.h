// runtime/run_error.h: RunError, the one failure of the executor, with its texts and classes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/evidence.h"
#include "core/failure_class.h"
#include "ir/node.h"
#include "runtime/lifecycle.h"

namespace qm {

// The failure of a run, a node or a step. Every variant but the first two names the node at
// which the failure is reported. Its text is built when it is printed; printing never fails.
class RunError {
public:
    struct Panicked {
        NodeId node = 0;
        std::string message;
        bool operator==(const Panicked &) const = default;
    };
    struct Cancelled {
        NodeId node = 0;
        bool operator==(const Cancelled &) const = default;
    };
    struct UnknownNode {
        NodeId node = 0;
        bool operator==(const UnknownNode &) const = default;
    };
    struct UnmatchedRoute {
        NodeId node = 0;
        std::string label;
        std::vector<std::string> labels; // every arm's labels, arm by arm; may be left empty
        bool operator==(const UnmatchedRoute &) const = default;
    };
    struct RepairExhausted {
        NodeId node = 0;
        std::uint8_t attempts = 0;
        std::string last;
        std::string verifier; // "name@version"; empty where unknown
        // What `last` is: the verifier's reason for rejecting the last attempt, or the text of
        // the last attempt's failure; neither when no attempt ran.
        enum class Last : std::uint8_t { Neither, Rejected, Failed } why = Last::Neither;
        bool operator==(const RepairExhausted &) const = default;
    };
    struct LoopExhausted {
        NodeId node = 0;
        std::uint32_t iterations = 0;
        std::string last;
        bool operator==(const LoopExhausted &) const = default;
    };
    struct QuorumNotReached {
        NodeId node = 0;
        std::uint8_t agreed = 0;
        std::uint8_t n = 0;
        std::uint8_t k = 0;
        bool operator==(const QuorumNotReached &) const = default;
    };
    struct RaceLost {
        NodeId node = 0;
        std::uint64_t branches = 0; // how many branches the race has; not in the text
        std::string why;
        bool operator==(const RaceLost &) const = default;
    };
    struct AgentExhausted {
        NodeId node = 0;
        std::uint16_t steps = 0;
        std::string last;
        bool operator==(const AgentExhausted &) const = default;
    };
    struct FanoutExceeded {
        NodeId node = 0;
        std::uint64_t items = 0;
        std::uint16_t max_fanout = 0;
        bool operator==(const FanoutExceeded &) const = default;
    };
    struct AllBranchesFailed {
        NodeId node = 0;
        bool operator==(const AllBranchesFailed &) const = default;
    };
    struct RunnerError {
        NodeId node = 0;
        std::string message;
        bool operator==(const RunnerError &) const = default;
    };
    // A gate's request waits for a person's decision kept in the run's store: the run stops
    // there and goes on when it is resumed. `lapsed`: the gate's time ran out while it waited,
    // which the gate takes as a timeout, never as a failure. `kept`: the evidence, signed by
    // the run, that binds the request as the store keeps it; the gate notes it as it parks.
    struct AwaitingApproval {
        NodeId node = 0;
        std::string policy;
        bool lapsed = false;
        std::optional<Evidence> kept;
        bool operator==(const AwaitingApproval &) const = default;
    };
    // A node's budget refused at its entry or exceeded inside it; `error`'s code is
    // budget_exceeded.
    struct NodeBudgetExceeded {
        NodeId node = 0;
        CoreError error;
        bool operator==(const NodeBudgetExceeded &) const = default;
    };

    // Variants in this order; Core holds a CoreError and IllegalTransition a LifecycleError.
    using Variant = std::variant<CoreError, LifecycleError, Panicked, Cancelled, UnknownNode,
                                 UnmatchedRoute, RepairExhausted, LoopExhausted, QuorumNotReached,
                                 RaceLost, AgentExhausted, FanoutExceeded, AllBranchesFailed,
                                 RunnerError, NodeBudgetExceeded, AwaitingApproval>;

    template <class E>
    requires std::is_constructible_v<Variant, E &&> RunError(E &&e) : v_(std::forward<E>(e)) {}

    const Variant &variant() const { return v_; }
    // The failure class: the CoreError's own for Core and NodeBudgetExceeded, otherwise the
    // variant's.
    FailureClass klass() const;
    // "grant_violation", ..., "runner_error".
    std::string_view class_text() const { return text(klass()); }
    // The display text.
    std::string message() const;
    bool operator==(const RunError &) const = default;

private:
    Variant v_;
};
inline std::string to_string(const RunError &error) {
    return error.message();
}
std::string debug(const RunError &error);

// The text of a spawned task that ended with an exception: the message of a FatalError (or of
// any other standard exception), "a panic with no message" for anything else thrown.
std::string join_error_text(std::exception_ptr failure);

} // namespace qm

template <> struct fmt::formatter<qm::RunError> : qm::detail::PlainFormatter {
    template <class Ctx> auto format(const qm::RunError &e, Ctx &ctx) const {
        return fmt::format_to(ctx.out(), "{}", e.message());
    }
};
