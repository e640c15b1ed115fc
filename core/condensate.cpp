// core/condensate.cpp: the CBOR record and the debug forms of a condensate.
#include "core/condensate.h"

#include <fmt/core.h>

#include "core/cbor_write.h"
#include "core/debug.h"

namespace qm {
namespace {

cbor::Value digest_value(const Digest &digest) {
    return cbor::Value::bytes(cbor::Bytes(digest.bytes().begin(), digest.bytes().end()));
}

std::string int_text(cbor::Int n) {
    // Wide enough for -2^127; CBOR integers never come near.
    const bool negative = n < 0;
    unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    return negative ? "-" + digits : digits;
}

} // namespace

cbor::Value SchemaId::to_cbor() const {
    return record_form(*this);
}

cbor::Value SlicerId::to_cbor() const {
    return record_form(*this);
}

cbor::Value Payload::to_cbor() const {
    cbor::MapBuilder map;
    if (is_stored())
        map.add("stored", digest_value(stored_digest()));
    else
        map.add("inline", inline_data());
    return std::move(map).build();
}

std::string debug(const SchemaId &schema) {
    return DebugStruct("SchemaId")
        .field("name", debug(schema.name))
        .field("version", debug(schema.version))
        .finish();
}

std::string debug(const SlicerId &slicer) {
    return DebugStruct("SlicerId")
        .field("name", debug(slicer.name))
        .field("version", debug(slicer.version))
        .finish();
}

std::string debug(const Payload &payload) {
    return payload.is_stored() ? debug_variant("Stored", debug(payload.stored_digest()))
                               : debug_variant("Inline", debug(payload.inline_data()));
}

std::string debug(const Condensate &condensate) {
    return DebugStruct("Condensate")
        .field("schema", debug(condensate.schema))
        .field("payload", debug(condensate.payload))
        .field("raw", debug(condensate.raw))
        .field("cap", debug(condensate.cap))
        .field("lossy", debug(condensate.lossy))
        .field("slicer", debug(condensate.slicer))
        .finish();
}

std::string debug(const cbor::Value &value) {
    switch (value.kind()) {
    case cbor::Kind::Integer:
        return debug_variant("Integer", int_text(value.as_int()));
    case cbor::Kind::Bytes: {
        std::string hex;
        for (std::uint8_t b : value.as_bytes())
            hex += fmt::format("{:02x}", b);
        return debug_variant("Bytes", hex);
    }
    case cbor::Kind::Float:
        return debug_variant("Float", fmt::format("{}", value.as_float()));
    case cbor::Kind::Text:
        return debug_variant("Text", quoted(value.as_text()));
    case cbor::Kind::Bool:
        return debug_variant("Bool", debug(value.as_bool()));
    case cbor::Kind::Null:
        return "Null";
    case cbor::Kind::Tag: {
        const auto &tag = value.as_tag();
        return debug_variant("Tag", std::to_string(tag.number) + ", " + debug(tag.value()));
    }
    case cbor::Kind::Array:
        return debug_variant("Array", debug_list(value.as_array(), [](const cbor::Value &item) {
                                 return debug(item);
                             }));
    case cbor::Kind::Map:
        return debug_variant("Map", debug_list(value.as_map(), [](const auto &pair) {
                                 return "(" + debug(pair.first) + ", " + debug(pair.second) + ")";
                             }));
    }
    return "Null";
}

cbor::Value cbor_form(const Condensate &condensate) {
    return record_form(condensate);
}
cbor::Value cbor_form(const SchemaId &schema) {
    return schema.to_cbor();
}
cbor::Value cbor_form(const SlicerId &slicer) {
    return slicer.to_cbor();
}
cbor::Value cbor_form(const Payload &payload) {
    return payload.to_cbor();
}

void cbor_write(cbor::Writer &w, const SchemaId &schema) {
    write_record(w, schema);
}
void cbor_write(cbor::Writer &w, const SlicerId &slicer) {
    write_record(w, slicer);
}
void cbor_write(cbor::Writer &w, const Payload &payload) {
    w.map(1);
    if (payload.is_stored()) {
        w.text("stored");
        cbor_write(w, payload.stored_digest());
    } else {
        w.text("inline");
        w.value(payload.inline_data());
    }
}
void cbor_write(cbor::Writer &w, const Condensate &condensate) {
    write_record(w, condensate);
}

} // namespace qm
