// runtime/race_book.cpp: a race's losers, winner and ending.
#include "runtime/race_book.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace qm {

// Only the count of `branches` is kept for RaceLost; `pending_` is a multiset, so a branch listed
// twice stays pending until it has been settled twice.
RaceBook::RaceBook(NodeId node, std::vector<NodeId> branches)
    : node_(node), branches_(branches.size()), pending_(branches.begin(), branches.end()) {}

void RaceBook::settle(NodeId branch) {
    // Erases a single occurrence through the found iterator, not every copy of `branch`; a branch
    // not pending is ignored.
    if (auto it = pending_.find(branch); it != pending_.end())
        pending_.erase(it);
}

std::optional<std::vector<Condensate>> RaceBook::on_end(BranchEnd end, NodeId &branch) {
    // `over()` is true once a winner or a failed check is recorded, so tasks reported after that
    // are a caller error.
    if (over())
        throw FatalError("a race was told of a branch after it was over");
    settle(end.branch);
    if (auto *outputs = std::get_if<BranchEnd::Outputs>(&end.how)) {
        branch = end.branch;
        return std::move(outputs->outputs);
    }
    // Sticky: one cancelled end makes the result Cancelled unless a winner or kept failure decides
    // first.
    cancelled_ = cancelled_ || ended_cancelled(end);
    if (auto *failed = std::get_if<BranchEnd::Failed>(&end.how)) {
        // `reason_` is overwritten by every failure and rejection, so RaceLost carries the last
        // one recorded.
        reason_ = failed->error.message();
        losers_.push_back(RaceLoser{end.branch, LossReason::Failed, reason_});
    } else {
        losers_.push_back(RaceLoser{end.branch, LossReason::Failed,
                                    std::move(std::get<BranchEnd::Panicked>(end.how).message)});
    }
    return std::nullopt;
}

void RaceBook::on_accept(NodeId branch, std::vector<Condensate> outputs,
                         expected<Evidence, RunError> answer) {
    if (over())
        throw FatalError("a race was told of an accept check after it was over");
    // A failed check is kept and ends the race; the branch's outputs are dropped and no loser is
    // recorded for it.
    if (!answer) {
        kept_.emplace(std::move(answer).error());
        return;
    }
    if (answer->verdict.is_pass()) {
        winner_.emplace(Winner{branch, std::move(outputs), std::move(answer).value()});
        return;
    }
    // A rejected branch loses here and the race goes on with the remaining pending tasks.
    reason_ = answer->verdict.reason;
    // A rejection a checker signed is evidence the journal keeps; the scripted runner's
    // unsigned answer only says the branch lost, as it always did.
    std::optional<Evidence> kept;
    if (answer->is_signed())
        kept = std::move(answer).value();
    losers_.push_back(RaceLoser{branch, LossReason::Rejected, reason_, std::move(kept)});
}

RaceEnding RaceBook::finish() && {
    // Pending branches are listed as Cancelled losers only when the race ended early; a race that
    // ran out of tasks adds none here.
    if (over()) {
        const char *detail = winner_ ? "another branch produced passing evidence first"
                                     : "the race ended on a failed accept check first";
        for (const NodeId branch : pending_) // ascending
            losers_.push_back(RaceLoser{branch, LossReason::Cancelled, detail});
        pending_.clear();
    }
    // Stable, so repeated entries for one branch keep their recording order; e.g. losers recorded
    // as 3, 1 become notes 1, 3.
    std::stable_sort(losers_.begin(), losers_.end(),
                     [](const RaceLoser &a, const RaceLoser &b) { return a.branch < b.branch; });
    RaceEnding ending{{}, JoinResult(std::vector<Condensate>{})};
    ending.notes.reserve(losers_.size() + 1);
    for (RaceLoser &loser : losers_)
        ending.notes.push_back(NoteDraft{NoteEvent{NoteEvent::Lost{loser.branch, loser.why}},
                                         std::move(loser.evidence), std::move(loser.detail)});
    // Checked in this order; a kept failure and a winner cannot both be set, because `over()`
    // rejects the second report.
    if (kept_) {
        ending.result = unexpected(std::move(*kept_));
    } else if (winner_) {
        ending.notes.push_back(NoteDraft{
            NoteEvent{NoteEvent::Won{winner_->branch}}, std::move(winner_->evidence),
            fmt::format("branch {} passed the accept check first", node_id_text(winner_->branch))});
        ending.result = std::move(winner_->outputs);
    } else if (cancelled_) {
        ending.result = unexpected(RunError::Cancelled{node_});
    } else {
        ending.result = unexpected(RunError::RaceLost{node_, branches_, std::move(reason_)});
    }
    return ending;
}

} // namespace qm
