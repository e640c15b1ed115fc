// core/fields.h: a record's fields described once (key, member, presence), from which its
// canonical writer, its value-tree form and its readers are all derived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qm::record {

// How a field's key stands in a record's map.
enum class Presence : std::uint8_t {
    Required,   // always written; reading fails when the key is missing
    Nullable,   // a std::optional written as null when absent; a missing key or a bare null
                // reads as absent
    Defaulted,  // always written; a missing key reads as the member's default value
    OmitEmpty,  // written only when not empty; a missing key reads as empty
    OmitAbsent, // a std::optional whose key is left out when absent
};

template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;

// One field of a record: its key and the member that holds it.
template <class R, class M> struct Field {
    using Record = R;
    using Member = M;
    std::string_view name;
    M R::*member;
    Presence presence;
};

// A field whose presence follows from its type: std::optional members are nullable, every
// other member is required.
template <class R, class M> constexpr Field<R, M> field(std::string_view name, M R::*member) {
    return {name, member, is_optional<M> ? Presence::Nullable : Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Presence presence) {
    return {name, member, presence};
}

// Specialised for each record with a fixed set of keys, next to the record:
//   template <> struct Fields<Span> {
//       static constexpr auto list = std::tuple{field("file", &Span::file), ...};
//   };
// in declaration order, which is the order of the value-tree form and of reading's "missing
// field" check. Canonical key order is worked out from it at compile time.
template <class R> struct Fields;

template <class R>
concept HasFields = requires {
    Fields<R>::list;
};

template <class R>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Fields<R>::list)>>;

template <class R> constexpr std::array<std::string_view, field_count<R>> field_names() {
    return std::apply(
        [](const auto &...f) { return std::array<std::string_view, field_count<R>>{f.name...}; },
        Fields<R>::list);
}

// Canonical order of text keys: by the bytes of their encodings, which for texts means shorter
// keys first, then byte by byte.
constexpr bool key_less(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return false;
}

template <std::size_t N>
constexpr std::array<std::size_t, N> canonical_order(const std::array<std::string_view, N> &keys) {
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i)
        order[i] = i;
    for (std::size_t i = 1; i < N; ++i)
        for (std::size_t j = i; j > 0 && key_less(keys[order[j]], keys[order[j - 1]]); --j)
            std::swap(order[j], order[j - 1]);
    return order;
}

template <class R>
inline constexpr auto canonical_field_order = [] {
    constexpr auto names = field_names<R>();
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j])
                throw "a record's keys are distinct"; // not a constant expression: a build error
    return canonical_order(names);
}();

// A text key's CBOR encoding: its head, then its bytes.
struct EncodedKey {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t size = 0;
};

constexpr EncodedKey encode_key(std::string_view key) {
    EncodedKey out;
    std::size_t at = 0;
    if (key.size() < 24) {
        out.bytes[at++] = static_cast<std::uint8_t>(0x60 | key.size());
    } else {
        if (key.size() > out.bytes.size() - 2)
            throw "record keys are short"; // not a constant expression: a build error
        out.bytes[at++] = 0x78;
        out.bytes[at++] = static_cast<std::uint8_t>(key.size());
    }
    for (char c : key)
        out.bytes[at++] = static_cast<std::uint8_t>(c);
    out.size = at;
    return out;
}

// The mask of required fields, lowest bit first (declaration order), as the readers take it.
template <class R> constexpr std::uint32_t required_mask() {
    static_assert(field_count<R> <= 32);
    std::uint32_t mask = 0;
    std::size_t i = 0;
    std::apply(
        [&](const auto &...f) {
            ((mask |= (f.presence == Presence::Required ? std::uint32_t{1} << i : 0), ++i), ...);
        },
        Fields<R>::list);
    return mask;
}

// Whether a field is left out of its record's map: an OmitEmpty field that is empty, an
// OmitAbsent field that is absent.
template <class F> bool left_out(const F &f, const typename F::Member &m) {
    using M = typename F::Member;
    if constexpr (is_optional<M>)
        return f.presence == Presence::OmitAbsent && !m.has_value();
    else if constexpr (requires { m.empty(); })
        return f.presence == Presence::OmitEmpty && m.empty();
    else
        return false;
}

} // namespace qm::record
