// ir/read.cpp: the general reading rules of IR records, their messages and the duration map.
#include "ir/read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace qm {

// The `NotIrVersion` case falls out of the switch to the shared return below. That return also
// catches any `Kind` value the switch does not name, and it is the only message that quotes
// `found`.
std::string ReadError::message() const {
    switch (kind) {
    case Kind::InvalidType:
        return "invalid type: " + found + ", expected " + expected;
    case Kind::InvalidValue:
        return "invalid value: " + found + ", expected " + expected;
    case Kind::UnknownVariant:
        return "unknown variant `" + found + "`, expected " + expected;
    case Kind::UnknownField:
        return "unknown field `" + found + "`, expected " + expected;
    case Kind::MissingField:
        return "missing field `" + found + "`";
    case Kind::DuplicateField:
        return "duplicate field `" + found + "`";
    case Kind::BigintTooLarge:
        return "bigint too large";
    case Kind::DurationOverflow:
        return "overflow deserializing Duration";
    case Kind::NotIrVersion:
        break;
    }
    return "expected an IR version as `major.minor`, found " + quoted(found);
}

} // namespace qm

namespace qm::ir_read {

namespace {

// The widest unsigned bound. It serves as the `u64` limit in `width_max`, as a range edge in
// `describe` and as the ceiling in the duration carry check.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

} // namespace

// Digits are produced least significant first, then reversed. For -120 the magnitude is 120, the
// digits collect as "021", the sign makes "021-", and the reversal gives "-120".
std::string integer_text(cbor::Int n) {
    bool negative = n < 0;
    // Magnitude as unsigned, safe for the most negative value.
    unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
    std::string digits;
    // A do-while loop, so that zero still yields the single digit "0".
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        digits.push_back('-');
    return {digits.rbegin(), digits.rend()};
}

namespace {

// The type name used as the `expected` part when an integer is out of range. `U64`, and any value
// the switch does not name, give "u64".
std::string_view width_name(Width width) {
    switch (width) {
    case Width::U8:
        return "u8";
    case Width::U16:
        return "u16";
    case Width::U32:
        return "u32";
    case Width::U64:
        break;
    }
    return "u64";
}

// The inclusive upper bound of each width: 255 for `U8`, 65535 for `U16`, and so on.
std::uint64_t width_max(Width width) {
    switch (width) {
    case Width::U8:
        return 0xff;
    case Width::U16:
        return 0xffff;
    case Width::U32:
        return 0xffff'ffff;
    case Width::U64:
        break;
    }
    return U64_MAX;
}

// Formats names for the `expected` part. Two names give "`secs` or `nanos`", one name gives "`a`",
// and three give "one of `a`, `b`, `c`".
std::string join_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 2) {
        out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
        return out;
    }
    if (names.size() == 1) {
        out.append("`").append(names[0]).append("`");
        return out;
    }
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0)
            out += ", ";
        out.append("`").append(names[i]).append("`");
    }
    return out;
}

} // namespace

namespace detail {
// Returned by `read_enum` as the data of a variant named by a bare text. Being a function-local
// static, the reference stays valid after the call returns.
const cbor::Value &null_value() {
    static const cbor::Value null;
    return null;
}
} // namespace detail

// A pointer is walked rather than a reference because the target changes at each nested tag. An
// untagged value comes back as itself.
const cbor::Value &untag(const cbor::Value &value) {
    const cbor::Value *inner = &value;
    while (inner->is(cbor::Kind::Tag))
        inner = &inner->as_tag().value();
    return *inner;
}

// Every tag entered here must be left again with `leave_tags`, given the returned count, once the
// inner item is read. Otherwise the reader stays nested.
Pull<int> enter_tags(cbor::PullReader &in) {
    int count = 0;
    while (in.peek() == cbor::PullReader::Next::Tag) {
        QM_CHECK(in.enter_tag());
        ++count;
    }
    return count;
}

void leave_tags(cbor::PullReader &in, int count) {
    for (; count > 0; --count)
        in.leave_tag();
}

// Consumes the next item. An array or map is named from its head and skipped, while a scalar is
// read whole so `describe` can quote it. The tags are then left, so the reader ends just past the
// item.
Pull<std::string> describe_next(cbor::PullReader &in) {
    QM_TRY(int tags, enter_tags(in));
    std::string found;
    switch (in.peek()) {
    case cbor::PullReader::Next::Array:
    case cbor::PullReader::Next::Map:
        found = in.peek() == cbor::PullReader::Next::Array ? "sequence" : "map";
        QM_CHECK(in.skip());
        break;
    default: {
        QM_TRY(cbor::Value value, in.read());
        found = describe(value);
    }
    }
    leave_tags(in, tags);
    return found;
}

// Without a precision, `to_chars` in scientific format gives the shortest digits that read back
// exactly. Those digits are then placed by the exponent: "1.5e+03" gives digits "15" and exponent
// 3, hence "1500", while "1.5e-03" gives "0.0015".
std::string float_text(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back as the same value, then laid out positionally.
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc())
        return "NaN"; // cannot happen with this buffer size
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    int exponent = 0;
    // A leading '+' is skipped because `from_chars` for integers does not accept it. A '-' is
    // parsed as part of the number.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    if (exponent >= 0) {
        const auto int_digits = static_cast<std::size_t>(exponent) + 1;
        // When there are no more significant digits than integer places, zeros pad the end, as in
        // "15" with 4 places giving "1500". Otherwise the point goes after `int_digits` digits, so
        // "125" with 1 place gives "1.25".
        if (digits.size() <= int_digits) {
            out += digits;
            out.append(int_digits - digits.size(), '0');
        } else {
            out.append(digits, 0, int_digits).append(".").append(digits, int_digits);
        }
    } else {
        // A negative exponent puts (-exponent - 1) zeros after "0.". For exponent -3 that is two
        // zeros, then the digits.
        out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    }
    return out;
}

std::string describe(const cbor::Value &value) {
    switch (value.kind()) {
    case cbor::Kind::Bool:
        return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case cbor::Kind::Integer: {
        cbor::Int n = value.as_int();
        // Only values inside the u64 range or the i64 range are quoted. Any wider `cbor::Int` is
        // named just "large integer".
        if ((n >= 0 && n <= static_cast<cbor::Int>(U64_MAX)) ||
            (n < 0 && n >= static_cast<cbor::Int>(std::numeric_limits<std::int64_t>::min())))
            return "integer `" + integer_text(n) + "`";
        return "large integer";
    }
    case cbor::Kind::Float: {
        std::string text = float_text(value.as_float());
        // A finite whole float gets ".0", so 5.0 reads "floating point `5.0`" and cannot be
        // confused with "integer `5`". Infinities and NaN are left as they are.
        if (std::isfinite(value.as_float()) && text.find('.') == std::string::npos)
            text += ".0";
        return "floating point `" + text + "`";
    }
    case cbor::Kind::Text:
        return "string " + quoted(value.as_text());
    case cbor::Kind::Bytes:
        return "byte array";
    case cbor::Kind::Array:
        return "sequence";
    case cbor::Kind::Map:
        return "map";
    case cbor::Kind::Null:
        return "null";
    case cbor::Kind::Tag:
        return "tag";
    }
    return "tag";
}

ReadError invalid_type(std::string_view found, std::string_view expected) {
    return {ReadError::Kind::InvalidType, std::string(found), std::string(expected)};
}

ReadError invalid_type(const cbor::Value &found, std::string_view expected) {
    return invalid_type(describe(found), expected);
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
    return {ReadError::Kind::InvalidValue, std::string(found), std::string(expected)};
}

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    return {ReadError::Kind::UnknownVariant, std::string(found), join_names(names)};
}

ReadError missing_field(std::string_view name) {
    return {ReadError::Kind::MissingField, std::string(name), {}};
}

ReadError duplicate_field(std::string_view name) {
    return {ReadError::Kind::DuplicateField, std::string(name), {}};
}

// Unlike the text, array and map readers, this looks through no ordinary tag. Only tags 2 and 3,
// the CBOR bignum tags, are opened, and their content must be a byte string.
Read<std::uint64_t> read_uint(const cbor::Value &value, Width width) {
    const std::uint64_t max = width_max(width);
    if (value.is(cbor::Kind::Integer)) {
        cbor::Int n = value.as_int();
        if (n >= 0 && n <= static_cast<cbor::Int>(max))
            return static_cast<std::uint64_t>(n);
        // Negative or too-large values are quoted with their number, as in "invalid type: integer
        // `-1`, expected u8".
        return unexpected(invalid_type(value, width_name(width)));
    }
    if (value.is(cbor::Kind::Tag)) {
        const cbor::Tag &tag = value.as_tag();
        if (tag.number != 2 && tag.number != 3)
            return unexpected(invalid_type("tag", "(big)int"));
        const cbor::Value &inner = tag.value();
        if (!inner.is(cbor::Kind::Bytes))
            return unexpected(invalid_type(inner, "bytes"));
        const cbor::Bytes &bytes = inner.as_bytes();
        std::size_t start = 0;
        // Leading zero bytes are dropped only while more than 16 bytes remain. Zeros within the
        // last 16 are harmless to the big-endian sum below.
        while (bytes.size() - start > 16 && bytes[start] == 0)
            ++start;
        // The size check comes before the tag-3 refusal, so an oversized negative bignum reports
        // "bigint too large" instead of an invalid type.
        if (bytes.size() - start > 16)
            return unexpected(ReadError{ReadError::Kind::BigintTooLarge, {}, {}});
        if (tag.number == 3)
            return unexpected(invalid_type("tag", width_name(width)));
        unsigned __int128 magnitude = 0;
        for (std::size_t i = start; i < bytes.size(); ++i)
            magnitude = (magnitude << 8) | bytes[i];
        // Example: bytes 01 00 give 256, which exceeds `U8`'s 255 and fails as "invalid type: tag,
        // expected u8".
        if (magnitude > max)
            return unexpected(invalid_type("tag", width_name(width)));
        return static_cast<std::uint64_t>(magnitude);
    }
    return unexpected(invalid_type(value, "(big)int"));
}

// These narrowing casts lose nothing, since `read_uint` already bounded the value by the width.
Read<std::uint8_t> read_u8(const cbor::Value &value) {
    QM_TRY(auto n, read_uint(value, Width::U8));
    return static_cast<std::uint8_t>(n);
}
Read<std::uint16_t> read_u16(const cbor::Value &value) {
    QM_TRY(auto n, read_uint(value, Width::U16));
    return static_cast<std::uint16_t>(n);
}
Read<std::uint32_t> read_u32(const cbor::Value &value) {
    QM_TRY(auto n, read_uint(value, Width::U32));
    return static_cast<std::uint32_t>(n);
}
Read<std::uint64_t> read_u64(const cbor::Value &value) {
    return read_uint(value, Width::U64);
}

Read<std::string> read_text(const cbor::Value &value) {
    const cbor::Value &inner = untag(value);
    if (!inner.is(cbor::Kind::Text))
        return unexpected(invalid_type(inner, "str"));
    return inner.as_text();
}

// The returned pointer refers to the array reached through `value`, so it should not be kept
// beyond that value's life.
Read<const cbor::Array *> read_array(const cbor::Value &value) {
    const cbor::Value &inner = untag(value);
    if (!inner.is(cbor::Kind::Array))
        return unexpected(invalid_type(inner, "array"));
    return &inner.as_array();
}

Read<const cbor::Map *> read_map(const cbor::Value &value) {
    const cbor::Value &inner = untag(value);
    if (!inner.is(cbor::Kind::Map))
        return unexpected(invalid_type(inner, "map"));
    return &inner.as_map();
}

// Because `untag` is applied, a tagged null is accepted here, whereas `is_bare_null` accepts only
// an untagged one.
ReadResult expect_unit(const cbor::Value &data) {
    const cbor::Value &inner = untag(data);
    if (!inner.is(cbor::Kind::Null))
        return unexpected(invalid_type(inner, "unit"));
    return {};
}

// Unlike `read_record`, an unrecognised key fails here instead of being skipped. Keys may come in
// either order, and each is checked for repetition before its value is read.
Read<Duration> read_duration(const cbor::Value &value) {
    static constexpr std::string_view FIELDS[] = {"secs", "nanos"};
    QM_TRY(const cbor::Map *map, read_map(value));
    bool seen[2] = {false, false};
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    for (const auto &[raw_key, field_value] : *map) {
        const cbor::Value &key = untag(raw_key);
        if (!key.is(cbor::Kind::Text))
            return unexpected(invalid_type(key, "str"));
        std::size_t index = detail::find_name(FIELDS, key.as_text());
        // 2 is the length of `FIELDS`, which `find_name` returns when no name matches.
        if (index == 2)
            return unexpected(
                ReadError{ReadError::Kind::UnknownField, key.as_text(), join_names(FIELDS)});
        if (seen[index])
            return unexpected(duplicate_field(FIELDS[index]));
        seen[index] = true;
        if (index == 0) {
            QM_TRY(secs, read_u64(field_value));
        } else {
            QM_TRY(nanos, read_u32(field_value));
        }
    }
    // When both fields are absent, "secs" is reported first.
    if (!seen[0])
        return unexpected(missing_field("secs"));
    if (!seen[1])
        return unexpected(missing_field("nanos"));
    constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;
    // A `u32` holds at most about 4.29e9 nanoseconds, so the carry is at most 4. For example, secs
    // 10 with nanos 2'500'000'000 becomes 12 seconds and 500'000'000 nanoseconds.
    std::uint64_t carry = nanos / NANOS_PER_SEC;
    // The sum would wrap past `U64_MAX`, for example with secs at the maximum and nanos of
    // 1'000'000'000, so this case fails instead.
    if (secs > U64_MAX - carry)
        return unexpected(ReadError{ReadError::Kind::DurationOverflow, {}, {}});
    Duration duration;
    duration.secs = secs + carry;
    duration.nanos = nanos % NANOS_PER_SEC;
    return duration;
}

} // namespace qm::ir_read
