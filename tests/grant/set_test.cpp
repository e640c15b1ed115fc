// tests/grant/set_test.cpp: normal form, union, meet, containment, debug and CBOR forms of sets.
#include "grant/set.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cbor.h"
#include "tests/support/grants.h"

namespace qm {
namespace {

using testing::atom;

std::vector<GrantAtom> atoms(const std::vector<std::string> &texts) {
    return testing::atom_list(texts);
}

GrantSet set(const std::vector<std::string> &texts) {
    return testing::grants(texts);
}

struct NormalCase {
    std::vector<std::string> in;
    std::string out;
};

class NormalFormTest : public ::testing::TestWithParam<NormalCase> {};

TEST_P(NormalFormTest, FromAtoms) {
    EXPECT_EQ(debug(GrantSet::from_atoms(atoms(GetParam().in))), GetParam().out);
    auto reversed = GetParam().in;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(debug(GrantSet::from_atoms(atoms(reversed))), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalFormTest,
    ::testing::Values(
        NormalCase{{}, "{}"}, NormalCase{{"fs:read:/a/**", "fs:read:/a/b"}, "{fs:read:/a/**}"},
        NormalCase{{"fs:read:/a/**", "fs:write:/a/b"}, "{fs:read:/a/**, fs:write:/a/b}"},
        NormalCase{{"fs:read:/a", "fs:read:/a/"}, "{fs:read:/a}"},
        NormalCase{{"fs:read:**", "fs:read"}, "{fs:read:**}"},
        NormalCase{{"fs:read:*", "fs:read:a"}, "{fs:read:*}"},
        NormalCase{{"fs:read:*", "fs:read:a/b"}, "{fs:read:*, fs:read:a/b}"},
        NormalCase{{"fs:read:/x/{id}", "fs:read:/x/**"}, "{fs:read:/x/**, fs:read:/x/{id}}"},
        NormalCase{{"fs:read:/x/{id}/", "fs:read:/x/{id}"}, "{fs:read:/x/{id}}"},
        NormalCase{{"fs:read:/a", "fs:read:/a", "net:get:api"}, "{fs:read:/a, net:get:api}"},
        NormalCase{{"fs:read:/src/**", "fs:read:/src/../etc"},
                   "{fs:read:/src/**, fs:read:/src/../etc}"}));

TEST(GrantSetTest, UnionAndMeet) {
    EXPECT_EQ(debug(GrantSet::union_(set({"fs:read:/src/**"}),
                                     set({"fs:read:/src/main.rs", "net:get:api"}))),
              "{fs:read:/src/**, net:get:api}");
    EXPECT_EQ(debug(GrantSet::meet(set({"fs:read:/src/**"}),
                                   set({"fs:read:/src/main.rs", "fs:write:/src/**"}))),
              "{fs:read:/src/main.rs}");
    EXPECT_EQ(debug(GrantSet::meet(set({"fs:read:/a/*"}), set({"fs:read:/*/b"}))),
              "{fs:read:/a/b}");
    EXPECT_EQ(debug(GrantSet::meet(set({"fs:read:/a/*"}), set({"fs:read:/b/*"}))), "{}");
    EXPECT_EQ(debug(GrantSet::meet(set({"fs:write:/out/{run}"}), set({"fs:write:/out/{run}"}))),
              "{fs:write:/out/{run}}");
    EXPECT_EQ(debug(GrantSet::meet(set({"fs:write:/out/{run}"}), set({"fs:write:/out/**"}))), "{}");
    EXPECT_EQ(
        debug(GrantSet::meet(set({"fs:write:/src/**"}), set({"fs:write:/src/../etc/passwd"}))),
        "{}");
    // Meets are reduced to normal form.
    EXPECT_EQ(debug(GrantSet::meet(set({"fs:read:/a/**", "fs:read:/*/b"}),
                                   set({"fs:read:/a/b", "fs:read:/a/*"}))),
              "{fs:read:/a/*}");
}

struct WithinCase {
    std::vector<std::string> child;
    std::vector<std::string> parent;
    Coverage coverage;
};

void PrintTo(const WithinCase &c, std::ostream *out) {
    *out << debug(GrantSet::collect(atoms(c.child))) << " within "
         << debug(GrantSet::collect(atoms(c.parent)));
}

class WithinTest : public ::testing::TestWithParam<WithinCase> {};

TEST_P(WithinTest, Coverage) {
    const WithinCase &c = GetParam();
    EXPECT_EQ(debug(GrantSet::within(GrantSet::collect(atoms(c.child)),
                                     GrantSet::collect(atoms(c.parent)))),
              debug(c.coverage));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithinTest,
    ::testing::Values(
        WithinCase{{}, {}, Coverage::Covered}, WithinCase{{"fs:read:/a"}, {}, Coverage::NotCovered},
        WithinCase{{"fs:write:/out/{run}"}, {"fs:write:/out/{run}"}, Coverage::Covered},
        WithinCase{{"fs:write:/out/{run}"}, {"fs:write:/out/**"}, Coverage::Undecidable},
        WithinCase{
            {"fs:write:/out/{run}", "net:get:api"}, {"fs:write:/out/**"}, Coverage::NotCovered},
        WithinCase{{"fs:read:/a/b"}, {"fs:read:/a/*"}, Coverage::Covered},
        WithinCase{{"fs:read:/a/b"}, {"fs:read:/a"}, Coverage::NotCovered},
        WithinCase{{"fs:read:/a"}, {"fs:read:/a/**"}, Coverage::Covered},
        WithinCase{{"fs:read:/a"}, {"fs:write:/a/**"}, Coverage::NotCovered},
        WithinCase{{"fs:read:/a"}, {"fs:read:/x/{id}", "fs:read:/a"}, Coverage::Covered},
        WithinCase{{"fs:read:/a"}, {"fs:read:/x/{id}", "fs:read:/b"}, Coverage::Undecidable},
        // Fail closed: a path that climbs out of the granted tree is not decided.
        WithinCase{{"fs:read:/src/../etc/passwd"}, {"fs:read:/src/**"}, Coverage::Undecidable},
        WithinCase{{"fs:read:/src/./x"}, {"fs:read:**"}, Coverage::Undecidable},
        WithinCase{{"fs:read:/src//x"}, {"fs:read:/src/*/x"}, Coverage::Undecidable},
        WithinCase{{"fs:read:/src/../x"}, {"fs:read:/src/../x"}, Coverage::Covered},
        WithinCase{{"fs:write:/etc/passwd"}, {"fs:write:*/**"}, Coverage::NotCovered}));

TEST(GrantSetTest, CollectSortsAndDropsDuplicatesOnly) {
    const GrantSet s = GrantSet::collect(atoms({"fs:read:/a/b", "fs:read:/a/**", "fs:read:/a/b"}));
    EXPECT_EQ(debug(s), "{fs:read:/a/**, fs:read:/a/b}");
    EXPECT_TRUE(s.contains(atom("fs:read:/a/b")));
    EXPECT_FALSE(s.contains(atom("fs:read:/a")));
}

TEST(GrantSetTest, ContainsAllComparesAtomsNotCoverage) {
    const GrantSet s = GrantSet::collect(atoms({"fs:read:/a/**", "fs:read:/a/b", "net:get:api"}));
    EXPECT_TRUE(s.contains_all(GrantSet()));
    EXPECT_TRUE(s.contains_all(s));
    EXPECT_TRUE(s.contains_all(GrantSet::collect(atoms({"fs:read:/a/b", "net:get:api"}))));
    // Covered by fs:read:/a/** but not one of the set's atoms.
    EXPECT_FALSE(s.contains_all(GrantSet::collect(atoms({"fs:read:/a/c"}))));
    EXPECT_FALSE(GrantSet::collect(atoms({"net:get:api"})).contains_all(s));
}

TEST(GrantSetTest, CborArrayInSetOrder) {
    const GrantSet s = set({"net:get:api", "fs:read:/src/**"});
    const cbor::Value value = s.to_cbor();
    ASSERT_TRUE(value.is(cbor::Kind::Array));
    ASSERT_EQ(value.as_array().size(), 2u);
    EXPECT_EQ(value.as_array()[0], atom("fs:read:/src/**").to_cbor());
    EXPECT_EQ(value.as_array()[1], atom("net:get:api").to_cbor());
    EXPECT_EQ(cbor_form(GrantSet()), cbor::Value::array());

    auto bytes = to_canonical_bytes(set({"time:now"}));
    ASSERT_TRUE(bytes.has_value());
    // [{"action": "now", "domain": "time", "resource": ""}]
    const cbor::Bytes expected{0x81, 0xa3, 0x66, 'a', 'c', 't', 'i', 'o', 'n',  0x63, 'n', 'o',
                               'w',  0x66, 'd',  'o', 'm', 'a', 'i', 'n', 0x64, 't',  'i', 'm',
                               'e',  0x68, 'r',  'e', 's', 'o', 'u', 'r', 'c',  'e',  0x60};
    EXPECT_EQ(*bytes, expected);
    auto empty = to_canonical_bytes(GrantSet());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, cbor::Bytes{0x80});
}

} // namespace
} // namespace qm
