// compile/resolve.cpp: reference resolution and the name suggestion.
#include "compile/resolve.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "compile/registry.h"
#include "core/text.h"
#include "core/unicode.h"
#include "ir/flow.h"

namespace qm {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the text into Unicode scalars, using REPLACEMENT wherever decode_utf8 yields no scalar.
// The loop relies on decode_utf8 moving `pos` forward on every call. Reserving the byte count is
// enough because each scalar takes at least one byte.
std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(decode_utf8(text, pos).value_or(REPLACEMENT));
    return out;
}

// Requirement texts parse the same every time; a flow repeats a few texts many times.
class RequirementCache {
public:
    // Looks the text up first and parses it only on a miss. Failures are cached too, so a bad
    // requirement repeated across a flow is parsed once and reported with the same error each
    // time. The returned reference stays valid as the map grows, because unordered_map insertion
    // never moves its elements; `bind` keeps a pointer into it.
    const expected<VersionReq, SemverError> &parse(const std::string &text) {
        auto it = cache_.find(text);
        if (it == cache_.end())
            it = cache_.emplace(text, VersionReq::parse(text)).first;
        return it->second;
    }

private:
    std::unordered_map<std::string, expected<VersionReq, SemverError>> cache_;
};

// Walks the references of one node and resolves each against its map.
class Resolver {
public:
    // Holds references only, so the flow and the registry must outlive the resolver.
    Resolver(const Flow &flow, const Registry &registry) : flow_(flow), registry_(registry) {}

    // Resolves one reference against `map`; reports into `out` and returns the binding when it
    // binds.
    template <class M>
    std::optional<Binding> bind(NodeId node, const Reference &ref, const ManifestMap<M> &map,
                                std::string_view kind) {
        const VersionReq *req = nullptr;
        // A pin that does not parse is reported as E0103 and the reference stops there: the name
        // is not looked up, so that reference gets no E0101.
        if (ref.version) {
            const auto &parsed = requirements_.parse(*ref.version);
            if (!parsed) {
                report(node, DiagnosticCode::E0103,
                       std::string(kind) + " `" + ref.name + "` pins " + qm::quoted(*ref.version) +
                           ", which is not a version requirement",
                       {parsed.error().message()},
                       {"use a semver requirement such as `^1.2`, `~2.0`, or `=1.4.2`"});
                return std::nullopt;
            }
            req = &*parsed;
        }
        const auto it = map.find(ref.name);
        if (it == map.end()) {
            // The suggestion, when there is one, comes before the generic help to register the
            // name.
            std::vector<std::string> helps;
            if (auto suggestion = suggest(ref.name, map, kind))
                helps.push_back("did you mean `" + *suggestion + "`?");
            helps.push_back("register a " + std::string(kind) + " under this name");
            report(node, DiagnosticCode::E0101,
                   "no " + std::string(kind) + " named `" + ref.name + "` is registered", {},
                   std::move(helps));
            return std::nullopt;
        }
        const auto &entries = it->second;
        const M *chosen = nullptr;
        // With no requirement the last registered entry is taken. With one, the entries are
        // scanned from the back and the first match wins, which is the last matching entry in the
        // list.
        if (req == nullptr) {
            chosen = &entries.back();
        } else {
            for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
                if (req->matches(e->version)) {
                    chosen = &*e;
                    break;
                }
            }
        }
        // A null `chosen` here means a requirement was given, so `*ref.version` is set. For
        // example, entries 1.0.0 and 1.2.0 under `^2` give the note "registered versions: 1.0.0,
        // 1.2.0".
        if (chosen == nullptr) {
            std::string versions;
            for (const auto &e : entries) {
                if (!versions.empty())
                    versions += ", ";
                versions += e.version.to_string();
            }
            report(node, DiagnosticCode::E0102,
                   std::string(kind) + " `" + ref.name + "` requires " + *ref.version +
                       ", but no registered version satisfies it",
                   {"registered versions: " + versions},
                   {"relax the requirement, or register a satisfying version"});
            return std::nullopt;
        }
        // The name is taken from the map's key, the name as registered. The requirement is kept as
        // the flow's text, not the parsed form.
        return Binding{it->first, ref.version, chosen->version};
    }

    // `bind`, sharing one binding between the references that bind the same way: the same
    // manifest entry reached through the same requirement text (or none).
    template <class M>
    OptionalBinding bind_shared(NodeId node, const Reference &ref, const ManifestMap<M> &map,
                                std::string_view kind) {
        // Every diagnostic still comes from `bind`. Sharing happens only for references that bind.
        // The key holds the map's address, so a reasoner and a checker with the same name and
        // version never share one binding. It also holds the requirement text, so `^1` and
        // `=1.0.0` stay separate even when both land on 1.0.0.
        auto bound = bind(node, ref, map, kind);
        if (!bound)
            return std::nullopt;
        auto &known = shared_[SharedKey{&map, bound->name, bound->requirement, bound->version}];
        // A key seen for the first time maps to a null pointer, which is filled with the first
        // binding made for that key.
        if (!known)
            known = std::make_shared<const Binding>(std::move(*bound));
        return OptionalBinding(known);
    }

    // Fallbacks and tools go through plain `bind` and are appended one by one. Those that fail are
    // left out of the vectors, and their errors are still recorded. Node kinds not tested below
    // bind nothing and leave `res` empty.
    void resolve_node(NodeId id, const Node &node, Resolution &out) {
        NodeResolution res;
        const auto step_refs = [&](const Step &step) {
            res.reasoner = bind_shared(id, step.reasoner, registry_.reasoners, "reasoner");
            for (const auto &fallback : step.fallbacks) {
                if (auto b = bind(id, fallback, registry_.reasoners, "reasoner"))
                    res.fallbacks.push_back(std::move(*b));
            }
            for (const auto &tool : step.tools) {
                if (auto b = bind(id, tool, registry_.tools, "tool"))
                    res.tools.push_back(std::move(*b));
            }
            res.check = bind_shared(id, step.check, registry_.checkers, "checker");
        };
        const auto &kind = node.kind;
        if (const auto *step = std::get_if<Step>(&kind)) {
            step_refs(*step);
        } else if (const auto *route = std::get_if<kind::Route>(&kind)) {
            res.reasoner = bind_shared(id, route->router, registry_.reasoners, "reasoner");
        } else if (const auto *repair = std::get_if<kind::Repair>(&kind)) {
            res.check = bind_shared(id, repair->verifier, registry_.checkers, "checker");
        } else if (const auto *gate = std::get_if<kind::Gate>(&kind)) {
            res.policy = bind_shared(id, gate->policy, registry_.policies, "policy");
            // The signature test runs only when the policy bound, because it needs the chosen
            // version.
            if (res.policy)
                check_signature(id, *res.policy);
        } else if (const auto *sub = std::get_if<kind::Sub>(&kind)) {
            res.flow = bind_shared(id, sub->flow, registry_.flows, "flow");
        } else if (const auto *agent = std::get_if<kind::Agent>(&kind)) {
            step_refs(agent->step);
            res.stop = bind_shared(id, agent->stop, registry_.checkers, "checker");
        } else if (const auto *race = std::get_if<kind::Race>(&kind)) {
            res.check = bind_shared(id, race->accept, registry_.checkers, "checker");
        } else if (const auto *loop = std::get_if<kind::Loop>(&kind)) {
            res.check = bind_shared(id, loop->cond, registry_.checkers, "checker");
        }
        // `resolve_references` visits ids in ascending order, so the end is the right hint. A node
        // all of whose references failed stays empty and gets no entry.
        if (!res.empty())
            out.emplace_hint(out.end(), id, std::move(res));
    }

    // Moves the list out, so a second call returns whatever is left in the moved-from vector.
    std::vector<Diagnostic> take_diagnostics() { return std::move(diagnostics_); }

private:
    // closest_name over the map's names, computed once per unknown name and kind.
    template <class Map>
    const std::optional<std::string> &suggest(const std::string &name, const Map &map,
                                              std::string_view kind) {
        // The key is the kind, a NUL byte, then the name, so the same unknown name under another
        // kind is suggested from that kind's own candidates.
        std::string key(kind);
        key.push_back('\0');
        key += name;
        auto it = suggestions_.find(key);
        if (it == suggestions_.end())
            it = suggestions_.emplace(std::move(key), closest_name_in(name, map)).first;
        return it->second;
    }

    // Silent when `manifest_of` finds no manifest, and when a person signs the policy's approvals.
    void check_signature(NodeId id, const Binding &policy) {
        const auto *manifest =
            Registry::manifest_of(registry_.policies, policy.name, policy.version);
        if (manifest == nullptr || manifest->signed_by_person)
            return;
        report(id, DiagnosticCode::E0105,
               "gate " + node_id_text(id) + " escalates on policy `" + policy.name +
                   "`, whose approvals no person signs",
               {"a gate is the only node where authority may widen, and the engine "
                "permits that only against a human identity"},
               {"name a policy whose approvals are signed by a person, or express the decision "
                "as a `route` on a checker's evidence, which needs no widening"});
    }

    // Every diagnostic this resolver raises is an error placed at the node through
    // `Diagnostic::at`.
    void report(NodeId id, DiagnosticCode code, std::string message, std::vector<std::string> notes,
                std::vector<std::string> helps) {
        auto d = Diagnostic::at(flow_, id, Severity::Error, code, std::move(message));
        d.notes = std::move(notes);
        d.helps = std::move(helps);
        diagnostics_.push_back(std::move(d));
    }

    const Flow &flow_;
    const Registry &registry_;
    RequirementCache requirements_;
    std::unordered_map<std::string, std::optional<std::string>> suggestions_;
    // The map bound in, the name, the requirement and the version: one binding each.
    using SharedKey = std::tuple<const void *, std::string, std::optional<std::string>, Version>;
    // Ordered by the tuple, so lookups compare the map address, then the name, the requirement and
    // the version.
    std::map<SharedKey, std::shared_ptr<const Binding>> shared_;
    std::vector<Diagnostic> diagnostics_;
};

} // namespace

// True when every reference of a node failed, as well as when the node names nothing.
bool NodeResolution::empty() const {
    return !reasoner && fallbacks.empty() && tools.empty() && !check && !flow && !policy && !stop;
}

const NodeResolution *resolution_of(const Resolution &resolution, NodeId id) {
    const auto it = resolution.find(id);
    return it == resolution.end() ? nullptr : &it->second;
}

// Every node in the arena is resolved, reachable or not. When any diagnostic is raised the partial
// resolution is dropped and only the diagnostics are returned.
expected<Resolution, std::vector<Diagnostic>> resolve_references(const Flow &flow,
                                                                 const Registry &registry) {
    Resolver resolver(flow, registry);
    Resolution resolution;
    // One entry per node that names anything; counted first, as an entry is large.
    const auto binds = [](const Node &node) {
        return std::visit(
            [](const auto &k) {
                using K = std::decay_t<decltype(k)>;
                return std::is_same_v<K, Step> || std::is_same_v<K, kind::Route> ||
                       std::is_same_v<K, kind::Repair> || std::is_same_v<K, kind::Gate> ||
                       std::is_same_v<K, kind::Sub> || std::is_same_v<K, kind::Agent> ||
                       std::is_same_v<K, kind::Race> || std::is_same_v<K, kind::Loop>;
            },
            node.kind);
    };
    // Counts the nodes whose kind can bind before reserving, which keeps the large entries from
    // being reallocated.
    resolution.reserve(
        static_cast<std::size_t>(std::count_if(flow.nodes.begin(), flow.nodes.end(), binds)),
        flow.nodes.size());
    for (std::size_t i = 0; i < flow.nodes.size(); ++i)
        resolver.resolve_node(static_cast<NodeId>(i), flow.nodes[i], resolution);
    auto diagnostics = resolver.take_diagnostics();
    if (!diagnostics.empty())
        return unexpected(std::move(diagnostics));
    return resolution;
}

// Runs the two-row Levenshtein table: `prev` is row i-1 and `cur` is row i, swapped after each
// row, so `prev` holds the last row at the end. For example, "kitten" against "sitting" gives 3.
// An empty `a` returns the scalar count of `b`.
std::size_t edit_distance(std::string_view a_text, std::string_view b_text) {
    const auto a = scalars(a_text);
    const auto b = scalars(b_text);
    std::vector<std::size_t> prev(b.size() + 1);
    std::vector<std::size_t> cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::optional<std::string> closest_name(std::string_view name,
                                        const std::vector<std::string_view> &candidates) {
    // Measured in bytes, not scalars: sizes 0–2 give a limit of 1, 3–5 give 1, 6–8 give 2, and 9
    // or more give 3.
    const std::size_t limit = name.size() < 3 ? 1 : std::min<std::size_t>(name.size() / 3, 3);
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const auto candidate : candidates) {
        const std::size_t distance = edit_distance(name, candidate);
        if (distance > limit)
            continue;
        // Comparisons are strict, so among candidates of equal distance and equal length the first
        // one given is kept.
        if (!best || distance < best_distance ||
            (distance == best_distance && candidate.size() < best->size())) {
            best = candidate;
            best_distance = distance;
        }
    }
    if (!best)
        return std::nullopt;
    return std::string(*best);
}

} // namespace qm
