// compile/order.cpp: the children-first order of a flow's nodes, by an iterative depth-first walk.
#include "compile/order.h"

#include <cstdint>

#include "ir/flow.h"

namespace qm {

std::optional<std::vector<NodeId>> children_first_order(const Flow &flow) {
    enum class Mark : std::uint8_t { New, Open, Done };
    const std::size_t n = flow.nodes.size();
    std::vector<Mark> mark(n, Mark::New);
    std::vector<NodeId> order;
    order.reserve(n);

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
                order.push_back(top.node);
                pending.resize(top.begin);
                stack.pop_back();
                continue;
            }
            const NodeId child = pending[top.next++];
            if (child >= n || mark[child] == Mark::Done)
                continue;
            if (mark[child] == Mark::Open)
                return std::nullopt;
            mark[child] = Mark::Open;
            open(child);
        }
    }
    return order;
}

} // namespace qm
