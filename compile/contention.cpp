// compile/contention.cpp: the interpreter-lock lint, with each node's tools summed up once.
#include "compile/contention.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "compile/order.h"
#include "compile/registry.h"
#include "ir/flow.h"

namespace qm {
namespace {

// A child still open is a cycle back up the walk, never in a validated flow: passed over.
constexpr auto PASS_OVER = ChildrenFirstWalk::OnCycle::PassOver;

// The tools of every node, their names interned in byte order (so sorted ids are sorted names),
// and per node whether its subtree holds a gil_bound tool and one that is not.
class ToolSummary {
public:
    ToolSummary(const Flow &flow, const Resolution &resolution, const Registry &registry)
        : flow_(flow), own_(flow.nodes.size()) {
        // A tool is named as the flow bound it (the binding's name), whatever name its
        // manifest carries.
        std::map<std::string_view, std::uint32_t> ids;
        std::vector<std::tuple<NodeId, std::string_view, bool>> bound;
        for (const auto &[id, node] : resolution) {
            if (id >= flow.nodes.size())
                continue;
            for (const Binding &tool : node.tools)
                if (const ToolManifest *m =
                        Registry::manifest_of(registry.tools, tool.name, tool.version)) {
                    bound.emplace_back(id, tool.name, m->gil_bound);
                    ids.emplace(tool.name, 0);
                }
        }
        for (auto &[name, id] : ids) {
            id = static_cast<std::uint32_t>(names_.size());
            names_.emplace_back(name);
        }
        for (const auto &[id, name, gil_bound] : bound)
            own_[id].push_back({ids.at(name), gil_bound});

        const std::size_t n = flow.nodes.size();
        gil_.assign(n, false);
        other_.assign(n, false);
        ChildrenFirstWalk walk(flow_);
        for (std::size_t id = 0; id < n; ++id)
            walk.from(static_cast<NodeId>(id), PASS_OVER, [&](NodeId node) {
                bool gil = false, other = false;
                for (const Tool &tool : own_[node])
                    (tool.gil_bound ? gil : other) = true;
                flow_.nodes[node].kind.for_each_child([&](NodeId child) {
                    if (child < n) {
                        gil = gil || gil_[child];
                        other = other || other_[child];
                    }
                });
                gil_[node] = gil;
                other_[node] = other;
            });
        names_under_.resize(n);
    }

    bool has_gil(NodeId id) const { return gil_[id]; }
    bool has_other(NodeId id) const { return other_[id]; }

    // The ids of the gil_bound tool names under the node, sorted and each once.
    const std::vector<std::uint32_t> &gil_names(NodeId start) {
        names_walk_.from(start, PASS_OVER, [&](NodeId node) {
            // The union of the node's own names and its children's, shared with a child's when
            // it adds nothing to it.
            std::vector<std::uint32_t> own;
            for (const Tool &tool : own_[node])
                if (tool.gil_bound)
                    own.push_back(tool.name);
            std::sort(own.begin(), own.end());
            own.erase(std::unique(own.begin(), own.end()), own.end());
            Names merged =
                own.empty() ? empty_ : std::make_shared<const std::vector<std::uint32_t>>(own);
            flow_.nodes[node].kind.for_each_child([&](NodeId child) {
                if (child >= names_under_.size() || !names_under_[child])
                    return; // outside the arena, or a cycle back to an open node
                const Names &theirs = names_under_[child];
                if (theirs == merged || theirs->empty() ||
                    std::includes(merged->begin(), merged->end(), theirs->begin(), theirs->end()))
                    return;
                if (std::includes(theirs->begin(), theirs->end(), merged->begin(), merged->end())) {
                    merged = theirs;
                    return;
                }
                std::vector<std::uint32_t> both;
                both.reserve(merged->size() + theirs->size());
                std::set_union(merged->begin(), merged->end(), theirs->begin(), theirs->end(),
                               std::back_inserter(both));
                merged = std::make_shared<const std::vector<std::uint32_t>>(std::move(both));
            });
            names_under_[node] = std::move(merged);
        });
        return *names_under_[start];
    }

    const std::string &name(std::uint32_t id) const { return names_[id]; }

    struct Tool {
        std::uint32_t name;
        bool gil_bound;
    };
    const std::vector<Tool> &own(NodeId id) const { return own_[id]; }

private:
    using Names = std::shared_ptr<const std::vector<std::uint32_t>>;

    const Flow &flow_;
    std::vector<std::string> names_;
    std::vector<std::vector<Tool>> own_;
    std::vector<bool> gil_;
    std::vector<bool> other_;
    std::vector<Names> names_under_;
    // Kept between calls of gil_names: a node's names are made once.
    ChildrenFirstWalk names_walk_{flow_};
    Names empty_ = std::make_shared<const std::vector<std::uint32_t>>();
};

// The roots of the branches a node runs together: a par, quorum or race's branches (two or
// more), a map_dyn's worker; nothing for every other node.
std::vector<NodeId> branch_roots(const NodeKind &kind) {
    const std::vector<NodeId> *branches = nullptr;
    if (const auto *par = std::get_if<kind::Par>(&kind))
        branches = &par->branches;
    else if (const auto *quorum = std::get_if<kind::Quorum>(&kind))
        branches = &quorum->branches;
    else if (const auto *race = std::get_if<kind::Race>(&kind))
        branches = &race->branches;
    else if (const auto *map_dyn = std::get_if<kind::MapDyn>(&kind))
        return {map_dyn->worker};
    if (branches && branches->size() >= 2)
        return *branches;
    return {};
}

} // namespace

std::vector<std::pair<std::string, bool>> gil_bound_tools_under(const Flow &flow,
                                                                const Resolution &resolution,
                                                                const Registry &registry,
                                                                NodeId start) {
    std::vector<std::pair<std::string, bool>> out;
    std::vector<bool> seen(flow.nodes.size(), false);
    std::vector<NodeId> stack{start};
    while (!stack.empty()) {
        const NodeId id = stack.back();
        stack.pop_back();
        if (id >= flow.nodes.size() || seen[id])
            continue;
        seen[id] = true;
        if (const NodeResolution *bound = resolution_of(resolution, id))
            for (const Binding &tool : bound->tools)
                if (const ToolManifest *m =
                        Registry::manifest_of(registry.tools, tool.name, tool.version))
                    out.emplace_back(tool.name, m->gil_bound);
        // Children pushed in their order, so the last of them is taken next.
        flow.nodes[id].kind.for_each_child([&](NodeId child) { stack.push_back(child); });
    }
    return out;
}

std::vector<Diagnostic> lint_gil_contention(const Flow &flow, const Resolution &resolution,
                                            const Registry &registry) {
    std::vector<Diagnostic> warnings;
    std::optional<ToolSummary> summary; // built on the first concurrent node
    for (std::size_t index = 0; index < flow.nodes.size(); ++index) {
        const auto id = static_cast<NodeId>(index);
        std::vector<NodeId> roots = branch_roots(flow.nodes[index].kind);
        std::erase_if(roots, [&](NodeId root) { return root >= flow.nodes.size(); });
        if (roots.empty())
            continue;
        if (!summary)
            summary.emplace(flow, resolution, registry);
        const bool any_gil =
            std::any_of(roots.begin(), roots.end(), [&](NodeId r) { return summary->has_gil(r); });
        const bool any_other = std::any_of(roots.begin(), roots.end(),
                                           [&](NodeId r) { return summary->has_other(r); });
        if (!any_gil || any_other)
            continue;
        std::vector<std::uint32_t> names;
        for (const NodeId root : roots) {
            const auto &under = summary->gil_names(root);
            names.insert(names.end(), under.begin(), under.end());
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::string joined;
        for (const std::uint32_t name : names) {
            if (!joined.empty())
                joined.append(", ");
            joined.append(summary->name(name));
        }
        warnings.push_back(
            Diagnostic::at(flow, id, Severity::Warning, DiagnosticCode::W0901,
                           flow.describe_node(id) +
                               " runs its branches together, but every tool under it is a blocking "
                               "Python function in the host interpreter, so nothing here "
                               "guarantees they overlap")
                .with_note("the tools that contend for the interpreter lock: " + joined)
                .with_note("they run on a worker pool, so IO-bound bodies do overlap; CPU-bound "
                           "ones take turns, because one interpreter lock cannot be held twice")
                .with_note("this node is still worth having for isolation and for the disjointness "
                           "proof \u2014 only the speedup is conditional")
                .with_help("declare the tools `isolate=\"process\"`, which gives each its own "
                           "interpreter")
                .with_help("or write them as `async def`, which yields the lock at every await "
                           "and overlaps for IO-bound work"));
    }
    return warnings;
}

} // namespace qm
