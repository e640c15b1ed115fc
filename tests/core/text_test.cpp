// tests/core/text_test.cpp: the quoted form, quoted characters, terminal-safe text, UTF-8 decoding
// and trimming.
#include "core/text.h"

#include <gtest/gtest.h>

#include "core/unicode.h"

namespace qm {
namespace {

struct QuotedCase {
    const char *name;
    std::string_view input;
    std::string_view expected;
};

class QuotedTest : public testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTest, Quotes) {
    EXPECT_EQ(quoted(GetParam().input), GetParam().expected);
}

using namespace std::string_view_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedTest,
    testing::Values(
        QuotedCase{"empty", "", R"("")"},
        QuotedCase{"plain", "fs:read:/tmp/x", R"("fs:read:/tmp/x")"},
        QuotedCase{"double_quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuotedCase{"single_quote_unchanged", "it's", R"("it's")"},
        QuotedCase{"named_escapes", "\t\r\n\0x"sv, R"("\t\r\n\0x")"},
        QuotedCase{"other_controls", "\x1b[0m\x7f\x01", R"("\u{1b}[0m\u{7f}\u{1}")"},
        QuotedCase{"c1_control", "\u0085", R"("\u{85}")"},
        QuotedCase{"space_unchanged", "a b", R"("a b")"},
        QuotedCase{"nbsp_and_ideographic_space", "a\u00a0b\u3000", R"("a\u{a0}b\u{3000}")"},
        QuotedCase{"format_characters", "\u00ad\u200b\u200d\ufeff",
                   R"("\u{ad}\u{200b}\u{200d}\u{feff}")"},
        QuotedCase{"line_and_paragraph_separators", "\u2028\u2029", R"("\u{2028}\u{2029}")"},
        QuotedCase{"private_use_and_unassigned", "\ue000\U0010ffff\u0378",
                   R"("\u{e000}\u{10ffff}\u{378}")"},
        QuotedCase{"combining_acute_after_e", "e\u0301", R"("e\u{301}")"},
        QuotedCase{"combining_mark_first", "\u0301x", R"("\u{301}x")"},
        QuotedCase{"enclosing_mark", "1\u20e3", R"("1\u{20e3}")"},
        QuotedCase{"other_grapheme_extend", "\u09be\uff9e", R"("\u{9be}\u{ff9e}")"},
        QuotedCase{"precomposed_unchanged", "\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
        QuotedCase{"replacement_char_unchanged", "\ufffd", "\"\ufffd\""},
        QuotedCase{"emoji_unchanged", "\U0001f600 \u2603", "\"\U0001f600 \u2603\""},
        QuotedCase{"cjk_unchanged", "\u65e5\u672c", "\"\u65e5\u672c\""},
        QuotedCase{"spacing_mark_unchanged", "\u0915\u093e", "\"\u0915\u093e\""},
        QuotedCase{"invalid_byte", "a\xffz", "\"a\ufffdz\""},
        QuotedCase{"stray_continuation", "\x80\x80", "\"\ufffd\ufffd\""},
        QuotedCase{"truncated_sequence", "\xe2\x82", "\"\ufffd\""},
        QuotedCase{"truncated_then_ascii", "\xe2\x82\"", "\"\ufffd\\\"\""},
        QuotedCase{"overlong_slash", "\xc0\xaf", "\"\ufffd\ufffd\""},
        QuotedCase{"encoded_surrogate", "\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},
        QuotedCase{"above_max", "\xf4\x90\x80\x80", "\"\ufffd\ufffd\ufffd\ufffd\""},
        QuotedCase{"pdf_magic", "%PDF-1.7", R"("%PDF-1.7")"}),
    [](const testing::TestParamInfo<QuotedCase> &info) { return std::string(info.param.name); });

TEST(QuotedChar, EscapesLikeQuotedButWithSingleQuotes) {
    EXPECT_EQ(quoted_char(U' '), "' '");
    EXPECT_EQ(quoted_char(U'\t'), R"('\t')");
    EXPECT_EQ(quoted_char(U'\n'), R"('\n')");
    EXPECT_EQ(quoted_char(U'\v'), R"('\u{b}')");
    EXPECT_EQ(quoted_char(U'\u3000'), R"('\u{3000}')");
    EXPECT_EQ(quoted_char(U'\''), R"('\'')");
    EXPECT_EQ(quoted_char(U'"'), R"('"')");
    EXPECT_EQ(quoted_char(U'\\'), R"('\\')");
    EXPECT_EQ(quoted_char(U'\u0301'), R"('\u{301}')");
    EXPECT_EQ(quoted_char(U'\u00e9'), "'\u00e9'");
    EXPECT_EQ(quoted_char(char32_t{0xD800}), R"('\u{d800}')");
    EXPECT_EQ(quoted_char(char32_t{0x110000}), R"('\u{110000}')");
}

struct TerminalCase {
    const char *name;
    char32_t c;
    std::string_view escaped; // empty: the character stands unchanged
};

class TerminalSafeTest : public testing::TestWithParam<TerminalCase> {};

// Each character between two letters, so that an escape that swallowed a neighbour shows.
TEST_P(TerminalSafeTest, EscapesWhatATerminalWouldObey) {
    std::string text = "a";
    append_utf8(text, GetParam().c);
    text += "b";
    const std::string expected =
        GetParam().escaped.empty() ? text : "a" + std::string(GetParam().escaped) + "b";
    EXPECT_EQ(terminal_safe(text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalSafeTest,
    testing::Values(
        TerminalCase{"nul", 0x00, R"(\x00)"}, TerminalCase{"bell", 0x07, R"(\x07)"},
        TerminalCase{"tab", 0x09, ""}, TerminalCase{"line_feed", 0x0a, R"(\x0a)"},
        TerminalCase{"carriage_return", 0x0d, R"(\x0d)"}, TerminalCase{"escape", 0x1b, R"(\x1b)"},
        TerminalCase{"unit_sep", 0x1f, R"(\x1f)"}, TerminalCase{"space", 0x20, ""},
        TerminalCase{"tilde", 0x7e, ""}, TerminalCase{"delete", 0x7f, R"(\x7f)"},
        TerminalCase{"c1_first", 0x80, R"(\u0080)"}, TerminalCase{"csi", 0x9b, R"(\u009b)"},
        TerminalCase{"c1_last", 0x9f, R"(\u009f)"}, TerminalCase{"nbsp", 0xa0, ""},
        TerminalCase{"e_acute", 0xe9, ""}, TerminalCase{"zero_width_joiner", 0x200d, ""},
        TerminalCase{"line_separator", 0x2028, R"(\u2028)"},
        TerminalCase{"paragraph_separator", 0x2029, R"(\u2029)"},
        TerminalCase{"lre", 0x202a, R"(\u202a)"}, TerminalCase{"rlo", 0x202e, R"(\u202e)"},
        TerminalCase{"narrow_nbsp", 0x202f, ""}, TerminalCase{"lri", 0x2066, R"(\u2066)"},
        TerminalCase{"pdi", 0x2069, R"(\u2069)"}, TerminalCase{"word_joiner", 0x2060, ""},
        TerminalCase{"inhibit_swapping", 0x206a, ""}, TerminalCase{"cjk", 0x4e2d, ""},
        TerminalCase{"emoji", 0x1f600, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TerminalSafe, KeepsLineFeedsOnlyWhenAskedAndRepairsBadUtf8) {
    EXPECT_EQ(terminal_safe("a\nb\x1b"), R"(a\x0ab\x1b)");
    EXPECT_EQ(terminal_safe("a\nb\x1b", LineFeeds::Kept), "a\nb\\x1b");
    // A lone byte of a C1 control's encoding is no control: it is not UTF-8.
    EXPECT_EQ(terminal_safe("\x9b[2J"), "\xef\xbf\xbd[2J");
    EXPECT_EQ(terminal_safe(""), "");
}

TEST(DecodeUtf8, RoundTripsEveryScalarValue) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string s;
        append_utf8(s, c);
        std::size_t pos = 0;
        const auto got = decode_utf8(s, pos);
        ASSERT_TRUE(got.has_value()) << std::hex << static_cast<unsigned>(c);
        ASSERT_EQ(*got, c);
        ASSERT_EQ(pos, s.size());
    }
}

TEST(DecodeUtf8, IllFormedAdvancesByMaximalSubpart) {
    // A lead byte and one valid continuation, then a byte that may start a character: the two
    // bytes go as one error and the next byte is read afresh.
    const std::string_view s = "\xf0\x9f"
                               "A";
    std::size_t pos = 0;
    EXPECT_FALSE(decode_utf8(s, pos).has_value());
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(decode_utf8(s, pos), U'A');
    EXPECT_EQ(lossy_utf8("\xf0\x9f"
                         "A\xc3"),
              "\ufffd"
              "A\ufffd");
}

TEST(UnicodeTables, Properties) {
    EXPECT_TRUE(is_printable(U' '));
    EXPECT_TRUE(is_printable(U'~'));
    EXPECT_FALSE(is_printable(U'\x7f'));
    EXPECT_FALSE(is_printable(U'\u00a0'));
    EXPECT_TRUE(is_printable(U'\u00a1'));
    EXPECT_TRUE(is_printable(U'\ufffd'));
    EXPECT_FALSE(is_printable(U'\uffff'));
    EXPECT_FALSE(is_printable(char32_t{0x110000}));
    EXPECT_TRUE(is_grapheme_extend(U'\u0300'));
    EXPECT_TRUE(is_grapheme_extend(U'\u200c'));
    EXPECT_TRUE(is_grapheme_extend(char32_t{0xE007F}));
    EXPECT_FALSE(is_grapheme_extend(U'\u093e')); // a spacing mark (Mc) does not extend
    EXPECT_FALSE(is_grapheme_extend(U'e'));
    for (char32_t c : {0x9, 0xD, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000})
        EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {0x8, 0xE, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x21})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\u3000x y\u00a0\r\n"), "x y");
    EXPECT_EQ(trim_white_space_start("\u2028 x "), "x ");
    EXPECT_EQ(trim_white_space_end(" x \u0085"), " x");
    EXPECT_EQ(trim_white_space(" \t \u2003 "), "");
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b"); // ZWSP is not White_Space
    EXPECT_EQ(trim_white_space(" \xff "), "\xff");                 // ill-formed bytes stay
    EXPECT_EQ(trim_white_space_end("x\xe3\x80"), "x\xe3\x80");     // a truncated U+3000 stays
}

} // namespace
} // namespace qm
