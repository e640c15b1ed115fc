// compile/order.cpp: the children-first order of a flow's nodes, by an iterative depth-first walk.
#include "compile/order.h"

namespace qm {

std::optional<std::vector<NodeId>> children_first_order(const Flow &flow) {
    std::vector<NodeId> order;
    order.reserve(flow.nodes.size());
    if (!for_each_children_first(flow, [&](NodeId id) { order.push_back(id); }))
        return std::nullopt;
    return order;
}

} // namespace qm
