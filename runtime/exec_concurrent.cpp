// runtime/exec_concurrent.cpp: the concurrent kinds: par, map_dyn, quorum and race. Each runs
// its branches as tasks of a BranchSet and never returns (nor lets an exception pass) while one
// of them still runs.
#include "runtime/exec.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/branches.h"
#include "runtime/cancellable.h"
#include "runtime/join.h"
#include "runtime/outcome.h"
#include "runtime/quorum.h"
#include "runtime/race_book.h"
#include "runtime/shield.h"

namespace qm {

namespace {

// Writes one combinator note of `node`, owned by the node's own step id; a refusal is the
// node's failure.
boost::asio::awaitable<expected<void, RunError>> write_note(const Executor &executor, NodeId node,
                                                            const Scope &scope, NoteDraft draft) {
    Note note = std::move(draft).to_note(executor.run_id(), node, scope.budget->owner());
    auto noted = co_await executor.ledger().note(std::move(note));
    if (!noted)
        co_return unexpected(RunError(std::move(noted).error()));
    co_return expected<void, RunError>{};
}

// Writes the notes of the branches that failed, in the order they ended; a refusal is the
// node's failure. Awaited only when there is one: after the branches are closed, an await
// throws while the node's own caller is cancelling it.
boost::asio::awaitable<expected<void, RunError>>
write_failed_branches(const Executor &executor, NodeId node, const Scope &scope,
                      std::vector<NoteDraft> failed) {
    for (NoteDraft &draft : failed) {
        auto noted = co_await write_note(executor, node, scope, std::move(draft));
        if (!noted)
            co_return noted;
    }
    co_return expected<void, RunError>{};
}

// Takes the branches' ends under the join policy until the join is decided, keeping the note of
// each branch that failed in `failed`.
boost::asio::awaitable<NodeResult> join_branches(BranchSet &set, NodeId node, JoinPolicy policy,
                                                 std::vector<NoteDraft> &failed) {
    BranchJoin join(node, policy);
    while (auto end = co_await set.next_finished()) {
        if (auto note = branch_failed_note(*end))
            failed.push_back(std::move(*note));
        if (auto over = join.on_end(std::move(*end)))
            co_return std::move(*over);
    }
    co_return std::move(join).on_exhausted();
}

// The spawning executor of the calling node.
boost::asio::awaitable<boost::asio::any_io_executor> spawn_executor() {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return branch_executor(std::move(executor));
}

// Stops the branches of `set` that still run (through `stop`, the token they run under) and
// waits until every one of them has ended, so that their records and settlements come before
// the node's own. Awaited `shielded`: the wait is also made while whoever awaits the node is
// cancelling it, which then goes on once the branches are gone.
boost::asio::awaitable<void> close_branches(BranchSet &set, CancelToken stop) {
    stop.cancel();
    co_await set.shutdown();
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_par(Ptr self, NodeId node, const kind::Par &par,
                                                     const Scope &scope, Outputs incoming) {
    auto executor = co_await spawn_executor();
    BranchSet set(std::move(executor));
    for (NodeId branch : par.branches) {
        Scope child = scope.fork();
        CancelToken token = child.cancel;
        set.spawn(branch, std::move(token), exec_node(self, branch, std::move(child), incoming));
    }
    std::optional<NodeResult> result;
    std::vector<NoteDraft> failed;
    std::exception_ptr failure;
    try {
        result.emplace(co_await join_branches(set, node, par.join, failed));
    } catch (...) {
        failure = std::current_exception();
    }
    // Under `first` the branches still running are no longer wanted.
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await shielded(throwing, close_branches(set, scope.cancel));
    if (failure)
        std::rethrow_exception(failure);
    if (!failed.empty())
        if (auto noted = co_await write_failed_branches(*self, node, scope, std::move(failed));
            !noted)
            co_return unexpected(std::move(noted).error());
    co_return std::move(*result);
}

boost::asio::awaitable<NodeResult> Executor::run_map_dyn(Ptr self, NodeId node,
                                                         const kind::MapDyn &map,
                                                         const Scope &scope, Outputs incoming) {
    NodeResult produced = co_await exec_node(self, map.producer, scope.fork(), std::move(incoming));
    if (!produced)
        co_return produced;
    Outputs items = std::move(*produced);
    auto fanned = fan_out(node, items.size(), map.max_fanout);
    if (!fanned)
        co_return unexpected(std::move(fanned).error());
    auto noted = co_await write_note(*self, node, scope, std::move(*fanned));
    if (!noted)
        co_return unexpected(std::move(noted).error());

    auto executor = co_await spawn_executor();
    BranchSet set(std::move(executor));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Each item gets a numbered scope, so the workers' steps have ids of their own.
        Scope child = scope.child_numbered(map.worker, static_cast<std::uint32_t>(i));
        CancelToken token = child.cancel;
        Outputs item;
        item.push_back(std::move(items[i]));
        set.spawn(map.worker, std::move(token),
                  exec_node(self, map.worker, std::move(child), std::move(item)));
    }
    std::optional<NodeResult> result;
    std::vector<NoteDraft> failed;
    std::exception_ptr failure;
    try {
        result.emplace(co_await join_branches(set, node, map.join, failed));
    } catch (...) {
        failure = std::current_exception();
    }
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await shielded(throwing, close_branches(set, scope.cancel));
    if (failure)
        std::rethrow_exception(failure);
    if (!failed.empty())
        if (auto kept = co_await write_failed_branches(*self, node, scope, std::move(failed));
            !kept)
            co_return unexpected(std::move(kept).error());
    co_return std::move(*result);
}

namespace {

// A quorum's votes, one per branch that ended, in completion order; there is no early stop.
// The note of each branch that failed goes to `failed`. (A quorum stopped from above needs no
// check of its own: its tally is raced against its token, which has fired, and is never asked.)
boost::asio::awaitable<std::vector<QuorumVote>> collect_votes(BranchSet &set,
                                                              std::vector<NoteDraft> &failed) {
    std::vector<QuorumVote> votes;
    while (auto end = co_await set.next_finished()) {
        const NodeId branch = end->branch;
        if (auto note = branch_failed_note(*end))
            failed.push_back(std::move(*note));
        if (auto *outputs = std::get_if<BranchEnd::Outputs>(&end->how))
            votes.push_back(QuorumVote::answered(branch, std::move(outputs->outputs)));
        else if (auto *failed = std::get_if<BranchEnd::Failed>(&end->how))
            votes.push_back(QuorumVote::failed(branch, failed->error.message()));
        else
            votes.push_back(QuorumVote::failed(
                branch, std::move(std::get<BranchEnd::Panicked>(end->how).message)));
    }
    co_return votes;
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_quorum(Ptr self, NodeId node,
                                                        const kind::Quorum &quorum,
                                                        const Scope &scope, Outputs incoming) {
    const Scope quorum_scope = scope.fork();
    auto executor = co_await spawn_executor();
    BranchSet set(std::move(executor));
    for (NodeId branch : quorum.branches) {
        Scope child = quorum_scope.fork();
        CancelToken token = child.cancel;
        set.spawn(branch, std::move(token), exec_node(self, branch, std::move(child), incoming));
    }
    std::vector<QuorumVote> votes;
    std::vector<NoteDraft> failed;
    std::exception_ptr failure;
    try {
        votes = co_await collect_votes(set, failed);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await shielded(throwing, close_branches(set, quorum_scope.cancel));
    if (failure)
        std::rethrow_exception(failure);

    if (!failed.empty())
        if (auto kept = co_await write_failed_branches(*self, node, scope, std::move(failed));
            !kept)
            co_return unexpected(std::move(kept).error());
    const QuorumTally tally = tally_quorum(std::move(votes));
    for (NoteDraft &draft : voted_notes(tally)) {
        auto noted = co_await write_note(*self, node, scope, std::move(draft));
        if (!noted)
            co_return unexpected(std::move(noted).error());
    }
    RunOp<Evidence> vote = self->runner().vote(winning_digests(tally), self->run_id(), node,
                                               quorum.n, quorum.k, tally.agreed);
    auto evidence = co_await with_cancellation(std::move(vote), scope.cancel, node);
    if (!evidence)
        co_return unexpected(std::move(evidence).error());
    auto checked = check_tally_evidence(node, quorum.n, quorum.k, *evidence);
    if (!checked)
        co_return unexpected(std::move(checked).error());
    NoteDraft tallied = tallied_note(quorum.n, quorum.k, tally.agreed, std::move(*evidence));
    auto noted = co_await write_note(*self, node, scope, std::move(tallied));
    if (!noted)
        co_return unexpected(std::move(noted).error());
    co_return quorum_result(node, tally, quorum.n, quorum.k);
}

namespace {

// The race loop: branches' ends in completion order, each finished one put to the accept check
// (raced with the node's token) before the next end is looked at, until one passes, a check
// fails, or no branch is left.
boost::asio::awaitable<void> run_race_book(const Executor &executor, RaceBook &book, BranchSet &set,
                                           NodeId node, const kind::Race &race, CancelToken token,
                                           const Scope &scope, std::vector<NoteDraft> &failed) {
    while (!book.over()) {
        auto end = co_await set.next_finished();
        if (!end)
            break;
        if (auto note = branch_failed_note(*end))
            failed.push_back(std::move(*note));
        NodeId branch = 0;
        auto outputs = book.on_end(std::move(*end), branch);
        if (!outputs)
            continue;
        Deciding deciding{scope.attempt, {}, nullptr};
        RunOp<Evidence> accept = executor.runner().accept_in(deciding, *outputs, executor.run_id(),
                                                             race.accept, node, branch);
        auto answer = co_await with_cancellation(std::move(accept), token, node);
        // What the accept check's judge spent is the race's.
        if (answer)
            if (auto charged = charge_decision(executor, scope, node, deciding.spent); !charged)
                answer = unexpected(std::move(charged).error());
        book.on_accept(branch, std::move(*outputs), std::move(answer));
    }
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_race(Ptr self, NodeId node, const kind::Race &race,
                                                      const Scope &scope, Outputs incoming) {
    const Scope race_scope = scope.fork();
    auto executor = co_await spawn_executor();
    BranchSet set(std::move(executor));
    for (NodeId branch : race.branches) {
        Scope child = race_scope.fork();
        CancelToken token = child.cancel;
        set.spawn(branch, std::move(token), exec_node(self, branch, std::move(child), incoming));
    }
    RaceBook book(node, race.branches);
    std::vector<NoteDraft> failed;
    std::exception_ptr failure;
    try {
        co_await run_race_book(*self, book, set, node, race, scope.cancel, scope, failed);
    } catch (...) {
        failure = std::current_exception();
    }
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await shielded(throwing, close_branches(set, race_scope.cancel));
    if (failure)
        std::rethrow_exception(failure);

    if (!failed.empty())
        if (auto kept = co_await write_failed_branches(*self, node, scope, std::move(failed));
            !kept)
            co_return unexpected(std::move(kept).error());
    RaceEnding ending = std::move(book).finish();
    for (NoteDraft &draft : ending.notes) {
        auto noted = co_await write_note(*self, node, scope, std::move(draft));
        if (!noted)
            co_return unexpected(std::move(noted).error());
    }
    co_return std::move(ending.result);
}

} // namespace qm
