// tests/support/flows.h: small compiled flows built by hand for runtime tests (no registry).
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "compile/plan.h"
#include "core/digest.h"
#include "ir/flow.h"

namespace qm::testing {

// Builds a flow node by node; every node may use "fs:read:/src/**".
class FlowSketch {
public:
    explicit FlowSketch(std::string name = "sketch") { flow_.name = std::move(name); }

    NodeId step(std::uint32_t context = 4096) {
        Step definition;
        definition.ctx.budget = context;
        definition.ctx.sources.insert(CtxSource::condensate());
        return add(NodeKind(std::move(definition)));
    }
    NodeId seq(std::vector<NodeId> children) {
        return add(NodeKind(kind::Seq{std::move(children)}));
    }
    NodeId sub() { return add(NodeKind(kind::Sub{})); }
    NodeId recover(NodeId body, ErrorClass on, NodeId fallback) {
        return add(NodeKind(kind::Recover{body, on, fallback}));
    }
    NodeId add(NodeKind kind) {
        Node node;
        node.kind = std::move(kind);
        flow_.nodes.push_back(std::move(node));
        return static_cast<NodeId>(flow_.nodes.size() - 1);
    }
    Node &node(NodeId id) { return flow_.nodes[id]; }
    // Calls `callee` from the `sub` node `at`.
    void call(NodeId at, std::shared_ptr<const CompiledFlow> callee) {
        CompiledSub sub;
        sub.callee = std::move(callee);
        subs_.emplace(at, std::move(sub));
    }

    // The compiled flow with `root`; its digest is the hash of its name.
    std::shared_ptr<const CompiledFlow> finish(NodeId root) {
        flow_.root = root;
        auto compiled = std::make_shared<CompiledFlow>();
        compiled->flow = flow_;
        compiled->plan.flow = flow_.name;
        compiled->plan.digest = Digest::of(std::string_view(flow_.name));
        compiled->plan.subs = subs_;
        const GrantSet permitted = GrantSet::from_atoms({*GrantAtom::parse("fs:read:/src/**")});
        compiled->plan.inferred.assign(flow_.nodes.size(), permitted);
        return compiled;
    }

private:
    Flow flow_;
    std::map<NodeId, CompiledSub> subs_;
};

// `compiled` with every par, quorum and race node listed as running its branches at once (as
// the compiler's disjointness proofs list them), so that a run's semaphores are sized for them.
inline std::shared_ptr<const CompiledFlow>
side_by_side(const std::shared_ptr<const CompiledFlow> &compiled) {
    auto copy = std::make_shared<CompiledFlow>(*compiled);
    for (NodeId id = 0; id < copy->flow.nodes.size(); ++id) {
        const NodeKind &kind = copy->flow.nodes[id].kind;
        DisjointnessProof proof;
        proof.node = id;
        if (const auto *p = std::get_if<kind::Par>(&kind))
            proof.branches = p->branches;
        else if (const auto *q = std::get_if<kind::Quorum>(&kind))
            proof.branches = q->branches;
        else if (const auto *r = std::get_if<kind::Race>(&kind))
            proof.branches = r->branches;
        else
            continue;
        copy->plan.disjointness.push_back(std::move(proof));
    }
    return copy;
}

// A seq of `n` steps, compiled.
inline std::shared_ptr<const CompiledFlow> seq_of_steps(std::size_t n) {
    FlowSketch sketch("steps");
    std::vector<NodeId> children;
    children.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        children.push_back(sketch.step());
    const NodeId root = sketch.seq(std::move(children));
    return sketch.finish(root);
}

} // namespace qm::testing
