// tests/ir/document_test.cpp: the `.qm` header checks, the IR version stamp, every document and
// container message, and save/load round trips.
#include <gtest/gtest.h>

#include "ir/document.h"
#include "ir_fixtures.h"
#include "tests/support/tree_reader.h"

namespace qm {
namespace {

using cbor::Bytes;
using cbor::Value;
using test::J;

const std::string KINDS =
    "one of `step`, `seq`, `par`, `route`, `repair`, `gate`, `sub`, `agent`, `map_dyn`, "
    "`quorum`, `race`, `loop`, `recover`";

// Builds the 10-byte container header: the magic, then the format version as two bytes, low byte
// first, so `header(0, 1)` spells version 256 and the default spells version 1.
Bytes header(std::uint8_t lo = 1, std::uint8_t hi = 0) {
    Bytes out(CONTAINER_MAGIC.begin(), CONTAINER_MAGIC.end());
    out.push_back(lo);
    out.push_back(hi);
    return out;
}

// Wraps an arbitrary CBOR value in a valid header without checking it, so the stamp tests can hand
// the loader malformed documents.
Bytes file_of(const Value &document) {
    Bytes out = header();
    cbor::encode_into(document, out);
    return out;
}

// A document {"ir": stamp, "flow": <the reference flow>} with extra entries appended.
Value document(std::string_view stamp, std::vector<std::pair<Value, Value>> extra = {}) {
    // Entries are kept in insertion order, so "ir" is at index 0 and "flow" at index 1;
    // `with_unknown_kind` and `NewerMinorWhereverTheStampStands` index into the map by that order.
    cbor::Map m;
    m.emplace_back(Value::text("ir"), Value::text(stamp));
    m.emplace_back(Value::text("flow"), cbor_form(test::reference_flow()));
    for (auto &e : extra)
        m.push_back(std::move(e));
    return Value::map(std::move(m));
}

// "ok" or the error's message; the whole-tree reader must give the same result.
std::string load_error(const Bytes &bytes) {
    // Both decoders run on the same bytes; each case compares success, the decoded flow and the
    // error, so every expected message below also pins agreement between the streaming reader and
    // the whole-tree reader.
    auto flow = decode_container(bytes);
    auto reference = oracle::decode_container_via_tree(bytes);
    EXPECT_EQ(flow.has_value(), reference.has_value());
    if (flow && reference)
        EXPECT_EQ(*flow, *reference);
    if (!flow && !reference)
        EXPECT_EQ(flow.error(), reference.error());
    // Returning the literal "ok" lets a test table mix success and failure cases in one string
    // column.
    return flow ? std::string("ok") : flow.error().message();
}

TEST(Container, SaveLoadSaveGivesIdenticalBytes) {
    for (const Flow &flow : {test::reference_flow(), test::rich_flow()}) {
        // Save, load and save again: the second encoding must equal the first byte for byte, which
        // holds only if encoding is canonical and loading loses nothing.
        Bytes saved = encode_container(flow).value();
        auto loaded = decode_container(saved);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(*loaded, flow);
        EXPECT_EQ(encode_container(*loaded).value(), saved);
    }
}

TEST(Container, FileLayout) {
    Bytes saved = encode_container(test::reference_flow()).value();
    // The expected start of a saved file: the header's magic and version, then the start of the
    // document map as it is encoded.
    const Bytes prefix = {'Q',  'L',  'L',  'M',  'A',  'R',  'S',  'H',  0x01, 0x00, 0xA2, 0x62,
                          0x69, 0x72, 0x63, 0x31, 0x2E, 0x34, 0x64, 0x66, 0x6C, 0x6F, 0x77};
    ASSERT_GT(saved.size(), prefix.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), saved.begin()));
    Bytes doc = encode_document(test::reference_flow()).value();
    // The document encoding must start right after the 10-byte header and run to the end of the
    // file, with nothing appended.
    EXPECT_TRUE(std::equal(doc.begin(), doc.end(), saved.begin() + 10));
    EXPECT_EQ(saved.size(), doc.size() + 10);
}

TEST(Container, HeaderChecksComeFirst) {
    // Files shorter than the header fail on length before the magic is looked at; `Bytes(9, 'x')`
    // has a wrong magic too, yet the truncation is reported.
    EXPECT_EQ(load_error({}), "truncated .qm file: a header needs 10 bytes, found 0");
    EXPECT_EQ(load_error(Bytes(9, 'x')), "truncated .qm file: a header needs 10 bytes, found 9");
    // The structured error carries the needed and found lengths, here 10 and 3.
    auto truncated = decode_container(Bytes(3, 0));
    EXPECT_EQ(truncated.error(), (ContainerError{ContainerError::Truncated{10, 3}}));

    // Eleven bytes pass the length check, so the magic check is the one that fails; only the first
    // 8 bytes are quoted back.
    Bytes pdf = {'%', 'P', 'D', 'F', '-', '1', '.', '7', 1, 0, 0xA0};
    EXPECT_EQ(load_error(pdf),
              "not a .qm file: expected it to start with \"QLLMARSH\", found \"%PDF-1.7\"");
    // The quoted magic is shown as text: the byte 0xFF, which is not UTF-8, becomes U+FFFD and the
    // newline is escaped as `\n`.
    Bytes binary = {'Q', 'L', 'L', 0xFF, 'A', 'R', '\n', 'H', 1, 0};
    EXPECT_EQ(load_error(binary),
              "not a .qm file: expected it to start with \"QLLMARSH\", found \"QLL\xEF\xBF\xBD"
              "AR\\nH\"");

    // A correct magic with a higher container version is refused before the document is decoded.
    Bytes v2 = header(2, 0);
    EXPECT_EQ(
        load_error(v2),
        "this .qm file uses container format version 2, but this build reads version 1; upgrade "
        "quillmarsh to read it");
    // The version bytes 0 and 1 are read low byte first, so the file claims version 256; the error
    // records 256 against the supported 1.
    EXPECT_EQ(decode_container(header(0, 1)).error(),
              (ContainerError{ContainerError::ContainerVersion{256, 1}}));

    // A valid header with no document passes the container checks, so the failure moves to the
    // document decoder and is a `DocumentError`.
    auto header_only = decode_container(header());
    ASSERT_FALSE(header_only);
    ASSERT_TRUE(std::holds_alternative<DocumentError>(header_only.error().value));
    EXPECT_TRUE(header_only.error().message().starts_with("could not decode canonical CBOR: "))
        << header_only.error().message();
}

TEST(Container, IoMessage) {
    // The Io error message is built as "could not <action> <path>: <reason>".
    ContainerError io{ContainerError::Io{"read", "/tmp/x.qm", "No such file or directory"}};
    EXPECT_EQ(io.message(), "could not read /tmp/x.qm: No such file or directory");
    // A path byte that is not valid UTF-8 is shown as U+FFFD in the message.
    EXPECT_EQ(ContainerError::io("write", "/tmp/\xff.qm", "Permission denied").message(),
              "could not write /tmp/\xEF\xBF\xBD.qm: Permission denied");
}

TEST(Document, ReadsNonCanonicalFormsAndIgnoresTrailingBytes) {
    Flow reference = test::reference_flow();
    Bytes canonical = encode_container(reference).value();
    // Trailing bytes.
    Bytes trailing = canonical;
    // Bytes after the document are never looked at, even ones that could not start a CBOR item.
    trailing.insert(trailing.end(), {0xFF, 0x00, 0x01});
    EXPECT_EQ(decode_container(trailing).value(), reference);
    // "flow" before "ir".
    cbor::Map swapped;
    // The decoder must accept the top-level keys in either order, even though the canonical writer
    // puts "ir" first.
    swapped.emplace_back(Value::text("flow"), cbor_form(reference));
    swapped.emplace_back(Value::text("ir"), Value::text("1.4"));
    Bytes swapped_file = file_of(Value::map(std::move(swapped)));
    EXPECT_EQ(decode_container(swapped_file).value(), reference);
    // A long head and an indefinite-length top map.
    Bytes long_head = canonical;
    // The document's head sits at offset 10, right after the header; it is rewritten in a longer
    // form with the same entry count, and the count byte is inserted after it.
    long_head[10] = 0xB8;
    long_head.insert(long_head.begin() + 11, 0x02);
    EXPECT_EQ(decode_container(long_head).value(), reference);
    Bytes indefinite = canonical;
    // Turning the top map into an indefinite-length one needs the break byte at the end, which is
    // why the trailing push is required.
    indefinite[10] = 0xBF;
    indefinite.push_back(0xFF);
    auto loaded = decode_container(indefinite);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Reading a non-canonical form and saving again must give back the canonical bytes.
    EXPECT_EQ(encode_container(*loaded).value(), canonical);
}

// One row of the stamp table: a gtest-safe name, the document to wrap in a header, and the
// expected `load_error` result.
struct StampCase {
    const char *name;
    Value document;
    std::string expected;
};

class Stamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamps, VersionStampRules) {
    EXPECT_EQ(load_error(file_of(GetParam().document)), GetParam().expected);
}

// Keeps entries exactly as given, duplicates and tagged keys included, which `document` and `J`
// cannot express.
Value map_of(std::vector<std::pair<Value, Value>> entries) {
    cbor::Map m(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    return Value::map(std::move(m));
}

Value with_unknown_kind(std::string_view stamp) {
    Value doc = document(stamp);
    // Index 1 is the flow, since `document` puts the stamp first.
    Value &flow = doc.as_map()[1].second;
    for (auto &[k, v] : flow.as_map())
        if (k.as_text() == "nodes")
            v.as_array()[0].as_map()[0].second = J(R"({"teleport": {}})");
    return doc;
}

// Every stamp that is missing, not text, tagged or under a tagged key gives this same message, as
// the table below shows.
const std::string NO_STAMP = "not a QuillMarsh document: no `ir` version stamp at the top level";
const std::string UNKNOWN_KIND =
    "could not decode canonical CBOR: Custom(\"unknown variant `teleport`, expected " + KINDS +
    "\")";

// The lambda turns each case's `name` into the test name; gtest accepts only letters, digits and
// underscores there, so new names must keep to them.
INSTANTIATE_TEST_SUITE_P(
    Documents, Stamps,
    ::testing::Values(
        StampCase{"array", J(R"(["ir", "1.4"])"), NO_STAMP},
        StampCase{"no_ir_key", J(R"({"flow": 1})"), NO_STAMP},
        StampCase{"ir_integer", J(R"({"ir": 1})"), NO_STAMP},
        StampCase{"ir_tagged_text",
                  map_of({{Value::text("ir"), Value::tag(0, Value::text("1.4"))}}), NO_STAMP},
        StampCase{"ir_tagged_key", map_of({{Value::tag(0, Value::text("ir")), Value::text("1.4")}}),
                  NO_STAMP},
        StampCase{"tagged_map", Value::tag(0, document("1.4")), NO_STAMP},
        StampCase{
            "first_ir_null",
            map_of({{Value::text("ir"), Value::null()}, {Value::text("ir"), Value::text("1.4")}}),
            NO_STAMP},
        StampCase{"three_parts", document("1.4.1"),
                  "not a QuillMarsh document: the `ir` stamp \"1.4.1\" is not a version"},
        StampCase{"one_part", document("1"),
                  "not a QuillMarsh document: the `ir` stamp \"1\" is not a version"},
        StampCase{"empty_minor", document("1."),
                  "not a QuillMarsh document: the `ir` stamp \"1.\" is not a version"},
        StampCase{"empty_major", document(".4"),
                  "not a QuillMarsh document: the `ir` stamp \".4\" is not a version"},
        StampCase{"negative_minor", document("1.-4"),
                  "not a QuillMarsh document: the `ir` stamp \"1.-4\" is not a version"},
        StampCase{"blank", document(" 1.4"),
                  "not a QuillMarsh document: the `ir` stamp \" 1.4\" is not a version"},
        StampCase{"too_wide", document("1.65536"),
                  "not a QuillMarsh document: the `ir` stamp \"1.65536\" is not a version"},
        StampCase{"lone_plus", document("+.4"),
                  "not a QuillMarsh document: the `ir` stamp \"+.4\" is not a version"},
        StampCase{"leading_zero_minor", document("1.04"), "ok"},
        StampCase{"leading_zero_major", document("01.4"), "ok"},
        StampCase{"plus", document("+1.4"), "ok"}, StampCase{"older_minor", document("1.2"), "ok"},
        StampCase{"major_2", document("2.0"),
                  "this flow was written against IR version 2.0, but this build reads IR version "
                  "1.4; major "
                  "versions are not compatible and are not migrated automatically"},
        StampCase{"major_0", map_of({{Value::text("ir"), Value::text("0.9")}}),
                  "this flow was written against IR version 0.9, but this build reads IR version "
                  "1.4; major "
                  "versions are not compatible and are not migrated automatically"},
        StampCase{"newer_minor_extra_keys",
                  document("1.9", {{Value::text("signature"), J(R"({"x": [1]})")}}), "ok"},
        StampCase{"newer_minor_unknown_kind", with_unknown_kind("1.9"),
                  "this flow was written against IR 1.9 and uses something this build (IR 1.4) "
                  "does not know "
                  "how to read: " +
                      UNKNOWN_KIND},
        StampCase{"same_minor_unknown_kind", with_unknown_kind("1.4"), UNKNOWN_KIND},
        StampCase{"older_minor_unknown_kind", with_unknown_kind("1.2"), UNKNOWN_KIND},
        StampCase{"no_flow", J(R"({"ir": "1.4"})"),
                  "could not decode canonical CBOR: Custom(\"missing field `flow`\")"},
        StampCase{"ir_twice",
                  map_of({{Value::text("ir"), Value::text("1.4")},
                          {Value::text("ir"), Value::text("1.4")}}),
                  "could not decode canonical CBOR: Custom(\"duplicate field `ir`\")"},
        StampCase{
            "ir_twice_second_bad",
            map_of({{Value::text("ir"), Value::text("1.4")}, {Value::text("flow"), Value::null()}}),
            "could not decode canonical CBOR: Custom(\"invalid type: null, expected map\")"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the node-at-a-time reader: the order in which failures are found ----

// A flow map with the reference flow's entries in the given key order; a key not among them is
// added with `extra`'s value.
Value flow_with(std::vector<std::string> order, std::vector<std::pair<Value, Value>> extra = {}) {
    // Keys are taken in the order of `order`, and reference entries whose key is not listed are
    // left out, so a short order builds a flow with missing fields.
    const Value full = cbor_form(test::reference_flow());
    cbor::Map m;
    for (const std::string &key : order)
        for (const auto &[k, v] : full.as_map())
            if (k.as_text() == key)
                m.emplace_back(k, v);
    for (auto &e : extra)
        m.push_back(std::move(e));
    return Value::map(std::move(m));
}

// `flow_first` puts the flow ahead of the stamp, for tests where the reader meets the flow before
// it knows the version.
Value doc_of(Value flow, std::string_view stamp = "1.4", bool flow_first = false) {
    if (flow_first)
        return map_of(
            {{Value::text("flow"), std::move(flow)}, {Value::text("ir"), Value::text(stamp)}});
    return map_of(
        {{Value::text("ir"), Value::text(stamp)}, {Value::text("flow"), std::move(flow)}});
}

// The flow map's keys in the order the missing-field message follows: the first absent one of
// these is the one named.
const std::vector<std::string> FLOW_KEYS = {"name", "root", "nodes", "budget", "profiles"};

// Returns null when the reference flow has no "nodes" entry, which would make the duplicate-key
// test below feed null as its second "nodes".
Value nodes_of_reference() {
    const Value flow = cbor_form(test::reference_flow());
    for (const auto &[k, v] : flow.as_map())
        if (k.as_text() == "nodes")
            return v;
    return Value::null();
}

// Arrays nested under a key of the flow map: the document map and the flow map are two of the
// reader's 256 levels.
constexpr int MAX_UNKNOWN_DEPTH = cbor::MAX_DEPTH - 2;

// `levels` arrays nested around the integer 0; at `MAX_UNKNOWN_DEPTH` under a flow key the
// innermost array sits exactly at the reader's limit.
Value deep_arrays(int levels) {
    Value v = Value::integer(0);
    for (int i = 0; i < levels; ++i)
        v = Value::array({std::move(v)});
    return v;
}

std::string decode_message(std::string_view text) {
    return "could not decode canonical CBOR: " + std::string(text);
}

// What every read gives when the input ends early, wherever the cut falls.
const std::string EOF_TEXT = decode_message("Io(\"unexpected end of input\")");

TEST(NodeAtATime, KeyOrderOfTheFlowMapDoesNotMatter) {
    for (const auto &order :
         std::vector<std::vector<std::string>>{{"nodes", "name", "root", "budget", "profiles"},
                                               {"profiles", "budget", "root", "name", "nodes"}}) {
        // Each order is loaded and compared with the reference flow, so a reader that relied on
        // "nodes" coming after "name" or "root" would fail here.
        auto loaded = decode_container(file_of(doc_of(flow_with(order))));
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(*loaded, test::reference_flow());
    }
    // Tags around the flow map and around the nodes array are looked through.
    Value tagged = flow_with(FLOW_KEYS);
    for (auto &[k, v] : tagged.as_map())
        if (k.as_text() == "nodes")
            v = Value::tag(7, Value::tag(55799, v));
    EXPECT_EQ(load_error(file_of(doc_of(Value::tag(9, std::move(tagged))))), "ok");
}

// The bytes of `tree` with the encoded text "@" replaced by `raw`.
Bytes splice(const Value &tree, const Bytes &raw) {
    // Encodes the tree canonically and splices `raw` in place of the first encoded "@" text, so
    // `raw` may be any bytes, including non-canonical or hand-built CBOR.
    Bytes out = cbor::encode_canonical(tree).value();
    const Bytes mark = cbor::encode_canonical(Value::text("@")).value();
    auto at = std::search(out.begin(), out.end(), mark.begin(), mark.end());
    EXPECT_NE(at, out.end());
    // `erase` returns the position where the marker began, which is where the raw bytes go.
    at = out.erase(at, at + static_cast<std::ptrdiff_t>(mark.size()));
    out.insert(at, raw.begin(), raw.end());
    return out;
}

// A file whose only node has `field` spelled by `raw` (the other fields valid).
Bytes node_file(const std::string &field, const Bytes &raw) {
    // A node with a `seq` kind of no children, empty grants and an empty budget; whichever of
    // these is named by `field` becomes the marker.
    cbor::Map node;
    node.emplace_back(Value::text("kind"), J(R"({"seq": {"children": []}})"));
    node.emplace_back(Value::text("grants"), Value::array({}));
    node.emplace_back(Value::text("budget"), Value::map({}));
    for (auto &[key, value] : node)
        if (key.as_text() == field)
            value = Value::text("@");
    // `declared_grants` is not among the default fields, so it is added, holding the marker, only
    // when asked for.
    if (field == "declared_grants")
        node.emplace_back(Value::text(field), Value::text("@"));
    // A minimal flow whose root is node 0, the only node, so every failure comes from the spliced
    // field.
    Value flow = J(R"({"name": "f", "root": 0, "budget": {}, "profiles": []})");
    flow.as_map().emplace_back(Value::text("nodes"), Value::array({Value::map(std::move(node))}));
    cbor::Map doc;
    doc.emplace_back(Value::text("ir"), Value::text("1.4"));
    doc.emplace_back(Value::text("flow"), std::move(flow));
    Bytes out = header();
    const Bytes body = splice(Value::map(std::move(doc)), raw);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An array of `n` empty arrays: 5 bytes of head, then one byte each.
Bytes empty_arrays(std::uint32_t n) {
    // The head byte, then the count as four big-endian bytes; with `n` of 65536 the array is 65541
    // bytes.
    Bytes out{0x9a, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), n, 0x80);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A value of the wrong type is named from its head, whatever it holds, with the message the tree
// reader gives; `load_error` checks the two roads agree.
TEST(NodeAtATime, WrongTypesAreNamedFromTheirHeads) {
    // A large value that only its first byte needs to show is of the wrong type; each case checks
    // that the error names that type.
    const Bytes junk = empty_arrays(1 << 16);
    const Bytes text_seq = cbor::encode_canonical(Value::text("seq")).value();
    const Bytes seq_payload = cbor::encode_canonical(J(R"({"children": []})")).value();
    // The quoting every decode-failure message shares; the case table holds only the inner text.
    const std::string prefix = "could not decode canonical CBOR: Custom(\"";
    // {"children": ...} with its value to follow.
    const Bytes children = {0xa1, 0x68, 'c', 'h', 'i', 'l', 'd', 'r', 'e', 'n'};
    // Each case names the field to replace, the raw bytes to splice in, and the inner message;
    // "ok" means the load must succeed, and an empty message means only that both readers must
    // agree.
    const struct {
        const char *name;
        std::string field;
        Bytes raw;
        std::string message;
    } cases[] = {
        {"kind an array", "kind", junk, "invalid type: sequence, expected map"},
        {"payload an array", "kind", cat({{0xa1}, text_seq, junk}),
         "invalid type: sequence, expected map"},
        {"key an array, then a second entry", "kind",
         cat({{0xbf}, junk, {0x01}, text_seq, seq_payload, {0xff}}),
         "invalid type: map, expected map"},
        {"key an array", "kind", cat({{0xbf}, junk, {0x01, 0xff}}),
         "invalid type: sequence, expected str"},
        {"a good entry, then a second", "kind",
         cat({{0xbf}, text_seq, seq_payload, text_seq, junk, {0xff}}),
         "invalid type: map, expected map"},
        {"an unknown kind", "kind", cat({{0xbf, 0x64, 'n', 'o', 'p', 'e'}, junk, {0xff}}),
         "unknown variant `nope`, expected one of `step`, `seq`, `par`, `route`, `repair`, "
         "`gate`, `sub`, `agent`, `map_dyn`, `quorum`, `race`, `loop`, `recover`"},
        {"an empty kind map", "kind", {0xbf, 0xff}, "invalid type: map, expected map"},
        {"a kind map of two", "kind", cat({{0xa2}, text_seq, seq_payload, text_seq, junk}),
         "invalid type: map, expected map"},
        {"a tagged kind name", "kind", {0xc6, 0x63, 's', 'e', 'q'}, ""},
        {"a child an array", "kind", cat({{0xa1}, text_seq, children, {0x81}, junk}),
         "invalid type: sequence, expected (big)int"},
        {"a child a tag", "kind", cat({{0xa1}, text_seq, children, {0x82, 0x00, 0xc7}, junk}),
         "invalid type: tag, expected (big)int"},
        {"a child a bignum of an array", "kind",
         cat({{0xa1}, text_seq, children, {0x81, 0xc2}, junk}),
         "invalid type: sequence, expected bytes"},
        {"a child a bignum of a tag", "kind",
         cat({{0xa1}, text_seq, children, {0x81, 0xc2, 0xc7}, junk}),
         "invalid type: tag, expected bytes"},
        {"a failing payload, then a second entry", "kind",
         cat({{0xbf}, text_seq, children, {0x81}, junk, text_seq, seq_payload, {0xff}}),
         "invalid type: map, expected map"},
        {"grants of arrays", "grants", cat({{0x81}, junk}), "invalid type: sequence, expected map"},
        {"grants a map", "grants", {0xa0}, "invalid type: map, expected array"},
        {"declared grants of arrays", "declared_grants", cat({{0x81}, junk}),
         "invalid type: sequence, expected map"},
        {"declared grants a number",
         "declared_grants",
         {0x05},
         "invalid type: integer `5`, expected array"},
        {"declared grants a tagged null",
         "declared_grants",
         {0xc6, 0xf6},
         "invalid type: null, expected array"},
        {"declared grants null", "declared_grants", {0xf6}, "ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // `load_error` also checks that the two readers agree, which is all the empty-message case
        // tests.
        const std::string error = load_error(node_file(c.field, c.raw));
        if (c.message == "ok")
            EXPECT_EQ(error, "ok");
        else if (!c.message.empty())
            EXPECT_EQ(error, prefix + c.message + "\")");
    }
    // The flow itself.
    Bytes flow_junk = header();
    // The document map is written by hand up to the "flow" key so that the flow's own value can be
    // the huge array, which `file_of` would encode canonically.
    flow_junk.insert(flow_junk.end(),
                     {0xa2, 0x62, 'i', 'r', 0x63, '1', '.', '4', 0x64, 'f', 'l', 'o', 'w'});
    flow_junk.insert(flow_junk.end(), junk.begin(), junk.end());
    EXPECT_EQ(load_error(flow_junk), prefix + "invalid type: sequence, expected map\")");
}

TEST(NodeAtATime, RepeatedNodesKeyFailsWhereTheTreeReaderFails) {
    // The second "nodes" fails before its value is looked at, whatever it holds.
    EXPECT_EQ(load_error(file_of(
                  doc_of(flow_with(FLOW_KEYS, {{Value::text("nodes"), Value::text("x")}})))),
              decode_message("Custom(\"duplicate field `nodes`\")"));
    // A node that fails before the second "nodes" is met is the failure.
    Value bad_nodes = J(R"([{"kind": "teleport", "grants": [], "budget": {}}])");
    // The first "nodes" holds an unknown kind, so reading it fails before the duplicate key is
    // seen; the unknown kind, not the duplicate, is the error.
    EXPECT_EQ(load_error(file_of(doc_of(
                  flow_with({"name", "root"}, {{Value::text("nodes"), bad_nodes},
                                               {Value::text("nodes"), nodes_of_reference()}})))),
              UNKNOWN_KIND);
    // Missing fields are named in declaration order, after every entry has been read.
    EXPECT_EQ(load_error(file_of(doc_of(flow_with({"budget", "nodes"})))),
              decode_message("Custom(\"missing field `name`\")"));
    // A bad node beats the missing "root" and "profiles": missing fields are checked only after
    // every entry has been read.
    EXPECT_EQ(load_error(file_of(
                  doc_of(flow_with({"name", "budget"}, {{Value::text("nodes"), bad_nodes}})))),
              UNKNOWN_KIND);
    // An object where the nodes array belongs fails on its type.
    EXPECT_EQ(load_error(file_of(doc_of(
                  flow_with({"name", "root", "budget"}, {{Value::text("nodes"), J("{}")}})))),
              decode_message("Custom(\"invalid type: map, expected array\")"));
    // An integer where a node map belongs fails on its type, with the value quoted.
    EXPECT_EQ(load_error(file_of(doc_of(
                  flow_with({"name", "root", "budget"}, {{Value::text("nodes"), J("[5]")}})))),
              decode_message("Custom(\"invalid type: integer `5`, expected map\")"));
}

TEST(NodeAtATime, UnknownKeysArePassedOverButStillChecked) {
    // Deep and large values under unknown keys, in the document map and in the flow map.
    Value deep = deep_arrays(MAX_UNKNOWN_DEPTH);
    // One mebibyte under an unknown key must be passed over without changing the result.
    Value large = Value::bytes(Bytes(1 << 20, 0xAB));
    EXPECT_EQ(load_error(file_of(doc_of(
                  flow_with(FLOW_KEYS, {{Value::text("x"), deep}, {Value::text("y"), large}})))),
              "ok");
    Value doc = doc_of(flow_with(FLOW_KEYS));
    // Inserted at the front of the document map, the deep value is one level shallower than under
    // a flow key, so one more array than the flow-key limit still fits.
    doc.as_map().emplace(doc.as_map().begin(), Value::text("x"),
                         deep_arrays(MAX_UNKNOWN_DEPTH + 1));
    EXPECT_EQ(load_error(file_of(doc)), "ok");
    // One level more than the reader allows fails as the reader fails, even after the flow was
    // read, and even under a stamp of another major version.
    for (std::string_view stamp : {"1.4", "2.0"}) {
        // Under the flow map the extra level breaks the depth limit; under "2.0" the depth failure
        // still wins over the version mismatch.
        Value too_deep = doc_of(
            flow_with(FLOW_KEYS, {{Value::text("x"), deep_arrays(MAX_UNKNOWN_DEPTH + 1)}}), stamp);
        EXPECT_EQ(load_error(file_of(too_deep)), decode_message("RecursionLimitExceeded")) << stamp;
    }
    // Text that is not UTF-8 under an unknown key after the flow, reported at its offset.
    Bytes bad_text = file_of(map_of({{Value::text("ir"), Value::text("1.4")},
                                     {Value::text("flow"), cbor_form(test::reference_flow())},
                                     {Value::text("z"), Value::text("ab")}}));
    // The last byte of the file is the last byte of the "ab" text under "z", so it becomes 0xFF
    // and the text stops being UTF-8.
    bad_text[bad_text.size() - 1] = 0xFF;
    EXPECT_EQ(load_error(bad_text),
              decode_message("Semantic(Some(" + std::to_string(bad_text.size() - 13) +
                             "), \"invalid utf-8 in text string\")"));
}

TEST(NodeAtATime, ReaderFailuresAnywhereOutrankWhatWasFoundBefore) {
    // The rich flow has enough nodes for cuts to land inside them as well as elsewhere.
    Bytes whole = encode_container(test::rich_flow()).value();
    // Cut inside the nodes (and everywhere else after the stamp): the end of input is the failure.
    for (std::size_t cut = 20; cut < whole.size(); cut += 7)
        EXPECT_EQ(
            load_error(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut))),
            EOF_TEXT)
            << cut;
    // A node that does not read, then a cut: the cut is the failure, under every stamp.
    for (std::string_view stamp : {"1.4", "1.9", "2.0", "x"}) {
        Bytes file = file_of(with_unknown_kind(stamp));
        // Dropping the last 3 bytes cuts the document after the unknown kind, so the bad kind is
        // seen first, yet the end of input is what is reported, even under the non-version stamp
        // "x".
        file.erase(file.end() - 3, file.end());
        EXPECT_EQ(load_error(file), EOF_TEXT) << stamp;
    }
    // No stamp at all, then a cut inside the flow.
    Bytes unstamped = file_of(map_of({{Value::text("flow"), cbor_form(test::reference_flow())}}));
    // Without a stamp, the missing stamp is not reported; the cut inside the flow is.
    unstamped.pop_back();
    EXPECT_EQ(load_error(unstamped), EOF_TEXT);
}

TEST(NodeAtATime, NewerMinorWhereverTheStampStands) {
    const std::string newer =
        "this flow was written against IR 1.9 and uses something this build (IR 1.4) does not "
        "know how to read: " +
        UNKNOWN_KIND;
    Value unknown_first = with_unknown_kind("1.9");
    // With the flow ahead of the stamp, the reader must hold on to the flow's failure until it has
    // read the stamp and seen 1.9.
    std::swap(unknown_first.as_map()[0], unknown_first.as_map()[1]); // the flow ahead of the stamp
    EXPECT_EQ(load_error(file_of(unknown_first)), newer);
    EXPECT_EQ(load_error(file_of(with_unknown_kind("1.9"))), newer);
    // A second stamp after a failing flow: the first stamp decides, the flow's failure comes
    // first, and its value is not the "ir" field's to read.
    Value twice = with_unknown_kind("1.9");
    // The second "ir" after the failing flow would be a duplicate field, but the first stamp has
    // already made the error the newer-minor one wrapping the flow's failure.
    twice.as_map().emplace_back(Value::text("ir"), Value::text("1.4"));
    EXPECT_EQ(load_error(file_of(twice)), newer);
    // A tagged "ir" key is the document's `ir` field but not the stamp.
    Value tagged_first = map_of({{Value::tag(1, Value::text("ir")), Value::text("1.4")},
                                 {Value::text("ir"), Value::text("1.9")},
                                 {Value::text("flow"), cbor_form(test::reference_flow())}});
    EXPECT_EQ(load_error(file_of(tagged_first)),
              "this flow was written against IR 1.9 and uses something this build (IR 1.4) does "
              "not know how to read: " +
                  decode_message("Custom(\"duplicate field `ir`\")"));
}

TEST(IrVersion, ParseAndText) {
    // `parse` accepts "major.minor" with ASCII digits, leading zeros and one leading plus per
    // part.
    EXPECT_EQ(IrVersion::parse("1.4").value(), (IrVersion{1, 4}));
    EXPECT_EQ(IrVersion::parse("0001.+00004").value(), (IrVersion{1, 4}));
    // Each part can go up to 65535; the "1.65536" stamp case shows that one more is refused.
    EXPECT_EQ(IrVersion::parse("65535.65535").value(), (IrVersion{65535, 65535}));
    // On failure the error holds the input text, unchanged.
    EXPECT_EQ(IrVersion::parse("1.4 ").error(), "1.4 ");
    EXPECT_EQ(IrVersion::parse("++1.4").error(), "++1.4");
    // Only ASCII digits count; this Arabic-Indic digit four is refused.
    EXPECT_EQ(IrVersion::parse("1.\xd9\xa4").error(), "1.\xd9\xa4"); // a non-ASCII digit
    EXPECT_EQ(IR_VERSION.fmt(), "1.4");
    // Text that is not a version gives its own message, while a non-text value fails with the type
    // message.
    EXPECT_EQ(IrVersion::from_cbor(Value::text("x")).error().message(),
              "expected an IR version as `major.minor`, found \"x\"");
    EXPECT_EQ(IrVersion::from_cbor(Value::integer(1)).error().message(),
              "invalid type: integer `1`, expected str");
}

TEST(Document, NewerMinorErrorCarriesBothVersions) {
    // Decodes only the document, without a header, to reach the structured error.
    auto loaded = decode_document(cbor::encode_canonical(with_unknown_kind("1.9")).value());
    ASSERT_FALSE(loaded);
    // `std::get` throws if the error holds another alternative, so this also checks the variant.
    const auto &newer = std::get<DocumentError::NewerMinor>(loaded.error().value);
    EXPECT_EQ(newer.file, (IrVersion{1, 9}));
    EXPECT_EQ(newer.build, IR_VERSION);
}

} // namespace
} // namespace qm
