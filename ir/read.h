// ir/read.h: the general rules by which IR records are read out of a CBOR value tree, with
// their fixed failure texts, and the duration map.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/duration.h"
#include "core/result.h"
#include "ir/read_error.h"

namespace qm::ir_read {

// A reading failure, typed; its `message()` is the one text users see.
using ReadResult = expected<void, ReadError>;
template <class T> using Read = expected<T, ReadError>;

// The value inside any number of tags.
const cbor::Value &untag(const cbor::Value &value);

// An integer of the value tree in decimal, minus sign included.
std::string integer_text(cbor::Int n);

// How a value is named in "invalid type" messages ("integer `5`", "string \"abc\"", "map", ...).
std::string describe(const cbor::Value &value);
// The plain positional text (no exponent) of a double in the fewest digits that read back as
// the same value: "1", "0.1", "1000000000000000000000"; "inf", "-inf", "NaN".
std::string float_text(double value);

ReadError invalid_type(std::string_view found, std::string_view expected);
ReadError invalid_type(const cbor::Value &found, std::string_view expected);
ReadError invalid_value(std::string_view found, std::string_view expected);
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);

// Unsigned integers of a given width (rule 9: no tags looked through except bignums).
enum class Width : std::uint8_t { U8, U16, U32, U64 };
[[nodiscard]] Read<std::uint64_t> read_uint(const cbor::Value &value, Width width);
[[nodiscard]] Read<std::uint8_t> read_u8(const cbor::Value &value);
[[nodiscard]] Read<std::uint16_t> read_u16(const cbor::Value &value);
[[nodiscard]] Read<std::uint32_t> read_u32(const cbor::Value &value);
[[nodiscard]] Read<std::uint64_t> read_u64(const cbor::Value &value);

// A text (tags looked through), else "invalid type: ..., expected str".
[[nodiscard]] Read<std::string> read_text(const cbor::Value &value);
// An array (tags looked through), else "invalid type: ..., expected array".
[[nodiscard]] Read<const cbor::Array *> read_array(const cbor::Value &value);
// A map (tags looked through), else "invalid type: ..., expected map".
[[nodiscard]] Read<const cbor::Map *> read_map(const cbor::Value &value);

// A bare (untagged) null: what counts as absent for an optional field.
inline bool is_bare_null(const cbor::Value &value) {
    return value.is(cbor::Kind::Null);
}

// Walks a record's map: keys looked through tags and matched byte for byte against `fields`
// (at most 32); unknown keys skipped with their values; a repeated known key fails before its
// value is read; `on_field(index, value)` reads each known key's value at once and its failure
// ends the read. After the last entry, the first field in `required` (a mask of field indexes,
// lowest first = declaration order) that did not occur fails as missing. Returns the mask of
// the fields that occurred.
template <class OnField>
[[nodiscard]] Read<std::uint32_t> read_record(const cbor::Value &value,
                                              std::span<const std::string_view> fields,
                                              std::uint32_t required, OnField &&on_field);

// The duration map {"secs", "nanos"}, which refuses keys of its own, carries surplus
// nanoseconds into the seconds and fails on overflow.
[[nodiscard]] Read<Duration> read_duration(const cbor::Value &value);

// An enumeration: a bare text naming a variant (its data is then null), or a one-entry map
// {name: data}. `on_variant(index, data)` reads the named variant's data.
template <class OnVariant>
[[nodiscard]] ReadResult read_enum(const cbor::Value &value,
                                   std::span<const std::string_view> names, OnVariant &&on_variant);
// The data of a variant that carries nothing must be null, else "expected unit".
[[nodiscard]] ReadResult expect_unit(const cbor::Value &data);

// ---- the same rules, reading straight from CBOR bytes ----
//
// For readers that take a record's entries one by one from a pull reader rather than from a
// tree (the document reader reads a flow's nodes one at a time this way). A failure is the pull
// reader's own (the bytes are not a CBOR item it accepts) or a reading message as above.

using PullFailure = std::variant<CanonicalError, ReadError>;
template <class T> using Pull = expected<T, PullFailure>;

// Enters the tags around the next item of `in` (rule 1 looks through them) and returns how
// many; `leave_tags` leaves them once the item inside has been read.
[[nodiscard]] Pull<int> enter_tags(cbor::PullReader &in);
void leave_tags(cbor::PullReader &in, int count);

// What `describe` says of the next item of `in`, tags looked through, which is then passed over.
// An array or a map is named from its head and skipped, not read: a value of the wrong type
// costs no memory to name, however large it is.
Pull<std::string> describe_next(cbor::PullReader &in);

// `read_record` on the next item of `in`: each key is read whole, an unknown key's value is
// skipped, and `on_field(index, in)` reads a known key's value (exactly one item) from `in`.
// An item that is not a map, tags looked through, fails as `read_map` does.
template <class OnField>
[[nodiscard]] Pull<std::uint32_t> pull_record(cbor::PullReader &in,
                                              std::span<const std::string_view> fields,
                                              std::uint32_t required, OnField &&on_field);

// A list read from the array that is the next item of `in` (tags looked through), element by
// element: `read_element(in)` reads one (exactly one item) into a `T`. Another item fails as
// `read_array` does. Room is reserved for the declared length, but for no more than
// one element per `min_element_bytes` bytes left, so that a length the bytes cannot back claims
// no memory.
template <class T, class ReadElement>
[[nodiscard]] Pull<std::vector<T>> pull_list(cbor::PullReader &in, std::size_t min_element_bytes,
                                             ReadElement &&read_element);

// ---- implementation of the templates ----

namespace detail {
inline std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    return names.size();
}
const cbor::Value &null_value();
} // namespace detail

template <class OnField>
[[nodiscard]] Read<std::uint32_t> read_record(const cbor::Value &value,
                                              std::span<const std::string_view> fields,
                                              std::uint32_t required, OnField &&on_field) {
    QM_TRY(const cbor::Map *map, read_map(value));
    std::uint32_t seen = 0;
    for (const auto &[raw_key, field_value] : *map) {
        const cbor::Value &key = untag(raw_key);
        if (!key.is(cbor::Kind::Text))
            return unexpected(invalid_type(key, "str"));
        std::size_t index = detail::find_name(fields, key.as_text());
        if (index == fields.size())
            continue;
        std::uint32_t bit = std::uint32_t{1} << index;
        if (seen & bit)
            return unexpected(duplicate_field(fields[index]));
        seen |= bit;
        QM_CHECK(on_field(index, field_value));
    }
    if (std::uint32_t missing = required & ~seen; missing != 0)
        return unexpected(missing_field(fields[std::countr_zero(missing)]));
    return seen;
}

template <class OnField>
[[nodiscard]] Pull<std::uint32_t> pull_record(cbor::PullReader &in,
                                              std::span<const std::string_view> fields,
                                              std::uint32_t required, OnField &&on_field) {
    QM_TRY(int tags, enter_tags(in));
    if (in.peek() != cbor::PullReader::Next::Map) {
        QM_TRY(std::string found, describe_next(in));
        return unexpected(invalid_type(found, "map"));
    }
    QM_TRY(cbor::PullReader::Container map, in.enter());
    std::uint32_t seen = 0;
    while (in.next_in(map)) {
        QM_TRY(cbor::Value raw_key, in.read());
        const cbor::Value &key = untag(raw_key);
        if (!key.is(cbor::Kind::Text))
            return unexpected(invalid_type(key, "str"));
        std::size_t index = detail::find_name(fields, key.as_text());
        if (index == fields.size()) {
            QM_CHECK(in.skip());
            continue;
        }
        std::uint32_t bit = std::uint32_t{1} << index;
        if (seen & bit)
            return unexpected(duplicate_field(fields[index]));
        seen |= bit;
        QM_CHECK(on_field(index, in));
    }
    leave_tags(in, tags);
    if (std::uint32_t missing = required & ~seen; missing != 0)
        return unexpected(missing_field(fields[std::countr_zero(missing)]));
    return seen;
}

template <class T, class ReadElement>
[[nodiscard]] Pull<std::vector<T>> pull_list(cbor::PullReader &in, std::size_t min_element_bytes,
                                             ReadElement &&read_element) {
    QM_TRY(int tags, enter_tags(in));
    if (in.peek() != cbor::PullReader::Next::Array) {
        QM_TRY(std::string found, describe_next(in));
        return unexpected(invalid_type(found, "array"));
    }
    QM_TRY(cbor::PullReader::Container array, in.enter());
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(array.left, in.remaining() / min_element_bytes)));
    while (in.next_in(array)) {
        QM_TRY(T element, read_element(in));
        out.push_back(std::move(element));
    }
    leave_tags(in, tags);
    return out;
}

template <class OnVariant>
[[nodiscard]] ReadResult read_enum(const cbor::Value &value,
                                   std::span<const std::string_view> names,
                                   OnVariant &&on_variant) {
    const cbor::Value &inner = untag(value);
    if (inner.is(cbor::Kind::Text)) {
        std::size_t index = detail::find_name(names, inner.as_text());
        if (index == names.size())
            return unexpected(unknown_variant(inner.as_text(), names));
        return on_variant(index, detail::null_value());
    }
    if (!inner.is(cbor::Kind::Map))
        return unexpected(invalid_type(inner, "map"));
    const cbor::Map &map = inner.as_map();
    if (map.size() != 1)
        return unexpected(invalid_type("map", "map"));
    const cbor::Value &key = untag(map.front().first);
    if (!key.is(cbor::Kind::Text))
        return unexpected(invalid_type(key, "str"));
    std::size_t index = detail::find_name(names, key.as_text());
    if (index == names.size())
        return unexpected(unknown_variant(key.as_text(), names));
    return on_variant(index, map.front().second);
}

} // namespace qm::ir_read
