// runtime/join.cpp: the join policies and map_dyn's fan-out check.
#include "runtime/join.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace qm {

// True only for a Failed end whose error is Cancelled; a panic or an outputs end is never counted
// as cancelled.
bool ended_cancelled(const BranchEnd &end) {
    const auto *failed = std::get_if<BranchEnd::Failed>(&end.how);
    return failed && std::holds_alternative<RunError::Cancelled>(failed->error.variant());
}

std::optional<NoteDraft> branch_failed_note(const BranchEnd &end) {
    const RunError *error = nullptr;
    // Holds the RunError built for a panic, so that `error` can point at it until the function
    // returns.
    std::optional<RunError> panicked;
    if (const auto *failed = std::get_if<BranchEnd::Failed>(&end.how))
        error = &failed->error;
    else if (const auto *panic = std::get_if<BranchEnd::Panicked>(&end.how))
        error = &panicked.emplace(RunError::Panicked{end.branch, panic->message});
    if (!error)
        return std::nullopt;
    NoteEvent event{
        NoteEvent::BranchFailed{end.branch, end.index, std::string(error->class_text())}};
    return NoteDraft{std::move(event), std::nullopt, error->message()};
}

std::optional<JoinResult> BranchJoin::on_end(BranchEnd end) {
    // Sticky: once any branch has ended cancelled, the flag stays set for on_exhausted.
    cancelled_ = cancelled_ || ended_cancelled(end);
    if (auto *outputs = std::get_if<BranchEnd::Outputs>(&end.how)) {
        // Under First, the first successful list ends the join at once, even if branches failed
        // before it.
        if (policy_ == JoinPolicy::First)
            return JoinResult(std::move(outputs->outputs));
        if (first_failure_)
            return std::nullopt; // under all the node fails: its lists are no longer needed
        collected_.insert(collected_.end(), std::make_move_iterator(outputs->outputs.begin()),
                          std::make_move_iterator(outputs->outputs.end()));
        return std::nullopt;
    }
    // The first parked branch is recorded under every policy, before the return below, so that
    // AllSettled and First can still report it.
    if (const auto *failed = std::get_if<BranchEnd::Failed>(&end.how);
        failed && !parked_ &&
        std::holds_alternative<RunError::AwaitingApproval>(failed->error.variant()))
        parked_ = failed->error;
    // Only All records a failure, and only the first one; under the other policies a failure is
    // dropped here.
    if (first_failure_ || policy_ != JoinPolicy::All)
        return std::nullopt; // nothing after the first failure is ever reported
    if (auto *failed = std::get_if<BranchEnd::Failed>(&end.how))
        first_failure_.emplace(std::move(failed->error));
    else if (auto *panicked = std::get_if<BranchEnd::Panicked>(&end.how))
        first_failure_.emplace(RunError::Panicked{end.branch, std::move(panicked->message)});
    return std::nullopt;
}

JoinResult BranchJoin::on_exhausted() && {
    // Under All a cancelled branch is itself a failure, so first_failure_ (or an earlier failure)
    // already reports it.
    if (cancelled_ && policy_ != JoinPolicy::All)
        return unexpected(RunError::Cancelled{node_});
    switch (policy_) {
    case JoinPolicy::All:
        if (first_failure_)
            return unexpected(std::move(*first_failure_));
        return std::move(collected_);
    case JoinPolicy::AllSettled:
        // A parked branch takes precedence over the lists collected from branches that succeeded.
        if (parked_)
            return unexpected(std::move(*parked_));
        return std::move(collected_);
    case JoinPolicy::First:
        if (parked_)
            return unexpected(std::move(*parked_));
        // When the caller stops at on_end's result, as the header's loop does, First gets here
        // only when no branch succeeded.
        return unexpected(RunError::AllBranchesFailed{node_});
    }
    // Reached only for a JoinPolicy value outside the three handled cases.
    throw FatalError("a join policy outside its three values");
}

expected<NoteDraft, RunError> fan_out(NodeId node, std::uint64_t items, std::uint16_t max_fanout) {
    // The cap is inclusive: with max_fanout 256, 256 items pass and 257 fail with FanoutExceeded.
    if (items > max_fanout)
        return unexpected(RunError::FanoutExceeded{node, items, max_fanout});
    return NoteDraft{NoteEvent{NoteEvent::FannedOut{items, max_fanout}}, std::nullopt,
                     fmt::format("the producer yielded {} item(s), within the {} the plan allows",
                                 items, max_fanout)};
}

} // namespace qm
