// ir/document.h: the versioned document {"ir": "1.4", "flow": ...}, the IR version and the
// `.qm` container (magic, container version, canonical CBOR of the document).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/result.h"
#include "ir/flow.h"

namespace qm {

struct IrVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;

    // "major.minor", each an optional "+" and ASCII digits within 16 bits (leading zeros
    // allowed); the failure is the whole text.
    [[nodiscard]] static expected<IrVersion, std::string> parse(std::string_view text);
    // Reads a CBOR text and parses it.
    [[nodiscard]] static expected<IrVersion, ReadError> from_cbor(const cbor::Value &value);
    // "1.4".
    std::string fmt() const;

    bool operator==(const IrVersion &) const = default;
};

inline constexpr IrVersion IR_VERSION{1, 4};
inline constexpr std::uint16_t CONTAINER_VERSION = 1;
inline constexpr std::array<std::uint8_t, 8> CONTAINER_MAGIC = {'Q', 'L', 'L', 'M',
                                                                'A', 'R', 'S', 'H'};
inline constexpr std::size_t CONTAINER_HEADER_SIZE = 10;

cbor::Value cbor_form(const IrVersion &version); // its text form

struct Document {
    IrVersion ir;
    Flow flow;

    [[nodiscard]] static expected<Document, ReadError> from_cbor(const cbor::Value &value);
    bool operator==(const Document &) const = default;
};

cbor::Value cbor_form(const Document &document);

// The errors of writing and reading a document.
struct DocumentError {
    struct Cbor {
        CanonicalError error;
        bool operator==(const Cbor &) const = default;
    };
    struct NotDocument {
        std::string why;
        bool operator==(const NotDocument &) const = default;
    };
    struct MajorMismatch {
        IrVersion file;
        IrVersion build;
        bool operator==(const MajorMismatch &) const = default;
    };
    struct NewerMinor {
        IrVersion file;
        IrVersion build;
        std::string error;
        bool operator==(const NewerMinor &) const = default;
    };

    std::variant<Cbor, NotDocument, MajorMismatch, NewerMinor> value;

    std::string message() const;
    bool operator==(const DocumentError &) const = default;
};

// The errors of writing and reading a `.qm` file.
struct ContainerError {
    struct NotContainer {
        std::string expected;
        std::string found;
        bool operator==(const NotContainer &) const = default;
    };
    struct Truncated {
        std::uint64_t needed = CONTAINER_HEADER_SIZE;
        std::uint64_t found = 0;
        bool operator==(const Truncated &) const = default;
    };
    struct ContainerVersion {
        std::uint16_t found = 0;
        std::uint16_t supported = CONTAINER_VERSION;
        bool operator==(const ContainerVersion &) const = default;
    };
    struct Io {
        std::string verb; // "read" or "write"
        std::string path; // shown as text, non-Unicode parts replaced by U+FFFD
        std::string error;
        bool operator==(const Io &) const = default;
    };

    std::variant<NotContainer, Truncated, ContainerVersion, DocumentError, Io> value;

    // A file-system failure on `path` (its bytes; a part that is not UTF-8 shows as U+FFFD).
    static ContainerError io(std::string verb, std::string_view path, std::string error);

    std::string message() const;
    bool operator==(const ContainerError &) const = default;
};

// The canonical CBOR of a document holding the build's IR version and a copy of `flow`.
[[nodiscard]] expected<cbor::Bytes, DocumentError> encode_document(const Flow &flow);
// Version checks, then the flow (unknown keys at every level dropped). The bytes are read a
// node at a time: no tree of the whole document is built, and the result (flow or error) is
// the one that reading the whole document into a tree first would give.
[[nodiscard]] expected<Flow, DocumentError> decode_document(std::span<const std::uint8_t> bytes);
// The ten-byte header followed by `encode_document`'s bytes.
[[nodiscard]] expected<cbor::Bytes, ContainerError> encode_container(const Flow &flow);
// The header checks, in order, on the first bytes of a file (all of them when it is shorter than
// a header): length, magic, container version.
[[nodiscard]] expected<void, ContainerError>
check_container_header(std::span<const std::uint8_t> bytes);
// The bytes of `encode_container` written through `w` (a file sink streams a save without holding
// the whole file); the caller finishes the writer.
void write_container(const Flow &flow, cbor::Writer &w);
// Header checks, then `decode_document` on the bytes after the header.
[[nodiscard]] expected<Flow, ContainerError> decode_container(std::span<const std::uint8_t> bytes);

} // namespace qm
