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

// Calls `finish(id)` for the nodes in the order `children_first_order` gives, each as the walk
// finishes it (while the walk still has the node at hand, rather than in a second pass over the
// arena). Returns false when the nodes form a cycle, having called `finish` for some of them.
template <class F> bool for_each_children_first(const Flow &flow, F &&finish) {
    enum class Mark : std::uint8_t { New, Open, Done };
    const std::size_t n = flow.nodes.size();
    std::vector<Mark> mark(n, Mark::New);

    // A frame is a node, where its children sit in `pending` and the next of them to look at.
    // `pending` holds the children of every open frame one after another, the top frame's last,
    // so that no node needs a list of its own.
    struct Frame {
        NodeId node;
        std::size_t begin;
        std::size_t next;
        std::size_t end;
    };
    std::vector<Frame> stack;
    std::vector<NodeId> pending;
    const auto open = [&](NodeId node) {
        const std::size_t begin = pending.size();
        flow.nodes[node].kind.for_each_child([&](NodeId child) { pending.push_back(child); });
        stack.push_back({node, begin, begin, pending.size()});
    };
    for (std::size_t start = 0; start < n; ++start) {
        if (mark[start] != Mark::New)
            continue;
        mark[start] = Mark::Open;
        open(static_cast<NodeId>(start));
        while (!stack.empty()) {
            Frame &top = stack.back();
            if (top.next == top.end) {
                mark[top.node] = Mark::Done;
                const NodeId done = top.node;
                pending.resize(top.begin);
                stack.pop_back();
                finish(done);
                continue;
            }
            const NodeId child = pending[top.next++];
            if (child >= n || mark[child] == Mark::Done)
                continue;
            if (mark[child] == Mark::Open)
                return false;
            mark[child] = Mark::Open;
            open(child);
        }
    }
    return true;
}

} // namespace qm
