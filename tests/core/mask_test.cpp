// tests/core/mask_test.cpp: masking secrets' values in texts, host names and streams.
#include "core/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::string_view_literals;

struct MaskCase {
    const char *name;
    std::string_view secret;
    std::string_view text;     // where the value stands (as `{}`)
    std::string_view expected; // `text` masked
};

class MaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, MasksEveryForm) {
    const MaskCase &c = GetParam();
    const std::vector<std::string> values{std::string(c.secret)};
    EXPECT_EQ(SecretMask(values).apply(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTest,
    testing::Values(
        MaskCase{"plain", "s3cr3t", "key=s3cr3t;", "key=***;"},
        MaskCase{"twice", "s3cr3t", "s3cr3ts3cr3t", "******"},
        MaskCase{"quote_raw", R"(a"bcd)", R"(x a"bcd y)", "x *** y"},
        MaskCase{"quote_json", R"(a"bcd)", R"(x a\"bcd y)", "x *** y"},
        MaskCase{"backslash_json", R"(a\bcd)", R"("a\\bcd")", R"("***")"},
        MaskCase{"tab_raw_and_json", "ab\tcd", "ab\tcd ab\\tcd", "*** ***"},
        MaskCase{"line_feed_repr", "ab\ncd", "ValueError('ab\\ncd')", "ValueError('***')"},
        MaskCase{"carriage_return", "ab\r\ncd", "<ab\r\ncd>", "<***>"},
        MaskCase{"control_json",
                 "ab\x01"
                 "cd",
                 "ab\\u0001cd", "***"},
        MaskCase{"control_repr",
                 "ab\x01"
                 "cd",
                 "ab\\x01cd", "***"},
        MaskCase{"control_quoted",
                 "ab\x01"
                 "cd",
                 "ab\\u{1}cd", "***"},
        MaskCase{"non_ascii_raw", "clé-ü", "[clé-ü]", "[***]"},
        MaskCase{"non_ascii_json_ascii", "clé-ü", "cl\\u00e9-\\u00fc", "***"},
        MaskCase{"astral_json_ascii", "k\U0001F600ey", "k\\ud83d\\ude00ey", "***"},
        MaskCase{"pem_block", "-----BEGIN KEY-----\nMIIB\nqq==\n-----END KEY-----\n",
                 "got -----BEGIN KEY-----\nMIIB\nqq==\n-----END KEY-----\n!", "got ***!"},
        MaskCase{"case_kept", "s3cr3t", "S3CR3T", "S3CR3T"},
        MaskCase{"too_short_is_no_secret", "abc", "abc", "abc"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SecretMask, TheLongestValueAtAPlaceIsMasked) {
    const std::vector<std::string> values{"abcd", "abcdefgh"};
    EXPECT_EQ(SecretMask(values).apply("xabcdefghy abcdz"), "x***y ***z");
    const std::vector<std::string> reversed{"abcdefgh", "abcd"};
    EXPECT_EQ(SecretMask(reversed).apply("xabcdefghy"), "x***y");
}

TEST(SecretMask, HostNamesFoldCase) {
    const std::vector<std::string> values{"TopSecret"};
    EXPECT_EQ(SecretMask(values).apply_folding_case("topsecret.example.com"), "***.example.com");
    EXPECT_EQ(SecretMask(values).apply_folding_case("TOPSECRET.x"), "***.x");
}

// A value split over pieces anywhere is masked as if it came whole, and what is not a value is
// let go at once or at the end.
TEST(SecretStream, MasksAValueSplitAnywhere) {
    const std::string pem = "-----BEGIN-----\nab\ncd\n-----END-----\n";
    const std::string text = "head\n" + pem + "tail abcd\n";
    auto mask = std::make_shared<SecretMask>(std::vector<std::string>{pem, "abcd"});
    const std::string expected = "head\n***tail ***\n";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SecretStream stream(mask);
        std::string out = stream.feed(text.substr(0, cut));
        out += stream.feed(text.substr(cut));
        out += stream.finish();
        EXPECT_EQ(out, expected) << "cut at " << cut;
    }
    // Byte by byte.
    SecretStream stream(mask);
    std::string out;
    for (char c : text)
        out += stream.feed(std::string_view(&c, 1));
    EXPECT_EQ(out + stream.finish(), expected);
}

TEST(SecretStream, HoldsOnlyWhatMayBeginAValue) {
    auto mask = std::make_shared<SecretMask>(std::vector<std::string>{"line1\nline2"});
    SecretStream stream(mask);
    EXPECT_EQ(stream.feed("plain\n"), "plain\n");
    EXPECT_EQ(stream.feed("see line1\n"), "see ");
    EXPECT_TRUE(stream.holding());
    EXPECT_EQ(stream.feed("other\n"), "line1\nother\n"); // not the value after all
    EXPECT_EQ(stream.feed("x line1"), "x ");
    EXPECT_EQ(stream.finish(true), "***"); // cut off: no part of a value is shown
}

TEST(ServedSecrets, AreMaskedByTheOneFunction) {
    const std::string value = "served-\"value\"\n";
    EXPECT_EQ(mask_secrets(value), value);
    add_served_secret(value);
    add_served_secret("no"); // too short: not a secret that can be masked
    EXPECT_EQ(mask_secrets("<" + value + ">"), "<***>");
    EXPECT_EQ(mask_secrets("<served-\\\"value\\\"\\n>"), "<***>");
    EXPECT_EQ(mask_secrets("no"), "no");
    const std::vector<std::string> more{"another"};
    EXPECT_EQ(mask_secrets("another", more), "***");
    EXPECT_EQ(mask_secrets_in_host("SERVED-\"VALUE\"\n.x"), "***.x");
}

} // namespace
} // namespace qm
