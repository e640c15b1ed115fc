// compile/resolve.h: reference resolution: binding every name a flow uses to one registered
// version, with the diagnostics of names that do not bind and the "did you mean" suggestion.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/semver.h"
#include "core/result.h"
#include "ir/node.h"
#include "ir/node_map.h"

namespace qm {

struct Flow;
struct Registry;

// One resolved reference: the name (as registered), the requirement exactly as the flow wrote
// it (absent when it pins nothing) and the registered version it is bound to.
struct Binding {
    std::string name;
    std::optional<std::string> requirement;
    Version version;

    bool operator==(const Binding &) const = default;
};

// An optional binding, read as a `std::optional<Binding>` is, held by a shared pointer to an
// immutable binding: a node's five optional bindings take a pointer each instead of a whole
// binding each, and the nodes that bind the same name the same way share one binding.
class OptionalBinding {
public:
    OptionalBinding() = default;
    OptionalBinding(std::nullopt_t) {}
    OptionalBinding(Binding binding)
        : binding_(std::make_shared<const Binding>(std::move(binding))) {}
    OptionalBinding(const std::optional<Binding> &binding)
        : binding_(binding ? std::make_shared<const Binding>(*binding) : nullptr) {}
    explicit OptionalBinding(std::shared_ptr<const Binding> shared) : binding_(std::move(shared)) {}

    bool has_value() const { return binding_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const Binding &operator*() const { return *binding_; }
    const Binding *operator->() const { return binding_.get(); }
    const Binding &value() const {
        if (!binding_)
            throw std::bad_optional_access();
        return *binding_;
    }
    void reset() { binding_.reset(); }

    bool operator==(const OptionalBinding &other) const {
        return binding_ == other.binding_ ||
               (binding_ && other.binding_ && *binding_ == *other.binding_);
    }
    bool operator==(std::nullopt_t) const { return !binding_; }
    bool operator==(const Binding &other) const { return binding_ && *binding_ == other; }

private:
    std::shared_ptr<const Binding> binding_;
};

// The bindings of one node. Unresolved references are left out.
struct NodeResolution {
    OptionalBinding reasoner;       // step/agent: the step's reasoner; route: the router
    std::vector<Binding> fallbacks; // step/agent: the step's fallbacks, in order
    std::vector<Binding> tools;     // step/agent: the step's tools, in order
    OptionalBinding check;          // step/agent: check; repair: verifier; loop: cond; race: accept
    OptionalBinding flow;           // sub: the called flow
    OptionalBinding policy;         // gate: the policy
    OptionalBinding stop;           // agent: the stop checker

    bool empty() const;
    bool operator==(const NodeResolution &) const = default;
};

// Node id to the node's bindings, ascending; a node binding nothing has no entry.
using Resolution = NodeMap<NodeResolution>;

// The bindings of `id`, or nullptr when the node binds nothing.
const NodeResolution *resolution_of(const Resolution &resolution, NodeId id);

// Binds every reference of every node (reachable or not), in arena order and, within a node, in
// the order reasoner, fallbacks, tools, check, flow, policy (with its signature test), stop.
// Returns the resolution, or every diagnostic (all errors: E0101, E0102, E0103, E0105) in
// that order when there is at least one.
[[nodiscard]] expected<Resolution, std::vector<Diagnostic>>
resolve_references(const Flow &flow, const Registry &registry);

// The Levenshtein distance between two texts, counted in Unicode scalar values (bytes that are
// not UTF-8 are read lossily: each maximal ill-formed sequence counts as one U+FFFD).
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate to suggest for an unknown name: within an edit distance of 1 for names below 3
// bytes, else of min(3, bytes / 3); the nearest, then the shortest, then the first given.
std::optional<std::string> closest_name(std::string_view name,
                                        const std::vector<std::string_view> &candidates);

// The same over the names of a registry map, in map order.
template <class Map>
std::optional<std::string> closest_name_in(std::string_view name, const Map &map) {
    std::vector<std::string_view> candidates;
    candidates.reserve(map.size());
    for (const auto &[key, entries] : map)
        candidates.push_back(key);
    return closest_name(name, candidates);
}

} // namespace qm
