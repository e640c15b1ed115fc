// compile/envelope.cpp: authority envelopes and the E0501 refusal of unclamped templates.
#include "compile/envelope.h"

#include <optional>
#include <string>

#include "ir/flow.h"

namespace qm {
namespace {

// The sentence of the node's kind, or nothing for a kind without envelope.
std::optional<std::string> envelope_text(const NodeKind &kind) {
    if (const auto *agent = std::get_if<kind::Agent>(&kind))
        return "the union of the " + std::to_string(agent->step.tools.size()) +
               " declared tool(s), held across at most " + std::to_string(agent->max_steps) +
               " step(s)";
    if (const auto *map_dyn = std::get_if<kind::MapDyn>(&kind))
        return "the producer's authority, plus one worker's \u2014 held by at most " +
               std::to_string(map_dyn->max_fanout) + " workers at once, which does not widen it";
    if (std::holds_alternative<kind::Route>(kind)) {
        std::size_t targets = 0;
        kind.for_each_child([&](NodeId) { ++targets; });
        return "union of the " + std::to_string(targets) + " branch(es) this " +
               std::string(kind.name()) + " can dispatch to";
    }
    return std::nullopt;
}

// The first template atom of the set, in set order, that no concrete atom of its domain and
// action clamps. The set is sorted by domain and action, so the atoms of one pair are adjacent.
const GrantAtom *unclamped_template(const GrantSet &set) {
    const auto &atoms = set.atoms();
    for (std::size_t start = 0; start < atoms.size();) {
        std::size_t end = start;
        bool concrete = false;
        const GrantAtom *first_template = nullptr;
        while (end < atoms.size() && atoms[end].domain == atoms[start].domain &&
               atoms[end].action == atoms[start].action) {
            if (atoms[end].is_template()) {
                if (!first_template)
                    first_template = &atoms[end];
            } else {
                concrete = true;
            }
            ++end;
        }
        if (first_template && !concrete)
            return first_template;
        start = end;
    }
    return nullptr;
}

} // namespace

expected<NodeMap<Envelope>, std::vector<Diagnostic>>
compute_envelopes(const Flow &flow, const std::vector<GrantSet> &inferred) {
    NodeMap<Envelope> envelopes;
    std::vector<Diagnostic> diagnostics;
    for (std::size_t index = 0; index < flow.nodes.size(); ++index) {
        const auto id = static_cast<NodeId>(index);
        const NodeKind &kind = flow.nodes[index].kind;
        auto text = envelope_text(kind);
        if (!text)
            continue;
        if (index >= inferred.size())
            throw FatalError("grant inference gives a set for every node");
        const GrantSet &grants = inferred[index];
        if (const GrantAtom *t = unclamped_template(grants)) {
            diagnostics.push_back(
                Diagnostic::at(flow, id, Severity::Error, DiagnosticCode::E0501,
                               "the authority envelope of " + std::string(kind.name()) + " " +
                                   node_id_text(id) + " cannot be bounded")
                    .with_note("`" + t->text() +
                               "` is resolved at run time, and the envelope has no concrete `" +
                               t->domain + ":" + t->action + "` atom to clamp it against")
                    .with_help("declare a concrete `" + t->domain + ":" + t->action +
                               ":\u2026` bound alongside the template, so the resolved value has "
                               "a ceiling to narrow to"));
            continue;
        }
        envelopes.emplace_hint(envelopes.end(), id,
                               Envelope{std::string(kind.name()), std::move(*text), grants});
    }
    if (!diagnostics.empty())
        return unexpected(std::move(diagnostics));
    return envelopes;
}

} // namespace qm
