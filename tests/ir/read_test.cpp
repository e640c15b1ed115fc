// tests/ir/read_test.cpp: the general reading rules: integer widths, bignums, descriptions of
// values, texts, arrays, durations and enumerations.
#include <gtest/gtest.h>

#include <limits>

#include "ir/read.h"
#include "ir_fixtures.h"

namespace qm {
namespace {

using cbor::Value;
using namespace ir_read;
using test::J;

std::string error_of(const Read<std::uint64_t> &r) {
    return r ? std::string("ok ") + std::to_string(*r) : r.error().message();
}

Value bignum(std::uint64_t tag, cbor::Bytes bytes) {
    return Value::tag(tag, Value::bytes(std::move(bytes)));
}

struct UintCase {
    const char *name;
    Value value;
    Width width;
    std::string expected; // "ok N" or the message
};

class UintRead : public ::testing::TestWithParam<UintCase> {};

TEST_P(UintRead, ReadsOrFailsWithTheRuleMessage) {
    const auto &c = GetParam();
    EXPECT_EQ(error_of(read_uint(c.value, c.width)), c.expected);
}

cbor::Bytes seventeen(std::uint8_t first, std::uint8_t last) {
    cbor::Bytes b(17, 0);
    b.front() = first;
    b.back() = last;
    return b;
}

cbor::Bytes seventeen_256() {
    cbor::Bytes b(17, 0);
    b[15] = 1;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Widths, UintRead,
    ::testing::Values(
        UintCase{"u8_max", Value::integer(255), Width::U8, "ok 255"},
        UintCase{"u8_256", Value::integer(256), Width::U8,
                 "invalid type: integer `256`, expected u8"},
        UintCase{"u8_minus1", Value::integer(-1), Width::U8,
                 "invalid type: integer `-1`, expected u8"},
        UintCase{"u8_float", Value::floating(1.0), Width::U8,
                 "invalid type: floating point `1.0`, expected (big)int"},
        UintCase{"u8_text", Value::text("7"), Width::U8,
                 "invalid type: string \"7\", expected (big)int"},
        UintCase{"u8_null", Value::null(), Width::U8, "invalid type: null, expected (big)int"},
        UintCase{"u16_max", Value::integer(65535), Width::U16, "ok 65535"},
        UintCase{"u16_over", Value::integer(65536), Width::U16,
                 "invalid type: integer `65536`, expected u16"},
        UintCase{"u32_over", Value::integer(std::uint64_t{1} << 32), Width::U32,
                 "invalid type: integer `4294967296`, expected u32"},
        UintCase{"u64_max", Value::integer(std::numeric_limits<std::uint64_t>::max()), Width::U64,
                 "ok 18446744073709551615"},
        UintCase{"u64_2_64", Value::integer(static_cast<cbor::Int>(1) << 64), Width::U64,
                 "invalid type: large integer, expected u64"},
        UintCase{"i64_min", Value::integer(std::numeric_limits<std::int64_t>::min()), Width::U32,
                 "invalid type: integer `-9223372036854775808`, expected u32"},
        UintCase{
            "below_i64",
            Value::integer(static_cast<cbor::Int>(std::numeric_limits<std::int64_t>::min()) - 1),
            Width::U32, "invalid type: large integer, expected u32"},
        UintCase{"tag_not_bignum", Value::tag(6, Value::integer(1)), Width::U8,
                 "invalid type: tag, expected (big)int"},
        UintCase{"bignum_17_leading_zero", bignum(2, seventeen(0, 5)), Width::U8, "ok 5"},
        UintCase{"bignum_17_too_large", bignum(2, seventeen(1, 5)), Width::U64, "bigint too large"},
        UintCase{"bignum_over_width", bignum(2, seventeen_256()), Width::U8,
                 "invalid type: tag, expected u8"},
        UintCase{"negative_bignum", bignum(3, seventeen(0, 5)), Width::U64,
                 "invalid type: tag, expected u64"},
        UintCase{"negative_bignum_too_large", bignum(3, seventeen(9, 5)), Width::U64,
                 "bigint too large"},
        UintCase{"bignum_of_text", Value::tag(2, Value::text("x")), Width::U64,
                 "invalid type: string \"x\", expected bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Describe, NamesEveryKindOfValue) {
    EXPECT_EQ(describe(Value::boolean(true)), "boolean `true`");
    EXPECT_EQ(describe(Value::boolean(false)), "boolean `false`");
    EXPECT_EQ(describe(Value::integer(-5)), "integer `-5`");
    EXPECT_EQ(describe(Value::floating(2.5)), "floating point `2.5`");
    EXPECT_EQ(describe(Value::floating(1e21)), "floating point `1000000000000000000000.0`");
    EXPECT_EQ(describe(Value::floating(0.1)), "floating point `0.1`");
    EXPECT_EQ(describe(Value::floating(-0.0)), "floating point `-0.0`");
    EXPECT_EQ(describe(Value::floating(std::numeric_limits<double>::infinity())),
              "floating point `inf`");
    EXPECT_EQ(describe(Value::floating(-std::numeric_limits<double>::infinity())),
              "floating point `-inf`");
    EXPECT_EQ(describe(Value::floating(std::numeric_limits<double>::quiet_NaN())),
              "floating point `NaN`");
    EXPECT_EQ(describe(Value::text("a\"b\n")), "string \"a\\\"b\\n\"");
    EXPECT_EQ(describe(Value::bytes({1})), "byte array");
    EXPECT_EQ(describe(Value::array()), "sequence");
    EXPECT_EQ(describe(Value::map()), "map");
    EXPECT_EQ(describe(Value::null()), "null");
    EXPECT_EQ(describe(Value::tag(1, Value::null())), "tag");
}

TEST(ReadText, LooksThroughTagsAndRefusesOtherValues) {
    EXPECT_EQ(read_text(Value::tag(32, Value::tag(33, Value::text("x")))).value(), "x");
    EXPECT_EQ(read_text(Value::integer(3)).error().message(),
              "invalid type: integer `3`, expected str");
    EXPECT_EQ(read_array(Value::map()).error().message(), "invalid type: map, expected array");
    EXPECT_EQ(read_map(Value::array()).error().message(), "invalid type: sequence, expected map");
}

struct DurationCase {
    const char *name;
    Value value;
    std::string expected; // "secs.nanos" or the message
};

class DurationRead : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationRead, FollowsTheDurationMapRules) {
    const auto &c = GetParam();
    auto d = read_duration(c.value);
    std::string got =
        d ? std::to_string(d->secs) + "." + std::to_string(d->nanos) : d.error().message();
    EXPECT_EQ(got, c.expected);
}

Value two_secs() {
    cbor::Map m;
    m.emplace_back(Value::text("secs"), Value::integer(1));
    m.emplace_back(Value::text("secs"), Value::integer(2));
    return Value::map(std::move(m));
}

INSTANTIATE_TEST_SUITE_P(
    Durations, DurationRead,
    ::testing::Values(
        DurationCase{"plain", J(R"({"secs": 2, "nanos": 500000000})"), "2.500000000"},
        DurationCase{"any_order", J(R"({"nanos": 7, "secs": 1})"), "1.7"},
        DurationCase{"carry", J(R"({"secs": 1, "nanos": 1500000000})"), "2.500000000"},
        DurationCase{"overflow", J(R"({"secs": 18446744073709551615, "nanos": 1000000000})"),
                     "overflow deserializing Duration"},
        DurationCase{"max_without_carry",
                     J(R"({"secs": 18446744073709551615, "nanos": 999999999})"),
                     "18446744073709551615.999999999"},
        DurationCase{"missing_nanos", J(R"({"secs": 1})"), "missing field `nanos`"},
        DurationCase{"missing_both", J(R"({})"), "missing field `secs`"},
        DurationCase{"unknown_key", J(R"({"secs": 1, "nanos": 0, "ms": 3})"),
                     "unknown field `ms`, expected `secs` or `nanos`"},
        DurationCase{"duplicate", two_secs(), "duplicate field `secs`"},
        DurationCase{"null", Value::null(), "invalid type: null, expected map"},
        DurationCase{"tagged_map", Value::tag(9, J(R"({"secs": 3, "nanos": 0})")), "3.0"},
        DurationCase{"nanos_width", J(R"({"secs": 0, "nanos": 4294967296})"),
                     "invalid type: integer `4294967296`, expected u32"},
        DurationCase{"secs_negative", J(R"({"secs": -1, "nanos": 0})"),
                     "invalid type: integer `-1`, expected u64"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReadRecord, ReadsEveryEntryBeforeLookingForMissingFields) {
    static constexpr std::string_view FIELDS[] = {"a", "b"};
    int reads = 0;
    auto reader = [&](std::size_t, const Value &v) -> ReadResult {
        ++reads;
        QM_TRY([[maybe_unused]] auto n, read_u8(v));
        return {};
    };
    // A bad value fails before the missing field is noticed.
    EXPECT_EQ(read_record(J(R"({"b": "x"})"), FIELDS, 0b11, reader).error().message(),
              "invalid type: string \"x\", expected (big)int");
    EXPECT_EQ(read_record(J(R"({"b": 1, "zz": [1, {"q": null}], "zz": 3})"), FIELDS, 0b11, reader)
                  .error()
                  .message(),
              "missing field `a`");
    // A key that is not a text fails, also inside a tag.
    cbor::Map m;
    m.emplace_back(Value::tag(7, Value::integer(5)), Value::integer(1));
    EXPECT_EQ(read_record(Value::map(std::move(m)), FIELDS, 0, reader).error().message(),
              "invalid type: integer `5`, expected str");
    // A tagged key is looked through.
    cbor::Map tagged;
    tagged.emplace_back(Value::tag(7, Value::text("a")), Value::integer(1));
    tagged.emplace_back(Value::text("b"), Value::integer(2));
    EXPECT_EQ(read_record(Value::map(std::move(tagged)), FIELDS, 0b11, reader).value(), 0b11u);
    EXPECT_EQ(read_record(J(R"(["a"])"), FIELDS, 0, reader).error().message(),
              "invalid type: sequence, expected map");
}

// Failures are typed: what went wrong and its parts, from which the one message is made.
TEST(ReadError, CarriesItsKindAndParts) {
    static constexpr std::string_view FIELDS[] = {"a", "b"};
    auto reader = [](std::size_t, const Value &) -> ReadResult { return {}; };
    const ReadError missing = read_record(J(R"({"b": 1})"), FIELDS, 0b11, reader).error();
    EXPECT_EQ(missing, (ReadError{ReadError::Kind::MissingField, "a", ""}));
    const ReadError unknown = read_duration(J(R"({"secs": 1, "nanos": 0, "ms": 2})")).error();
    EXPECT_EQ(unknown, (ReadError{ReadError::Kind::UnknownField, "ms", "`secs` or `nanos`"}));
    EXPECT_EQ(unknown.message(), "unknown field `ms`, expected `secs` or `nanos`");
    const ReadError width = read_u8(Value::integer(256)).error();
    EXPECT_EQ(width, (ReadError{ReadError::Kind::InvalidType, "integer `256`", "u8"}));
}

} // namespace
} // namespace qm
