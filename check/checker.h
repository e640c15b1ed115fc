// check/checker.h: the checker ceiling, the checker error, and the assembly of signed evidence.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/digest.h"
#include "core/evidence.h"
#include "core/result.h"
#include "core/signing.h"
#include "grant/set.h"

namespace qm {

// The most a checker may hold: read-like authority over files and running programs.
inline constexpr std::array<std::string_view, 4> CHECKER_CEILING = {"fs:read:**", "fs:list:**",
                                                                    "fs:stat:**", "proc:exec:**"};

// The failure of checking or running a checker.
class CheckerError {
public:
    // A declared atom is definitely outside the ceiling; `atom` is its text form.
    struct OutsideCeiling {
        CheckerId checker;
        std::string atom;
        bool operator==(const OutsideCeiling &) const = default;
    };
    // No declared atom is definitely outside, but one cannot be decided.
    struct CeilingUndecidable {
        CheckerId checker;
        bool operator==(const CeilingUndecidable &) const = default;
    };
    // What the checker was to judge could not be turned into digests.
    struct Inputs {
        CheckerId checker;
        std::string reason;
        bool operator==(const Inputs &) const = default;
    };
    // The verdict could not be signed.
    struct Signing {
        CheckerId checker;
        SignError error;
        bool operator==(const Signing &) const = default;
    };
    using Variant = std::variant<OutsideCeiling, CeilingUndecidable, Inputs, Signing>;

    CheckerError(OutsideCeiling e) : v_(std::move(e)) {}
    CheckerError(CeilingUndecidable e) : v_(std::move(e)) {}
    CheckerError(Inputs e) : v_(std::move(e)) {}
    CheckerError(Signing e) : v_(std::move(e)) {}

    const Variant &variant() const { return v_; }
    const CheckerId &checker() const;
    std::string message() const;
    bool operator==(const CheckerError &) const = default;

private:
    Variant v_;
};
std::string debug(const CheckerError &error);

// Holds a checker's declared grants to CHECKER_CEILING: nothing when they are covered (an empty
// set is), OutsideCeiling naming the first declared atom definitely outside, else
// CeilingUndecidable.
[[nodiscard]] expected<void, CheckerError> check_checker_grants(const CheckerId &checker,
                                                                const GrantSet &declared);

// Turns a verdict into signed evidence: asks the signer for its key id first, sorts and
// de-duplicates the inputs, signs the signing payload and returns the evidence with the
// signature in place. Never returns unsigned evidence.
[[nodiscard]] expected<Evidence, SignError> assemble_evidence(Verdict verdict, CheckerId checker,
                                                              std::span<const Digest> inputs,
                                                              EvidenceKind kind,
                                                              const EvidenceSigner &signer);

} // namespace qm
