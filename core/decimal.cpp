// core/decimal.cpp: exact wide-integer arithmetic behind the 96-bit decimal, its rounding and text.
#include "core/decimal.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>

namespace qm {

namespace {

using u128 = unsigned __int128;

constexpr u128 BOUND = Decimal::MAGNITUDE_BOUND;

constexpr std::array<std::uint32_t, 10> POW10_32 = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

constexpr u128 pow10_128(std::uint32_t n) {
    u128 r = 1;
    for (std::uint32_t i = 0; i < n; ++i)
        r *= 10;
    return r;
}

// An unsigned integer of 384 bits in 32-bit limbs, little end first. Every intermediate of the
// decimal operations stays below 2^290 (a 96-bit magnitude times 10^56), so overflowing it is a
// broken invariant, not an input error.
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

    bool is_zero() const {
        return std::all_of(limb_.begin(), limb_.end(), [](std::uint32_t x) { return x == 0; });
    }
    bool is_odd() const { return (limb_[0] & 1U) != 0; }

    // True when the value lies below 2^96, that is fits a decimal's magnitude.
    bool below_bound() const {
        for (int i = 3; i < LIMBS; ++i)
            if (limb_[i] != 0)
                return false;
        return true;
    }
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
    void add_small(std::uint32_t a) {
        std::uint64_t carry = a;
        for (auto &x : limb_) {
            if (carry == 0)
                return;
            std::uint64_t t = static_cast<std::uint64_t>(x) + carry;
            x = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0)
            throw FatalError("decimal intermediate exceeds its width");
    }
    // Divides in place and returns the remainder.
    std::uint32_t divmod_small(std::uint32_t d) {
        std::uint64_t rem = 0;
        for (int i = LIMBS - 1; i >= 0; --i) {
            std::uint64_t cur = (rem << 32) | limb_[i];
            limb_[i] = static_cast<std::uint32_t>(cur / d);
            rem = cur % d;
        }
        return static_cast<std::uint32_t>(rem);
    }
    void mul_pow10(std::uint32_t n) {
        while (n >= 9) {
            mul_small(POW10_32[9]);
            n -= 9;
        }
        if (n > 0)
            mul_small(POW10_32[n]);
    }

    static Wide mul(const Wide &a, const Wide &b) {
        std::array<std::uint64_t, 2 * LIMBS> acc{};
        for (int i = 0; i < LIMBS; ++i) {
            if (a.limb_[i] == 0)
                continue;
            std::uint64_t carry = 0;
            for (int j = 0; j < LIMBS; ++j) {
                std::uint64_t t =
                    static_cast<std::uint64_t>(a.limb_[i]) * b.limb_[j] + acc[i + j] + carry;
                acc[i + j] = t & 0xffffffffULL;
                carry = t >> 32;
            }
            acc[i + LIMBS] += carry;
        }
        Wide r;
        for (int i = 0; i < 2 * LIMBS; ++i) {
            if (i < LIMBS)
                r.limb_[i] = static_cast<std::uint32_t>(acc[i]);
            else if (acc[i] != 0)
                throw FatalError("decimal intermediate exceeds its width");
        }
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

    int bit_length() const {
        for (int i = LIMBS - 1; i >= 0; --i)
            if (limb_[i] != 0)
                return i * 32 + (32 - __builtin_clz(limb_[i]));
        return 0;
    }
    bool bit(int i) const { return ((limb_[i / 32] >> (i % 32)) & 1U) != 0; }
    void set_bit(int i) { limb_[i / 32] |= (1U << (i % 32)); }
    void shl1() {
        for (int i = LIMBS - 1; i > 0; --i)
            limb_[i] = (limb_[i] << 1) | (limb_[i - 1] >> 31);
        limb_[0] <<= 1;
    }

    // Quotient and remainder of n / d by shift and subtract; d is not zero.
    static std::pair<Wide, Wide> divmod(const Wide &n, const Wide &d) {
        Wide q, r;
        for (int i = n.bit_length() - 1; i >= 0; --i) {
            r.shl1();
            if (n.bit(i))
                r.limb_[0] |= 1U;
            if (r >= d) {
                r.sub(d);
                q.set_bit(i);
            }
        }
        return {q, r};
    }

private:
    std::array<std::uint32_t, LIMBS> limb_{};
};

// Where the exact value lies between a rounded-down magnitude and the next one up.
enum class Rest { Zero, BelowHalf, Half, AboveHalf };

// The rest after one more digit is dropped: `digit` is the dropped digit, `rest` what lay
// beyond it.
Rest shift_rest(std::uint32_t digit, Rest rest) {
    if (digit > 5)
        return Rest::AboveHalf;
    if (digit == 5)
        return rest == Rest::Zero ? Rest::Half : Rest::AboveHalf;
    if (digit == 0 && rest == Rest::Zero)
        return Rest::Zero;
    return Rest::BelowHalf;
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

// The operations that build results from exact wide intermediates.
struct DecimalArithmetic {
    // The exact value num / (den * 10^p), with the given sign, at scale `t` or, when its
    // magnitude does not fit there, at the largest smaller scale at which it does, rounding
    // halves to even. When `strip_to` is set and the value is exact at `t`, trailing zeros are
    // dropped down to that scale first.
    [[nodiscard]] static expected<Decimal, DecimalError>
    finish(bool negative, Wide num, Wide den, int p, int t, std::optional<int> strip_to) {
        if (t >= p)
            num.mul_pow10(static_cast<std::uint32_t>(t - p));
        else
            den.mul_pow10(static_cast<std::uint32_t>(p - t));
        auto [q, r] = Wide::divmod(num, den);
        Rest rest = Rest::Zero;
        if (!r.is_zero()) {
            Wide twice = r;
            twice.shl1();
            auto c = twice <=> den;
            rest = c < 0 ? Rest::BelowHalf : (c == 0 ? Rest::Half : Rest::AboveHalf);
        }
        if (strip_to && rest == Rest::Zero) {
            while (t > *strip_to) {
                Wide probe = q;
                if (probe.divmod_small(10) != 0)
                    break;
                q = probe;
                --t;
            }
        }
        for (;;) {
            Wide m = q;
            if (rounds_up(rest, q.is_odd()))
                m.add_small(1);
            if (m.below_bound())
                return Decimal(negative, m.low128(), static_cast<std::uint32_t>(t));
            if (t == 0)
                return unexpected(DecimalError{DecimalError::Kind::Overflow});
            rest = shift_rest(q.divmod_small(10), rest);
            --t;
        }
    }

    static Wide aligned(const Decimal &d, std::uint32_t scale) {
        Wide w(d.magnitude_);
        w.mul_pow10(scale - d.scale_);
        return w;
    }

    [[nodiscard]] static expected<Decimal, DecimalError> add(const Decimal &a, const Decimal &b) {
        std::uint32_t p = std::max(a.scale_, b.scale_);
        Wide x = aligned(a, p);
        Wide y = aligned(b, p);
        bool negative;
        if (a.negative_ == b.negative_) {
            x.add(y);
            negative = a.negative_;
        } else {
            auto c = x <=> y;
            if (c == 0) {
                x = Wide();
                negative = false;
            } else if (c > 0) {
                x.sub(y);
                negative = a.negative_;
            } else {
                y.sub(x);
                x = y;
                negative = b.negative_;
            }
        }
        int ps = static_cast<int>(p);
        return finish(negative, x, Wide(1), ps, ps, std::nullopt);
    }

    [[nodiscard]] static expected<Decimal, DecimalError> mul(const Decimal &a, const Decimal &b) {
        Wide product = Wide::mul(Wide(a.magnitude_), Wide(b.magnitude_));
        int p = static_cast<int>(a.scale_ + b.scale_);
        return finish(a.negative_ != b.negative_, product, Wide(1), p,
                      std::min(p, static_cast<int>(Decimal::MAX_SCALE)), std::nullopt);
    }

    [[nodiscard]] static expected<Decimal, DecimalError> div(const Decimal &a, const Decimal &b) {
        if (b.magnitude_ == 0)
            return unexpected(DecimalError{DecimalError::Kind::DivisionByZero});
        int p = static_cast<int>(a.scale_) - static_cast<int>(b.scale_);
        return finish(a.negative_ != b.negative_, Wide(a.magnitude_), Wide(b.magnitude_), p,
                      static_cast<int>(Decimal::MAX_SCALE), std::max(p, 0));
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
    std::string digits;
    for (u128 m = magnitude_; m != 0; m /= 10)
        digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    while (digits.size() < scale_)
        digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    std::string out;
    if (negative_)
        out.push_back('-');
    std::size_t whole = digits.size() - scale_;
    if (whole == 0)
        out.push_back('0');
    else
        out.append(digits, 0, whole);
    if (scale_ > 0) {
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
    }
    return out;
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
    std::uint32_t p = std::max(a.scale(), b.scale());
    Wide x = DecimalArithmetic::aligned(a, p);
    Wide y = DecimalArithmetic::aligned(b, p);
    auto c = sa > 0 ? (x <=> y) : (y <=> x);
    return c;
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
