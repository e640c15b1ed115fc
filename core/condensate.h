// core/condensate.h: what a step hands to later steps, its CBOR record and its debug form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/cbor.h"
#include "core/digest.h"
#include "core/fields.h"

namespace qm {

// The schema a condensate follows: a name and a version.
struct SchemaId {
    std::string name;
    std::uint32_t version = 0;
    bool operator==(const SchemaId &) const = default;
    // {"name": text, "version": unsigned integer}
    cbor::Value to_cbor() const;
};
std::string debug(const SchemaId &schema);

// The slicer that made a condensate: a name and a version.
struct SlicerId {
    std::string name;
    std::uint32_t version = 0;
    bool operator==(const SlicerId &) const = default;
    // {"name": text, "version": unsigned integer}
    cbor::Value to_cbor() const;
};
std::string debug(const SlicerId &slicer);

// A condensate's payload: the content itself (Inline), or the digest it is kept under (Stored).
class Payload {
public:
    static Payload stored(const Digest &digest) { return Payload(Variant(digest)); }
    static Payload inline_value(cbor::Value value) { return Payload(Variant(std::move(value))); }

    bool is_stored() const { return std::holds_alternative<Digest>(v_); }
    // The caller checks `is_stored` first.
    const Digest &stored_digest() const { return std::get<Digest>(v_); }
    const cbor::Value &inline_data() const { return std::get<cbor::Value>(v_); }
    bool operator==(const Payload &) const = default;

    // {"stored": the 32 digest bytes} or {"inline": the value unchanged, tags included}. The
    // value is already a CBOR tree, so building the map cannot fail; a value that CBOR cannot
    // carry (an integer beyond 64 bits) fails where the map is encoded.
    cbor::Value to_cbor() const;

private:
    using Variant = std::variant<Digest, cbor::Value>;
    explicit Payload(Variant v) : v_(std::move(v)) {}
    Variant v_;
};
// Stored(<digest>) or Inline(<value>).
std::string debug(const Payload &payload);

struct Condensate {
    SchemaId schema;
    Payload payload = Payload::inline_value(cbor::Value::null());
    Digest raw;            // of the raw output the condensate was made from
    std::uint64_t cap = 0; // the condensate's size in tokens, as its maker reports it
    bool lossy = false;    // part of the raw output was dropped
    SlicerId slicer;
    bool operator==(const Condensate &) const = default;
};
// Condensate { schema: ..., payload: ..., raw: ..., cap: ..., lossy: ..., slicer: ... }
std::string debug(const Condensate &condensate);

// The schema of the condensate that carries a run's input: a step admits it as its `prompt`
// source, where every other condensate is its `condensate` source.
inline constexpr std::string_view PROMPT_SCHEMA = "quillmarsh.prompt";
inline bool is_prompt(const Condensate &condensate) {
    return condensate.schema.name == PROMPT_SCHEMA;
}

template <> struct record::Fields<SchemaId> {
    static constexpr auto list =
        std::tuple{field("name", &SchemaId::name), field("version", &SchemaId::version)};
};
template <> struct record::Fields<SlicerId> {
    static constexpr auto list =
        std::tuple{field("name", &SlicerId::name), field("version", &SlicerId::version)};
};
template <> struct record::Fields<Condensate> {
    static constexpr auto list =
        std::tuple{field("schema", &Condensate::schema), field("payload", &Condensate::payload),
                   field("raw", &Condensate::raw),       field("cap", &Condensate::cap),
                   field("lossy", &Condensate::lossy),   field("slicer", &Condensate::slicer)};
};

// The condensate record: {"schema": {"name", "version"}, "payload": {"stored": bytes} or
// {"inline": value}, "raw": bytes, "cap", "lossy", "slicer": {"name", "version"}}; its canonical
// bytes written directly (an inline payload canonicalised as it is written).
cbor::Value cbor_form(const Condensate &condensate);
cbor::Value cbor_form(const SchemaId &schema);
cbor::Value cbor_form(const SlicerId &slicer);
cbor::Value cbor_form(const Payload &payload);
void cbor_write(cbor::Writer &w, const SchemaId &schema);
void cbor_write(cbor::Writer &w, const SlicerId &slicer);
void cbor_write(cbor::Writer &w, const Payload &payload);
void cbor_write(cbor::Writer &w, const Condensate &condensate);

// The debug form of a CBOR value tree: Integer(3), Bytes(0a0b), Float(1.5), Text("a"),
// Bool(true), Null, Tag(24, ...), Array([...]), Map([(key, value), ...]).
std::string debug(const cbor::Value &value);

} // namespace qm
