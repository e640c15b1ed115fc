// runtime/exec.h: the executor of one compiled flow: scopes, node entry and exit, step nodes
// and the combinator interpreter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "compile/plan.h"
#include "core/condensate.h"
#include "core/digest.h"
#include "core/result.h"
#include "ir/flow.h"
#include "runtime/backpressure.h"
#include "runtime/budget.h"
#include "runtime/cancel.h"
#include "runtime/ledger.h"
#include "runtime/replay.h"
#include "runtime/run_error.h"
#include "runtime/runner.h"
#include "runtime/scheduler.h"
#include "runtime/trace.h"

namespace qm {

// The context one node runs in: its cancellation token, the budget account its work is charged
// to, and the owner its nodes' step ids are derived from.
struct Scope {
    CancelToken cancel;
    BudgetScope::Ptr budget;
    Digest owner;
    // The innermost try of an agent, loop or repair this scope runs in; null outside one.
    // Every child scope keeps it.
    std::shared_ptr<const Attempt> attempt;
    // The span of the node this scope's nodes run under, when the run is traced; every child
    // scope keeps it.
    RunTrace::Span span = 0;

    // A child token, the same account and owner.
    [[nodiscard]] Scope fork() const;
    // A child token, the same account, owner = Digest(owner ‖ node u32 LE ‖ n u32 LE).
    [[nodiscard]] Scope child_numbered(NodeId node, std::uint32_t n) const;
    // A child token, the same account, owner = Digest(owner ‖ id u32 LE ‖ key).
    [[nodiscard]] Scope child_keyed(NodeId id, const Digest &key) const;
};

// The id of `node` entered in a scope with `owner`: Digest(owner ‖ node u32 LE).
StepId node_step_id(const Digest &owner, NodeId node);

// The id of the further live occurrence number `occurrence` (from 1) of the node whose own id is
// `id`: Digest("occurrence" ‖ id ‖ occurrence u32 LE). Its 46 hashed bytes have a length no
// other derivation hashes (node ids 36, numbered owners 40, keyed owners 68) and begin with a
// byte no flow's CBOR begins with, so it never equals an id or owner any scope can produce.
StepId occurrence_step_id(const StepId &id, std::uint32_t occurrence);

using Outputs = std::vector<Condensate>;

class Executor;

// Whether one call's measured cost stays within the bound the plan proved for it: the plan's
// ceilings and budget checks rest on that bound, so a call past it fails as over budget whatever
// room the budgets have left (`reserved` is then the bound); `step` is named as the spender.
[[nodiscard]] expected<void, CoreError>
within_call_bound(const CostRecord &cost, const CostBound &bound, const StepId &step);

// Charges what a decision at `node` spent (a model its router or judge asked) to the node's
// account: against its budgets and the bound the plan proved for one call of the node.
[[nodiscard]] expected<void, RunError> charge_decision(const Executor &executor, const Scope &scope,
                                                       NodeId node, const CostRecord &spent);
using NodeResult = expected<Outputs, RunError>;

// The step ids live in one run, so that two occurrences of one node in flight at once (a node
// named by two concurrent branches) never share an id, and so never a scheduler ticket: the
// first keeps the node's own id, each further one takes the smallest occurrence number free and
// runs under `occurrence_step_id`. Only nodes' own ids are claimed here: an occurrence id is
// unique while its number is held, and no scope derives one.
class LiveSteps {
public:
    // 0 when `id` is not live, otherwise the smallest free number from 1.
    std::uint32_t claim(const StepId &id);
    void release(const StepId &id, std::uint32_t occurrence) noexcept;

private:
    std::mutex mutex_;
    std::map<StepId, std::set<std::uint32_t>> live_; // guarded by mutex_
};

// What a successful run yields.
struct RunOutcome {
    Outputs outputs; // the root's outputs
    Allowance spent; // the actual spending of the run's root account
    RunId run;
    std::uint64_t steps = 0; // steps the schedulers accepted, sub-flows included
};

// Runs one compiled flow once. Shared by every node operation of the run; nothing of it changes
// during a run but the step counter. A sub-flow executor shares the runner, ledger,
// backpressure, run id and counter of the flow's executor and has a scheduler of its own.
class Executor {
public:
    using Ptr = std::shared_ptr<const Executor>;

    // The executor of `compiled` with the caps 8, 16 and the processor count, and the run's
    // root token.
    static std::pair<Ptr, CancelToken> create(std::shared_ptr<const CompiledFlow> compiled,
                                              std::shared_ptr<Runner> runner,
                                              std::shared_ptr<Ledger> ledger,
                                              std::shared_ptr<RunTrace> trace = nullptr);
    // The same for a run taken over from a process that is gone: a step `replay` holds is not
    // carried out again; its outputs are handed on and its cost charged as when it ran.
    static std::pair<Ptr, CancelToken> create(std::shared_ptr<const CompiledFlow> compiled,
                                              std::shared_ptr<Runner> runner,
                                              std::shared_ptr<Ledger> ledger,
                                              std::shared_ptr<const StepReplay> replay,
                                              std::shared_ptr<RunTrace> trace = nullptr);
    // The same with the given semaphore caps. With `trace`, the run, its nodes and its steps
    // report their starts and ends to it.
    static std::pair<Ptr, CancelToken> build(std::shared_ptr<const CompiledFlow> compiled,
                                             std::shared_ptr<Runner> runner,
                                             std::shared_ptr<Ledger> ledger,
                                             const std::array<std::uint64_t, 3> &caps,
                                             std::shared_ptr<RunTrace> trace = nullptr);

    // The run: the root account from the flow's budget, the root node under a child of `root`,
    // then the root account's settlement. A fatal error inside the run becomes `panicked` at the
    // root node; any other exception passes on. Either way every account opened before it is
    // settled into the ledger as it unwinds, innermost first. The settlements are written also
    // while the coroutine awaiting the run is cancelling it, and the run's own is the last thing
    // the run writes: no branch outlives its node, and after it the run awaits nothing more, so
    // a result reached with the caller's cancellation pending is still returned. `input` is
    // what the root node receives (the run's input, when it has one).
    static boost::asio::awaitable<expected<RunOutcome, RunError>> run(Ptr self, CancelToken root,
                                                                      Outputs input = {});

    // The entry of every node: the cancellation check, the node's id and account, its kind, and
    // the account's settlement written before the result, or an exception, passes up (also
    // while the coroutine awaiting the run is cancelling it).
    static boost::asio::awaitable<NodeResult> exec_node(Ptr self, NodeId node, Scope scope,
                                                        Outputs incoming);

    // What the node's kind does between entry and exit. `kind` is the flow's own (which `self`
    // holds), never a copy.
    static boost::asio::awaitable<NodeResult> run_kind(Ptr self, NodeId node, const NodeKind &kind,
                                                       Scope scope, Outputs incoming);

    // One step: the task, dispatch, the completion raced against the scope's token, the cost
    // charged to the scope's account, and the outcome as the node's result.
    static boost::asio::awaitable<NodeResult> run_step(Ptr self, const Scope &scope,
                                                       Outputs incoming, NodeId node);

    const Flow &flow() const { return compiled_->flow; }
    const Plan &plan() const { return compiled_->plan; }
    const RunId &run_id() const { return run_; }
    std::uint64_t steps() const { return steps_->load(std::memory_order_relaxed); }
    const Scheduler &scheduler() const { return *scheduler_; }
    const std::map<NodeId, Ptr> &subs() const { return subs_; }
    const std::shared_ptr<const Backpressure> &backpressure() const { return backpressure_; }
    Runner &runner() const { return *runner_; }
    Ledger &ledger() const { return *ledger_; }
    // The run's tracer; null when the run is not traced.
    RunTrace *trace() const { return trace_.get(); }

    struct Shared {
        std::shared_ptr<Runner> runner;
        std::shared_ptr<Ledger> ledger;
        std::shared_ptr<const Backpressure> backpressure;
        RunId run;
        std::shared_ptr<std::atomic<std::uint64_t>> steps;
        std::shared_ptr<LiveSteps> live;
        std::shared_ptr<RunTrace> trace = nullptr;
        std::shared_ptr<const StepReplay> replay; // none: every step is carried out
    };
    Executor(std::shared_ptr<const CompiledFlow> compiled, const Shared &shared);

private:
    static boost::asio::awaitable<NodeResult> run_seq(Ptr self, const kind::Seq &seq,
                                                      const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult> run_sub(Ptr self, NodeId node, const Scope &scope,
                                                      Outputs incoming);
    static boost::asio::awaitable<NodeResult> run_recover(Ptr self, NodeId node,
                                                          const kind::Recover &recover,
                                                          const Scope &scope, Outputs incoming);

    // The concurrent kinds (exec_concurrent.cpp).
    static boost::asio::awaitable<NodeResult> run_par(Ptr self, NodeId node, const kind::Par &par,
                                                      const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult> run_map_dyn(Ptr self, NodeId node,
                                                          const kind::MapDyn &map,
                                                          const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult> run_quorum(Ptr self, NodeId node,
                                                         const kind::Quorum &quorum,
                                                         const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult>
    run_race(Ptr self, NodeId node, const kind::Race &race, const Scope &scope, Outputs incoming);

    // The decision and retry kinds (exec_decision.cpp).
    static boost::asio::awaitable<NodeResult> run_route(Ptr self, NodeId node,
                                                        const kind::Route &route,
                                                        const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult> run_repair(Ptr self, NodeId node,
                                                         const kind::Repair &repair,
                                                         const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult>
    run_gate(Ptr self, NodeId node, const kind::Gate &gate, const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult> run_agent(Ptr self, NodeId node,
                                                        const kind::Agent &agent,
                                                        const Scope &scope, Outputs incoming);
    static boost::asio::awaitable<NodeResult>
    run_loop(Ptr self, NodeId node, const kind::Loop &loop, const Scope &scope, Outputs incoming);

    std::shared_ptr<const CompiledFlow> compiled_;
    std::shared_ptr<LocalScheduler> scheduler_;
    std::shared_ptr<Runner> runner_;
    std::shared_ptr<Ledger> ledger_;
    RunId run_;
    std::shared_ptr<const Backpressure> backpressure_;
    std::shared_ptr<std::atomic<std::uint64_t>> steps_;
    std::shared_ptr<LiveSteps> live_;
    std::shared_ptr<RunTrace> trace_;
    std::shared_ptr<const StepReplay> replay_;
    std::map<NodeId, Ptr> subs_;
};

// The sub-flow executors of `plan`, one per `sub` node, each with its own scheduler and nested
// sub-flows, sharing everything else.
std::map<NodeId, Executor::Ptr> build_sub_executors(const Plan &plan,
                                                    const Executor::Shared &shared);

} // namespace qm
