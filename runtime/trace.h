// runtime/trace.h: what a run tells a tracer as it goes: the starts and ends of the run, of its
// nodes and of its steps, each as it happens, on the thread where it happens.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/digest.h"
#include "core/ledger_entry.h"
#include "grant/set.h"
#include "ir/flow.h"
#include "runtime/budget.h"

namespace qm {

class RunError;

// A run's tracer. Every span the executor opens is closed exactly once, children before their
// parent; the hooks are called from the run's threads, concurrently for parallel branches. A run
// without one pays one test of a null pointer where each hook would be called.
class RunTrace {
public:
    // A span the tracer opened; 0 is none (a child of none is a root).
    using Span = std::uint64_t;

    virtual ~RunTrace() = default;

    // The run `run` began; its span is the parent of the root node's.
    virtual Span run_started(const RunId &run) = 0;
    // The run ended: with `failure` when it failed, having spent `spent`.
    virtual void run_ended(Span span, const RunError *failure, const Allowance &spent) = 0;

    // Node `node` of `flow` (the flow or sub-flow that holds it), of any kind but `step`, was
    // entered as `id`, under the span `parent`.
    virtual Span node_started(Span parent, const Flow &flow, NodeId node, const StepId &id) = 0;
    // The node ended: with `failure` when it failed; `unwound` when an exception left it (the
    // run was torn down or a fatal error escaped).
    virtual void node_ended(Span span, const RunError *failure, bool unwound) = 0;

    // The step `step` of node `node` of `flow` was filed, holding `permitted`, under the span
    // `parent`. A `step` node has no span of its own: its step's is the node's (`node_started`
    // is called for every other kind), under its parent node's span; the steps of an agent,
    // loop or repair nest under that node's span.
    virtual Span step_started(Span parent, const Flow &flow, NodeId node, const StepId &step,
                              const GrantSet &permitted) = 0;
    // The step ended as `outcome` ("committed", "rejected", "cancelled"), having cost `cost`;
    // with `failure` when its node fails for it.
    virtual void step_ended(Span span, const StepId &step, std::string_view outcome,
                            const CostRecord &cost, const RunError *failure) = 0;
};

} // namespace qm
