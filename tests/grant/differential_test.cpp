// tests/grant/differential_test.cpp: the indexed grant algebra checked against the rules taken
// literally, pair by pair, over many small random sets.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "grant/pattern.h"
#include "grant/proof.h"
#include "grant/set.h"
#include "grant/trie.h"

namespace qm {
namespace {

using Kind = Segment::Kind;

// ---- Patterns, one rule at a time ----

std::vector<Segment> naive_split(std::string text) {
    std::vector<Segment> out;
    if (text.empty())
        return out;
    if (text.back() == '/')
        text.pop_back();
    std::vector<std::string> pieces{""};
    for (char c : text) {
        if (c == '/')
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string &p = pieces[i];
        const bool first = i == 0;
        const bool last = i + 1 == pieces.size();
        if (p == "**")
            out.push_back(last ? Segment::double_star() : Segment::opaque(p));
        else if (p == "*")
            out.push_back(Segment::star());
        else if (p.empty())
            out.push_back(first ? Segment::literal(p) : Segment::opaque(p));
        else if (p.find('{') != std::string::npos || p.find('}') != std::string::npos ||
                 p.find('*') != std::string::npos || p == "." || p == "..")
            out.push_back(Segment::opaque(p));
        else
            out.push_back(Segment::literal(p));
    }
    return out;
}

bool decidable(const std::vector<Segment> &s) {
    return std::none_of(s.begin(), s.end(),
                        [](const Segment &x) { return x.kind == Kind::Opaque; });
}

std::optional<Undecidable> naive_reason(const std::string &pattern) {
    using U = Undecidable::Kind;
    for (const Segment &s : naive_split(pattern)) {
        if (s.kind != Kind::Opaque)
            continue;
        if (s.text.find_first_of("{}") != std::string::npos)
            return Undecidable{U::Template, s.text};
        if (s.text == "**")
            return Undecidable{U::DoubleStarNotFinal, ""};
        if (s.text.empty())
            return Undecidable{U::EmptySegment, ""};
        if (s.text == "." || s.text == "..")
            return Undecidable{U::DotSegment, s.text};
        return Undecidable{U::GlobWithinSegment, s.text};
    }
    return std::nullopt;
}

using Segs = std::vector<Segment>;
Segs tail(const Segs &s) {
    return Segs(s.begin() + 1, s.end());
}

// '*' stands for one name, never for the empty first segment of a pattern rooted at '/'.
bool star_takes(const Segment &s) {
    return s.kind == Kind::Star || (s.kind == Kind::Literal && !s.text.empty());
}

bool covers_rec(const Segs &p, const Segs &c) {
    if (p.empty())
        return c.empty();
    if (p[0].kind == Kind::DoubleStar)
        return true;
    if (c.empty())
        return false;
    if (p[0].kind == Kind::Literal && !(c[0].kind == Kind::Literal && c[0].text == p[0].text))
        return false;
    if (p[0].kind == Kind::Star && !star_takes(c[0]))
        return false;
    return covers_rec(tail(p), tail(c));
}

Coverage naive_covers(const std::string &parent, const std::string &child) {
    if (parent == child)
        return Coverage::Covered;
    const Segs p = naive_split(parent), c = naive_split(child);
    if (decidable(p) == decidable(c) && p == c)
        return Coverage::Covered;
    if (!decidable(p) || !decidable(c))
        return Coverage::Undecidable;
    return covers_rec(p, c) ? Coverage::Covered : Coverage::NotCovered;
}

bool overlap_rec(const Segs &a, const Segs &b) {
    if (a.empty() || b.empty())
        return (a.empty() && b.empty()) || (!a.empty() && a[0].kind == Kind::DoubleStar) ||
               (!b.empty() && b[0].kind == Kind::DoubleStar);
    if (a[0].kind == Kind::DoubleStar || b[0].kind == Kind::DoubleStar)
        return true;
    if (a[0].kind == Kind::Literal && b[0].kind == Kind::Literal && a[0].text != b[0].text)
        return false;
    if ((a[0].kind == Kind::Star && !star_takes(b[0])) ||
        (b[0].kind == Kind::Star && !star_takes(a[0])))
        return false;
    return overlap_rec(tail(a), tail(b));
}

PatternOverlap naive_overlap(const std::string &a, const std::string &b) {
    const Segs x = naive_split(a), y = naive_split(b);
    if (a == b || (decidable(x) == decidable(y) && x == y))
        return PatternOverlap::Overlapping;
    if (!decidable(x) || !decidable(y))
        return PatternOverlap::Undecidable;
    return overlap_rec(x, y) ? PatternOverlap::Overlapping : PatternOverlap::Disjoint;
}

std::optional<Segs> meet_rec(const Segs &a, const Segs &b) {
    if (a.empty() && b.empty())
        return Segs{};
    if (a.empty() || b.empty()) {
        const Segs &other = a.empty() ? b : a;
        if (other[0].kind == Kind::DoubleStar)
            return Segs{};
        return std::nullopt;
    }
    if (a[0].kind == Kind::DoubleStar)
        return b;
    if (b[0].kind == Kind::DoubleStar)
        return a;
    Segment head;
    if (a[0].kind == Kind::Literal && b[0].kind == Kind::Literal) {
        if (a[0].text != b[0].text)
            return std::nullopt;
        head = a[0];
    } else if (a[0].kind == Kind::Star && b[0].kind == Kind::Star) {
        head = a[0];
    } else {
        const Segment &literal = a[0].kind == Kind::Literal ? a[0] : b[0];
        if (!star_takes(literal))
            return std::nullopt;
        head = literal;
    }
    auto rest = meet_rec(tail(a), tail(b));
    if (!rest)
        return std::nullopt;
    rest->insert(rest->begin(), head);
    return rest;
}

std::string naive_render(const Segs &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0)
            out += "/";
        out += s[i].kind == Kind::Star ? "*" : s[i].kind == Kind::DoubleStar ? "**" : s[i].text;
    }
    if (!s.empty() && (s.back().kind == Kind::Literal || s.back().kind == Kind::Opaque) &&
        s.back().text.empty())
        out += "/";
    return out;
}

std::optional<std::string> naive_meet(const std::string &a, const std::string &b) {
    const Segs x = naive_split(a), y = naive_split(b);
    if (decidable(x) == decidable(y) && x == y)
        return naive_render(x);
    if (!decidable(x) || !decidable(y))
        return std::nullopt;
    auto met = meet_rec(x, y);
    if (!met)
        return std::nullopt;
    return naive_render(*met);
}

// ---- Sets and proofs, one pair of atoms at a time ----

bool same_key(const GrantAtom &a, const GrantAtom &b) {
    return a.domain == b.domain && a.action == b.action;
}

std::vector<GrantAtom> naive_normal_form(std::vector<GrantAtom> in) {
    std::sort(in.begin(), in.end());
    in.erase(std::unique(in.begin(), in.end()), in.end());
    std::vector<GrantAtom> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        bool removed = false;
        for (std::size_t j = 0; j < in.size(); ++j)
            if (i != j && same_key(in[i], in[j]) &&
                naive_covers(in[j].resource, in[i].resource) == Coverage::Covered &&
                (naive_covers(in[i].resource, in[j].resource) != Coverage::Covered || j < i))
                removed = true;
        if (!removed)
            out.push_back(in[i]);
    }
    return out;
}

Coverage naive_atom_within(const GrantAtom &c, const GrantSet &parent) {
    Coverage own = Coverage::NotCovered;
    for (const GrantAtom &p : parent) {
        if (!same_key(p, c))
            continue;
        const Coverage answer = naive_covers(p.resource, c.resource);
        if (answer == Coverage::Covered)
            return Coverage::Covered;
        if (answer == Coverage::Undecidable)
            own = Coverage::Undecidable;
    }
    return own;
}

Coverage naive_within(const GrantSet &child, const GrantSet &parent) {
    Coverage result = Coverage::Covered;
    for (const GrantAtom &c : child) {
        const Coverage own = naive_atom_within(c, parent);
        if (own == Coverage::NotCovered)
            return Coverage::NotCovered;
        if (own == Coverage::Undecidable)
            result = Coverage::Undecidable;
    }
    return result;
}

std::vector<GrantAtom> naive_meet_atoms(const GrantSet &left, const GrantSet &right) {
    std::vector<GrantAtom> produced;
    for (const GrantAtom &x : left)
        for (const GrantAtom &y : right)
            if (same_key(x, y))
                if (auto pattern = naive_meet(x.resource, y.resource))
                    produced.emplace_back(x.domain, x.action, *pattern);
    return naive_normal_form(produced);
}

std::optional<ProofError> naive_prove_within(const GrantSet &child, const GrantSet &parent) {
    if (naive_within(child, parent) == Coverage::Covered)
        return std::nullopt;
    std::optional<ProofError> recorded;
    for (const GrantAtom &c : child) {
        const Coverage own = naive_atom_within(c, parent);
        if (own == Coverage::NotCovered)
            return ProofError(ProofError::NotPermitted{c, parent});
        if (own != Coverage::Undecidable || recorded)
            continue;
        for (const GrantAtom &p : parent) {
            if (same_key(p, c) && naive_covers(p.resource, c.resource) == Coverage::Undecidable) {
                auto reason = naive_reason(c.resource);
                if (!reason)
                    reason = naive_reason(p.resource);
                recorded = ProofError(ProofError::WithinUndecidable{*reason, c, p});
                break;
            }
        }
    }
    return recorded;
}

// ---- The disjointness decision with a plain recursive trie ----

struct NaiveNode {
    std::vector<std::size_t> ends, doublestar;
    std::map<std::string, std::unique_ptr<NaiveNode>> children;
    std::unique_ptr<NaiveNode> star;
};

struct NaiveTrie {
    std::vector<std::size_t> opaque;
    std::vector<GrantAtom> atoms;
    std::map<std::string, std::unique_ptr<NaiveNode>> roots;

    void insert(const GrantAtom &atom) {
        const std::size_t i = atoms.size();
        atoms.push_back(atom);
        const Segs s = naive_split(atom.resource);
        if (!decidable(s)) {
            opaque.push_back(i);
            return;
        }
        auto &root = roots[atom.domain];
        if (!root)
            root = std::make_unique<NaiveNode>();
        NaiveNode *at = root.get();
        for (const Segment &seg : s) {
            if (seg.kind == Kind::DoubleStar) {
                at->doublestar.push_back(i);
                return;
            }
            auto &next = seg.kind == Kind::Star ? at->star : at->children[seg.text];
            if (!next)
                next = std::make_unique<NaiveNode>();
            at = next.get();
        }
        at->ends.push_back(i);
    }

    static std::optional<std::size_t> first_under(const NaiveNode &n) {
        if (!n.ends.empty())
            return n.ends[0];
        if (!n.doublestar.empty())
            return n.doublestar[0];
        for (const auto &[text, child] : n.children)
            if (auto found = first_under(*child))
                return found;
        return n.star ? first_under(*n.star) : std::nullopt;
    }

    static std::optional<std::size_t> match(const NaiveNode &n, const Segs &q, std::size_t k) {
        if (!n.doublestar.empty())
            return n.doublestar[0];
        if (k >= q.size())
            return n.ends.empty() ? std::nullopt : std::optional(n.ends[0]);
        switch (q[k].kind) {
        case Kind::Literal:
            if (auto child = n.children.find(q[k].text); child != n.children.end())
                if (auto found = match(*child->second, q, k + 1))
                    return found;
            return n.star && star_takes(q[k]) ? match(*n.star, q, k + 1) : std::nullopt;
        case Kind::Star:
            for (const auto &[text, child] : n.children)
                if (star_takes(Segment::literal(text)))
                    if (auto found = match(*child, q, k + 1))
                        return found;
            return n.star ? match(*n.star, q, k + 1) : std::nullopt;
        case Kind::DoubleStar:
            return first_under(n);
        case Kind::Opaque:
            break;
        }
        ADD_FAILURE() << "an opaque query segment";
        return std::nullopt;
    }

    TrieLookup overlaps(const GrantAtom &a) const {
        TrieLookup out;
        const Segs q = naive_split(a.resource);
        const auto is_opaque = [&](std::size_t i) {
            return std::find(opaque.begin(), opaque.end(), i) != opaque.end();
        };
        const auto compare = [&](std::size_t i) {
            const PatternOverlap answer = naive_overlap(a.resource, atoms[i].resource);
            if (answer == PatternOverlap::Overlapping && !out.found)
                out = {true, i, out.undecidable};
            if (answer == PatternOverlap::Undecidable)
                out.undecidable = true;
        };
        if (decidable(q)) {
            if (auto root = roots.find(a.domain); root != roots.end())
                if (auto found = match(*root->second, q, 0))
                    out = {true, *found, false};
        } else {
            for (std::size_t i = 0; i < atoms.size(); ++i)
                if (atoms[i].domain == a.domain && !is_opaque(i))
                    compare(i);
        }
        for (std::size_t i : opaque)
            if (atoms[i].domain == a.domain)
                compare(i);
        return out;
    }
};

Disjointness naive_decide(const GrantSet &left, const GrantSet &right) {
    std::vector<GrantAtom> lr, lw, rr, rw;
    for (const GrantAtom &a : left)
        (is_mutating_action(a.action) ? lw : lr).push_back(a);
    for (const GrantAtom &a : right)
        (is_mutating_action(a.action) ? rw : rr).push_back(a);
    std::optional<Witness> undecided;
    for (const auto &[ls, rs, conflict] : {std::tuple{&lw, &rr, Conflict::LeftWritesRightReads},
                                           std::tuple{&lr, &rw, Conflict::LeftReadsRightWrites},
                                           std::tuple{&lw, &rw, Conflict::BothWrite}}) {
        NaiveTrie trie;
        for (const GrantAtom &r : *rs)
            trie.insert(r);
        for (const GrantAtom &l : *ls) {
            const TrieLookup lookup = trie.overlaps(l);
            if (lookup.found)
                return Disjointness::overlap({l, (*rs)[lookup.index], conflict});
            if (!lookup.undecidable || undecided)
                continue;
            for (const GrantAtom &r : *rs)
                if (r.domain == l.domain &&
                    naive_overlap(l.resource, r.resource) == PatternOverlap::Undecidable) {
                    undecided = Witness{l, r, conflict};
                    break;
                }
        }
    }
    return undecided ? Disjointness::undecidable(*undecided) : Disjointness::disjoint();
}

std::optional<ProofError> naive_prove_disjoint(const GrantSet &left, const GrantSet &right) {
    const Disjointness answer = naive_decide(left, right);
    if (answer.kind == Disjointness::Kind::Disjoint)
        return std::nullopt;
    if (answer.kind == Disjointness::Kind::Overlap)
        return ProofError(ProofError::Overlap{*answer.witness});
    auto reason = naive_reason(answer.witness->left.resource);
    if (!reason)
        reason = naive_reason(answer.witness->right.resource);
    return ProofError(ProofError::DisjointUndecidable{*reason, *answer.witness});
}

// ---- Random inputs ----

// Mostly decidable pieces, now and then a template, a glob, a dot or an empty segment, an inner
// "**", a root '/' or a trailing '/'.
std::string random_resource(std::mt19937 &rng) {
    static const std::vector<std::string> common{"a", "b", "*", "**", "c"};
    static const std::vector<std::string> rare{"{x}", "*.x", ".", "..", "", "{x}/"};
    std::string out = rng() % 2 ? "/" : "";
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out += "/";
        out += rng() % 6 ? common[rng() % common.size()] : rare[rng() % rare.size()];
    }
    if (rng() % 10 == 0)
        out += "/";
    return out;
}

std::vector<GrantAtom> random_atoms(std::mt19937 &rng, std::size_t n) {
    static const std::vector<std::string> actions{"read", "list", "write", "delete"};
    std::vector<GrantAtom> out;
    for (std::size_t i = 0; i < n; ++i)
        out.emplace_back(rng() % 5 ? "fs" : "net", actions[rng() % (rng() % 3 ? 2 : 4)],
                         random_resource(rng));
    return out;
}

void PrintTo(const std::optional<ProofError> &error, std::ostream *out) {
    *out << (error ? debug(*error) : std::string("success"));
}

std::optional<ProofError> error_of(const expected<void, ProofError> &proof) {
    return proof ? std::nullopt : std::optional(proof.error());
}

TEST(DifferentialTest, PatternsFollowTheRules) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20000; ++round) {
        const std::string a = random_resource(rng);
        const std::string b = random_resource(rng);
        ASSERT_EQ(split_segments(a), naive_split(a)) << a;
        ASSERT_EQ(undecidable_reason(a), naive_reason(a)) << a;
        ASSERT_EQ(pattern_covers(a, b), naive_covers(a, b)) << a << " covers " << b;
        ASSERT_EQ(patterns_overlap(a, b), naive_overlap(a, b)) << a << " overlaps " << b;
        ASSERT_EQ(resource_meet(a, b), naive_meet(a, b)) << a << " meets " << b;
        ASSERT_EQ(render_segments(naive_split(a)), naive_render(naive_split(a))) << a;
        // A rendering splits back into the same segments.
        ASSERT_EQ(naive_split(render_segments(naive_split(a))), naive_split(a)) << a;
    }
}

TEST(DifferentialTest, SetsAndContainmentFollowThePairwiseRules) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        // Small sets compare pairwise; large groups go through the covering index.
        const std::size_t n = round % 10 == 0 ? 20 + rng() % 60 : rng() % 7;
        const auto in = random_atoms(rng, n);
        const GrantSet normal = GrantSet::from_atoms(in);
        ASSERT_EQ(normal.atoms(), naive_normal_form(in)) << debug(GrantSet::collect(in));
        ASSERT_EQ(GrantSet::from_atoms(normal.atoms()), normal) << "normal form is stable";

        const GrantSet parent =
            rng() % 2 ? GrantSet::collect(random_atoms(rng, n)) : GrantSet::from_atoms(in);
        const GrantSet child = GrantSet::collect(random_atoms(rng, rng() % 5));
        ASSERT_EQ(GrantSet::within(child, parent), naive_within(child, parent))
            << debug(child) << " within " << debug(parent);
        for (const GrantAtom &a : child)
            ASSERT_EQ(GrantSet::atom_within(a, parent), naive_atom_within(a, parent));
        ASSERT_EQ(error_of(prove_within(child, parent)), naive_prove_within(child, parent))
            << debug(child) << " within " << debug(parent);

        const GrantSet met = GrantSet::meet(child, parent);
        ASSERT_EQ(met.atoms(), naive_meet_atoms(child, parent))
            << debug(child) << " meet " << debug(parent);
        // The meet grants nothing that either side does not.
        EXPECT_EQ(GrantSet::within(met, parent), Coverage::Covered) << debug(met);
        EXPECT_EQ(GrantSet::within(met, child), Coverage::Covered) << debug(met);
        std::vector<GrantAtom> both = child.atoms();
        both.insert(both.end(), parent.begin(), parent.end());
        ASSERT_EQ(GrantSet::union_(child, parent).atoms(), naive_normal_form(both));
    }
}

// Meets of larger sets, where atoms of one side are covered by the other (sets meeting
// themselves, a part of themselves, or a mix) and where neither covers the other.
TEST(DifferentialTest, MeetsOfLargeSetsFollowThePairwiseRules) {
    std::mt19937 rng(23);
    for (int round = 0; round < 600; ++round) {
        const auto atoms = random_atoms(rng, 10 + rng() % 50);
        const GrantSet left = rng() % 2 ? GrantSet::collect(atoms) : GrantSet::from_atoms(atoms);
        std::vector<GrantAtom> other;
        switch (rng() % 3) {
        case 0: // itself
            other = atoms;
            break;
        case 1: // a part of itself and some more
            for (const GrantAtom &atom : atoms)
                if (rng() % 2)
                    other.push_back(atom);
            for (const GrantAtom &atom : random_atoms(rng, rng() % 20))
                other.push_back(atom);
            break;
        default:
            other = random_atoms(rng, 10 + rng() % 50);
        }
        const GrantSet right = GrantSet::collect(other);
        ASSERT_EQ(GrantSet::meet(left, right).atoms(), naive_meet_atoms(left, right))
            << debug(left) << " meet " << debug(right);
        ASSERT_EQ(GrantSet::meet(right, left).atoms(), naive_meet_atoms(right, left))
            << debug(right) << " meet " << debug(left);
    }
}

TEST(DifferentialTest, DisjointnessFollowsThePairwiseRules) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t scale = round % 20 == 0 ? 30 : 6;
        const GrantSet left = GrantSet::collect(random_atoms(rng, rng() % scale));
        const GrantSet right = GrantSet::collect(random_atoms(rng, rng() % (scale + 2)));
        ASSERT_EQ(decide_disjointness(left, right), naive_decide(left, right))
            << debug(left) << " | " << debug(right);
        ASSERT_EQ(error_of(prove_disjoint(left, right)), naive_prove_disjoint(left, right))
            << debug(left) << " | " << debug(right);
    }
}

TEST(DifferentialTest, TrieLookupsFollowTheRules) {
    std::mt19937 rng(17);
    for (int round = 0; round < 5000; ++round) {
        const auto atoms = random_atoms(rng, rng() % 10);
        PatternTrie trie;
        NaiveTrie naive;
        for (const GrantAtom &a : atoms) {
            trie.insert(a);
            naive.insert(a);
        }
        ASSERT_EQ(trie.opaque(), naive.opaque);
        for (const GrantAtom &query : random_atoms(rng, 4))
            ASSERT_EQ(trie.overlaps(query), naive.overlaps(query))
                << debug(query) << " in " << debug(trie);
    }
}

} // namespace
} // namespace qm
