// compile/order.h: the nodes of a flow in an order that puts every child before its parents.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ir/flow.h"
#include "ir/node.h"

namespace qm {

// Every node id of the arena once, each after all of its children (child ids outside the arena
// are passed over), or nothing when the nodes form a cycle. Visits the roots of the depth-first
// walk in ascending id order, so the order depends on the flow alone. Linear in nodes and
// edges; no recursion.
std::optional<std::vector<NodeId>> children_first_order(const Flow &flow);

// A depth-first walk that finishes every node after its children, over as many starts as its
// user asks (`from`): a node finished from one start is not walked again from another. Its
// marks and its stack are kept between starts. No recursion.
class ChildrenFirstWalk {
public:
    // What a child still open (a cycle, never in a validated flow) does to the walk.
    enum class OnCycle : std::uint8_t { Stop, PassOver };

    explicit ChildrenFirstWalk(const Flow &flow) : flow_(flow), mark_(flow.nodes.size(), NEW) {}

    // Calls `finish(id)` for each node of the subtree at `start` not finished before, children
    // first (child ids outside the arena passed over). False when it met an open child and
    // `on_cycle` is Stop, having called `finish` for some of the nodes.
    template <class F> bool from(NodeId start, OnCycle on_cycle, F &&finish) {
        const std::size_t n = mark_.size();
        if (start >= n || mark_[start] != NEW)
            return true;
        stack_.clear();
        pending_.clear();
        mark_[start] = OPEN;
        open(start);
        while (!stack_.empty()) {
            Frame &top = stack_.back();
            if (top.next == top.end) {
                mark_[top.node] = DONE;
                const NodeId done = top.node;
                pending_.resize(top.begin);
                stack_.pop_back();
                finish(done);
                continue;
            }
            const NodeId child = pending_[top.next++];
            if (child >= n || mark_[child] == DONE)
                continue;
            if (mark_[child] == OPEN) {
                if (on_cycle == OnCycle::Stop)
                    return false;
                continue;
            }
            mark_[child] = OPEN;
            open(child);
        }
        return true;
    }

private:
    static constexpr std::uint8_t NEW = 0, OPEN = 1, DONE = 2;

    // A frame is a node, where its children sit in `pending_` and the next of them to look at.
    // `pending_` holds the children of every open frame one after another, the top frame's last,
    // so that no node needs a list of its own.
    struct Frame {
        NodeId node;
        std::size_t begin;
        std::size_t next;
        std::size_t end;
    };
    void open(NodeId node) {
        const std::size_t begin = pending_.size();
        flow_.nodes[node].kind.for_each_child([&](NodeId child) { pending_.push_back(child); });
        stack_.push_back({node, begin, begin, pending_.size()});
    }

    const Flow &flow_;
    std::vector<std::uint8_t> mark_;
    std::vector<Frame> stack_;
    std::vector<NodeId> pending_;
};

// Calls `finish(id)` for the nodes in the order `children_first_order` gives, each as the walk
// finishes it (while the walk still has the node at hand, rather than in a second pass over the
// arena). Returns false when the nodes form a cycle, having called `finish` for some of them.
template <class F> bool for_each_children_first(const Flow &flow, F &&finish) {
    ChildrenFirstWalk walk(flow);
    for (std::size_t start = 0; start < flow.nodes.size(); ++start)
        if (!walk.from(static_cast<NodeId>(start), ChildrenFirstWalk::OnCycle::Stop, finish))
            return false;
    return true;
}

} // namespace qm
