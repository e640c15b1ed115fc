// tests/support/step_fixtures.h: ledgers and runners for driving steps in tests: a ledger that
// refuses chosen writes, and a runner whose calls wait until the test lets them finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/cancel.h"
#include "runtime/ledger.h"
#include "runtime/mock.h"
#include "runtime/runner.h"

namespace qm::testing {

// A MemoryLedger that refuses the writes entering the listed states, the settlements of the
// listed owners and, when told, every note (nothing appended), and that throws a
// std::runtime_error at the first write of a step of `throw_at`.
class RefusingLedger final : public Ledger {
public:
    explicit RefusingLedger(std::set<StepState> refuse = {}) : refuse_(std::move(refuse)) {}
    void fmt(std::string &sink) const override { sink += "RefusingLedger"; }
    std::optional<RunId> run() const override { return std::nullopt; }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) override {
        if (throw_at && t.node == *throw_at)
            throw std::runtime_error("the journal's disk went away");
        if (refuse_.contains(t.to))
            co_return unexpected(refused(t.step, t.to));
        co_return inner.append(std::move(t));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override {
        if (refuse_settlements.contains(s.owner))
            co_return unexpected(refused(s.owner, StepState::Committed));
        co_return inner.append(std::move(s));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override {
        if (refuse_notes)
            co_return unexpected(refused(n.owner, StepState::Admitted));
        co_return inner.append(std::move(n));
    }
    static LifecycleError refused(const StepId &step, StepState to) {
        return LifecycleError(LifecycleError::LedgerRefused{"disk full", step, to});
    }

    MemoryLedger inner;
    std::set<StepId> refuse_settlements;
    bool refuse_notes = false;
    std::optional<NodeId> throw_at;

private:
    std::set<StepState> refuse_;
};

// A ledger that keeps nothing: every write is answered at once with an empty record.
class NullLedger final : public Ledger {
public:
    void fmt(std::string &sink) const override { sink += "NullLedger"; }
    std::optional<RunId> run() const override { return std::nullopt; }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition) override {
        co_return Record{};
    }
    std::optional<expected<void, LifecycleError>> write_now(Transition &) override {
        return expected<void, LifecycleError>{};
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement) override {
        co_return expected<void, LifecycleError>{};
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note) override {
        co_return expected<void, LifecycleError>{};
    }
};

// A runner whose propose, execute, condense and check calls each wait until the test lets them
// go (`release`), then answer as the wrapped MockRunner would. Calls are listed in the order
// they started, as "propose #3"; a call abandoned by its caller leaves the list.
class HandRunner final : public Runner {
public:
    explicit HandRunner(MockScript script = {}) : mock_(std::move(script)) {}

    // The calls waiting right now, oldest first.
    std::vector<std::string> waiting() const {
        std::lock_guard hold(mutex_);
        std::vector<std::string> out;
        for (const auto &call : calls_)
            out.push_back(call.name);
        return out;
    }
    // Every call ever started, in order.
    std::vector<std::string> started() const {
        std::lock_guard hold(mutex_);
        return log_;
    }
    // Lets the oldest waiting call named `name` go on; false when none waits.
    bool release(const std::string &name) {
        std::lock_guard hold(mutex_);
        for (auto it = calls_.begin(); it != calls_.end(); ++it) {
            if (it->name == name) {
                it->gate.cancel();
                calls_.erase(it);
                return true;
            }
        }
        return false;
    }

    void fmt(std::string &sink) const override { sink += "HandRunner"; }
    RunOp<Proposal> propose(StepRequest request) override {
        co_await hold("propose", request.node);
        co_return co_await mock_.propose(request);
    }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        co_await hold("execute", request.node);
        co_return co_await mock_.execute(request, proposal, authority);
    }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        co_await hold("condense", request.node);
        co_return co_await mock_.condense(request, std::move(execution));
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        co_await hold("check", request.node);
        co_return co_await mock_.check(request, condensate);
    }
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        return mock_.route(std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override {
        return mock_.verdict(outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override {
        return mock_.judge(outputs, run, condition, node, turn, max);
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        return mock_.vote(std::move(digests), run, node, n, k, agreed);
    }
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override {
        return mock_.accept(outputs, run, accept, node, branch);
    }
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override {
        return mock_.approve(timeout, inputs, run, policy, grants, node);
    }

private:
    struct Waiting {
        std::uint64_t id;
        std::string name;
        CancelToken gate;
    };
    // Leaves the call's entry when the wait ends or is abandoned.
    struct Forget {
        HandRunner *runner;
        std::uint64_t id;
        ~Forget() {
            std::lock_guard hold(runner->mutex_);
            std::erase_if(runner->calls_, [&](const Waiting &w) { return w.id == id; });
        }
    };
    boost::asio::awaitable<void> hold(const char *kind, NodeId node) {
        CancelToken gate;
        std::uint64_t id = 0;
        {
            std::lock_guard hold(mutex_);
            id = next_++;
            std::string name = std::string(kind) + " #" + std::to_string(node);
            log_.push_back(name);
            calls_.push_back(Waiting{id, std::move(name), gate});
        }
        Forget forget{this, id};
        co_await gate.wait();
    }

    MockRunner mock_;
    mutable std::mutex mutex_;
    std::deque<Waiting> calls_;
    std::vector<std::string> log_;
    std::uint64_t next_ = 0;
};

} // namespace qm::testing
