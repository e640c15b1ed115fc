// core/error.h: the step-level error, its failure codes and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/cbor.h"
#include "core/digest.h"
#include "core/failure_class.h"
#include "core/grant_atom.h"
#include "grant/set.h"

namespace qm {

// The failures the core rules define, raised while steps run.
class CoreError {
public:
    struct GrantViolation {
        StepId step;
        detail::Box<GrantAtom> atom;     // the requested atom
        detail::Box<GrantSet> permitted; // the step's permitted set; not shown in the message
        // Where the step is, when the runtime knows: its node and the tools it names. With a
        // node the message names the node and tools first, and the step id after them.
        std::optional<std::uint32_t> node;
        std::vector<std::string> tools;
        bool operator==(const GrantViolation &) const = default;
    };
    struct BudgetExceeded {
        StepId step;
        std::string dimension;      // "tokens", "usd", "wall" or "calls"
        std::uint64_t used = 0;     // in the dimension's integer unit
        std::uint64_t reserved = 0; // in the dimension's integer unit
        bool operator==(const BudgetExceeded &) const = default;
    };
    struct EvidenceRejected {
        StepId step;
        std::string reason;
        bool operator==(const EvidenceRejected &) const = default;
    };
    struct DisjointnessUnproven {
        detail::Box<GrantAtom> left;
        detail::Box<GrantAtom> right;
        bool operator==(const DisjointnessUnproven &) const = default;
    };
    struct SandboxError {
        StepId step;
        std::string detail;
        bool operator==(const SandboxError &) const = default;
    };
    struct ProviderError {
        std::string provider;
        std::string detail;
        // A one-byte mark the message leaves out; the mock runner's rate-limit refusal sets 1.
        std::uint8_t flag = 0;
        bool operator==(const ProviderError &) const = default;
    };
    struct LedgerChainBroken {
        std::uint64_t entry = 0; // the sequence number of the entry whose link is wrong
        Digest expected;
        Digest found;
        bool operator==(const LedgerChainBroken &) const = default;
    };
    struct ContextOverBudget {
        std::uint32_t admitted = 0;
        std::uint32_t ceiling = 0;
        bool operator==(const ContextOverBudget &) const = default;
    };
    // The alternatives in variant-number order; the number is the FailureClass value.
    using Variant = std::variant<GrantViolation, BudgetExceeded, EvidenceRejected,
                                 DisjointnessUnproven, SandboxError, ProviderError,
                                 LedgerChainBroken, CanonicalError, ContextOverBudget>;

    CoreError(GrantViolation e) : v_(std::move(e)) {}
    CoreError(BudgetExceeded e) : v_(std::move(e)) {}
    CoreError(EvidenceRejected e) : v_(std::move(e)) {}
    CoreError(DisjointnessUnproven e) : v_(std::move(e)) {}
    CoreError(SandboxError e) : v_(std::move(e)) {}
    CoreError(ProviderError e) : v_(std::move(e)) {}
    CoreError(LedgerChainBroken e) : v_(std::move(e)) {}
    CoreError(CanonicalError e) : v_(std::move(e)) {}
    CoreError(ContextOverBudget e) : v_(std::move(e)) {}

    // A step's grant check refused `atom`: copies the step id, moves the atom and the set.
    static CoreError grant_violation(const StepId &step, GrantAtom atom, GrantSet permitted);
    // Parallel branches could not be proved disjoint: `left` may overlap `right`.
    static CoreError disjointness_unproven(GrantAtom left, GrantAtom right);

    const Variant &variant() const { return v_; }
    // The variant's number, 0 to 8.
    std::size_t number() const { return v_.index(); }
    // The failure class: the variant's number read as a FailureClass.
    FailureClass failure_class() const { return static_cast<FailureClass>(v_.index()); }
    // The failure code of the run report ("grant_violation", ...).
    std::string_view code() const { return text(failure_class()); }
    // The user-facing text.
    std::string message() const;
    bool operator==(const CoreError &) const = default;

private:
    Variant v_;
};
static_assert(std::variant_size_v<CoreError::Variant> == 9 &&
                  text(FailureClass::ContextOverBudget) == "context_over_budget",
              "the step-level error's variants are the first nine failure classes");

std::string debug(const CoreError &error);

} // namespace qm
