// python/progress.h: how each step of a run ended and what its combinators decided, as its
// runner and ledger see it go by, for the run's log and its watchers (`quillmarsh.stream`,
// `on_event`): a watch that a runner and a ledger wrapped around the run's own report to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/evidence.h"
#include "core/ledger_entry.h"
#include "ir/node.h"

namespace qm {
class Ledger;
class Runner;
struct CompiledFlow;
} // namespace qm

namespace qm::py {

// What the run's steps spent so far, as their ledger records say: tokens in and out, dollars in
// micro-dollars (truncated), and the steps that ended.
struct SpentSoFar {
    std::uint64_t tokens = 0;
    std::uint64_t usd = 0;
    std::uint64_t steps = 0;
};

// One step that ended: committed, or rejected with its reason.
struct StepEnd {
    NodeId node = 0;
    StepId step;
    bool committed = false;
    std::string reason;             // why it was rejected
    std::vector<std::string> tools; // the tools its definition names, in order
    std::optional<Verdict::Kind> verdict;
    std::uint64_t wall_ms = 0; // from its admission to its end
    std::string output;        // the text it hands on (kept only when the watch keeps texts)
    SpentSoFar spent;          // the run's, once this step had ended
    std::uint64_t run_ms = 0;  // from the watch's start to this step's end
    // The kind of the node it serves ("step", "agent"), in whichever flow or sub-flow holds it;
    // none for a step that ended before it proposed.
    std::optional<std::string_view> kind;
};

// One decision a combinator made: the kind of its node and what it decided, each fact a name and
// a number, a text or a truth value, in the order they are shown.
struct Decision {
    using Fact = std::variant<std::uint64_t, std::string, bool>;
    NodeId node = 0;
    std::string kind; // "route", "repair", "agent", "race", "map_dyn", "loop", ...
    std::vector<std::pair<std::string, Fact>> facts;
};

// What the watch saw, in the order it happened.
using Seen = std::variant<StepEnd, Decision>;

// The steps of one run that ended and were not yet taken. Safe from any thread.
class StepWatch {
public:
    // The most ends kept untaken; later ones are counted instead.
    static constexpr std::size_t HELD = 10000;

    // `ready` is called when ends begin to wait (none waited before), with no lock held. With
    // `decisions`, the combinators' decisions and each step's output text are kept too.
    explicit StepWatch(std::function<void()> ready, bool decisions = false);

    bool keeps_decisions() const { return decisions_; }

    // The kind of the node each step definition of the run serves, by the definition's place
    // in the compiled flow or sub-flow that holds it (see `step_kinds`). Set before the run.
    using StepKinds = std::unordered_map<const Step *, std::string_view>;
    void know_kinds(StepKinds kinds) { kinds_ = std::move(kinds); }

    // The runner is about to propose `step`, whose definition `spec` names `tools`.
    void proposing(const StepId &step, const Step *spec, std::vector<std::string> tools);
    // The runner's check of `step` gave a verdict of `kind` (a rejected step's verdict is not
    // journalled).
    void checked(const StepId &step, Verdict::Kind kind);
    // A lifecycle move of `step` at `node` was written: its admission starts the step's clock,
    // its evidence is kept, and its commit or rejection ends it.
    void written(const StepId &step, NodeId node, bool admitted, bool committed, bool rejected,
                 const std::optional<Evidence> &evidence, const std::optional<std::string> &reason,
                 const CostRecord &cost = {});

    // The runner made `step`'s condensate, whose text is `text`.
    void condensed(const StepId &step, std::string text);
    // A combinator decided: a route's label, a ledger note. Kept only with `decisions`.
    void decided(Decision decision);

    // What waits, in the order it came, and how many were not kept.
    std::vector<Seen> take(std::uint64_t &dropped);

private:
    using Clock = std::chrono::steady_clock;
    struct Going {
        Clock::time_point admitted = Clock::now();
        std::vector<std::string> tools;
        std::optional<Verdict::Kind> verdict;
        std::string output;
        std::optional<std::string_view> kind;
    };
    // Queues `seen`, with lock_ held; whether the queue was empty before.
    bool queue(Seen seen);

    std::function<void()> ready_;
    const bool decisions_;
    StepKinds kinds_;
    const Clock::time_point started_ = Clock::now();
    std::mutex lock_;
    std::unordered_map<StepId, Going> going_;
    std::vector<Seen> ended_;
    std::uint64_t dropped_ = 0;
    SpentSoFar spent_;
};

// The kind of the node each step definition of `compiled` serves, its sub-flows' included (a
// step's own, or an agent's).
StepWatch::StepKinds step_kinds(const CompiledFlow &compiled);

// `runner`, telling `watch` what each step it proposes names.
std::shared_ptr<Runner> watched_runner(std::shared_ptr<Runner> runner,
                                       std::shared_ptr<StepWatch> watch);
// `ledger`, telling `watch` each lifecycle move it has written.
std::shared_ptr<Ledger> watched_ledger(std::shared_ptr<Ledger> ledger,
                                       std::shared_ptr<StepWatch> watch);

} // namespace qm::py
