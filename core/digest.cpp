// core/digest.cpp: content digests, run ids and step ids: hashing, texts, parsing, generation.
#include "core/digest.h"

#include <sodium.h>

#include <fmt/format.h>

#include "core/blake3.h"
#include "core/sodium.h"

namespace qm {

namespace {

// Lower-case digits indexed by a 4-bit nibble value, so the byte 0xa3 is written as "a" then "3".
constexpr char HEX_DIGITS[] = "0123456789abcdef";
// A character's index is its 5-bit digit value. write_text looks characters up by value and
// ulid_value searches for a character's index, so the two stay inverses only while this string
// holds 32 distinct characters.
constexpr char ULID_ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t DEBUG_HEX_LEN = 12;
constexpr std::string_view ELLIPSIS = "\u2026";

// Maps one hex character to 0..15, in either case. It returns -1 for anything else, so from_hex
// can report the position of the first bad character.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Linear search with an exact comparison. Lower-case letters therefore give -1, and parse refuses
// them.
int ulid_value(char c) {
    for (int i = 0; i < 32; ++i)
        if (ULID_ALPHABET[i] == c)
            return i;
    return -1;
}

// Shared by the Digest and StepId debug forms, e.g. "StepId(" plus 12 hex digits, the ellipsis and
// ")".
std::string short_debug(std::string_view type, const Digest &d) {
    std::string out(type);
    out += '(';
    out += d.short_hex(DEBUG_HEX_LEN);
    out += ELLIPSIS;
    out += ')';
    return out;
}

} // namespace

std::string IdParseError::message() const {
    switch (kind) {
    case Kind::DigestLength:
        return fmt::format("a digest is 64 hex digits, found {} characters", value);
    case Kind::DigestCharacter:
        return fmt::format("a digest is 64 hex digits, found another character at position {}",
                           value);
    case Kind::RunIdLength:
        return fmt::format("a run id is 26 ULID characters, found {} characters", value);
    case Kind::RunIdCharacter:
        return fmt::format("a run id is 26 ULID characters, found another character at position {}",
                           value);
    case Kind::RunIdTooLarge:
        return "a run id begins with a character from 0 to 7";
    }
    // Reached only when kind holds a value outside the enumerators, since every named kind returns
    // above.
    return "invalid id";
}

// ---- Digest -------------------------------------------------------------------------------

Digest Digest::of(std::span<const std::uint8_t> bytes) noexcept {
    return Digest(blake3::hash(bytes));
}

Digest Digest::of(std::string_view bytes) noexcept {
    return Digest(blake3::hash(bytes));
}

expected<Digest, IdParseError> Digest::from_hex(std::string_view text) {
    // The length is checked before the loop, so every index below stays within text.
    if (text.size() != HEX_LEN)
        return unexpected(IdParseError{IdParseError::Kind::DigestLength, text.size()});
    Bytes bytes{};
    for (std::size_t i = 0; i < HEX_LEN; ++i) {
        int v = hex_value(text[i]);
        if (v < 0)
            return unexpected(IdParseError{IdParseError::Kind::DigestCharacter, i});
        // Even positions fill the high nibble and odd positions the low one. Because bytes starts
        // zeroed, the OR assembles each byte: "a3" gives byte 0 = 0xa0 | 0x3 = 0xa3.
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
    }
    return Digest(bytes);
}

// The caller supplies at least HEX_LEN writable characters; nothing beyond them is touched.
void Digest::write_hex(char *out) const noexcept {
    for (std::size_t i = 0; i < SIZE; ++i) {
        out[2 * i] = HEX_DIGITS[bytes_[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes_[i] & 0x0f];
    }
}

std::string Digest::to_hex() const {
    // Sized first so write_hex can fill the string in place.
    std::string out(HEX_LEN, '\0');
    write_hex(out.data());
    return out;
}

std::string Digest::short_hex(std::size_t n) const {
    std::string out = to_hex();
    // The min clamps n, so short_hex(100) returns all 64 digits.
    out.resize(std::min(n, HEX_LEN));
    return out;
}

std::string to_string(const Digest &d) {
    return d.to_hex();
}

std::string debug(const Digest &d) {
    return short_debug("Digest", d);
}

// ---- RunId --------------------------------------------------------------------------------

RunId RunId::generate() {
    std::array<std::uint8_t, RANDOM_LEN> random;
    // The library is readied before randombytes_buf draws the 10 bytes. Clock and bytes then go to
    // the overload below, which does all the packing.
    ensure_sodium();
    randombytes_buf(random.data(), random.size());
    return generate(std::chrono::system_clock::now(), random);
}

RunId RunId::generate(std::chrono::system_clock::time_point now,
                      const std::array<std::uint8_t, RANDOM_LEN> &random) noexcept {
    auto since_epoch = now.time_since_epoch();
    std::uint64_t ms = 0;
    // A reading at or before the epoch keeps ms at zero, instead of converting a negative count to
    // unsigned.
    if (since_epoch.count() > 0) {
        // Truncation toward zero is whole seconds * 1000 + nanoseconds / 1,000,000 here.
        auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch);
        ms = static_cast<std::uint64_t>(whole_ms.count());
    }
    // Keeps the stamp within 48 bits, so after the 80 bits shifted in below it fills exactly the
    // top 48 of the 128.
    ms &= (std::uint64_t{1} << 48) - 1;
    Value v = ms;
    // Each of the 10 bytes shifts in 8 bits, leaving ms in bits 80..127 and random[0] as the most
    // significant random byte. A reading 1.5 s after the epoch gives timestamp_ms() == 1500.
    for (std::uint8_t b : random)
        v = (v << 8) | b;
    return RunId(v);
}

expected<RunId, IdParseError> RunId::parse(std::string_view text) {
    if (text.size() != TEXT_LEN)
        return unexpected(IdParseError{IdParseError::Kind::RunIdLength, text.size()});
    Value v = 0;
    for (std::size_t i = 0; i < TEXT_LEN; ++i) {
        int d = ulid_value(text[i]);
        if (d < 0)
            return unexpected(IdParseError{IdParseError::Kind::RunIdCharacter, i});
        // 26 digits of 5 bits carry 130 bits, so the first digit may hold only the top 3 bits of
        // the 128. A first digit above 7 would overflow and is refused.
        if (i == 0 && d > 7)
            return unexpected(IdParseError{IdParseError::Kind::RunIdTooLarge, 0});
        // Digits enter most significant first, 5 bits each, the reverse of write_text.
        v = (v << 5) | static_cast<Value>(d);
    }
    return RunId(v);
}

std::string RunId::to_text() const {
    std::string out(TEXT_LEN, '\0');
    write_text(out.data());
    return out;
}

void RunId::write_text(char *out) const noexcept {
    // Unrolled, every shift is a constant: every ledger entry writes its run's id.
#pragma GCC unroll 26
    for (std::size_t k = 0; k < TEXT_LEN; ++k) {
        // k = 0 shifts by 125, leaving the top 3 bits; k = 25 shifts by 0. The & 31u keeps one
        // 5-bit digit.
        unsigned shift = static_cast<unsigned>(5 * (TEXT_LEN - 1 - k));
        out[k] = ULID_ALPHABET[static_cast<unsigned>(value_ >> shift) & 31u];
    }
}

std::string to_string(const RunId &id) {
    // The display form carries the "run:" prefix, which parse does not accept, so use to_text for
    // text meant to be parsed back.
    return "run:" + id.to_text();
}

std::string debug(const RunId &id) {
    return "RunId(" + id.to_text() + ")";
}

// ---- StepId -------------------------------------------------------------------------------

std::string to_string(const StepId &id) {
    // Written in place: one allocation per id (a report makes one per step).
    static constexpr std::string_view PREFIX = "step:";
    // Sized for "step:" plus the 64 digits, so the prefix copy and write_hex both fill the buffer
    // in place.
    std::string out(PREFIX.size() + Digest::HEX_LEN, '\0');
    PREFIX.copy(out.data(), PREFIX.size());
    id.digest().write_hex(out.data() + PREFIX.size());
    return out;
}

std::string debug(const StepId &id) {
    return short_debug("StepId", id.digest());
}

} // namespace qm
