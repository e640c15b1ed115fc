// compile/par.cpp: parallel disjointness, with a conservative index that spares the full proof
// for pairs of branches that cannot possibly touch a common resource.
#include "compile/par.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <string_view>
#include <unordered_map>

#include "grant/cover_index.h"
#include "grant/pattern.h"
#include "grant/proof.h"
#include "ir/flow.h"

namespace qm {
namespace {

// Above this many children, pairs go through the index first.
constexpr std::size_t INDEX_FROM = 4;

// Pairs (i, j), i < j, of child positions, packed as i << 32 | j.
using PairKey = std::uint64_t;

PairKey pair_key(std::size_t i, std::size_t j) {
    if (i > j)
        std::swap(i, j);
    return static_cast<PairKey>(i) << 32 | static_cast<PairKey>(j);
}

// Which pairs of branches may interfere, by a test that never misses a pair the disjointness
// proof would reject (it may name pairs the proof then accepts).
//
// Two atoms of different branches can only conflict when they share a domain and one of them
// mutates. Within a domain, a decidable pattern is summed up by its literal prefix: its segments
// up to the first `*` or `**`. Patterns that overlap name a common resource, whose leading
// segments equal both literal prefixes, so one prefix is a prefix of the other. An undecidable
// pattern is compared by the proof with every atom of its domain, so here it stands for the
// whole domain.
class InterferenceIndex {
public:
    explicit InterferenceIndex(const std::vector<const GrantSet *> &branches)
        : branches_(branches) {
        for (std::size_t b = 0; b < branches.size(); ++b)
            for (const GrantAtom &atom : *branches[b])
                insert(b, atom);
    }

    // The candidate pairs, sorted, without repeats; nothing once more than `max_found` pairs
    // (repeats included) have been found.
    std::optional<std::vector<PairKey>> candidates(std::size_t max_found) {
        for (std::size_t b = 0; b < branches_.size(); ++b) {
            for (const GrantAtom &atom : *branches_[b]) {
                collect(b, atom);
                if (found_.size() > max_found)
                    return std::nullopt;
            }
            // Repeats are dropped as they pile up, so that the bound counts distinct pairs
            // (within a factor of two).
            if (found_.size() > 2 * distinct_ + 1024) {
                std::sort(found_.begin(), found_.end());
                found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
                distinct_ = found_.size();
            }
        }
        std::sort(found_.begin(), found_.end());
        found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
        return std::move(found_);
    }

private:
    struct Branches {
        std::vector<std::uint32_t> all;     // branches with an atom here
        std::vector<std::uint32_t> writers; // branches with a mutating atom here
        void add(std::size_t branch, bool writes) {
            const auto b = static_cast<std::uint32_t>(branch);
            if (all.empty() || all.back() != b)
                all.push_back(b);
            if (writes && (writers.empty() || writers.back() != b))
                writers.push_back(b);
        }
    };
    struct Domain {
        std::size_t root = 0;
        Branches any; // every branch with an atom of the domain
    };

    // Calls `at(node)` for each trie node on the atom's literal prefix, the root first; returns
    // false (calling nothing) when the pattern is undecidable. With `create`, missing nodes are
    // made; otherwise the walk stops at the first missing one.
    template <class F> bool walk(Domain &domain, const GrantAtom &atom, bool create, F &&at) {
        detail::SplitPattern split(atom.resource);
        if (!split.decidable())
            return false;
        std::size_t node = domain.root;
        at(node);
        for (const detail::SegmentView &segment : split.segments()) {
            if (segment.kind != Segment::Kind::Literal)
                break;
            const detail::ChildKey key{node, segment.text};
            auto child = children_.find(key);
            if (child == children_.end()) {
                if (!create)
                    break;
                child = children_.emplace(key, nodes_.size()).first;
                nodes_.emplace_back();
            }
            node = child->second;
            at(node);
        }
        return true;
    }

    // Records an atom at the end of its literal prefix (the segment texts are borrowed from the
    // atom, which outlives the index).
    void insert(std::size_t branch, const GrantAtom &atom) {
        auto slot = domains_.find(atom.domain);
        if (slot == domains_.end()) {
            slot = domains_.emplace(atom.domain, Domain{nodes_.size(), {}}).first;
            nodes_.emplace_back();
        }
        Domain &domain = slot->second;
        const bool writes = is_mutating_action(atom.action);
        domain.any.add(branch, writes);
        std::size_t end = 0;
        if (walk(domain, atom, true, [&](std::size_t node) { end = node; }))
            nodes_[end].add(branch, writes);
    }

    void pair_with(std::size_t branch, const std::vector<std::uint32_t> &others) {
        for (const std::uint32_t other : others)
            if (other != branch)
                found_.push_back(pair_key(branch, other));
    }

    // Pairs the atom's branch with every branch holding a possibly conflicting atom whose
    // prefix is a prefix of this atom's. The other direction (this prefix a prefix of the
    // other's) is found from the other atom; an undecidable atom pairs with its whole domain, so
    // decidable atoms need not look for undecidable ones.
    void collect(std::size_t branch, const GrantAtom &atom) {
        Domain &domain = domains_.find(atom.domain)->second;
        const bool writes = is_mutating_action(atom.action);
        const auto partners = [&](const Branches &at) -> const std::vector<std::uint32_t> & {
            return writes ? at.all : at.writers;
        };
        if (!walk(domain, atom, false,
                  [&](std::size_t node) { pair_with(branch, partners(nodes_[node])); }))
            pair_with(branch, partners(domain.any));
    }

    const std::vector<const GrantSet *> &branches_;
    std::unordered_map<std::string_view, Domain> domains_;
    std::vector<Branches> nodes_;
    detail::TrieChildren children_;
    std::vector<PairKey> found_;
    std::size_t distinct_ = 0;
};

Diagnostic pair_diagnostic(const Flow &flow, NodeId node, NodeId x, NodeId y,
                           const std::vector<GrantSet> &inferred, const ProofError &error) {
    const bool overlap = error.kind() == ProofError::Kind::Overlap;
    std::string message = "branches " + node_id_text(x) + " and " + node_id_text(y) + " of par " +
                          node_id_text(node) +
                          (overlap ? " can interfere" : " cannot be proved not to interfere");
    return Diagnostic::at(flow, node, Severity::Error,
                          overlap ? DiagnosticCode::E0401 : DiagnosticCode::E0402,
                          std::move(message))
        .with_note(error.message())
        .with_note(flow.describe_node(x) + " may touch " + grant_list_text(inferred[x]))
        .with_note(flow.describe_node(y) + " may touch " + grant_list_text(inferred[y]))
        .with_help(overlap
                       ? "narrow one of the two grants, or replace `par` with `seq`"
                       : "respell the resource using whole-segment `*` or a trailing `**`, or use "
                         "`seq`");
}

// The children that run together: the branches, or a map_dyn's producer and worker; nothing for
// the other kinds.
std::optional<std::vector<NodeId>> concurrent_children(const NodeKind &kind) {
    if (const auto *par = std::get_if<kind::Par>(&kind))
        return par->branches;
    if (const auto *quorum = std::get_if<kind::Quorum>(&kind))
        return quorum->branches;
    if (const auto *race = std::get_if<kind::Race>(&kind))
        return race->branches;
    if (const auto *map_dyn = std::get_if<kind::MapDyn>(&kind))
        return std::vector<NodeId>{map_dyn->producer, map_dyn->worker};
    return std::nullopt;
}

} // namespace

std::string grant_list_text(const GrantSet &set) {
    return "[" + atoms_text(set) + "]";
}

namespace {

// The verdict on one pair of sets: proved, or the kind of the failure.
enum class Verdict : std::uint8_t { Proved, Overlap, Undecidable };

// The pass over all concurrent nodes. Its work follows the distinct children of each node, not
// the pairs of positions: a child listed many times is proved against another once, the verdict
// of a pair of nodes is kept for the whole pass (the same two nodes often run together under
// several parents), and the position pairs are only counted, and listed for the few that are
// reported in full.
class ParPass {
public:
    ParPass(const Flow &flow, const std::vector<GrantSet> &inferred, const ParLimits &limits)
        : flow_(flow), inferred_(inferred), limits_(limits) {}

    expected<std::vector<DisjointnessProof>, std::vector<Diagnostic>> run() {
        for (std::size_t index = 0; index < flow_.nodes.size(); ++index) {
            auto children = concurrent_children(flow_.nodes[index].kind);
            if (children)
                node(static_cast<NodeId>(index), std::move(*children));
        }
        if (!diagnostics_.empty())
            return unexpected(std::move(diagnostics_));
        return std::move(proofs_);
    }

private:
    const GrantSet &set_of(NodeId id) const {
        if (id >= inferred_.size())
            throw FatalError("grant inference gives a set for every node");
        return inferred_[id];
    }

    // The verdict on (x, y), proved once per pass; false once the pass's work is spent.
    bool verdict(NodeId x, NodeId y, Verdict &out) {
        const PairKey key = static_cast<PairKey>(std::min(x, y)) << 32 | std::max(x, y);
        if (auto known = verdicts_.find(key); known != verdicts_.end()) {
            out = known->second;
            return true;
        }
        work_ += 1 + set_of(x).size() + set_of(y).size();
        if (work_ > limits_.max_work)
            return false;
        auto proved = prove_disjoint(set_of(x), set_of(y));
        out = proved                                               ? Verdict::Proved
              : proved.error().kind() == ProofError::Kind::Overlap ? Verdict::Overlap
                                                                   : Verdict::Undecidable;
        verdicts_.emplace(key, out);
        return true;
    }

    void node(NodeId id, std::vector<NodeId> children) {
        // The distinct children in order of first appearance, with their positions.
        std::vector<NodeId> distinct;
        std::vector<std::vector<std::uint32_t>> positions;
        std::unordered_map<NodeId, std::uint32_t> index_of;
        std::vector<std::uint32_t> at(children.size());
        for (std::size_t p = 0; p < children.size(); ++p) {
            auto [slot, added] =
                index_of.try_emplace(children[p], static_cast<std::uint32_t>(distinct.size()));
            if (added) {
                distinct.push_back(children[p]);
                positions.emplace_back();
            }
            at[p] = slot->second;
            positions[slot->second].push_back(static_cast<std::uint32_t>(p));
        }
        std::vector<const GrantSet *> sets;
        sets.reserve(distinct.size());
        for (const NodeId child : distinct)
            sets.push_back(&set_of(child));

        // The pairs of distinct children that may interfere (a < b), and the children that may
        // interfere with themselves, which matters only for a child listed twice or more.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> tried;
        for (std::uint32_t a = 0; a < distinct.size(); ++a)
            if (positions[a].size() > 1)
                tried.emplace_back(a, a);
        if (distinct.size() > INDEX_FROM) {
            const std::size_t room = limits_.max_work > work_ ? limits_.max_work - work_ : 0;
            auto candidates = InterferenceIndex(sets).candidates(room);
            if (!candidates)
                return out_of_work(id);
            work_ += candidates->size();
            for (const PairKey key : *candidates)
                tried.emplace_back(static_cast<std::uint32_t>(key >> 32),
                                   static_cast<std::uint32_t>(key & 0xffffffffu));
        } else {
            for (std::uint32_t a = 0; a < distinct.size(); ++a)
                for (std::uint32_t b = a + 1; b < distinct.size(); ++b)
                    tried.emplace_back(a, b);
        }

        // Which distinct children fail with which, and how many position pairs fail.
        std::vector<std::vector<std::uint32_t>> failing(distinct.size());
        std::uint64_t failed = 0;
        for (const auto &[a, b] : tried) {
            Verdict v{};
            if (!verdict(distinct[a], distinct[b], v))
                return out_of_work(id);
            if (v == Verdict::Proved)
                continue;
            const std::uint64_t na = positions[a].size(), nb = positions[b].size();
            failed += a == b ? na * (na - 1) / 2 : na * nb;
            failing[a].push_back(b);
            if (a != b)
                failing[b].push_back(a);
        }
        if (failed == 0) {
            proofs_.push_back(
                DisjointnessProof{id, children, ProvedPairs::every_pair_of(children)});
            return;
        }
        report(id, children, at, positions, failing, failed);
    }

    // One diagnostic per failed pair of positions, in the order pairs are tried, for the first
    // `max_reported` of them; then one for the rest.
    void report(NodeId id, const std::vector<NodeId> &children,
                const std::vector<std::uint32_t> &at,
                const std::vector<std::vector<std::uint32_t>> &positions,
                const std::vector<std::vector<std::uint32_t>> &failing, std::uint64_t failed) {
        // The last position of any partner a child fails with: a position past it has no
        // failed pair left to start.
        std::vector<std::uint32_t> last_partner(failing.size(), 0);
        for (std::size_t a = 0; a < failing.size(); ++a)
            for (const std::uint32_t b : failing[a])
                last_partner[a] = std::max(last_partner[a], positions[b].back());

        std::uint64_t reported = 0;
        bool unlisted_overlap = false;
        for (std::size_t i = 0; i < children.size() && reported < limits_.max_reported; ++i) {
            const std::uint32_t a = at[i];
            if (failing[a].empty() || last_partner[a] <= i)
                continue;
            // The partners' positions after i, in order, as many as may still be reported.
            const std::size_t room = limits_.max_reported - reported;
            std::vector<std::uint32_t> later;
            for (const std::uint32_t b : failing[a]) {
                const auto &p = positions[b];
                auto it = std::upper_bound(p.begin(), p.end(), static_cast<std::uint32_t>(i));
                for (std::size_t k = 0; it != p.end() && k < room; ++it, ++k)
                    later.push_back(*it);
            }
            std::sort(later.begin(), later.end());
            if (later.size() > room)
                later.resize(room);
            for (const std::uint32_t j : later) {
                const NodeId x = children[i], y = children[j];
                auto proved = prove_disjoint(set_of(x), set_of(y));
                if (!proved) {
                    diagnostics_.push_back(
                        pair_diagnostic(flow_, id, x, y, inferred_, proved.error()));
                    ++reported;
                }
            }
        }
        if (failed > reported) {
            // Whether any pair left unlisted is an overlap: the verdicts of the failing pairs of
            // distinct children tell.
            for (std::size_t a = 0; a < failing.size() && !unlisted_overlap; ++a)
                for (const std::uint32_t b : failing[a]) {
                    Verdict v{};
                    if (verdict(children[positions[a][0]], children[positions[b][0]], v) &&
                        v == Verdict::Overlap) {
                        unlisted_overlap = true;
                        break;
                    }
                }
            diagnostics_.push_back(more_pairs(id, failed - reported, unlisted_overlap));
        }
    }

    Diagnostic more_pairs(NodeId id, std::uint64_t more, bool overlap) const {
        return Diagnostic::at(flow_, id, Severity::Error,
                              overlap ? DiagnosticCode::E0401 : DiagnosticCode::E0402,
                              fmt::format("{} more pair(s) of branches of par {} can interfere or "
                                          "cannot be proved not to interfere",
                                          more, node_id_text(id)))
            .with_note(fmt::format("only the first {} failed pairs of one node are reported in "
                                   "full",
                                   limits_.max_reported))
            .with_help(overlap ? "narrow one of the two grants, or replace `par` with `seq`"
                               : "respell the resource using whole-segment `*` or a trailing "
                                 "`**`, or use `seq`");
    }

    void out_of_work(NodeId id) {
        diagnostics_.push_back(
            Diagnostic::at(flow_, id, Severity::Error, DiagnosticCode::E0402,
                           "branches of par " + node_id_text(id) +
                               " cannot be proved not to interfere")
                .with_note(fmt::format("proving them takes more than {} steps, the limit of the "
                                       "disjointness proofs of one compile",
                                       limits_.max_work))
                .with_help("run fewer distinct branches together, or use `seq`"));
    }

    const Flow &flow_;
    const std::vector<GrantSet> &inferred_;
    const ParLimits limits_;
    std::uint64_t work_ = 0;
    std::unordered_map<PairKey, Verdict> verdicts_;
    std::vector<DisjointnessProof> proofs_;
    std::vector<Diagnostic> diagnostics_;
};

} // namespace

expected<std::vector<DisjointnessProof>, std::vector<Diagnostic>>
check_par_disjointness(const Flow &flow, const std::vector<GrantSet> &inferred) {
    return detail::check_par_disjointness(flow, inferred, ParLimits{});
}

expected<std::vector<DisjointnessProof>, std::vector<Diagnostic>>
detail::check_par_disjointness(const Flow &flow, const std::vector<GrantSet> &inferred,
                               const ParLimits &limits) {
    return ParPass(flow, inferred, limits).run();
}

} // namespace qm
