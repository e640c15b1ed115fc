// tests/support/tree_reader.h: the plain road of reading a `.qm` file, kept to check the
// library's node-at-a-time reader against: the whole document read into one value tree, the
// version stamp found in it, then the document read out of the tree by the record readers.
// Memory-hungry (the tree of a large flow is many times its file); never used by the library.
#pragma once

#include <algorithm>
#include <span>
#include <string>

#include "core/cbor.h"
#include "core/text.h"
#include "ir/document.h"

namespace qm::oracle {

inline expected<Flow, DocumentError> decode_document_via_tree(std::span<const std::uint8_t> bytes) {
    auto cbor_error = [](CanonicalError e) { return DocumentError{DocumentError::Cbor{e}}; };
    auto tree = cbor::decode(bytes);
    if (!tree)
        return unexpected(cbor_error(tree.error()));

    // The stamp: the first untagged "ir" key of an untagged top-level map, holding an untagged
    // text.
    const std::string *stamp = nullptr;
    if (tree->is(cbor::Kind::Map)) {
        const cbor::Map &map = tree->as_map();
        auto entry = std::ranges::find_if(map, [](const auto &pair) {
            return pair.first.is(cbor::Kind::Text) && pair.first.as_text() == "ir";
        });
        if (entry != map.end() && entry->second.is(cbor::Kind::Text))
            stamp = &entry->second.as_text();
    }
    if (stamp == nullptr)
        return unexpected(
            DocumentError{DocumentError::NotDocument{"no `ir` version stamp at the top level"}});
    auto version = IrVersion::parse(*stamp);
    if (!version)
        return unexpected(DocumentError{DocumentError::NotDocument{
            "the `ir` stamp " + qm::quoted(*stamp) + " is not a version"}});
    if (version->major != IR_VERSION.major)
        return unexpected(DocumentError{DocumentError::MajorMismatch{*version, IR_VERSION}});

    auto document = Document::from_cbor(*tree);
    if (!document) {
        CanonicalError error = CanonicalError::decode(cbor::custom(document.error().message()));
        if (version->minor > IR_VERSION.minor)
            return unexpected(
                DocumentError{DocumentError::NewerMinor{*version, IR_VERSION, error.message()}});
        return unexpected(cbor_error(std::move(error)));
    }
    return std::move(document->flow);
}

inline expected<Flow, ContainerError>
decode_container_via_tree(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < CONTAINER_HEADER_SIZE)
        return unexpected(
            ContainerError{ContainerError::Truncated{CONTAINER_HEADER_SIZE, bytes.size()}});
    if (!std::ranges::equal(bytes.first(8), CONTAINER_MAGIC)) {
        std::string_view head(reinterpret_cast<const char *>(bytes.data()), 8);
        return unexpected(ContainerError{ContainerError::NotContainer{
            std::string(CONTAINER_MAGIC.begin(), CONTAINER_MAGIC.end()), lossy_utf8(head)}});
    }
    const auto version = static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8));
    if (version != CONTAINER_VERSION)
        return unexpected(
            ContainerError{ContainerError::ContainerVersion{version, CONTAINER_VERSION}});
    auto flow = decode_document_via_tree(bytes.subspan(CONTAINER_HEADER_SIZE));
    if (!flow)
        return unexpected(ContainerError{std::move(flow).error()});
    return std::move(flow).value();
}

} // namespace qm::oracle
