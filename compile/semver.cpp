// compile/semver.cpp: semantic versions and version requirements.
#include "compile/semver.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"

namespace qm {
namespace {

using Kind = SemverError::Kind;

// Reported as the offending character when the bytes at the point of an error do not decode as
// UTF-8.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Errors raised outside a numbered part keep the default position Major and a character of 0,
// which message() never reads for kinds that print no character.
SemverError error(Kind kind, SemverPosition pos = SemverPosition::Major, char32_t ch = 0) {
    return SemverError{kind, pos, ch};
}

// The first character of a non-empty text (U+FFFD for bytes that are not UTF-8).
char32_t first_char(std::string_view text) {
    std::size_t pos = 0;
    // Decoding from offset 0 reports a multi-byte character whole rather than its first byte; only
    // this one code point is needed, because it is quoted in an error message.
    return decode_utf8(text, pos).value_or(REPLACEMENT);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// The identifier alphabet of pre-release and build parts is ASCII letters, digits and the hyphen;
// any other character ends a segment in identifiers().
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// A star, a lower-case x and an upper-case X all count as a wildcard in requirements.
bool is_wildcard(char c) {
    return c == '*' || c == 'x' || c == 'X';
}

// Only the ASCII space is skipped; a tab or newline stays in the text and later fails as an
// unexpected character.
std::string_view skip_spaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// A decimal number without leading zeros; the text is advanced past it.
[[nodiscard]] expected<std::uint64_t, SemverError> numeric(std::string_view &text,
                                                           SemverPosition pos) {
    std::size_t len = 0;
    std::uint64_t value = 0;
    while (len < text.size() && is_digit(text[len])) {
        // A digit that arrives while value is still 0 after a first digit means the number began
        // with 0. So "0" parses, but "01" and "00" are refused, before the second digit is added.
        if (len > 0 && value == 0)
            return unexpected(error(Kind::LeadingZero, pos));
        const auto digit = static_cast<std::uint64_t>(text[len] - '0');
        // The test runs before multiplying: value * 10 + digit exceeds UINT64_MAX exactly when
        // value > (UINT64_MAX - digit) / 10. For 18446744073709551615 the last step has value
        // 1844674407370955161 and digit 5, whose bound (UINT64_MAX - 5) / 10 is
        // 1844674407370955161, so it passes; a last digit of 6 lowers the bound to ...160 and
        // fails.
        if (value > (UINT64_MAX - digit) / 10)
            return unexpected(error(Kind::Overflow, pos));
        value = value * 10 + digit;
        ++len;
    }
    // No digit was read. An exhausted text is an unexpected end; otherwise the character found is
    // reported. The text is left unadvanced on every error.
    if (len == 0) {
        if (text.empty())
            return unexpected(error(Kind::UnexpectedEnd, pos));
        return unexpected(error(Kind::UnexpectedChar, pos, first_char(text)));
    }
    text.remove_prefix(len);
    return value;
}

// A missing dot at the end of input is an unexpected end while reading the part just read. Any
// other character is reported as coming after that part, so "1.2x" reports 'x' after the minor
// version number.
[[nodiscard]] expected<void, SemverError> dot(std::string_view &text, SemverPosition pos) {
    if (text.empty())
        return unexpected(error(Kind::UnexpectedEnd, pos));
    if (text.front() != '.')
        return unexpected(error(Kind::UnexpectedCharAfter, pos, first_char(text)));
    text.remove_prefix(1);
    return {};
}

// Dot-separated identifiers of [0-9A-Za-z-]. Stops at the first other character outside a
// segment. An empty segment is an error except for an empty whole (returned as ""), which the
// caller refuses itself. In a pre-release a numeric identifier may not have leading zeros.
[[nodiscard]] expected<std::string_view, SemverError> identifiers(std::string_view &text,
                                                                  SemverPosition pos) {
    std::size_t end = 0;
    while (true) {
        const std::size_t start = end;
        bool digits_only = true;
        while (end < text.size() && is_ident_char(text[end])) {
            // This tracks whether the current segment is all digits, which the pre-release
            // leading-zero rule needs.
            digits_only = digits_only && is_digit(text[end]);
            ++end;
        }
        const std::size_t len = end - start;
        const bool at_dot = end < text.size() && text[end] == '.';
        if (len == 0) {
            // An empty first segment without a dot means nothing identifier-like follows, as in
            // "-" at the end or "-!". It returns an empty view and leaves text untouched for the
            // caller. Any other empty segment, such as a leading ".", ".." or a trailing "." in
            // "rc.", is EmptySegment.
            if (start == 0 && !at_dot) {
                return std::string_view{};
            }
            return unexpected(error(Kind::EmptySegment, pos));
        }
        // Only pre-release numeric identifiers refuse leading zeros; build metadata keeps "001",
        // and a lone "0" passes because len must exceed 1.
        if (pos == SemverPosition::Pre && digits_only && len > 1 && text[start] == '0')
            return unexpected(error(Kind::LeadingZero, pos));
        // A segment not followed by a dot ends the list, and the character at end is left for the
        // caller. For example, "rc.1+b" stops before '+'.
        if (!at_dot)
            break;
        ++end; // the dot
    }
    // The view points into the caller's input, so it lives only as long as that text; suffixes
    // copies it into std::string.
    const std::string_view ids = text.substr(0, end);
    text.remove_prefix(end);
    return ids;
}

// The `-pre` and `+build` suffixes after a patch number.
[[nodiscard]] expected<void, SemverError> suffixes(std::string_view &text, SemverPosition &pos,
                                                   std::string &pre, std::string *build) {
    // A pre-release is only looked for before build metadata. pos is set before parsing so errors
    // name the right part, and the caller's trailing-character error names the last part read.
    if (!text.empty() && text.front() == '-') {
        pos = SemverPosition::Pre;
        text.remove_prefix(1);
        QM_TRY(const auto ids, identifiers(text, pos));
        // identifiers returns an empty view for "1.2.3-" or "1.2.3-+b", and that is refused here
        // as an empty segment.
        if (ids.empty())
            return unexpected(error(Kind::EmptySegment, pos));
        pre = ids;
    }
    if (!text.empty() && text.front() == '+') {
        pos = SemverPosition::Build;
        text.remove_prefix(1);
        QM_TRY(const auto ids, identifiers(text, pos));
        if (ids.empty())
            return unexpected(error(Kind::EmptySegment, pos));
        // Comparators pass null, so build metadata in a requirement is checked for syntax and then
        // dropped.
        if (build != nullptr)
            *build = ids;
    }
    return {};
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> out;
    // An empty text gives no identifiers rather than one empty one. This makes absent build
    // metadata sort before any present metadata in compare_identifiers.
    if (text.empty())
        return out;
    std::size_t start = 0;
    while (true) {
        const auto dot_at = text.find('.', start);
        if (dot_at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, dot_at - start));
        start = dot_at + 1;
    }
}

bool all_digits(std::string_view id) {
    // An empty identifier is not numeric, and compare_numeric relies on this because it takes
    // size() - 1.
    return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

// Two all-digit texts by value, however long, then by their number of leading zeros (fewer
// first), so that only equal texts compare equal.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // find_first_not_of gives npos for an all-zero text, and clamping to size - 1 keeps a single
    // "0" as the value. "007" gives 2 zeros and value "7"; "000" gives 2 zeros and value "0".
    const auto a_zeros = std::min(a.find_first_not_of('0'), a.size() - 1);
    const auto b_zeros = std::min(b.find_first_not_of('0'), b.size() - 1);
    const auto a_value = a.substr(a_zeros);
    const auto b_value = b.substr(b_zeros);
    // With leading zeros stripped, a longer digit string is the larger number, so no conversion or
    // length limit is needed. Equal lengths compare by bytes, which for ASCII digits is numeric
    // order: "9" < "10" by length, "12" < "13" by bytes.
    if (auto c = a_value.size() <=> b_value.size(); c != 0)
        return c;
    if (auto c = a_value <=> b_value; c != 0)
        return c;
    // Equal values are ordered by zero count: "1" against "01" has counts 0 and 1, so "1" sorts
    // first.
    return a_zeros <=> b_zeros;
}

// One identifier of a pre-release or build metadata: all-digit ones by value and before
// alphanumeric ones, alphanumeric ones by bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num)
        return compare_numeric(a, b);
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    // Alphanumeric identifiers compare bytewise, so upper-case letters sort before lower-case ones
    // and "rc" sorts before "rc1".
    return a <=> b;
}

// Identifier lists compared one by one, a leading part first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto as = split_dots(a);
    const auto bs = split_dots(b);
    const std::size_t n = std::min(as.size(), bs.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(as[i], bs[i]); c != 0)
            return c;
    }
    // When every shared identifier is equal, the longer list ranks higher: "alpha" < "alpha.1".
    return as.size() <=> bs.size();
}

// Pre-releases by precedence; no pre-release ranks above every pre-release.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty())
        return a.empty() <=> b.empty();
    return compare_identifiers(a, b);
}

} // namespace

std::string_view semver_position_name(SemverPosition pos) {
    switch (pos) {
    case SemverPosition::Major:
        return "major version number";
    case SemverPosition::Minor:
        return "minor version number";
    case SemverPosition::Patch:
        return "patch version number";
    case SemverPosition::Pre:
        return "pre-release identifier";
    case SemverPosition::Build:
        return "build metadata";
    }
    // The switch returns for each of the five enumerators, so this is reached only for a value
    // outside them.
    return "version";
}

std::string SemverError::message() const {
    const std::string p(semver_position_name(pos));
    switch (kind) {
    case Kind::Empty:
        return "empty string, expected a semver version";
    case Kind::UnexpectedEnd:
        return "unexpected end of input while parsing " + p;
    case Kind::UnexpectedChar:
        return "unexpected character " + quoted_char(ch) + " while parsing " + p;
    case Kind::UnexpectedCharAfter:
        return "unexpected character " + quoted_char(ch) + " after " + p;
    case Kind::ExpectedCommaFound:
        return "expected comma after " + p + ", found " + quoted_char(ch);
    case Kind::LeadingZero:
        return "invalid leading zero in " + p;
    case Kind::Overflow:
        return "value of " + p + " exceeds u64::MAX";
    case Kind::EmptySegment:
        return "empty identifier segment in " + p;
    case Kind::IllegalCharacter:
        return "unexpected character in " + p;
    case Kind::WildcardNotTheOnlyComparator:
        return "wildcard req (" + quoted_char(ch) +
               ") must be the only comparator in the version req";
    case Kind::UnexpectedAfterWildcard:
        return "unexpected character after wildcard in version req";
    case Kind::ExcessiveComparators:
        return "excessive number of version comparators";
    }
    // Like the position name, this is reached only for a kind outside the enumerators.
    return "invalid version";
}

expected<Version, SemverError> Version::parse(std::string_view text) {
    if (text.empty())
        return unexpected(error(Kind::Empty));
    Version v;
    auto pos = SemverPosition::Major;
    // Each part is parsed with pos naming it. "1.2" reads 1 and 2, then dot() meets the end and
    // reports an unexpected end while parsing the minor version number.
    QM_TRY(v.major, numeric(text, pos));
    QM_CHECK(dot(text, pos));
    pos = SemverPosition::Minor;
    QM_TRY(v.minor, numeric(text, pos));
    QM_CHECK(dot(text, pos));
    pos = SemverPosition::Patch;
    QM_TRY(v.patch, numeric(text, pos));
    // pos comes back as the last part read, so "1.2.3-rc!" stops identifiers before '!' and
    // reports it after the pre-release identifier.
    QM_CHECK(suffixes(text, pos, v.pre, &v.build));
    if (!text.empty())
        return unexpected(error(Kind::UnexpectedCharAfter, pos, first_char(text)));
    return v;
}

// The parts are written back as stored; each separator appears only when its part is non-empty.
std::string Version::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::strong_ordering compare_precedence(const Version &a, const Version &b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    return compare_pre(a.pre, b.pre);
}

// Build metadata only breaks ties that precedence leaves. So 1.0.0 < 1.0.0+2 < 1.0.0+10 < 1.0.0+a:
// no identifiers come first, then "2" against "10" by value, and digits come before letters.
std::strong_ordering Version::operator<=>(const Version &other) const {
    if (auto c = compare_precedence(*this, other); c != 0)
        return c;
    return compare_identifiers(build, other.build);
}

namespace {

// Only the written parts are compared, so =1.2 accepts both 1.2.0 and 1.2.9-rc. The pre-release
// must match only when patch was written, so =1.2.3 refuses 1.2.3-rc.
bool matches_exact(const Comparator &c, const Version &v) {
    if (v.major != c.major)
        return false;
    if (c.minor && v.minor != *c.minor)
        return false;
    if (c.patch && v.patch != *c.patch)
        return false;
    return !c.patch || v.pre == c.pre;
}

// The decision falls at the first written part that differs. An unwritten part means no version
// sharing the leading parts is greater, so >1 accepts 2.0.0 but not 1.9.9. With all three parts
// equal, pre-release precedence decides: >1.2.3-rc accepts 1.2.3 and 1.2.3-rc.1.
bool matches_greater(const Comparator &c, const Version &v) {
    if (v.major != c.major)
        return v.major > c.major;
    if (!c.minor)
        return false;
    if (v.minor != *c.minor)
        return v.minor > *c.minor;
    if (!c.patch)
        return false;
    if (v.patch != *c.patch)
        return v.patch > *c.patch;
    return compare_pre(v.pre, c.pre) > 0;
}

// ~1.2.3 accepts a higher patch under 1.2 with no pre-release check, and an equal patch only with
// a pre-release at or above the comparator's. ~1.2 and ~1 fix only the written parts. They then
// compare against an empty pre-release, which passes only versions without one.
bool matches_tilde(const Comparator &c, const Version &v) {
    if (v.major != c.major)
        return false;
    if (c.minor && v.minor != *c.minor)
        return false;
    if (c.patch && v.patch != *c.patch)
        return v.patch > *c.patch;
    return compare_pre(v.pre, c.pre) >= 0;
}

// ^1.2.3 spans 1.2.3 up to below 2.0.0, ^0.2.3 stays within 0.2 from patch 3, and ^0.0.3 allows
// only 0.0.3. Without a patch, ^1.2 takes any minor of at least 2 and ^0.2 takes minor 2 only;
// these return before any pre-release check.
bool matches_caret(const Comparator &c, const Version &v) {
    if (v.major != c.major)
        return false;
    if (!c.minor)
        return true;
    if (!c.patch)
        return c.major > 0 ? v.minor >= *c.minor : v.minor == *c.minor;
    if (c.major > 0) {
        if (v.minor != *c.minor)
            return v.minor > *c.minor;
        if (v.patch != *c.patch)
            return v.patch > *c.patch;
    } else if (*c.minor > 0) {
        if (v.minor != *c.minor)
            return false;
        if (v.patch != *c.patch)
            return v.patch > *c.patch;
    } else if (v.minor != *c.minor || v.patch != *c.patch) {
        return false;
    }
    return compare_pre(v.pre, c.pre) >= 0;
}

// A pre-release version is admitted only through a comparator that names its exact
// major.minor.patch and carries a pre-release itself.
bool admits_pre(const Comparator &c, const Version &v) {
    // An absent minor or patch never equals the version's number, so only full comparators admit.
    // For example, >=1.2.3-alpha admits 1.2.3-beta but not 1.2.4-beta.
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
}

// One comparator; the text is advanced past it and the spaces after it. `pos` ends as the part
// read last (used by the "expected comma" error).
[[nodiscard]] expected<Comparator, SemverError> comparator(std::string_view &text,
                                                           SemverPosition &pos) {
    // op starts as Caret, so a comparator with neither an operator nor a wildcard, such as "1.2",
    // means ^1.2.
    Comparator c;
    using Op = Comparator::Op;
    bool explicit_op = true;
    // Two-character operators are tested before their one-character prefixes. Otherwise ">=1"
    // would be read as ">" followed by "=1" and fail on '='.
    if (text.starts_with(">=")) {
        c.op = Op::GreaterEq;
        text.remove_prefix(2);
    } else if (text.starts_with("<=")) {
        c.op = Op::LessEq;
        text.remove_prefix(2);
    } else if (text.starts_with('=')) {
        c.op = Op::Exact;
        text.remove_prefix(1);
    } else if (text.starts_with('>')) {
        c.op = Op::Greater;
        text.remove_prefix(1);
    } else if (text.starts_with('<')) {
        c.op = Op::Less;
        text.remove_prefix(1);
    } else if (text.starts_with('~')) {
        c.op = Op::Tilde;
        text.remove_prefix(1);
    } else if (text.starts_with('^')) {
        c.op = Op::Caret;
        text.remove_prefix(1);
    } else {
        explicit_op = false;
    }
    // Spaces may stand between the operator and the version, as in ">= 1.2".
    text = skip_spaces(text);

    pos = SemverPosition::Major;
    QM_TRY(c.major, numeric(text, pos));
    bool minor_wildcard = false;
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        pos = SemverPosition::Minor;
        // A wildcard minor leaves minor absent. A written operator keeps its meaning, so ">=1.*"
        // acts as >=1, while a bare "1.*" becomes an exact match on major 1.
        if (!text.empty() && is_wildcard(text.front())) {
            text.remove_prefix(1);
            minor_wildcard = true;
            if (!explicit_op)
                c.op = Op::Wildcard;
        } else {
            QM_TRY(c.minor, numeric(text, pos));
        }
    }
    if (text.starts_with('.')) {
        text.remove_prefix(1);
        pos = SemverPosition::Patch;
        if (!text.empty() && is_wildcard(text.front())) {
            text.remove_prefix(1);
            if (!explicit_op)
                c.op = Op::Wildcard;
        } else if (minor_wildcard) {
            return unexpected(error(Kind::UnexpectedAfterWildcard));
        } else {
            QM_TRY(c.patch, numeric(text, pos));
        }
    }
    // Suffixes are read only after a numeric patch. After a wildcard patch a '-' stays in the
    // text, and VersionReq::parse reports it as ExpectedCommaFound.
    if (c.patch) {
        QM_CHECK(suffixes(text, pos, c.pre, nullptr));
    }
    // Trailing spaces are consumed, so the caller sees the comma or the end directly.
    text = skip_spaces(text);
    return c;
}

} // namespace

// Less and LessEq are complements of exact and greater, so they keep the partial-version meaning:
// <1.2 refuses every 1.2.x, and <=1.2 accepts every 1.2.x.
bool Comparator::matches(const Version &v) const {
    switch (op) {
    case Op::Exact:
    case Op::Wildcard:
        return matches_exact(*this, v);
    case Op::Greater:
        return matches_greater(*this, v);
    case Op::GreaterEq:
        return matches_exact(*this, v) || matches_greater(*this, v);
    case Op::Less:
        return !matches_exact(*this, v) && !matches_greater(*this, v);
    case Op::LessEq:
        return !matches_greater(*this, v);
    case Op::Tilde:
        return matches_tilde(*this, v);
    case Op::Caret:
        return matches_caret(*this, v);
    }
    return false;
}

expected<VersionReq, SemverError> VersionReq::parse(std::string_view text) {
    text = skip_spaces(text);
    // A requirement that is only a wildcard.
    if (!text.empty() && is_wildcard(text.front())) {
        const char32_t ch = static_cast<unsigned char>(text.front());
        const auto rest = skip_spaces(text.substr(1));
        // "*", "x" and " X " each give a requirement with no comparators.
        if (rest.empty())
            return VersionReq{};
        // A wildcard followed by a comma, as in "*, >=1", is refused as a wildcard among other
        // comparators; any other trailing text is UnexpectedAfterWildcard.
        if (rest.front() == ',')
            return unexpected(error(Kind::WildcardNotTheOnlyComparator, SemverPosition::Major, ch));
        return unexpected(error(Kind::UnexpectedAfterWildcard));
    }
    VersionReq req;
    while (true) {
        // The comparator's own text is kept so that it can be re-inspected if parsing fails.
        const std::string_view start = text;
        auto pos = SemverPosition::Major;
        auto parsed = comparator(text, pos);
        if (!parsed) {
            // A wildcard standing as one comparator among others.
            if (!start.empty() && is_wildcard(start.front())) {
                const auto rest = skip_spaces(start.substr(1));
                if (rest.empty() || rest.front() == ',')
                    return unexpected(error(Kind::WildcardNotTheOnlyComparator,
                                            SemverPosition::Major,
                                            static_cast<unsigned char>(start.front())));
            }
            return unexpected(parsed.error());
        }
        req.comparators.push_back(std::move(*parsed));
        if (text.empty())
            return req;
        // pos names the last part the comparator read. "1.2 3" therefore reports '3' as found
        // where a comma was expected after the minor version number.
        if (text.front() != ',')
            return unexpected(error(Kind::ExpectedCommaFound, pos, first_char(text)));
        // The limit is checked only when a comma promises another comparator. Thirty-two
        // comparators parse, and a comma after the 32nd fails.
        if (req.comparators.size() == MAX_COMPARATORS)
            return unexpected(error(Kind::ExcessiveComparators));
        // A trailing comma, as in "1.0,", leaves an empty text, and the next comparator fails with
        // UnexpectedEnd.
        text = skip_spaces(text.substr(1));
    }
}

bool VersionReq::matches(const Version &version) const {
    for (const auto &c : comparators) {
        if (!c.matches(version))
            return false;
    }
    // A release needs only the comparators. A pre-release must also be admitted, so >=1.0.0
    // refuses 2.0.0-rc while >=2.0.0-alpha accepts it. An empty requirement matches every release
    // and no pre-release.
    if (version.pre.empty())
        return true;
    return std::any_of(comparators.begin(), comparators.end(),
                       [&](const Comparator &c) { return admits_pre(c, version); });
}

expected<Version, std::string> parse_version(std::string_view text) {
    auto version = Version::parse(text);
    if (!version)
        return unexpected(
            fmt::format("`{}` is not a version: {}", text, version.error().message()));
    return std::move(*version);
}

} // namespace qm
