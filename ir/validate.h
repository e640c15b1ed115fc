// ir/validate.h: structural validation of a flow: dangling ids, arity and bounds, cycles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/node.h"

namespace qm {

struct Flow;

// One structural problem of a flow.
struct ValidationError {
    // A reference to a node that is not in the arena.
    struct DanglingRef {
        NodeId id = 0;
        std::uint64_t count = 0;
        std::string_view who; // "the flow root" or the referring node's kind name
        std::optional<NodeId> referring;
        bool operator==(const DanglingRef &) const = default;
    };
    // A cycle, its first id repeated at the end.
    struct Cycle {
        std::vector<NodeId> path;
        bool operator==(const Cycle &) const = default;
    };
    // A node lacking the arity or relation its kind needs.
    struct Needs {
        NodeId id = 0;
        std::string_view kind;
        std::string_view need;
        std::uint64_t found = 0;
        bool operator==(const Needs &) const = default;
    };
    // An agent whose own budget declares nothing.
    struct AgentUnbudgeted {
        NodeId id = 0;
        std::string_view kind;
        bool operator==(const AgentUnbudgeted &) const = default;
    };
    // A bound that is zero and so can never make progress.
    struct ZeroBound {
        NodeId id = 0;
        std::string_view kind;
        std::string_view field;
        bool operator==(const ZeroBound &) const = default;
    };

    std::variant<DanglingRef, Cycle, Needs, AgentUnbudgeted, ZeroBound> value;

    // The node the problem is attached to: `id`, the first id of a cycle, or the referring
    // node of a dangling reference (none for the root).
    std::optional<NodeId> node() const;
    // The display text.
    std::string message() const;

    bool operator==(const ValidationError &) const = default;
};

// The most node ids that reported cycles may hold between them. Every back edge is reported
// with its whole path, so without a bound a hostile flow (node i naming i + 1 and 0, say) makes
// the report quadratic in the flow's size: twenty thousand such nodes, a file of about a
// megabyte, would ask for some two hundred million ids. Once the ids of the cycles reported add
// up to more than this, no further cycle is reported; the flow still fails validation with the
// cycles reported so far. Sound flows have no cycle at all, so they never come near it.
inline constexpr std::size_t MAX_REPORTED_CYCLE_IDS = 1'000'000;

// Every structural problem of `flow`, in stage order; empty for a valid flow.
[[nodiscard]] std::vector<ValidationError> validate_flow(const Flow &flow);

namespace detail {
// `validate_flow` with another bound in place of `MAX_REPORTED_CYCLE_IDS` (for tests).
[[nodiscard]] std::vector<ValidationError> validate_flow(const Flow &flow,
                                                         std::size_t max_reported_cycle_ids);
} // namespace detail

} // namespace qm
