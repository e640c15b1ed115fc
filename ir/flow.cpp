// ir/flow.cpp: the read-only queries of a flow: children, preorder, descriptions, debug form.
#include "ir/flow.h"

#include <algorithm>

#include "core/debug.h"
#include "ir/validate.h"

namespace qm {

// An id at or past the arena's end gives an empty list instead of indexing out of range, so a
// dangling child id from an unvalidated flow can be asked about.
std::vector<NodeId> Flow::children_of(NodeId id) const {
    if (id >= nodes.size())
        return {};
    return nodes[id].children();
}

std::vector<NodeId> Flow::preorder() const {
    std::vector<NodeId> order;
    // The walk visits each node at most once, so the arena's size is enough room for the whole
    // order.
    order.reserve(nodes.size());
    for_each_preorder([&](NodeId id) { order.push_back(id); });
    return order;
}

std::vector<NodeId> Flow::unreachable() const {
    std::vector<bool> reached(nodes.size(), false);
    // Preorder only yields ids inside the arena, so indexing `reached` cannot overrun; for nodes
    // 0..3 where root 0 names only 2, nodes 1 and 3 stay unmarked and are returned.
    for (NodeId id : preorder())
        reached[id] = true;
    std::vector<NodeId> out;
    for (std::size_t id = 0; id < nodes.size(); ++id)
        if (!reached[id])
            out.push_back(static_cast<NodeId>(id));
    return out;
}

std::string Flow::describe_node(NodeId id) const {
    // An out-of-range id still yields a message, so error reports can name dangling ids.
    if (id >= nodes.size())
        return "unknown node " + node_id_text(id);
    const Node &node = nodes[id];
    std::string out(node.kind.name());
    out.append(" ").append(node_id_text(id)).append(" at ").append(span_text(node.span));
    return out;
}

std::vector<ValidationError> Flow::validate() const {
    return validate_flow(*this);
}

std::string Flow::fmt_debug() const {
    return DebugStruct("Flow")
        .field("name", debug(name))
        .field("root", node_id_debug(root))
        .field("nodes", std::to_string(nodes.size()))
        .field("budget", debug(budget))
        .finish();
}

std::string debug(const Flow &flow) {
    return flow.fmt_debug();
}

} // namespace qm
