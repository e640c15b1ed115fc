// compile/semver.h: semantic versions (parse, print, order) and version requirements (parse,
// match), with the parser's error texts.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm {

// Which part of a version the parser was reading when it failed.
enum class SemverPosition : std::uint8_t { Major, Minor, Patch, Pre, Build };

// "major version number", "minor version number", "patch version number",
// "pre-release identifier", "build metadata".
std::string_view semver_position_name(SemverPosition pos);

// Why a version or a version requirement did not parse. `message()` is the text users see.
struct SemverError {
    enum class Kind : std::uint8_t {
        Empty,                        // empty string, expected a semver version
        UnexpectedEnd,                // unexpected end of input while parsing {pos}
        UnexpectedChar,               // unexpected character {ch} while parsing {pos}
        UnexpectedCharAfter,          // unexpected character {ch} after {pos}
        ExpectedCommaFound,           // expected comma after {pos}, found {ch}
        LeadingZero,                  // invalid leading zero in {pos}
        Overflow,                     // value of {pos} exceeds u64::MAX
        EmptySegment,                 // empty identifier segment in {pos}
        IllegalCharacter,             // unexpected character in {pos}
        WildcardNotTheOnlyComparator, // wildcard req ({ch}) must be the only comparator ...
        UnexpectedAfterWildcard,      // unexpected character after wildcard in version req
        ExcessiveComparators,         // excessive number of version comparators
    };

    Kind kind = Kind::Empty;
    SemverPosition pos = SemverPosition::Major;
    char32_t ch = 0;

    std::string message() const;
    bool operator==(const SemverError &) const = default;
};

// A semantic version: major.minor.patch, an optional pre-release and optional build metadata.
// `pre` and `build` hold the dot-separated identifiers as written, empty when absent.
//
// Ordering: precedence first (numbers numerically; a pre-release below the release; pre-release
// identifiers one by one, numeric ones by value and below alphanumeric ones, alphanumeric ones by
// bytes, a shorter list of equal leading identifiers lower), then build metadata as a tie-break
// (identifiers one by one; all-digit ones by value, on equal value fewer leading zeros first; an
// all-digit one before an alphanumeric one; alphanumeric ones by bytes; a leading part first, so
// no build metadata sorts first). Two versions compare equal exactly when all five parts are equal.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    [[nodiscard]] static expected<Version, SemverError> parse(std::string_view text);

    // "1.2.3", "1.2.3-rc.1", "1.2.3+b.7", "1.2.3-rc.1+b.7".
    std::string to_string() const;

    bool operator==(const Version &) const = default;
    std::strong_ordering operator<=>(const Version &other) const;
};

// `Version::parse` as users meet it: the error is the message "`{text}` is not a version: {why}".
[[nodiscard]] expected<Version, std::string> parse_version(std::string_view text);

// Precedence alone: build metadata is ignored (1.0.0+a and 1.0.0+b are equivalent).
std::strong_ordering compare_precedence(const Version &a, const Version &b);

// One comparator of a requirement: an operator and a partial version. `minor` and `patch` are
// absent when not written (or written as a wildcard); `pre` is only set when `patch` is.
struct Comparator {
    enum class Op : std::uint8_t {
        Exact,
        Greater,
        GreaterEq,
        Less,
        LessEq,
        Tilde,
        Caret,
        Wildcard
    };

    Op op = Op::Caret;
    std::uint64_t major = 0;
    std::optional<std::uint64_t> minor;
    std::optional<std::uint64_t> patch;
    std::string pre;

    // Whether the version lies in the comparator's range (pre-release admission is the
    // requirement's business, see VersionReq::matches).
    bool matches(const Version &version) const;

    bool operator==(const Comparator &) const = default;
};

// A version requirement: comma-separated comparators, all of which must hold.
//
// Grammar: a comparator is an optional operator (`=`, `>`, `>=`, `<`, `<=`, `~`, `^`; none means
// `^`), optional spaces, then major[.minor[.patch[-pre][+build]]], where minor and patch may be
// the wildcard `*`, `x` or `X` (which makes a bare comparator an exact match on the parts
// before it). A requirement made only of a wildcard has no comparators and matches every
// release. Spaces may stand around operators and commas. At most 32 comparators.
struct VersionReq {
    static constexpr std::size_t MAX_COMPARATORS = 32;

    std::vector<Comparator> comparators;

    [[nodiscard]] static expected<VersionReq, SemverError> parse(std::string_view text);

    // True when every comparator holds and, for a version with a pre-release, at least one
    // comparator names the same major.minor.patch with a pre-release of its own.
    bool matches(const Version &version) const;

    bool operator==(const VersionReq &) const = default;
};

} // namespace qm
