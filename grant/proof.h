// grant/proof.h: proofs that authority stays within a grant and that two branches are disjoint.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "core/box.h"
#include "core/grant_atom.h"
#include "core/result.h"
#include "grant/pattern.h"
#include "grant/set.h"
#include "grant/trie.h"

namespace qm {

// Why a proof failed, owning copies of everything it names.
class ProofError {
public:
    // The child atom is definitely not covered by the parent set.
    struct NotPermitted {
        detail::Box<GrantAtom> atom;
        detail::Box<GrantSet> parent;
        bool operator==(const NotPermitted &) const = default;
    };
    // No child atom is definitely uncovered, but this one's containment is undecidable;
    // `parent_atom` is the parent atom whose comparison was undecidable.
    struct WithinUndecidable {
        detail::Box<Undecidable> reason;
        detail::Box<GrantAtom> atom;
        detail::Box<GrantAtom> parent_atom;
        bool operator==(const WithinUndecidable &) const = default;
    };
    // The two branches can touch the same resource.
    struct Overlap {
        detail::Box<Witness> witness;
        bool operator==(const Overlap &) const = default;
    };
    // Whether the two branches can touch the same resource is undecidable.
    struct DisjointUndecidable {
        detail::Box<Undecidable> reason;
        detail::Box<Witness> witness;
        bool operator==(const DisjointUndecidable &) const = default;
    };

    enum class Kind { NotPermitted, WithinUndecidable, Overlap, DisjointUndecidable };
    using Variant = std::variant<NotPermitted, WithinUndecidable, Overlap, DisjointUndecidable>;

    ProofError(Variant error) : error_(std::move(error)) {}

    Kind kind() const { return static_cast<Kind>(error_.index()); }
    const Variant &variant() const { return error_; }

    // The explanation that reaches the user.
    std::string message() const;
    bool operator==(const ProofError &) const = default;

private:
    Variant error_;
};

// NotPermitted { atom: net:get:api, parent: {fs:read:/src/**} },
// WithinUndecidable { reason: Template("{run}"), atom: .., parent_atom: .. },
// Overlap(Witness { .. }), DisjointUndecidable { reason: .., witness: Witness { .. } }
std::string debug(const ProofError &error);

// Succeeds when every atom of `child` is covered by `parent`. Otherwise NotPermitted names the
// first definitely uncovered atom (in set order); failing that, WithinUndecidable names the
// first undecided atom, the first parent atom it compared undecidably with, and the reason.
[[nodiscard]] expected<void, ProofError> prove_within(const GrantSet &child,
                                                      const GrantSet &parent);

// Succeeds when the two branches cannot interfere (see decide_disjointness); otherwise Overlap
// or DisjointUndecidable with the decision's witness.
[[nodiscard]] expected<void, ProofError> prove_disjoint(const GrantSet &left,
                                                        const GrantSet &right);

} // namespace qm
