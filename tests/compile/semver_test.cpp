// tests/compile/semver_test.cpp: version parsing, printing and ordering; requirement parsing,
// error texts and matching.
#include "compile/semver.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace qm {
namespace {

// Parses a version for the tests. A failure is recorded with the offending text, and a default
// Version is returned so the rest of the test still runs.
Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Version{});
}

// Printing reproduces the parsed text exactly. This includes the u64 maximum as major, an
// alphanumeric pre-release starting with 0 ("0A"), and build metadata with leading zeros ("+00").
TEST(Version, ParsesAndPrints) {
    for (const char *text : {"0.0.0", "1.2.3", "1.0.0-rc.1", "1.0.0+b.7", "1.0.0-alpha-1.0+001.x",
                             "18446744073709551615.0.0", "1.0.0-0A", "1.0.0+00"}) {
        EXPECT_EQ(v(text).to_string(), text);
    }
    const Version full = v("1.2.3-rc.1+b.7");
    EXPECT_EQ(full.major, 1u);
    EXPECT_EQ(full.minor, 2u);
    EXPECT_EQ(full.patch, 3u);
    EXPECT_EQ(full.pre, "rc.1");
    EXPECT_EQ(full.build, "b.7");
}

struct ErrorCase {
    const char *text;
    const char *message;
};

class VersionErrors : public testing::TestWithParam<ErrorCase> {};

// The error's message() must match the table text character for character.
TEST_P(VersionErrors, GiveTheParserText) {
    auto parsed = Version::parse(GetParam().text);
    ASSERT_FALSE(parsed.has_value()) << GetParam().text;
    EXPECT_EQ(parsed.error().message(), GetParam().message);
}

// "1.2" fails at the minor number because the dot before patch is missing. Leading zeros are
// rejected in numeric pre-release identifiers but not in build metadata. 18446744073709551616 is
// one past the u64 maximum. Unexpected characters are printed whole, even when multi-byte, with
// newline and quote escaped.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionErrors,
    testing::Values(
        ErrorCase{"", "empty string, expected a semver version"},
        ErrorCase{"1", "unexpected end of input while parsing major version number"},
        ErrorCase{"1.", "unexpected end of input while parsing minor version number"},
        ErrorCase{"1.2", "unexpected end of input while parsing minor version number"},
        ErrorCase{"1.2.", "unexpected end of input while parsing patch version number"},
        ErrorCase{"a.1.1", "unexpected character 'a' while parsing major version number"},
        ErrorCase{"1.2.3.4", "unexpected character '.' after patch version number"},
        ErrorCase{"1.2.3 ", "unexpected character ' ' after patch version number"},
        ErrorCase{"1;2.3", "unexpected character ';' after major version number"},
        ErrorCase{"01.0.0", "invalid leading zero in major version number"},
        ErrorCase{"1.0.00", "invalid leading zero in patch version number"},
        ErrorCase{"1.0.0-01", "invalid leading zero in pre-release identifier"},
        ErrorCase{"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
        ErrorCase{"1.0.0-", "empty identifier segment in pre-release identifier"},
        ErrorCase{"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
        ErrorCase{"1.0.0+", "empty identifier segment in build metadata"},
        ErrorCase{"1.0.0-a_b", "unexpected character '_' after pre-release identifier"},
        ErrorCase{"1.0.0+b\n", "unexpected character '\\n' after build metadata"},
        ErrorCase{"1.0.0+b'", "unexpected character '\\'' after build metadata"},
        ErrorCase{"\xc3\xa9.0.0", "unexpected character '\xc3\xa9' while parsing major version "
                                  "number"}));

// Numeric identifiers compare by value (alpha.2 < alpha.10) and sort before alphanumeric ones
// (alpha.10 < alpha.beta). A pre-release sorts below its release. Ties in precedence are then
// broken by build metadata, where "+1" comes before "+01" and "+2" before "+10".
TEST(Version, OrdersByPrecedenceThenBuild) {
    // Ascending; every adjacent pair strictly increasing.
    const std::vector<const char *> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.2", "1.0.0-alpha.10", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-rc.1",    "1.0.0",         "1.0.0+1",        "1.0.0+01",
        "1.0.0+2",     "1.0.0+10",      "1.0.0+a",       "1.0.0+b.1",      "1.0.0+b.2",
        "1.0.0+b.2.0", "1.2.0",         "1.9.0",         "1.10.0",         "2.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1]))
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
        EXPECT_NE(v(ascending[i]), v(ascending[i + 1]));
    }
    // compare_precedence ignores build metadata, unlike the full ordering above.
    EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
    EXPECT_EQ(v("1.0.0+a") <=> v("1.0.0+a"), std::strong_ordering::equal);
    // Numeric identifiers too long for 64 bits still compare by value.
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-100000000000000000000"));
}

class ReqErrors : public testing::TestWithParam<ErrorCase> {};

// Same table-driven check as for versions, run through the requirement parser.
TEST_P(ReqErrors, GiveTheParserText) {
    auto parsed = VersionReq::parse(GetParam().text);
    ASSERT_FALSE(parsed.has_value()) << GetParam().text;
    EXPECT_EQ(parsed.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReqErrors,
    testing::Values(
        ErrorCase{"", "unexpected end of input while parsing major version number"},
        ErrorCase{">=", "unexpected end of input while parsing major version number"},
        ErrorCase{">= >= 0.0.2", "unexpected character '>' while parsing major version number"},
        ErrorCase{">== 0.0.2", "unexpected character '=' while parsing major version number"},
        ErrorCase{"a.0.0", "unexpected character 'a' while parsing major version number"},
        ErrorCase{"\x01", "unexpected character '\\u{1}' while parsing major version number"},
        ErrorCase{"1.0.0-", "empty identifier segment in pre-release identifier"},
        ErrorCase{"1.2 3", "expected comma after minor version number, found '3'"},
        ErrorCase{"1.2.3-rc|", "expected comma after pre-release identifier, found '|'"},
        ErrorCase{"1.0-rc", "expected comma after minor version number, found '-'"},
        ErrorCase{"^1.02", "invalid leading zero in minor version number"},
        ErrorCase{"=99999999999999999999", "value of major version number exceeds u64::MAX"},
        ErrorCase{"*, 1.0", "wildcard req ('*') must be the only comparator in the version req"},
        ErrorCase{"1.0, x", "wildcard req ('x') must be the only comparator in the version req"},
        ErrorCase{"* 1", "unexpected character after wildcard in version req"},
        ErrorCase{"1.*.3", "unexpected character after wildcard in version req"},
        ErrorCase{"1.0,", "unexpected end of input while parsing major version number"}));

// A lone wildcard, with surrounding whitespace allowed, yields zero comparators. It then matches
// every release, with or without build metadata, but no pre-release.
TEST(VersionReq, WildcardAloneHasNoComparators) {
    for (const char *text : {"*", "x", "X", "  *  "}) {
        auto req = VersionReq::parse(text);
        ASSERT_TRUE(req.has_value()) << text;
        EXPECT_TRUE(req->comparators.empty());
        EXPECT_TRUE(req->matches(v("0.0.1")));
        EXPECT_TRUE(req->matches(v("99.0.0+b")));
        EXPECT_FALSE(req->matches(v("1.0.0-beta")));
    }
}

// "1" plus 31 ", 1" is 32 comparators and parses. Appending ",1" makes 33, which is rejected. This
// also shows that a comma with no following space is accepted.
TEST(VersionReq, CountsComparators) {
    std::string text = "1";
    for (int i = 1; i < 32; ++i)
        text += ", 1";
    EXPECT_TRUE(VersionReq::parse(text).has_value());
    text += ",1";
    auto req = VersionReq::parse(text);
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().message(), "excessive number of version comparators");
}

struct MatchCase {
    const char *req;
    std::vector<const char *> yes;
    std::vector<const char *> no;
};

class ReqMatches : public testing::TestWithParam<MatchCase> {};

// Every listed version must match or fail exactly as tabled. The failure message names both the
// requirement and the version.
TEST_P(ReqMatches, Table) {
    auto req = VersionReq::parse(GetParam().req);
    ASSERT_TRUE(req.has_value()) << GetParam().req << ": " << req.error().message();
    for (const char *text : GetParam().yes)
        EXPECT_TRUE(req->matches(v(text))) << GetParam().req << " should match " << text;
    for (const char *text : GetParam().no)
        EXPECT_FALSE(req->matches(v(text))) << GetParam().req << " should not match " << text;
}

// A bare version acts as caret. Caret locks the leftmost nonzero part: ^0.2.3 stays within 0.2 and
// ^0.0.3 only matches 0.0.3. Tilde locks the minor. "=1.2" matches any patch. A pre-release
// matches only when a comparator names the same major.minor.patch with a pre-release, so
// 1.0.1-rc.1 fails ">=1.0.0-rc.1".
INSTANTIATE_TEST_SUITE_P(
    Table, ReqMatches,
    testing::Values(
        MatchCase{"1.2.3", {"1.2.3", "1.2.4", "1.9.0", "1.2.3+b"}, {"1.2.2", "2.0.0", "1.2.4-rc"}},
        MatchCase{"^1.2", {"1.2.0", "1.4.0", "1.99.99"}, {"1.1.9", "2.0.0", "1.4.0-rc.1"}},
        MatchCase{"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.2.2", "1.2.3"}},
        MatchCase{"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
        MatchCase{"^0.0", {"0.0.0", "0.0.9"}, {"0.1.0"}},
        MatchCase{"^0", {"0.0.0", "0.9.9"}, {"1.0.0"}},
        MatchCase{"^3", {"3.0.0", "3.9.1"}, {"1.0.0", "2.0.0", "4.0.0"}},
        MatchCase{"~2.0", {"2.0.0", "2.0.9"}, {"2.1.0", "1.9.9"}},
        MatchCase{"~1.2.3", {"1.2.3", "1.2.7"}, {"1.3.0", "1.2.2"}},
        MatchCase{"~1", {"1.0.0", "1.7.0"}, {"2.0.0"}},
        MatchCase{"=1.4.2", {"1.4.2", "1.4.2+build.5"}, {"1.4.3", "1.4.2-rc"}},
        MatchCase{"=1.0.0", {"1.0.0"}, {"1.0.1", "1.4.0", "2.0.0"}},
        MatchCase{"=1.2", {"1.2.0", "1.2.9"}, {"1.3.0"}},
        MatchCase{">1.2", {"1.3.0", "2.0.0"}, {"1.2.9", "1.1.0"}},
        MatchCase{">=1.2.3, <1.5", {"1.2.3", "1.4.99"}, {"1.5.0", "1.2.2"}},
        MatchCase{"<=1.2", {"1.2.9", "0.1.0"}, {"1.3.0"}},
        MatchCase{"<1", {"0.9.9"}, {"1.0.0", "1.0.0-rc"}},
        MatchCase{"1.*", {"1.0.0", "1.9.9"}, {"2.0.0", "0.9.0"}},
        MatchCase{"1.2.x", {"1.2.0", "1.2.9"}, {"1.3.0"}},
        MatchCase{">=1.0.0-rc.1",
                  {"1.0.0-rc.1", "1.0.0-rc.2", "1.0.0", "2.0.0"},
                  {"1.0.0-beta", "1.0.1-rc.1"}},
        MatchCase{"^1.2.3-alpha", {"1.2.3-alpha", "1.2.3-beta", "1.2.3", "1.3.0"}, {"1.2.4-alpha"}},
        MatchCase{"  >=  1.0 ,<2", {"1.0.0", "1.5.0"}, {"2.0.0"}}));

// parse_version returns the same Version as Version::parse. On failure, the error is a string that
// quotes the input before the parser's message.
TEST(Semver, ParseVersionMessage) {
    EXPECT_EQ(parse_version("1.2.3"), Version::parse("1.2.3").value());
    EXPECT_EQ(parse_version("1.2").error(),
              "`1.2` is not a version: " + Version::parse("1.2").error().message());
}

} // namespace
} // namespace qm
