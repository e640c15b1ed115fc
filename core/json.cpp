// core/json.cpp: the JSON writer's layout and escaping, and the reader's error texts.
#include "core/json.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.h"

namespace qm::json {
namespace {

// Appends the string literal of `text` to `out`; false when `text` is not UTF-8, whose bad
// bytes are then left out, or replaced by U+FFFD when `lossy`.
[[nodiscard]] bool append_string(std::string &out, std::string_view text, bool lossy) {
    bool valid = true;
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A run of printable ASCII other than the quote and the backslash goes out as it is.
        std::size_t end = pos;
        while (end < text.size()) {
            const auto c = static_cast<unsigned char>(text[end]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                break;
            ++end;
        }
        out.append(text.substr(pos, end - pos));
        pos = end;
        if (pos == text.size())
            break;
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x80) {
            // Non-ASCII characters go out unchanged, once they are known to be UTF-8.
            const std::size_t start = pos;
            if (!decode_utf8(text, pos)) {
                valid = false;
                if (lossy)
                    append_utf8(out, U'\uFFFD');
                continue;
            }
            out.append(text.substr(start, pos - start));
            continue;
        }
        ++pos;
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
            break;
        }
    }
    out += '"';
    return valid;
}

} // namespace

void Writer::key(std::string_view name) {
    separate();
    write_string(name);
    out_ += layout_ == Layout::Indented ? ": " : ":";
    keyed_ = true;
}

void Writer::string(std::string_view text) {
    element();
    write_string(text);
}

void Writer::unsigned_number(std::uint64_t value) {
    element();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::signed_number(std::int64_t value) {
    element();
    fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::boolean(bool value) {
    element();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    element();
    out_ += "null";
}

void Writer::raw(std::string_view value) {
    element();
    out_ += value;
}

// Before a value: a member's value follows its key; an element is separated from the one
// before it.
void Writer::element() {
    if (keyed_)
        keyed_ = false;
    else if (!counts_.empty())
        separate();
}

void Writer::separate() {
    if (counts_.back()++ != 0)
        out_ += ',';
    newline(counts_.size());
}

void Writer::open(char bracket) {
    element();
    out_ += bracket;
    counts_.push_back(0);
}

void Writer::close(char bracket) {
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty)
        newline(counts_.size());
    out_ += bracket;
}

void Writer::newline(std::size_t depth) {
    if (layout_ == Layout::Compact)
        return;
    out_ += '\n';
    out_.append(2 * depth, ' ');
}

void Writer::write_string(std::string_view text) {
    if (!append_string(out_, text, false) && !error_)
        error_ = JsonError{"a text is not valid UTF-8"};
}

std::string quoted_lossy(std::string_view text) {
    std::string out;
    append_quoted_lossy(out, text);
    return out;
}

void append_quoted_lossy(std::string &out, std::string_view text) {
    (void)append_string(out, text, true);
}

expected<nlohmann::json, JsonError> parse(std::string_view text, int max_depth) {
    struct TooDeep {};
    const auto limit_depth = [max_depth](int depth, nlohmann::json::parse_event_t event,
                                         nlohmann::json &) {
        // A container's start event carries the depth of the container around it.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= max_depth)
            throw TooDeep{};
        return true;
    };
    // The JSON library skips a leading byte order mark; JSON text has none.
    if (text.starts_with("\xEF\xBB\xBF"))
        return unexpected(JsonError{"a byte order mark at line 1, column 1 is not JSON"});
    // The JSON library takes a NUL byte for the end of its input, so that a value followed by
    // one and anything at all would be read as that value alone. JSON text holds no NUL: even
    // inside a string it must be escaped.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        const std::string_view before = text.substr(0, nul);
        const std::size_t line_start = before.rfind('\n') + 1; // npos + 1 is 0
        return unexpected(JsonError{fmt::format("a NUL byte at line {}, column {} is not JSON",
                                                1 + std::count(before.begin(), before.end(), '\n'),
                                                nul - line_start + 1)});
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end(), limit_depth);
    } catch (const TooDeep &) {
        return unexpected(JsonError{fmt::format("nesting is deeper than {} levels", max_depth)});
    } catch (const nlohmann::json::exception &e) {
        return unexpected(JsonError{e.what()});
    }
}

namespace {

JsonError wrong_member(std::string_view key, std::string_view expected_what,
                       const nlohmann::json &found) {
    return JsonError{
        fmt::format("member `{}`: expected {}, found {}", key, expected_what, found.type_name())};
}

} // namespace

expected<const nlohmann::json *, JsonError> member(const nlohmann::json &object,
                                                   std::string_view key) {
    if (!object.is_object())
        return unexpected(
            JsonError{fmt::format("expected an object, found {}", object.type_name())});
    const auto it = object.find(key);
    if (it == object.end())
        return unexpected(JsonError{fmt::format("missing member `{}`", key)});
    return &*it;
}

expected<std::string, JsonError> string_member(const nlohmann::json &object, std::string_view key) {
    QM_TRY(const nlohmann::json *value, member(object, key));
    if (!value->is_string())
        return unexpected(wrong_member(key, "a string", *value));
    return value->get<std::string>();
}

expected<std::uint64_t, JsonError> u64_member(const nlohmann::json &object, std::string_view key) {
    QM_TRY(const nlohmann::json *value, member(object, key));
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return unexpected(wrong_member(key, "an unsigned integer", *value));
}

expected<bool, JsonError> bool_member(const nlohmann::json &object, std::string_view key) {
    QM_TRY(const nlohmann::json *value, member(object, key));
    if (!value->is_boolean())
        return unexpected(wrong_member(key, "a boolean", *value));
    return value->get<bool>();
}

} // namespace qm::json
