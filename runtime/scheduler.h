// runtime/scheduler.h: what completing a step yields, the Scheduler interface, and
// LocalScheduler, which files tasks under tickets and drives each through its lifecycle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/condensate.h"
#include "core/ledger_entry.h"
#include "ir/flow.h"
#include "runtime/backpressure.h"
#include "runtime/cancel.h"
#include "runtime/ledger.h"
#include "runtime/run_error.h"
#include "runtime/runner.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace qm {

class RaceHost;

// How a dispatched step ended.
struct StepOutcome {
    struct Refused {
        StepRefusal refusal;
        bool operator==(const Refused &) const = default;
    };
    struct Committed {
        Condensate condensate;
        bool operator==(const Committed &) const = default;
    };
    // The token fired while the step waited for a permit or for the runner.
    struct Cancelled {
        bool operator==(const Cancelled &) const = default;
    };
    std::variant<Refused, Committed, Cancelled> value;
    bool operator==(const StepOutcome &) const = default;
};

std::string debug(const StepOutcome &outcome);

// What completing a dispatched step yields.
struct StepResult {
    StepOutcome outcome;
    Ticket ticket;
    StepId step;
    CostRecord cost; // zero until `execute` succeeded, then the execution's cost
};

std::string debug(const StepResult &result);

// Files a flow's steps and drives them. Shared by the executor that owns it and every task of
// that executor; every operation is safe from any thread. The asynchronous operations do
// nothing until awaited.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Slot 0: writes the debug description.
    virtual void fmt(std::string &sink) const = 0;
    // Files `task` and answers its ticket.
    virtual boost::asio::awaitable<expected<Ticket, RunError>> dispatch(Task task) = 0;
    // Takes the task filed under `ticket` out and drives it to its end.
    virtual boost::asio::awaitable<expected<StepResult, RunError>> complete(Ticket ticket) = 0;
    // Asks the drive of `ticket`, if any, to stop; an unknown ticket changes nothing.
    virtual boost::asio::awaitable<expected<void, RunError>> cancel(Ticket ticket) = 0;
};

std::string debug(const Scheduler &scheduler);

// The runtime's scheduler: one per flow of a run (the flow's and every compiled sub-flow's).
//
// Tickets are claims on live tasks: dispatching a task whose ticket is still filed (dispatched
// or being completed) is refused with a runner error rather than replacing the live entry, whose
// token would otherwise be lost; the executor gives every live occurrence of a node its own step
// id. An entry is released when its completion ends or is abandoned.
class LocalScheduler final : public Scheduler {
public:
    LocalScheduler(std::shared_ptr<const Flow> flow, std::shared_ptr<Runner> runner,
                   std::shared_ptr<Ledger> sink, std::shared_ptr<const Backpressure> backpressure);

    void fmt(std::string &sink) const override;
    boost::asio::awaitable<expected<Ticket, RunError>> dispatch(Task task) override;
    boost::asio::awaitable<expected<StepResult, RunError>> complete(Ticket ticket) override;
    boost::asio::awaitable<expected<void, RunError>> cancel(Ticket ticket) override;

    // The synchronous bodies of `dispatch` and `cancel` (they never suspend).
    [[nodiscard]] expected<Ticket, RunError> file(Task task);
    // `file`, the drive racing `token` rather than a token of the ticket's own: the filer's
    // token, when it fires, stops the step as `cancel` would, with no hand-off between the two.
    // `cancel` of the ticket then fires `token` itself.
    [[nodiscard]] expected<Ticket, RunError> file(Task task, CancelToken token);
    void cancel_now(const Ticket &ticket);

    // Entries filed right now (dispatched or being completed).
    std::size_t live() const;
    // Drops the entry of `ticket` (its completion has ended or was abandoned).
    void release(const Ticket &ticket) noexcept;

    // Where a completion leaves its answer: the step's result, or why there is none.
    using Completion = std::optional<expected<StepResult, RunError>>;

    // `complete` for a caller that awaits it at once and keeps the answer itself: the task is
    // taken out as this is called (not when awaited), the answer is written into `out`, which
    // must outlive the wait, and the drive's host is the completion's only coroutine frame (the
    // result is built where it is kept, never handed up through the frames between).
    boost::asio::awaitable<void> complete_into(const Ticket &ticket, Completion &out);

    // Carries one task from admission to its end (called by `complete`), leaving its result in
    // `out` however the step ends. Runs on `host`, whose token is the task's: each runner call
    // is raced with it in place.
    boost::asio::awaitable<void> drive(RaceHost host, Ticket ticket, Task task, Completion &out);

    const Flow &flow() const { return *flow_; }

private:
    struct Dispatched {
        std::optional<Task> task; // absent once a completion took it
        CancelToken cancel;
    };
    using Accepted = std::unordered_map<Ticket, Dispatched, TicketHash>;

    std::shared_ptr<const Flow> flow_;
    std::shared_ptr<Runner> runner_;
    std::shared_ptr<Ledger> sink_;
    std::shared_ptr<const Backpressure> backpressure_;
    mutable NamedMutex<Accepted> accepted_;
};

} // namespace qm
