// grant/set.cpp: normal form, union, meet, containment, debug and CBOR forms of grant sets.
#include "grant/set.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>
#include <unordered_map>

#include "core/cbor_write.h"
#include "grant/cover_index.h"

namespace qm {

namespace {

void sort_unique(std::vector<GrantAtom> &atoms) {
    std::stable_sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
}

} // namespace

GrantSet::GrantSet(std::vector<GrantAtom> sorted_unique) {
    if (!sorted_unique.empty())
        atoms_ = std::make_shared<const std::vector<GrantAtom>>(std::move(sorted_unique));
}

const std::vector<GrantAtom> &GrantSet::atoms() const {
    static const std::vector<GrantAtom> none;
    return atoms_ ? *atoms_ : none;
}

bool GrantSet::operator==(const GrantSet &other) const {
    return atoms_ == other.atoms_ || atoms() == other.atoms();
}

GrantSet GrantSet::collect(std::vector<GrantAtom> atoms) {
    sort_unique(atoms);
    return GrantSet(std::move(atoms));
}

GrantSet GrantSet::from_atoms(std::vector<GrantAtom> atoms) {
    sort_unique(atoms);
    const std::vector<bool> keep = detail::normal_form_survivors(atoms);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < atoms.size(); ++i)
        if (keep[i]) {
            if (kept != i)
                atoms[kept] = std::move(atoms[i]);
            ++kept;
        }
    atoms.resize(kept);
    return GrantSet(std::move(atoms));
}

GrantSet GrantSet::union_(const GrantSet &left, const GrantSet &right) {
    std::vector<GrantAtom> all;
    all.reserve(left.size() + right.size());
    all.insert(all.end(), left.begin(), left.end());
    all.insert(all.end(), right.begin(), right.end());
    return from_atoms(std::move(all));
}

namespace {

using detail::SegmentView;

// The decidable patterns of a group of atoms (one domain and action) in a trie over their
// segments, which finds the atoms whose patterns may overlap a given decidable pattern: every
// atom that does, and none whose literal segments differ from it where neither has a wildcard.
// Pattern texts are borrowed from the atoms, which outlive the trie.
class OverlapTrie {
public:
    OverlapTrie() : nodes_(1) {}

    void add(std::uint32_t atom, std::span<const SegmentView> segments) {
        std::size_t node = 0;
        for (const SegmentView &segment : segments) {
            if (segment.kind == Segment::Kind::DoubleStar) {
                nodes_[node].rests.push_back(atom);
                return;
            }
            node = segment.kind == Segment::Kind::Star ? star_child(node)
                                                       : literal_child(node, segment.text);
        }
        nodes_[node].ends.push_back(atom);
    }

    // Calls `report(atom)` once for each atom that may overlap `pattern`; `work` counts the
    // trie nodes visited and the atoms reported. Returns false, stopping early, once `work`
    // passes `max_work`.
    template <class F>
    bool overlapping(std::span<const SegmentView> pattern, std::size_t &work, std::size_t max_work,
                     F &&report) const {
        // (node, position in the pattern); a position past the pattern's end marks a node whose
        // whole subtree overlaps (the pattern's final `**` was reached).
        constexpr std::size_t SUBTREE = static_cast<std::size_t>(-1);
        std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
        const auto emit = [&](const std::vector<std::uint32_t> &atoms) {
            for (const std::uint32_t atom : atoms)
                report(atom);
            work += atoms.size();
        };
        while (!stack.empty()) {
            const auto [at, k] = stack.back();
            stack.pop_back();
            if (++work > max_work)
                return false;
            const Node &node = nodes_[at];
            emit(node.rests); // a final `**` here meets whatever is left of the pattern
            if (k == SUBTREE ||
                (k < pattern.size() && pattern[k].kind == Segment::Kind::DoubleStar)) {
                emit(node.ends);
                for (const std::size_t kid : node.kids)
                    stack.emplace_back(kid, SUBTREE);
            } else if (k == pattern.size()) {
                emit(node.ends);
            } else if (pattern[k].kind == Segment::Kind::Star) {
                for (const std::size_t kid : node.kids)
                    stack.emplace_back(kid, k + 1);
            } else {
                if (auto kid = literal_.find({at, pattern[k].text}); kid != literal_.end())
                    stack.emplace_back(kid->second, k + 1);
                if (node.star >= 0)
                    stack.emplace_back(static_cast<std::size_t>(node.star), k + 1);
            }
            if (work > max_work)
                return false;
        }
        return true;
    }

private:
    struct Node {
        std::vector<std::size_t> kids; // every child, by a literal or by `*`
        std::int64_t star = -1;
        std::vector<std::uint32_t> ends;  // atoms whose pattern ends here
        std::vector<std::uint32_t> rests; // atoms whose final `**` stands here
    };

    std::size_t new_child(std::size_t parent) {
        const std::size_t kid = nodes_.size();
        nodes_.emplace_back();
        nodes_[parent].kids.push_back(kid);
        return kid;
    }
    std::size_t star_child(std::size_t node) {
        if (nodes_[node].star < 0)
            nodes_[node].star = static_cast<std::int64_t>(new_child(node));
        return static_cast<std::size_t>(nodes_[node].star);
    }
    std::size_t literal_child(std::size_t node, std::string_view text) {
        auto [slot, added] = literal_.try_emplace({node, text}, 0);
        if (added)
            slot->second = new_child(node);
        return slot->second;
    }

    std::vector<Node> nodes_;
    detail::TrieChildren literal_;
};

// The pattern of `atom` as a meet gives it when the other side covers it: its own segments.
GrantAtom own_meet(const GrantAtom &atom) {
    detail::SplitPattern split(atom.resource);
    return GrantAtom(atom.domain, atom.action, detail::render_views(split.segments()));
}

// The right atoms of one domain and action, indexed for meeting: the decidable patterns in a
// trie, the undecidable ones by their segments (an undecidable pattern meets only a pattern of
// the same segments).
struct RightGroup {
    OverlapTrie decidable;
    std::unordered_map<detail::SegmentsKey, std::vector<std::uint32_t>, detail::SegmentsKeyHash>
        undecidable;
};

} // namespace

GrantSet GrantSet::meet(const GrantSet &left, const GrantSet &right) {
    return *meet_within(left, right, static_cast<std::size_t>(-1));
}

// Every pair (x, y) of a left and a right atom of the same domain and action gives the meet of
// their patterns. When some right atom covers x, that pair gives x's own pattern, and every other
// pair of x gives a part of it, which the normal form would drop: x's own pattern stands for all
// of x's pairs. Likewise for a right atom covered by some left atom. Only the pairs of two atoms
// that neither side covers are met one by one, and of those only the pairs an index finds able to
// overlap (the others meet in nothing).
std::optional<GrantSet> GrantSet::meet_within(const GrantSet &left, const GrantSet &right,
                                              std::size_t max_work) {
    const auto key = [](const GrantAtom &atom) { return std::tie(atom.domain, atom.action); };
    const auto by_key = [&](const GrantAtom &a, const GrantAtom &b) { return key(a) < key(b); };
    detail::ParentIndex right_index(right.atoms());
    detail::ParentIndex left_index(left.atoms());
    std::size_t work = 0;
    std::vector<GrantAtom> produced;
    const auto produce = [&](GrantAtom atom) {
        produced.push_back(std::move(atom));
        return ++work <= max_work;
    };

    // Right atoms covered by the left set stand for their pairs; the others are indexed per
    // group (by the index of the group's first atom).
    std::unordered_map<std::size_t, RightGroup> groups;
    for (std::size_t j = 0; j < right.size(); ++j) {
        const GrantAtom &y = right.atoms()[j];
        if (left_index.coverage(y) == Coverage::Covered) {
            if (!produce(own_meet(y)))
                return std::nullopt;
            continue;
        }
        const auto first = std::lower_bound(right.atoms().begin(), right.atoms().end(), y, by_key);
        RightGroup &group = groups[static_cast<std::size_t>(first - right.atoms().begin())];
        detail::SplitPattern split(y.resource);
        if (split.decidable())
            group.decidable.add(static_cast<std::uint32_t>(j), split.segments());
        else
            group.undecidable[detail::SegmentsKey::of(y.resource)].push_back(
                static_cast<std::uint32_t>(j));
        if (++work > max_work)
            return std::nullopt;
    }

    for (const GrantAtom &x : left.atoms()) {
        auto [first, last] =
            std::equal_range(right.atoms().begin(), right.atoms().end(), x, by_key);
        if (first == last)
            continue;
        if (right_index.coverage(x) == Coverage::Covered) {
            if (!produce(own_meet(x)))
                return std::nullopt;
            continue;
        }
        auto group = groups.find(static_cast<std::size_t>(first - right.atoms().begin()));
        if (group == groups.end())
            continue; // every right atom of the group is covered, and stands for its pairs
        const auto meet_with = [&](std::uint32_t j) {
            if (auto pattern = resource_meet(x.resource, right.atoms()[j].resource))
                produced.emplace_back(x.domain, x.action, std::move(*pattern));
        };
        detail::SplitPattern split(x.resource);
        if (split.decidable()) {
            if (!group->second.decidable.overlapping(split.segments(), work, max_work, meet_with))
                return std::nullopt;
        } else if (auto same = group->second.undecidable.find(detail::SegmentsKey::of(x.resource));
                   same != group->second.undecidable.end()) {
            for (const std::uint32_t j : same->second)
                meet_with(j);
            if ((work += same->second.size()) > max_work)
                return std::nullopt;
        }
    }
    return from_atoms(std::move(produced));
}

Coverage GrantSet::atom_within(const GrantAtom &atom, const GrantSet &parent) {
    detail::ParentIndex index(parent.atoms());
    return index.coverage(atom);
}

Coverage GrantSet::within(const GrantSet &child, const GrantSet &parent) {
    detail::ParentIndex index(parent.atoms());
    bool undecided = false;
    for (const GrantAtom &atom : child.atoms()) {
        switch (index.coverage(atom)) {
        case Coverage::NotCovered:
            return Coverage::NotCovered;
        case Coverage::Undecidable:
            undecided = true;
            break;
        case Coverage::Covered:
            break;
        }
    }
    return undecided ? Coverage::Undecidable : Coverage::Covered;
}

bool GrantSet::contains(const GrantAtom &atom) const {
    return std::binary_search(begin(), end(), atom);
}

bool GrantSet::contains_all(const GrantSet &other) const {
    if (other.size() > size())
        return false;
    // Both sets are sorted, so each search resumes where the previous one ended.
    auto from = begin();
    for (const GrantAtom &atom : other.atoms()) {
        from = std::lower_bound(from, end(), atom);
        if (from == end() || *from != atom)
            return false;
    }
    return true;
}

cbor::Value GrantSet::to_cbor() const {
    cbor::Array array;
    array.reserve(size());
    for (const GrantAtom &atom : *this)
        array.push_back(atom.to_cbor());
    return cbor::Value::array(std::move(array));
}

std::string atoms_text(const GrantSet &set) {
    std::string out;
    bool first = true;
    for (const GrantAtom &atom : set) {
        if (!first)
            out.append(", ");
        first = false;
        out.append(atom.text());
    }
    return out;
}

std::string debug(const GrantSet &set) {
    return "{" + atoms_text(set) + "}";
}

cbor::Value cbor_form(const GrantSet &set) {
    return set.to_cbor();
}

void cbor_write(cbor::Writer &w, const GrantSet &set) {
    cbor_write(w, set.atoms());
}

} // namespace qm
