// compile/infer.cpp: grant inference, computed children first in one pass over an acyclic flow.
#include "compile/infer.h"

#include <algorithm>
#include <map>
#include <vector>

#include "compile/order.h"
#include "compile/registry.h"
#include "core/result.h"
#include "ir/flow.h"

namespace qm {
namespace {

// The union of a node's base set and its children's current sets (a gate's body left out), in
// normal form. The normal form of a union does not depend on how the atoms are grouped, so the
// atoms are gathered and normalised once instead of folding pairwise unions; and when every
// contributing set is, atom for atom, part of the largest one (a set in normal form already),
// that set is the union.
GrantSet candidate(const Flow &flow, NodeId c, const GrantSet &base,
                   const std::vector<GrantSet> &inferred) {
    const NodeKind &kind = flow.nodes[c].kind;
    const auto *gate = std::get_if<kind::Gate>(&kind);
    std::vector<const GrantSet *> parts;
    if (!base.empty())
        parts.push_back(&base);
    kind.for_each_child([&](NodeId child) {
        if (gate && child == gate->body)
            return;
        if (child >= inferred.size())
            throw FatalError("a child of a validated flow lies inside its arena");
        if (!inferred[child].empty())
            parts.push_back(&inferred[child]);
    });
    if (parts.empty())
        return GrantSet();
    const GrantSet *largest = parts.front();
    std::size_t total = 0;
    for (const GrantSet *part : parts) {
        total += part->size();
        if (part->size() > largest->size())
            largest = part;
    }
    if (std::all_of(parts.begin(), parts.end(), [&](const GrantSet *part) {
            return part == largest || *part == *largest || largest->contains_all(*part);
        }))
        return *largest;
    std::vector<GrantAtom> atoms;
    atoms.reserve(total);
    for (const GrantSet *part : parts)
        atoms.insert(atoms.end(), part->begin(), part->end());
    return GrantSet::from_atoms(std::move(atoms));
}

} // namespace

std::optional<GrantSet> tool_grants(const Registry &registry, const Binding &tool) {
    const ToolManifest *manifest = Registry::manifest_of(registry.tools, tool.name, tool.version);
    if (!manifest)
        return std::nullopt;
    return manifest->grants;
}

namespace {

// The base sets of the nodes that bind tools, made once for each distinct list of manifests:
// the steps that bind the same tools share one set's storage instead of each holding a copy of
// its atoms.
class BaseGrants {
public:
    BaseGrants(const Resolution &resolution, const Registry &registry,
               const std::map<NodeId, CompiledSub> &subs)
        : resolution_(resolution), registry_(registry), subs_(subs) {}

    GrantSet of(NodeId node) {
        if (const auto sub = subs_.find(node); sub != subs_.end()) {
            const CompiledSub &compiled = sub->second;
            if (!compiled.callee)
                return GrantSet();
            const auto &callee = compiled.plan().inferred;
            const NodeId root = compiled.flow().root;
            return root < callee.size() ? callee[root] : GrantSet();
        }
        const NodeResolution *bound = resolution_of(resolution_, node);
        if (!bound || bound->tools.empty())
            return GrantSet();
        manifests_.clear();
        for (const Binding &tool : bound->tools)
            if (const ToolManifest *manifest =
                    Registry::manifest_of(registry_.tools, tool.name, tool.version))
                manifests_.push_back(manifest);
        if (const auto known = made_.find(manifests_); known != made_.end())
            return known->second;
        // A manifest's grants need not be in normal form; the union always is.
        std::vector<GrantAtom> atoms;
        for (const ToolManifest *manifest : manifests_)
            atoms.insert(atoms.end(), manifest->grants.begin(), manifest->grants.end());
        return made_.emplace(manifests_, GrantSet::from_atoms(std::move(atoms))).first->second;
    }

private:
    const Resolution &resolution_;
    const Registry &registry_;
    const std::map<NodeId, CompiledSub> &subs_;
    std::vector<const ToolManifest *> manifests_; // the node's, reused from node to node
    std::map<std::vector<const ToolManifest *>, GrantSet> made_;
};

} // namespace

GrantSet base_grants(NodeId node, const Resolution &resolution, const Registry &registry,
                     const std::map<NodeId, CompiledSub> &subs) {
    return BaseGrants(resolution, registry, subs).of(node);
}

std::vector<GrantSet> infer_grants(const Flow &flow, const Resolution &resolution,
                                   const Registry &registry,
                                   const std::map<NodeId, CompiledSub> &subs) {
    const std::size_t n = flow.nodes.size();
    std::vector<GrantSet> base;
    base.reserve(n);
    BaseGrants base_of(resolution, registry, subs);
    for (std::size_t id = 0; id < n; ++id)
        base.push_back(base_of.of(static_cast<NodeId>(id)));

    std::vector<GrantSet> inferred(n);
    // Acyclic: every child is final before its parents are computed, so one pass reaches the
    // fixpoint that repeated sweeps would. Each node is computed as the walk finishes it.
    if (for_each_children_first(
            flow, [&](NodeId c) { inferred[c] = candidate(flow, c, base[c], inferred); }))
        return inferred;
    // A cycle (never in a validated flow): start again from empty sets and sweep in id order
    // until nothing changes. The sets only grow and are bounded by the union of all base sets,
    // so the sweeps end.
    inferred.assign(n, GrantSet());
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t c = 0; c < n; ++c) {
            GrantSet next = candidate(flow, static_cast<NodeId>(c), base[c], inferred);
            if (next != inferred[c]) {
                inferred[c] = std::move(next);
                changed = true;
            }
        }
    }
    return inferred;
}

} // namespace qm
