// grant/set.cpp: normal form, union, meet, containment, debug and CBOR forms of grant sets.
#include "grant/set.h"

#include <algorithm>
#include <tuple>

#include "core/cbor_write.h"
#include "grant/cover_index.h"

namespace qm {

GrantSet GrantSet::collect(std::vector<GrantAtom> atoms) {
    std::stable_sort(atoms.begin(), atoms.end());
    atoms.erase(std::unique(atoms.begin(), atoms.end()), atoms.end());
    return GrantSet(std::move(atoms));
}

GrantSet GrantSet::from_atoms(std::vector<GrantAtom> atoms) {
    GrantSet set = collect(std::move(atoms));
    const std::vector<bool> keep = detail::normal_form_survivors(set.atoms_);
    std::vector<GrantAtom> survivors;
    survivors.reserve(set.atoms_.size());
    for (std::size_t i = 0; i < set.atoms_.size(); ++i)
        if (keep[i])
            survivors.push_back(std::move(set.atoms_[i]));
    return GrantSet(std::move(survivors));
}

GrantSet GrantSet::union_(const GrantSet &left, const GrantSet &right) {
    std::vector<GrantAtom> all;
    all.reserve(left.size() + right.size());
    all.insert(all.end(), left.begin(), left.end());
    all.insert(all.end(), right.begin(), right.end());
    return from_atoms(std::move(all));
}

GrantSet GrantSet::meet(const GrantSet &left, const GrantSet &right) {
    const auto key = [](const GrantAtom &atom) { return std::tie(atom.domain, atom.action); };
    const auto by_key = [&](const GrantAtom &a, const GrantAtom &b) { return key(a) < key(b); };
    std::vector<GrantAtom> produced;
    for (const GrantAtom &x : left.atoms_) {
        // Only atoms of the same domain and action meet; they are contiguous in the right set.
        auto [first, last] = std::equal_range(right.atoms_.begin(), right.atoms_.end(), x, by_key);
        for (auto y = first; y != last; ++y)
            if (auto pattern = resource_meet(x.resource, y->resource))
                produced.emplace_back(x.domain, x.action, *pattern);
    }
    return from_atoms(std::move(produced));
}

Coverage GrantSet::atom_within(const GrantAtom &atom, const GrantSet &parent) {
    detail::ParentIndex index(parent.atoms_);
    return index.coverage(atom);
}

Coverage GrantSet::within(const GrantSet &child, const GrantSet &parent) {
    detail::ParentIndex index(parent.atoms_);
    bool undecided = false;
    for (const GrantAtom &atom : child.atoms_) {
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
    return std::binary_search(atoms_.begin(), atoms_.end(), atom);
}

bool GrantSet::contains_all(const GrantSet &other) const {
    if (other.size() > size())
        return false;
    // Both sets are sorted, so each search resumes where the previous one ended.
    auto from = atoms_.begin();
    for (const GrantAtom &atom : other.atoms_) {
        from = std::lower_bound(from, atoms_.end(), atom);
        if (from == atoms_.end() || *from != atom)
            return false;
    }
    return true;
}

cbor::Value GrantSet::to_cbor() const {
    cbor::Array array;
    array.reserve(atoms_.size());
    for (const GrantAtom &atom : atoms_)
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
    cbor_write(w, set.atoms_);
}

} // namespace qm
