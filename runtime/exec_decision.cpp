// runtime/exec_decision.cpp: the decision and retry kinds: route, repair, gate, agent and loop.
//
// Every runner decision is awaited against the node's token, which is looked at first; a retry
// kind keeps only its counter, its last reason and (agent, loop) the previous outputs from one
// try to the next, so that a long loop holds no more than one iteration's worth of state.
#include "runtime/exec.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/cancellable.h"
#include "runtime/gate.h"
#include "runtime/outcome.h"

namespace qm {

expected<void, RunError> charge_decision(const Executor &executor, const Scope &scope, NodeId node,
                                         const CostRecord &spent) {
    if (spent.tokens_in == 0 && spent.tokens_out == 0 && spent.usd.is_zero())
        return {};
    const StepId owner = node_step_id(scope.owner, node);
    auto charged = scope.budget ? scope.budget->check_cost(spent, 0) : expected<void, CoreError>{};
    if (charged) {
        const auto &calls = executor.plan().cost.calls;
        if (auto found = calls.find(node); found != calls.end())
            charged = within_call_bound(spent, found->second, owner);
    }
    if (!charged)
        return unexpected(RunError(std::move(charged).error()));
    return {};
}

namespace {

// Writes a combinator note and waits for the ledger; a refusal fails the node.
boost::asio::awaitable<expected<void, RunError>> write_note(Ledger &ledger, Note note) {
    auto noted = co_await ledger.note(std::move(note));
    if (!noted)
        co_return unexpected(RunError(std::move(noted).error()));
    co_return expected<void, RunError>{};
}

// What a turn or iteration is handed: a copy of the node's incoming list followed by a copy of
// the previous try's outputs.
Outputs turn_input(const Outputs &incoming, const Outputs &previous) {
    Outputs input;
    input.reserve(incoming.size() + previous.size());
    input.insert(input.end(), incoming.begin(), incoming.end());
    input.insert(input.end(), previous.begin(), previous.end());
    return input;
}

// Failures a repair does not try again: its authority or its budget was refused, or it was
// cancelled.
bool ends_repair(const RunError &error) {
    const auto &v = error.variant();
    if (const auto *core = std::get_if<CoreError>(&v)) {
        const FailureClass cls = core->failure_class();
        return cls == FailureClass::GrantViolation || cls == FailureClass::BudgetExceeded;
    }
    return std::holds_alternative<RunError::Cancelled>(v) ||
           std::holds_alternative<RunError::NodeBudgetExceeded>(v) ||
           std::holds_alternative<RunError::AwaitingApproval>(v);
}

// "fail" or "inconclusive": how a try that did not pass ended.
std::string verdict_text(const Verdict &verdict) {
    return std::string(kind_name(verdict.kind));
}

// A new try of the series: its number, and the endings of the tries before it.
std::shared_ptr<const Attempt> next_try(const Attempt &series, std::uint32_t number) {
    auto attempt = std::make_shared<Attempt>(series);
    attempt->number = number;
    return attempt;
}

// Judges one try of an agent or a loop against the node's token and writes its note (`Event`,
// Stepped or Iterated, owned by the try's step id): true when the condition held, false with
// `last` holding the judge's reason. A cancelled judgement or a refused note fails the node.
template <class Event>
boost::asio::awaitable<expected<bool, RunError>>
judge_try(const Executor &executor, const Scope &scope, const Outputs &outputs, NodeId node,
          const CheckerRef &condition, StepId owner, std::uint32_t number, std::uint32_t max,
          std::string_view held_detail, std::string &last, const Scope &try_scope, Attempt &series,
          const ReasonerRef *priced_at) {
    Deciding deciding{try_scope.attempt, {}, priced_at};
    auto asked = executor.runner().judge_in(deciding, outputs, executor.run_id(), condition, node,
                                            number, max);
    auto judged = co_await with_cancellation(std::move(asked), scope.cancel, node);
    if (!judged)
        co_return unexpected(std::move(judged).error());
    auto charged = charge_decision(executor, scope, node, deciding.spent);
    if (!charged)
        co_return unexpected(std::move(charged).error());
    const bool held = judged->verdict.is_pass();
    if (!held) {
        last = judged->verdict.reason;
        series.earlier.push_back(Attempt::Ended{verdict_text(judged->verdict), last});
    }

    NoteEvent event{Event{number, max, held}};
    Note note{executor.run_id(),
              node,
              owner,
              std::move(event),
              std::move(*judged),
              held ? std::string(held_detail) : last};
    auto noted = co_await write_note(executor.ledger(), std::move(note));
    if (!noted)
        co_return unexpected(std::move(noted).error());
    co_return held;
}

} // namespace

boost::asio::awaitable<NodeResult> Executor::run_route(Ptr self, NodeId node,
                                                       const kind::Route &route, const Scope &scope,
                                                       Outputs incoming) {
    std::vector<std::string> labels;
    for (const RouteArm &arm : route.arms)
        for (std::string_view label : arm.when.labels())
            labels.emplace_back(label);
    Deciding deciding{scope.attempt, {}, &route.router};
    auto asked = self->runner_->route_in(deciding, std::move(labels), incoming, self->run_,
                                         route.router, node);
    auto answered = co_await with_cancellation(std::move(asked), scope.cancel, node);
    if (!answered)
        co_return unexpected(std::move(answered).error());
    if (auto charged = charge_decision(*self, scope, node, deciding.spent); !charged)
        co_return unexpected(std::move(charged).error());
    const std::string label = std::move(*answered);

    std::optional<NodeId> target;
    for (const RouteArm &arm : route.arms) {
        if (arm.when.matches(label)) {
            target = arm.then;
            break;
        }
    }
    if (!target)
        target = route.default_;
    if (!target) {
        std::vector<std::string> held;
        for (const RouteArm &arm : route.arms)
            for (std::string_view each : arm.when.labels())
                held.emplace_back(each);
        co_return unexpected(RunError(RunError::UnmatchedRoute{node, label, std::move(held)}));
    }
    co_return co_await exec_node(self, *target, scope.fork(), std::move(incoming));
}

boost::asio::awaitable<NodeResult> Executor::run_repair(Ptr self, NodeId node,
                                                        const kind::Repair &repair,
                                                        const Scope &scope, Outputs incoming) {
    using Last = RunError::RepairExhausted::Last;
    std::string last = "the verifier never passed";
    Last why = Last::Neither;
    Attempt series{node_step_id(scope.owner, node).digest(), node, 1, {}};
    for (std::uint32_t attempt = 1; attempt <= repair.k; ++attempt) {
        Scope attempt_scope = scope.child_numbered(node, attempt);
        attempt_scope.attempt = next_try(series, attempt);
        Outputs copy = incoming;
        NodeResult body = co_await exec_node(self, repair.body, attempt_scope, std::move(copy));
        attempt_scope.cancel.cancel();
        if (!body) {
            if (ends_repair(body.error()))
                co_return body;
            last = body.error().message();
            why = Last::Failed;
            series.earlier.push_back(Attempt::Ended{"error", last});
            continue;
        }
        Deciding deciding{attempt_scope.attempt, {}};
        auto asked =
            self->runner_->verdict_in(deciding, *body, self->run_, repair.verifier, node, attempt);
        auto judged = co_await await_verdict(scope.cancel, std::move(asked), node);
        if (!judged)
            co_return unexpected(std::move(judged).error());
        if (auto charged = charge_decision(*self, scope, node, deciding.spent); !charged)
            co_return unexpected(std::move(charged).error());
        const bool passed = judged->verdict.is_pass();
        const StepId owner = node_step_id(attempt_scope.owner, node);
        if (!passed) {
            last = judged->verdict.reason;
            why = Last::Rejected;
            series.earlier.push_back(Attempt::Ended{verdict_text(judged->verdict), last});
        }
        // A verdict a checker signed is evidence the journal keeps; the scripted runner's
        // unsigned answer only says whether to try again.
        if (judged->is_signed()) {
            Note note{self->run_,
                      node,
                      owner,
                      NoteEvent{NoteEvent::Repaired{attempt, repair.k, passed}},
                      std::move(*judged),
                      passed ? std::string("the verifier passed") : last};
            auto noted = co_await write_note(*self->ledger_, std::move(note));
            if (!noted)
                co_return unexpected(std::move(noted).error());
        }
        if (passed)
            co_return body;
    }
    // However the attempts ran out, the repair ran out of its bound: one class, whose text says
    // whether the verifier or the body had the last word.
    co_return unexpected(RunError(
        RunError::RepairExhausted{node, repair.k, std::move(last), ref_fmt(repair.verifier), why}));
}

boost::asio::awaitable<NodeResult> Executor::run_gate(Ptr self, NodeId node, const kind::Gate &gate,
                                                      const Scope &scope, Outputs incoming) {
    const std::vector<GrantSet> &inferred = self->plan().inferred;
    const GrantSet grants = gate.body < inferred.size() ? inferred[gate.body] : GrantSet();
    auto asked =
        self->runner_->approve(gate.timeout, incoming, self->run_, gate.policy, grants, node);
    ApprovalWait wait = co_await await_approval(scope.cancel, std::move(asked), gate.timeout);
    auto decided = decide_gate(node, gate.policy, gate.timeout, std::move(wait));
    if (!decided) {
        // Parked: the run's signed word on the request it left in the store goes into its
        // ledger before it stops, so that a request changed there afterwards shows.
        const auto *parked = std::get_if<RunError::AwaitingApproval>(&decided.error().variant());
        if (parked && parked->kept) {
            Note note{
                self->run_,
                node,
                scope.budget->owner(),
                NoteEvent{NoteEvent::Parked{parked->policy}},
                parked->kept,
                fmt::format("waiting for a person's decision on policy `{}`", parked->policy)};
            auto noted = co_await write_note(*self->ledger_, std::move(note));
            if (!noted)
                co_return unexpected(std::move(noted).error());
        }
        co_return unexpected(std::move(decided).error());
    }

    Note note = std::move(decided->note).to_note(self->run_, node, scope.budget->owner());
    auto noted = co_await write_note(*self->ledger_, std::move(note));
    if (!noted)
        co_return unexpected(std::move(noted).error());
    const NodeId next = decided->approved ? gate.body : gate.on_deny;
    co_return co_await exec_node(self, next, scope.fork(), std::move(incoming));
}

boost::asio::awaitable<NodeResult> Executor::run_agent(Ptr self, NodeId node,
                                                       const kind::Agent &agent, const Scope &scope,
                                                       Outputs incoming) {
    std::string last = "the stop condition never held";
    Outputs previous;
    Attempt series{node_step_id(scope.owner, node).digest(), node, 1, {}};
    for (std::uint32_t turn = 1; turn <= agent.max_steps; ++turn) {
        Scope turn_scope = scope.child_numbered(node, turn);
        turn_scope.attempt = next_try(series, turn);
        Outputs input = turn_input(incoming, previous);
        NodeResult outputs = co_await run_step(self, turn_scope, std::move(input), node);
        if (!outputs)
            co_return outputs;

        const StepId owner = node_step_id(turn_scope.owner, node);
        auto held = co_await judge_try<NoteEvent::Stepped>(
            *self, scope, *outputs, node, agent.stop, owner, turn, agent.max_steps,
            "the stop condition held", last, turn_scope, series, &agent.step.reasoner);
        if (!held)
            co_return unexpected(std::move(held).error());
        if (*held)
            co_return outputs;
        previous = std::move(*outputs);
    }
    co_return unexpected(
        RunError(RunError::AgentExhausted{node, agent.max_steps, std::move(last)}));
}

boost::asio::awaitable<NodeResult> Executor::run_loop(Ptr self, NodeId node, const kind::Loop &loop,
                                                      const Scope &scope, Outputs incoming) {
    std::string last = "the condition never held";
    Outputs previous;
    Attempt series{node_step_id(scope.owner, node).digest(), node, 1, {}};
    for (std::uint32_t iteration = 1; iteration <= loop.max_k; ++iteration) {
        Scope iteration_scope = scope.child_numbered(node, iteration);
        iteration_scope.attempt = next_try(series, iteration);
        Outputs input = turn_input(incoming, previous);
        NodeResult outputs = co_await exec_node(self, loop.body, iteration_scope, std::move(input));
        iteration_scope.cancel.cancel();
        if (!outputs)
            co_return outputs;

        const StepId owner = node_step_id(iteration_scope.owner, node);
        auto held = co_await judge_try<NoteEvent::Iterated>(
            *self, scope, *outputs, node, loop.cond, owner, iteration, loop.max_k,
            "the condition held", last, iteration_scope, series, nullptr);
        if (!held)
            co_return unexpected(std::move(held).error());
        if (*held)
            co_return outputs;
        // The outputs replace the previous ones; they are never appended.
        previous = std::move(*outputs);
    }
    co_return unexpected(RunError(RunError::LoopExhausted{node, loop.max_k, std::move(last)}));
}

} // namespace qm
