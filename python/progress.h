// python/progress.h: how each step of a run ended, as its runner and ledger see it go by, for
// the run's log: a watch that a runner and a ledger wrapped around the run's own report to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/digest.h"
#include "core/evidence.h"
#include "ir/node.h"

namespace qm {
class Ledger;
class Runner;
} // namespace qm

namespace qm::py {

// One step that ended: committed, or rejected with its reason.
struct StepEnd {
    NodeId node = 0;
    StepId step;
    bool committed = false;
    std::string reason;             // why it was rejected
    std::vector<std::string> tools; // the tools its definition names, in order
    std::optional<Verdict::Kind> verdict;
    std::uint64_t wall_ms = 0; // from its admission to its end
};

// The steps of one run that ended and were not yet taken. Safe from any thread.
class StepWatch {
public:
    // The most ends kept untaken; later ones are counted instead.
    static constexpr std::size_t HELD = 10000;

    // `ready` is called when ends begin to wait (none waited before), with no lock held.
    explicit StepWatch(std::function<void()> ready);

    // The runner is about to propose `step`, whose definition names `tools`.
    void proposing(const StepId &step, std::vector<std::string> tools);
    // The runner's check of `step` gave a verdict of `kind` (a rejected step's verdict is not
    // journalled).
    void checked(const StepId &step, Verdict::Kind kind);
    // A lifecycle move of `step` at `node` was written: its admission starts the step's clock,
    // its evidence is kept, and its commit or rejection ends it.
    void written(const StepId &step, NodeId node, bool admitted, bool committed, bool rejected,
                 const std::optional<Evidence> &evidence, const std::optional<std::string> &reason);

    // The ends waiting, in the order they came, and how many were not kept.
    std::vector<StepEnd> take(std::uint64_t &dropped);

private:
    using Clock = std::chrono::steady_clock;
    struct Going {
        Clock::time_point admitted = Clock::now();
        std::vector<std::string> tools;
        std::optional<Verdict::Kind> verdict;
    };

    std::function<void()> ready_;
    std::mutex lock_;
    std::unordered_map<StepId, Going> going_;
    std::vector<StepEnd> ended_;
    std::uint64_t dropped_ = 0;
};

// `runner`, telling `watch` what each step it proposes names.
std::shared_ptr<Runner> watched_runner(std::shared_ptr<Runner> runner,
                                       std::shared_ptr<StepWatch> watch);
// `ledger`, telling `watch` each lifecycle move it has written.
std::shared_ptr<Ledger> watched_ledger(std::shared_ptr<Ledger> ledger,
                                       std::shared_ptr<StepWatch> watch);

} // namespace qm::py
