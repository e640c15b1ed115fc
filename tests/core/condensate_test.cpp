// tests/core/condensate_test.cpp: the condensate's CBOR record and debug forms.
#include "core/condensate.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace qm {
namespace {

using V = cbor::Value;

Digest digest_of(std::uint8_t first) {
    Digest::Bytes b{};
    b[0] = first;
    return Digest(b);
}

Condensate sample() {
    Condensate c;
    c.schema = SchemaId{"mock.output", 1};
    c.payload = Payload::inline_value(V::integer(3));
    c.raw = digest_of(7);
    c.cap = 4096;
    c.lossy = false;
    c.slicer = SlicerId{"mock", 1};
    return c;
}

std::vector<std::uint8_t> canonical(const V &value) {
    return to_canonical_bytes(value).value();
}

TEST(Payload, StoredIsAOneEntryMapOfThirtyTwoBytes) {
    auto form = Payload::stored(digest_of(0xab)).to_cbor();
    ASSERT_EQ(form.as_map().size(), 1u);
    EXPECT_EQ(form.as_map()[0].first, V::text("stored"));
    const V &value = form.as_map()[0].second;
    ASSERT_TRUE(value.is(cbor::Kind::Bytes));
    EXPECT_EQ(value.as_bytes().size(), 32u);
    EXPECT_EQ(value.as_bytes()[0], 0xab);
}

TEST(Payload, InlineKeepsTagsUnchanged) {
    V tagged = V::tag(24, V::bytes({1, 2}));
    auto form = Payload::inline_value(tagged).to_cbor();
    EXPECT_EQ(form, V::map({{V::text("inline"), tagged}}));
    // a1 66 "inline" d8 18 42 01 02
    EXPECT_EQ(canonical(form), testing::from_hex("a1 66 696e6c696e65 d8 18 42 0102"));
}

TEST(SchemaId, VersionZeroIsAnUnsignedInteger) {
    // a2 64 "name" 61 "s" 67 "version" 00
    EXPECT_EQ(canonical((SchemaId{"s", 0}.to_cbor())),
              testing::from_hex("a2 64 6e616d65 61 73 67 76657273696f6e 00"));
    EXPECT_EQ((SlicerId{"s", 0}.to_cbor()), (SchemaId{"s", 0}.to_cbor()));
}

TEST(Condensate, SchemaAndPayloadFormsIgnoreTheOtherFields) {
    Condensate a = sample();
    Condensate b = a;
    b.raw = digest_of(8);
    b.cap = 1;
    b.lossy = true;
    b.slicer = SlicerId{"other", 9};
    EXPECT_EQ(a.schema.to_cbor(), b.schema.to_cbor());
    EXPECT_EQ(a.payload.to_cbor(), b.payload.to_cbor());
    EXPECT_NE(canonical(cbor_form(a)), canonical(cbor_form(b)));
}

TEST(Condensate, RecordHasSixKeysInCanonicalOrder) {
    auto bytes = canonical(cbor_form(sample()));
    auto tree = cbor::decode(bytes).value();
    std::vector<std::string> keys;
    for (const auto &[key, value] : tree.as_map())
        keys.push_back(key.as_text());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"cap", "raw", "lossy", "schema", "slicer", "payload"}));
}

TEST(Condensate, DebugForms) {
    Condensate c = sample();
    EXPECT_EQ(debug(c.schema), "SchemaId { name: \"mock.output\", version: 1 }");
    EXPECT_EQ(debug(c.payload), "Inline(Integer(3))");
    EXPECT_EQ(debug(Payload::stored(digest_of(1))), "Stored(" + debug(digest_of(1)) + ")");
    EXPECT_EQ(debug(c), "Condensate { schema: SchemaId { name: \"mock.output\", version: 1 }, "
                        "payload: Inline(Integer(3)), raw: " +
                            debug(digest_of(7)) +
                            ", cap: 4096, lossy: false, slicer: SlicerId { name: \"mock\", "
                            "version: 1 } }");
    V nested = V::map({{V::text("a"), V::array({V::integer(-2), V::null(), V::boolean(true)})}});
    EXPECT_EQ(debug(nested), "Map([(Text(\"a\"), Array([Integer(-2), Null, Bool(true)]))])");
}

} // namespace
} // namespace qm
