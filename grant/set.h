// grant/set.h: grant sets in normal form: union, meet and the three-way containment test.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/grant_atom.h"
#include "grant/pattern.h"

namespace qm {

// An ordered set of grant atoms (atom order, no duplicates): the authority of one tool, checker,
// node, step or lent sub-flow. Sets are values; every operation returns a new set.
class GrantSet {
public:
    GrantSet() = default;

    // The atoms in normal form: sorted, without duplicates, and without any atom that another
    // atom of the same domain and action covers (of two that cover each other, the first in atom
    // order stays). An atom whose comparison is undecidable is never removed on that account.
    static GrantSet from_atoms(std::vector<GrantAtom> atoms);

    // The atoms sorted and without duplicates, not reduced any further (a set read from a
    // document, a constant set).
    static GrantSet collect(std::vector<GrantAtom> atoms);

    // The normal form of the atoms of both sets.
    static GrantSet union_(const GrantSet &left, const GrantSet &right);

    // The authority both grant: the normal form of the meets of every left and right atom of
    // the same domain and action. A pair whose meet cannot be decided is dropped.
    static GrantSet meet(const GrantSet &left, const GrantSet &right);

    // `meet`, or nothing when computing it would take more than `max_work` steps (patterns
    // compared and atoms produced). Only pairs whose patterns may overlap are met, and an atom
    // covered by the other set stands for all its pairs, so the work follows the size of the
    // result; a result that is itself the product of the two sets is what the bound refuses.
    static std::optional<GrantSet> meet_within(const GrantSet &left, const GrantSet &right,
                                               std::size_t max_work);

    // Whether every atom of `child` is covered by some atom of `parent` with the same domain and
    // action: NotCovered if any atom is definitely not, else Undecidable if any atom is not
    // decided, else Covered.
    static Coverage within(const GrantSet &child, const GrantSet &parent);

    // The coverage of one atom by a set, as `within` takes it for each child atom.
    static Coverage atom_within(const GrantAtom &atom, const GrantSet &parent);

    const std::vector<GrantAtom> &atoms() const;
    std::size_t size() const { return atoms().size(); }
    bool empty() const { return !atoms_; }
    auto begin() const { return atoms().begin(); }
    auto end() const { return atoms().end(); }
    bool contains(const GrantAtom &atom) const;
    // Every atom of `other` is an atom of this set, compared atom for atom (no covering).
    bool contains_all(const GrantSet &other) const;

    // The CBOR array of the atoms' maps, in set order.
    cbor::Value to_cbor() const;
    // Its canonical bytes, written directly.
    friend void cbor_write(cbor::Writer &w, const GrantSet &set);

    bool operator==(const GrantSet &other) const;

private:
    explicit GrantSet(std::vector<GrantAtom> sorted_unique);

    // Never changed once made, so copies of a set share it: a set copied into every node of a
    // deep flow costs a pointer per node. Null for the empty set.
    std::shared_ptr<const std::vector<GrantAtom>> atoms_;
};

// The atoms' texts in set order, separated by ", ": "fs:read:/src/**, net:get:api".
std::string atoms_text(const GrantSet &set);

// "{fs:read:/src/**, net:get:api}"; the empty set is "{}".
std::string debug(const GrantSet &set);

// The set's CBOR array form (see GrantSet::to_cbor).
cbor::Value cbor_form(const GrantSet &set);
void cbor_write(cbor::Writer &w, const GrantSet &set);

} // namespace qm
