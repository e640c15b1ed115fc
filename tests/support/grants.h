// tests/support/grants.h: grant atoms and sets written as text, for every C++ test.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/grant_atom.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm::testing {

// The atom `text` names; a text that is not an atom is a broken test.
inline GrantAtom atom(std::string_view text) {
    auto parsed = GrantAtom::parse(text);
    if (!parsed)
        throw FatalError("bad test atom `" + std::string(text) + "`: " + parsed.error().message());
    return *std::move(parsed);
}

// The atoms of `texts`, in order. `texts` is a braced list or any range of strings.
template <class Texts = std::initializer_list<std::string_view>>
std::vector<GrantAtom> atom_list(const Texts &texts) {
    std::vector<GrantAtom> out;
    for (const auto &text : texts)
        out.push_back(atom(text));
    return out;
}

// The set of those atoms in normal form (`GrantSet::from_atoms`).
template <class Texts = std::initializer_list<std::string_view>>
GrantSet grants(const Texts &texts) {
    return GrantSet::from_atoms(atom_list(texts));
}

// The set of those atoms sorted and without duplicates, not reduced (`GrantSet::collect`).
template <class Texts = std::initializer_list<std::string_view>>
GrantSet collected(const Texts &texts) {
    return GrantSet::collect(atom_list(texts));
}

// The ordered set of those atoms, as a node records them.
template <class Texts = std::initializer_list<std::string_view>>
std::set<GrantAtom> atom_set(const Texts &texts) {
    std::set<GrantAtom> out;
    for (const auto &text : texts)
        out.insert(atom(text));
    return out;
}

} // namespace qm::testing
