// runtime/exec.cpp: the executor frame, step nodes and the sequential kinds.
#include "runtime/exec.h"

#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/budget.h"
#include "runtime/race.h"
#include "runtime/shield.h"
#include "runtime/sub_ledger.h"
#include "runtime/timer.h"

namespace qm {

namespace {

std::uint64_t elapsed_ms_since(SteadyClock::time_point started) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started)
            .count());
}

void put_u32_le(std::uint8_t *out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Hands `settlement` to the ledger. While an exception unwinds through its node (`unwinding`), the
// exception decides the outcome, so a refusal or a failure of the ledger is dropped (no answer);
// otherwise a ledger that throws passes its exception on. Awaited `shielded`, so that an account
// reaches the journal also while whoever awaits the node or the run is cancelling it.
boost::asio::awaitable<std::optional<expected<void, LifecycleError>>>
write_settlement(Ledger &ledger, Settlement settlement, bool unwinding) {
    std::optional<expected<void, LifecycleError>> settled;
    try {
        settled.emplace(co_await ledger.settle(std::move(settlement)));
    } catch (...) {
        if (!unwinding)
            throw;
    }
    co_return settled;
}

// A node's `seconds` budget: wall-clock time from the node's start, its branches counted once.
// When the time runs out the node's token is cancelled (branches stop, steps are abandoned, a
// child process is killed, a host tool is told to stop), and the node fails as over budget.
class WallDeadline : public std::enable_shared_from_this<WallDeadline> {
public:
    WallDeadline(const boost::asio::any_io_executor &executor, CancelToken token,
                 std::uint64_t limit_ms)
        : timer_(executor), token_(std::move(token)), limit_ms_(limit_ms),
          started_(SteadyClock::now()) {}

    void arm() {
        const auto deadline = deadline_after(started_, std::chrono::milliseconds(limit_ms_));
        if (!deadline)
            return; // beyond what the clock can reach: never
        timer_.expires_at(*deadline);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            if (ec)
                return; // disarmed
            self->fired_.store(true, std::memory_order_release);
            self->token_.cancel();
        });
    }
    void disarm() { timer_.cancel(); }
    bool fired() const { return fired_.load(std::memory_order_acquire); }
    std::uint64_t limit_ms() const { return limit_ms_; }
    std::uint64_t elapsed_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_)
                .count());
    }

private:
    boost::asio::steady_timer timer_;
    CancelToken token_;
    std::uint64_t limit_ms_;
    SteadyClock::time_point started_;
    std::atomic<bool> fired_{false};
};

// The deadline of a budget that limits wall-clock time, armed on `token`; none otherwise.
boost::asio::awaitable<std::shared_ptr<WallDeadline>> arm_deadline(const Budget &budget,
                                                                   const CancelToken &token) {
    const std::optional<std::uint64_t> limit = budget.limit(Dimension::Wall);
    if (!limit)
        co_return nullptr;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto deadline = std::make_shared<WallDeadline>(executor, token, *limit);
    deadline->arm();
    co_return deadline;
}

// Why the node `node` cannot start in `scope`: its scope was cancelled, or the flow has no such
// node; null when it can. (Failures are held by pointer here and below: a node's frame keeps
// room for every local it names, and these are rare.)
std::unique_ptr<RunError> enter_node(const Executor &executor, NodeId node, const Scope &scope) {
    if (scope.cancel.is_cancelled())
        return std::make_unique<RunError>(RunError::Cancelled{node});
    if (node >= executor.flow().nodes.size())
        return std::make_unique<RunError>(RunError::UnknownNode{node});
    return nullptr;
}

// A node's claim on its step id while it runs: the first occurrence of a node in flight runs
// under the id itself, every further one under its own numbered id.
class Occurrence {
public:
    Occurrence(LiveSteps &live, const StepId &id) : live_(live), id_(id), number_(live.claim(id)) {}
    Occurrence(const Occurrence &) = delete;
    Occurrence &operator=(const Occurrence &) = delete;
    ~Occurrence() { live_.release(id_, number_); }
    // The id this occurrence runs under.
    StepId step() const { return number_ == 0 ? id_ : occurrence_step_id(id_, number_); }

private:
    LiveSteps &live_;
    StepId id_;
    std::uint32_t number_;
};

// Reserves the account of the node `node` (step id `id`) from `parent`: null, with `account`
// set (it may be `parent` itself, which the account holds), or the node's failure.
std::unique_ptr<RunError> reserve_account(const BudgetScope::Ptr &parent, const StepId &id,
                                          const Budget &budget, NodeId node,
                                          BudgetScope::Ptr &account) {
    expected<BudgetScope::Ptr, CoreError> reserved = BudgetScope::reserve(parent, id, budget);
    if (!reserved)
        return std::make_unique<RunError>(
            RunError::NodeBudgetExceeded{node, std::move(reserved).error()});
    account = std::move(*reserved);
    return nullptr;
}

// The ledger's refusal of a settlement, if it refused.
std::unique_ptr<LifecycleError> refusal_of(std::optional<expected<void, LifecycleError>> settled) {
    if (settled && !*settled)
        return std::make_unique<LifecycleError>(std::move(*settled).error());
    return nullptr;
}

// Settles `account` and hands the settlement to a ledger that keeps it at once, answering its
// refusal. While an exception unwinds through the node (`unwinding`), a ledger that throws is
// passed over (no refusal), as `write_settlement` passes it over. A ledger that cannot keep it
// at once leaves the settlement in `unkept`, to be awaited.
std::unique_ptr<LifecycleError> settle_at_once(Ledger &ledger, BudgetScope &account, bool unwinding,
                                               std::unique_ptr<Settlement> &unkept) {
    Settlement settlement = account.settle();
    try {
        auto settled = ledger.settle_now(settlement);
        if (!settled)
            unkept = std::make_unique<Settlement>(std::move(settlement));
        return refusal_of(std::move(settled));
    } catch (...) {
        if (!unwinding)
            throw;
        return nullptr;
    }
}

// Hands `settlement` to a ledger that does not keep it at once, `shielded`, so that it reaches
// the journal also while whoever awaits the node or the run is cancelling it; the answer goes to
// `refused` when it refuses. The caller has stopped its thread throwing at a cancellation
// (`throwing`: whether it did before), or this wait would not even start.
boost::asio::awaitable<void> settle_later(Ledger &ledger, Settlement settlement, bool unwinding,
                                          bool throwing, std::unique_ptr<LifecycleError> &refused) {
    auto settled =
        co_await shielded(throwing, write_settlement(ledger, std::move(settlement), unwinding));
    refused = refusal_of(std::move(settled));
}

// A node's result once its account is settled (`refused`: the ledger's refusal of it): a failure
// passes up (a budget's as the node's), then a refused settlement, then the outputs.
NodeResult node_result(NodeResult &&ran, NodeId node, std::unique_ptr<LifecycleError> &refused) {
    if (!ran) {
        const RunError &error = ran.error();
        if (const auto *core = std::get_if<CoreError>(&error.variant());
            core && core->failure_class() == FailureClass::BudgetExceeded)
            return unexpected(RunError(RunError::NodeBudgetExceeded{node, *core}));
        return std::move(ran);
    }
    if (refused)
        return unexpected(RunError(std::move(*refused)));
    return std::move(ran);
}

// The failure of a node whose deadline ran out: over its wall budget, as long as it ran.
RunError wall_exceeded(NodeId node, const StepId &owner, const WallDeadline &deadline) {
    return RunError(RunError::NodeBudgetExceeded{
        node, CoreError(CoreError::BudgetExceeded{
                  owner, "wall", std::max(deadline.elapsed_ms(), deadline.limit_ms()),
                  deadline.limit_ms()})});
}

} // namespace

StepId node_step_id(const Digest &owner, NodeId node) {
    std::array<std::uint8_t, 36> bytes{};
    std::memcpy(bytes.data(), owner.bytes().data(), 32);
    put_u32_le(bytes.data() + 32, node);
    return StepId(Digest::of(std::span<const std::uint8_t>(bytes)));
}

StepId occurrence_step_id(const StepId &id, std::uint32_t occurrence) {
    static constexpr std::string_view TAG = "occurrence";
    std::array<std::uint8_t, TAG.size() + 36> bytes{};
    std::memcpy(bytes.data(), TAG.data(), TAG.size());
    std::memcpy(bytes.data() + TAG.size(), id.digest().bytes().data(), 32);
    put_u32_le(bytes.data() + TAG.size() + 32, occurrence);
    return StepId(Digest::of(std::span<const std::uint8_t>(bytes)));
}

Scope Scope::fork() const {
    return Scope{cancel.child(), budget, owner, attempt, span};
}

Scope Scope::child_numbered(NodeId node, std::uint32_t n) const {
    std::array<std::uint8_t, 40> bytes{};
    std::memcpy(bytes.data(), owner.bytes().data(), 32);
    put_u32_le(bytes.data() + 32, node);
    put_u32_le(bytes.data() + 36, n);
    return Scope{cancel.child(), budget, Digest::of(std::span<const std::uint8_t>(bytes)), attempt,
                 span};
}

Scope Scope::child_keyed(NodeId id, const Digest &key) const {
    std::array<std::uint8_t, 68> bytes{};
    std::memcpy(bytes.data(), owner.bytes().data(), 32);
    put_u32_le(bytes.data() + 32, id);
    std::memcpy(bytes.data() + 36, key.bytes().data(), 32);
    return Scope{cancel.child(), budget, Digest::of(std::span<const std::uint8_t>(bytes)), attempt,
                 span};
}

std::uint32_t LiveSteps::claim(const StepId &id) {
    std::lock_guard hold(mutex_);
    std::set<std::uint32_t> &taken = live_[id];
    std::uint32_t occurrence = 0;
    for (std::uint32_t n : taken) {
        if (n != occurrence)
            break;
        ++occurrence;
    }
    taken.insert(occurrence);
    return occurrence;
}

void LiveSteps::release(const StepId &id, std::uint32_t occurrence) noexcept {
    std::lock_guard hold(mutex_);
    if (auto at = live_.find(id); at != live_.end()) {
        at->second.erase(occurrence);
        if (at->second.empty())
            live_.erase(at);
    }
}

Executor::Executor(std::shared_ptr<const CompiledFlow> compiled, const Shared &shared)
    : compiled_(std::move(compiled)), runner_(shared.runner), ledger_(shared.ledger),
      run_(shared.run), backpressure_(shared.backpressure), steps_(shared.steps),
      live_(shared.live), trace_(shared.trace), replay_(shared.replay) {
    std::shared_ptr<const Flow> flow(compiled_, &compiled_->flow);
    scheduler_ = std::make_shared<LocalScheduler>(std::move(flow), runner_, ledger_, backpressure_);
    subs_ = build_sub_executors(compiled_->plan, shared);
}

std::map<NodeId, Executor::Ptr> build_sub_executors(const Plan &plan,
                                                    const Executor::Shared &shared) {
    std::map<NodeId, Executor::Ptr> subs;
    for (const auto &[node, sub] : plan.subs) {
        if (!sub.callee)
            throw FatalError("a compiled sub-flow call always holds its callee");
        // The callee journals under this node: its steps are found where the caller has them.
        Executor::Shared within = shared;
        within.ledger = std::make_shared<SubFlowLedger>(shared.ledger, node);
        subs.emplace(node, std::make_shared<const Executor>(sub.callee, within));
    }
    return subs;
}

std::pair<Executor::Ptr, CancelToken> Executor::build(std::shared_ptr<const CompiledFlow> compiled,
                                                      std::shared_ptr<Runner> runner,
                                                      std::shared_ptr<Ledger> ledger,
                                                      const std::array<std::uint64_t, 3> &caps,
                                                      std::shared_ptr<RunTrace> trace) {
    Shared shared;
    shared.trace = std::move(trace);
    shared.backpressure = backpressure_sizes(compiled->flow, compiled->plan, caps);
    shared.run = ledger->run().value_or(RunId::generate());
    shared.runner = std::move(runner);
    shared.ledger = std::move(ledger);
    shared.steps = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared.live = std::make_shared<LiveSteps>();
    auto executor = std::make_shared<const Executor>(std::move(compiled), shared);
    return {std::move(executor), CancelToken()};
}

std::pair<Executor::Ptr, CancelToken> Executor::create(std::shared_ptr<const CompiledFlow> compiled,
                                                       std::shared_ptr<Runner> runner,
                                                       std::shared_ptr<Ledger> ledger,
                                                       std::shared_ptr<RunTrace> trace) {
    return build(std::move(compiled), std::move(runner), std::move(ledger),
                 default_backpressure_caps(), std::move(trace));
}

std::pair<Executor::Ptr, CancelToken> Executor::create(std::shared_ptr<const CompiledFlow> compiled,
                                                       std::shared_ptr<Runner> runner,
                                                       std::shared_ptr<Ledger> ledger,
                                                       std::shared_ptr<const StepReplay> replay,
                                                       std::shared_ptr<RunTrace> trace) {
    Shared shared;
    shared.trace = std::move(trace);
    shared.backpressure =
        backpressure_sizes(compiled->flow, compiled->plan, default_backpressure_caps());
    shared.run = ledger->run().value_or(RunId::generate());
    shared.runner = std::move(runner);
    shared.ledger = std::move(ledger);
    shared.steps = std::make_shared<std::atomic<std::uint64_t>>(0);
    shared.live = std::make_shared<LiveSteps>();
    shared.replay = std::move(replay);
    auto executor = std::make_shared<const Executor>(std::move(compiled), shared);
    return {std::move(executor), CancelToken()};
}

namespace {

// Closes a traced run's span with how the run ended: torn down (`escaped`), its settlement
// refused, or the root's result.
template <class Settled>
void end_run_span(RunTrace &trace, RunTrace::Span span, bool escaped, const Settled &settled,
                  const std::optional<NodeResult> &result, NodeId root_node,
                  const Allowance &spent) {
    if (escaped || !result) {
        const RunError torn_down(RunError::Cancelled{root_node});
        trace.run_ended(span, &torn_down, spent);
    } else if (!settled) {
        const RunError refused(settled.error());
        trace.run_ended(span, &refused, spent);
    } else {
        trace.run_ended(span, *result ? nullptr : &result->error(), spent);
    }
}

// Whether `node` has a span of its own: in a traced run, every node but a step, whose span is its
// step's.
bool traces_node(const Executor &executor, NodeId node) {
    return executor.trace() != nullptr && executor.flow().nodes[node].kind.index() != 0;
}

// Closes a traced node's span with its result, and passes the result on.
NodeResult end_node_span(RunTrace *trace, RunTrace::Span span, NodeResult result) {
    if (trace)
        trace->node_ended(span, result ? nullptr : &result.error(), false);
    return result;
}

} // namespace

boost::asio::awaitable<expected<RunOutcome, RunError>> Executor::run(Ptr self, CancelToken root,
                                                                     Outputs input) {
    const Digest owner = self->plan().digest;
    BudgetScope::Ptr account = BudgetScope::root(StepId(owner), self->flow().budget);
    Scope scope{root.child(), account, owner};
    const NodeId root_node = self->flow().root;
    RunTrace *const trace = self->trace_.get();
    const RunTrace::Span run_span = trace ? trace->run_started(self->run_) : 0;
    scope.span = run_span;
    const auto started = SteadyClock::now();
    std::shared_ptr<WallDeadline> deadline =
        co_await arm_deadline(self->flow().budget, scope.cancel);
    std::optional<NodeResult> result;
    std::exception_ptr escaped;
    try {
        result.emplace(co_await exec_node(self, root_node, std::move(scope), std::move(input)));
    } catch (const FatalError &error) {
        result.emplace(unexpected(RunError(RunError::Panicked{root_node, error.what()})));
    } catch (...) {
        escaped = std::current_exception();
    }
    if (deadline) {
        deadline->disarm();
        if (deadline->fired() && result && !*result)
            result.emplace(unexpected(wall_exceeded(root_node, StepId(owner), *deadline)));
        account->record_elapsed(elapsed_ms_since(started));
    }
    // The run's settlement is the last thing it writes, whatever its caller does meanwhile; the
    // run then ends without awaiting anything else.
    Settlement settlement = account->settle();
    const Allowance spent = settlement.actual;
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto settled = co_await shielded(
        throwing, write_settlement(*self->ledger_, std::move(settlement), escaped != nullptr));
    if (trace)
        end_run_span(*trace, run_span, escaped != nullptr, *settled, result, root_node, spent);
    if (escaped)
        std::rethrow_exception(escaped);
    if (!*settled)
        co_return unexpected(RunError(std::move(*settled).error()));
    if (!*result)
        co_return unexpected(std::move(*result).error());
    RunOutcome outcome;
    outcome.outputs = std::move(**result);
    outcome.spent = spent;
    outcome.run = self->run_;
    outcome.steps = self->steps();
    co_return outcome;
}

boost::asio::awaitable<NodeResult> Executor::exec_node(Ptr self, NodeId node, Scope scope,
                                                       Outputs incoming) {
    // What is not awaited is done in plain functions, so that their locals take no room in this
    // frame: at every node of a run, a frame small enough for the allocator's quick path.
    std::unique_ptr<RunError> refused = enter_node(*self, node, scope);
    if (refused)
        co_return unexpected(std::move(*refused));
    // The node's kind and budget are read from the flow where used (it lives as long as the
    // executor this frame holds), not kept in the frame.
    // A further occurrence of a node already in flight runs under its own numbered id.
    Occurrence occurrence(*self->live_, node_step_id(scope.owner, node));
    // From here on `scope` is the node's own: its account (reserved from the parent's, which
    // it holds) and a child token.
    refused = reserve_account(scope.budget, occurrence.step(), self->flow().nodes[node].budget,
                              node, scope.budget);
    if (refused)
        co_return unexpected(std::move(*refused));
    scope.cancel = scope.cancel.child();
    if (traces_node(*self, node)) // from here the node's own span is the parent of its work
        scope.span = self->trace_->node_started(scope.span, self->flow(), node, occurrence.step());
    const auto started = SteadyClock::now();
    // Most nodes limit no wall-clock time: no coroutine frame is made for them.
    std::shared_ptr<WallDeadline> deadline;
    if (self->flow().nodes[node].budget.limit(Dimension::Wall))
        deadline = co_await arm_deadline(self->flow().nodes[node].budget, scope.cancel);

    std::optional<NodeResult> ran;
    std::exception_ptr unwinding;
    try {
        // A step, the commonest node, is run without `run_kind`'s frame in between; either is
        // awaited at one place, so that the frame holds one result.
        const NodeKind &kind = self->flow().nodes[node].kind;
        boost::asio::awaitable<NodeResult> running =
            kind.index() == 0 ? run_step(self, scope, std::move(incoming), node)
                              : run_kind(self, node, kind, scope, std::move(incoming));
        ran.emplace(co_await std::move(running));
    } catch (...) {
        unwinding = std::current_exception();
    }
    if (deadline) {
        deadline->disarm();
        // However the node ended once its time ran out (cancelled, mostly), it ran out of time.
        if (deadline->fired() && ran && !*ran)
            ran.emplace(unexpected(wall_exceeded(node, scope.budget->owner(), *deadline)));
        scope.budget->record_elapsed(elapsed_ms_since(started));
    }
    // The account is settled before the result, or the exception, passes up; every account opened
    // on the way reaches the journal, innermost first, also when whoever awaits the run is
    // cancelling it. A ledger that keeps it at once needs no shield (nothing is awaited).
    std::unique_ptr<Settlement> unkept;
    std::unique_ptr<LifecycleError> settlement_refused =
        settle_at_once(*self->ledger_, *scope.budget, unwinding != nullptr, unkept);
    if (unkept) {
        const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await settle_later(*self->ledger_, std::move(*unkept), unwinding != nullptr, throwing,
                              settlement_refused);
    }
    if (unwinding) {
        if (traces_node(*self, node))
            self->trace_->node_ended(scope.span, nullptr, true);
        std::rethrow_exception(unwinding);
    }
    co_return end_node_span(traces_node(*self, node) ? self->trace_.get() : nullptr, scope.span,
                            node_result(std::move(*ran), node, settlement_refused));
}

boost::asio::awaitable<NodeResult> Executor::run_kind(Ptr self, NodeId node, const NodeKind &kind,
                                                      Scope scope, Outputs incoming) {
    switch (kind.index()) {
    case 0: // step
        co_return co_await run_step(self, scope, std::move(incoming), node);
    case 1: // seq
        co_return co_await run_seq(self, std::get<kind::Seq>(kind), scope, std::move(incoming));
    case 6: // sub
        co_return co_await run_sub(self, node, scope, std::move(incoming));
    case 2: // par
        co_return co_await run_par(self, node, std::get<kind::Par>(kind), scope,
                                   std::move(incoming));
    case 3: // route
        co_return co_await run_route(self, node, std::get<kind::Route>(kind), scope,
                                     std::move(incoming));
    case 4: // repair
        co_return co_await run_repair(self, node, std::get<kind::Repair>(kind), scope,
                                      std::move(incoming));
    case 5: // gate
        co_return co_await run_gate(self, node, std::get<kind::Gate>(kind), scope,
                                    std::move(incoming));
    case 7: // agent
        co_return co_await run_agent(self, node, std::get<kind::Agent>(kind), scope,
                                     std::move(incoming));
    case 8: // map_dyn
        co_return co_await run_map_dyn(self, node, std::get<kind::MapDyn>(kind), scope,
                                       std::move(incoming));
    case 9: // quorum
        co_return co_await run_quorum(self, node, std::get<kind::Quorum>(kind), scope,
                                      std::move(incoming));
    case 10: // race
        co_return co_await run_race(self, node, std::get<kind::Race>(kind), scope,
                                    std::move(incoming));
    case 11: // loop
        co_return co_await run_loop(self, node, std::get<kind::Loop>(kind), scope,
                                    std::move(incoming));
    case 12: // recover
        co_return co_await run_recover(self, node, std::get<kind::Recover>(kind), scope,
                                       std::move(incoming));
    default:
        throw FatalError(fmt::format("node kind index {} is not a kind", kind.index()));
    }
}

expected<void, CoreError> within_call_bound(const CostRecord &cost, const CostBound &bound,
                                            const StepId &step) {
    std::uint64_t tokens = 0;
    if (__builtin_add_overflow(cost.tokens_in, cost.tokens_out, &tokens))
        tokens = std::numeric_limits<std::uint64_t>::max();
    if (tokens > bound.tokens)
        return unexpected(
            CoreError(CoreError::BudgetExceeded{step, "tokens", tokens, bound.tokens}));
    if (!cost.usd.is_zero() && bound.usd < cost.usd) {
        const std::uint64_t limit = usd_to_micros_truncated(bound.usd).value_or(0);
        const std::uint64_t used =
            usd_to_micros_truncated(cost.usd).value_or(std::numeric_limits<std::uint64_t>::max());
        return unexpected(CoreError(CoreError::BudgetExceeded{step, "usd", used, limit}));
    }
    return {};
}

namespace {

// The names of the tools the step (or agent) at `node` names.
std::vector<std::string> step_tools(const Flow &flow, NodeId node) {
    std::vector<std::string> names;
    if (node >= flow.nodes.size())
        return names;
    const NodeKind &kind = flow.nodes[node].kind;
    const Step *step = std::get_if<Step>(&kind);
    if (const auto *agent = std::get_if<kind::Agent>(&kind))
        step = &agent->step;
    if (step)
        for (const ToolRef &tool : step->tools)
            names.push_back(tool.name);
    return names;
}

// The node's result for a completed step whose cost was charged with `charged`; a committed
// step hands on what the runner makes of its condensate.
NodeResult step_result(StepOutcome &&outcome, const StepId &step, NodeId node,
                       expected<void, CoreError> charged, const Flow &flow, Runner &runner) {
    return std::visit(
        [&](auto &o) -> NodeResult {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, StepOutcome::Committed>) {
                if (!charged)
                    return unexpected(RunError(std::move(charged).error()));
                return runner.hand_on(std::move(o.condensate));
            } else if constexpr (std::is_same_v<O, StepOutcome::Cancelled>) {
                return unexpected(RunError(RunError::Cancelled{node}));
            } else {
                return std::visit(
                    [&](const auto &r) -> NodeResult {
                        using R = std::decay_t<decltype(r)>;
                        if constexpr (std::is_same_v<R, StepRefusal::Exceeds>) {
                            CoreError::GrantViolation violation{
                                step, detail::Box<GrantAtom>(r.atom),
                                detail::Box<GrantSet>(r.permitted), node, step_tools(flow, node)};
                            return unexpected(RunError(CoreError(std::move(violation))));
                        } else if constexpr (std::is_same_v<R, StepRefusal::OverBudget>)
                            return unexpected(RunError(CoreError(
                                CoreError::BudgetExceeded{step, r.dimension, r.used, r.reserved})));
                        else if constexpr (std::is_same_v<R, StepRefusal::CheckFailed>)
                            return unexpected(
                                RunError(CoreError(CoreError::EvidenceRejected{step, r.reason})));
                        else if constexpr (std::is_same_v<R, StepRefusal::ProviderFailed>)
                            return unexpected(RunError(
                                CoreError(CoreError::ProviderError{r.provider, r.detail, r.flag})));
                        else
                            return unexpected(RunError(RunError::RunnerError{node, r.text}));
                    },
                    o.refusal.variant());
            }
        },
        outcome.value);
}

// The task of the step at `node` run in `scope`, handed `incoming`. Built outside the coroutine
// that files it, so that it takes no room in its frame.
Task step_task(const RunId &run, const Plan &plan, const Scope &scope, Outputs incoming,
               NodeId node) {
    Task task;
    task.run = run;
    task.step = scope.budget->owner();
    task.node = node;
    task.flow = plan.digest;
    if (node < plan.inferred.size())
        task.permitted = plan.inferred[node];
    task.allowance = scope.budget->available();
    // Nor past the bound the plan proved for one call of the node, which its charge is held to.
    if (auto found = plan.cost.calls.find(node); found != plan.cost.calls.end()) {
        const auto narrow = [&](Dimension::Kind kind, std::uint64_t bound) {
            auto &left = task.allowance[Dimension(kind)];
            left = left ? std::min(*left, bound) : bound;
        };
        narrow(Dimension::Tokens, found->second.tokens);
        narrow(Dimension::Usd, usd_to_micros_truncated(found->second.usd)
                                   .value_or(std::numeric_limits<std::uint64_t>::max()));
    }
    task.incoming = std::move(incoming);
    task.attempt = scope.attempt;
    return task;
}

// The node's result for a completed step: its cost charged to the scope's account and held
// against the plan's bound for one call, then the outcome.
NodeResult charged_step(StepResult &&completed, const Scope &scope, const Plan &plan, NodeId node,
                        const Flow &flow, Runner &runner) {
    const StepId &step = scope.budget->owner();
    auto charged = scope.budget->check_cost(completed.cost, 1);
    if (charged) {
        if (auto found = plan.cost.calls.find(node); found != plan.cost.calls.end())
            charged = within_call_bound(completed.cost, found->second, step);
    }
    return step_result(std::move(completed.outcome), step, node, std::move(charged), flow, runner);
}

// Opens a traced step's span under its node's, with the atoms the plan permits it.
RunTrace::Span start_step_span(RunTrace &trace, const Scope &scope, const Plan &plan,
                               const Flow &flow, NodeId node) {
    static const GrantSet none;
    return trace.step_started(scope.span, flow, node, scope.budget->owner(),
                              node < plan.inferred.size() ? plan.inferred[node] : none);
}

// Closes a traced step's span for a step that ended before its outcome was known.
NodeResult end_step_span(RunTrace *trace, RunTrace::Span span, const Scope &scope,
                         NodeResult result) {
    if (trace)
        trace->step_ended(span, scope.budget->owner(), "rejected", {},
                          result ? nullptr : &result.error());
    return result;
}

// Ends a traced step's span as stopped when an exception leaves the step before its end (a fatal
// error, the run torn down), unless disarmed first.
struct StepSpanEnd {
    RunTrace *trace;
    RunTrace::Span span;
    const Scope &scope;
    NodeId node;
    StepSpanEnd(RunTrace *trace, RunTrace::Span span, const Scope &scope, NodeId node)
        : trace(trace), span(span), scope(scope), node(node) {}
    StepSpanEnd(const StepSpanEnd &) = delete;
    StepSpanEnd &operator=(const StepSpanEnd &) = delete;
    ~StepSpanEnd() {
        if (trace && span != 0) {
            const RunError stopped(RunError::Cancelled{node});
            trace->step_ended(span, scope.budget->owner(), "cancelled", {}, &stopped);
        }
    }
    RunTrace *disarm() { return std::exchange(trace, nullptr); }
};

// `charged_step`, closing the traced step's span with its outcome and cost.
NodeResult traced_step_result(RunTrace &trace, RunTrace::Span span, StepResult &&completed,
                              const Scope &scope, const Plan &plan, NodeId node, const Flow &flow,
                              Runner &runner) {
    const CostRecord cost = completed.cost;
    const std::string_view outcome =
        std::holds_alternative<StepOutcome::Committed>(completed.outcome.value)   ? "committed"
        : std::holds_alternative<StepOutcome::Cancelled>(completed.outcome.value) ? "cancelled"
                                                                                  : "rejected";
    NodeResult result = charged_step(std::move(completed), scope, plan, node, flow, runner);
    trace.step_ended(span, scope.budget->owner(), outcome, cost,
                     result ? nullptr : &result.error());
    return result;
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_step(Ptr self, const Scope &scope,
                                                      Outputs incoming, NodeId node) {
    // Filed directly: the executor's scheduler is always a local one, whose `dispatch` never
    // suspends (one coroutine frame less on each step). The drive races the scope's own token,
    // so a token that fires stops the step as cancelling its ticket would, and the completion,
    // which then reports the cancellation, is still awaited. That token is this step's alone
    // (made for its node by `exec_node`, or for an agent's turn), so nothing else fires with it.
    if (self->replay_) {
        // A step the run committed before it was taken over: what it handed on, and its cost
        // charged again, without carrying it out.
        const StepId &step = scope.budget->owner();
        if (auto found = self->replay_->find(step); found != self->replay_->end()) {
            auto charged = scope.budget->check_cost(found->second.cost, 1);
            if (!charged)
                co_return unexpected(RunError(std::move(charged).error()));
            co_return found->second.outputs;
        }
    }
    LocalScheduler &scheduler = *self->scheduler_;
    const RunTrace::Span span =
        self->trace_ ? start_step_span(*self->trace_, scope, self->plan(), self->flow(), node) : 0;
    StepSpanEnd unwound{self->trace_.get(), span, scope, node};
    auto ticket = scheduler.file(
        step_task(self->run_, self->plan(), scope, std::move(incoming), node), scope.cancel);
    if (!ticket)
        co_return end_step_span(unwound.disarm(), span, scope,
                                unexpected(std::move(ticket).error()));
    self->steps_->fetch_add(1, std::memory_order_relaxed);

    LocalScheduler::Completion completed;
    co_await scheduler.complete_into(*ticket, completed);
    // The coroutine's own cancellation reached the drive in place; once the step has ended it
    // ends this wait too.
    {
        const boost::asio::cancellation_state state =
            co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none)
            throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (!completed)
        throw FatalError("a step's completion ended without an answer");
    if (!*completed)
        co_return end_step_span(unwound.disarm(), span, scope,
                                unexpected(std::move(*completed).error()));
    if (self->trace_)
        co_return traced_step_result(*unwound.disarm(), span, std::move(**completed), scope,
                                     self->plan(), node, self->flow(), *self->runner_);
    co_return charged_step(std::move(**completed), scope, self->plan(), node, self->flow(),
                           *self->runner_);
}

boost::asio::awaitable<NodeResult> Executor::run_seq(Ptr self, const kind::Seq &seq,
                                                     const Scope &scope, Outputs incoming) {
    Outputs current = std::move(incoming);
    for (NodeId child : seq.children) {
        NodeResult result = co_await exec_node(self, child, scope.fork(), std::move(current));
        if (!result)
            co_return result;
        current = std::move(*result);
    }
    co_return current;
}

boost::asio::awaitable<NodeResult> Executor::run_sub(Ptr self, NodeId node, const Scope &scope,
                                                     Outputs incoming) {
    const auto found = self->subs_.find(node);
    if (found == self->subs_.end())
        co_return unexpected(RunError(
            RunError::RunnerError{node, "the plan carries no compiled flow for this sub"}));
    const Ptr callee = found->second;
    Scope child = scope.child_keyed(node, callee->plan().digest);
    co_return co_await exec_node(callee, callee->flow().root, std::move(child),
                                 std::move(incoming));
}

boost::asio::awaitable<NodeResult> Executor::run_recover(Ptr self, NodeId node,
                                                         const kind::Recover &recover,
                                                         const Scope &scope, Outputs incoming) {
    const Scope body_scope = scope.fork();
    Outputs copy = incoming;
    NodeResult body = co_await exec_node(self, recover.body, body_scope, std::move(copy));
    if (body)
        co_return body;
    body_scope.cancel.cancel();
    const RunError &error = body.error();
    // A parked gate is no failure to recover from: the run stops there and goes on later.
    if (std::holds_alternative<RunError::Cancelled>(error.variant()) ||
        std::holds_alternative<RunError::AwaitingApproval>(error.variant()))
        co_return body;
    const std::string_view caught = error.class_text();
    if (!error_class_matches(recover.on, caught))
        co_return body;

    NoteEvent event{NoteEvent::Recovered{recover.on, std::string(caught)}};
    Note note{self->run_,       node,         scope.budget->owner(),
              std::move(event), std::nullopt, error.message()};
    auto noted = co_await self->ledger_->note(std::move(note));
    if (!noted)
        co_return unexpected(RunError(std::move(noted).error()));
    co_return co_await exec_node(self, recover.fallback, scope.fork(), std::move(incoming));
}

} // namespace qm
