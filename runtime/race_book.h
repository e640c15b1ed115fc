// runtime/race_book.h: a race's bookkeeping, told each branch's end in completion order and each
// accept check's answer: losers, the winner, the reason, and the notes and result they decide.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/condensate.h"
#include "core/evidence.h"
#include "core/result.h"
#include "ir/node.h"
#include "runtime/join.h"
#include "runtime/ledger.h"
#include "runtime/outcome.h"
#include "runtime/run_error.h"

namespace qm {

// A branch that lost the race, and why.
struct RaceLoser {
    NodeId branch = 0;
    LossReason why = LossReason::Rejected;
    std::string detail;
    // The accept check's, for a branch a checker that signs its verdicts rejected.
    std::optional<Evidence> evidence = std::nullopt;
    bool operator==(const RaceLoser &) const = default;
};

// The end of a race: the notes to write in order (the `Lost` notes by branch, then `Won` when a
// branch passed) and the node's result. The notes are written before the result is returned,
// also when it is a failure.
struct RaceEnding {
    std::vector<NoteDraft> notes;
    JoinResult result;
};

// The race loop as data:
//
//     RaceBook book(node, branches);
//     while (!book.over() && (end = co_await next_finished(set)))
//         if (NodeId branch; auto outputs = book.on_end(std::move(*end), branch))
//             book.on_accept(branch, std::move(*outputs),
//                            co_await with_cancellation(runner->accept(...)));
//     // cancel the race scope, shut the set down
//     RaceEnding ending = std::move(book).finish();
//
// While an accept check is awaited, no other finished branch is looked at.
class RaceBook {
public:
    // `branches`: the race's branches, one per spawned task (a branch named twice is pending
    // twice).
    RaceBook(NodeId node, std::vector<NodeId> branches);

    // A task ended. When its branch produced outputs, returns them (the caller asks the accept
    // check about them and reports the answer to `on_accept`) and sets `branch`; otherwise
    // records the loss, if any, and returns nullopt.
    [[nodiscard]] std::optional<std::vector<Condensate>> on_end(BranchEnd end, NodeId &branch);
    // The accept check's answer about `branch`'s `outputs`: Pass makes it the winner; another
    // verdict makes it a loser (Rejected, the verdict's text); a failure (Cancelled included) is
    // kept. Either of the first and the last ends the race.
    void on_accept(NodeId branch, std::vector<Condensate> outputs,
                   expected<Evidence, RunError> answer);

    // A winner was found or an accept check failed: the caller stops taking tasks.
    [[nodiscard]] bool over() const { return winner_.has_value() || kept_.has_value(); }

    // The losers so far, in the order they were recorded.
    const std::vector<RaceLoser> &losers() const { return losers_; }

    // Ends the race: after a winner or a failed check, every branch still pending (in ascending
    // order) loses as Cancelled; then the Lost notes sorted (stably) by branch, the Won note after
    // a winner, and the result: the kept failure, the winner's outputs, Cancelled {node} when a
    // branch ended cancelled (only a cancellation from above the race stops a branch before the
    // race is over), or RaceLost {node, branches, the last failure or rejection text}.
    [[nodiscard]] RaceEnding finish() &&;

private:
    struct Winner {
        NodeId branch;
        std::vector<Condensate> outputs;
        Evidence evidence;
    };
    void settle(NodeId branch);

    NodeId node_;
    std::uint64_t branches_;
    std::multiset<NodeId> pending_;
    std::string reason_ = "no branch produced passing evidence";
    std::vector<RaceLoser> losers_;
    std::optional<Winner> winner_;
    std::optional<RunError> kept_;
    bool cancelled_ = false; // a branch ended cancelled: the race was stopped from above
};

} // namespace qm
