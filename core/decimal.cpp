// core/decimal.cpp: the 96-bit decimal's arithmetic (native 128-bit fast paths, exact wide
// intermediates otherwise), its rounding and its text.
#include "core/decimal.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

namespace qm {

namespace {

using u128 = unsigned __int128;

constexpr u128 BOUND = Decimal::MAGNITUDE_BOUND;
constexpr u128 U128_MAX = ~static_cast<u128>(0);

constexpr std::array<std::uint32_t, 10> POW10_32 = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// 10^0 to 10^38, every power of ten below 2^128.
constexpr std::array<u128, 39> POW10_128 = [] {
    std::array<u128, 39> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i)
        t[i] = t[i - 1] * 10;
    return t;
}();

constexpr u128 pow10_128(std::uint32_t n) {
    return POW10_128[n];
}

// x * 10^n when it fits 128 bits.
std::optional<u128> scaled_u128(u128 x, std::uint32_t n) {
    if (n >= POW10_128.size())
        return x == 0 ? std::optional<u128>(0) : std::nullopt;
    if (x > U128_MAX / POW10_128[n])
        return std::nullopt;
    return x * POW10_128[n];
}

// An unsigned integer of 384 bits in 32-bit limbs, little end first, for the intermediates that
// outgrow 128 bits. Every one stays below 2^290 (a 96-bit magnitude times 10^56), so overflowing
// it is a broken invariant, not an input error.
class Wide {
public:
    static constexpr int LIMBS = 12;

    Wide() = default;
    explicit Wide(u128 v) {
        for (int i = 0; i < 4; ++i) {
            limb_[i] = static_cast<std::uint32_t>(v);
            v >>= 32;
        }
    }

    // True when the value lies below 2^(32 * limbs).
    bool fits_limbs(int limbs) const {
        return std::all_of(limb_.begin() + limbs, limb_.end(),
                           [](std::uint32_t x) { return x == 0; });
    }
    bool fits_u128() const { return fits_limbs(4); }
    u128 low128() const {
        u128 r = 0;
        for (int i = 3; i >= 0; --i)
            r = (r << 32) | limb_[i];
        return r;
    }

    void mul_small(std::uint32_t m) {
        std::uint64_t carry = 0;
        for (auto &x : limb_) {
            std::uint64_t t = static_cast<std::uint64_t>(x) * m + carry;
            x = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0)
            throw FatalError("decimal intermediate exceeds its width");
    }
    void mul_pow10(std::uint32_t n) {
        while (n >= 9) {
            mul_small(POW10_32[9]);
            n -= 9;
        }
        if (n > 0)
            mul_small(POW10_32[n]);
    }
    // Divides in place by d (0 < d < 2^96) and returns the remainder. Each step divides a
    // remainder below d, shifted up by one limb, so it stays within 128 bits (64 bits for a
    // divisor below 2^32, the common case, which the processor divides natively).
    u128 divmod(u128 d) {
        if ((d >> 32) == 0) {
            const auto d32 = static_cast<std::uint64_t>(d);
            std::uint64_t rem = 0;
            for (int i = LIMBS - 1; i >= 0; --i) {
                const std::uint64_t cur = (rem << 32) | limb_[i];
                limb_[i] = static_cast<std::uint32_t>(cur / d32);
                rem = cur % d32;
            }
            return rem;
        }
        u128 rem = 0;
        for (int i = LIMBS - 1; i >= 0; --i) {
            u128 cur = (rem << 32) | limb_[i];
            limb_[i] = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        return rem;
    }

    // The full product of two values below 2^128.
    static Wide mul(u128 a, u128 b) {
        const std::uint64_t a0 = static_cast<std::uint64_t>(a),
                            a1 = static_cast<std::uint64_t>(a >> 64);
        const std::uint64_t b0 = static_cast<std::uint64_t>(b),
                            b1 = static_cast<std::uint64_t>(b >> 64);
        const u128 ll = static_cast<u128>(a0) * b0;
        const u128 lh = static_cast<u128>(a0) * b1;
        const u128 hl = static_cast<u128>(a1) * b0;
        const u128 hh = static_cast<u128>(a1) * b1;
        const u128 mid =
            (ll >> 64) + static_cast<std::uint64_t>(lh) + static_cast<std::uint64_t>(hl);
        const u128 low = (mid << 64) | static_cast<std::uint64_t>(ll);
        const u128 high = hh + (lh >> 64) + (hl >> 64) + (mid >> 64);
        Wide r(low);
        for (int i = 0; i < 4; ++i)
            r.limb_[4 + i] = static_cast<std::uint32_t>(high >> (32 * i));
        return r;
    }
    void add(const Wide &b) {
        std::uint64_t carry = 0;
        for (int i = 0; i < LIMBS; ++i) {
            std::uint64_t t = static_cast<std::uint64_t>(limb_[i]) + b.limb_[i] + carry;
            limb_[i] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0)
            throw FatalError("decimal intermediate exceeds its width");
    }
    // Requires *this >= b.
    void sub(const Wide &b) {
        std::uint64_t borrow = 0;
        for (int i = 0; i < LIMBS; ++i) {
            std::uint64_t t = static_cast<std::uint64_t>(limb_[i]) - b.limb_[i] - borrow;
            limb_[i] = static_cast<std::uint32_t>(t);
            borrow = (t >> 63) & 1U;
        }
    }
    friend std::strong_ordering operator<=>(const Wide &a, const Wide &b) {
        for (int i = LIMBS - 1; i >= 0; --i)
            if (a.limb_[i] != b.limb_[i])
                return a.limb_[i] <=> b.limb_[i];
        return std::strong_ordering::equal;
    }
    friend bool operator==(const Wide &a, const Wide &b) = default;

private:
    std::array<std::uint32_t, LIMBS> limb_{};
};

// Where the exact value lies between a rounded-down magnitude and the next one up.
enum class Rest { Zero, BelowHalf, Half, AboveHalf };

// The rest after dividing by d (an even number: a power of ten from 10 up, or twice anything)
// left the remainder r: `beyond` is the rest of the digits dropped before (the fraction of the
// next lower unit), so the exact fraction of d is (r + beyond) / d.
Rest drop_rest(u128 r, u128 d, Rest beyond) {
    const u128 half = d / 2;
    if (r > half)
        return Rest::AboveHalf;
    if (r == half)
        return beyond == Rest::Zero ? Rest::Half : Rest::AboveHalf;
    return r == 0 && beyond == Rest::Zero ? Rest::Zero : Rest::BelowHalf;
}

// The rest of a quotient whose remainder is r for any divisor d > r, d below 2^127.
Rest quotient_rest(u128 r, u128 d) {
    if (r == 0)
        return Rest::Zero;
    const u128 twice = r << 1;
    return twice < d ? Rest::BelowHalf : (twice == d ? Rest::Half : Rest::AboveHalf);
}

bool rounds_up(Rest rest, bool odd) {
    return rest == Rest::AboveHalf || (rest == Rest::Half && odd);
}

} // namespace

std::string DecimalError::message() const {
    switch (kind) {
    case Kind::Overflow:
        return "the result does not fit a decimal";
    case Kind::DivisionByZero:
        return "division by zero";
    case Kind::InvalidText:
        return "not a decimal number";
    case Kind::TooLarge:
        return "the number is too large for a decimal";
    case Kind::ScaleTooLarge:
        return "a decimal holds at most 28 fractional digits";
    }
    return "decimal error";
}

// The operations, each with a fast path in native 128-bit integers for operands whose exact
// intermediates fit there, and a wide path for the rest. Both paths produce the same result:
// the exact value, rounded halves to even at the largest scale (at most the one asked for) at
// which its magnitude fits 96 bits.
struct DecimalArithmetic {
    // The decimal of magnitude q plus `rest` of a unit at scale t, rounded to fit 96 bits by
    // dropping digits one at a time. A q of 2^96 or more cannot fit even rounded down.
    [[nodiscard]] static expected<Decimal, DecimalError> fit(bool negative, u128 q, Rest rest,
                                                             int t) {
        for (;;) {
            if (q < BOUND) {
                const u128 m = q + (rounds_up(rest, (q & 1) != 0) ? 1 : 0);
                if (m < BOUND)
                    return Decimal(negative, m, static_cast<std::uint32_t>(t));
            }
            if (t == 0)
                return unexpected(DecimalError{DecimalError::Kind::Overflow});
            rest = drop_rest(q % 10, 10, rest);
            q /= 10;
            --t;
        }
    }
    // The same for a wide magnitude: digits are dropped until it fits 128 bits. From 2^160 up,
    // nine digits at a time: what is left is still above 2^130, so every one had to go, and
    // with fewer than nine fractional digits to drop not even the integer part fits.
    [[nodiscard]] static expected<Decimal, DecimalError> fit(bool negative, Wide q, Rest rest,
                                                             int t) {
        while (!q.fits_limbs(5)) {
            if (t < 9)
                return unexpected(DecimalError{DecimalError::Kind::Overflow});
            rest = drop_rest(q.divmod(POW10_32[9]), POW10_32[9], rest);
            t -= 9;
        }
        while (!q.fits_u128()) {
            if (t == 0)
                return unexpected(DecimalError{DecimalError::Kind::Overflow});
            rest = drop_rest(q.divmod(10), 10, rest);
            --t;
        }
        return fit(negative, q.low128(), rest, t);
    }

    // Divides q by 10^n in place (chunks of at most 10^9, below 2^32) and returns the rest of
    // what was dropped.
    static Rest drop_digits(Wide &q, std::uint32_t n) {
        Rest rest = Rest::Zero;
        while (n > 0) {
            const std::uint32_t k = std::min<std::uint32_t>(n, 9);
            rest = drop_rest(q.divmod(POW10_32[k]), POW10_32[k], rest);
            n -= k;
        }
        return rest;
    }

    // Drops the trailing zeros of an exact magnitude q at scale t, down to scale `floor`: as
    // many as one at a time would, in chunks, in 64 bits once q fits there.
    static void strip_zeros(u128 &q, int &t, int floor) {
        for (int k : {16, 8, 4, 2, 1}) {
            const u128 unit = pow10_128(static_cast<std::uint32_t>(k));
            while (t - floor >= k) {
                if ((q >> 64) == 0) {
                    const auto q64 = static_cast<std::uint64_t>(q);
                    const auto u64 = static_cast<std::uint64_t>(unit);
                    if (q64 % u64 != 0)
                        break;
                    q = q64 / u64;
                } else {
                    if (q % unit != 0)
                        break;
                    q /= unit;
                }
                t -= k;
            }
        }
    }

    static Wide aligned(const Decimal &d, std::uint32_t scale) {
        Wide w(d.magnitude_);
        w.mul_pow10(scale - d.scale_);
        return w;
    }

    [[nodiscard]] static expected<Decimal, DecimalError> add(const Decimal &a, const Decimal &b) {
        const std::uint32_t p = std::max(a.scale_, b.scale_);
        const auto x = scaled_u128(a.magnitude_, p - a.scale_);
        const auto y = scaled_u128(b.magnitude_, p - b.scale_);
        const int ps = static_cast<int>(p);
        if (x && y) {
            if (a.negative_ == b.negative_) {
                u128 sum;
                if (!__builtin_add_overflow(*x, *y, &sum))
                    return fit(a.negative_, sum, Rest::Zero, ps);
            } else if (*x == *y) {
                return Decimal(false, 0, p);
            } else {
                return *x > *y ? fit(a.negative_, *x - *y, Rest::Zero, ps)
                               : fit(b.negative_, *y - *x, Rest::Zero, ps);
            }
        }
        Wide wx = aligned(a, p);
        Wide wy = aligned(b, p);
        bool negative = a.negative_;
        if (a.negative_ == b.negative_) {
            wx.add(wy);
        } else {
            auto c = wx <=> wy;
            if (c == 0)
                return Decimal(false, 0, p);
            if (c > 0) {
                wx.sub(wy);
            } else {
                wy.sub(wx);
                wx = wy;
                negative = b.negative_;
            }
        }
        return fit(negative, wx, Rest::Zero, ps);
    }

    [[nodiscard]] static expected<Decimal, DecimalError> mul(const Decimal &a, const Decimal &b) {
        const bool negative = a.negative_ != b.negative_;
        const std::uint32_t p = a.scale_ + b.scale_;
        const std::uint32_t t = std::min(p, Decimal::MAX_SCALE);
        const auto fits64 = [](u128 v) { return (v >> 64) == 0; };
        u128 product;
        bool narrow;
        if (fits64(a.magnitude_) && fits64(b.magnitude_)) {
            product = static_cast<u128>(static_cast<std::uint64_t>(a.magnitude_)) *
                      static_cast<std::uint64_t>(b.magnitude_);
            narrow = true;
        } else {
            narrow = !__builtin_mul_overflow(a.magnitude_, b.magnitude_, &product);
        }
        if (narrow) {
            if (t == p)
                return fit(negative, product, Rest::Zero, static_cast<int>(t));
            const u128 unit = pow10_128(p - t); // p - t <= 28
            return fit(negative, product / unit, drop_rest(product % unit, unit, Rest::Zero),
                       static_cast<int>(t));
        }
        Wide wide = Wide::mul(a.magnitude_, b.magnitude_);
        const Rest rest = drop_digits(wide, p - t);
        return fit(negative, wide, rest, static_cast<int>(t));
    }

    // The quotient is first taken at scale 28: the dividend's magnitude times 10^(28 - p), where
    // p is the dividend's scale less the divisor's, over the divisor's magnitude. An exact quotient
    // then sheds trailing zeros down to max(p, 0); an inexact one is rounded to fit.
    [[nodiscard]] static expected<Decimal, DecimalError> div(const Decimal &a, const Decimal &b) {
        if (b.magnitude_ == 0)
            return unexpected(DecimalError{DecimalError::Kind::DivisionByZero});
        const bool negative = a.negative_ != b.negative_;
        const int p = static_cast<int>(a.scale_) - static_cast<int>(b.scale_);
        const int floor = std::max(p, 0);
        int t = static_cast<int>(Decimal::MAX_SCALE);
        const std::uint32_t shift = static_cast<std::uint32_t>(t - p); // 0 to 56
        if (const auto num = scaled_u128(a.magnitude_, shift)) {
            u128 q = *num / b.magnitude_;
            const Rest rest = quotient_rest(*num % b.magnitude_, b.magnitude_);
            if (rest == Rest::Zero)
                strip_zeros(q, t, floor);
            return fit(negative, q, rest, t);
        }
        Wide q(a.magnitude_);
        q.mul_pow10(shift);
        const Rest rest = quotient_rest(q.divmod(b.magnitude_), b.magnitude_);
        if (rest == Rest::Zero) {
            for (; t > floor; --t) {
                Wide probe = q;
                if (probe.divmod(10) != 0)
                    break;
                q = probe;
            }
        }
        return fit(negative, q, rest, t);
    }

    static std::weak_ordering compare_magnitudes(const Decimal &a, const Decimal &b) {
        const std::uint32_t p = std::max(a.scale_, b.scale_);
        const auto x = scaled_u128(a.magnitude_, p - a.scale_);
        const auto y = scaled_u128(b.magnitude_, p - b.scale_);
        if (x && y)
            return *x <=> *y;
        return aligned(a, p) <=> aligned(b, p);
    }
};

Decimal::Decimal(std::int64_t value)
    : magnitude_(static_cast<u128>(value < 0 ? -static_cast<__int128>(value)
                                             : static_cast<__int128>(value))),
      negative_(value < 0) {}

Decimal Decimal::from_u64(std::uint64_t value) {
    return Decimal(false, value, 0);
}

expected<Decimal, DecimalError> Decimal::from_parts(bool negative, u128 magnitude,
                                                    std::uint32_t scale) {
    if (magnitude >= BOUND)
        return unexpected(DecimalError{DecimalError::Kind::TooLarge});
    if (scale > MAX_SCALE)
        return unexpected(DecimalError{DecimalError::Kind::ScaleTooLarge});
    return Decimal(negative, magnitude, scale);
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A positional number read from text: sign, coefficient (below 2^96 unless `too_large`) and
// the count of digits after the point.
struct Mantissa {
    bool negative = false;
    u128 coefficient = 0;
    bool too_large = false;
    std::int64_t fraction_digits = 0;
};

std::optional<Mantissa> read_mantissa(std::string_view text) {
    Mantissa m;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        m.negative = text[i] == '-';
        ++i;
    }
    bool any_digit = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            if (point)
                return std::nullopt;
            point = true;
            continue;
        }
        if (!is_digit(c))
            return std::nullopt;
        any_digit = true;
        if (point)
            ++m.fraction_digits;
        if (!m.too_large) {
            m.coefficient = m.coefficient * 10 + static_cast<u128>(c - '0');
            if (m.coefficient >= BOUND)
                m.too_large = true;
        }
    }
    if (!any_digit)
        return std::nullopt;
    return m;
}

// The decimal of the mantissa's coefficient at scale fraction_digits - exponent.
[[nodiscard]] expected<Decimal, DecimalError> build(const Mantissa &m, std::int64_t exponent) {
    if (m.too_large)
        return unexpected(DecimalError{DecimalError::Kind::TooLarge});
    std::int64_t scale = m.fraction_digits - exponent;
    if (scale > static_cast<std::int64_t>(Decimal::MAX_SCALE))
        return unexpected(DecimalError{DecimalError::Kind::ScaleTooLarge});
    u128 magnitude = m.coefficient;
    if (scale < 0) {
        if (magnitude != 0) {
            // 10^29 exceeds 2^96, so a nonzero coefficient cannot take more than 28 zeros.
            if (scale < -static_cast<std::int64_t>(Decimal::MAX_SCALE))
                return unexpected(DecimalError{DecimalError::Kind::TooLarge});
            magnitude *= pow10_128(static_cast<std::uint32_t>(-scale));
            if (magnitude >= BOUND)
                return unexpected(DecimalError{DecimalError::Kind::TooLarge});
        }
        scale = 0;
    }
    return Decimal::from_parts(m.negative, magnitude, static_cast<std::uint32_t>(scale));
}

} // namespace

expected<Decimal, DecimalError> Decimal::from_str(std::string_view text) {
    auto m = read_mantissa(text);
    if (!m)
        return unexpected(DecimalError{DecimalError::Kind::InvalidText});
    return build(*m, 0);
}

expected<Decimal, DecimalError> Decimal::from_scientific(std::string_view text) {
    std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos)
        return unexpected(DecimalError{DecimalError::Kind::InvalidText});
    auto m = read_mantissa(text.substr(0, e));
    if (!m)
        return unexpected(DecimalError{DecimalError::Kind::InvalidText});
    std::string_view exp = text.substr(e + 1);
    bool exp_negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        exp_negative = exp[0] == '-';
        exp.remove_prefix(1);
    }
    if (exp.empty())
        return unexpected(DecimalError{DecimalError::Kind::InvalidText});
    // Exponents saturate far beyond any scale a decimal can take.
    constexpr std::int64_t EXPONENT_CAP = 1'000'000'000'000'000LL;
    std::int64_t exponent = 0;
    for (char c : exp) {
        if (!is_digit(c))
            return unexpected(DecimalError{DecimalError::Kind::InvalidText});
        exponent = std::min(exponent * 10 + (c - '0'), EXPONENT_CAP);
    }
    return build(*m, exp_negative ? -exponent : exponent);
}

expected<Decimal, DecimalError> Decimal::parse(std::string_view text) {
    auto positional = from_str(text);
    if (positional || positional.error().kind != DecimalError::Kind::InvalidText)
        return positional;
    return from_scientific(text);
}

Decimal Decimal::normalize() const {
    if (magnitude_ == 0)
        return Decimal();
    Decimal r = *this;
    while (r.scale_ > 0 && r.magnitude_ % 10 == 0) {
        r.magnitude_ /= 10;
        --r.scale_;
    }
    return r;
}

Decimal Decimal::operator-() const {
    return Decimal(!negative_, magnitude_, scale_);
}
Decimal Decimal::abs() const {
    return Decimal(false, magnitude_, scale_);
}

expected<Decimal, DecimalError> Decimal::add(const Decimal &other) const {
    return DecimalArithmetic::add(*this, other);
}
expected<Decimal, DecimalError> Decimal::sub(const Decimal &other) const {
    return DecimalArithmetic::add(*this, -other);
}
expected<Decimal, DecimalError> Decimal::mul(const Decimal &other) const {
    return DecimalArithmetic::mul(*this, other);
}
expected<Decimal, DecimalError> Decimal::div(const Decimal &other) const {
    return DecimalArithmetic::div(*this, other);
}

Decimal Decimal::round(std::uint32_t scale) const {
    if (scale >= scale_)
        return *this;
    u128 unit = pow10_128(scale_ - scale);
    u128 q = magnitude_ / unit;
    u128 r = magnitude_ % unit;
    u128 half = unit / 2; // unit is a positive power of ten, hence even
    if (r > half || (r == half && (q & 1) != 0))
        ++q; // the magnitude had at least one fractional digit, so q + 1 < 2^96
    return Decimal(negative_, q, scale);
}

std::optional<std::uint64_t> Decimal::to_u64() const {
    u128 unit = pow10_128(scale_);
    if (magnitude_ % unit != 0)
        return std::nullopt;
    u128 whole = magnitude_ / unit;
    if (whole == 0)
        return 0;
    if (negative_ || whole > std::numeric_limits<std::uint64_t>::max())
        return std::nullopt;
    return static_cast<std::uint64_t>(whole);
}

std::string Decimal::to_string() const {
    char text[TEXT_MAX];
    return std::string(text, write_text(text));
}

std::size_t Decimal::write_text(char *out) const noexcept {
    // The digits, least significant first, at the end of a scratch buffer; the magnitude is
    // divided as a 64-bit number once it fits in one, which it nearly always does from the start.
    char digits[TEXT_MAX];
    char *end = digits + sizeof digits;
    char *p = end;
    u128 m = magnitude_;
    while (m > std::numeric_limits<std::uint64_t>::max()) {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    }
    for (auto small = static_cast<std::uint64_t>(m); small != 0; small /= 10)
        *--p = static_cast<char>('0' + static_cast<int>(small % 10));
    while (static_cast<std::size_t>(end - p) < scale_)
        *--p = '0';
    const auto count = static_cast<std::size_t>(end - p);
    const std::size_t whole = count - scale_;
    char *o = out;
    if (negative_)
        *o++ = '-';
    if (whole == 0)
        *o++ = '0';
    else
        o = std::copy(p, p + whole, o);
    if (scale_ > 0) {
        *o++ = '.';
        o = std::copy(p + whole, end, o);
    }
    return static_cast<std::size_t>(o - out);
}

bool operator==(const Decimal &a, const Decimal &b) {
    return (a <=> b) == 0;
}

std::weak_ordering operator<=>(const Decimal &a, const Decimal &b) {
    auto sign = [](const Decimal &d) { return d.is_zero() ? 0 : (d.is_negative() ? -1 : 1); };
    int sa = sign(a);
    int sb = sign(b);
    if (sa != sb || sa == 0)
        return sa <=> sb;
    auto c = DecimalArithmetic::compare_magnitudes(a, b);
    return sa > 0 ? c : 0 <=> c;
}

expected<Decimal, std::string> parse_amount(std::string_view text) {
    auto amount = Decimal::from_str(text);
    if (!amount && text.find_first_of("eE") != std::string_view::npos)
        amount = Decimal::from_scientific(text);
    if (amount)
        return *amount;
    // The decimal reader says nothing specific about an empty text; this message does.
    const std::string why = text.empty() ? "Invalid decimal: empty" : amount.error().message();
    return unexpected(fmt::format("`{}` is not an amount: {}", text, why));
}

} // namespace qm
