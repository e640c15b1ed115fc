// core/cbor.cpp: the CBOR value tree's equality, canonical map ordering, writer and reader.
#include "core/cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace qm {

std::string CanonicalError::message() const {
    switch (kind) {
    case Kind::Encode:
        return "could not encode value as canonical CBOR: " + text;
    case Kind::Decode:
        return "could not decode canonical CBOR: " + text;
    }
    return text;
}

namespace cbor {

using UInt = unsigned __int128;

// ---------------------------------------------------------------------------------------------
// Tag and Value

Tag::Tag(std::uint64_t number, Value value)
    : number(number), value_(std::make_unique<Value>(std::move(value))) {}

Tag::Tag(const Tag &other) : number(other.number), value_(std::make_unique<Value>(*other.value_)) {}

Tag &Tag::operator=(const Tag &other) {
    if (this != &other) {
        number = other.number;
        value_ = std::make_unique<Value>(*other.value_);
    }
    return *this;
}

Tag::~Tag() = default;

bool Tag::operator==(const Tag &other) const {
    return number == other.number && *value_ == *other.value_;
}

bool Value::operator==(const Value &other) const {
    if (v_.index() != other.v_.index())
        return false;
    if (kind() == Kind::Float)
        return std::bit_cast<std::uint64_t>(as_float()) ==
               std::bit_cast<std::uint64_t>(other.as_float());
    return v_ == other.v_;
}

std::string custom(std::string_view message) {
    return "Custom(" + quoted(message) + ")";
}

// ---------------------------------------------------------------------------------------------
// Floats. Narrowing and widening work on bit patterns so that every NaN keeps its sign and
// payload exactly (hardware conversions would quiet signalling NaNs).

namespace {

constexpr std::uint64_t DOUBLE_EXP_MASK = 0x7FF0'0000'0000'0000;
constexpr std::uint64_t DOUBLE_MANT_MASK = 0x000F'FFFF'FFFF'FFFF;

// The pattern of a float with `exp_bits` exponent and `mant_bits` mantissa bits that widens
// back to exactly `d`, if there is one. NaN payloads are padded with zero bits on the right.
std::optional<std::uint64_t> narrow(std::uint64_t d, int exp_bits, int mant_bits) {
    const std::uint64_t sign = d >> 63;
    const int exp = static_cast<int>((d >> 52) & 0x7FF);
    const std::uint64_t mant = d & DOUBLE_MANT_MASK;
    const int shift = 52 - mant_bits;
    const std::uint64_t max_exp = (std::uint64_t{1} << exp_bits) - 1;
    const std::uint64_t sign_bit = sign << (exp_bits + mant_bits);
    if (exp == 0x7FF) { // infinities and NaNs
        if (mant & ((std::uint64_t{1} << shift) - 1))
            return std::nullopt;
        return sign_bit | (max_exp << mant_bits) | (mant >> shift);
    }
    if (exp == 0)
        return mant == 0 ? std::optional(sign_bit) : std::nullopt; // zeros; subnormals never fit
    const int bias = (1 << (exp_bits - 1)) - 1;
    const int e = exp - 1023;
    if (e > bias)
        return std::nullopt;
    if (e >= 1 - bias) { // a normal number of the narrow format
        if (mant & ((std::uint64_t{1} << shift) - 1))
            return std::nullopt;
        return sign_bit | (static_cast<std::uint64_t>(e + bias) << mant_bits) | (mant >> shift);
    }
    // A subnormal of the narrow format: the value is k * 2^(1 - bias - mant_bits).
    const int sub_shift = shift + (1 - bias - e); // bits of the full significand to drop
    if (sub_shift > 52)
        return std::nullopt;
    const std::uint64_t significand = mant | (std::uint64_t{1} << 52);
    if (significand & ((std::uint64_t{1} << sub_shift) - 1))
        return std::nullopt;
    return sign_bit | (significand >> sub_shift);
}

// The double pattern of a narrow float pattern `f` (the inverse of `narrow`).
std::uint64_t widen(std::uint64_t f, int exp_bits, int mant_bits) {
    const std::uint64_t sign = (f >> (exp_bits + mant_bits)) & 1;
    const std::uint64_t max_exp = (std::uint64_t{1} << exp_bits) - 1;
    const std::uint64_t exp = (f >> mant_bits) & max_exp;
    const std::uint64_t mant = f & ((std::uint64_t{1} << mant_bits) - 1);
    const int bias = (1 << (exp_bits - 1)) - 1;
    const int shift = 52 - mant_bits;
    if (exp == max_exp)
        return (sign << 63) | DOUBLE_EXP_MASK | (mant << shift);
    if (exp == 0) { // zero or subnormal: exact in a double
        const double magnitude = std::ldexp(static_cast<double>(mant), 1 - bias - mant_bits);
        return (sign << 63) | std::bit_cast<std::uint64_t>(magnitude);
    }
    const std::uint64_t e = exp - static_cast<std::uint64_t>(bias) + 1023;
    return (sign << 63) | (e << 52) | (mant << shift);
}

// ---------------------------------------------------------------------------------------------
// Writer

void put_head(Bytes &out, std::uint8_t major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
        out.push_back(static_cast<std::uint8_t>(m | arg));
        return;
    }
    int n;
    std::uint8_t info;
    if (arg <= 0xFF) {
        n = 1, info = 24;
    } else if (arg <= 0xFFFF) {
        n = 2, info = 25;
    } else if (arg <= 0xFFFF'FFFF) {
        n = 4, info = 26;
    } else {
        n = 8, info = 27;
    }
    out.push_back(static_cast<std::uint8_t>(m | info));
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void put_integer(Bytes &out, Int n) {
    constexpr UInt TWO_64 = UInt{1} << 64;
    if (n >= 0 && static_cast<UInt>(n) < TWO_64) {
        put_head(out, 0, static_cast<std::uint64_t>(n));
        return;
    }
    // For negative n, -1 - n is computed as -(n + 1), which cannot overflow.
    const bool negative = n < 0;
    const UInt magnitude = negative ? static_cast<UInt>(-(n + 1)) : static_cast<UInt>(n);
    if (negative && magnitude < TWO_64) {
        put_head(out, 1, static_cast<std::uint64_t>(magnitude));
        return;
    }
    put_head(out, 6, negative ? 3 : 2);
    int len = 16;
    while (len > 0 && (magnitude >> (8 * (len - 1))) == 0)
        --len;
    put_head(out, 2, static_cast<std::uint64_t>(len));
    for (int i = len - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(magnitude >> (8 * i)));
}

void put_float(Bytes &out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    std::uint8_t first = 0xFB;
    std::uint64_t pattern = bits;
    int n = 8;
    if (auto half = narrow(bits, 5, 10)) {
        first = 0xF9, pattern = *half, n = 2;
    } else if (auto single = narrow(bits, 8, 23)) {
        first = 0xFA, pattern = *single, n = 4;
    }
    out.push_back(first);
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(pattern >> (8 * i)));
}

// Tag 2 or 3 around a byte string of at most 16 bytes, which a reader takes for an integer
// when the string is definite. Such a tag reaches the writer only from an indefinite-length
// string or from a tree built by hand; it is written as the integer it stands for, so that what
// was written reads back as what is written again. A magnitude the integer range cannot hold
// gets one leading zero byte, which keeps it a tag on reading. Returns false for any other tag.
bool put_short_bignum(Bytes &out, const Tag &tag) {
    if ((tag.number != 2 && tag.number != 3) || !tag.value().is(Kind::Bytes))
        return false;
    const Bytes &b = tag.value().as_bytes();
    if (b.size() > 16)
        return false;
    UInt magnitude = 0;
    for (const std::uint8_t byte : b)
        magnitude = (magnitude << 8) | byte;
    constexpr UInt INT_MAX_128 = (UInt{1} << 127) - 1;
    if (magnitude <= INT_MAX_128) {
        const Int n = static_cast<Int>(magnitude);
        put_integer(out, tag.number == 2 ? n : -n - 1);
        return true;
    }
    put_head(out, 6, tag.number);
    put_head(out, 2, b.size() + 1);
    out.push_back(0);
    out.insert(out.end(), b.begin(), b.end());
    return true;
}

void put_value(Bytes &out, const Value &value) {
    switch (value.kind()) {
    case Kind::Integer:
        put_integer(out, value.as_int());
        break;
    case Kind::Bytes: {
        const auto &b = value.as_bytes();
        put_head(out, 2, b.size());
        out.insert(out.end(), b.begin(), b.end());
        break;
    }
    case Kind::Float:
        put_float(out, value.as_float());
        break;
    case Kind::Text: {
        const auto &t = value.as_text();
        put_head(out, 3, t.size());
        out.insert(out.end(), t.begin(), t.end());
        break;
    }
    case Kind::Bool:
        out.push_back(value.as_bool() ? 0xF5 : 0xF4);
        break;
    case Kind::Null:
        out.push_back(0xF6);
        break;
    case Kind::Tag:
        if (put_short_bignum(out, value.as_tag()))
            break;
        put_head(out, 6, value.as_tag().number);
        put_value(out, value.as_tag().value());
        break;
    case Kind::Array:
        put_head(out, 4, value.as_array().size());
        for (const auto &element : value.as_array())
            put_value(out, element);
        break;
    case Kind::Map:
        put_head(out, 5, value.as_map().size());
        for (const auto &[k, v] : value.as_map()) {
            put_value(out, k);
            put_value(out, v);
        }
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Canonical ordering

// Key encodings of the maps being sorted, innermost last: each map appends its keys' encodings
// and slices, sorts, then truncates both back to where it started.
struct KeyScratch {
    Bytes bytes;
    struct Slice {
        std::size_t offset, length, index;
    };
    std::vector<Slice> slices;
};

void canonicalize_in_place(Value &value, KeyScratch &scratch);

void canonicalize_map(Map &map, KeyScratch &scratch) {
    if (map.empty())
        return;
    const std::size_t bytes_base = scratch.bytes.size();
    const std::size_t slices_base = scratch.slices.size();
    for (std::size_t i = 0; i < map.size(); ++i) {
        canonicalize_in_place(map[i].first, scratch);
        canonicalize_in_place(map[i].second, scratch);
        const std::size_t start = scratch.bytes.size();
        put_value(scratch.bytes, map[i].first);
        scratch.slices.push_back({start, scratch.bytes.size() - start, i});
    }
    const std::uint8_t *keys = scratch.bytes.data();
    auto less = [keys](const KeyScratch::Slice &a, const KeyScratch::Slice &b) {
        const std::size_t n = std::min(a.length, b.length);
        const int c = n == 0 ? 0 : std::memcmp(keys + a.offset, keys + b.offset, n);
        return c != 0 ? c < 0 : a.length < b.length;
    };
    const auto first = scratch.slices.begin() + static_cast<std::ptrdiff_t>(slices_base);
    if (!std::is_sorted(first, scratch.slices.end(), less)) {
        std::stable_sort(first, scratch.slices.end(), less);
        Map sorted;
        sorted.reserve(map.size());
        for (auto it = first; it != scratch.slices.end(); ++it)
            sorted.push_back(std::move(map[it->index]));
        map = std::move(sorted);
    }
    scratch.bytes.resize(bytes_base);
    scratch.slices.resize(slices_base);
}

void canonicalize_in_place(Value &value, KeyScratch &scratch) {
    switch (value.kind()) {
    case Kind::Map:
        canonicalize_map(value.as_map(), scratch);
        break;
    case Kind::Array:
        for (auto &element : value.as_array())
            canonicalize_in_place(element, scratch);
        break;
    case Kind::Tag:
        canonicalize_in_place(std::get<Tag>(value.variant()).value(), scratch);
        break;
    default:
        break;
    }
}

} // namespace

expected<Value, CanonicalError> canonicalize(Value value) {
    KeyScratch scratch;
    canonicalize_in_place(value, scratch);
    return value;
}

void encode_into(const Value &value, Bytes &out) {
    put_value(out, value);
}

expected<Bytes, CanonicalError> encode_canonical(const Value &value) {
    Bytes out;
    put_value(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// True if `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::uint8_t *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Skip runs of ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if (word & 0x8080'8080'8080'8080)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        std::uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // beyond U+10FFFF
        } else {
            return false;
        }
        if (n - i < static_cast<std::size_t>(len))
            return false;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (int k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

struct DecodeFailure {
    std::string text;
};

DecodeFailure io_eof() {
    return {"Io(\"unexpected end of input\")"};
}
DecodeFailure syntax(std::size_t offset) {
    return {"Syntax(" + std::to_string(offset) + ")"};
}
DecodeFailure semantic(std::optional<std::size_t> offset, std::string_view message) {
    std::string where = offset ? "Some(" + std::to_string(*offset) + ")" : "None";
    return {"Semantic(" + where + ", " + quoted(message) + ")"};
}
DecodeFailure recursion_limit() {
    return {"RecursionLimitExceeded"};
}

template <class T> using Result = expected<T, DecodeFailure>;

// One head: major type, additional information, and the argument (absent when indefinite).
struct Head {
    std::size_t offset; // where the head starts
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t arg;
    bool indefinite() const { return info == 31; }
};

// Containers reserve room up front for no more entries than there are bytes left, and at most
// this many, whatever their header claims; beyond that they grow as entries actually arrive.
constexpr std::uint64_t MAX_RESERVE = 256;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes, std::size_t pos = 0)
        : p_(bytes), pos_(pos) {}

    // Reads one item into `out`, filling containers in place.
    [[nodiscard]] Result<void> item(int depth, Value &out);
    // Passes over one item, checking it by every rule of `item` without building anything.
    [[nodiscard]] Result<void> skip(int depth);

    std::size_t pos() const { return pos_; }

    [[nodiscard]] Result<Head> head() {
        if (pos_ >= p_.size())
            return unexpected(io_eof());
        Head h{pos_, static_cast<std::uint8_t>(p_[pos_] >> 5),
               static_cast<std::uint8_t>(p_[pos_] & 0x1F), 0};
        ++pos_;
        if (h.info < 24) {
            h.arg = h.info;
        } else if (h.info <= 27) {
            const std::size_t n = std::size_t{1} << (h.info - 24);
            if (remaining() < n)
                return unexpected(io_eof());
            for (std::size_t i = 0; i < n; ++i)
                h.arg = (h.arg << 8) | p_[pos_ + i];
            pos_ += n;
        } else if (h.info == 31) {
            // Indefinite length (or a break): only strings, arrays, maps and major type 7.
            if (h.major == 0 || h.major == 1 || h.major == 6)
                return unexpected(syntax(h.offset));
        } else {
            return unexpected(syntax(h.offset)); // reserved additional information 28..30
        }
        return h;
    }

    // A tag head `h` just read: whether its item stays a tag (rather than a short bignum).
    bool stays_tag(const Head &h) const {
        return !((h.arg == 2 || h.arg == 3) && short_bignum_length());
    }

private:
    std::size_t remaining() const { return p_.size() - pos_; }

    bool at_break() const { return pos_ < p_.size() && p_[pos_] == 0xFF; }

    // Appends the contents of a string (definite or chunked) to `out`, or only checks them when
    // `out` is null; with `utf8`, every chunk must be valid UTF-8 on its own, so no character is
    // split between chunks.
    [[nodiscard]] Result<void> string_into(const Head &h, std::string *out, bool utf8) {
        if (!h.indefinite())
            return append(h, out, utf8);
        for (;;) {
            if (at_break()) {
                ++pos_;
                return {};
            }
            QM_TRY(Head chunk, head());
            if (chunk.major != h.major || chunk.indefinite())
                return unexpected(syntax(chunk.offset));
            QM_CHECK(append(chunk, out, utf8));
        }
    }

    [[nodiscard]] Result<void> append(const Head &h, std::string *out, bool utf8) {
        // The bytes must all be present before anything is allocated for them.
        if (h.arg > remaining())
            return unexpected(io_eof());
        const std::uint8_t *start = p_.data() + pos_;
        if (utf8 && !valid_utf8(start, h.arg))
            return unexpected(semantic(h.offset, "invalid utf-8 in text string"));
        if (out != nullptr)
            out->append(reinterpret_cast<const char *>(start), h.arg);
        pos_ += h.arg;
        return {};
    }

    [[nodiscard]] Result<Value> bytes(const Head &h) {
        if (!h.indefinite()) {
            if (h.arg > remaining())
                return unexpected(io_eof());
            const auto *start = p_.data() + pos_;
            pos_ += h.arg;
            return Value::bytes(Bytes(start, start + h.arg));
        }
        std::string collected;
        QM_CHECK(string_into(h, &collected, false));
        return Value::bytes(Bytes(collected.begin(), collected.end()));
    }

    [[nodiscard]] Result<Value> text(const Head &h) {
        std::string s;
        QM_CHECK(string_into(h, &s, true));
        return Value::text(std::move(s));
    }

    [[nodiscard]] Result<void> array(const Head &h, int depth, Value &out) {
        auto &a = out.variant().emplace<Array>();
        if (h.indefinite()) {
            while (!at_break())
                QM_CHECK(item(depth, a.emplace_back()));
            ++pos_;
        } else {
            a.reserve(std::min({h.arg, static_cast<std::uint64_t>(remaining()), MAX_RESERVE}));
            for (std::uint64_t i = 0; i < h.arg; ++i)
                QM_CHECK(item(depth, a.emplace_back()));
        }
        return {};
    }

    [[nodiscard]] Result<void> map(const Head &h, int depth, Value &out) {
        auto &m = out.variant().emplace<Map>();
        auto pair = [&]() -> Result<void> {
            auto &[key, value] = m.emplace_back();
            QM_CHECK(item(depth, key));
            return item(depth, value);
        };
        if (h.indefinite()) {
            while (!at_break())
                QM_CHECK(pair());
            ++pos_;
        } else {
            m.reserve(std::min({h.arg, static_cast<std::uint64_t>(remaining()), MAX_RESERVE}));
            for (std::uint64_t i = 0; i < h.arg; ++i)
                QM_CHECK(pair());
        }
        return {};
    }

    // Tag 2 or 3 around a definite byte string of at most 16 bytes: an integer.
    std::optional<std::size_t> short_bignum_length() const {
        if (pos_ >= p_.size())
            return std::nullopt;
        const std::uint8_t first = p_[pos_];
        if (first >> 5 != 2)
            return std::nullopt;
        const std::uint8_t info = first & 0x1F;
        if (info < 24)
            return info <= 16 ? std::optional<std::size_t>(info) : std::nullopt;
        if (info == 24 && pos_ + 1 < p_.size() && p_[pos_ + 1] <= 16)
            return p_[pos_ + 1];
        // Longer heads for short lengths: read the argument without moving.
        if (info >= 25 && info <= 27) {
            const std::size_t n = std::size_t{1} << (info - 24);
            if (remaining() < 1 + n)
                return std::nullopt;
            std::uint64_t arg = 0;
            for (std::size_t i = 0; i < n; ++i)
                arg = (arg << 8) | p_[pos_ + 1 + i];
            if (arg <= 16)
                return static_cast<std::size_t>(arg);
        }
        return std::nullopt;
    }

    [[nodiscard]] Result<Value> bignum(const Head &tag) {
        QM_TRY(Head h, head());
        if (h.arg > remaining())
            return unexpected(io_eof());
        UInt magnitude = 0;
        for (std::uint64_t i = 0; i < h.arg; ++i)
            magnitude = (magnitude << 8) | p_[pos_ + i];
        pos_ += h.arg;
        constexpr UInt INT_MAX_128 = (UInt{1} << 127) - 1;
        if (magnitude > INT_MAX_128)
            return unexpected(semantic(tag.offset, "integer too large"));
        const Int n = static_cast<Int>(magnitude);
        return Value::integer(tag.arg == 2 ? n : -n - 1);
    }

    [[nodiscard]] Result<Value> simple(const Head &h) {
        switch (h.info) {
        case 20:
            return Value::boolean(false);
        case 21:
            return Value::boolean(true);
        case 22:
        case 23: // undefined reads as null
            return Value::null();
        case 25:
            return Value::floating(std::bit_cast<double>(widen(h.arg, 5, 10)));
        case 26:
            return Value::floating(std::bit_cast<double>(widen(h.arg, 8, 23)));
        case 27:
            return Value::floating(std::bit_cast<double>(h.arg));
        case 31:
            return unexpected(syntax(h.offset)); // a break outside an indefinite-length item
        case 24:
            if (h.arg < 32)
                return unexpected(syntax(h.offset)); // two-byte form of a one-byte value
            [[fallthrough]];
        default:
            return unexpected(semantic(h.offset, "unsupported simple value"));
        }
    }

    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

// `depth` counts the arrays, maps and tags that enclose this item.
Result<void> Reader::item(int depth, Value &out) {
    QM_TRY(Head h, head());
    Result<Value> leaf;
    switch (h.major) {
    case 0:
        out = Value::integer(static_cast<Int>(h.arg));
        return {};
    case 1:
        out = Value::integer(-static_cast<Int>(h.arg) - 1);
        return {};
    case 2:
        leaf = bytes(h);
        break;
    case 3:
        leaf = text(h);
        break;
    case 4:
    case 5:
        if (depth >= MAX_DEPTH)
            return unexpected(recursion_limit());
        return h.major == 4 ? array(h, depth + 1, out) : map(h, depth + 1, out);
    case 6: {
        if (!stays_tag(h)) {
            leaf = bignum(h);
            break;
        }
        if (depth >= MAX_DEPTH)
            return unexpected(recursion_limit());
        auto &tag = out.variant().emplace<Tag>(h.arg, Value());
        return item(depth + 1, tag.value());
    }
    default:
        leaf = simple(h);
        break;
    }
    if (!leaf)
        return unexpected(std::move(leaf).error());
    out = std::move(*leaf);
    return {};
}

[[nodiscard]] Result<void> checked(Result<Value> leaf) {
    if (!leaf)
        return unexpected(std::move(leaf).error());
    return {};
}

// The same road as `item`, step for step, with nothing built.
Result<void> Reader::skip(int depth) {
    QM_TRY(Head h, head());
    switch (h.major) {
    case 0:
    case 1:
        return {};
    case 2:
    case 3:
        return string_into(h, nullptr, h.major == 3);
    case 4:
    case 5: {
        if (depth >= MAX_DEPTH)
            return unexpected(recursion_limit());
        const int items_per_entry = h.major == 5 ? 2 : 1; // a map's key, then its value
        if (h.indefinite()) {
            while (!at_break())
                for (int k = 0; k < items_per_entry; ++k)
                    QM_CHECK(skip(depth + 1));
            ++pos_;
        } else {
            for (std::uint64_t i = 0; i < h.arg; ++i)
                for (int k = 0; k < items_per_entry; ++k)
                    QM_CHECK(skip(depth + 1));
        }
        return {};
    }
    case 6:
        if (stays_tag(h)) {
            if (depth >= MAX_DEPTH)
                return unexpected(recursion_limit());
            return skip(depth + 1);
        }
        return checked(bignum(h));
    default:
        return checked(simple(h));
    }
}

CanonicalError decode_error(DecodeFailure failure) {
    return CanonicalError::decode(std::move(failure.text));
}

} // namespace

expected<Value, CanonicalError> decode(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    Value value;
    if (auto read = reader.item(0, value); !read)
        return unexpected(decode_error(std::move(read).error()));
    return value;
}

// ---------------------------------------------------------------------------------------------
// Pull reader: each step runs a Reader from the current position at the current depth.

PullReader::Next PullReader::peek() const {
    Reader reader(bytes_, pos_);
    auto h = reader.head();
    if (!h)
        return Next::Other;
    switch (h->major) {
    case 4:
        return Next::Array;
    case 5:
        return Next::Map;
    case 6:
        return reader.stays_tag(*h) ? Next::Tag : Next::Other;
    default:
        return Next::Other;
    }
}

expected<PullReader::Container, CanonicalError> PullReader::enter() {
    Reader reader(bytes_, pos_);
    auto h = reader.head();
    if (!h)
        return unexpected(decode_error(std::move(h).error()));
    if (h->major != 4 && h->major != 5)
        throw FatalError("PullReader::enter: the next item is not an array or a map");
    if (depth_ >= MAX_DEPTH)
        return unexpected(decode_error(recursion_limit()));
    pos_ = reader.pos();
    ++depth_;
    return Container{h->indefinite() ? 0 : h->arg, h->indefinite(), false};
}

bool PullReader::next_in(Container &c) {
    if (c.done)
        return false;
    if (c.indefinite) {
        if (pos_ >= bytes_.size() || bytes_[pos_] != 0xFF)
            return true; // an entry, or the end of the input, which reading it reports
        ++pos_;
    } else if (c.left > 0) {
        --c.left;
        return true;
    }
    c.done = true;
    --depth_;
    return false;
}

expected<std::uint64_t, CanonicalError> PullReader::enter_tag() {
    Reader reader(bytes_, pos_);
    auto h = reader.head();
    if (!h)
        return unexpected(decode_error(std::move(h).error()));
    if (h->major != 6 || !reader.stays_tag(*h))
        throw FatalError("PullReader::enter_tag: the next item is not a tag");
    if (depth_ >= MAX_DEPTH)
        return unexpected(decode_error(recursion_limit()));
    pos_ = reader.pos();
    ++depth_;
    return h->arg;
}

void PullReader::leave_tag() {
    if (depth_ == 0)
        throw FatalError("PullReader::leave_tag: no tag has been entered");
    --depth_;
}

expected<Value, CanonicalError> PullReader::read() {
    Reader reader(bytes_, pos_);
    Value value;
    auto read = reader.item(depth_, value);
    pos_ = reader.pos();
    if (!read)
        return unexpected(decode_error(std::move(read).error()));
    return value;
}

expected<void, CanonicalError> PullReader::skip() {
    Reader reader(bytes_, pos_);
    auto passed = reader.skip(depth_);
    pos_ = reader.pos();
    if (!passed)
        return unexpected(decode_error(std::move(passed).error()));
    return {};
}

} // namespace cbor
} // namespace qm
