// ir/flow.h: the `Flow` record (a named arena of nodes with a root) and the queries asked of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/budget.h"
#include "core/result.h"
#include "ir/node.h"
#include "ir/validate.h"

namespace qm {

struct DocumentError;
class Digest;

// A named arena of nodes; a node's `NodeId` is its index in `nodes`. Nothing here promises
// structural soundness: validation reports dangling ids, cycles and missing arity.
struct Flow {
    std::string name;
    NodeId root = 0;
    std::vector<Node> nodes;
    Budget budget;
    std::set<Profile> profiles;

    // The children of node `id`, or nothing when `id` names no node.
    std::vector<NodeId> children_of(NodeId id) const;
    // The nodes reachable from the root, each once, in depth-first preorder (iterative).
    std::vector<NodeId> preorder() const;
    // Calls `visit(id)` for the nodes of `preorder()`, in that order, each as the walk reaches
    // it (while the walk has the node at hand, rather than in a second pass over the arena).
    template <class F> void for_each_preorder(F &&visit) const;
    // "map_dyn #0 at flow.py:12:5", or "unknown node #9".
    std::string describe_node(NodeId id) const;
    // The nodes the root does not reach, in index order.
    std::vector<NodeId> unreachable() const;
    // Every structural problem, in the order found (empty for a valid flow).
    [[nodiscard]] std::vector<ValidationError> validate() const;
    // The BLAKE3 digest of the flow's canonical CBOR (ir/digest.h has the complete types).
    [[nodiscard]] expected<Digest, DocumentError> digest() const;
    // "Flow { name: \"x\", root: NodeId(0), nodes: 2, budget: Budget(unbounded) }".
    std::string fmt_debug() const;

    // Reads a flow map by the IR's reading rules; checks no structure.
    [[nodiscard]] static expected<Flow, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const Flow &) const = default;
};

template <class F> void Flow::for_each_preorder(F &&visit) const {
    std::vector<bool> visited(nodes.size(), false);
    std::vector<NodeId> stack{root};
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        if (id >= nodes.size() || visited[id])
            continue;
        visited[id] = true;
        visit(id);
        // Push the children so that the first is popped next.
        const std::size_t first = stack.size();
        nodes[id].kind.for_each_child([&](NodeId child) { stack.push_back(child); });
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
}

// The flow map {"name", "root", "nodes", "budget", "profiles"} (ir/cbor_form.cpp): its value
// tree, and its canonical bytes written node by node with no tree built.
cbor::Value cbor_form(const Flow &flow);
void cbor_write(cbor::Writer &w, const Flow &flow);

// The debug form, `Flow::fmt_debug`.
std::string debug(const Flow &flow);

} // namespace qm
