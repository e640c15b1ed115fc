// ir/builder.h: the IR's own flow builder, an arena filled children first and finished with
// a checked root.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/budget.h"
#include "core/result.h"
#include "ir/flow.h"

namespace qm {

struct BuildError {
    struct ChildNotYetAdded {
        NodeId child = 0;
        std::uint64_t count = 0;
        bool operator==(const ChildNotYetAdded &) const = default;
    };
    struct RootNotANode {
        NodeId root = 0;
        std::uint64_t count = 0;
        bool operator==(const RootNotANode &) const = default;
    };
    struct EmptyFlow {
        bool operator==(const EmptyFlow &) const = default;
    };

    std::variant<ChildNotYetAdded, RootNotANode, EmptyFlow> value;

    std::string message() const;
    bool operator==(const BuildError &) const = default;
};

// Holds a flow's parts except its root. Invariant: every child id of every node in the arena
// is below that node's own id, so a built flow has no dangling child and no cycle.
class FlowBuilder {
public:
    FlowBuilder(std::string name, Budget budget)
        : name_(std::move(name)), budget_(std::move(budget)) {}

    // Appends `node` and returns its id, or refuses a node naming a child not yet added (the
    // arena is then unchanged and the builder stays usable).
    [[nodiscard]] expected<NodeId, BuildError> add(Node node);
    // Claims a profile; a repeat changes nothing.
    FlowBuilder &&with_profile(Profile profile) &&;
    FlowBuilder &with_profile(Profile profile) &;
    // The flow rooted at `root`; the builder is consumed whatever the outcome.
    [[nodiscard]] expected<Flow, BuildError> finish(NodeId root) &&;

    std::size_t size() const { return nodes_.size(); }
    const std::vector<Node> &nodes() const { return nodes_; }

private:
    std::string name_;
    std::vector<Node> nodes_;
    Budget budget_;
    std::set<Profile> profiles_;
};

} // namespace qm
