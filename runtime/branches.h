// runtime/branches.h: the spawned branch tasks of one concurrent node, taken in the order they
// end, and shut down before the node returns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/condensate.h"
#include "core/result.h"
#include "ir/node.h"
#include "runtime/cancel.h"
#include "runtime/join.h"
#include "runtime/run_error.h"

namespace qm {

namespace detail {
struct BranchSetState;
}

// What a branch's body ends with: the branch node's outputs or its failure.
using BranchResult = expected<std::vector<Condensate>, RunError>;

// The branch tasks of one node (a join set). Each branch runs as a task of its own on the given
// executor, under a token of its own; the node takes their ends one by one as they come and,
// once it is done with them, shuts the set down, which cancels what still runs and waits for it.
//
//     BranchSet set(executor);
//     for (NodeId branch : branches) {
//         Scope child = scope.fork();
//         set.spawn(branch, child.cancel, exec_node(self, branch, child, incoming));
//     }
//     try {
//         while (auto end = co_await set.next_finished())
//             ... decide, maybe stop early ...
//     } catch (...) { ... } // e.g. the node's own caller cancelled it
//     scope.cancel.cancel();
//     const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
//     co_await boost::asio::this_coro::throw_if_cancelled(false);
//     co_await shielded(throwing, set.shutdown()); // nothing spawned here runs any more
//
// - A body that throws (a FatalError or anything else) ends its branch as `Panicked` with
//   `join_error_text` of what it threw; nothing thrown in a branch reaches the node.
// - A branch's end is taken only once its body's frame is gone, so whatever the body held
//   (permits, budget accounts, step ids) has been given back by then.
// - Stopping is cooperative: `shutdown` cancels each branch's token, and the runtime's waits
//   (permits, runner calls, completions) all watch it. A body that never looks at its token
//   holds `shutdown` up until it ends on its own.
// - Dropping a set that was not shut down cancels the tokens of the branches still running but
//   cannot wait for them; the kinds always shut down.
// One node's operation uses the set; the tasks only hand it their ends (under a plain mutex).
class BranchSet {
public:
    explicit BranchSet(boost::asio::any_io_executor executor);
    BranchSet(const BranchSet &) = delete;
    BranchSet &operator=(const BranchSet &) = delete;
    ~BranchSet();

    // Starts `body` (which runs `branch`, stopping when `token` fires) as a task of its own. Its
    // end carries its place among the branches spawned so far (`BranchEnd::index`).
    void spawn(NodeId branch, CancelToken token, boost::asio::awaitable<BranchResult> body);

    // The next branch to end, in the order they end; nullopt once every spawned branch's end has
    // been taken. The waiting coroutine's own cancellation signal ends the wait with
    // `operation_aborted`, leaving the branches running.
    [[nodiscard]] boost::asio::awaitable<std::optional<BranchEnd>> next_finished();

    // Cancels the token of every branch still running and waits, whatever the waiting
    // coroutine's own cancellation signal says, until every spawned task has ended; ends not yet
    // taken are dropped. `next_finished` answers nullopt afterwards. A coroutine whose
    // cancellation may already have come awaits it `shielded` (runtime/shield.h): Asio would
    // otherwise throw at the await itself, before anything is waited for.
    boost::asio::awaitable<void> shutdown();

    // Spawned branches whose body has not ended yet.
    [[nodiscard]] std::size_t running() const;
    // Branches spawned so far.
    [[nodiscard]] std::size_t spawned() const;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<detail::BranchSetState> state_;
};

// The executor branch tasks should be spawned on: `executor` with every strand it is wrapped in
// taken off, so that branches spawned from inside a race (whose operation runs on a strand of
// its own) still run in parallel.
[[nodiscard]] boost::asio::any_io_executor branch_executor(boost::asio::any_io_executor executor);

} // namespace qm
