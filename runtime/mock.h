// runtime/mock.h: MockRunner, the scripted runner of runs without a dispatcher, and its gauges.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/runner.h"
#include "runtime/sync.h"

namespace qm {

// Three counters of one kind of call, updated atomically without a lock.
class Gauge {
public:
    struct Reading {
        std::uint64_t live = 0;  // calls in flight
        std::uint64_t peak = 0;  // the largest `live` ever reached
        std::uint64_t total = 0; // calls ever started
        bool operator==(const Reading &) const = default;
    };

    // One call in flight: counted when started, uncounted from `live` when it ends, however it
    // ends (returned, failed, thrown, or its frame dropped mid-way).
    class Call {
    public:
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;
        ~Call() { end(); }
        // `live` with this call included, as it was when the call started.
        std::uint64_t live_at_start() const { return live_; }
        void end() {
            if (gauge_)
                gauge_->live_.fetch_sub(1, std::memory_order_acq_rel);
            gauge_ = nullptr;
        }

    private:
        friend class Gauge;
        Call(Gauge &gauge, std::uint64_t live) : gauge_(&gauge), live_(live) {}
        Gauge *gauge_;
        std::uint64_t live_;
    };

    // Adds 1 to `total` and `live` and raises `peak` to the new `live` (compare-and-swap, so
    // concurrent calls never lower it).
    [[nodiscard]] Call start();
    Reading read() const;

private:
    std::atomic<std::uint64_t> live_{0};
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<std::uint64_t> total_{0};
};
// Gauge { live: 0, peak: 0, total: 0 }
std::string debug(const Gauge::Reading &gauge);

// What the mock runner is told to do. Empty, every check, accept and vote passes, every gate is
// approved by "mock-approver", every route takes its first label, every repair, loop and agent
// condition passes at once, and nothing costs, attests, waits or is refused.
struct MockScript {
    std::optional<std::string> label;        // the label `route` answers
    std::optional<GrantSet> asking;          // copied into every proposal's requests
    std::set<NodeId> fail_check;             // steps whose check fails
    std::set<NodeId> reject_branch;          // race branches `accept` refuses
    std::set<NodeId> deny_at;                // gates `approve` refuses
    std::optional<std::string> approver;     // who approves gates; "mock-approver" when absent
    std::set<NodeId> fail_tool;              // steps whose execute fails as a tool failure
    std::set<NodeId> panic_at;               // steps whose execute raises a fatal error
    std::set<NodeId> hang_at;                // steps whose execute, gates whose approve, never end
    Duration delay;                          // a pause in every propose and execute; zero: none
    std::map<NodeId, Duration> slow_at;      // an extra pause in execute at these steps
    CostRecord cost;                         // what every execution reports
    std::optional<Isolation> isolation;      // what every execution attests
    std::optional<std::uint64_t> rate_limit; // the most propose calls in flight at once
    std::deque<Verdict> verdicts;            // answers of `verdict` and `judge`, from the front
};

// The scripted Runner: calls no model and no tool; every answer comes from the script and the
// arguments. Pauses longer than the clock can represent never end (like hang_at) rather than
// wrapping around. Only the verdict queue ("verdict lock") and the two gauges change while it
// is used.
class MockRunner final : public Runner {
public:
    explicit MockRunner(MockScript script = {});

    void fmt(std::string &sink) const override;
    RunOp<Proposal> propose(StepRequest request) override;
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override;
    RunOp<Condensate> condense(StepRequest request, Execution execution) override;
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override;
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override;
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override;
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override;
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override;
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override;
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override;

    // The front verdict of the queue, or Pass when it is empty.
    Verdict pop_verdict();
    Gauge::Reading proposals() const { return proposals_.read(); }
    Gauge::Reading executions() const { return executions_.read(); }

private:
    // The script without its verdicts, which live under the lock.
    MockScript script_;
    mutable NamedMutex<std::deque<Verdict>> verdicts_;
    Gauge executions_;
    Gauge proposals_;
};

// Evidence of `verdict` by `checker`, bound to `inputs` sorted ascending without duplicates,
// unsigned, with the key "mock-key".
Evidence bind_inputs(Verdict verdict, CheckerId checker, std::vector<Digest> inputs,
                     EvidenceKind kind);

} // namespace qm
