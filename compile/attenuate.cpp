// compile/attenuate.cpp: the attenuation walk; inherited caps are shared, not copied, per edge.
#include "compile/attenuate.h"

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "compile/proof_diagnostic.h"
#include "grant/proof.h"
#include "ir/flow.h"

namespace qm {

GrantSet union_of_grants(const std::vector<GrantSet> &sets, GrantSet start) {
    std::vector<GrantAtom> atoms(start.begin(), start.end());
    for (const GrantSet &set : sets)
        atoms.insert(atoms.end(), set.begin(), set.end());
    return GrantSet::from_atoms(std::move(atoms));
}

expected<Attenuation, std::vector<Diagnostic>>
check_attenuation(const Flow &flow, const std::vector<GrantSet> &inferred) {
    return detail::check_attenuation(flow, inferred, MAX_MEET_WORK);
}

namespace {

Diagnostic meet_too_large(const Flow &flow, NodeId id, const std::string &name,
                          const GrantSet &declared, const GrantSet &above, std::size_t limit) {
    return Diagnostic::at(flow, id, Severity::Error, DiagnosticCode::E0302,
                          name + " declares a cap whose meet with the one it inherits is too "
                                 "large to work out")
        .with_note(fmt::format("meeting its {} atom(s) with the {} inherited ones takes more "
                               "than {} steps, the limit of one meet",
                               declared.size(), above.size(), limit))
        .with_help("declare fewer atoms, or atoms that the inherited cap covers");
}

} // namespace

expected<Attenuation, std::vector<Diagnostic>>
detail::check_attenuation(const Flow &flow, const std::vector<GrantSet> &inferred,
                          std::size_t max_meet_work) {
    using Cap = std::shared_ptr<const GrantSet>;
    const std::size_t n = flow.nodes.size();
    Attenuation result;
    std::vector<Diagnostic> diagnostics;
    std::vector<Cap> inherited(n);

    // Per cap, the largest inferred set already proved within it: a set whose atoms are all
    // atoms of that one is within the cap too, which spares the proof for the many nodes of a
    // subtree that infer the same atoms under the same cap.
    std::unordered_map<const GrantSet *, std::pair<Cap, const GrantSet *>> proved_within;

    const auto inferred_of = [&](NodeId id) -> const GrantSet & {
        if (id >= inferred.size())
            throw FatalError("grant inference gives a set for every node");
        return inferred[id];
    };

    for (const NodeId id : flow.preorder()) {
        const Node &node = flow.nodes[id];
        const std::string name = std::string(node.kind.name()) + " " + node_id_text(id);
        Cap declared;
        if (node.declared_grants)
            declared = std::make_shared<const GrantSet>(GrantSet::collect(std::vector<GrantAtom>(
                node.declared_grants->begin(), node.declared_grants->end())));
        const Cap &above = inherited[id];

        Cap effective;
        if (above && declared) {
            if (auto proved = prove_within(*declared, *above); !proved)
                diagnostics.push_back(diagnostic_from_proof_error(
                    flow, id, proved.error(),
                    name + " declares a cap wider than the one it inherits"));
            if (auto met = GrantSet::meet_within(*declared, *above, max_meet_work)) {
                effective = std::make_shared<const GrantSet>(std::move(*met));
            } else {
                diagnostics.push_back(
                    meet_too_large(flow, id, name, *declared, *above, max_meet_work));
                effective = above; // no wider than what it inherits
            }
        } else if (above) {
            effective = above;
        } else if (declared) {
            effective = declared;
        }

        if (effective) {
            result.caps.emplace(id, *effective);
            const GrantSet &own = inferred_of(id);
            auto &known = proved_within[effective.get()];
            if (!known.second || !known.second->contains_all(own)) {
                if (auto proved = prove_within(own, *effective); !proved) {
                    diagnostics.push_back(diagnostic_from_proof_error(
                        flow, id, proved.error(),
                        name + " may reach beyond the authority declared for it"));
                } else if (!known.second || own.size() > known.second->size()) {
                    known = {effective, &own};
                }
            }
        }

        const auto *gate = std::get_if<kind::Gate>(&node.kind);
        if (gate) {
            std::vector<GrantSet> body;
            for (const NodeId b : node.kind.gate_body())
                body.push_back(inferred_of(b));
            result.escalations.push_back(Escalation{union_of_grants(body, GrantSet()), id});
        }

        node.kind.for_each_child([&](NodeId child) {
            if (child >= n)
                return;
            inherited[child] = gate && child == gate->body ? declared : effective;
        });
    }

    if (!diagnostics.empty())
        return unexpected(std::move(diagnostics));
    return result;
}

} // namespace qm
