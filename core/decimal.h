// core/decimal.h: the 96-bit fixed-point decimal (sign, magnitude, scale 0..28) and its text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm {

// Why a decimal operation or a decimal text failed.
struct DecimalError {
    enum class Kind {
        Overflow,       // the integer part of a result does not fit 96 bits
        DivisionByZero, // the divisor is zero
        InvalidText,    // the text is not a number in positional or scientific notation
        TooLarge,       // the number written needs more than 96 bits of magnitude
        ScaleTooLarge,  // the number written needs more than 28 fractional digits
    };
    Kind kind;

    std::string message() const;
    bool operator==(const DecimalError &) const = default;
};

// A fixed-point decimal: value = (negative ? -1 : 1) * magnitude / 10^scale, with a magnitude
// below 2^96 and a scale of 0 to 28. The scale is kept exactly as given: 1.5 and 1.50 are
// different representations of one value; they compare equal and print differently. A zero may
// carry a negative sign (it compares equal to zero and prints with "-").
//
// Arithmetic is exact whenever the exact result fits. Otherwise the result is rounded, halves
// to even, at the largest scale (at most 28) at which its magnitude fits 96 bits; when not even
// its integer part fits, the operation fails with Overflow.
//   add, sub: the result's scale is the larger of the two scales.
//   mul:      the sum of the two scales, at most 28.
//   div:      an exact quotient takes the smallest scale, not below (dividend's scale -
//             divisor's scale, at least 0), at which it is exact; an inexact one is rounded
//             to as many fractional digits as fit (28 when the integer part is small).
// The sign of an exact zero sum is positive unless both operands are negative; products and
// quotients take the exclusive-or of the signs; rounding never changes the sign.
class Decimal {
public:
    static constexpr std::uint32_t MAX_SCALE = 28;
    // Every magnitude lies below this bound (2^96).
    static constexpr unsigned __int128 MAGNITUDE_BOUND = static_cast<unsigned __int128>(1) << 96;

    // Zero of scale 0.
    constexpr Decimal() = default;
    // A whole number of scale 0.
    explicit Decimal(std::int64_t value);
    static Decimal from_u64(std::uint64_t value);
    // Fails with TooLarge for a magnitude of 2^96 or more, ScaleTooLarge for a scale above 28.
    [[nodiscard]] static expected<Decimal, DecimalError>
    from_parts(bool negative, unsigned __int128 magnitude, std::uint32_t scale);

    // Positional notation: an optional sign, then digits with at most one '.', with at least
    // one digit ("12.50", "-0.001", "+3", ".5" and "5." are numbers). The scale is the number of
    // digits after the point. No blanks, separators, exponents, infinities or NaN.
    [[nodiscard]] static expected<Decimal, DecimalError> from_str(std::string_view text);
    // Scientific notation: a positional mantissa, 'e' or 'E', an optional sign and the exponent
    // digits ("1.5e3" is 1500 of scale 0, "2E-4" is 0.0002, "1.50e1" is 15.0). The scale is the
    // mantissa's fractional digits minus the exponent; a negative one multiplies the magnitude.
    [[nodiscard]] static expected<Decimal, DecimalError> from_scientific(std::string_view text);
    // Positional notation, and when the text is not that, scientific notation.
    [[nodiscard]] static expected<Decimal, DecimalError> parse(std::string_view text);

    // The sign bit: true for every value below zero and for a negative zero.
    bool is_negative() const { return negative_; }
    bool is_zero() const { return magnitude_ == 0; }
    unsigned __int128 magnitude() const { return magnitude_; }
    std::uint32_t scale() const { return scale_; }

    // The same value without trailing fractional zeros (scale never below 0); -0 becomes 0.
    Decimal normalize() const;
    Decimal operator-() const;
    Decimal abs() const;

    [[nodiscard]] expected<Decimal, DecimalError> add(const Decimal &other) const;
    [[nodiscard]] expected<Decimal, DecimalError> sub(const Decimal &other) const;
    [[nodiscard]] expected<Decimal, DecimalError> mul(const Decimal &other) const;
    [[nodiscard]] expected<Decimal, DecimalError> div(const Decimal &other) const;

    // Rounded to at most `scale` fractional digits, halves to even; a value with no more
    // digits than that is returned unchanged. The sign is kept (-0.4 rounds to -0).
    Decimal round(std::uint32_t scale = 0) const;

    // The value as an unsigned 64-bit integer when it is a whole number from 0 (a negative zero
    // included) to 2^64 - 1; none otherwise. Round first to convert a fraction.
    std::optional<std::uint64_t> to_u64() const;

    // Positional text with exactly `scale` fractional digits, trailing zeros kept, at least
    // one integer digit, "-" for a negative sign (also for a negative zero: "-0.00").
    std::string to_string() const;
    // The longest text `to_string` gives: a sign, 29 digits (2^96 has 29), a point and a zero.
    static constexpr std::size_t TEXT_MAX = 32;
    // Writes the text of `to_string` to `out` (room for TEXT_MAX, no terminator); answers its
    // length. Allocates nothing.
    std::size_t write_text(char *out) const noexcept;

    // Same sign, magnitude and scale (1.5 and 1.50 are equal but not identical).
    bool identical(const Decimal &other) const {
        return negative_ == other.negative_ && magnitude_ == other.magnitude_ &&
               scale_ == other.scale_;
    }

    // By value: 1.5 == 1.50, -0 == 0.
    friend bool operator==(const Decimal &a, const Decimal &b);
    friend std::weak_ordering operator<=>(const Decimal &a, const Decimal &b);

private:
    Decimal(bool negative, unsigned __int128 magnitude, std::uint32_t scale)
        : magnitude_(magnitude), scale_(scale), negative_(negative) {}
    friend struct DecimalArithmetic;

    unsigned __int128 magnitude_ = 0;
    std::uint32_t scale_ = 0;
    bool negative_ = false;
};

inline std::string to_string(const Decimal &d) {
    return d.to_string();
}

namespace cbor {
class Value;
class Writer;
} // namespace cbor
// An amount in CBOR: the text of `to_string` (its scale kept).
cbor::Value cbor_form(const Decimal &amount);
void cbor_write(cbor::Writer &w, const Decimal &amount);
// The debug form is the decimal text.
inline std::string debug(const Decimal &d) {
    return d.to_string();
}

// A decimal amount as users write it: plain positional notation, or scientific notation when
// the text holds an e or E. The error is the message "`{text}` is not an amount: {why}".
[[nodiscard]] expected<Decimal, std::string> parse_amount(std::string_view text);

} // namespace qm
