// core/evidence.h: verdicts, checker ids, evidence kinds and evidence with its signing payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/digest.h"
#include "core/fields.h"
#include "core/signing.h"

namespace qm {

// A checker's decision. `reason` says why for Fail and Inconclusive and is empty for Pass.
struct Verdict {
    enum class Kind : std::uint8_t { Pass, Fail, Inconclusive };
    Kind kind = Kind::Pass;
    std::string reason;

    static Verdict pass() { return {Kind::Pass, {}}; }
    static Verdict fail(std::string reason) { return {Kind::Fail, std::move(reason)}; }
    static Verdict inconclusive(std::string reason) {
        return {Kind::Inconclusive, std::move(reason)};
    }
    bool is_pass() const { return kind == Kind::Pass; }
    bool operator==(const Verdict &) const = default;

    // "pass", {"fail": reason} or {"inconclusive": reason}.
    cbor::Value to_cbor() const;
};
// "pass", "fail" or "inconclusive": the verdict's kind as its records and reports name it.
std::string_view kind_name(Verdict::Kind kind);
// Pass, Fail("…"), Inconclusive("…")
std::string debug(const Verdict &verdict);
inline cbor::Value cbor_form(const Verdict &verdict) {
    return verdict.to_cbor();
}

// Who decided: a checker's name and version.
struct CheckerId {
    std::string name;
    std::uint32_t version = 0;

    bool operator==(const CheckerId &) const = default;
    // {"name", "version"}
    cbor::Value to_cbor() const;
};
// "name@version", as every message names a checker.
std::string to_string(const CheckerId &checker);
std::string debug(const CheckerId &checker);
inline cbor::Value cbor_form(const CheckerId &checker) {
    return checker.to_cbor();
}

// The basis of a decision: a checker's own, a quorum tally, or a person's.
class EvidenceKind {
public:
    struct Deterministic {
        bool operator==(const Deterministic &) const = default;
    };
    struct Quorum {
        std::uint8_t n = 0;
        std::uint8_t k = 0;
        bool operator==(const Quorum &) const = default;
    };
    struct Human {
        std::string identity;
        bool operator==(const Human &) const = default;
    };
    using Variant = std::variant<Deterministic, Quorum, Human>;

    EvidenceKind() = default;
    EvidenceKind(Deterministic v) : v_(v) {}
    EvidenceKind(Quorum v) : v_(v) {}
    EvidenceKind(Human v) : v_(std::move(v)) {}
    static EvidenceKind deterministic() { return Deterministic{}; }
    static EvidenceKind quorum(std::uint8_t n, std::uint8_t k) { return Quorum{n, k}; }
    static EvidenceKind human(std::string identity) { return Human{std::move(identity)}; }

    const Variant &variant() const { return v_; }
    bool operator==(const EvidenceKind &) const = default;

    // "deterministic", {"quorum": {"n", "k"}} or {"human": {"identity"}}.
    cbor::Value to_cbor() const;

private:
    Variant v_;
};
// Deterministic, Quorum { n: 3, k: 2 }, Human { identity: "…" }
std::string debug(const EvidenceKind &kind);
inline cbor::Value cbor_form(const EvidenceKind &kind) {
    return kind.to_cbor();
}

// One decision bound to the digests of what was judged.
struct Evidence {
    Verdict verdict;
    CheckerId checker;
    std::vector<Digest> inputs;
    Signature signature; // 64 zero bytes when nobody signed
    SigningKeyId key;
    EvidenceKind kind;

    bool operator==(const Evidence &) const = default;
    // Signed exactly when some signature byte is not zero.
    bool is_signed() const { return signature.is_signed(); }

    // {"verdict", "checker", "inputs", "signature", "key", "kind"}: always six entries.
    cbor::Value to_cbor() const;
};
std::string debug(const Evidence &evidence);
inline cbor::Value cbor_form(const Evidence &evidence) {
    return evidence.to_cbor();
}

template <> struct record::Fields<CheckerId> {
    static constexpr auto list =
        std::tuple{field("name", &CheckerId::name), field("version", &CheckerId::version)};
};
template <> struct record::Fields<EvidenceKind::Quorum> {
    static constexpr auto list =
        std::tuple{field("n", &EvidenceKind::Quorum::n), field("k", &EvidenceKind::Quorum::k)};
};
template <> struct record::Fields<EvidenceKind::Human> {
    static constexpr auto list = std::tuple{field("identity", &EvidenceKind::Human::identity)};
};
template <> struct record::Fields<Evidence> {
    static constexpr auto list =
        std::tuple{field("verdict", &Evidence::verdict), field("checker", &Evidence::checker),
                   field("inputs", &Evidence::inputs),   field("signature", &Evidence::signature),
                   field("key", &Evidence::key),         field("kind", &Evidence::kind)};
};

// Canonical bytes written directly; the value-tree forms are the `to_cbor` members.
void cbor_write(cbor::Writer &w, const Verdict &verdict);
void cbor_write(cbor::Writer &w, const CheckerId &checker);
void cbor_write(cbor::Writer &w, const EvidenceKind &kind);
void cbor_write(cbor::Writer &w, const Evidence &evidence);
void cbor_write(cbor::Writer &w, const Signature &signature);
void cbor_write(cbor::Writer &w, const SigningKeyId &key);
cbor::Value cbor_form(const Signature &signature);
cbor::Value cbor_form(const SigningKeyId &key);

// The canonical bytes a signer signs: the array [verdict, checker, inputs, key, kind]. The
// signature is not part of it, so the payload is the same before and after signing.
[[nodiscard]] expected<cbor::Bytes, CanonicalError>
evidence_signing_bytes(const Evidence &evidence);

} // namespace qm
