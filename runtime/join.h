// runtime/join.h: how a spawned branch ended, the join policies as a decision told each end in
// completion order, and map_dyn's fan-out check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/condensate.h"
#include "core/result.h"
#include "ir/node.h"
#include "runtime/outcome.h"
#include "runtime/run_error.h"

namespace qm {

// How one branch task of a concurrent kind ended.
struct BranchEnd {
    // The branch's node returned a list.
    struct Outputs {
        std::vector<Condensate> outputs;
        bool operator==(const Outputs &) const = default;
    };
    // The branch's node failed.
    struct Failed {
        RunError error;
        bool operator==(const Failed &) const = default;
    };
    // The task ended with an exception; `message` is its `join_error_text`.
    struct Panicked {
        std::string message;
        bool operator==(const Panicked &) const = default;
    };
    // A branch is never aborted: it is stopped through its token and awaited, so every task
    // ends in one of these three ways.
    using Variant = std::variant<Outputs, Failed, Panicked>;

    // The branch the task ran.
    NodeId branch = 0;
    Variant how;
    // The branch's place among the node's branches (a map_dyn worker's: its item's), from 0, in
    // the order they were spawned; it tells apart two branches that run the same node.
    std::uint32_t index = 0;
    bool operator==(const BranchEnd &) const = default;

    static BranchEnd outputs(NodeId branch, std::vector<Condensate> outputs) {
        return {branch, Outputs{std::move(outputs)}};
    }
    static BranchEnd failed(NodeId branch, RunError error) {
        return {branch, Failed{std::move(error)}};
    }
    static BranchEnd panicked(NodeId branch, std::string message) {
        return {branch, Panicked{std::move(message)}};
    }
};

using JoinResult = expected<std::vector<Condensate>, RunError>;

// The join of a `par` or `map_dyn` node under its policy, told each branch's end in completion
// order. It decides only; stopping the branches still running is the kind's (it cancels their
// token and shuts the set down after the join is over, under every policy).
//
//     BranchJoin join(node, policy);
//     while (auto end = co_await next_finished(set))
//         if (auto over = join.on_end(std::move(*end)))
//             co_return finish(std::move(*over));
//     co_return finish(std::move(join).on_exhausted());
//
// - all: the successful lists concatenated in completion order, or, once every branch has ended,
//   the first failure to arrive.
// - all_settled: the successful lists concatenated; failures dropped.
// - first: the first successful list, at once; AllBranchesFailed when none succeeded.
// A panicked task counts as the failure Panicked {its branch, its message}.
// A branch that ended cancelled was stopped from above the node (the node stops its own branches
// only once the join is over, and drops their ends): the node was cancelled with it, so under
// all_settled and first, which would otherwise drop that failure, the join fails with Cancelled
// {node} rather than pass off what the branches left as the node's result.
class BranchJoin {
public:
    BranchJoin(NodeId node, JoinPolicy policy) : node_(node), policy_(policy) {}

    // One branch ended. A value means the join is over with that result (only under first);
    // nullopt means keep waiting.
    [[nodiscard]] std::optional<JoinResult> on_end(BranchEnd end);
    // Every branch has ended: the join's result.
    [[nodiscard]] JoinResult on_exhausted() &&;

private:
    NodeId node_;
    JoinPolicy policy_;
    std::vector<Condensate> collected_;
    std::optional<RunError> first_failure_; // the only failure any policy reports
    // The first branch parked at a gate: under `all_settled`, and under `first` with no success,
    // the node parks with it rather than settling without the person's decision.
    std::optional<RunError> parked_;
    bool cancelled_ = false; // a branch ended cancelled
};

// Whether a branch that ended this way was cancelled.
[[nodiscard]] bool ended_cancelled(const BranchEnd &end);

// The note a concurrent node keeps of a branch that ended in a failure, so that what it failed
// with is on record whatever the node's policy made of it: `BranchFailed` {branch, index, the
// failure's class}, detail the failure's text (a panicked task's as Panicked {branch, message}).
// Nothing for a branch that produced outputs.
[[nodiscard]] std::optional<NoteDraft> branch_failed_note(const BranchEnd &end);

// map_dyn's check of the producer's item count against its cap: the `FannedOut` note {workers =
// items, max_fanout} ("the producer yielded {} item(s), within the {} the plan allows"), or
// FanoutExceeded {node, items, max_fanout} when there are more items than the cap allows.
[[nodiscard]] expected<NoteDraft, RunError> fan_out(NodeId node, std::uint64_t items,
                                                    std::uint16_t max_fanout);

} // namespace qm
