// runtime/replay.h: the steps a run had committed before its process was gone, which the run,
// taken over and run again from its start, does not carry out a second time.
#pragma once

#include <map>
#include <vector>

#include "core/condensate.h"
#include "core/digest.h"
#include "core/ledger_entry.h"

namespace qm {

// A committed step as its run kept it: what it handed on and what it spent.
struct ReplayedStep {
    std::vector<Condensate> outputs;
    CostRecord cost;
};

// The committed steps of a run, by step id (a step's id is the same in every run of the flow
// under the same run id: it comes from the flow's plan, the node and the branch, item or try it
// runs in).
using StepReplay = std::map<StepId, ReplayedStep>;

} // namespace qm
