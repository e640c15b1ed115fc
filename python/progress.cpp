// python/progress.cpp: the step watch and the runner and ledger that report to it.
#include "python/progress.h"

#include <unordered_set>
#include <utility>

#include "python/propose.h"

#include "compile/plan.h"
#include "core/budget.h"
#include "runtime/forwarding_runner.h"
#include "runtime/ledger.h"
#include "runtime/runner.h"

namespace qm::py {

StepWatch::StepWatch(std::function<void()> ready, bool decisions)
    : ready_(std::move(ready)), decisions_(decisions) {}

bool StepWatch::queue(Seen seen) {
    if (ended_.size() >= HELD) {
        ++dropped_;
        return false;
    }
    const bool first = ended_.empty() && dropped_ == 0;
    ended_.push_back(std::move(seen));
    return first;
}

void StepWatch::condensed(const StepId &step, std::string text) {
    std::lock_guard guard(lock_);
    going_[step].output = std::move(text);
}

void StepWatch::decided(Decision decision) {
    if (!decisions_)
        return;
    bool first = false;
    {
        std::lock_guard guard(lock_);
        first = queue(std::move(decision));
    }
    if (first && ready_)
        ready_();
}

void StepWatch::proposing(const StepId &step, const Step *spec, std::vector<std::string> tools) {
    std::lock_guard guard(lock_);
    Going &going = going_[step];
    going.tools = std::move(tools);
    if (auto found = kinds_.find(spec); found != kinds_.end())
        going.kind = found->second;
}

void StepWatch::checked(const StepId &step, Verdict::Kind kind) {
    std::lock_guard guard(lock_);
    going_[step].verdict = kind;
}

void StepWatch::written(const StepId &step, NodeId node, bool admitted, bool committed,
                        bool rejected, const std::optional<Evidence> &evidence,
                        const std::optional<std::string> &reason, const CostRecord &cost) {
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (admitted) {
            going_[step].admitted = Clock::now();
            return;
        }
        if (evidence)
            going_[step].verdict = evidence->verdict.kind;
        spent_.tokens += cost.tokens_in + cost.tokens_out;
        if (const auto micros = usd_to_micros_truncated(cost.usd))
            spent_.usd += *micros;
        if (!committed && !rejected)
            return;
        ++spent_.steps;
        auto found = going_.find(step);
        Going going = found == going_.end() ? Going{} : std::move(found->second);
        if (found != going_.end())
            going_.erase(found);
        const auto now = Clock::now();
        const auto ms = [](Clock::duration d) {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        first = queue(StepEnd{node, step, committed, reason.value_or(""), std::move(going.tools),
                              going.verdict, ms(now - going.admitted), std::move(going.output),
                              spent_, ms(now - started_), going.kind});
    }
    if (first && ready_)
        ready_();
}

std::vector<Seen> StepWatch::take(std::uint64_t &dropped) {
    std::lock_guard guard(lock_);
    dropped = std::exchange(dropped_, 0);
    return std::exchange(ended_, {});
}

namespace {

// The decision a combinator's note tells of, in a watcher's terms; none for a race branch that
// lost (the winner says it).
std::optional<Decision> decision_of(const Note &note) {
    using E = NoteEvent;
    const NodeId node = note.node;
    return std::visit(
        [&](const auto &e) -> std::optional<Decision> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::Voted>)
                return Decision{
                    node, "quorum", {{"branch", std::uint64_t{e.branch}}, {"agreed", e.agreed}}};
            else if constexpr (std::is_same_v<T, E::Gated>)
                return Decision{
                    node,
                    "gate",
                    {{"policy", e.policy}, {"approved", e.approved}, {"timed_out", e.timed_out}}};
            else if constexpr (std::is_same_v<T, E::Stepped>)
                return Decision{node,
                                "agent",
                                {{"turn", std::uint64_t{e.taken}},
                                 {"max_steps", std::uint64_t{e.max_steps}},
                                 {"stopped", e.stopped}}};
            else if constexpr (std::is_same_v<T, E::FannedOut>)
                return Decision{
                    node,
                    "map_dyn",
                    {{"fanout", e.workers}, {"max_fanout", std::uint64_t{e.max_fanout}}}};
            else if constexpr (std::is_same_v<T, E::Tallied>)
                return Decision{node,
                                "quorum",
                                {{"n", std::uint64_t{e.n}},
                                 {"k", std::uint64_t{e.k}},
                                 {"agreeing", std::uint64_t{e.agreed}}}};
            else if constexpr (std::is_same_v<T, E::Won>)
                return Decision{node, "race", {{"winner", std::uint64_t{e.branch}}}};
            else if constexpr (std::is_same_v<T, E::Iterated>)
                return Decision{node,
                                "loop",
                                {{"iteration", std::uint64_t{e.iteration}},
                                 {"max_k", std::uint64_t{e.max_k}},
                                 {"stopped", e.stopped}}};
            else if constexpr (std::is_same_v<T, E::Recovered>)
                return Decision{node, "recover", {{"caught", e.caught}}};
            else if constexpr (std::is_same_v<T, E::Repaired>)
                return Decision{node,
                                "repair",
                                {{"attempt", std::uint64_t{e.attempt}},
                                 {"k", std::uint64_t{e.k}},
                                 {"passed", e.passed}}};
            else
                return std::nullopt;
        },
        note.event.value);
}

class WatchedRunner final : public ForwardingRunner {
public:
    WatchedRunner(std::shared_ptr<Runner> inner, std::shared_ptr<StepWatch> watch)
        : ForwardingRunner(std::move(inner)), watch_(std::move(watch)) {}

    void fmt(std::string &sink) const override { inner().fmt(sink); }
    RunOp<Proposal> propose(StepRequest request) override {
        std::vector<std::string> tools;
        for (const ToolRef &tool : request.definition().tools)
            tools.push_back(tool.name);
        watch_->proposing(request.step, request.spec, std::move(tools));
        return inner().propose(request);
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        return checked(inner().check(request, condensate), request.step);
    }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        if (!watch_->keeps_decisions())
            return inner().condense(request, std::move(execution));
        return condensed(inner().condense(request, std::move(execution)), request.step);
    }
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        if (!watch_->keeps_decisions())
            return inner().route(std::move(labels), inputs, run, router, node);
        return routed(inner().route(std::move(labels), inputs, run, router, node), node);
    }
    RunOp<std::string> route_in(Deciding &deciding, std::vector<std::string> labels,
                                std::span<const Condensate> inputs, RunId run,
                                const ReasonerRef &router, NodeId node) override {
        if (!watch_->keeps_decisions())
            return inner().route_in(deciding, std::move(labels), inputs, run, router, node);
        return routed(inner().route_in(deciding, std::move(labels), inputs, run, router, node),
                      node);
    }

private:
    RunOp<Condensate> condensed(RunOp<Condensate> condense, StepId step) {
        auto condensate = co_await std::move(condense);
        if (condensate)
            watch_->condensed(step, condensate_text(*condensate));
        co_return condensate;
    }
    RunOp<std::string> routed(RunOp<std::string> route, NodeId node) {
        auto label = co_await std::move(route);
        if (label)
            watch_->decided(Decision{node, "route", {{"label", *label}}});
        co_return label;
    }
    RunOp<Evidence> checked(RunOp<Evidence> check, StepId step) {
        auto evidence = co_await std::move(check);
        if (evidence)
            watch_->checked(step, evidence->verdict.kind);
        co_return evidence;
    }

    std::shared_ptr<StepWatch> watch_;
};

class WatchedLedger final : public Ledger {
public:
    WatchedLedger(std::shared_ptr<Ledger> inner, std::shared_ptr<StepWatch> watch)
        : inner_(std::move(inner)), watch_(std::move(watch)) {}

    void fmt(std::string &sink) const override { inner_->fmt(sink); }
    std::optional<RunId> run() const override { return inner_->run(); }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) override {
        const StepId step = t.step;
        const NodeId node = t.node;
        const StepState to = t.to;
        const bool admitted = !t.from && to == StepState::Admitted;
        std::optional<Evidence> evidence = t.evidence;
        std::optional<std::string> reason = t.reason;
        const CostRecord cost = t.cost;
        auto written = co_await inner_->write(std::move(t));
        if (written)
            watch_->written(step, node, admitted, to == StepState::Committed,
                            to == StepState::Rejected, evidence, reason, cost);
        co_return written;
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override {
        return inner_->settle(std::move(s));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override {
        if (watch_->keeps_decisions())
            if (std::optional<Decision> decision = decision_of(n))
                watch_->decided(std::move(*decision));
        return inner_->note(std::move(n));
    }

private:
    std::shared_ptr<Ledger> inner_;
    std::shared_ptr<StepWatch> watch_;
};

} // namespace

StepWatch::StepKinds step_kinds(const CompiledFlow &compiled) {
    StepWatch::StepKinds kinds;
    std::unordered_set<const CompiledFlow *> seen;
    std::vector<const CompiledFlow *> left{&compiled};
    while (!left.empty()) {
        const CompiledFlow *flow = left.back();
        left.pop_back();
        if (!seen.insert(flow).second)
            continue; // a callee shared by several calls
        for (const Node &node : flow->flow.nodes) {
            if (const auto *step = std::get_if<Step>(&node.kind))
                kinds.emplace(step, node.kind.name());
            else if (const auto *agent = std::get_if<kind::Agent>(&node.kind))
                kinds.emplace(&agent->step, node.kind.name());
        }
        for (const auto &[node, sub] : flow->plan.subs)
            if (sub.callee)
                left.push_back(sub.callee.get());
    }
    return kinds;
}

std::shared_ptr<Runner> watched_runner(std::shared_ptr<Runner> runner,
                                       std::shared_ptr<StepWatch> watch) {
    return std::make_shared<WatchedRunner>(std::move(runner), std::move(watch));
}

std::shared_ptr<Ledger> watched_ledger(std::shared_ptr<Ledger> ledger,
                                       std::shared_ptr<StepWatch> watch) {
    return std::make_shared<WatchedLedger>(std::move(ledger), std::move(watch));
}

} // namespace qm::py
