// tests/core/decimal_test.cpp: the 96-bit decimal's text, comparison, arithmetic and rounding.
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace qm {

void PrintTo(const Decimal &d, std::ostream *os) {
    *os << d.to_string() << " (scale " << d.scale() << ")";
}

namespace {

using Kind = DecimalError::Kind;
using Outcome = std::variant<std::string, Kind>; // printed text, or the error

Decimal dec(std::string_view text) {
    auto d = Decimal::parse(text);
    if (!d)
        throw std::runtime_error("bad test decimal " + std::string(text));
    return *d;
}

std::string describe(const expected<Decimal, DecimalError> &r) {
    return r ? r->to_string() : "error: " + r.error().message();
}

std::string describe(const Outcome &o) {
    if (auto *text = std::get_if<std::string>(&o))
        return *text;
    return "error: " + DecimalError{std::get<Kind>(o)}.message();
}

// --- Text -----------------------------------------------------------------------------------

TEST(DecimalText, PrintsExactlyItsScale) {
    struct Case {
        bool negative;
        unsigned __int128 magnitude;
        std::uint32_t scale;
        const char *text;
    };
    const Case cases[] = {
        {false, 150, 2, "1.50"},
        {false, 15, 1, "1.5"},
        {false, 5, 2, "0.05"},
        {false, 0, 3, "0.000"},
        {false, 0, 0, "0"},
        {false, 12, 0, "12"},
        {true, 25, 1, "-2.5"},
        {true, 0, 0, "-0"},
        {true, 0, 2, "-0.00"},
        {false, 1, 28, "0.0000000000000000000000000001"},
        {false, Decimal::MAGNITUDE_BOUND - 1, 0, "79228162514264337593543950335"},
        {true, Decimal::MAGNITUDE_BOUND - 1, 28, "-7.9228162514264337593543950335"},
    };
    for (const auto &c : cases) {
        auto d = Decimal::from_parts(c.negative, c.magnitude, c.scale);
        ASSERT_TRUE(d) << c.text;
        EXPECT_EQ(d->to_string(), c.text);
        // Every printed text reads back to the same sign, magnitude and scale.
        auto back = Decimal::from_str(d->to_string());
        ASSERT_TRUE(back) << c.text;
        EXPECT_TRUE(back->identical(*d)) << c.text;
    }
}

TEST(DecimalText, FromPartsRefusesOutOfRange) {
    EXPECT_EQ(Decimal::from_parts(false, Decimal::MAGNITUDE_BOUND, 0).error().kind, Kind::TooLarge);
    EXPECT_EQ(Decimal::from_parts(false, 1, 29).error().kind, Kind::ScaleTooLarge);
}

TEST(DecimalText, IntegerConstructors) {
    EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(),
              "-9223372036854775808");
    EXPECT_EQ(Decimal(std::int64_t{-7}).to_string(), "-7");
    EXPECT_EQ(Decimal::from_u64(std::numeric_limits<std::uint64_t>::max()).to_string(),
              "18446744073709551615");
    EXPECT_EQ(Decimal().to_string(), "0");
}

struct ParseCase {
    const char *text;
    Outcome positional; // from_str
    Outcome any;        // parse: positional, then scientific
};

class DecimalParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DecimalParse, Reads) {
    const auto &c = GetParam();
    EXPECT_EQ(describe(Decimal::from_str(c.text)), describe(c.positional)) << c.text;
    EXPECT_EQ(describe(Decimal::parse(c.text)), describe(c.any)) << c.text;
}

const std::string S28 = "0.0000000000000000000000000001";
const std::string S29 = "0.00000000000000000000000000001";
const std::string S29_ZERO = "0.00000000000000000000000000000";

INSTANTIATE_TEST_SUITE_P(
    Table, DecimalParse,
    testing::Values(
        ParseCase{"12.50", "12.50", "12.50"}, ParseCase{"-0.001", "-0.001", "-0.001"},
        ParseCase{"+3", "3", "3"}, ParseCase{".5", "0.5", "0.5"}, ParseCase{"5.", "5", "5"},
        ParseCase{"-0", "-0", "-0"}, ParseCase{"-.0", "-0.0", "-0.0"},
        ParseCase{"000000000000000000000000000000000000000001.10", "1.10", "1.10"},
        ParseCase{"79228162514264337593543950335", "79228162514264337593543950335",
                  "79228162514264337593543950335"},
        ParseCase{"79228162514264337593543950336", Kind::TooLarge, Kind::TooLarge},
        ParseCase{"-7.9228162514264337593543950336", Kind::TooLarge, Kind::TooLarge},
        ParseCase{S28.c_str(), S28, S28},
        ParseCase{S29.c_str(), Kind::ScaleTooLarge, Kind::ScaleTooLarge},
        ParseCase{S29_ZERO.c_str(), Kind::ScaleTooLarge, Kind::ScaleTooLarge},
        ParseCase{"", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"+", Kind::InvalidText, Kind::InvalidText},
        ParseCase{".", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"-.", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1.2.3", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"--1", Kind::InvalidText, Kind::InvalidText},
        ParseCase{" 1", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1 ", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1_000", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1,5", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"inf", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"NaN", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"abc", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"\xd9\xa1", Kind::InvalidText, Kind::InvalidText},
        // Scientific notation.
        ParseCase{"1e5", Kind::InvalidText, "100000"},
        ParseCase{"1.5e3", Kind::InvalidText, "1500"},
        ParseCase{"2E-4", Kind::InvalidText, "0.0002"},
        ParseCase{"1.5e-3", Kind::InvalidText, "0.0015"},
        ParseCase{"1.50e1", Kind::InvalidText, "15.0"},
        ParseCase{"-1.5E+2", Kind::InvalidText, "-150"}, ParseCase{".5e1", Kind::InvalidText, "5"},
        ParseCase{"5.e-1", Kind::InvalidText, "0.5"}, ParseCase{"1e-28", Kind::InvalidText, S28},
        ParseCase{"1e-29", Kind::InvalidText, Kind::ScaleTooLarge},
        ParseCase{"1.0e-28", Kind::InvalidText, Kind::ScaleTooLarge},
        ParseCase{"1e28", Kind::InvalidText, "10000000000000000000000000000"},
        ParseCase{"1e29", Kind::InvalidText, Kind::TooLarge},
        ParseCase{"7.9228162514264337593543950335e28", Kind::InvalidText,
                  "79228162514264337593543950335"},
        ParseCase{"7.9228162514264337593543950336e28", Kind::InvalidText, Kind::TooLarge},
        ParseCase{"1.0000000000000000000000000000e5", Kind::InvalidText,
                  "100000.00000000000000000000000"},
        // The coefficient itself must fit 96 bits, whatever the exponent.
        ParseCase{"1.00000000000000000000000000000e5", Kind::InvalidText, Kind::TooLarge},
        ParseCase{"0e100", Kind::InvalidText, "0"}, ParseCase{"-0e5", Kind::InvalidText, "-0"},
        ParseCase{"0e-29", Kind::InvalidText, Kind::ScaleTooLarge},
        ParseCase{"1e99999999999999999999999999", Kind::InvalidText, Kind::TooLarge},
        ParseCase{"1e-99999999999999999999999999", Kind::InvalidText, Kind::ScaleTooLarge},
        ParseCase{"1e", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1e+", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"e5", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1e5.0", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1e5e5", Kind::InvalidText, Kind::InvalidText},
        ParseCase{"1e 5", Kind::InvalidText, Kind::InvalidText}));

TEST(DecimalText, FromScientificNeedsAnExponent) {
    EXPECT_EQ(Decimal::from_scientific("1.5").error().kind, Kind::InvalidText);
    EXPECT_EQ(Decimal::from_scientific("1.5e0")->to_string(), "1.5");
}

// --- Comparison and normal form ----------------------------------------------------------------

TEST(DecimalCompare, ByValueAcrossScales) {
    EXPECT_EQ(dec("1.5"), dec("1.50"));
    EXPECT_FALSE(dec("1.5").identical(dec("1.50")));
    EXPECT_EQ(dec("-0"), dec("0.000"));
    EXPECT_NE(dec("0.1"), dec("0.01"));
    // Ascending by value; neighbours differ in the last place of the larger scale.
    const std::vector<std::string> ascending = {
        "-79228162514264337593543950335",
        "-7922816251426433759354395033.5",
        "-1",
        "-0.9999999999999999999999999999",
        "-0.0000000000000000000000000001",
        "0",
        "0.0000000000000000000000000001",
        "0.1",
        "0.1000000000000000000000000001",
        "7922816251426433759354395033.5",
        "79228162514264337593543950334",
        "79228162514264337593543950335",
    };
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(dec(ascending[i]) <=> dec(ascending[j]), i <=> j)
                << ascending[i] << " vs " << ascending[j];
}

TEST(DecimalCompare, Normalize) {
    const std::pair<const char *, const char *> cases[] = {
        {"1.50", "1.5"},   {"2.000", "2"},
        {"-0.00", "0"},    {"-0", "0"},
        {"100", "100"},    {"0.000", "0"},
        {"-1.10", "-1.1"}, {"0.0000000000000000000000000010", "0.000000000000000000000000001"},
    };
    for (auto [in, out] : cases) {
        Decimal n = dec(in).normalize();
        EXPECT_EQ(n.to_string(), out) << in;
        EXPECT_FALSE(n.is_zero() && n.is_negative()) << in;
    }
}

// --- Arithmetic ----------------------------------------------------------------------------------

enum class Op { Add, Sub, Mul, Div };

struct ArithCase {
    Op op;
    const char *a;
    const char *b;
    Outcome result;
};

class DecimalArith : public testing::TestWithParam<ArithCase> {};

TEST_P(DecimalArith, Computes) {
    const auto &c = GetParam();
    Decimal a = dec(c.a);
    Decimal b = dec(c.b);
    expected<Decimal, DecimalError> r = [&] {
        switch (c.op) {
        case Op::Add:
            return a.add(b);
        case Op::Sub:
            return a.sub(b);
        case Op::Mul:
            return a.mul(b);
        case Op::Div:
            return a.div(b);
        }
        return a.add(b);
    }();
    EXPECT_EQ(describe(r), describe(c.result)) << c.a << " op " << c.b;
}

const char *MAX = "79228162514264337593543950335";

INSTANTIATE_TEST_SUITE_P(
    Add, DecimalArith,
    testing::Values(
        ArithCase{Op::Add, "1.5", "1.50", "3.00"}, ArithCase{Op::Add, "-2.5", "1", "-1.5"},
        ArithCase{Op::Sub, "1.5", "1.5", "0.0"}, ArithCase{Op::Add, "-1.5", "1.5", "0.0"},
        ArithCase{Op::Add, "-0", "-0.0", "-0.0"}, ArithCase{Op::Add, "-0", "0", "0"},
        ArithCase{Op::Sub, "-0", "0", "-0"}, ArithCase{Op::Sub, "0", "0", "0"},
        ArithCase{Op::Add, MAX, "1", Kind::Overflow},
        ArithCase{Op::Sub, "-79228162514264337593543950335", "1", Kind::Overflow},
        ArithCase{Op::Add, MAX, "-1", "79228162514264337593543950334"},
        // The exact sum needs more than 96 bits at scale 1: rounded to scale 0.
        ArithCase{Op::Add, MAX, "0.4", MAX}, ArithCase{Op::Add, MAX, "0.5", Kind::Overflow},
        ArithCase{Op::Add, "79228162514264337593543950334", "0.5", "79228162514264337593543950334"},
        ArithCase{Op::Add, "7922816251426433759354395033.5", "0.0000000000000000000000000001",
                  "7922816251426433759354395033.5"},
        ArithCase{Op::Add, "1", "0.0000000000000000000000000001",
                  "1.0000000000000000000000000001"}));

INSTANTIATE_TEST_SUITE_P(
    Mul, DecimalArith,
    testing::Values(
        ArithCase{Op::Mul, "1.5", "1.50", "2.250"}, ArithCase{Op::Mul, "-1", "0", "-0"},
        ArithCase{Op::Mul, "-2", "-0.5", "1.0"}, ArithCase{Op::Mul, "3", "1000000", "3000000"},
        // Scale 29 is rounded to 28, halves to even.
        ArithCase{Op::Mul, "0.1000000000000000000000000000", "0.1",
                  "0.0100000000000000000000000000"},
        ArithCase{Op::Mul, "0.0000000000000000000000000001", "0.5",
                  "0.0000000000000000000000000000"},
        ArithCase{Op::Mul, "0.0000000000000000000000000003", "0.5",
                  "0.0000000000000000000000000002"},
        ArithCase{Op::Mul, "-0.0000000000000000000000000001", "0.1",
                  "-0.0000000000000000000000000000"},
        ArithCase{Op::Mul, "0.3333333333333333333333333333", "0.3333333333333333333333333333",
                  "0.1111111111111111111111111111"},
        ArithCase{Op::Mul, MAX, "2", Kind::Overflow}, ArithCase{Op::Mul, MAX, MAX, Kind::Overflow},
        ArithCase{Op::Mul, MAX, "0.0000000000000000000000000001", "7.9228162514264337593543950335"},
        ArithCase{Op::Mul, "7922816251426433759354395033.5", "10", MAX},
        ArithCase{Op::Mul, "7.9228162514264337593543950335", "7.9228162514264337593543950335",
                  "62.771017353866807638357894230"}));

INSTANTIATE_TEST_SUITE_P(
    Div, DecimalArith,
    testing::Values(
        ArithCase{Op::Div, "1", "3", "0.3333333333333333333333333333"},
        ArithCase{Op::Div, "2", "3", "0.6666666666666666666666666667"},
        ArithCase{Op::Div, "10", "3", "3.3333333333333333333333333333"},
        ArithCase{Op::Div, "-1", "3", "-0.3333333333333333333333333333"},
        ArithCase{Op::Div, "1", "4", "0.25"}, ArithCase{Op::Div, "1.00", "1", "1.00"},
        ArithCase{Op::Div, "1.50", "0.5", "3.0"}, ArithCase{Op::Div, "100", "0.5", "200"},
        ArithCase{Op::Div, "0.00", "3", "0.00"}, ArithCase{Op::Div, "0", "-3", "-0"},
        ArithCase{Op::Div, "10500", "1000000", "0.0105"},
        ArithCase{Op::Div, "1", "0", Kind::DivisionByZero},
        ArithCase{Op::Div, "0", "0.00", Kind::DivisionByZero},
        ArithCase{Op::Div, MAX, "0.1", Kind::Overflow},
        ArithCase{Op::Div, MAX, "3", "26409387504754779197847983445"},
        ArithCase{Op::Div, MAX, "2", "39614081257132168796771975168"},
        ArithCase{Op::Div, "79228162514264337593543950333", "2", "39614081257132168796771975166"},
        ArithCase{Op::Div, "0.0000000000000000000000000001", "4", "0.0000000000000000000000000000"},
        ArithCase{Op::Div, "0.0000000000000000000000000003", "2", "0.0000000000000000000000000002"},
        ArithCase{Op::Div, "1", "0.0000000000000000000000000001", "10000000000000000000000000000"},
        ArithCase{Op::Div, "1", MAX, "0.0000000000000000000000000000"},
        ArithCase{Op::Div, "7", MAX, "0.0000000000000000000000000001"}));

// --- Rounding and conversion ---------------------------------------------------------------------

TEST(DecimalRound, HalvesToEven) {
    struct Case {
        const char *in;
        std::uint32_t scale;
        const char *out;
    };
    const Case cases[] = {
        {"0.5", 0, "0"},
        {"1.5", 0, "2"},
        {"2.5", 0, "2"},
        {"3.5", 0, "4"},
        {"-2.5", 0, "-2"},
        {"-0.4", 0, "-0"},
        {"2.4999", 0, "2"},
        {"2.5001", 0, "3"},
        {"2.45", 1, "2.4"},
        {"2.451", 1, "2.5"},
        {"2.55", 1, "2.6"},
        {"7", 0, "7"},
        {"1.25", 5, "1.25"},
        {"1.25", 2, "1.25"},
        {"0.0000000000000000000000000005", 27, "0.000000000000000000000000000"},
        {"7922816251426433759354395033.5", 0, "7922816251426433759354395034"},
        {"7.9228162514264337593543950335", 0, "8"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dec(c.in).round(c.scale).to_string(), c.out) << c.in << " to " << c.scale;
}

TEST(DecimalRound, ToU64) {
    const std::pair<const char *, std::optional<std::uint64_t>> cases[] = {
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551615.000", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"1.0", 1},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"-0.00", 0},
        {"0", 0},
        {MAX, std::nullopt},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(dec(in).to_u64(), out) << in;
}

TEST(DecimalErrors, Messages) {
    EXPECT_EQ(DecimalError{Kind::DivisionByZero}.message(), "division by zero");
    EXPECT_EQ(DecimalError{Kind::ScaleTooLarge}.message(),
              "a decimal holds at most 28 fractional digits");
}

TEST(DecimalText, ParsesAmounts) {
    EXPECT_EQ(parse_amount("0.50")->to_string(), "0.50");
    EXPECT_EQ(parse_amount("5E-1")->to_string(), "0.5");
    EXPECT_EQ(parse_amount("").error(), "`` is not an amount: Invalid decimal: empty");
    const auto bad = parse_amount("1.2.3");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("`1.2.3` is not an amount: ")) << bad.error();
}

} // namespace
} // namespace qm
