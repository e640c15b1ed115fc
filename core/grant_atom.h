// core/grant_atom.h: grant atoms, the unit of authority "domain:action[:resource]", and their
// parser.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "core/fields.h"
#include "core/result.h"

namespace qm {

namespace cbor {
class Value;
class Writer;
} // namespace cbor

// Why a text is not a grant atom. `segment` names the part at fault ("domain" or "action").
struct AtomParseError {
    enum class Kind { Empty, MissingAction, EmptySegment, Whitespace };

    Kind kind = Kind::Empty;
    std::string input;        // MissingAction: the whole text, unchanged
    std::string_view segment; // EmptySegment, Whitespace: "domain" or "action"
    char32_t ch = 0;          // Whitespace: the first white-space character found

    static AtomParseError empty() { return {}; }
    static AtomParseError missing_action(std::string_view input) {
        return {Kind::MissingAction, std::string(input), {}, 0};
    }
    static AtomParseError empty_segment(std::string_view segment) {
        return {Kind::EmptySegment, {}, segment, 0};
    }
    static AtomParseError whitespace(std::string_view segment, char32_t ch) {
        return {Kind::Whitespace, {}, segment, ch};
    }

    std::string message() const;
    bool operator==(const AtomParseError &) const = default;
};

// Empty, MissingAction { input: "fs" }, EmptySegment { segment: "domain" },
// Whitespace { segment: "action", ch: '\n' }.
std::string debug(const AtomParseError &error);

// One unit of authority: perform `action` of `domain` on the resources that the pattern
// `resource` names (empty when the atom names no resource). Ordered by domain, action and
// resource, each bytewise.
struct GrantAtom {
    std::string domain;
    std::string action;
    std::string resource;

    GrantAtom() = default;
    // Holds copies of the three texts; nothing is validated.
    GrantAtom(std::string_view domain, std::string_view action, std::string_view resource = {})
        : domain(domain), action(action), resource(resource) {}

    // Reads "domain:action[:resource]": the domain and action are non-empty and hold neither
    // ':' nor white space; the resource is everything after the second ':', unchecked.
    [[nodiscard]] static expected<GrantAtom, AtomParseError> parse(std::string_view text);

    // "domain:action:resource", or "domain:action" when the resource is empty.
    std::string text() const;

    // The resource holds at least one '{' and at least one '}' (it stays symbolic until run).
    bool is_template() const;

    // The map {"domain", "action", "resource"} (in that order; "resource" also when empty).
    cbor::Value to_cbor() const;

    bool operator==(const GrantAtom &) const = default;
    std::strong_ordering operator<=>(const GrantAtom &) const = default;
};

// The debug form of an atom is its text form.
std::string debug(const GrantAtom &atom);

template <> struct record::Fields<GrantAtom> {
    static constexpr auto list =
        std::tuple{field("domain", &GrantAtom::domain), field("action", &GrantAtom::action),
                   field("resource", &GrantAtom::resource)};
};

// The atom's CBOR map form (see GrantAtom::to_cbor), and its canonical bytes.
cbor::Value cbor_form(const GrantAtom &atom);
void cbor_write(cbor::Writer &w, const GrantAtom &atom);

// False for exactly the read-only actions "now", "use", "read", "list", "stat" and "bytes"
// (compared byte for byte); every other action may change what it touches.
bool is_mutating_action(std::string_view action);

} // namespace qm
