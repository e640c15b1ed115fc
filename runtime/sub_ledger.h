// runtime/sub_ledger.h: the journal a called flow writes through: its records and notes are
// written under the `sub` node that called it, so that a reader of the run's journal finds the
// callee's steps where the caller's flow has them.
#pragma once

#include <memory>
#include <utility>

#include "runtime/ledger.h"

namespace qm {

class SubFlowLedger final : public Ledger {
public:
    // Writes through `inner`, every record and note under `node`, a node of the flow `inner`'s
    // writers run.
    SubFlowLedger(std::shared_ptr<Ledger> inner, NodeId node)
        : inner_(std::move(inner)), node_(node) {}

    void fmt(std::string &sink) const override {
        sink += "SubFlowLedger { node: ";
        sink += std::to_string(node_);
        sink += ", inner: ";
        inner_->fmt(sink);
        sink += " }";
    }
    std::optional<RunId> run() const override { return inner_->run(); }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) override {
        t.node = node_;
        return inner_->write(std::move(t));
    }
    std::optional<expected<void, LifecycleError>> write_now(Transition &t) override {
        const NodeId own = t.node;
        t.node = node_;
        auto done = inner_->write_now(t);
        if (!done)
            t.node = own; // untouched, for the caller's `write`
        return done;
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override {
        return inner_->settle(std::move(s));
    }
    std::optional<expected<void, LifecycleError>> settle_now(Settlement &s) override {
        return inner_->settle_now(s);
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override {
        n.node = node_;
        return inner_->note(std::move(n));
    }

private:
    std::shared_ptr<Ledger> inner_;
    NodeId node_;
};

} // namespace qm
