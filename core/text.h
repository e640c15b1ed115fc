// core/text.h: the quoted form of a text, quoted characters, lossy UTF-8, the form of a text that
// may reach a terminal, and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The quoted form of a text, used wherever a message shows a text as it was found: the text
// between double quotes, where
//   - '"' and '\' are each preceded by a backslash; a single quote stands unchanged;
//   - tab, carriage return, line feed and NUL are written \t, \r, \n and \0;
//   - every other code point that is not printable (is_printable in core/unicode.h: categories
//     Cc, Cf, Cs, Co, Cn, Zl, Zp and every Zs separator except U+0020, so U+007F, U+00A0,
//     U+00AD, U+200B, U+3000 are escaped) or that has Grapheme_Extend (a combining mark that
//     joins the character before it, e.g. U+0301) is written \u{hex}: lower-case hex digits
//     without leading zeros. A Grapheme_Extend character is escaped wherever it stands, the
//     start of the text included, where it would otherwise fuse with the opening quote;
//   - every other character, U+FFFD included, stands unchanged (as UTF-8).
// The input is read as UTF-8. Each maximal ill-formed byte sequence (see decode_utf8) is shown
// as U+FFFD, the way bytes that are not UTF-8 are shown everywhere else, so
// quoted(bytes) == quoted(lossy_utf8(bytes)). Never fails.
std::string quoted(std::string_view text);

// A single character in single quotes, with the escapes of `quoted` except that '\'' is escaped
// and '"' is not: ' ' gives ' ', U+000A gives '\n', U+000B gives '\u{b}', U+3000 gives
// '\u{3000}'. A value that is not a Unicode scalar value is written as its \u{hex} escape.
std::string quoted_char(char32_t c);

// The text with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether a text written to a terminal keeps or escapes its line feeds.
enum class LineFeeds : bool { Escaped, Kept };

// `text` (read as UTF-8, each ill-formed sequence shown as U+FFFD) as it may reach a person's
// terminal, whoever wrote it: every C0 control but the tab (and, with LineFeeds::Kept, the line
// feed), DEL, every C1 control, the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029) written out
// as escapes: "\x1b" below U+0080, "\u009b" and "\u202e" above. So a text can neither send
// the terminal a command, nor move the cursor over what was written before it, nor reorder or
// break the line it stands in. Everything else stands unchanged.
std::string terminal_safe(std::string_view text, LineFeeds line_feeds = LineFeeds::Escaped);

// The text without leading / trailing / both White_Space characters (core/unicode.h). The
// text is scanned as UTF-8; an ill-formed byte is not white space and stops the trimming.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

} // namespace qm
