// tests/grant/trie_test.cpp: pattern tries, their match preferences and the disjointness decision.
#include "grant/trie.h"
#include "tests/support/grants.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::atom;

GrantSet set(const std::vector<std::string> &texts) {
    return testing::collected(texts);
}

struct DisjointCase {
    std::vector<std::string> left;
    std::vector<std::string> right;
    std::string answer; // the debug form of the decision
};

void PrintTo(const DisjointCase &c, std::ostream *out) {
    *out << debug(set(c.left)) << " | " << debug(set(c.right));
}

class DecideTest : public ::testing::TestWithParam<DisjointCase> {};

TEST_P(DecideTest, AnswerAndWitness) {
    const DisjointCase &c = GetParam();
    EXPECT_EQ(debug(decide_disjointness(set(c.left), set(c.right))), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecideTest,
    ::testing::Values(
        DisjointCase{{"fs:write:/out/**"},
                     {"fs:read:/out/a.txt"},
                     "Overlap(Witness { left: fs:write:/out/**, right: fs:read:/out/a.txt, "
                     "conflict: LeftWritesRightReads })"},
        DisjointCase{{"fs:read:/a/**"}, {"fs:read:/a/**", "fs:list:/a"}, "Disjoint"},
        DisjointCase{{"fs:write:/a/*"},
                     {"fs:delete:/a/b"},
                     "Overlap(Witness { left: fs:write:/a/*, right: fs:delete:/a/b, conflict: "
                     "BothWrite })"},
        DisjointCase{{"fs:write:/a"}, {"net:post:/a"}, "Disjoint"},
        DisjointCase{{"fs:write:/a/b"},
                     {"fs:read:/a/b", "fs:write:/a/b"},
                     "Overlap(Witness { left: fs:write:/a/b, right: fs:read:/a/b, conflict: "
                     "LeftWritesRightReads })"},
        DisjointCase{{"fs:read:/a/b"},
                     {"fs:write:/a/*"},
                     "Overlap(Witness { left: fs:read:/a/b, right: fs:write:/a/*, conflict: "
                     "LeftReadsRightWrites })"},
        DisjointCase{{"time:set"},
                     {"time:now"},
                     "Overlap(Witness { left: time:set, right: time:now, conflict: "
                     "LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/out/{run}"},
                     {"fs:read:/src/**"},
                     "Undecidable(Witness { left: fs:write:/out/{run}, right: fs:read:/src/**, "
                     "conflict: LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/c"},
                     {"fs:read:/a/b", "fs:read:/x/{id}"},
                     "Undecidable(Witness { left: fs:write:/c, right: fs:read:/x/{id}, "
                     "conflict: LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/a/{run}", "fs:write:/b"},
                     {"fs:read:/b"},
                     "Overlap(Witness { left: fs:write:/b, right: fs:read:/b, conflict: "
                     "LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/a/x"},
                     {"fs:read:/a/*", "fs:read:/a/x"},
                     "Overlap(Witness { left: fs:write:/a/x, right: fs:read:/a/x, conflict: "
                     "LeftWritesRightReads })"},
        DisjointCase{{}, {"fs:write:/a"}, "Disjoint"},
        DisjointCase{{"fs:write:/a"}, {}, "Disjoint"},
        DisjointCase{{"fs:read:/a"}, {"fs:read:/a/{x}", "fs:stat:/a"}, "Disjoint"},
        // Preferences: a final "**" before going deeper, literal children in byte order before
        // the star child, and the first atom under the node for a query "**".
        DisjointCase{{"fs:write:/a/!"},
                     {"fs:read:/a/!", "fs:read:/a/**"},
                     "Overlap(Witness { left: fs:write:/a/!, right: fs:read:/a/**, conflict: "
                     "LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/a/*"},
                     {"fs:read:/a/*", "fs:read:/a/c", "fs:read:/a/b"},
                     "Overlap(Witness { left: fs:write:/a/*, right: fs:read:/a/b, conflict: "
                     "LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/a/**"},
                     {"fs:read:/a/*", "fs:read:/a/c/d"},
                     "Overlap(Witness { left: fs:write:/a/**, right: fs:read:/a/c/d, "
                     "conflict: LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/a/**"},
                     {"fs:read:/a/c", "fs:read:/a"},
                     "Overlap(Witness { left: fs:write:/a/**, right: fs:read:/a, conflict: "
                     "LeftWritesRightReads })"},
        // Equal undecidable patterns overlap for certain; the left side's order decides.
        DisjointCase{{"fs:write:/x/{id}"},
                     {"fs:read:/a", "fs:read:/x/{id}/"},
                     "Overlap(Witness { left: fs:write:/x/{id}, right: fs:read:/x/{id}/, "
                     "conflict: LeftWritesRightReads })"},
        DisjointCase{{"fs:read:/x/{id}"},
                     {"fs:write:/b", "fs:write:/x/{id}"},
                     "Overlap(Witness { left: fs:read:/x/{id}, right: fs:write:/x/{id}, "
                     "conflict: LeftReadsRightWrites })"},
        // A write that climbs out of its directory is not called disjoint.
        DisjointCase{{"fs:write:/out/../src/x"},
                     {"fs:read:/src/**"},
                     "Undecidable(Witness { left: fs:write:/out/../src/x, right: "
                     "fs:read:/src/**, conflict: LeftWritesRightReads })"},
        DisjointCase{{"fs:write:/out/x"},
                     {"fs:read:/src/./y", "fs:read:/src/a"},
                     "Undecidable(Witness { left: fs:write:/out/x, right: fs:read:/src/./y, "
                     "conflict: LeftWritesRightReads })"},
        // '*' does not stand for the empty segment that roots a pattern at '/'.
        DisjointCase{
            {"fs:write:*/**", "fs:write:*"}, {"fs:read:/etc/passwd", "fs:read:/"}, "Disjoint"},
        DisjointCase{{"fs:read:/x"},
                     {"fs:write:*/x", "fs:write:**"},
                     "Overlap(Witness { left: fs:read:/x, right: fs:write:**, conflict: "
                     "LeftReadsRightWrites })"},
        DisjointCase{{"fs:write:/a//b"},
                     {"fs:read:/a/b"},
                     "Undecidable(Witness { left: fs:write:/a//b, right: fs:read:/a/b, "
                     "conflict: LeftWritesRightReads })"}));

TEST(PatternTrieTest, InsertBuildsOneTriePerDomain) {
    PatternTrie trie;
    for (const char *text : {"fs:read:/a/*", "fs:write:/a/b", "fs:read:/x/{id}", "fs:read:/a/**",
                             "net:get:api", "time:now"})
        trie.insert(atom(text));
    EXPECT_EQ(debug(trie),
              "PatternTrie { opaque: [2], atoms: [fs:read:/a/*, fs:write:/a/b, fs:read:/x/{id}, "
              "fs:read:/a/**, net:get:api, time:now], roots: {\"fs\": TrieNode { ends: [], "
              "doublestar: [], children: {\"\": TrieNode { ends: [], doublestar: [], children: "
              "{\"a\": TrieNode { ends: [], doublestar: [3], children: {\"b\": TrieNode { ends: "
              "[1], doublestar: [], children: {}, star: None }}, star: Some(TrieNode { ends: [0], "
              "doublestar: [], children: {}, star: None }) }}, star: None }}, star: None }, "
              "\"net\": TrieNode { ends: [], doublestar: [], children: {\"api\": TrieNode { ends: "
              "[4], doublestar: [], children: {}, star: None }}, star: None }, \"time\": "
              "TrieNode { ends: [5], doublestar: [], children: {}, star: None }} }");

    EXPECT_EQ(debug(trie.overlaps(atom("fs:delete:/a/c"))),
              "TrieLookup { found: true, index: 3, undecidable: true }");
    EXPECT_EQ(debug(trie.overlaps(atom("net:post:other"))),
              "TrieLookup { found: false, index: 0, undecidable: false }");
    EXPECT_EQ(trie.overlaps(atom("proc:exec")), TrieLookup{});
    EXPECT_EQ(trie.overlaps(atom("fs:read:/x/{id}/")), (TrieLookup{true, 2, true}));
    EXPECT_EQ(trie.overlaps(atom("fs:read:/x/{other}")), (TrieLookup{false, 0, true}));
    EXPECT_EQ(debug(PatternTrie()), "PatternTrie { opaque: [], atoms: [], roots: {} }");
}

TEST(PatternTrieTest, DeepPatternsNeedNoDeepRecursion) {
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "/d";
    const GrantSet left = set({"fs:write:" + deep});
    const GrantSet right = set({"fs:read:" + deep + "/e", "fs:read:" + deep.substr(0, 200) + "/*"});
    EXPECT_EQ(decide_disjointness(left, right).kind, Disjointness::Kind::Disjoint);
    EXPECT_EQ(decide_disjointness(set({"fs:write:/d/**"}), right).kind,
              Disjointness::Kind::Overlap);
    EXPECT_EQ(GrantSet::from_atoms(right.atoms()).size(), 2u);
    EXPECT_EQ(GrantSet::within(left, right), Coverage::NotCovered);
    PatternTrie trie;
    trie.insert(left.atoms()[0]);
    EXPECT_GT(debug(trie).size(), 100000u * 60);
}

TEST(ConflictTest, Texts) {
    EXPECT_EQ(conflict_text(Conflict::BothWrite), "both branches write it");
    EXPECT_EQ(conflict_text(Conflict::LeftWritesRightReads),
              "the left branch writes what the right branch reads");
    EXPECT_EQ(conflict_text(Conflict::LeftReadsRightWrites),
              "the left branch reads what the right branch writes");
}

} // namespace
} // namespace qm
