// tests/python/condense_test.cpp: condensing a step's output to its context budget.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "python/condense.h"

namespace qm::py {
namespace {

struct CondenseCase {
    const char *name;
    std::string output;
    std::uint32_t budget;
    std::string kept;
    std::uint64_t cap;
    bool lossy;
};

class Condensing : public ::testing::TestWithParam<CondenseCase> {};

TEST_P(Condensing, KeepsAPrefixOfBudgetCharacters) {
    const auto &c = GetParam();
    const auto raw = Digest::of(c.output);
    const auto condensate = condense_output(c.output, c.budget, raw);
    EXPECT_EQ(condensate.payload, Payload::inline_value(cbor::Value::text(c.kept)));
    EXPECT_EQ(condensate.cap, c.cap);
    EXPECT_EQ(condensate.lossy, c.lossy);
    EXPECT_EQ(condensate.raw, raw);
    EXPECT_EQ(condensate.schema, (SchemaId{"quillmarsh.python.v1", 1}));
    EXPECT_EQ(condensate.slicer, (SlicerId{"python", 1}));
}

// "é" is 2 bytes, "中" 3, "😀" 4: the budget counts characters, never bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Condensing,
    ::testing::Values(CondenseCase{"Empty", "", 10, "", 0, false},
                      CondenseCase{"EmptyWithNoBudget", "", 0, "", 0, false},
                      CondenseCase{"NoBudget", "abc", 0, "", 0, true},
                      CondenseCase{"Shorter", "abc", 10, "abc", 3, false},
                      CondenseCase{"Exact", "abcd", 4, "abcd", 4, false},
                      CondenseCase{"OneOver", "abcde", 4, "abcd", 4, true},
                      CondenseCase{"WideCharactersKeptWhole", "é中😀x", 4, "é中😀x", 4, false},
                      CondenseCase{"CutBetweenWideCharacters", "é中😀x", 3, "é中😀", 3, true},
                      CondenseCase{"CutAfterFirstWide", "😀😀", 1, "😀", 1, true},
                      CondenseCase{"LineBreaksCount", "a\nb\n", 3, "a\nb", 3, true},
                      CondenseCase{"IllFormedByteIsOneReplacement",
                                   "a\xff"
                                   "b",
                                   2, "a\xef\xbf\xbd", 2, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Condensing, NoRecordedTextKeepsTheDigestHandedIn) {
    const auto raw = Digest::of(std::string_view("the text that was never recorded"));
    const auto condensate = condense_output("", 100, raw);
    EXPECT_EQ(condensate.raw, raw);
    EXPECT_EQ(condensate.cap, 0u);
    EXPECT_FALSE(condensate.lossy);
    EXPECT_EQ(condense_output("", 100, raw), condensate);
}

} // namespace
} // namespace qm::py
