// core/json.h: JSON text: a writer (indented or compact, one escaping for every text) and a
// reader that turns the JSON library's failures into clear error values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace qm::json {

// Why a JSON text could not be written or read.
struct JsonError {
    std::string text;

    const std::string &message() const { return text; }
    bool operator==(const JsonError &) const = default;
};

enum class Layout : std::uint8_t {
    // One member or element per line, two spaces per level, "key": value; empty containers as
    // [] and {}. No final newline.
    Indented,
    // Everything on one line without blanks: {"key":value,...}.
    Compact,
};

// Writes one JSON value into `out` through calls in document order: begin_object, then key and
// a value for each member, then end_object (arrays alike, without keys). The calls must form
// one well-nested value; the writer does not check that.
//
// Strings are written with escapes for the quote, the backslash and the control characters
// (\b \f \n \r \t by name, the others as \u00XX), everything else unchanged. A text that is not
// UTF-8 cannot be JSON: the first such text sets `error()` (the output is then unusable) and
// the writing goes on.
class Writer {
public:
    explicit Writer(std::string &out, Layout layout = Layout::Indented)
        : out_(out), layout_(layout) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The key of the next member of the open object.
    void key(std::string_view name);

    void string(std::string_view text);
    template <std::integral T>
    requires(!std::same_as<T, bool>) void number(T value) {
        if constexpr (std::is_signed_v<T>)
            signed_number(value);
        else
            unsigned_number(value);
    }
    void boolean(bool value);
    void null();
    // A value already written as JSON (one whole value, which the caller vouches for).
    void raw(std::string_view value);

    // The first failure met, if any.
    const std::optional<JsonError> &error() const { return error_; }

private:
    void unsigned_number(std::uint64_t value);
    void signed_number(std::int64_t value);
    void element();
    void separate();
    void open(char bracket);
    void close(char bracket);
    void newline(std::size_t depth);
    void write_string(std::string_view text);

    std::string &out_;
    Layout layout_;
    std::vector<std::size_t> counts_; // members or elements written, per open container
    bool keyed_ = false;
    std::optional<JsonError> error_;
};

// The JSON string literal of `text`, escaped as the writer does, with every byte that is not
// UTF-8 replaced by U+FFFD: always valid JSON (for error messages, whose text may come from
// anywhere).
std::string quoted_lossy(std::string_view text);
void append_quoted_lossy(std::string &out, std::string_view text);

// ---- reading ----

// The deepest nesting `parse` accepts by default.
inline constexpr int MAX_DEPTH = 128;

// Reads one JSON value: blanks around it allowed, nothing else after it, at most `max_depth`
// levels of arrays and objects. A byte order mark and a NUL byte anywhere are refused (JSON
// text has neither). Errors say what is wrong and where, e.g. "nesting is deeper than 128
// levels".
[[nodiscard]] expected<nlohmann::json, JsonError> parse(std::string_view text,
                                                        int max_depth = MAX_DEPTH);

// Members of an object, with errors naming the key: "missing member `key`", "member `key`:
// expected a string, found number". `object` that is not an object fails with "expected an
// object, found {type}".
[[nodiscard]] expected<const nlohmann::json *, JsonError> member(const nlohmann::json &object,
                                                                 std::string_view key);
[[nodiscard]] expected<std::string, JsonError> string_member(const nlohmann::json &object,
                                                             std::string_view key);
[[nodiscard]] expected<std::uint64_t, JsonError> u64_member(const nlohmann::json &object,
                                                            std::string_view key);
[[nodiscard]] expected<bool, JsonError> bool_member(const nlohmann::json &object,
                                                    std::string_view key);

} // namespace qm::json
