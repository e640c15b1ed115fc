// compile/report.cpp: building the plan report and writing its text and JSON forms.
#include "compile/report.h"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <limits>

#include "compile/cost.h"
#include "compile/determinism.h"
#include "compile/isolation.h"
#include "compile/registry.h"
#include "core/json.h"
#include "ir/flow.h"

namespace qm {
namespace {

constexpr std::string_view EM_DASH = "\u2014";
constexpr std::string_view PARALLEL = "\u2225";
constexpr std::string_view ELLIPSIS = "\u2026";

std::vector<std::string> atom_texts(const GrantSet &set) {
    std::vector<std::string> out;
    out.reserve(set.size());
    for (const GrantAtom &atom : set)
        out.push_back(atom.text());
    return out;
}

void append_joined(std::string &out, const std::vector<std::string> &items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += items[i];
    }
}

void write_figures(json::Writer &w, const std::optional<CostFigures> &figures) {
    if (!figures) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("tokens");
    w.number(figures->tokens);
    w.key("usd");
    w.string(figures->usd);
    w.key("calls");
    w.number(figures->calls);
    w.end_object();
}

void write_optional(json::Writer &w, const std::optional<std::string> &text) {
    if (text)
        w.string(*text);
    else
        w.null();
}

void write_strings(json::Writer &w, const std::vector<std::string> &texts) {
    w.begin_array();
    for (const auto &text : texts)
        w.string(text);
    w.end_array();
}

void write_report(json::Writer &w, const PlanReport &r) {
    w.begin_object();
    w.key("flow");
    w.string(r.flow);
    w.key("digest");
    w.string(r.digest);
    w.key("nodes");
    w.number(r.nodes);

    w.key("grants");
    w.begin_array();
    for (const NodeRow &row : r.grants) {
        w.begin_object();
        w.key("node");
        w.number(row.node);
        w.key("depth");
        w.number(row.depth);
        w.key("kind");
        w.string(row.kind);
        w.key("span");
        write_optional(w, row.span);
        w.key("grants");
        write_strings(w, row.grants);
        w.key("cap");
        if (row.cap)
            write_strings(w, *row.cap);
        else
            w.null();
        w.key("envelope");
        write_optional(w, row.envelope);
        w.key("cost");
        write_figures(w, row.cost);
        if (row.unlisted_grants > 0) {
            w.key("unlisted_grants");
            w.number(row.unlisted_grants);
        }
        if (row.unlisted_cap > 0) {
            w.key("unlisted_cap");
            w.number(row.unlisted_cap);
        }
        w.end_object();
    }
    w.end_array();

    w.key("disjointness");
    w.begin_array();
    for (const DisjointnessRow &row : r.disjointness) {
        w.begin_object();
        w.key("node");
        w.number(row.node);
        w.key("branches");
        w.begin_array();
        for (NodeId branch : row.branches)
            w.number(branch);
        w.end_array();
        w.key("proved");
        w.begin_array();
        std::size_t listed = 0;
        row.proved.for_each([&](const ProvedPairs::Pair &pair) {
            w.begin_array();
            w.number(pair.first);
            w.number(pair.second);
            w.end_array();
            return ++listed < MAX_LISTED_PAIRS;
        });
        w.end_array();
        if (const std::uint64_t unlisted = row.proved.size() - listed; unlisted > 0) {
            w.key("unlisted");
            w.number(unlisted);
        }
        w.end_object();
    }
    w.end_array();

    w.key("escalations");
    w.begin_array();
    for (const EscalationRow &row : r.escalations) {
        w.begin_object();
        w.key("node");
        w.number(row.node);
        w.key("to");
        write_strings(w, row.to);
        w.end_object();
    }
    w.end_array();

    w.key("cost");
    w.begin_object();
    w.key("ceiling");
    write_figures(w, r.cost.ceiling);
    w.key("heaviest");
    if (r.cost.heaviest) {
        w.begin_array();
        w.number(r.cost.heaviest->first);
        write_figures(w, r.cost.heaviest->second);
        w.end_array();
    } else {
        w.null();
    }
    w.key("unbounded");
    write_strings(w, r.cost.unbounded);
    w.key("fully_priced");
    w.boolean(r.cost.fully_priced);
    w.end_object();

    w.key("conformance");
    w.begin_array();
    for (const ConformanceRow &row : r.conformance) {
        w.begin_object();
        w.key("profile");
        w.string(row.profile);
        w.key("demands");
        w.string(row.demands);
        w.key("met");
        w.boolean(row.met);
        w.key("detail");
        write_optional(w, row.detail);
        w.end_object();
    }
    w.end_array();

    w.key("determinism");
    w.begin_array();
    for (const DeterminismRow &row : r.determinism) {
        w.begin_object();
        w.key("node");
        w.number(row.node);
        w.key("source");
        w.string(row.source);
        w.key("detail");
        w.string(row.detail);
        w.key("journalled");
        w.boolean(row.journalled);
        w.end_object();
    }
    w.end_array();

    w.key("isolation");
    w.begin_object();
    w.key("tools");
    w.begin_object();
    for (const auto &[tool, tier] : r.isolation.tools) {
        w.key(tool);
        w.string(tier);
    }
    w.end_object();
    w.key("weakest");
    write_optional(w, r.isolation.weakest);
    w.key("virtualising");
    w.boolean(r.isolation.virtualising);
    w.key("pinned_to_a_host");
    w.boolean(r.isolation.pinned_to_a_host);
    w.end_object();

    w.key("warnings");
    write_strings(w, r.warnings);

    w.key("registry");
    w.begin_object();
    for (const auto &[kind, count] : r.registry) {
        w.key(kind);
        w.number(count);
    }
    w.end_object();

    w.end_object();
}

} // namespace

CostFigures CostFigures::of(const CostBound &bound) {
    return CostFigures{bound.tokens, bound.usd.to_string(), bound.calls};
}

std::optional<IsolationTier> weakest_tier(const std::map<std::string, IsolationTier> &tools) {
    std::optional<IsolationTier> weakest;
    for (const auto &[name, tier] : tools) {
        if (!weakest || tier < *weakest)
            weakest = tier;
    }
    return weakest;
}

bool all_virtualising(const std::map<std::string, IsolationTier> &tools) {
    const auto weakest = weakest_tier(tools);
    return !weakest || is_virtualising(*weakest);
}

std::vector<std::optional<std::uint64_t>> node_depths(const Flow &flow) {
    std::vector<std::optional<std::uint64_t>> depths(flow.nodes.size());
    if (flow.root >= flow.nodes.size())
        return depths;
    // Breadth first: a node is first reached along one of its shortest paths.
    std::deque<NodeId> queue{flow.root};
    depths[flow.root] = 0;
    while (!queue.empty()) {
        const NodeId id = queue.front();
        queue.pop_front();
        const std::uint64_t next = *depths[id] + 1;
        flow.nodes[id].kind.for_each_child([&](NodeId child) {
            if (child < depths.size() && !depths[child]) {
                depths[child] = next;
                queue.push_back(child);
            }
        });
    }
    return depths;
}

namespace {

// What one row shows of the plan's per-node maps, found by the caller.
struct RowParts {
    const GrantSet *cap = nullptr;
    const Envelope *envelope = nullptr;
    const CostBound *cost = nullptr;
};

// The texts of a set's atoms while `room` lasts (taking from it); otherwise none, and the count
// of the atoms in `unlisted`.
std::vector<std::string> listed_texts(const GrantSet &set, std::uint64_t &room,
                                      std::uint64_t &unlisted) {
    if (set.size() > room) {
        unlisted = set.size();
        return {};
    }
    room -= set.size();
    return atom_texts(set);
}

NodeRow make_row(const Flow &flow, const std::vector<std::optional<std::uint64_t>> &depths,
                 const Plan &plan, NodeId id, const RowParts &parts, std::uint64_t &room) {
    const Node &node = flow.nodes[id];
    NodeRow row;
    row.node = id;
    row.depth = id < depths.size() && depths[id] ? *depths[id] : 0;
    row.kind = std::string(node.kind.name());
    if (node.span)
        row.span = span_fmt(*node.span);
    if (id < plan.inferred.size())
        row.grants = listed_texts(plan.inferred[id], room, row.unlisted_grants);
    if (parts.cap)
        row.cap = listed_texts(*parts.cap, room, row.unlisted_cap);
    if (parts.envelope)
        row.envelope = parts.envelope->text;
    if (parts.cost)
        row.cost = CostFigures::of(*parts.cost);
    return row;
}

// The entries of a map keyed by node id, laid out by id for the arena's nodes.
template <class Map>
std::vector<const typename Map::mapped_type *> by_node(const Map &map, std::size_t size) {
    using V = typename Map::mapped_type;
    std::vector<const V *> out(size, nullptr);
    for (const auto &[id, value] : map) {
        if (id < size)
            out[id] = &value;
    }
    return out;
}

} // namespace

std::optional<NodeRow> node_row(const Flow &flow,
                                const std::vector<std::optional<std::uint64_t>> &depths,
                                const Plan &plan, NodeId id) {
    if (id >= flow.nodes.size())
        return std::nullopt;
    RowParts parts;
    if (const auto it = plan.attenuation.caps.find(id); it != plan.attenuation.caps.end())
        parts.cap = &it->second;
    if (const auto it = plan.envelopes.find(id); it != plan.envelopes.end())
        parts.envelope = &it->second;
    if (const auto it = plan.cost.nodes.find(id); it != plan.cost.nodes.end())
        parts.cost = &it->second;
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
    return make_row(flow, depths, plan, id, parts, room);
}

PlanReport PlanReport::new_(const Flow &flow, const Plan &plan, const Registry &registry,
                            std::uint64_t max_listed_atoms) {
    PlanReport r;
    r.flow = plan.flow;
    r.digest = plan.digest.to_hex();
    r.nodes = flow.nodes.size();

    // The rows, with the plan's per-node maps laid out by id once rather than searched per row.
    const auto depths = node_depths(flow);
    const auto order = flow.preorder();
    const std::size_t size = flow.nodes.size();
    const auto caps = by_node(plan.attenuation.caps, size);
    const auto envelopes = by_node(plan.envelopes, size);
    const auto costs = by_node(plan.cost.nodes, size);
    r.grants.reserve(order.size());
    std::uint64_t room =
        std::max<std::uint64_t>(max_listed_atoms, MAX_LISTED_ATOMS_PER_ROW * order.size());
    for (NodeId id : order) {
        if (id < size)
            r.grants.push_back(make_row(flow, depths, plan, id,
                                        RowParts{caps[id], envelopes[id], costs[id]}, room));
    }

    for (const DisjointnessProof &proof : plan.disjointness)
        r.disjointness.push_back(DisjointnessRow{proof.node, proof.branches, proof.proved});
    for (const Escalation &escalation : plan.attenuation.escalations)
        r.escalations.push_back(EscalationRow{escalation.gate, atom_texts(escalation.atoms)});

    const CostAnalysis &cost = plan.cost;
    if (cost.ceiling)
        r.cost.ceiling = CostFigures::of(*cost.ceiling);
    if (const auto heaviest = heaviest_step(cost))
        r.cost.heaviest.emplace(heaviest->first, CostFigures::of(heaviest->second));
    for (const auto &[reason, node] : cost.unbounded)
        r.cost.unbounded.push_back(fmt::format("node {}: {}", node, to_string(reason)));
    r.cost.fully_priced = plan.pricing.unpriced.empty();

    for (const ConformanceRequirement &req : plan.conformance.requirements)
        r.conformance.push_back(
            ConformanceRow{profile_fmt(req.profile), req.demand, req.met, req.detail});
    for (const NondeterministicInput &input : plan.nondeterministic)
        r.determinism.push_back(DeterminismRow{input.node, std::string(source_name(input.source)),
                                               input.detail, input.journalled});

    // The rows show the tier of each name's binding that came last; the weakest tier, and with
    // it the virtualising and pinned verdicts, is taken over every bound version as well, so
    // that an earlier binding of a name in a weaker tier is not hidden by a later one (the
    // conformance pass judges Profile C over the same set).
    const auto &tools = plan.isolation.tools;
    for (const auto &[name, tier] : tools)
        r.isolation.tools.emplace_hint(r.isolation.tools.end(), name,
                                       std::string(display_text(tier)));
    auto weakest = weakest_tier(tools);
    if (const auto bound = weakest_bound_tier(plan.isolation);
        bound && (!weakest || *bound < *weakest))
        weakest = bound;
    if (weakest)
        r.isolation.weakest = std::string(display_text(*weakest));
    r.isolation.virtualising = !weakest || is_virtualising(*weakest);
    r.isolation.pinned_to_a_host = weakest == IsolationTier::InProcess;

    r.warnings.reserve(plan.warnings.size());
    for (const Diagnostic &warning : plan.warnings)
        r.warnings.push_back(warning.fmt());

    r.registry = {{"checkers", registry.checkers.size()},
                  {"flows", registry.flows.size()},
                  {"policies", registry.policies.size()},
                  {"reasoners", registry.reasoners.size()},
                  {"tools", registry.tools.size()}};
    return r;
}

std::string PlanReport::to_text() const {
    std::string out;
    out.reserve(1024 + 96 * grants.size());
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    auto section = [&](std::string_view title) {
        out += '\n';
        line(title);
    };

    line(fmt::format("flow {} ({} nodes)", flow, nodes));
    line(fmt::format("  digest {}", digest));
    {
        std::vector<std::string> counts;
        for (const auto &[kind, count] : registry)
            counts.push_back(fmt::format("{} {}", count, kind));
        std::string text = "  registry ";
        append_joined(text, counts);
        line(text);
    }

    section("grant tree");
    for (const NodeRow &row : grants) {
        // Two spaces per level, one level more than the depth, up to MAX_INDENTED_DEPTH; deeper
        // rows stay at that indent and show their depth.
        const bool deep = row.depth > MAX_INDENTED_DEPTH;
        const std::string indent(2 * (std::min(row.depth, MAX_INDENTED_DEPTH) + 1), ' ');
        std::string text =
            deep ? fmt::format("{}[{}] #{} {} {} ", indent, row.depth, row.node, row.kind, EM_DASH)
                 : fmt::format("{}#{} {} {} ", indent, row.node, row.kind, EM_DASH);
        if (row.unlisted_grants > 0)
            text += fmt::format("{} atom(s), not listed", row.unlisted_grants);
        else if (row.grants.empty())
            text += "nothing";
        else
            append_joined(text, row.grants);
        line(text);
        if (row.cap) {
            text = indent + "  capped at ";
            if (row.unlisted_cap > 0)
                text += fmt::format("{} atom(s), not listed", row.unlisted_cap);
            else
                append_joined(text, *row.cap);
            line(text);
        }
        if (row.envelope)
            line(fmt::format("{}  envelope: {}", indent, *row.envelope));
        if (row.span)
            line(fmt::format("{}  at {}", indent, *row.span));
    }

    section("disjointness");
    if (disjointness.empty())
        line("  no concurrent node, so nothing to prove");
    for (const DisjointnessRow &row : disjointness) {
        line(fmt::format("  #{} over {} branch(es): {} pair(s) proved unable to interfere",
                         row.node, row.branches.size(), row.proved.size()));
        std::size_t listed = 0;
        row.proved.for_each([&](const ProvedPairs::Pair &pair) {
            line(fmt::format("    #{} {} #{}", pair.first, PARALLEL, pair.second));
            return ++listed < MAX_LISTED_PAIRS;
        });
        if (const std::uint64_t unlisted = row.proved.size() - listed; unlisted > 0)
            line(fmt::format("    {} {} more pair(s)", ELLIPSIS, unlisted));
    }

    section("escalation");
    if (escalations.empty())
        line("  none: no node in this flow may widen authority");
    for (const EscalationRow &row : escalations) {
        std::string text = fmt::format("  gate #{} may widen to ", row.node);
        append_joined(text, row.to);
        line(text);
    }

    section("cost");
    if (cost.ceiling)
        line(fmt::format("  at most {} tokens, ${}, in {} call(s)", cost.ceiling->tokens,
                         cost.ceiling->usd, cost.ceiling->calls));
    else
        line("  unbounded");
    if (cost.heaviest)
        line(fmt::format("  heaviest step #{}: {} tokens, ${}", cost.heaviest->first,
                         cost.heaviest->second.tokens, cost.heaviest->second.usd));
    for (const std::string &reason : cost.unbounded)
        line(fmt::format("  unbounded: {}", reason));
    if (!cost.fully_priced)
        line("  not every reasoner declares a price");

    section("conformance");
    if (conformance.empty())
        line("  no profile claimed");
    for (const ConformanceRow &row : conformance) {
        line(fmt::format("  {} {} {}: {}", row.profile, EM_DASH, row.demands,
                         row.met ? "met" : "NOT MET"));
        if (row.detail)
            line(fmt::format("    {}", *row.detail));
    }

    section("determinism");
    if (determinism.empty())
        line("  no nondeterministic input");
    for (const DeterminismRow &row : determinism)
        line(fmt::format("  #{} {} {} {} {}", row.node, row.source, row.detail, EM_DASH,
                         row.journalled ? "journalled" : "NOT journalled"));

    section("isolation");
    for (const auto &[tool, tier] : isolation.tools)
        line(fmt::format("  {} runs {}", tool, tier));
    if (isolation.weakest)
        line(fmt::format("  weakest tier: {}{}", *isolation.weakest,
                         isolation.virtualising ? " (virtualising, so Profile C is reachable)"
                                                : " (not virtualising)"));
    if (isolation.pinned_to_a_host)
        line("  pinned to this host: an in-process tool cannot run on a native worker");
    else
        line("  portable: no tool pins this flow to its host");

    if (!warnings.empty()) {
        section("warnings");
        for (const std::string &warning : warnings)
            line(fmt::format("  {}", warning));
    }
    return out;
}

std::string PlanReport::to_json() const {
    std::string out;
    // About what a row takes, so that the text is not copied again and again as it grows.
    out.reserve(1024 + 320 * grants.size());
    json::Writer writer(out);
    write_report(writer, *this);
    if (writer.error())
        return R"({"error":"a text of the report is not valid UTF-8"})";
    return out;
}

std::string render_report(const Plan &plan, const Flow &flow, const Registry &registry, bool json) {
    const PlanReport report = PlanReport::new_(flow, plan, registry);
    return json ? report.to_json() : report.to_text();
}

} // namespace qm
