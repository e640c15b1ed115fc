// core/digest.h: content digests (BLAKE3-256), run ids (ULIDs) and step ids, with their texts.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "core/result.h"

namespace qm {

// Why a digest's hex text or a run id's ULID text could not be read.
struct IdParseError {
    enum class Kind {
        DigestLength,    // `value` is the length found
        DigestCharacter, // `value` is the position of the first character that is not hex
        RunIdLength,     // `value` is the length found
        RunIdCharacter,  // `value` is the position of the first character outside the alphabet
        RunIdTooLarge,   // the first character is above "7": more than 128 bits
    };
    Kind kind;
    std::size_t value = 0;

    std::string message() const;
    bool operator==(const IdParseError &) const = default;
};

// 32 bytes naming content: the BLAKE3 hash of its canonical bytes. Plain bytes, no alignment
// requirement; ordered by its bytes as unsigned values, first byte first (as its hex text sorts).
class Digest {
public:
    static constexpr std::size_t SIZE = 32;
    static constexpr std::size_t HEX_LEN = 2 * SIZE;
    using Bytes = std::array<std::uint8_t, SIZE>;

    // All zero bytes.
    constexpr Digest() = default;
    constexpr explicit Digest(const Bytes &bytes) : bytes_(bytes) {}

    // BLAKE3-256 of `bytes` (any length, empty allowed).
    static Digest of(std::span<const std::uint8_t> bytes) noexcept;
    static Digest of(std::string_view bytes) noexcept;
    // Reads 64 hex digits (either case).
    [[nodiscard]] static expected<Digest, IdParseError> from_hex(std::string_view text);

    constexpr const Bytes &bytes() const { return bytes_; }

    // 64 lower-case hex digits, byte 0 first, high nibble first.
    std::string to_hex() const;
    // The first min(n, 64) characters of `to_hex()`.
    std::string short_hex(std::size_t n) const;
    // Writes the 64 hex digits of `to_hex()` to `out` (no terminator).
    void write_hex(char *out) const noexcept;

    friend constexpr auto operator<=>(const Digest &, const Digest &) = default;
    friend constexpr bool operator==(const Digest &, const Digest &) = default;

private:
    Bytes bytes_{};
};

// Display: the 64 hex digits.
std::string to_string(const Digest &d);
// Debug: "Digest(" + first 12 hex digits + "…)".
std::string debug(const Digest &d);

// The identifier of one run: a ULID held as one unsigned 128-bit value, a millisecond time stamp
// in the top 48 bits and 80 random bits below.
class RunId {
public:
    using Value = unsigned __int128;
    static constexpr std::size_t TEXT_LEN = 26;
    static constexpr std::size_t RANDOM_LEN = 10;
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr RunId() = default;
    constexpr explicit RunId(Value value) : value_(value) {}

    // A fresh id from the system clock and 80 bits from the operating system's cryptographically
    // strong random source. Safe to call from any thread at once.
    static RunId generate();
    // The id for clock reading `now` and random bits `random` (a reading before the epoch gives
    // time stamp zero; only the low 48 bits of the milliseconds are kept).
    static RunId generate(std::chrono::system_clock::time_point now,
                          const std::array<std::uint8_t, RANDOM_LEN> &random) noexcept;
    // The big-endian byte form.
    static constexpr RunId from_bytes(const Bytes &bytes) {
        Value v = 0;
        for (std::uint8_t b : bytes)
            v = (v << 8) | b;
        return RunId(v);
    }
    // Reads the 26-character ULID text (upper case, as `to_text` writes it).
    [[nodiscard]] static expected<RunId, IdParseError> parse(std::string_view text);

    constexpr Value value() const { return value_; }
    // Milliseconds since the Unix epoch (the top 48 bits).
    constexpr std::uint64_t timestamp_ms() const {
        return static_cast<std::uint64_t>(value_ >> 80);
    }
    // The 16 bytes of the value, most significant first.
    constexpr Bytes to_bytes() const {
        Bytes out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(value_ >> (8 * (out.size() - 1 - i)));
        return out;
    }
    // 26 characters of Crockford base 32 ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), most significant
    // first; the first character carries the top 3 bits.
    std::string to_text() const;
    // Writes the 26 characters of `to_text()` to `out` (no terminator).
    void write_text(char *out) const noexcept;

    friend constexpr auto operator<=>(const RunId &, const RunId &) = default;
    friend constexpr bool operator==(const RunId &, const RunId &) = default;

private:
    Value value_ = 0;
};

// Display: "run:" + the ULID text.
std::string to_string(const RunId &id);
// Debug: "RunId(" + the ULID text + ")".
std::string debug(const RunId &id);

// The identifier of one step within a run: a digest with texts of its own.
class StepId {
public:
    constexpr StepId() = default;
    constexpr explicit StepId(const Digest &digest) : digest_(digest) {}

    constexpr const Digest &digest() const { return digest_; }

    friend constexpr auto operator<=>(const StepId &, const StepId &) = default;
    friend constexpr bool operator==(const StepId &, const StepId &) = default;

private:
    Digest digest_;
};

// Display: "step:" + the 64 hex digits.
std::string to_string(const StepId &id);
// Debug: "StepId(" + first 12 hex digits + "…)".
std::string debug(const StepId &id);

namespace cbor {
class Value;
class Writer;
} // namespace cbor
// In CBOR a digest and a step id are byte strings of their 32 bytes, a run id the text of its
// ULID (without "run:").
cbor::Value cbor_form(const Digest &digest);
void cbor_write(cbor::Writer &w, const Digest &digest);
cbor::Value cbor_form(const StepId &step);
void cbor_write(cbor::Writer &w, const StepId &step);
cbor::Value cbor_form(const RunId &run);
void cbor_write(cbor::Writer &w, const RunId &run);

namespace detail {
// Formatter options are accepted and ignored: these texts are always written unchanged.
struct PlainFormatter {
    constexpr auto parse(fmt::format_parse_context &ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}')
            ++it;
        return it;
    }
};
} // namespace detail

} // namespace qm

template <> struct fmt::formatter<qm::Digest> : qm::detail::PlainFormatter {
    template <class Ctx> auto format(const qm::Digest &d, Ctx &ctx) const {
        char hex[qm::Digest::HEX_LEN];
        d.write_hex(hex);
        return std::copy(hex, hex + sizeof hex, ctx.out());
    }
};

template <> struct fmt::formatter<qm::RunId> : qm::detail::PlainFormatter {
    template <class Ctx> auto format(const qm::RunId &id, Ctx &ctx) const {
        return fmt::format_to(ctx.out(), "run:{}", id.to_text());
    }
};

template <> struct fmt::formatter<qm::StepId> : qm::detail::PlainFormatter {
    template <class Ctx> auto format(const qm::StepId &id, Ctx &ctx) const {
        char hex[qm::Digest::HEX_LEN];
        id.digest().write_hex(hex);
        auto out = fmt::format_to(ctx.out(), "step:");
        return std::copy(hex, hex + sizeof hex, out);
    }
};

// Digests are uniformly distributed, so their leading bytes make a good hash.
template <> struct std::hash<qm::Digest> {
    std::size_t operator()(const qm::Digest &d) const noexcept {
        std::size_t h;
        std::memcpy(&h, d.bytes().data(), sizeof h);
        return h;
    }
};

template <> struct std::hash<qm::StepId> {
    std::size_t operator()(const qm::StepId &id) const noexcept {
        return std::hash<qm::Digest>{}(id.digest());
    }
};

// The low 64 bits of a run id are random.
template <> struct std::hash<qm::RunId> {
    std::size_t operator()(const qm::RunId &id) const noexcept {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(id.value()));
    }
};
