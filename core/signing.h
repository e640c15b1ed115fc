// core/signing.h: Ed25519 signatures, signing keys, the signer interface and the signing error.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace qm {

struct CanonicalError;

// The name of the key that signed a piece of evidence.
struct SigningKeyId {
    std::string text;

    bool operator==(const SigningKeyId &) const = default;
};
// SigningKeyId("local")
std::string debug(const SigningKeyId &id);

// A 64-byte Ed25519 signature; 64 zero bytes mark evidence that nobody signed.
struct Signature {
    static constexpr std::size_t SIZE = 64;
    std::array<std::uint8_t, SIZE> bytes{};

    // The all-zero signature of unsigned evidence.
    static Signature unsigned_signature() { return {}; }
    // True when at least one byte is not zero.
    bool is_signed() const;
    bool operator==(const Signature &) const = default;
};
// Signature(01ab00ff1020…): the first six bytes in hex, then an ellipsis.
std::string debug(const Signature &signature);

// A 32-byte compressed Ed25519 public key.
struct PublicKey {
    static constexpr std::size_t SIZE = 32;
    std::array<std::uint8_t, SIZE> bytes{};

    bool operator==(const PublicKey &) const = default;
};
// PublicKey(<64 hex digits>)
std::string debug(const PublicKey &key);

// Whether `signature` is a valid Ed25519 signature (pure Ed25519, no context) by `key` over
// `message`.
bool verify_signature(const PublicKey &key, std::span<const std::uint8_t> message,
                      const Signature &signature);

// The failure of signing.
class SignError {
public:
    // The signing payload could not be encoded; holds the encoding error's message.
    struct Encode {
        std::string text;
        bool operator==(const Encode &) const = default;
    };
    // A signer cannot sign at the moment.
    struct Unavailable {
        std::string signer;
        std::string reason;
        bool operator==(const Unavailable &) const = default;
    };
    using Variant = std::variant<Encode, Unavailable>;

    SignError(Encode e) : v_(std::move(e)) {}
    SignError(Unavailable e) : v_(std::move(e)) {}
    static SignError from_canonical(CanonicalError error);

    const Variant &variant() const { return v_; }
    std::string message() const;
    bool operator==(const SignError &) const = default;

private:
    Variant v_;
};
// Encode("…") or Unavailable { signer: "…", reason: "…" }
std::string debug(const SignError &error);

// Whatever signs evidence. Used by reference only; the caller keeps it alive.
class EvidenceSigner {
public:
    virtual ~EvidenceSigner() = default;
    // Each signer prints itself (`debug` below calls this).
    virtual std::string debug_form() const = 0;
    virtual SigningKeyId key_id() const = 0;
    [[nodiscard]] virtual expected<Signature, SignError>
    sign(std::span<const std::uint8_t> payload) const = 0;
};

// An in-process Ed25519 key derived from a 32-byte seed. It holds the seed and the public key
// only; the secret bytes are wiped when the key is dropped or moved from, are never printed,
// and cannot be copied.
class LocalKey final : public EvidenceSigner {
public:
    static constexpr std::size_t SEED_SIZE = 32;

    // Derives the key pair from `seed` (RFC 8032); the same seed always gives the same pair.
    static LocalKey from_seed(std::string_view id, std::span<const std::uint8_t, SEED_SIZE> seed);

    LocalKey(const LocalKey &) = delete;
    LocalKey &operator=(const LocalKey &) = delete;
    LocalKey(LocalKey &&other) noexcept;
    LocalKey &operator=(LocalKey &&other) noexcept;
    ~LocalKey() override;

    const SigningKeyId &id() const { return id_; }
    const PublicKey &public_key() const { return public_key_; }

    // LocalKey { id: SigningKeyId("…"), public_key: PublicKey(…) }; never the secret.
    std::string debug_form() const override;
    SigningKeyId key_id() const override { return id_; }
    // Deterministic Ed25519 signature of `payload`; never fails for a live key. Signing with
    // a key that was moved from is a broken invariant (FatalError).
    [[nodiscard]] expected<Signature, SignError>
    sign(std::span<const std::uint8_t> payload) const override;
    Signature sign_bytes(std::span<const std::uint8_t> payload) const;

private:
    LocalKey() = default;
    void wipe() noexcept;

    SigningKeyId id_;
    // The seed followed by the public key, the layout the signing primitive takes.
    std::array<std::uint8_t, 64> secret_{};
    PublicKey public_key_;
    bool live_ = false;
};

inline std::string debug(const EvidenceSigner &signer) {
    return signer.debug_form();
}

} // namespace qm
