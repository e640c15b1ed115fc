// runtime/forwarding_runner.h: a Runner that hands every call on to another, the base of
// runners that watch or change a few of the calls.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runner.h"

namespace qm {

// Forwards every operation to `inner`; a runner derives from it and overrides what it changes,
// calling `inner()` for the rest of the work.
class ForwardingRunner : public Runner {
public:
    explicit ForwardingRunner(std::shared_ptr<Runner> inner) : inner_(std::move(inner)) {}

    // Wraps the inner runner's own text, so the layers nest: over an inner runner that writes "X",
    // this gives "ForwardingRunner { inner: X } " without the trailing space, and two layers give
    // "ForwardingRunner { inner: ForwardingRunner { inner: X } }".
    void fmt(std::string &sink) const override {
        sink += "ForwardingRunner { inner: ";
        inner_->fmt(sink);
        sink += " }";
    }
    // Each forwarding method returns the inner runner's RunOp as it is, so whatever the inner
    // runner does is what awaiting it does; a derived runner that overrides one of them can still
    // reach the same work through inner().
    RunOp<Proposal> propose(StepRequest request) override { return inner_->propose(request); }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        return inner_->execute(request, proposal, authority);
    }
    // Arguments held by value are moved on to the inner runner, so the wrapper keeps nothing of
    // them; references and spans are passed through untouched.
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        return inner_->condense(request, std::move(execution));
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        return inner_->check(request, condensate);
    }
    // The committed condensate is moved in, and the inner runner's list comes back unchanged.
    std::vector<Condensate> hand_on(Condensate committed) override {
        return inner_->hand_on(std::move(committed));
    }
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        return inner_->route(std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override {
        return inner_->verdict(outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override {
        return inner_->judge(outputs, run, condition, node, turn, max);
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        return inner_->vote(std::move(digests), run, node, n, k, agreed);
    }
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override {
        return inner_->accept(outputs, run, accept, node, branch);
    }
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override {
        return inner_->approve(timeout, inputs, run, policy, grants, node);
    }

    // The *_in variants hand on the caller's own Deciding by reference, so any change the inner
    // runner makes to it is seen by the caller.
    RunOp<std::string> route_in(Deciding &deciding, std::vector<std::string> labels,
                                std::span<const Condensate> inputs, RunId run,
                                const ReasonerRef &router, NodeId node) override {
        return inner_->route_in(deciding, std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                               const CheckerRef &verifier, NodeId node,
                               std::uint32_t attempt) override {
        return inner_->verdict_in(deciding, outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                             const CheckerRef &condition, NodeId node, std::uint32_t turn,
                             std::uint32_t max) override {
        return inner_->judge_in(deciding, outputs, run, condition, node, turn, max);
    }

    RunOp<Evidence> accept_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                              const CheckerRef &accept, NodeId node, NodeId branch) override {
        return inner_->accept_in(deciding, outputs, run, accept, node, branch);
    }

protected:
    // Returns a non-const reference even from a const wrapper, because shared_ptr's constness does
    // not reach the object it points to; derived runners use this for the calls they do not fully
    // replace.
    Runner &inner() const { return *inner_; }

private:
    // Shared ownership keeps the wrapped runner alive as long as this wrapper. It must not be
    // null, since every method dereferences it.
    std::shared_ptr<Runner> inner_;
};

} // namespace qm
