// core/cbor.h: the CBOR value tree, its canonical ordering, writer and reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qm {

// The error of every canonical-CBOR operation; other errors show `message()` unchanged.
struct CanonicalError {
    enum class Kind { Encode, Decode };
    Kind kind;
    std::string text;

    static CanonicalError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
    static CanonicalError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
    std::string message() const;
    bool operator==(const CanonicalError &) const = default;
};

namespace cbor {

using Int = __int128;
using Bytes = std::vector<std::uint8_t>;
class Value;
using Array = std::vector<Value>;
using Map = std::vector<std::pair<Value, Value>>;
class Writer; // core/cbor_write.h: canonical bytes written straight from records

struct Null {
    bool operator==(const Null &) const = default;
};

// A tag number around one value (boxed so that Value stays a plain variant).
class Tag {
public:
    Tag(std::uint64_t number, Value value);
    Tag(const Tag &other);
    Tag(Tag &&) noexcept = default;
    Tag &operator=(const Tag &other);
    Tag &operator=(Tag &&) noexcept = default;
    ~Tag();

    std::uint64_t number;
    const Value &value() const { return *value_; }
    Value &value() { return *value_; }
    bool operator==(const Tag &other) const;

private:
    std::unique_ptr<Value> value_;
};

enum class Kind { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

// One node of a CBOR value tree. Maps are ordered lists of pairs and may hold equal keys.
class Value {
public:
    using Variant = std::variant<Int, Bytes, double, std::string, bool, Null, Tag, Array, Map>;

    Value() : v_(Null{}) {}
    static Value null() { return Value(); }
    // Any integral type, and Int itself (which strict C++ modes do not count as integral).
    template <class I>
    requires((std::is_integral_v<I> && !std::is_same_v<I, bool>) ||
             std::is_same_v<I, Int>) static Value integer(I n) {
        return Value(Variant(std::in_place_index<0>, static_cast<Int>(n)));
    }
    static Value bytes(Bytes b) { return Value(Variant(std::in_place_index<1>, std::move(b))); }
    static Value floating(double d) { return Value(Variant(std::in_place_index<2>, d)); }
    static Value text(std::string s) {
        return Value(Variant(std::in_place_index<3>, std::move(s)));
    }
    static Value text(std::string_view s) { return text(std::string(s)); }
    static Value text(const char *s) { return text(std::string(s)); }
    static Value boolean(bool b) { return Value(Variant(std::in_place_index<4>, b)); }
    static Value tag(std::uint64_t number, Value inner) {
        return Value(Variant(std::in_place_index<6>, Tag(number, std::move(inner))));
    }
    static Value array(Array a = {}) {
        return Value(Variant(std::in_place_index<7>, std::move(a)));
    }
    static Value map(Map m = {}) { return Value(Variant(std::in_place_index<8>, std::move(m))); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }

    // Accessors; the caller checks the kind first (a wrong kind throws std::bad_variant_access).
    Int as_int() const { return std::get<Int>(v_); }
    const Bytes &as_bytes() const { return std::get<Bytes>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string &as_text() const { return std::get<std::string>(v_); }
    bool as_bool() const { return std::get<bool>(v_); }
    const Tag &as_tag() const { return std::get<Tag>(v_); }
    const Array &as_array() const { return std::get<Array>(v_); }
    Array &as_array() { return std::get<Array>(v_); }
    const Map &as_map() const { return std::get<Map>(v_); }
    Map &as_map() { return std::get<Map>(v_); }

    const Variant &variant() const { return v_; }
    Variant &variant() { return v_; }

    // Structural equality (floats compare by bit pattern, so NaN equals itself).
    bool operator==(const Value &other) const;

private:
    explicit Value(Variant v) : v_(std::move(v)) {}
    Variant v_;
};

// The item under the text key `key` of a map (the first, where keys repeat), or null when
// `map` is not a map or holds no such key.
inline const Value *find(const Value &map, std::string_view key) {
    if (!map.is(Kind::Map))
        return nullptr;
    for (const auto &[k, v] : map.as_map())
        if (k.is(Kind::Text) && k.as_text() == key)
            return &v;
    return nullptr;
}

// Builds a record's map with one text key per field, in declaration order.
// Chains on a temporary too: MapBuilder().add("a", x).add("b", y).build().
class MapBuilder {
public:
    MapBuilder &add(std::string_view key, Value value) & {
        map_.emplace_back(Value::text(key), std::move(value));
        return *this;
    }
    MapBuilder &&add(std::string_view key, Value value) && {
        map_.emplace_back(Value::text(key), std::move(value));
        return std::move(*this);
    }
    Value build() && { return Value::map(std::move(map_)); }

private:
    Map map_;
};

// Every map at every depth in canonical order: pairs sorted stably by the bytes of their
// encoded (canonical) keys, shorter prefix first. Equal keys are all kept, in input order.
[[nodiscard]] expected<Value, CanonicalError> canonicalize(Value value);

// Writes the tree exactly in its order (preferred serialization, definite lengths).
[[nodiscard]] expected<Bytes, CanonicalError> encode_canonical(const Value &value);
// Appends the encoding to `out`; never fails when writing to memory.
void encode_into(const Value &value, Bytes &out);

// Reads the first CBOR item of `bytes` into a tree; later bytes are not examined.
// The error is a Decode whose text is the reader's description (Io(..), Syntax(..),
// Semantic(.., "..."), RecursionLimitExceeded).
[[nodiscard]] expected<Value, CanonicalError> decode(std::span<const std::uint8_t> bytes);

inline constexpr int MAX_DEPTH = 256;

// Reads the first CBOR item of `bytes` a piece at a time, so that a large item need never exist
// as one tree: arrays, maps and tags are entered head by head, and the items inside them are
// read whole into trees or checked and passed over. The acceptance rules, the depth limit and
// every error are those of `decode` on the same bytes (offsets count from the start of
// `bytes`); an error leaves the reader where it stopped, and it is not used further.
class PullReader {
public:
    // What the next item is, as far as its head tells. Tag is a tag that stays a tag (tag 2 or
    // 3 around a short byte string reads as an integer and is Other); Other is everything else,
    // a missing or malformed head included (reading the item reports it).
    enum class Next { Array, Map, Tag, Other };

    // An entered array or map.
    struct Container {
        std::uint64_t left = 0; // entries still to come (pairs for a map), if not indefinite
        bool indefinite = false;
        bool done = false; // its end has been read and the reader has left it
    };

    explicit PullReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Next peek() const;
    // Enters the array or map that `peek` announced (its head counts against the depth limit).
    [[nodiscard]] expected<Container, CanonicalError> enter();
    // Whether another entry of `c` follows (for a map, a key and then its value); when none
    // does, the reader leaves `c` (the break of an indefinite container is read).
    bool next_in(Container &c);
    // Enters the tag that `peek` announced (counted against the depth limit) and returns its
    // number; the tagged item follows, then `leave_tag`.
    [[nodiscard]] expected<std::uint64_t, CanonicalError> enter_tag();
    void leave_tag();

    // The next item whole, as a tree.
    [[nodiscard]] expected<Value, CanonicalError> read();
    // The next item checked by every rule of `read` and passed over; nothing is kept.
    [[nodiscard]] expected<void, CanonicalError> skip();

    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    int depth_ = 0; // arrays, maps and tags entered and not yet left
};

// The description a record builder's or reader's message takes inside a CanonicalError:
// Custom("message") with the message in its quoted form.
std::string custom(std::string_view message);

} // namespace cbor

// Records have a CBOR form: a free function `cbor_form(const R&)` found by ADL returning either
// a cbor::Value or expected<cbor::Value, std::string> (a failure message).
// Records read back from a tree have `static expected<R, E> R::from_cbor(const Value&)`, E a
// message text or an error type with `message()`.
namespace detail {
template <class R> [[nodiscard]] expected<cbor::Value, std::string> cbor_form_of(const R &record) {
    if constexpr (std::is_same_v<R, cbor::Value>) {
        return record;
    } else {
        return cbor_form(record);
    }
}
} // namespace detail

template <class R>
[[nodiscard]] expected<cbor::Value, CanonicalError> to_cbor_value(const R &record) {
    auto tree = detail::cbor_form_of(record);
    if (!tree)
        return unexpected(CanonicalError::encode(cbor::custom(tree.error())));
    return std::move(tree).value();
}

template <class R>
[[nodiscard]] expected<cbor::Bytes, CanonicalError> to_canonical_bytes(const R &record) {
    QM_TRY(auto tree, to_cbor_value(record));
    QM_TRY(auto canonical, cbor::canonicalize(std::move(tree)));
    return cbor::encode_canonical(canonical);
}

template <class R>
[[nodiscard]] expected<R, CanonicalError>
from_canonical_bytes(std::span<const std::uint8_t> bytes) {
    QM_TRY(auto tree, cbor::decode(bytes));
    if constexpr (std::is_same_v<R, cbor::Value>) {
        return tree;
    } else {
        auto record = R::from_cbor(tree);
        if (!record) {
            // A reader's error is a message text, or a typed error with its `message()`.
            if constexpr (requires { record.error().message(); })
                return unexpected(CanonicalError::decode(cbor::custom(record.error().message())));
            else
                return unexpected(CanonicalError::decode(cbor::custom(record.error())));
        }
        return std::move(record).value();
    }
}

} // namespace qm
