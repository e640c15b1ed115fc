// ir/document.cpp: IR versions, the document's CBOR form and the `.qm` container codec.
#include "ir/document.h"

#include <algorithm>
#include <optional>

#include "core/cbor_write.h"
#include "core/text.h"
#include "ir/cbor_form.h"
#include "ir/read.h"

namespace qm {

using cbor::Value;

namespace {

// An optional "+", then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xffff)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

DocumentError document_error(auto variant) {
    return DocumentError{std::move(variant)};
}

} // namespace

expected<IrVersion, std::string> IrVersion::parse(std::string_view text) {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return unexpected(std::string(text));
    auto major = parse_u16(text.substr(0, dot));
    auto minor = parse_u16(text.substr(dot + 1));
    if (!major || !minor)
        return unexpected(std::string(text));
    return IrVersion{*major, *minor};
}

expected<IrVersion, ReadError> IrVersion::from_cbor(const Value &value) {
    QM_TRY(std::string text, ir_read::read_text(value));
    auto version = parse(text);
    if (!version)
        return unexpected(ReadError{ReadError::Kind::NotIrVersion, std::move(text), {}});
    return *version;
}

std::string IrVersion::fmt() const {
    return std::to_string(major) + "." + std::to_string(minor);
}

Value cbor_form(const IrVersion &version) {
    return Value::text(version.fmt());
}

Value cbor_form(const Document &document) {
    return cbor::MapBuilder()
        .add("ir", cbor_form(document.ir))
        .add("flow", cbor_form(document.flow))
        .build();
}

expected<Document, ReadError> Document::from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"ir", "flow"};
    Document document;
    QM_CHECK(ir_read::read_record(value, FIELDS, 0b11,
                                  [&](std::size_t field, const Value &v) -> ir_read::ReadResult {
                                      if (field == 0) {
                                          QM_TRY(document.ir, IrVersion::from_cbor(v));
                                      } else {
                                          QM_TRY(document.flow, Flow::from_cbor(v));
                                      }
                                      return {};
                                  }));
    return document;
}

std::string DocumentError::message() const {
    struct Visitor {
        std::string operator()(const Cbor &e) const { return e.error.message(); }
        std::string operator()(const NotDocument &e) const {
            return "not a QuillMarsh document: " + e.why;
        }
        std::string operator()(const MajorMismatch &e) const {
            return "this flow was written against IR version " + e.file.fmt() +
                   ", but this build reads IR version " + e.build.fmt() +
                   "; major versions are not compatible and are not migrated automatically";
        }
        std::string operator()(const NewerMinor &e) const {
            return "this flow was written against IR " + e.file.fmt() +
                   " and uses something this build (IR " + e.build.fmt() +
                   ") does not know how to read: " + e.error;
        }
    };
    return std::visit(Visitor{}, value);
}

ContainerError ContainerError::io(std::string verb, std::string_view path, std::string error) {
    return ContainerError{Io{std::move(verb), lossy_utf8(path), std::move(error)}};
}

std::string ContainerError::message() const {
    struct Visitor {
        std::string operator()(const NotContainer &e) const {
            return "not a .qm file: expected it to start with " + quoted(e.expected) + ", found " +
                   quoted(e.found);
        }
        std::string operator()(const Truncated &e) const {
            return "truncated .qm file: a header needs " + std::to_string(e.needed) +
                   " bytes, found " + std::to_string(e.found);
        }
        std::string operator()(const ContainerVersion &e) const {
            return "this .qm file uses container format version " + std::to_string(e.found) +
                   ", but this build reads version " + std::to_string(e.supported) +
                   "; upgrade quillmarsh to read it";
        }
        std::string operator()(const DocumentError &e) const { return e.message(); }
        std::string operator()(const Io &e) const {
            return "could not " + e.verb + " " + e.path + ": " + e.error;
        }
    };
    return std::visit(Visitor{}, value);
}

namespace {

// {"ir": "1.4", "flow": ...}: "ir" sorts first; the flow is written node by node. Every field
// of a flow encodes, so this cannot fail.
void write_document(const Flow &flow, cbor::Writer &w) {
    const std::string version = IR_VERSION.fmt();
    w.map(2);
    w.text("ir");
    w.text(version);
    w.text("flow");
    cbor_write(w, flow);
}

} // namespace

expected<cbor::Bytes, DocumentError> encode_document(const Flow &flow) {
    cbor::Bytes out;
    cbor::Writer w(out);
    write_document(flow, w);
    w.finish();
    return out;
}

namespace {

// The failure of a stamp that is not a version, or of a version this build does not read.
std::optional<DocumentError> version_problem(const std::string &stamp, IrVersion &version) {
    auto parsed = IrVersion::parse(stamp);
    if (!parsed)
        return document_error(
            DocumentError::NotDocument{"the `ir` stamp " + quoted(stamp) + " is not a version"});
    version = *parsed;
    if (version.major != IR_VERSION.major)
        return document_error(DocumentError::MajorMismatch{version, IR_VERSION});
    return std::nullopt;
}

DocumentError no_stamp() {
    return document_error(DocumentError::NotDocument{"no `ir` version stamp at the top level"});
}

// A reading failure of a document stamped `version`.
DocumentError unreadable(const IrVersion &version, const ReadError &failure) {
    CanonicalError error = CanonicalError::decode(cbor::custom(failure.message()));
    if (version.minor > IR_VERSION.minor)
        return document_error(DocumentError::NewerMinor{version, IR_VERSION, error.message()});
    return document_error(DocumentError::Cbor{std::move(error)});
}

DocumentError reader_failure(CanonicalError error) {
    return document_error(DocumentError::Cbor{std::move(error)});
}

// The stamp as the tree road finds it: the value of the first untagged "ir" key of an untagged
// top-level map, when that value is an untagged text. The map is walked from its start, values
// before that key passed over; nothing is returned when there is no such stamp.
[[nodiscard]] expected<std::optional<std::string>, CanonicalError>
find_stamp(std::span<const std::uint8_t> bytes) {
    cbor::PullReader in(bytes);
    if (in.peek() != cbor::PullReader::Next::Map)
        return std::nullopt;
    QM_TRY(auto map, in.enter());
    while (in.next_in(map)) {
        QM_TRY(Value key, in.read());
        if (key.is(cbor::Kind::Text) && key.as_text() == "ir") {
            if (in.peek() != cbor::PullReader::Next::Other)
                return std::nullopt; // an array, a map or a tag: not a text
            QM_TRY(Value stamp, in.read());
            if (!stamp.is(cbor::Kind::Text))
                return std::nullopt;
            return stamp.as_text();
        }
        QM_CHECK(in.skip());
    }
    return std::nullopt;
}

// The document read straight from the bytes, the flow's nodes one at a time. `reader` tells
// whether a failure is the CBOR reader's own.
struct PullOutcome {
    DocumentError error;
    bool reader;
};

[[nodiscard]] expected<Flow, PullOutcome> pull_document(std::span<const std::uint8_t> bytes) {
    auto stamp = find_stamp(bytes);
    if (!stamp)
        return unexpected(PullOutcome{reader_failure(std::move(stamp).error()), true});
    if (!*stamp)
        return unexpected(PullOutcome{no_stamp(), false});
    IrVersion version;
    if (auto problem = version_problem(**stamp, version))
        return unexpected(PullOutcome{std::move(*problem), false});

    static constexpr std::string_view FIELDS[] = {"ir", "flow"};
    Flow flow;
    cbor::PullReader in(bytes);
    auto field = [&](std::size_t index, cbor::PullReader &in) -> ir_read::Pull<void> {
        if (index == 0) {
            QM_TRY(Value ir, in.read());
            QM_CHECK(IrVersion::from_cbor(ir));
        } else {
            QM_TRY(flow, pull_flow(in));
        }
        return {};
    };
    auto read = ir_read::pull_record(in, FIELDS, 0b11, field);
    if (!read) {
        if (auto *error = std::get_if<CanonicalError>(&read.error()))
            return unexpected(PullOutcome{reader_failure(std::move(*error)), true});
        return unexpected(
            PullOutcome{unreadable(version, std::get<ReadError>(read.error())), false});
    }
    return flow;
}

} // namespace

expected<Flow, DocumentError> decode_document(std::span<const std::uint8_t> bytes) {
    auto flow = pull_document(bytes);
    if (flow)
        return std::move(flow).value();
    // A reader failure is the first malformed spot of the item, as reading it whole would find.
    // Any other failure may have been found before the rest of the item was read, and a
    // malformed spot anywhere in the item outranks it: check the whole item before reporting it.
    if (!flow.error().reader)
        if (auto whole = cbor::PullReader(bytes).skip(); !whole)
            return unexpected(reader_failure(std::move(whole).error()));
    return unexpected(std::move(flow.error().error));
}

void write_container(const Flow &flow, cbor::Writer &w) {
    w.raw(CONTAINER_MAGIC.data(), CONTAINER_MAGIC.size());
    const std::uint8_t version[2] = {CONTAINER_VERSION & 0xff, CONTAINER_VERSION >> 8};
    w.raw(version, sizeof version);
    write_document(flow, w);
}

expected<cbor::Bytes, ContainerError> encode_container(const Flow &flow) {
    cbor::Bytes out;
    cbor::Writer w(out);
    write_container(flow, w);
    w.finish();
    return out;
}

expected<void, ContainerError> check_container_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < CONTAINER_HEADER_SIZE)
        return unexpected(
            ContainerError{ContainerError::Truncated{CONTAINER_HEADER_SIZE, bytes.size()}});
    if (!std::ranges::equal(bytes.first(8), CONTAINER_MAGIC)) {
        std::string_view head(reinterpret_cast<const char *>(bytes.data()), 8);
        std::string magic(CONTAINER_MAGIC.begin(), CONTAINER_MAGIC.end());
        return unexpected(ContainerError{ContainerError::NotContainer{magic, lossy_utf8(head)}});
    }
    std::uint16_t version = static_cast<std::uint16_t>(bytes[8] | (bytes[9] << 8));
    if (version != CONTAINER_VERSION)
        return unexpected(
            ContainerError{ContainerError::ContainerVersion{version, CONTAINER_VERSION}});
    return {};
}

expected<Flow, ContainerError> decode_container(std::span<const std::uint8_t> bytes) {
    QM_CHECK(check_container_header(bytes));
    auto flow = decode_document(bytes.subspan(CONTAINER_HEADER_SIZE));
    if (!flow)
        return unexpected(ContainerError{std::move(flow).error()});
    return std::move(flow).value();
}

} // namespace qm
