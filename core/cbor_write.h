// core/cbor_write.h: canonical CBOR written straight from records whose keys are fixed: the
// writer, and the field tables that describe a record once for its writer and its readers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/blake3.h"
#include "core/cbor.h"
#include "core/fields.h"

namespace qm::cbor {

// Writes CBOR items head by head in preferred serialization: into a growing byte buffer, or
// through a fixed buffer into a sink (a BLAKE3 hasher, a file), so that a digest or a saved file
// never holds the whole encoding in memory. The caller writes map entries in canonical key order
// (the field tables below work that order out once per record type); trees with open keys go
// through `value`.
class Writer {
public:
    // Appends to `out`; `finish` leaves `out` holding what it held before plus the items.
    explicit Writer(Bytes &out) : out_(&out), len_(out.size()) {
        out.resize(std::max<std::size_t>(out.capacity(), len_ + 256));
        buf_ = out.data();
        cap_ = out.size();
    }
    // Hands everything written to `sink(context, bytes, n)`, a buffer-full at a time (a whole
    // number of KiB, so a hasher takes whole chunks); `finish` hands over the rest.
    using Sink = void (*)(void *context, const std::uint8_t *bytes, std::size_t n);
    Writer(Sink sink, void *context) : sink_(sink), context_(context) {
        buf_ = inline_.data();
        cap_ = inline_.size();
    }
    // Feeds everything written to `hasher`.
    explicit Writer(blake3::Hasher &hasher) : Writer(&feed_hasher, &hasher) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The head of an item; the one-byte form (arguments below 24: short texts, small maps and
    // arrays) is the common case and stays inline.
    [[gnu::always_inline]] void head(std::uint8_t major, std::uint64_t arg) {
        if (arg < 24 && len_ < cap_) [[likely]] {
            buf_[len_++] = static_cast<std::uint8_t>((major << 5) | arg);
            return;
        }
        long_head(major, arg);
    }
    void uint(std::uint64_t n) { head(0, n); }
    [[gnu::always_inline]] void text(std::string_view s) {
        head(3, s.size());
        raw(s.data(), s.size());
    }
    void bytes(std::span<const std::uint8_t> b) {
        head(2, b.size());
        raw(b.data(), b.size());
    }
    void null() { *room(1) = 0xF6, ++len_; }
    void boolean(bool b) { *room(1) = b ? 0xF5 : 0xF4, ++len_; }
    void array(std::size_t count) { head(4, count); }
    void map(std::size_t count) { head(5, count); }
    // A tree whose keys are open (user maps, inline payloads): canonicalised, then written.
    void value(const Value &tree);
    // Bytes that are already an encoding of whole items.
    [[gnu::always_inline]] void raw(const void *data, std::size_t n) {
        if (n <= cap_ - len_) [[likely]] {
            if (n != 0)
                std::memcpy(buf_ + len_, data, n);
            len_ += n;
            return;
        }
        raw_slow(static_cast<const std::uint8_t *>(data), n);
    }

    // Ends the writing: the byte buffer is cut to what was written, or the hasher is fed the
    // last buffered bytes. Nothing may be written afterwards.
    void finish();

private:
    void long_head(std::uint8_t major, std::uint64_t arg);
    template <int N> static void store_be(std::uint8_t *p, std::uint64_t v) {
        for (int i = 0; i < N; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * (N - 1 - i)));
    }
    // Room for `n` more bytes at buf_ + len_ (n is at most a few bytes).
    std::uint8_t *room(std::size_t n) {
        if (n > cap_ - len_) [[unlikely]]
            make_room(n);
        return buf_ + len_;
    }
    void make_room(std::size_t n);
    void flush_chunks();
    static void feed_hasher(void *hasher, const std::uint8_t *bytes, std::size_t n);
    void raw_slow(const std::uint8_t *data, std::size_t n);

    Bytes *out_ = nullptr;
    Sink sink_ = nullptr;
    void *context_ = nullptr;
    std::uint8_t *buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t cap_ = 0;
    // Large enough that a hasher takes many whole chunks per call, which it hashes side by side.
    std::array<std::uint8_t, 32 * 1024> inline_;
};

} // namespace qm::cbor

namespace qm {

// Every record with a CBOR form has two overloads, declared beside it in namespace qm (where
// argument-dependent lookup finds them from the templates below):
// - `cbor_write(cbor::Writer&, const T&)`: its canonical bytes, written directly;
// - `cbor_form(const T&)`: its value tree, maps in declaration order, not canonicalised.
// Records with a field table define both through `write_record` and `record_form`.

inline void cbor_write(cbor::Writer &w, std::uint8_t n) {
    w.uint(n);
}
inline void cbor_write(cbor::Writer &w, std::uint16_t n) {
    w.uint(n);
}
inline void cbor_write(cbor::Writer &w, std::uint32_t n) {
    w.uint(n);
}
inline void cbor_write(cbor::Writer &w, std::uint64_t n) {
    w.uint(n);
}
inline void cbor_write(cbor::Writer &w, const std::string &s) {
    w.text(s);
}
inline void cbor_write(cbor::Writer &w, bool b) {
    w.boolean(b);
}
// A tree with open keys (an intent's payload, a call's arguments): canonicalised, then written.
inline void cbor_write(cbor::Writer &w, const cbor::Value &tree) {
    w.value(tree);
}
inline cbor::Value cbor_form(bool b) {
    return cbor::Value::boolean(b);
}
inline cbor::Value cbor_form(const cbor::Value &tree) {
    return tree;
}
inline cbor::Value cbor_form(std::uint8_t n) {
    return cbor::Value::integer(n);
}
inline cbor::Value cbor_form(std::uint16_t n) {
    return cbor::Value::integer(n);
}
inline cbor::Value cbor_form(std::uint32_t n) {
    return cbor::Value::integer(n);
}
inline cbor::Value cbor_form(std::uint64_t n) {
    return cbor::Value::integer(n);
}
inline cbor::Value cbor_form(const std::string &s) {
    return cbor::Value::text(s);
}

template <class A, class B> void cbor_write(cbor::Writer &w, const std::pair<A, B> &pair);
template <class T> void cbor_write(cbor::Writer &w, const std::optional<T> &v);
template <class T> void cbor_write(cbor::Writer &w, const std::vector<T> &items);
template <class T, class C> void cbor_write(cbor::Writer &w, const std::set<T, C> &items);
template <class A, class B> cbor::Value cbor_form(const std::pair<A, B> &pair);
template <class T> cbor::Value cbor_form(const std::optional<T> &v);
template <class T> cbor::Value cbor_form(const std::vector<T> &items);
template <class T, class C> cbor::Value cbor_form(const std::set<T, C> &items);

// A pair is an array of its two values.
template <class A, class B> void cbor_write(cbor::Writer &w, const std::pair<A, B> &pair) {
    w.array(2);
    cbor_write(w, pair.first);
    cbor_write(w, pair.second);
}
template <class T> void cbor_write(cbor::Writer &w, const std::optional<T> &v) {
    if (v)
        cbor_write(w, *v);
    else
        w.null();
}
template <class T> void cbor_write(cbor::Writer &w, const std::vector<T> &items) {
    w.array(items.size());
    for (const T &item : items)
        cbor_write(w, item);
}
template <class T, class C> void cbor_write(cbor::Writer &w, const std::set<T, C> &items) {
    w.array(items.size());
    for (const T &item : items)
        cbor_write(w, item);
}

// A record with a field table: its map with the keys in canonical order, fields left out as
// their presence says. Each record's `cbor_write` overload calls this.
template <class R, std::size_t J> void write_field(cbor::Writer &w, const R &record);

template <record::HasFields R> void write_record(cbor::Writer &w, const R &record) {
    constexpr auto &list = record::Fields<R>::list;
    constexpr auto order = record::canonical_field_order<R>;
    constexpr std::size_t n = record::field_count<R>;
    std::size_t count = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((count -= record::left_out(std::get<I>(list), record.*std::get<I>(list).member) ? 1 : 0),
         ...);
    }
    (std::make_index_sequence<n>{});
    w.map(count);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto one = [&](const auto &f) {
            const auto &member = record.*f.member;
            if (record::left_out(f, member))
                return;
            w.text(f.name);
            cbor_write(w, member);
        };
        (one(std::get<order[I]>(list)), ...);
    }
    (std::make_index_sequence<n>{});
}

template <class A, class B> cbor::Value cbor_form(const std::pair<A, B> &pair) {
    return cbor::Value::array({cbor_form(pair.first), cbor_form(pair.second)});
}
template <class T> cbor::Value cbor_form(const std::optional<T> &v) {
    return v ? cbor_form(*v) : cbor::Value::null();
}
template <class T> cbor::Value cbor_form(const std::vector<T> &items) {
    cbor::Array out;
    out.reserve(items.size());
    for (const T &item : items)
        out.push_back(cbor_form(item));
    return cbor::Value::array(std::move(out));
}
template <class T, class C> cbor::Value cbor_form(const std::set<T, C> &items) {
    cbor::Array out;
    out.reserve(items.size());
    for (const T &item : items)
        out.push_back(cbor_form(item));
    return cbor::Value::array(std::move(out));
}
// A record's value tree: its map in declaration order. Each record's `cbor_form` calls this.
template <record::HasFields R> cbor::Value record_form(const R &record) {
    cbor::Map map;
    map.reserve(record::field_count<R>);
    std::apply(
        [&](const auto &...f) {
            auto one = [&](const auto &field) {
                const auto &member = record.*field.member;
                if (!record::left_out(field, member))
                    map.emplace_back(cbor::Value::text(field.name), cbor_form(member));
            };
            (one(f), ...);
        },
        record::Fields<R>::list);
    return cbor::Value::map(std::move(map));
}

// The canonical bytes of a record, written directly.
template <class R> cbor::Bytes canonical_bytes(const R &record) {
    cbor::Bytes out;
    cbor::Writer w(out);
    cbor_write(w, record);
    w.finish();
    return out;
}

// The BLAKE3 hash of a record's canonical bytes, which are never held whole.
template <class R> blake3::Hash canonical_hash(const R &record) {
    blake3::Hasher hasher;
    cbor::Writer w(hasher);
    cbor_write(w, record);
    w.finish();
    return hasher.finalize();
}

} // namespace qm
