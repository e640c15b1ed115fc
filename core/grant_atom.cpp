// core/grant_atom.cpp: parsing, text, debug and CBOR forms of grant atoms.
#include "core/grant_atom.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/cbor_write.h"
#include "core/debug.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qm {

namespace {

// The first character of the text with the White_Space property; bytes that are not UTF-8
// are not white space.
std::optional<char32_t> first_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = decode_utf8(text, pos);
        if (c && is_white_space(*c))
            return c;
    }
    return std::nullopt;
}

} // namespace

std::string AtomParseError::message() const {
    switch (kind) {
    case Kind::Empty:
        return "a grant atom cannot be empty";
    case Kind::MissingAction:
        return "expected `domain:action[:resource]`, found " + quoted(input) + " with no action";
    case Kind::EmptySegment:
        return "the " + std::string(segment) + " segment of a grant atom cannot be empty";
    case Kind::Whitespace:
        return "the " + std::string(segment) + " segment must not contain whitespace, found " +
               quoted_char(ch);
    }
    throw FatalError("unknown grant atom parse error");
}

std::string debug(const AtomParseError &error) {
    using Kind = AtomParseError::Kind;
    switch (error.kind) {
    case Kind::Empty:
        return "Empty";
    case Kind::MissingAction:
        return DebugStruct("MissingAction").field("input", debug(error.input)).finish();
    case Kind::EmptySegment:
        return DebugStruct("EmptySegment").field("segment", debug(error.segment)).finish();
    case Kind::Whitespace:
        return DebugStruct("Whitespace")
            .field("segment", debug(error.segment))
            .field("ch", debug(error.ch))
            .finish();
    }
    throw FatalError("unknown grant atom parse error");
}

expected<GrantAtom, AtomParseError> GrantAtom::parse(std::string_view text) {
    if (trim_white_space(text).empty())
        return unexpected(AtomParseError::empty());
    const std::size_t first = text.find(':');
    if (first == std::string_view::npos)
        return unexpected(AtomParseError::missing_action(text));
    const std::string_view domain = text.substr(0, first);
    std::string_view action = text.substr(first + 1);
    std::string_view resource;
    if (const std::size_t second = action.find(':'); second != std::string_view::npos) {
        resource = action.substr(second + 1);
        action = action.substr(0, second);
    }
    constexpr std::array<std::string_view, 2> NAMES{"domain", "action"};
    const std::array<std::string_view, 2> parts{domain, action};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty())
            return unexpected(AtomParseError::empty_segment(NAMES[i]));
        if (auto c = first_white_space(parts[i]))
            return unexpected(AtomParseError::whitespace(NAMES[i], *c));
    }
    return GrantAtom(domain, action, resource);
}

std::string GrantAtom::text() const {
    std::string out;
    out.reserve(domain.size() + action.size() + resource.size() + 2);
    out.append(domain).append(":").append(action);
    if (!resource.empty())
        out.append(":").append(resource);
    return out;
}

bool GrantAtom::is_template() const {
    return resource.find('{') != std::string::npos && resource.find('}') != std::string::npos;
}

cbor::Value GrantAtom::to_cbor() const {
    return record_form(*this);
}

std::string debug(const GrantAtom &atom) {
    return atom.text();
}

cbor::Value cbor_form(const GrantAtom &atom) {
    return record_form(atom);
}

void cbor_write(cbor::Writer &w, const GrantAtom &atom) {
    write_record(w, atom);
}

bool is_mutating_action(std::string_view action) {
    constexpr std::array<std::string_view, 6> READ_ONLY{"now",  "use",  "read",
                                                        "list", "stat", "bytes"};
    for (std::string_view name : READ_ONLY)
        if (action == name)
            return false;
    return true;
}

} // namespace qm
