// tests/core/cbor_test.cpp: canonical ordering, the writer's preferred forms and the reader's
// limits.
#include "core/cbor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace qm::cbor {
namespace {

Bytes hex(std::string_view h) {
    Bytes out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string digits;
    for (char c : h)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
    return out;
}

std::string to_hex(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (auto x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

} // namespace

// Test output shows a value as the hex of its encoding.
void PrintTo(const Value &v, std::ostream *os) {
    Bytes b;
    encode_into(v, b);
    *os << to_hex(b);
}

namespace {

Value I(Int n) {
    return Value::integer(n);
}
Value T(const char *s) {
    return Value::text(s);
}
Value F(double d) {
    return Value::floating(d);
}
Value Fb(std::uint64_t bits) {
    return Value::floating(std::bit_cast<double>(bits));
}
Value B(std::initializer_list<std::uint8_t> b) {
    return Value::bytes(Bytes(b));
}
Value A(std::initializer_list<Value> a) {
    return Value::array(Array(a));
}
Value M(std::initializer_list<std::pair<Value, Value>> m) {
    return Value::map(Map(m));
}
Value Tg(std::uint64_t n, Value v) {
    return Value::tag(n, std::move(v));
}

constexpr Int TWO_64 = Int{1} << 64;
constexpr Int INT128_MAX = static_cast<Int>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr Int INT128_MIN = -INT128_MAX - 1;

std::string encode_hex(const Value &v) {
    return to_hex(encode_canonical(v).value());
}

std::string canonical_hex(const Value &v) {
    return encode_hex(canonicalize(v).value());
}

// The reader's description of the failure to read `h`.
// The reader's description of why `h` does not read; passing over it fails the same way.
std::string decode_failure(std::string_view h) {
    const Bytes bytes = hex(h);
    auto result = decode(bytes);
    if (result)
        return "(decoded)";
    EXPECT_EQ(result.error().kind, CanonicalError::Kind::Decode);
    auto skipped = PullReader(bytes).skip();
    EXPECT_EQ(skipped ? "(passed over)" : skipped.error().text, result.error().text) << h;
    return result.error().text;
}

Value decoded(std::string_view h) {
    auto result = decode(hex(h));
    EXPECT_TRUE(result.has_value()) << h << ": " << (result ? "" : result.error().message());
    return result ? *result : Value::text("(failed)");
}

// ---------------------------------------------------------------------------------------------
// The examples of RFC 8949 Appendix A.

struct Vector {
    const char *hex;
    Value value;
    bool preferred; // the writer produces exactly these bytes
};

std::ostream &operator<<(std::ostream &os, const Vector &v) {
    return os << v.hex;
}

class Rfc8949Vector : public testing::TestWithParam<Vector> {};

TEST_P(Rfc8949Vector, ReadsAndWrites) {
    const auto &v = GetParam();
    EXPECT_EQ(decoded(v.hex), v.value);
    if (v.preferred)
        EXPECT_EQ(encode_hex(v.value), v.hex);
}

Value one_to_25() {
    Array a;
    for (int i = 1; i <= 25; ++i)
        a.push_back(I(i));
    return Value::array(std::move(a));
}

INSTANTIATE_TEST_SUITE_P(
    AppendixA, Rfc8949Vector,
    testing::Values(
        Vector{"00", I(0), true}, Vector{"01", I(1), true}, Vector{"0a", I(10), true},
        Vector{"17", I(23), true}, Vector{"1818", I(24), true}, Vector{"1819", I(25), true},
        Vector{"1864", I(100), true}, Vector{"1903e8", I(1000), true},
        Vector{"1a000f4240", I(1000000), true},
        Vector{"1b000000e8d4a51000", I(1000000000000), true},
        Vector{"1bffffffffffffffff", I(TWO_64 - 1), true},
        Vector{"c249010000000000000000", I(TWO_64), true},
        Vector{"3bffffffffffffffff", I(-TWO_64), true},
        Vector{"c349010000000000000000", I(-TWO_64 - 1), true}, Vector{"20", I(-1), true},
        Vector{"29", I(-10), true}, Vector{"3863", I(-100), true}, Vector{"3903e7", I(-1000), true},
        Vector{"f90000", F(0.0), true}, Vector{"f98000", F(-0.0), true},
        Vector{"f93c00", F(1.0), true}, Vector{"fb3ff199999999999a", F(1.1), true},
        Vector{"f93e00", F(1.5), true}, Vector{"f97bff", F(65504.0), true},
        Vector{"fa47c35000", F(100000.0), true},
        Vector{"fa7f7fffff", F(3.4028234663852886e+38), true},
        Vector{"fb7e37e43c8800759c", F(1.0e+300), true},
        Vector{"f90001", F(5.960464477539063e-8), true},
        Vector{"f90400", F(0.00006103515625), true}, Vector{"f9c400", F(-4.0), true},
        Vector{"fbc010666666666666", F(-4.1), true},
        Vector{"f97c00", F(std::numeric_limits<double>::infinity()), true},
        Vector{"f97e00", Fb(0x7FF8'0000'0000'0000), true},
        Vector{"f9fc00", F(-std::numeric_limits<double>::infinity()), true},
        Vector{"fa7f800000", F(std::numeric_limits<double>::infinity()), false},
        Vector{"fa7fc00000", Fb(0x7FF8'0000'0000'0000), false},
        Vector{"faff800000", F(-std::numeric_limits<double>::infinity()), false},
        Vector{"fb7ff0000000000000", F(std::numeric_limits<double>::infinity()), false},
        Vector{"fb7ff8000000000000", Fb(0x7FF8'0000'0000'0000), false},
        Vector{"fbfff0000000000000", F(-std::numeric_limits<double>::infinity()), false},
        Vector{"f4", Value::boolean(false), true}, Vector{"f5", Value::boolean(true), true},
        Vector{"f6", Value::null(), true}, Vector{"f7", Value::null(), false},
        Vector{"c074323031332d30332d32315432303a30343a30305a", Tg(0, T("2013-03-21T20:04:00Z")),
               true},
        Vector{"c11a514b67b0", Tg(1, I(1363896240)), true},
        Vector{"c1fb41d452d9ec200000", Tg(1, F(1363896240.5)), true},
        Vector{"d74401020304", Tg(23, B({1, 2, 3, 4})), true},
        Vector{"d818456449455446", Tg(24, B({0x64, 0x49, 0x45, 0x54, 0x46})), true},
        Vector{"d82076687474703a2f2f7777772e6578616d706c652e636f6d",
               Tg(32, T("http://www.example.com")), true},
        Vector{"40", B({}), true}, Vector{"4401020304", B({1, 2, 3, 4}), true},
        Vector{"60", T(""), true}, Vector{"6161", T("a"), true},
        Vector{"6449455446", T("IETF"), true}, Vector{"62225c", T("\"\\"), true},
        Vector{"62c3bc", T("\u00fc"), true}, Vector{"63e6b0b4", T("\u6c34"), true},
        Vector{"64f0908591", T("\U00010151"), true}, Vector{"80", A({}), true},
        Vector{"83010203", A({I(1), I(2), I(3)}), true},
        Vector{"8301820203820405", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), true},
        Vector{"98190102030405060708090a0b0c0d0e0f101112131415161718181819", one_to_25(), true},
        Vector{"a0", M({}), true}, Vector{"a201020304", M({{I(1), I(2)}, {I(3), I(4)}}), true},
        Vector{"a26161016162820203", M({{T("a"), I(1)}, {T("b"), A({I(2), I(3)})}}), true},
        Vector{"826161a161626163", A({T("a"), M({{T("b"), T("c")}})}), true},
        Vector{"a56161614161626142616361436164614461656145",
               M({{T("a"), T("A")},
                  {T("b"), T("B")},
                  {T("c"), T("C")},
                  {T("d"), T("D")},
                  {T("e"), T("E")}}),
               true},
        Vector{"5f42010243030405ff", B({1, 2, 3, 4, 5}), false},
        Vector{"7f657374726561646d696e67ff", T("streaming"), false}, Vector{"9fff", A({}), false},
        Vector{"9f018202039f0405ffff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Vector{"9f01820203820405ff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Vector{"83018202039f0405ff", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Vector{"83019f0203ff820405", A({I(1), A({I(2), I(3)}), A({I(4), I(5)})}), false},
        Vector{"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", one_to_25(), false},
        Vector{"bf61610161629f0203ffff", M({{T("a"), I(1)}, {T("b"), A({I(2), I(3)})}}), false},
        Vector{"826161bf61626163ff", A({T("a"), M({{T("b"), T("c")}})}), false},
        Vector{"bf6346756ef563416d7421ff", M({{T("Fun"), Value::boolean(true)}, {T("Amt"), I(-2)}}),
               false}));

// ---------------------------------------------------------------------------------------------
// Canonical ordering

TEST(Canonicalize, OrdersTextKeysByLengthThenBytes) {
    auto v = M({{T("b"), I(1)}, {T("a"), I(2)}, {T("aa"), I(3)}});
    EXPECT_EQ(canonical_hex(v), encode_hex(M({{T("a"), I(2)}, {T("b"), I(1)}, {T("aa"), I(3)}})));
}

TEST(Canonicalize, OrdersByMajorTypeFirst) {
    // Unsigned, negative, bytes, text, array, map, tag, simple values, floats.
    auto v = M({{F(1.5), I(0)},
                {Value::null(), I(1)},
                {Tg(1, I(0)), I(2)},
                {M({}), I(3)},
                {A({}), I(4)},
                {T("a"), I(5)},
                {B({'a'}), I(6)},
                {I(-1), I(7)},
                {I(1000), I(8)},
                {I(1), I(9)}});
    auto sorted = canonicalize(v).value().as_map();
    std::vector<Int> order;
    for (const auto &[k, value] : sorted)
        order.push_back(value.as_int());
    EXPECT_EQ(order, (std::vector<Int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST(Canonicalize, KeepsEqualKeysInInputOrder) {
    auto v = M({{T("b"), I(1)}, {T("a"), I(2)}, {T("b"), I(3)}, {T("a"), I(4)}});
    EXPECT_EQ(canonicalize(v).value(),
              M({{T("a"), I(2)}, {T("a"), I(4)}, {T("b"), I(1)}, {T("b"), I(3)}}));
}

TEST(Canonicalize, ReordersAtEveryDepth) {
    auto unsorted = [] { return M({{T("bb"), I(1)}, {T("a"), I(2)}}); };
    auto sorted = [] { return M({{T("a"), I(2)}, {T("bb"), I(1)}}); };
    // Inside an array, a tag, another map's value and another map's key.
    auto v = A({unsorted(), Tg(7, unsorted()), M({{T("k"), unsorted()}}), M({{unsorted(), I(0)}})});
    auto w = A({sorted(), Tg(7, sorted()), M({{T("k"), sorted()}}), M({{sorted(), I(0)}})});
    EXPECT_EQ(canonicalize(v).value(), w);
}

TEST(Canonicalize, SortsKeysByTheirCanonicalEncoding) {
    // Unsorted as written, these two map keys would compare the other way round.
    auto k1 = M({{T("b"), I(0)}, {T("a"), I(1)}}); // canonical: a2 6161 01 6162 00
    auto k2 = M({{T("a"), I(0)}, {T("b"), I(1)}}); // canonical: a2 6161 00 6162 01
    auto v = M({{k1, T("first")}, {k2, T("second")}});
    auto result = canonicalize(v).value().as_map();
    EXPECT_EQ(result[0].second, T("second"));
    EXPECT_EQ(result[1].second, T("first"));
}

TEST(Canonicalize, SystemKeysFollowTheBytewiseRule) {
    std::vector<const char *> keys = {"isolation", "evidence", "journal", "grant", "step",
                                      "prev",      "cost",     "seq",     "run"};
    Map m;
    for (auto k : keys)
        m.emplace_back(T(k), Value::null());
    auto result = canonicalize(Value::map(std::move(m))).value().as_map();
    std::vector<std::string> got;
    for (const auto &[k, v] : result)
        got.push_back(k.as_text());
    EXPECT_EQ(got, (std::vector<std::string>{"run", "seq", "cost", "prev", "step", "grant",
                                             "journal", "evidence", "isolation"}));
}

TEST(Encode, WritesMapsInTreeOrderWithoutCanonicalize) {
    EXPECT_EQ(encode_hex(M({{T("b"), I(1)}, {T("a"), I(2)}})), "a2616201616102");
}

// ---------------------------------------------------------------------------------------------
// Writer: integers and floats beyond the published examples

struct Written {
    Value value;
    const char *hex;
};
std::ostream &operator<<(std::ostream &os, const Written &w) {
    return os << w.hex;
}

class PreferredForm : public testing::TestWithParam<Written> {};

TEST_P(PreferredForm, WritesAndReadsBack) {
    const auto &w = GetParam();
    EXPECT_EQ(encode_hex(w.value), w.hex);
    EXPECT_EQ(decoded(w.hex), w.value);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, PreferredForm,
    testing::Values(Written{I(255), "18ff"}, Written{I(256), "190100"}, Written{I(65535), "19ffff"},
                    Written{I(65536), "1a00010000"}, Written{I(4294967296), "1b0000000100000000"},
                    Written{I(-24), "37"}, Written{I(-25), "3818"}, Written{T(""), "60"},
                    Written{I(INT128_MAX), "c2507fffffffffffffffffffffffffffffff"},
                    Written{I(INT128_MIN), "c3507fffffffffffffffffffffffffffffff"},
                    Written{I(TWO_64 * 256), "c24a01000000000000000000"},
                    Written{Tg(UINT64_MAX, I(0)), "dbffffffffffffffff00"}));

INSTANTIATE_TEST_SUITE_P(
    Floats, PreferredForm,
    testing::Values(
        Written{F(0.1), "fb3fb999999999999a"}, Written{F(65520.0), "fa477ff000"},
        Written{F(std::ldexp(1.0, -24)), "f90001"}, Written{F(std::ldexp(3.0, -24)), "f90003"},
        Written{F(std::ldexp(1.0, -25)), "fa33000000"}, Written{F(std::ldexp(1.0, -14)), "f90400"},
        Written{F(std::ldexp(1.0, -149)), "fa00000001"},
        Written{F(std::ldexp(1.0, -150)), "fb3690000000000000"},
        Written{F(std::ldexp(1.0, -1074)), "fb0000000000000001"},
        Written{F(std::ldexp(1.0, 127)), "fa7f000000"},
        Written{F(std::ldexp(1.0, 128)), "fb47f0000000000000"},
        Written{F(1.0 + std::ldexp(1.0, -10)), "f93c01"},
        Written{F(1.0 + std::ldexp(1.0, -11)), "fa3f801000"},
        // NaNs keep sign and payload; a payload is narrowed only if the dropped bits are zero.
        Written{Fb(0xFFF8'0000'0000'0000), "f9fe00"},
        Written{Fb(0x7FF8'0000'0000'0001), "fb7ff8000000000001"},
        Written{Fb(0x7FF8'0000'2000'0000), "fa7fc00001"},
        Written{Fb(0x7FF8'0400'0000'0000), "f97e01"}, Written{Fb(0x7FF0'0400'0000'0000), "f97c01"},
        Written{Fb(0x7FF0'0000'2000'0000), "fa7f800001"}));

// ---------------------------------------------------------------------------------------------
// Reader

TEST(Decode, AcceptsNonCanonicalInputAndKeepsPairOrder) {
    // Long heads, unsorted and repeated keys, an indefinite map and text.
    auto v = decoded("b9 0003 7f 6162 ff 1800 6161 1a00000001 6162 f97e00");
    EXPECT_EQ(v, M({{T("b"), I(0)}, {T("a"), I(1)}, {T("b"), Fb(0x7FF8'0000'0000'0000)}}));
    EXPECT_EQ(canonical_hex(v), "a36161016162006162f97e00");
}

TEST(Decode, IgnoresBytesAfterTheFirstItem) {
    EXPECT_EQ(decoded("8101 ff ff 1c"), A({I(1)}));
}

TEST(Decode, ShortBignumsBecomeIntegers) {
    EXPECT_EQ(decoded("c240"), I(0));
    EXPECT_EQ(decoded("c340"), I(-1));
    EXPECT_EQ(decoded("c2 58 01 05"), I(5));
    EXPECT_EQ(decoded("c2 51 0000000000000000000000000000000005"),
              Tg(2, Value::bytes(hex("0000000000000000000000000000000005"))));
    EXPECT_EQ(decoded("c2 5f 4101 ff"), Tg(2, B({1})));
    EXPECT_EQ(decoded("c3 6161"), Tg(3, T("a")));
    EXPECT_EQ(decode_failure("c2 50 80000000000000000000000000000000"),
              "Semantic(Some(0), \"integer too large\")");
    EXPECT_EQ(decode_failure("c3 50 80000000000000000000000000000000"),
              "Semantic(Some(0), \"integer too large\")");
    EXPECT_EQ(decode_failure("c3 50 ffffffffffffffffffffffffffffffff"),
              "Semantic(Some(0), \"integer too large\")");
}

// A tag 2 or 3 that reads as a tag only because its byte string was indefinite is written as the
// integer a definite string would read as, so one round of reading and writing is canonical.
TEST(Encode, ShortBignumTagsAreWrittenAsTheirIntegers) {
    const struct {
        const char *input, *written;
    } cases[] = {
        {"c2 5f ff", "00"},
        {"c3 5f ff", "20"},
        {"c2 5f 4101 ff", "01"},
        {"c2 5f 41ff 4100 ff", "19ff00"},
        {"c3 5f 49 010000000000000000 ff", "c3 49 010000000000000000"},
        {"c2 5f 50 7fffffffffffffffffffffffffffffff ff", "c2 50 7fffffffffffffffffffffffffffffff"},
        {"c2 5f 50 80000000000000000000000000000000 ff",
         "c2 51 0080000000000000000000000000000000"},
        {"c3 5f 50 ffffffffffffffffffffffffffffffff ff",
         "c3 51 00ffffffffffffffffffffffffffffffff"},
    };
    for (const auto &c : cases) {
        const Value first = decoded(c.input);
        ASSERT_TRUE(first.is(Kind::Tag)) << c.input;
        const Bytes written = encode_canonical(first).value();
        EXPECT_EQ(to_hex(written), to_hex(hex(c.written))) << c.input;
        EXPECT_EQ(to_hex(encode_canonical(decode(written).value()).value()), to_hex(written))
            << c.input;
    }
    EXPECT_EQ(encode_hex(Tg(2, B({1, 2}))), "190102");
    EXPECT_EQ(encode_hex(Tg(2, T("a"))), "c26161");
    EXPECT_EQ(encode_hex(Tg(2, Value::bytes(Bytes(17, 0)))), "c251" + std::string(34, '0'));
}

TEST(Decode, FloatsWidenBitForBit) {
    // A signalling NaN in single precision stays signalling, payload in place.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded("fa7f800001").as_float()),
              0x7FF0'0000'2000'0000u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded("f9fc01").as_float()), 0xFFF0'0400'0000'0000u);
    EXPECT_EQ(decoded("fa00000001"), F(std::ldexp(1.0, -149)));
    EXPECT_EQ(decoded("f98001"), F(-std::ldexp(1.0, -24)));
}

struct Failure {
    const char *hex;
    const char *description;
};
std::ostream &operator<<(std::ostream &os, const Failure &f) {
    return os << f.hex;
}

class DecodeFailure : public testing::TestWithParam<Failure> {};

TEST_P(DecodeFailure, IsDescribed) {
    EXPECT_EQ(decode_failure(GetParam().hex), GetParam().description);
}

constexpr const char *IO = "Io(\"unexpected end of input\")";

INSTANTIATE_TEST_SUITE_P(
    Truncated, DecodeFailure,
    testing::Values(Failure{"", IO}, Failure{"18", IO}, Failure{"1b00000000", IO},
                    Failure{"6261", IO}, Failure{"8201", IO}, Failure{"a101", IO},
                    Failure{"9f01", IO}, Failure{"bf0102", IO}, Failure{"7f6161", IO},
                    Failure{"c1", IO}, Failure{"c2", IO}, Failure{"c24201", IO},
                    Failure{"fa0000", IO},
                    // Huge declared lengths on short inputs.
                    Failure{"5b1000000000000000 00", IO}, Failure{"7b1000000000000000 6161", IO},
                    Failure{"9b1000000000000000 00", IO}, Failure{"bb1000000000000000 0000", IO},
                    Failure{"5affffffff 00", IO}, Failure{"5f 5b1000000000000000 00", IO}));

INSTANTIATE_TEST_SUITE_P(
    Malformed, DecodeFailure,
    testing::Values(Failure{"1c", "Syntax(0)"}, Failure{"3d", "Syntax(0)"},
                    Failure{"1f", "Syntax(0)"}, Failure{"df", "Syntax(0)"},
                    Failure{"ff", "Syntax(0)"}, Failure{"81ff", "Syntax(1)"},
                    Failure{"a101ff", "Syntax(2)"}, Failure{"bf01ff", "Syntax(2)"},
                    Failure{"5f6161ff", "Syntax(1)"}, Failure{"5f5fffff", "Syntax(1)"},
                    Failure{"7f4161ff", "Syntax(1)"}, Failure{"f814", "Syntax(0)"},
                    Failure{"8301fc02", "Syntax(2)"}));

INSTANTIATE_TEST_SUITE_P(
    Unreadable, DecodeFailure,
    testing::Values(
        Failure{"f0", "Semantic(Some(0), \"unsupported simple value\")"},
        Failure{"f8ff", "Semantic(Some(0), \"unsupported simple value\")"},
        Failure{"8201f820", "Semantic(Some(2), \"unsupported simple value\")"},
        // Overlong forms, surrogates, code points past U+10FFFF, stray and missing
        // continuation bytes, and a character split between two chunks.
        Failure{"62c080", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"63e08080", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"64f0808080", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"63eda080", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"64f4908080", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"61ff", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"6180", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"62c341", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"6a616161616161616161c3", "Semantic(Some(0), \"invalid utf-8 in text string\")"},
        Failure{"7f61c361bcff", "Semantic(Some(1), \"invalid utf-8 in text string\")"}));

TEST(Decode, AcceptsEdgesOfUtf8) {
    EXPECT_EQ(decoded("64f48fbfbf"), T("\U0010FFFF"));
    EXPECT_EQ(decoded("63ed9fbf"), T("\uD7FF"));
    EXPECT_EQ(decoded("63ee8080"), T("\uE000"));
    EXPECT_EQ(decoded("62c280"), T("\u0080"));
}

Bytes nested(int levels, std::uint8_t open, Bytes leaf) {
    Bytes b(static_cast<std::size_t>(levels), open);
    b.insert(b.end(), leaf.begin(), leaf.end());
    return b;
}

TEST(Decode, NestsAtMost256Levels) {
    for (std::uint8_t open : {std::uint8_t{0x81}, std::uint8_t{0xC1}, std::uint8_t{0x9F}}) {
        const Bytes leaf = open == 0x9F ? Bytes{} : Bytes{0x80};
        const int extra = open == 0x9F ? 0 : 1; // the innermost empty array is a level too
        auto ok = decode(nested(MAX_DEPTH - extra, open, leaf));
        if (open == 0x9F) {
            // Indefinite arrays need their breaks: they fail as truncated, not as too deep.
            EXPECT_EQ(ok.error().text, IO);
        } else {
            EXPECT_TRUE(ok.has_value()) << int(open);
        }
        auto deep = decode(nested(MAX_DEPTH + 1 - extra, open, leaf));
        ASSERT_FALSE(deep.has_value());
        EXPECT_EQ(deep.error().message(),
                  "could not decode canonical CBOR: RecursionLimitExceeded");
    }
    // Maps count the same way: 256 levels of {0: ...} around a leaf read.
    Bytes maps;
    for (int i = 0; i < MAX_DEPTH; ++i)
        maps.insert(maps.end(), {0xA1, 0x00});
    maps.push_back(0x00);
    EXPECT_TRUE(decode(maps).has_value());
    maps.insert(maps.begin(), {0xA1, 0x00});
    EXPECT_EQ(decode(maps).error().text, "RecursionLimitExceeded");
}

TEST(Decode, DeepTreeRoundTrips) {
    Bytes b = nested(MAX_DEPTH - 1, 0x81, {0xA0});
    auto v = decode(b).value();
    EXPECT_EQ(encode_canonical(canonicalize(v).value()).value(), b);
}

// ---------------------------------------------------------------------------------------------
// Pull reader

TEST(PullReader, TakesAnItemApartPieceByPiece) {
    // {_ "a": [1, 5("x"), 2(h'05')], "b": h'00'} followed by a stray byte.
    const Bytes b = hex("bf 6161 83 01 c5 6178 c2 41 05 6162 41 00 ff 07");
    using Next = PullReader::Next;
    PullReader in(b);
    ASSERT_EQ(in.peek(), Next::Map);
    auto map = in.enter().value();
    ASSERT_TRUE(in.next_in(map));
    EXPECT_EQ(in.read().value(), T("a"));
    ASSERT_EQ(in.peek(), Next::Array);
    auto array = in.enter().value();
    EXPECT_EQ(array.left, 3u);
    ASSERT_TRUE(in.next_in(array));
    EXPECT_EQ(in.read().value(), I(1));
    ASSERT_TRUE(in.next_in(array));
    ASSERT_EQ(in.peek(), Next::Tag);
    EXPECT_EQ(in.enter_tag().value(), 5u);
    EXPECT_EQ(in.read().value(), T("x"));
    in.leave_tag();
    ASSERT_TRUE(in.next_in(array));
    EXPECT_EQ(in.peek(), Next::Other); // a short bignum is an integer, not a tag
    EXPECT_EQ(in.read().value(), I(5));
    EXPECT_FALSE(in.next_in(array));
    ASSERT_TRUE(in.next_in(map));
    EXPECT_EQ(in.read().value(), T("b"));
    EXPECT_TRUE(in.skip().has_value());
    EXPECT_FALSE(in.next_in(map)); // reads the break
    EXPECT_FALSE(in.next_in(map));
    EXPECT_EQ(in.offset(), b.size() - 1); // the stray byte is not read
}

TEST(PullReader, SkipsExactlyWhatDecodeReads) {
    for (const char *h : {"8101ff", "bf6161f5ff00", "c2510000000000000000000000000000000005ff",
                          "7f61616162ff01", "5f4101ff02"}) {
        const Bytes b = hex(h);
        PullReader passer(b), reader(b);
        ASSERT_TRUE(passer.skip().has_value()) << h;
        EXPECT_EQ(reader.read().value(), decode(b).value()) << h;
        EXPECT_EQ(passer.offset(), reader.offset()) << h;
    }
}

TEST(PullReader, CountsEnteredContainersAndTagsAgainstTheDepthLimit) {
    // Entering 255 arrays and one tag leaves room for nothing more: another array, tag or
    // nested item fails as decode fails on the same bytes.
    Bytes b(MAX_DEPTH - 1, 0x81);
    b.insert(b.end(), {0xC5, 0x81, 0x00});
    ASSERT_EQ(decode(b).error().text, "RecursionLimitExceeded");
    PullReader in(b);
    for (int i = 0; i < MAX_DEPTH - 1; ++i) {
        auto array = in.enter().value();
        ASSERT_TRUE(in.next_in(array));
    }
    EXPECT_EQ(in.enter_tag().value(), 5u);
    EXPECT_EQ(in.peek(), PullReader::Next::Array);
    PullReader copy = in;
    EXPECT_EQ(in.enter().error().text, "RecursionLimitExceeded");
    EXPECT_EQ(copy.read().error().text, "RecursionLimitExceeded");
    // One level fewer reads.
    b.erase(b.begin());
    PullReader shallower(b);
    for (int i = 0; i < MAX_DEPTH - 2; ++i) {
        auto array = shallower.enter().value();
        ASSERT_TRUE(shallower.next_in(array));
    }
    EXPECT_EQ(shallower.enter_tag().value(), 5u);
    EXPECT_EQ(shallower.read().value(), A({I(0)}));
}

TEST(PullReader, ReportsErrorsAtTheirOffsetInTheWholeInput) {
    // [1, "\xff"]: the bad text is reported at offset 2, as decode reports it.
    const Bytes b = hex("82 01 61ff");
    PullReader in(b);
    auto array = in.enter().value();
    ASSERT_TRUE(in.next_in(array));
    EXPECT_TRUE(in.skip().has_value());
    ASSERT_TRUE(in.next_in(array));
    EXPECT_EQ(in.read().error().text, "Semantic(Some(2), \"invalid utf-8 in text string\")");
    EXPECT_EQ(decode(b).error().text, "Semantic(Some(2), \"invalid utf-8 in text string\")");
    // A truncated array: the entry its head promises is missing.
    const Bytes cut = hex("82 01");
    PullReader short_in(cut);
    auto two = short_in.enter().value();
    ASSERT_TRUE(short_in.next_in(two));
    EXPECT_TRUE(short_in.read().has_value());
    ASSERT_TRUE(short_in.next_in(two));
    EXPECT_EQ(short_in.read().error().text, IO);
}

// ---------------------------------------------------------------------------------------------
// Records

struct Point {
    Int x;
    bool fail = false;
    static expected<Point, std::string> from_cbor(const Value &v) {
        if (!v.is(Kind::Map))
            return unexpected(std::string("missing field `x`"));
        for (const auto &[k, value] : v.as_map())
            if (k.is(Kind::Text) && k.as_text() == "x" && value.is(Kind::Integer))
                return Point{value.as_int()};
        return unexpected(std::string("missing field `x`"));
    }
};

expected<Value, std::string> cbor_form(const Point &p) {
    if (p.fail)
        return unexpected(std::string("no \"form\""));
    return MapBuilder().add("y", I(0)).add("x", I(p.x)).build();
}

TEST(Records, GoThroughCanonicalBytes) {
    EXPECT_EQ(to_hex(to_canonical_bytes(Point{7}).value()), "a2617807617900");
    EXPECT_EQ(to_cbor_value(Point{7}).value(), M({{T("y"), I(0)}, {T("x"), I(7)}}));
    EXPECT_EQ(from_canonical_bytes<Point>(hex("a1617809 ff")).value().x, 9);
    EXPECT_EQ(from_canonical_bytes<Value>(hex("a1617809")).value(), M({{T("x"), I(9)}}));
}

TEST(Records, FailuresAreDescribedAsCustom) {
    EXPECT_EQ(to_canonical_bytes(Point{0, true}).error().message(),
              "could not encode value as canonical CBOR: Custom(\"no \\\"form\\\"\")");
    EXPECT_EQ(to_cbor_value(Point{0, true}).error().kind, CanonicalError::Kind::Encode);
    EXPECT_EQ(from_canonical_bytes<Point>(hex("a0")).error().message(),
              "could not decode canonical CBOR: Custom(\"missing field `x`\")");
    EXPECT_EQ(from_canonical_bytes<Point>(hex("")).error().message(),
              std::string("could not decode canonical CBOR: ") + IO);
}

} // namespace
} // namespace qm::cbor
