// tests/compile/pass_support.h: atoms, grant sets, tools and nodes for the authority-pass tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "compile/registry.h"
#include "compile/resolve.h"
#include "core/result.h"
#include "support.h"
#include "tests/support/grants.h"

namespace qm::test {

using testing::atom;
using testing::atom_set;
using testing::grants;

// A tool manifest with the given grants; the other fields keep their defaults unless set.
inline ToolManifest tool(std::string name, std::initializer_list<std::string_view> granted = {},
                         std::string_view version = "1.0.0") {
    return ToolManifest(std::move(name), ver(version)).with_grants(grants(granted));
}

inline Node par_node(std::vector<NodeId> branches) {
    return node(kind::Par{std::move(branches), JoinPolicy::All});
}

inline Node gate_node(NodeId body, NodeId on_deny, std::string policy = "human") {
    kind::Gate gate;
    gate.policy = ref(std::move(policy));
    gate.body = body;
    gate.on_deny = on_deny;
    gate.timeout = Duration{60, 0};
    return node(std::move(gate));
}

inline Node map_dyn_node(NodeId producer, NodeId worker, std::uint16_t fanout = 8) {
    return node(kind::MapDyn{producer, worker, fanout, JoinPolicy::All});
}

inline Node capped(Node n, std::initializer_list<std::string_view> cap) {
    n.declared_grants = atom_set(cap);
    return n;
}

// The base registry with a person-signed policy "human" and the given tools.
inline Registry registry_with(std::vector<ToolManifest> tools) {
    Registry r = base_registry();
    r.add_policy(PolicyManifest{"human", ver("1.0.0"), true});
    for (auto &t : tools)
        r.add_tool(std::move(t));
    return r;
}

} // namespace qm::test
