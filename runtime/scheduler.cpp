// runtime/scheduler.cpp: LocalScheduler and the step drive.
#include "runtime/scheduler.h"

#include <utility>

#include <fmt/format.h>

#include "core/budget.h"
#include "core/debug.h"
#include "runtime/drive.h"
#include "runtime/race_host.h"

namespace qm {

std::string debug(const StepOutcome &outcome) {
    return std::visit(
        [](const auto &o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, StepOutcome::Refused>)
                return "Refused(" + debug(o.refusal) + ")";
            else if constexpr (std::is_same_v<O, StepOutcome::Committed>)
                return "Committed(" + debug(o.condensate) + ")";
            else
                return "Cancelled";
        },
        outcome.value);
}

std::string debug(const StepResult &result) {
    return DebugStruct("StepResult")
        .field("outcome", debug(result.outcome))
        .field("ticket", debug(result.ticket))
        .field("step", debug(result.step))
        .field("cost", debug(result.cost))
        .finish();
}

std::string debug(const Scheduler &scheduler) {
    std::string out;
    scheduler.fmt(out);
    return out;
}

namespace {

// The step a task's node defines: a step node's own, an agent node's `step`; null otherwise.
const Step *step_definition(const Flow &flow, NodeId node) {
    if (node >= flow.nodes.size())
        return nullptr;
    const NodeKind &kind = flow.nodes[node].kind;
    if (const auto *step = std::get_if<Step>(&kind))
        return step;
    if (const auto *agent = std::get_if<kind::Agent>(&kind))
        return &agent->step;
    return nullptr;
}

StepOutcome refused(StepRefusal refusal) {
    StepOutcome outcome{StepOutcome::Refused{std::move(refusal)}};
    return outcome;
}

// The refusal of a proposal whose making already spent more than the step may (`left`, what
// the task was allowed): its calls would all run before the charge found the overrun. Tokens,
// then dollars; nothing when the spend is within both.
std::optional<StepRefusal> over_allowance(const CostRecord &spent, const Allowance &left) {
    std::uint64_t tokens = 0;
    if (__builtin_add_overflow(spent.tokens_in, spent.tokens_out, &tokens))
        tokens = ~std::uint64_t{0};
    if (const auto &limit = left[Dimension(Dimension::Tokens)]; limit && tokens > *limit)
        return StepRefusal::OverBudget{std::string(Dimension(Dimension::Tokens).name()), tokens,
                                       *limit};
    if (spent.usd.is_zero() || spent.usd.is_negative())
        return std::nullopt;
    const auto micros = usd_to_micros_truncated(spent.usd);
    const std::uint64_t usd = micros ? *micros : ~std::uint64_t{0};
    if (const auto &limit = left[Dimension(Dimension::Usd)]; limit && usd > *limit)
        return StepRefusal::OverBudget{std::string(Dimension(Dimension::Usd).name()), usd, *limit};
    return std::nullopt;
}

StepOutcome plain(const LifecycleError &error) {
    return refused(StepRefusal::plain(error.message()));
}

// The rejection procedure: the rejection record with the refusal's reason (unless the step has
// already ended), then the refusal; a refused rejection write ends the step as a plain refusal.
boost::asio::awaitable<StepOutcome> reject_with(StepLifecycle &lifecycle, Ledger &ledger,
                                                StepRefusal refusal) {
    if (!is_terminal(lifecycle.state())) {
        TransitionDetails details;
        std::string reason = refusal.reason();
        auto written =
            co_await reject_step(lifecycle, ledger, std::move(details), std::move(reason));
        if (!written)
            co_return plain(written.error());
    }
    co_return refused(std::move(refusal));
}

// The cancellation path: a rejection record with the reason "cancelled", whose own failure is
// ignored, then Cancelled.
boost::asio::awaitable<StepOutcome> reject_cancelled(StepLifecycle &lifecycle, Ledger &ledger) {
    if (!is_terminal(lifecycle.state())) {
        TransitionDetails details;
        std::optional<std::string> reason("cancelled");
        auto ignored =
            co_await record_transition(lifecycle, ledger, StepState::Rejected, std::move(details),
                                       std::nullopt, std::move(reason));
        (void)ignored;
    }
    StepOutcome outcome{StepOutcome::Cancelled{}};
    co_return outcome;
}

// A runner call raced with the step's token and awaited in the drive's frame: the call's answer
// once the race finished, empty when the token won.
template <class T> using RacedCall = std::optional<expected<T, RunError>>;

// Whether a runner call's race left the step nothing to go on with: the token won, or the call
// failed.
template <class T> bool unanswered(const RacedCall<T> &call) {
    return !call || !*call;
}

// The end of a step whose runner call did not answer: the cancellation path when the token won,
// else the rejection procedure with the call's failure.
template <class T>
boost::asio::awaitable<StepOutcome> reject_unanswered(StepLifecycle &lifecycle, Ledger &ledger,
                                                      const RacedCall<T> &call) {
    if (!call) {
        StepOutcome outcome = co_await reject_cancelled(lifecycle, ledger);
        co_return outcome;
    }
    StepRefusal refusal = StepRefusal::from_run_error(call->error());
    StepOutcome outcome = co_await reject_with(lifecycle, ledger, std::move(refusal));
    co_return outcome;
}

// Awaits the runner call `call` (an `awaitable<expected<T, RunError>>`) raced with the host's
// token in the drive's own frame, as `RaceHost::race` would in a frame of its own, and leaves
// its answer in a new `RacedCall<T>` named `name` (see `RaceHost::enter`): the answer is kept
// where it was awaited, never moved through a `Raced`.
#define QM_RACE_IN_PLACE(name, T, host, call)                                                      \
    RacedCall<T> name;                                                                             \
    std::exception_ptr name##_error;                                                               \
    RaceEnd name##_end = RaceEnd::Cancelled;                                                       \
    if ((host).enter()) {                                                                          \
        try {                                                                                      \
            name.emplace(co_await (call));                                                         \
        } catch (...) {                                                                            \
            name##_error = std::current_exception();                                               \
        }                                                                                          \
        name##_end = (host).leave(name##_error);                                                   \
        if (name##_end != RaceEnd::Finished) {                                                     \
            boost::asio::cancellation_state name##_state =                                         \
                co_await boost::asio::this_coro::cancellation_state;                               \
            name##_state.clear();                                                                  \
        }                                                                                          \
    }                                                                                              \
    if (!RaceHost::finished(name##_end, name##_error))                                             \
    name.reset()

TransitionDetails queued_for(const HeldPermit &held) {
    TransitionDetails details;
    details.queued = held.waited;
    return details;
}

} // namespace

LocalScheduler::LocalScheduler(std::shared_ptr<const Flow> flow, std::shared_ptr<Runner> runner,
                               std::shared_ptr<Ledger> sink,
                               std::shared_ptr<const Backpressure> backpressure)
    : flow_(std::move(flow)), runner_(std::move(runner)), sink_(std::move(sink)),
      backpressure_(std::move(backpressure)), accepted_(SCHEDULER_LOCK) {}

void LocalScheduler::fmt(std::string &sink) const {
    std::string ledger;
    sink_->fmt(ledger);
    sink += DebugStruct("LocalScheduler")
                .field("flow", flow_->fmt_debug())
                .field("runner", debug(*runner_))
                .field("sink", ledger)
                .field("backpressure", debug(*backpressure_))
                .field("accepted", std::to_string(live()))
                .finish();
}

std::size_t LocalScheduler::live() const {
    return accepted_.lock()->size();
}

expected<Ticket, RunError> LocalScheduler::file(Task task) {
    return file(std::move(task), CancelToken());
}

expected<Ticket, RunError> LocalScheduler::file(Task task, CancelToken token) {
    const Ticket ticket = Ticket::for_task(task);
    const NodeId node = task.node;
    bool filed = false;
    {
        auto accepted = accepted_.lock();
        auto [at, inserted] = accepted->try_emplace(ticket);
        if (inserted) {
            at->second.task.emplace(std::move(task));
            at->second.cancel = std::move(token);
            filed = true;
        }
    }
    if (!filed)
        return unexpected(RunError(RunError::RunnerError{
            node, fmt::format("{} is already live: a step may be dispatched again only once its "
                              "completion has ended",
                              to_string(ticket))}));
    return ticket;
}

boost::asio::awaitable<expected<Ticket, RunError>> LocalScheduler::dispatch(Task task) {
    co_return file(std::move(task));
}

void LocalScheduler::cancel_now(const Ticket &ticket) {
    std::optional<CancelToken> token;
    {
        auto accepted = accepted_.lock();
        if (auto at = accepted->find(ticket); at != accepted->end())
            token = at->second.cancel;
    }
    // Fired outside the lock: the token's callbacks may call back into this scheduler.
    if (token)
        token->cancel();
}

boost::asio::awaitable<expected<void, RunError>> LocalScheduler::cancel(Ticket ticket) {
    cancel_now(ticket);
    co_return expected<void, RunError>{};
}

void LocalScheduler::release(const Ticket &ticket) noexcept {
    accepted_.visit_unless_poisoned([&](Accepted &accepted) { accepted.erase(ticket); });
}

boost::asio::awaitable<expected<StepResult, RunError>> LocalScheduler::complete(Ticket ticket) {
    Completion out;
    co_await complete_into(ticket, out);
    if (!out)
        throw FatalError("a step's completion ended without an answer");
    co_return std::move(*out);
}

namespace {

// The wait of a completion answered at once.
boost::asio::awaitable<void> answered() {
    co_return;
}

// Releases a ticket's entry once, when the last holder it was moved to goes.
class Release {
public:
    Release(LocalScheduler *scheduler, const Ticket &ticket)
        : scheduler_(scheduler), ticket_(ticket) {}
    Release(Release &&other) noexcept
        : scheduler_(std::exchange(other.scheduler_, nullptr)), ticket_(other.ticket_) {}
    Release(const Release &) = delete;
    Release &operator=(const Release &) = delete;
    Release &operator=(Release &&) = delete;
    ~Release() {
        if (scheduler_)
            scheduler_->release(ticket_);
    }

private:
    LocalScheduler *scheduler_;
    Ticket ticket_;
};

} // namespace

boost::asio::awaitable<void> LocalScheduler::complete_into(const Ticket &ticket, Completion &out) {
    std::optional<Task> task;
    std::optional<CancelToken> token;
    bool known = false;
    {
        auto accepted = accepted_.lock();
        if (auto at = accepted->find(ticket); at != accepted->end()) {
            known = true;
            task = std::move(at->second.task);
            at->second.task.reset();
            if (task)
                token = at->second.cancel;
        }
    }
    if (!known) {
        out.emplace(unexpected(RunError(
            RunError::RunnerError{0, fmt::format("{} was never dispatched", to_string(ticket))})));
        return answered();
    }
    if (!task) {
        out.emplace(unexpected(RunError(RunError::RunnerError{
            0, fmt::format("{} is already being completed", to_string(ticket))})));
        return answered();
    }

    // One thread of its own for the whole drive; its four runner calls race the task's token
    // in place. The body, which the host's frame keeps to its end, holds the task until the
    // drive starts and the entry's release: the entry goes when the completion ends, is
    // abandoned or unwinds.
    auto body = [this, ticket, task = std::move(*task), release = Release(this, ticket),
                 &out](RaceHost host) mutable {
        return drive(std::move(host), ticket, std::move(task), out);
    };
    return with_race_host<void>(std::move(*token), std::move(body));
}

boost::asio::awaitable<void> LocalScheduler::drive(RaceHost host, Ticket ticket, Task task,
                                                   Completion &out) {
    const CancelToken &token = host.token();
    CostRecord cost;
    CostRecord *spent_deciding = nullptr;
    // The step's result, built where the completion keeps it.
    const auto finish = [&](StepOutcome &&outcome) {
        CostRecord total = cost;
        if (spent_deciding)
            add_spend(total, *spent_deciding);
        out.emplace(std::in_place, std::move(outcome), ticket, task.step, total);
    };

    // The node and its definition.
    const Step *found = step_definition(*flow_, task.node);
    if (!found)
        co_return finish(refused(StepRefusal::plain(not_a_step(task.node))));
    // The flow's own definition: the flow lives as long as this scheduler, which the drive
    // needs anyway.
    const Step &definition = *found;

    // Admission: the context, then the first record, written directly. The incoming outputs
    // are the task's to give away.
    AssembledContext assembled = assemble_context(definition, std::move(task.incoming));
    std::optional<Context> context;
    if (assembled.context)
        context = std::move(*assembled.context);
    Transition admission = admission_of(task.run, task.step, task.node, std::move(context));
    auto admitted = sink_->write_now(admission);
    if (!admitted)
        admitted = without_record(co_await sink_->write(std::move(admission)));
    if (!*admitted)
        co_return finish(plain(admitted->error()));
    StepLifecycle lifecycle(task.run, task.step, task.node);
    Ledger &ledger = *sink_;
    Runner &runner = *runner_;
    // What the runner spends proposing and judging, besides what the execution reports.
    CostRecord deciding;
    const StepRequest request{assembled.admitted, task.run,        task.step,          &definition,
                              task.node,          &task.permitted, task.attempt.get(), &deciding};
    spent_deciding = &deciding;

    // Propose.
    std::optional<HeldPermit> held = take_free_permit(*backpressure_, 0, token);
    if (!held)
        held = co_await acquire_permit(*backpressure_, 0, token);
    if (!held) {
        StepOutcome outcome = co_await reject_cancelled(lifecycle, ledger);
        co_return finish(std::move(outcome));
    }
    QM_RACE_IN_PLACE(proposed, Proposal, host, runner.propose(request));
    held->permit.release();
    if (unanswered(proposed)) {
        StepOutcome outcome = co_await reject_unanswered(lifecycle, ledger, proposed);
        co_return finish(std::move(outcome));
    }
    const Proposal &proposal = **proposed;
    {
        auto moved = forward_transition(lifecycle, queued_for(*held));
        if (!moved)
            co_return finish(plain(moved.error()));
        const StepState to = moved->to;
        auto written = ledger.write_now(*moved);
        if (!written)
            written = without_record(co_await ledger.write(std::move(*moved)));
        if (!*written)
            co_return finish(plain(written->error()));
        lifecycle.entered(to);
    }

    // The budget check: a turn whose reasoner already spent more than the step has left runs
    // none of its calls.
    if (auto over = over_allowance(deciding, task.allowance)) {
        StepOutcome outcome = co_await reject_with(lifecycle, ledger, *std::move(over));
        co_return finish(std::move(outcome));
    }

    // The grant check.
    auto granted = check_grant(proposal.requests, task.permitted);
    if (!granted) {
        StepRefusal exceeds = StepRefusal::Exceeds{granted.error(), task.permitted};
        StepOutcome outcome = co_await reject_with(lifecycle, ledger, std::move(exceeds));
        co_return finish(std::move(outcome));
    }
    {
        TransitionDetails details;
        details.grant.requested = proposal.requests;
        details.grant.granted = *granted;
        auto moved = forward_transition(lifecycle, std::move(details));
        if (!moved)
            co_return finish(plain(moved.error()));
        const StepState to = moved->to;
        auto written = ledger.write_now(*moved);
        if (!written)
            written = without_record(co_await ledger.write(std::move(*moved)));
        if (!*written)
            co_return finish(plain(written->error()));
        lifecycle.entered(to);
    }

    // Execute: the permit is held over the write to Executing too.
    held = take_free_permit(*backpressure_, 1, token);
    if (!held)
        held = co_await acquire_permit(*backpressure_, 1, token);
    if (!held) {
        StepOutcome outcome = co_await reject_cancelled(lifecycle, ledger);
        co_return finish(std::move(outcome));
    }
    {
        auto moved = forward_transition(lifecycle, queued_for(*held));
        if (!moved) {
            held.reset();
            co_return finish(plain(moved.error()));
        }
        const StepState to = moved->to;
        auto written = ledger.write_now(*moved);
        if (!written)
            written = without_record(co_await ledger.write(std::move(*moved)));
        if (!*written) {
            held.reset();
            co_return finish(plain(written->error()));
        }
        lifecycle.entered(to);
    }
    QM_RACE_IN_PLACE(executed, Execution, host, runner.execute(request, proposal, *granted));
    held->permit.release();
    if (unanswered(executed)) {
        StepOutcome outcome = co_await reject_unanswered(lifecycle, ledger, executed);
        co_return finish(std::move(outcome));
    }
    Execution &execution = **executed;
    cost = execution.cost;
    std::optional<Isolation> isolation = execution.isolation;

    // Condense.
    held = take_free_permit(*backpressure_, 2, token);
    if (!held)
        held = co_await acquire_permit(*backpressure_, 2, token);
    if (!held) {
        StepOutcome outcome = co_await reject_cancelled(lifecycle, ledger);
        co_return finish(std::move(outcome));
    }
    QM_RACE_IN_PLACE(condensed, Condensate, host, runner.condense(request, std::move(execution)));
    held->permit.release();
    if (unanswered(condensed)) {
        StepOutcome outcome = co_await reject_unanswered(lifecycle, ledger, condensed);
        co_return finish(std::move(outcome));
    }
    Condensate &condensate = **condensed;
    {
        TransitionDetails details = queued_for(*held);
        details.isolation = std::move(isolation);
        details.cost = cost;
        add_spend(details.cost, deciding);
        auto moved = forward_transition(lifecycle, std::move(details));
        if (!moved)
            co_return finish(plain(moved.error()));
        const StepState to = moved->to;
        auto written = ledger.write_now(*moved);
        if (!written)
            written = without_record(co_await ledger.write(std::move(*moved)));
        if (!*written)
            co_return finish(plain(written->error()));
        lifecycle.entered(to);
    }

    // Check.
    held = take_free_permit(*backpressure_, 2, token);
    if (!held)
        held = co_await acquire_permit(*backpressure_, 2, token);
    if (!held) {
        StepOutcome outcome = co_await reject_cancelled(lifecycle, ledger);
        co_return finish(std::move(outcome));
    }
    QM_RACE_IN_PLACE(checked, Evidence, host, runner.check(request, condensate));
    held->permit.release();
    if (unanswered(checked)) {
        StepOutcome outcome = co_await reject_unanswered(lifecycle, ledger, checked);
        co_return finish(std::move(outcome));
    }
    Evidence &evidence = **checked;
    {
        auto moved = forward_transition(lifecycle, queued_for(*held));
        if (!moved)
            co_return finish(plain(moved.error()));
        const StepState to = moved->to;
        auto written = ledger.write_now(*moved);
        if (!written)
            written = without_record(co_await ledger.write(std::move(*moved)));
        if (!*written)
            co_return finish(plain(written->error()));
        lifecycle.entered(to);
    }
    held.reset();

    // The verdict, then the commit.
    if (!evidence.verdict.is_pass()) {
        StepRefusal failed = StepRefusal::CheckFailed{evidence.verdict.reason};
        StepOutcome outcome = co_await reject_with(lifecycle, ledger, std::move(failed));
        co_return finish(std::move(outcome));
    }
    {
        // What `commit_step` does, in this frame: one coroutine frame less on each step.
        const auto next = lifecycle.commit(evidence);
        if (!next)
            co_return finish(plain(next.error()));
        const StepState to = *next;
        std::optional<Evidence> carried(std::move(evidence));
        Transition commit =
            transition_of(lifecycle, to, TransitionDetails{}, std::move(carried), std::nullopt);
        auto written = ledger.write_now(commit);
        if (!written)
            written = without_record(co_await ledger.write(std::move(commit)));
        if (!*written)
            co_return finish(plain(written->error()));
        lifecycle.entered(to);
    }
    StepOutcome outcome{StepOutcome::Committed{std::move(condensate)}};
    co_return finish(std::move(outcome));
}

#undef QM_RACE_IN_PLACE

} // namespace qm
