// core/text.cpp: the quoted form of a text, quoted characters, lossy UTF-8, terminal-safe text
// and trimming.
#include "core/text.h"

#include "core/unicode.h"

namespace qm {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_scalar(char32_t c) {
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

void append_hex_escape(std::string &out, char32_t c) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[c & 0xF];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0)
        out.push_back(digits[--n]);
    out.push_back('}');
}

// Appends c as it stands inside a quoted text or character. `quote` is the delimiter, the one
// quote character that needs a backslash.
void append_escaped(std::string &out, char32_t c, char quote) {
    switch (c) {
    case U'\t':
        out += "\\t";
        return;
    case U'\r':
        out += "\\r";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\0':
        out += "\\0";
        return;
    case U'\\':
        out += "\\\\";
        return;
    default:
        break;
    }
    if (c == static_cast<char32_t>(quote)) {
        out.push_back('\\');
        out.push_back(quote);
    } else if (!is_scalar(c) || is_grapheme_extend(c) || !is_printable(c)) {
        append_hex_escape(out, c);
    } else {
        append_utf8(out, c);
    }
}

} // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t pos = 0; pos < text.size();)
        append_escaped(out, decode_utf8(text, pos).value_or(REPLACEMENT), '"');
    out.push_back('"');
    return out;
}

std::string quoted_char(char32_t c) {
    std::string out = "'";
    append_escaped(out, c, '\'');
    out.push_back('\'');
    return out;
}

namespace {

// Whether a terminal would take `c` as something other than a character to show in place.
bool unsafe_on_terminal(char32_t c, LineFeeds line_feeds) {
    if (c == U'\t' || (c == U'\n' && line_feeds == LineFeeds::Kept))
        return false;
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x2028 && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string terminal_safe(std::string_view text, LineFeeds line_feeds) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = decode_utf8(text, pos).value_or(REPLACEMENT);
        if (!unsafe_on_terminal(c, line_feeds)) {
            append_utf8(out, c);
        } else if (c < 0x80) {
            out += "\\x";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(HEX[(c >> shift) & 0xF]);
        }
    }
    return out;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();)
        append_utf8(out, decode_utf8(bytes, pos).value_or(REPLACEMENT));
    return out;
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const auto c = decode_utf8(text, next);
        if (!c || !is_white_space(*c))
            break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
    // Scan forward: the end of the last character that is not white space is where the kept
    // text stops. Forward scanning keeps ill-formed bytes from being misread backwards.
    std::size_t keep = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto c = decode_utf8(text, pos);
        if (!c || !is_white_space(*c))
            keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
    return trim_white_space_end(trim_white_space_start(text));
}

} // namespace qm
