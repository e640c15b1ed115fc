// compile/plan.h: the `Plan` (everything a compile proved about a flow), the compiled sub-flow
// calls it holds, and the records of the passes kept in it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compile/diagnostics.h"
#include "compile/resolve.h"
#include "compile/semver.h"
#include "core/decimal.h"
#include "core/digest.h"
#include "core/isolation.h"
#include "grant/set.h"
#include "ir/flow.h"

namespace qm {

struct Plan;

// The authority a gate's body may use: what the gate may widen to.
struct Escalation {
    GrantSet atoms;
    NodeId gate = 0;

    bool operator==(const Escalation &) const = default;
};

// The gate escalations in walk order and, for every node under a cap, its effective cap.
struct Attenuation {
    std::vector<Escalation> escalations;
    NodeMap<GrantSet> caps;

    bool operator==(const Attenuation &) const = default;
};

// Pairs of a concurrent node's children proved disjoint, first child first, in the order they
// were tried. A node's proof holds only when every pair of its children holds (one failed pair
// fails the compile), so a compile keeps the rule "every pair of these children, by position"
// rather than the pairs, which are quadratic in the children: a par of two thousand branches
// has two million pairs. A list given pair by pair (a plan made by hand) is kept as given.
class ProvedPairs {
public:
    using Pair = std::pair<NodeId, NodeId>;

    ProvedPairs() = default;
    ProvedPairs(std::initializer_list<Pair> pairs) : listed_(pairs) {}
    explicit ProvedPairs(std::vector<Pair> pairs) : listed_(std::move(pairs)) {}
    // Every pair (children[i], children[j]) with i < j, in order.
    static ProvedPairs every_pair_of(std::vector<NodeId> children) {
        ProvedPairs out;
        out.every_ = std::move(children);
        return out;
    }

    std::uint64_t size() const {
        if (!every_)
            return listed_.size();
        const std::uint64_t n = every_->size();
        return n < 2 ? 0 : n * (n - 1) / 2;
    }
    // Calls `f(pair)` for the pairs in order while it returns true.
    template <class F> void for_each(F &&f) const {
        if (!every_) {
            for (const Pair &pair : listed_)
                if (!f(pair))
                    return;
            return;
        }
        const std::vector<NodeId> &c = *every_;
        for (std::size_t i = 0; i < c.size(); ++i)
            for (std::size_t j = i + 1; j < c.size(); ++j)
                if (!f(Pair{c[i], c[j]}))
                    return;
    }
    std::vector<Pair> to_vector() const {
        std::vector<Pair> out;
        for_each([&](const Pair &pair) {
            out.push_back(pair);
            return true;
        });
        return out;
    }

    bool operator==(const ProvedPairs &other) const {
        if (every_ && other.every_)
            return *every_ == *other.every_;
        return size() == other.size() && to_vector() == other.to_vector();
    }

private:
    std::optional<std::vector<NodeId>> every_;
    std::vector<Pair> listed_;
};

// One concurrent node: its children and every pair of them proved disjoint.
struct DisjointnessProof {
    NodeId node = 0;
    std::vector<NodeId> branches;
    ProvedPairs proved;

    bool operator==(const DisjointnessProof &) const = default;
};

// The authority envelope of a route, agent or map_dyn node.
struct Envelope {
    std::string kind; // "route", "agent" or "map_dyn"
    std::string text;
    GrantSet grants;

    bool operator==(const Envelope &) const = default;
};

// Which reasoner-calling nodes have all their reasoners priced, and whether any budget is set.
struct PricingResult {
    std::vector<NodeId> priced;
    std::vector<NodeId> unpriced;
    bool budgeted = false;

    bool operator==(const PricingResult &) const = default;
};

// The tier of every bound tool (by name; a later node's binding of a name replaces an earlier
// one), the weakest tier of each node's tools, and every bound version of every tool with its
// own tier (what the weakest tier of the flow is taken over).
struct IsolationResult {
    std::map<std::string, IsolationTier> tools;
    NodeMap<IsolationTier> nodes;
    // Tool name to each bound version with a manifest and its tier, in the order first bound.
    std::map<std::string, std::vector<std::pair<Version, IsolationTier>>> bindings;

    bool operator==(const IsolationResult &) const = default;
};

// A worst-case cost: tokens, dollars and reasoner calls.
struct CostBound {
    std::uint64_t tokens = 0;
    Decimal usd;
    std::uint32_t calls = 0;

    bool operator==(const CostBound &) const = default;
};

// Why a node's cost has no bound.
struct Unbounded {
    enum class Kind : std::uint8_t { NoCostModel, NoMaxOutput, UnbudgetedRoute, Construct };
    Kind kind = Kind::Construct;
    std::string text;

    bool operator==(const Unbounded &) const = default;
};

struct CostAnalysis {
    std::optional<CostBound> ceiling;
    std::vector<std::pair<Unbounded, NodeId>> unbounded;
    NodeMap<CostBound> steps;
    NodeMap<CostBound> nodes;
    // Each route in `nodes`: the component-wise maximum of the targets it may run, without its
    // router's call. A route's own budget is held against this, since at run time its account
    // is spent by the target alone; its `nodes` entry, which every enclosing bound counts, adds
    // the router.
    NodeMap<CostBound> route_targets;
    // Each bounded step and agent node: the bound of one of its calls (an agent's one turn). A
    // call that spends more than this breaks the proof the plan rests on.
    NodeMap<CostBound> calls;

    bool operator==(const CostAnalysis &) const = default;
};

enum class NondeterminismSource : std::uint8_t {
    ModelCall,
    ImpureTool,
    ClockReading,
    RandomDraw,
    NetworkRead
};

struct NondeterministicInput {
    NodeId node = 0;
    NondeterminismSource source = NondeterminismSource::ModelCall;
    std::string detail;
    bool journalled = false;

    bool operator==(const NondeterministicInput &) const = default;
};

// One demand of one claimed profile, as evaluated.
struct ConformanceRequirement {
    Profile profile = Profile::A;
    std::string demand;
    bool met = false;
    std::optional<std::string> detail;

    bool operator==(const ConformanceRequirement &) const = default;
};

struct ConformanceResult {
    std::vector<Profile> profiles;
    std::vector<ConformanceRequirement> requirements;

    bool operator==(const ConformanceResult &) const = default;
};

struct CompiledFlow;

// One compiled call of a sub-flow: the callee (its own copy of the registered flow, with the
// plan compiled from it), the name and version the call bound, and the authority the `sub` node
// lends it.
//
// The callee is immutable once built and is shared between the calls that compiled the same
// callee the same way (a flow called from many places is compiled once); it is never null in a
// plan the driver built. Equality compares the callees' contents.
struct CompiledSub {
    std::shared_ptr<const CompiledFlow> callee;
    std::string name;
    Version version;
    GrantSet lent;

    // The callee's flow and plan; the callee must be present.
    const Flow &flow() const;
    const Plan &plan() const;

    bool operator==(const CompiledSub &other) const;
};

// Everything a compile proved about a flow. Never changed after the driver built it.
struct Plan {
    std::string flow; // the compiled flow's name
    Digest digest;    // the flow digest
    Resolution resolution;
    std::map<NodeId, CompiledSub> subs;
    std::vector<GrantSet> inferred; // one per node of the arena, indexed by NodeId
    Attenuation attenuation;
    std::vector<DisjointnessProof> disjointness;
    NodeMap<Envelope> envelopes;
    PricingResult pricing;
    IsolationResult isolation;
    CostAnalysis cost;
    std::vector<NondeterministicInput> nondeterministic;
    ConformanceResult conformance;
    std::vector<Diagnostic> warnings; // every warning of the compile, in pass order

    bool operator==(const Plan &) const = default;
};

// A flow together with the plan compiled from it: what a run executes. Immutable once built and
// held through `std::shared_ptr<const CompiledFlow>` by whatever needs it (a run's tasks, which
// may outlive the call that started them, and every compiled call of it as a sub-flow), so it
// lives as long as its last holder.
struct CompiledFlow {
    Flow flow;
    Plan plan;

    bool operator==(const CompiledFlow &) const = default;
};

inline const Flow &CompiledSub::flow() const {
    return callee->flow;
}

inline const Plan &CompiledSub::plan() const {
    return callee->plan;
}

inline bool CompiledSub::operator==(const CompiledSub &other) const {
    const bool same_callee =
        callee == other.callee || (callee && other.callee && *callee == *other.callee);
    return same_callee && name == other.name && version == other.version && lent == other.lent;
}

} // namespace qm
