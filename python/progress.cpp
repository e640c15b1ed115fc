// python/progress.cpp: the step watch and the runner and ledger that report to it.
#include "python/progress.h"

#include <utility>

#include "runtime/forwarding_runner.h"
#include "runtime/ledger.h"
#include "runtime/runner.h"

namespace qm::py {

StepWatch::StepWatch(std::function<void()> ready) : ready_(std::move(ready)) {}

void StepWatch::proposing(const StepId &step, std::vector<std::string> tools) {
    std::lock_guard guard(lock_);
    going_[step].tools = std::move(tools);
}

void StepWatch::checked(const StepId &step, Verdict::Kind kind) {
    std::lock_guard guard(lock_);
    going_[step].verdict = kind;
}

void StepWatch::written(const StepId &step, NodeId node, bool admitted, bool committed,
                        bool rejected, const std::optional<Evidence> &evidence,
                        const std::optional<std::string> &reason) {
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (admitted) {
            going_[step].admitted = Clock::now();
            return;
        }
        if (evidence)
            going_[step].verdict = evidence->verdict.kind;
        if (!committed && !rejected)
            return;
        auto found = going_.find(step);
        Going going = found == going_.end() ? Going{} : std::move(found->second);
        if (found != going_.end())
            going_.erase(found);
        if (ended_.size() >= HELD) {
            ++dropped_;
            return;
        }
        first = ended_.empty() && dropped_ == 0;
        const auto wall =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - going.admitted);
        ended_.push_back(StepEnd{node, step, committed, reason.value_or(""), std::move(going.tools),
                                 going.verdict, static_cast<std::uint64_t>(wall.count())});
    }
    if (first && ready_)
        ready_();
}

std::vector<StepEnd> StepWatch::take(std::uint64_t &dropped) {
    std::lock_guard guard(lock_);
    dropped = std::exchange(dropped_, 0);
    return std::exchange(ended_, {});
}

namespace {

class WatchedRunner final : public ForwardingRunner {
public:
    WatchedRunner(std::shared_ptr<Runner> inner, std::shared_ptr<StepWatch> watch)
        : ForwardingRunner(std::move(inner)), watch_(std::move(watch)) {}

    void fmt(std::string &sink) const override { inner().fmt(sink); }
    RunOp<Proposal> propose(StepRequest request) override {
        std::vector<std::string> tools;
        for (const ToolRef &tool : request.definition().tools)
            tools.push_back(tool.name);
        watch_->proposing(request.step, std::move(tools));
        return inner().propose(request);
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        return checked(inner().check(request, condensate), request.step);
    }

private:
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
        auto written = co_await inner_->write(std::move(t));
        if (written)
            watch_->written(step, node, admitted, to == StepState::Committed,
                            to == StepState::Rejected, evidence, reason);
        co_return written;
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override {
        return inner_->settle(std::move(s));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override {
        return inner_->note(std::move(n));
    }

private:
    std::shared_ptr<Ledger> inner_;
    std::shared_ptr<StepWatch> watch_;
};

} // namespace

std::shared_ptr<Runner> watched_runner(std::shared_ptr<Runner> runner,
                                       std::shared_ptr<StepWatch> watch) {
    return std::make_shared<WatchedRunner>(std::move(runner), std::move(watch));
}

std::shared_ptr<Ledger> watched_ledger(std::shared_ptr<Ledger> ledger,
                                       std::shared_ptr<StepWatch> watch) {
    return std::make_shared<WatchedLedger>(std::move(ledger), std::move(watch));
}

} // namespace qm::py
