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
    return detail::check_attenuation(flow, inferred, MAX_MEET_WORK, MAX_REPORTED_CAP_FINDINGS);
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

DiagnosticCode code_of(const ProofError &error) {
    const auto kind = error.kind();
    return kind == ProofError::Kind::NotPermitted || kind == ProofError::Kind::Overlap
               ? DiagnosticCode::E0301
               : DiagnosticCode::E0302;
}

// The findings of the walk: the first `max_reported` in full, the rest counted and summed up in
// one more at the end. Each finding names a whole cap, so a deep chain under a large cap would
// otherwise report the cap once per node.
class Findings {
public:
    Findings(const Flow &flow, std::size_t max_reported) : flow_(flow), max_(max_reported) {}

    bool full() const { return list_.size() >= max_; }
    bool empty() const { return list_.empty(); }

    // Adds the finding `make()` of `code`; `make` is called only while there is room.
    template <class Make> void add(DiagnosticCode code, Make &&make) {
        if (!full()) {
            list_.push_back(make());
            return;
        }
        ++more_;
        any_not_permitted_ = any_not_permitted_ || code == DiagnosticCode::E0301;
    }

    std::vector<Diagnostic> take() && {
        if (more_ > 0)
            list_.push_back(
                Diagnostic::at(flow_, std::nullopt, Severity::Error,
                               any_not_permitted_ ? DiagnosticCode::E0301 : DiagnosticCode::E0302,
                               fmt::format("{} more cap(s) are wider than the ones they inherit "
                                           "or are exceeded by the nodes under them",
                                           more_))
                    .with_note(fmt::format("only the first {} findings of the caps of one flow "
                                           "are reported in full",
                                           max_))
                    .with_help("narrow the child grant, or widen the parent behind a gate"));
        return std::move(list_);
    }

private:
    const Flow &flow_;
    std::size_t max_;
    std::vector<Diagnostic> list_;
    std::uint64_t more_ = 0;
    bool any_not_permitted_ = false;
};

} // namespace

expected<Attenuation, std::vector<Diagnostic>>
detail::check_attenuation(const Flow &flow, const std::vector<GrantSet> &inferred,
                          std::size_t max_meet_work, std::size_t max_reported) {
    using Cap = std::shared_ptr<const GrantSet>;
    const std::size_t n = flow.nodes.size();
    Attenuation result;
    Findings findings(flow, max_reported);
    std::vector<Cap> inherited(n);

    // Per cap, the largest inferred set already proved within it: a set whose atoms are all
    // atoms of that one is within the cap too, which spares the proof for the many nodes of a
    // subtree that infer the same atoms under the same cap.
    std::unordered_map<const GrantSet *, std::pair<Cap, const GrantSet *>> proved_within;
    // Per cap, the last inferred set found not within it, and the code of that finding: the
    // nodes of a chain under one cap often infer the same atoms, and once the findings are no
    // longer reported in full the proof need not be made again.
    std::unordered_map<const GrantSet *, std::pair<GrantSet, DiagnosticCode>> failed_within;

    const auto inferred_of = [&](NodeId id) -> const GrantSet & {
        if (id >= inferred.size())
            throw FatalError("grant inference gives a set for every node");
        return inferred[id];
    };

    flow.for_each_preorder([&](NodeId id) {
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
                findings.add(code_of(proved.error()), [&] {
                    return diagnostic_from_proof_error(
                        flow, id, proved.error(),
                        name + " declares a cap wider than the one it inherits");
                });
            if (auto met = GrantSet::meet_within(*declared, *above, max_meet_work)) {
                effective = std::make_shared<const GrantSet>(std::move(*met));
            } else {
                findings.add(DiagnosticCode::E0302, [&] {
                    return meet_too_large(flow, id, name, *declared, *above, max_meet_work);
                });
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
            const auto failed = failed_within.find(effective.get());
            if (findings.full() && failed != failed_within.end() && failed->second.first == own) {
                findings.add(failed->second.second, [] { return Diagnostic{}; });
            } else if (!known.second || !known.second->contains_all(own)) {
                if (auto proved = prove_within(own, *effective); !proved) {
                    failed_within.insert_or_assign(effective.get(),
                                                   std::pair{own, code_of(proved.error())});
                    findings.add(code_of(proved.error()), [&] {
                        return diagnostic_from_proof_error(
                            flow, id, proved.error(),
                            name + " may reach beyond the authority declared for it");
                    });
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
    });

    if (!findings.empty())
        return unexpected(std::move(findings).take());
    return result;
}

} // namespace qm
