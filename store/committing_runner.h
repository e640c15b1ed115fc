// store/committing_runner.h: the runner that makes what a run kept in its store durable before
// each call that acts outside the engine.
#pragma once

#include <functional>
#include <memory>

#include "runtime/runner.h"
#include "store/ledger_store.h"

namespace qm {

// Wraps `inner` so that before each of its calls that may act outside the engine (a reasoner's
// proposal, a tool's execution, a condenser, a checker, every combinator's decision and a
// gate's approval) whatever the run's store holds back is committed (`LedgerStore::commit`).
// A commit that fails fails the call, unmade, with the store's reason: a step's as a refused
// ledger write (the class `illegal_transition`), a decision's as a runner error. With a store
// asked to hold back (`hold_until_commit`), what the run writes between two such calls shares
// one transaction, and every record is still durable before the effect it precedes.
// `proposes_outside`, when given, tells which proposals act outside (a served reasoner's); the
// others (the runner's own, made from the step's tools) commit nothing first.
std::shared_ptr<Runner>
committing_runner(std::shared_ptr<Runner> inner, std::shared_ptr<StoreSink> sink,
                  std::function<bool(const StepRequest &)> proposes_outside = nullptr);

} // namespace qm
