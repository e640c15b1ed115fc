// store/committing_runner.cpp: a forwarding runner that commits the run's held-back writes
// before each call.
#include "store/committing_runner.h"

#include <fmt/format.h>

#include "runtime/forwarding_runner.h"

namespace qm {
namespace {

// Wraps another Runner. Before it forwards each call, it commits the sink's store for the sink's
// run. When that commit fails, it returns an already-failed operation and the inner runner is
// never called, so no call starts while earlier writes of the run are not yet durable.
class CommittingRunner final : public ForwardingRunner {
public:
    // proposes_outside may be empty. In that case every proposal commits first, the same as the
    // other calls do.
    CommittingRunner(std::shared_ptr<Runner> inner, std::shared_ptr<StoreSink> sink,
                     std::function<bool(const StepRequest &)> proposes_outside)
        : ForwardingRunner(std::move(inner)), sink_(std::move(sink)),
          proposes_outside_(std::move(proposes_outside)) {}

    // Nests the inner runner's own text, giving "CommittingRunner { inner: <inner> }".
    void fmt(std::string &sink) const override {
        sink += "CommittingRunner { inner: ";
        inner().fmt(sink);
        sink += " }";
    }

    // A proposal for which proposes_outside_ returns false goes straight to the inner runner with
    // no commit. Only an empty predicate, or one that returns true, puts the commit first.
    RunOp<Proposal> propose(StepRequest request) override {
        if (proposes_outside_ && !proposes_outside_(request))
            return inner().propose(request);
        // A failed commit becomes a LedgerRefused lifecycle error. It carries the store's text,
        // the step, and the StepState this call stands for, here Proposed.
        if (auto refused = committed(request.step, StepState::Proposed))
            return failed<Proposal>(std::move(*refused));
        return inner().propose(request);
    }
    // execute, condense and check always commit first, and each tags a failure with its own
    // StepState: Executing, Condensed or Checked.
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        if (auto refused = committed(request.step, StepState::Executing))
            return failed<Execution>(std::move(*refused));
        return inner().execute(request, proposal, authority);
    }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        if (auto refused = committed(request.step, StepState::Condensed))
            return failed<Condensate>(std::move(*refused));
        return inner().condense(request, std::move(execution));
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        if (auto refused = committed(request.step, StepState::Checked))
            return failed<Evidence>(std::move(*refused));
        return inner().check(request, condensate);
    }
    // Node-level calls have no step. So for route, verdict, judge, vote, accept, approve and their
    // _in forms, a failed commit comes back as a RunnerError for the node instead of a lifecycle
    // error.
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        if (auto refused = committed(node))
            return failed<std::string>(std::move(*refused));
        return inner().route(std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().verdict(outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().judge(outputs, run, condition, node, turn, max);
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().vote(std::move(digests), run, node, n, k, agreed);
    }
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().accept(outputs, run, accept, node, branch);
    }
    // approve commits before it forwards, the same as every other node call. The timeout, policy
    // and grants are passed through untouched.
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().approve(timeout, inputs, run, policy, grants, node);
    }
    // The _in forms forward the caller's Deciding by reference, as they got it. Their commit is
    // the same as in their plain forms.
    RunOp<std::string> route_in(Deciding &deciding, std::vector<std::string> labels,
                                std::span<const Condensate> inputs, RunId run,
                                const ReasonerRef &router, NodeId node) override {
        if (auto refused = committed(node))
            return failed<std::string>(std::move(*refused));
        return inner().route_in(deciding, std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                               const CheckerRef &verifier, NodeId node,
                               std::uint32_t attempt) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().verdict_in(deciding, outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                             const CheckerRef &condition, NodeId node, std::uint32_t turn,
                             std::uint32_t max) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().judge_in(deciding, outputs, run, condition, node, turn, max);
    }
    RunOp<Evidence> accept_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                              const CheckerRef &accept, NodeId node, NodeId branch) override {
        if (auto refused = committed(node))
            return failed<Evidence>(std::move(*refused));
        return inner().accept_in(deciding, outputs, run, accept, node, branch);
    }

private:
    // The commit's failure text, or nothing when what the run kept is durable.
    std::optional<std::string> commit() {
        // Commits are not batched: every forwarded call issues one, even when nothing was written
        // since the last one. Only proposals filtered out by proposes_outside_ skip it.
        auto done = sink_->store().commit(sink_->run());
        if (done)
            return std::nullopt;
        // Names the store by where() and appends the store's own error text, so the message says
        // which store refused and why.
        return fmt::format("the ledger store {} could not keep what the run wrote before its next "
                           "call: {}",
                           sink_->store().where(), done.error());
    }
    // The step form serves the four step lifecycle calls. The node form below serves every
    // node-level call.
    std::optional<RunError> committed(const StepId &step, StepState state) {
        auto failure = commit();
        if (!failure)
            return std::nullopt;
        return RunError(LifecycleError::LedgerRefused{std::move(*failure), step, state});
    }
    std::optional<RunError> committed(NodeId node) {
        auto failure = commit();
        if (!failure)
            return std::nullopt;
        return RunError(RunError::RunnerError{node, std::move(*failure)});
    }
    // A coroutine that completes at once with the error. Refusals therefore come back through the
    // same RunOp type as the inner runner's results, and callers need no separate path for them.
    template <class T> static RunOp<T> failed(RunError error) { co_return unexpected(error); }

    std::shared_ptr<StoreSink> sink_;
    std::function<bool(const StepRequest &)> proposes_outside_;
};

} // namespace

// sink must not be null: commit() dereferences sink_ on every call, except proposals that the
// predicate sends straight through.
std::shared_ptr<Runner>
committing_runner(std::shared_ptr<Runner> inner, std::shared_ptr<StoreSink> sink,
                  std::function<bool(const StepRequest &)> proposes_outside) {
    return std::make_shared<CommittingRunner>(std::move(inner), std::move(sink),
                                              std::move(proposes_outside));
}

} // namespace qm
