// tests/compile/support.h: small builders of flows, nodes and registries for the compiler tests.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "compile/registry.h"
#include "compile/resolve.h"
#include "compile/semver.h"
#include "core/result.h"
#include "ir/flow.h"

namespace qm::test {

inline Version ver(std::string_view text) {
    auto v = Version::parse(text);
    if (!v)
        throw FatalError("bad test version " + std::string(text));
    return *v;
}

inline Reference ref(std::string name, std::optional<std::string> version = std::nullopt) {
    return Reference{std::move(name), std::move(version)};
}

inline Node node(NodeKind kind, std::optional<Span> span = std::nullopt) {
    Node n;
    n.kind = std::move(kind);
    n.span = std::move(span);
    return n;
}

inline Step step(Reference reasoner, std::vector<Reference> tools = {},
                 Reference check = Reference{"ok", std::nullopt},
                 std::vector<Reference> fallbacks = {}) {
    Step s;
    s.reasoner = std::move(reasoner);
    s.tools = std::move(tools);
    s.check = std::move(check);
    s.ctx.budget = 1000;
    s.fallbacks = std::move(fallbacks);
    return s;
}

inline Node step_node(Reference reasoner, std::vector<Reference> tools = {},
                      Reference check = Reference{"ok", std::nullopt}) {
    return node(step(std::move(reasoner), std::move(tools), std::move(check)));
}

inline Node sub_node(Reference flow, std::vector<GrantAtom> lent = {}) {
    kind::Sub sub;
    sub.flow = std::move(flow);
    sub.attenuate = AtomSet(lent.begin(), lent.end());
    return node(std::move(sub));
}

inline Node seq_node(std::vector<NodeId> children) {
    return node(kind::Seq{std::move(children)});
}

inline Flow flow(std::string name, std::vector<Node> nodes, NodeId root) {
    Flow f;
    f.name = std::move(name);
    f.nodes = std::move(nodes);
    f.root = root;
    return f;
}

// A flow whose last node is a seq over every other node (or a single node as the root).
inline Flow seq_flow(std::string name, std::vector<Node> nodes) {
    if (nodes.size() == 1)
        return flow(std::move(name), std::move(nodes), 0);
    std::vector<NodeId> children;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        children.push_back(static_cast<NodeId>(i));
    nodes.push_back(seq_node(std::move(children)));
    const auto root = static_cast<NodeId>(nodes.size() - 1);
    return flow(std::move(name), std::move(nodes), root);
}

// A registry with reasoner "model" 1.0.0 and checker "ok" 1.0.0, enough for `step_node`.
inline Registry base_registry() {
    Registry r;
    r.add_reasoner(ReasonerManifest{"model", ver("1.0.0"), std::nullopt, true});
    r.add_checker(CheckerManifest{"ok", ver("1.0.0")});
    return r;
}

// The resolution of a flow that must resolve.
inline Resolution resolved(const Flow &flow, const Registry &registry) {
    auto r = resolve_references(flow, registry);
    if (!r)
        throw FatalError("test flow does not resolve: " + r.error().front().message);
    return std::move(*r);
}

} // namespace qm::test
