// tests/core/budget_test.cpp: dimensions, limits, micro-dollars, texts and the map of budgets.
#include "core/budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/cbor.h"

namespace qm {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

Decimal dec(std::string_view text) {
    auto d = Decimal::parse(text);
    if (!d)
        throw std::runtime_error("bad test decimal " + std::string(text));
    return *d;
}

TEST(Dimension, NamesNumbersAndOrder) {
    const char *names[] = {"tokens", "usd", "wall", "calls"};
    const char *debugs[] = {"Tokens", "Usd", "Wall", "Calls"};
    for (std::uint8_t i = 0; i < 4; ++i) {
        Dimension d = Dimension::ALL[i];
        EXPECT_EQ(d.number(), i);
        EXPECT_EQ(d.name(), names[i]);
        EXPECT_EQ(debug(d), debugs[i]);
        EXPECT_EQ(Dimension::from_name(names[i]), d);
    }
}

TEST(Dimension, FromNameIsExact) {
    EXPECT_EQ(Dimension::from_name("usd"), Dimension(Dimension::Usd));
    for (const char *other : {"Usd", "USD", " usd", "usd ", "", "token", "Calls"})
        EXPECT_EQ(Dimension::from_name(other), std::nullopt) << other;
    EXPECT_EQ(Dimension::from_name(std::string_view("usd\0", 4)), std::nullopt);
}

struct AmountCase {
    Dimension::Kind dimension;
    std::uint64_t amount;
    const char *text;
};

class FormatAmount : public testing::TestWithParam<AmountCase> {};

TEST_P(FormatAmount, Prints) {
    const auto &c = GetParam();
    EXPECT_EQ(Dimension(c.dimension).format_amount(c.amount), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatAmount,
    testing::Values(
        AmountCase{Dimension::Usd, U64_MAX, "$18446744073709.551615"},
        AmountCase{Dimension::Usd, 1'230'000, "$1.23"},
        AmountCase{Dimension::Usd, 1'500'000, "$1.50"},
        AmountCase{Dimension::Usd, 1'234'500, "$1.2345"},
        AmountCase{Dimension::Usd, 10, "$0.00001"}, AmountCase{Dimension::Usd, 0, "$0.00"},
        AmountCase{Dimension::Usd, 7'000'000, "$7.00"}, AmountCase{Dimension::Wall, 0, "0.000s"},
        AmountCase{Dimension::Wall, 61'234, "61.234s"},
        AmountCase{Dimension::Wall, 1'500, "1.500s"},
        AmountCase{Dimension::Wall, U64_MAX, "18446744073709552.000s"},
        AmountCase{Dimension::Tokens, 1'500, "1500 tokens"},
        AmountCase{Dimension::Tokens, U64_MAX, "18446744073709551615 tokens"},
        AmountCase{Dimension::Calls, 3, "3 calls"}, AmountCase{Dimension::Calls, 0, "0 calls"}));

struct MicrosCase {
    const char *usd;
    std::uint64_t micros;
    std::optional<std::uint64_t> checked;
};

class UsdToMicros : public testing::TestWithParam<MicrosCase> {};

TEST_P(UsdToMicros, Converts) {
    const auto &c = GetParam();
    EXPECT_EQ(usd_to_micros(dec(c.usd)), c.micros) << c.usd;
    EXPECT_EQ(usd_to_micros_checked(dec(c.usd)), c.checked) << c.usd;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsdToMicros,
    testing::Values(MicrosCase{"0", 0, 0}, MicrosCase{"-0.000", 0, 0},
                    MicrosCase{"0.0000005", 0, 0}, MicrosCase{"0.0000015", 2, 2},
                    MicrosCase{"0.0000025", 2, 2}, MicrosCase{"0.0000025000001", 3, 3},
                    MicrosCase{"1.5", 1'500'000, 1'500'000},
                    MicrosCase{"1.50", 1'500'000, 1'500'000}, MicrosCase{"-0.0000004", 0, 0},
                    MicrosCase{"0.0000000000000000000000000001", 0, 0},
                    // Amounts that cannot be expressed: 0, and none from the checked form.
                    MicrosCase{"-3", 0, std::nullopt}, MicrosCase{"-0.0000006", 0, std::nullopt},
                    MicrosCase{"18446744073709.551616", 0, std::nullopt},
                    MicrosCase{"18446744073709.5516155", 0, std::nullopt},
                    MicrosCase{"18446744073709.551615", U64_MAX, U64_MAX},
                    MicrosCase{"18446744073709.5516154999", U64_MAX, U64_MAX},
                    MicrosCase{"79228162514264337593543950335", 0, std::nullopt},
                    MicrosCase{"79228162514264337593543.950335", 0, std::nullopt}));

struct TruncatedCase {
    const char *usd;
    std::optional<std::uint64_t> micros;
};

class UsdToMicrosTruncated : public testing::TestWithParam<TruncatedCase> {};

TEST_P(UsdToMicrosTruncated, DropsTheSubMicroDollarRemainder) {
    const auto &c = GetParam();
    EXPECT_EQ(usd_to_micros_truncated(dec(c.usd)), c.micros) << c.usd;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsdToMicrosTruncated,
    testing::Values(TruncatedCase{"0", 0}, TruncatedCase{"-0.00", 0}, TruncatedCase{"0.0000015", 1},
                    TruncatedCase{"0.0000019", 1}, TruncatedCase{"0.0540009", 54'000},
                    TruncatedCase{"1.50", 1'500'000}, TruncatedCase{"7", 7'000'000},
                    TruncatedCase{"-0.0000009", 0}, TruncatedCase{"-0.000001", std::nullopt},
                    // 28 nines: multiplying by 10^6 in decimal arithmetic would round up to 10^6.
                    TruncatedCase{"0.9999999999999999999999999999", 999'999},
                    TruncatedCase{"18446744073709.5516159", U64_MAX},
                    TruncatedCase{"18446744073709.551616", std::nullopt},
                    TruncatedCase{"79228162514264337593543950335", std::nullopt}));

TEST(Budget, Unbounded) {
    EXPECT_TRUE(Budget{}.is_unbounded());
    EXPECT_FALSE(Budget{.calls = 0}.is_unbounded());
    EXPECT_FALSE(Budget{.usd = dec("0")}.is_unbounded());
    for (auto d : Dimension::ALL)
        EXPECT_EQ(Budget{}.limit(d), std::nullopt);
}

TEST(Budget, Limits) {
    Budget b{.tokens = 7, .usd = dec("1.5"), .wall = Duration{1, 999'999'999}, .calls = 0};
    EXPECT_EQ(b.limit(Dimension::Tokens), 7u);
    EXPECT_EQ(b.limit(Dimension::Usd), 1'500'000u);
    EXPECT_EQ(b.limit(Dimension::Wall), 1'999u);
    EXPECT_EQ(b.limit(Dimension::Calls), 0u);

    auto wall_ms = [](std::uint64_t secs, std::uint32_t nanos) {
        return Budget{.wall = Duration{secs, nanos}}.limit(Dimension::Wall);
    };
    EXPECT_EQ(wall_ms(U64_MAX, 0), U64_MAX);
    EXPECT_EQ(wall_ms(U64_MAX / 1000, 999'999'999), U64_MAX);
    EXPECT_EQ(wall_ms(U64_MAX / 1000, 615'999'999), U64_MAX);
    EXPECT_EQ(wall_ms(U64_MAX / 1000, 614'999'999), U64_MAX - 1);
    EXPECT_EQ(wall_ms(0, 999'999), 0u);
    EXPECT_EQ(Budget{.calls = std::numeric_limits<std::uint32_t>::max()}.limit(Dimension::Calls),
              4'294'967'295u);
    // A present dollar ceiling always gives a value, 0 when it cannot be expressed.
    EXPECT_EQ(Budget{.usd = dec("-3")}.limit(Dimension::Usd), 0u);
    EXPECT_EQ(Budget{.usd = dec("0.0000001")}.limit(Dimension::Usd), 0u);
}

TEST(Budget, WithUsdNormalises) {
    Budget base{.tokens = 5, .wall = Duration{2, 0}, .calls = 1};
    const std::pair<const char *, const char *> cases[] = {
        {"2.000", "2"}, {"-0.00", "0"}, {"1.50", "1.5"}, {"0.10", "0.1"}, {"-1.20", "-1.2"}};
    for (auto [in, stored] : cases) {
        Budget b = base.with_usd(dec(in));
        ASSERT_TRUE(b.usd);
        EXPECT_TRUE(b.usd->identical(dec(stored))) << in << " stored " << b.usd->to_string();
        EXPECT_EQ(b.tokens, base.tokens);
        EXPECT_EQ(b.wall, base.wall);
        EXPECT_EQ(b.calls, base.calls);
    }
    EXPECT_FALSE(Budget{}.with_usd(dec("-0.00")).usd->is_negative());
}

TEST(Budget, Display) {
    const std::pair<Budget, const char *> cases[] = {
        {Budget{}, "unbounded"},
        {Budget{.tokens = 100, .calls = 3}, "100 tokens, 3 calls"},
        {Budget{.usd = dec("1.5"), .wall = Duration{2, 500'000'000}}, "$1.5, 2.500s"},
        {Budget{.usd = dec("1.50")}, "$1.50"},
        {Budget{.usd = dec("-0.25")}, "$-0.25"},
        {Budget{.calls = 0}, "0 calls"},
        {Budget{.wall = Duration{0, 0}}, "0.000s"},
        // Seconds are a double printed to three digits; an exact tie goes to the even digit.
        {Budget{.wall = Duration{0, 62'500'000}}, "0.062s"},
        {Budget{.wall = Duration{0, 999'999'999}}, "1.000s"},
        {Budget{.wall = Duration{U64_MAX, 0}}, "18446744073709551616.000s"},
        {Budget{.tokens = 0, .usd = dec("0"), .wall = Duration{61, 234'000'000}, .calls = 9},
         "0 tokens, $0, 61.234s, 9 calls"},
    };
    for (const auto &[budget, text] : cases) {
        EXPECT_EQ(budget.to_string(), text);
        EXPECT_EQ(to_string(budget), text);
        EXPECT_EQ(debug(budget), "Budget(" + std::string(text) + ")");
    }
}

TEST(Budget, EqualityIsByValue) {
    EXPECT_EQ(Budget{.usd = dec("1.5")}, Budget{.usd = dec("1.50")});
    EXPECT_NE(Budget{.usd = dec("1.5")}, Budget{});
    EXPECT_NE(Budget{.calls = 0}, Budget{});
}

// --- CBOR form -----------------------------------------------------------------------------------

cbor::Value text(const char *t) {
    return cbor::Value::text(t);
}

cbor::Value duration_map(std::uint64_t secs, std::uint32_t nanos) {
    return cbor::Value::map(
        {{text("secs"), cbor::Value::integer(secs)}, {text("nanos"), cbor::Value::integer(nanos)}});
}

TEST(BudgetCbor, UnboundedHasFourNulls) {
    cbor::Value expected = cbor::Value::map({{text("tokens"), cbor::Value::null()},
                                             {text("usd"), cbor::Value::null()},
                                             {text("wall"), cbor::Value::null()},
                                             {text("calls"), cbor::Value::null()}});
    EXPECT_TRUE(cbor_form(Budget{}) == expected);
}

TEST(BudgetCbor, PresentDimensions) {
    Budget b{.tokens = U64_MAX,
             .usd = dec("1.50"),
             .wall = Duration{2, 500'000'000},
             .calls = 4'294'967'295u};
    cbor::Value expected =
        cbor::Value::map({{text("tokens"), cbor::Value::integer(U64_MAX)},
                          {text("usd"), text("1.50")},
                          {text("wall"), duration_map(2, 500'000'000)},
                          {text("calls"), cbor::Value::integer(std::uint32_t{4'294'967'295u})}});
    EXPECT_TRUE(cbor_form(b) == expected);

    // The amount keeps its scale and sign in its text.
    auto usd_of = [](const char *amount) {
        return cbor_form(Budget{.usd = dec(amount)}).as_map()[1].second.as_text();
    };
    EXPECT_EQ(usd_of("1.5"), "1.5");
    EXPECT_EQ(usd_of("0.05"), "0.05");
    EXPECT_EQ(usd_of("0.000"), "0.000");
    EXPECT_EQ(usd_of("-2.5"), "-2.5");
    EXPECT_EQ(usd_of("12"), "12");
}

TEST(BudgetCbor, Duration) {
    EXPECT_TRUE(cbor_form(Duration{U64_MAX, 999'999'999}) == duration_map(U64_MAX, 999'999'999));
}

TEST(BudgetCbor, CanonicalBytes) {
    // Canonical order: "usd", "wall", "calls", "tokens"; inside "wall", "secs" then "nanos".
    const cbor::Bytes unbounded = {0xa4, 0x63, 0x75, 0x73, 0x64, 0xf6, 0x64, 0x77, 0x61,
                                   0x6c, 0x6c, 0xf6, 0x65, 0x63, 0x61, 0x6c, 0x6c, 0x73,
                                   0xf6, 0x66, 0x74, 0x6f, 0x6b, 0x65, 0x6e, 0x73, 0xf6};
    EXPECT_EQ(to_canonical_bytes(Budget{}).value(), unbounded);

    const cbor::Bytes full = {
        0xa4, 0x63, 0x75, 0x73, 0x64, 0x64, 0x31, 0x2e, 0x35, 0x30,       // "usd": "1.50"
        0x64, 0x77, 0x61, 0x6c, 0x6c, 0xa2,                               // "wall": {
        0x64, 0x73, 0x65, 0x63, 0x73, 0x02,                               //   "secs": 2,
        0x65, 0x6e, 0x61, 0x6e, 0x6f, 0x73, 0x1a, 0x1d, 0xcd, 0x65, 0x00, //   "nanos": 5e8 }
        0x65, 0x63, 0x61, 0x6c, 0x6c, 0x73, 0x03,                         // "calls": 3
        0x66, 0x74, 0x6f, 0x6b, 0x65, 0x6e, 0x73, 0x18, 0x64};            // "tokens": 100
    Budget b{.tokens = 100, .usd = dec("1.50"), .wall = Duration{2, 500'000'000}, .calls = 3};
    EXPECT_EQ(to_canonical_bytes(b).value(), full);
    // 1.5 and 1.50 are equal budgets with different bytes.
    EXPECT_NE(to_canonical_bytes(Budget{.usd = dec("1.5")}).value(),
              to_canonical_bytes(Budget{.usd = dec("1.50")}).value());
}

TEST(Budget, ParsesTheFourLimits) {
    const auto budget = parse_budget(100, std::string("0.25"), 3, 9);
    ASSERT_TRUE(budget) << budget.error();
    EXPECT_EQ(budget->tokens, 100u);
    EXPECT_EQ(budget->usd, parse_amount("0.25").value());
    EXPECT_EQ(budget->calls, 3u);
    EXPECT_EQ(budget->wall, (Duration{9, 0}));
    EXPECT_EQ(parse_budget({}, {}, {}, {}), Budget{});
    EXPECT_EQ(parse_budget({}, std::string("x"), {}, {}).error(), parse_amount("x").error());
}

} // namespace
} // namespace qm
