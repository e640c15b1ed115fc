// runtime/runner.h: the Runner interface through which a step is carried out and a combinator
// decides, and the records it exchanges.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/condensate.h"
#include "core/digest.h"
#include "core/duration.h"
#include "core/evidence.h"
#include "core/isolation.h"
#include "core/ledger_entry.h"
#include "core/proposal.h"
#include "core/result.h"
#include "grant/set.h"
#include "ir/node.h"
#include "runtime/run_error.h"

namespace qm {

// One try of an `agent`, `loop` or `repair`, as the steps and decisions inside it see it: which
// try this is and how the earlier ones ended. Shared, immutable once built.
struct Attempt {
    // How one earlier try ended: `verdict` is "fail" or "inconclusive" for a checker's verdict,
    // "error" for a try that failed before it was judged; `reason` says why.
    struct Ended {
        std::string verdict;
        std::string reason;
        bool operator==(const Ended &) const = default;
    };
    Digest series;              // the node's invocation: the same for every try of it
    NodeId node = 0;            // the agent, loop or repair node
    std::uint32_t number = 1;   // from 1
    std::vector<Ended> earlier; // oldest first
};

// What a decision is made in and what making it spent: the try it judges (null outside one),
// and the cost the runner adds for the model its router or judge asked, which the caller
// charges to the deciding node.
struct Deciding {
    std::shared_ptr<const Attempt> attempt;
    CostRecord spent;
    // The reasoner the deciding node's model spend is priced at (a route's router, an agent's
    // own); null where the node names none, which counts tokens alone.
    const ReasonerRef *priced_at = nullptr;
};

// `into` with `more`'s tokens and dollars added (tokens saturating; dollars that would overflow
// keep the larger amount); times are left as they are.
inline void add_spend(CostRecord &into, const CostRecord &more) {
    const auto sum = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t out = 0;
        return __builtin_add_overflow(a, b, &out) ? ~std::uint64_t{0} : out;
    };
    into.tokens_in = sum(into.tokens_in, more.tokens_in);
    into.tokens_out = sum(into.tokens_out, more.tokens_out);
    if (!more.usd.is_zero()) {
        auto total = into.usd.add(more.usd);
        into.usd = total ? *total : (into.usd < more.usd ? more.usd : into.usd);
    }
}

// What the step drive hands every runner call of one step. Built once after admission; the
// condensates and the step's definition are borrowed for the length of each call (the caller
// awaits the call, or a race that waits for it, before they go).
struct StepRequest {
    std::span<const Condensate> incoming; // the admitted condensates, in order
    RunId run;
    StepId step;
    const Step *spec = nullptr; // the node's Step (an agent node's `step`); never null
    NodeId node = 0;
    // The atoms the step may use, which its granted requests lie within; null where the caller
    // does not know them. What a runner hands a tool must never open more than these cover.
    const GrantSet *permitted = nullptr;
    // The try of an agent, loop or repair the step runs in; null outside one.
    const Attempt *attempt = nullptr;
    // Where `propose` and `check` add what they spent (a model the runner asked to propose the
    // calls or to judge them); the step is charged with it besides its execution's cost. Null
    // where the caller keeps no account; it outlives each call.
    CostRecord *spent = nullptr;

    const Step &definition() const { return *spec; }
};
using StepCall = StepRequest;

// What `execute` returns and `condense` is handed.
struct Execution {
    std::optional<Isolation> isolation; // absent when the runner attests nothing
    JournalRef journal;                 // the digest of the raw output and its entry count
    CostRecord cost;
    bool operator==(const Execution &) const = default;
};
// Execution { isolation: ..., journal: ..., cost: ... }
std::string debug(const Execution &execution);

// An operation in progress: it does nothing until awaited, may be dropped at any suspension
// (which abandons the call and releases what it held), and ends with its value or a RunError.
template <class T> using RunOp = boost::asio::awaitable<expected<T, RunError>>;

// Whatever carries out the work of a flow. One runner serves a whole run and is shared by every
// scheduler and branch, so every operation may run on several threads at once; an
// implementation guards its own state and holds no lock across a suspension.
//
// A runner reports a fault of its own as RunError::RunnerError {node, message}, and a provider
// that refuses a call as CoreError::ProviderError inside RunError.
class Runner {
public:
    virtual ~Runner() = default;

    // Slot 0: writes the runner's debug description.
    virtual void fmt(std::string &sink) const = 0;

    // Slots 1 to 4, called by the step drive in this order, each after a backpressure permit.
    virtual RunOp<Proposal> propose(StepRequest request) = 0;
    // `authority`: the atoms the grant check granted, under which the tool calls run.
    virtual RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                                     const GrantSet &authority) = 0;
    virtual RunOp<Condensate> condense(StepRequest request, Execution execution) = 0;
    // Evidence judging the condensate, bound to the digests it judged.
    virtual RunOp<Evidence> check(StepRequest request, const Condensate &condensate) = 0;
    // What a step whose check passed hands on, given the condensate it committed: that one
    // condensate, unless the runner's work yielded a list of items, which it then hands on one
    // condensate per item, in order (possibly none). Never suspends.
    virtual std::vector<Condensate> hand_on(Condensate committed) {
        std::vector<Condensate> outputs;
        outputs.push_back(std::move(committed));
        return outputs;
    }

    // Slots 5 to 10: the combinators' decisions, taking no permit.
    // The label a route takes; `labels` is every label of every arm, arm by arm.
    virtual RunOp<std::string> route(std::vector<std::string> labels,
                                     std::span<const Condensate> inputs, RunId run,
                                     const ReasonerRef &router, NodeId node) = 0;
    // Whether a repair attempt (from 1) converged: the verifier's evidence on its outputs.
    virtual RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                                    const CheckerRef &verifier, NodeId node,
                                    std::uint32_t attempt) = 0;
    // Whether a loop's or agent's condition held after turn `turn` (from 1) of `max`.
    virtual RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                                  const CheckerRef &condition, NodeId node, std::uint32_t turn,
                                  std::uint32_t max) = 0;
    // A quorum's tally; the evidence must be of kind Quorum with the node's n and k.
    virtual RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node,
                                 std::uint8_t n, std::uint8_t k, std::uint8_t agreed) = 0;
    // Whether a finished race branch is accepted.
    virtual RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run,
                                   const CheckerRef &accept, NodeId node, NodeId branch) = 0;
    // A gate's approval; the evidence must be of kind Human. May never answer.
    virtual RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                                    const PolicyRef &policy, const GrantSet &grants,
                                    NodeId node) = 0;

    // The decisions of a route, a repair and an agent's or loop's condition, made in `deciding`:
    // a runner that asks a model while deciding adds what it spent to `deciding.spent`, which
    // the caller charges to the deciding node. By default the plain decision, spending nothing.
    virtual RunOp<std::string> route_in(Deciding &deciding, std::vector<std::string> labels,
                                        std::span<const Condensate> inputs, RunId run,
                                        const ReasonerRef &router, NodeId node) {
        (void)deciding;
        return route(std::move(labels), inputs, run, router, node);
    }
    virtual RunOp<Evidence> verdict_in(Deciding &deciding, std::span<const Condensate> outputs,
                                       RunId run, const CheckerRef &verifier, NodeId node,
                                       std::uint32_t attempt) {
        (void)deciding;
        return verdict(outputs, run, verifier, node, attempt);
    }
    virtual RunOp<Evidence> accept_in(Deciding &deciding, std::span<const Condensate> outputs,
                                      RunId run, const CheckerRef &accept, NodeId node,
                                      NodeId branch) {
        (void)deciding;
        return this->accept(outputs, run, accept, node, branch);
    }
    virtual RunOp<Evidence> judge_in(Deciding &deciding, std::span<const Condensate> outputs,
                                     RunId run, const CheckerRef &condition, NodeId node,
                                     std::uint32_t turn, std::uint32_t max) {
        (void)deciding;
        return judge(outputs, run, condition, node, turn, max);
    }
};

// The runner's debug description.
std::string debug(const Runner &runner);

} // namespace qm
