// tests/support/held_runner.h: a Runner whose chosen calls wait until the test lets them go, so
// that branches finish in the order a test decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/runner.h"

namespace qm::testing {

enum class RunnerOp : std::uint8_t {
    Propose,
    Execute,
    Condense,
    Check,
    Route,
    Verdict,
    Judge,
    Vote,
    Accept,
    Approve
};

// Forwards every call to `inner`. A call of an operation at a node that the test holds waits
// (before forwarding) until the test releases that pair; a release lets every waiting and later
// call of the pair through. `accept` is keyed by the branch, every other call by its node. The
// wait honours cancellation, so a held call that its caller abandons ends at once.
//
//     auto runner = std::make_shared<HeldRunner>(std::make_shared<MockRunner>());
//     runner->hold(RunnerOp::Execute, 2);
//     ... run a par over #1 and #2: #1 finishes first ...
//     runner->release(RunnerOp::Execute, 2);
class HeldRunner final : public Runner {
public:
    explicit HeldRunner(std::shared_ptr<Runner> inner) : inner_(std::move(inner)) {}

    void hold(RunnerOp op, NodeId node) {
        std::lock_guard lock(mutex_);
        Slot &slot = slots_[{op, node}];
        if (!slot.held)
            slot.gate = CancelToken(); // a released gate stays open: holding again needs a new one
        slot.held = true;
    }
    void release(RunnerOp op, NodeId node) {
        CancelToken gate;
        {
            std::lock_guard lock(mutex_);
            Slot &slot = slots_[{op, node}];
            slot.held = false;
            gate = slot.gate;
        }
        gate.cancel();
    }
    // Calls of `op` at `node` that have started, held or not.
    std::size_t calls(RunnerOp op, NodeId node) const {
        std::lock_guard lock(mutex_);
        auto it = slots_.find({op, node});
        return it == slots_.end() ? 0 : it->second.calls;
    }
    // Every call in the order it started.
    std::vector<std::pair<RunnerOp, NodeId>> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

    void fmt(std::string &sink) const override {
        sink += "HeldRunner { inner: ";
        inner_->fmt(sink);
        sink += " }";
    }
    RunOp<Proposal> propose(StepRequest request) override {
        co_await enter(RunnerOp::Propose, request.node);
        co_return co_await inner_->propose(request);
    }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        co_await enter(RunnerOp::Execute, request.node);
        co_return co_await inner_->execute(request, proposal, authority);
    }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        co_await enter(RunnerOp::Condense, request.node);
        co_return co_await inner_->condense(request, std::move(execution));
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        co_await enter(RunnerOp::Check, request.node);
        co_return co_await inner_->check(request, condensate);
    }
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        co_await enter(RunnerOp::Route, node);
        co_return co_await inner_->route(std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override {
        co_await enter(RunnerOp::Verdict, node);
        co_return co_await inner_->verdict(outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override {
        co_await enter(RunnerOp::Judge, node);
        co_return co_await inner_->judge(outputs, run, condition, node, turn, max);
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        co_await enter(RunnerOp::Vote, node);
        co_return co_await inner_->vote(std::move(digests), run, node, n, k, agreed);
    }
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override {
        co_await enter(RunnerOp::Accept, branch);
        co_return co_await inner_->accept(outputs, run, accept, node, branch);
    }
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override {
        co_await enter(RunnerOp::Approve, node);
        co_return co_await inner_->approve(timeout, inputs, run, policy, grants, node);
    }

private:
    struct Slot {
        bool held = false;
        CancelToken gate; // fires on release
        std::size_t calls = 0;
    };

    boost::asio::awaitable<void> enter(RunnerOp op, NodeId node) {
        CancelToken gate;
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            Slot &slot = slots_[{op, node}];
            ++slot.calls;
            log_.emplace_back(op, node);
            held = slot.held;
            gate = slot.gate;
        }
        if (held)
            co_await gate.wait();
    }

    std::shared_ptr<Runner> inner_;
    mutable std::mutex mutex_;
    std::map<std::pair<RunnerOp, NodeId>, Slot> slots_;
    std::vector<std::pair<RunnerOp, NodeId>> log_;
};

} // namespace qm::testing
