// compile/report.h: the plan report: what a compile proved about a flow, gathered into rows and
// rendered as text for people or as JSON for tools.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compile/plan.h"
#include "core/isolation.h"
#include "ir/node.h"

namespace qm {

struct Flow;
struct Registry;

// The most proved pairs one concurrent node lists, in the text and in the JSON; the pairs past
// it are counted ("… {} more pair(s)", JSON "unlisted"). A node lists every pair of its branches,
// so without a bound a par naming one step two thousand times (a file of a few kilobytes) would
// list two million of them.
inline constexpr std::size_t MAX_LISTED_PAIRS = 256;

// The atoms the grant tree lists in all, inferred sets and caps together: the larger of this and
// MAX_LISTED_ATOMS_PER_ROW per row. A row whose list would pass it shows the count of its atoms
// instead ("— 1000 atom(s), not listed"; JSON "unlisted_grants", "unlisted_cap"). A cap is listed
// on every row under it, so a chain of ten thousand nodes under a cap of a thousand atoms (a file
// of a megabyte) would otherwise list ten million atoms.
inline constexpr std::uint64_t MAX_LISTED_ATOMS = std::uint64_t{1} << 19;
inline constexpr std::uint64_t MAX_LISTED_ATOMS_PER_ROW = 32;

// Rows deeper than this are indented as at this depth, with their depth written before the node
// id ("[1234] #5 seq — …"), so that a long chain does not make the grant tree quadratic.
inline constexpr std::uint64_t MAX_INDENTED_DEPTH = 32;

// A worst-case cost as the report shows it; `usd` is the decimal's text with its full scale.
struct CostFigures {
    std::uint64_t tokens = 0;
    std::string usd;
    std::uint32_t calls = 0;

    static CostFigures of(const CostBound &bound);
    bool operator==(const CostFigures &) const = default;
};

// One node reachable from the root.
struct NodeRow {
    NodeId node = 0;
    std::uint64_t depth = 0; // the shortest distance from the root
    std::string kind;
    std::optional<std::string> span;
    std::vector<std::string> grants; // the inferred atoms' texts, in set order
    std::optional<std::vector<std::string>> cap;
    std::optional<std::string> envelope;
    std::optional<CostFigures> cost; // one run of the node
    // Past the report's budget of listed atoms (MAX_LISTED_ATOMS): how many atoms `grants` and
    // `cap` hold that are counted rather than listed (0: listed in full).
    std::uint64_t unlisted_grants = 0;
    std::uint64_t unlisted_cap = 0;

    bool operator==(const NodeRow &) const = default;
};

struct DisjointnessRow {
    NodeId node = 0;
    std::vector<NodeId> branches;
    ProvedPairs proved;

    bool operator==(const DisjointnessRow &) const = default;
};

struct EscalationRow {
    NodeId node = 0;             // the gate
    std::vector<std::string> to; // the atoms it may widen to

    bool operator==(const EscalationRow &) const = default;
};

struct CostSummary {
    std::optional<CostFigures> ceiling;
    std::optional<std::pair<NodeId, CostFigures>> heaviest;
    std::vector<std::string> unbounded; // "node {}: {}"
    bool fully_priced = true;

    bool operator==(const CostSummary &) const = default;
};

struct ConformanceRow {
    std::string profile; // "Profile A"
    std::string demands; // the one demand
    bool met = false;
    std::optional<std::string> detail;

    bool operator==(const ConformanceRow &) const = default;
};

struct DeterminismRow {
    NodeId node = 0;
    std::string source; // "a model call", ...
    std::string detail;
    bool journalled = false;

    bool operator==(const DeterminismRow &) const = default;
};

struct IsolationSummary {
    std::map<std::string, std::string> tools; // tool name to tier name, in name order
    std::optional<std::string> weakest;
    bool virtualising = true;
    bool pinned_to_a_host = false;

    bool operator==(const IsolationSummary &) const = default;
};

// Everything the report shows, copied out of the plan, the flow and the registry.
struct PlanReport {
    std::string flow;
    std::string digest; // 64 lower-case hex digits
    std::uint64_t nodes = 0;
    std::vector<NodeRow> grants; // in preorder
    std::vector<DisjointnessRow> disjointness;
    std::vector<EscalationRow> escalations;
    CostSummary cost;
    std::vector<ConformanceRow> conformance;
    std::vector<DeterminismRow> determinism;
    IsolationSummary isolation;
    std::vector<std::string> warnings;             // diagnostic text forms
    std::map<std::string, std::uint64_t> registry; // kind to its number of distinct names

    // The report of `plan`, compiled from `flow`; the registry gives only its five counts. The
    // grant tree lists at most the larger of `max_listed_atoms` and MAX_LISTED_ATOMS_PER_ROW per
    // row.
    static PlanReport new_(const Flow &flow, const Plan &plan, const Registry &registry,
                           std::uint64_t max_listed_atoms = MAX_LISTED_ATOMS);

    // The text form: sections of lines, each line ending with "\n".
    std::string to_text() const;
    // The JSON form, indented by two spaces per level, without a final newline. A text that is
    // not UTF-8 cannot be written as JSON: the result is then the one-line object
    // {"error":"..."} holding the reason.
    std::string to_json() const;

    bool operator==(const PlanReport &) const = default;
};

// Renders the report of `plan` (compiled from `flow`) as text, or as JSON when `json` is set.
// Reads nothing but its arguments: the same inputs always give the same bytes.
std::string render_report(const Plan &plan, const Flow &flow, const Registry &registry, bool json);

// The shortest distance of every node reachable from the root, by node id (absent for the
// others), found breadth first so that shared nodes are expanded once.
std::vector<std::optional<std::uint64_t>> node_depths(const Flow &flow);

// The row of node `id`, or none for an id outside the arena.
std::optional<NodeRow> node_row(const Flow &flow,
                                const std::vector<std::optional<std::uint64_t>> &depths,
                                const Plan &plan, NodeId id);

// The weakest tier among the map's tools; none for an empty map.
std::optional<IsolationTier> weakest_tier(const std::map<std::string, IsolationTier> &tools);
// True for an empty map, else whether its weakest tier virtualises (wasm or microvm).
bool all_virtualising(const std::map<std::string, IsolationTier> &tools);

} // namespace qm
