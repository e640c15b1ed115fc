// tests/grant/proof_test.cpp: proofs of containment and disjointness, their errors and messages.
#include "grant/proof.h"
#include "tests/support/grants.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm {
namespace {

GrantSet set(const std::vector<std::string> &texts) {
    return qm::testing::collected(texts);
}

struct ProofCase {
    std::vector<std::string> first;  // child, or left
    std::vector<std::string> second; // parent, or right
    std::string debug;               // empty: the proof holds
    std::string message;
};

void PrintTo(const ProofCase &c, std::ostream *out) {
    *out << debug(set(c.first)) << " / " << debug(set(c.second));
}

void expect_proof(const expected<void, ProofError> &proof, const ProofCase &c) {
    if (c.debug.empty()) {
        EXPECT_TRUE(proof.has_value()) << debug(proof.error());
        return;
    }
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(debug(proof.error()), c.debug);
    EXPECT_EQ(proof.error().message(), c.message);
}

class WithinProofTest : public ::testing::TestWithParam<ProofCase> {};

TEST_P(WithinProofTest, ProveWithin) {
    expect_proof(prove_within(set(GetParam().first), set(GetParam().second)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithinProofTest,
    ::testing::Values(
        ProofCase{{}, {}, "", ""}, ProofCase{{}, {"fs:read:/a"}, "", ""},
        ProofCase{{"fs:read:/src/a.rs"}, {"fs:read:/src/**"}, "", ""},
        ProofCase{{"net:get:api"},
                  {"fs:read:/src/**"},
                  "NotPermitted { atom: net:get:api, parent: {fs:read:/src/**} }",
                  "`net:get:api` is not permitted by the parent grant {fs:read:/src/**}"},
        ProofCase{{"fs:write:/out/{run}", "net:get:api"},
                  {"fs:write:/out/**"},
                  "NotPermitted { atom: net:get:api, parent: {fs:write:/out/**} }",
                  "`net:get:api` is not permitted by the parent grant {fs:write:/out/**}"},
        ProofCase{{"fs:write:/out/{run}"},
                  {"fs:write:/out/**"},
                  "WithinUndecidable { reason: Template(\"{run}\"), atom: fs:write:/out/{run}, "
                  "parent_atom: fs:write:/out/** }",
                  "cannot prove `fs:write:/out/{run}` is within the parent grant: `{run}` is a "
                  "template, which stays symbolic until the runtime resolves and clamps it"},
        ProofCase{{"fs:write:/a/**"},
                  {"fs:write:/x/*.log"},
                  "WithinUndecidable { reason: GlobWithinSegment(\"*.log\"), atom: "
                  "fs:write:/a/**, parent_atom: fs:write:/x/*.log }",
                  "cannot prove `fs:write:/a/**` is within the parent grant: `*.log` globs "
                  "within a segment; the solver decides whole-segment `*` and trailing `**` "
                  "only"},
        ProofCase{{"fs:write:/out/{run}"}, {"fs:write:/out/{run}"}, "", ""},
        // The first undecided atom and the first parent atom it is undecided against.
        ProofCase{{"fs:write:/a/{x}", "fs:write:/b/{y}"},
                  {"fs:read:/a/**", "fs:write:/a/*.log", "fs:write:/b/**"},
                  "WithinUndecidable { reason: Template(\"{x}\"), atom: fs:write:/a/{x}, "
                  "parent_atom: fs:write:/a/*.log }",
                  "cannot prove `fs:write:/a/{x}` is within the parent grant: `{x}` is a "
                  "template, which stays symbolic until the runtime resolves and clamps it"},
        ProofCase{{"fs:read:/src/../etc/passwd"},
                  {"fs:read:/src/**"},
                  "WithinUndecidable { reason: DotSegment(\"..\"), atom: "
                  "fs:read:/src/../etc/passwd, parent_atom: fs:read:/src/** }",
                  "cannot prove `fs:read:/src/../etc/passwd` is within the parent grant: `..` "
                  "is a dot segment, which names another directory once the path is resolved"}));

class DisjointProofTest : public ::testing::TestWithParam<ProofCase> {};

TEST_P(DisjointProofTest, ProveDisjoint) {
    expect_proof(prove_disjoint(set(GetParam().first), set(GetParam().second)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisjointProofTest,
    ::testing::Values(
        ProofCase{{"fs:write:/a/*"},
                  {"fs:read:/a/b"},
                  "Overlap(Witness { left: fs:write:/a/*, right: fs:read:/a/b, conflict: "
                  "LeftWritesRightReads })",
                  "`fs:write:/a/*` and `fs:read:/a/b` can touch the same resource: the left "
                  "branch writes what the right branch reads"},
        ProofCase{{"fs:write:/c"},
                  {"fs:read:/a/b", "fs:read:/x/{id}"},
                  "DisjointUndecidable { reason: Template(\"{id}\"), witness: Witness { left: "
                  "fs:write:/c, right: fs:read:/x/{id}, conflict: LeftWritesRightReads } }",
                  "cannot prove `fs:write:/c` and `fs:read:/x/{id}` are disjoint: `{id}` is a "
                  "template, which stays symbolic until the runtime resolves and clamps it"},
        ProofCase{{"fs:read:/a/**", "net:get:x"}, {"fs:read:/a/b", "fs:list:/a"}, "", ""},
        ProofCase{{"fs:write:/out/../src/x"},
                  {"fs:read:/src/**"},
                  "DisjointUndecidable { reason: DotSegment(\"..\"), witness: Witness { left: "
                  "fs:write:/out/../src/x, right: fs:read:/src/**, conflict: "
                  "LeftWritesRightReads } }",
                  "cannot prove `fs:write:/out/../src/x` and `fs:read:/src/**` are disjoint: "
                  "`..` is a dot segment, which names another directory once the path is "
                  "resolved"},
        ProofCase{{"fs:delete:/a/b"},
                  {"fs:write:/a//b"},
                  "DisjointUndecidable { reason: EmptySegment, witness: Witness { left: "
                  "fs:delete:/a/b, right: fs:write:/a//b, conflict: BothWrite } }",
                  "cannot prove `fs:delete:/a/b` and `fs:write:/a//b` are disjoint: an empty "
                  "segment appears after the first, which vanishes once the path is resolved"}));

TEST(ProofErrorTest, OwnsCopiesAndStaysSmall) {
    std::optional<ProofError> error;
    {
        const GrantSet parent = set({"fs:read:/src/**"});
        auto proof = prove_within(set({"net:get:api"}), parent);
        ASSERT_FALSE(proof.has_value());
        error = proof.error();
    }
    EXPECT_EQ(error->kind(), ProofError::Kind::NotPermitted);
    EXPECT_EQ(error->message(),
              "`net:get:api` is not permitted by the parent grant {fs:read:/src/**}");
    EXPECT_LE(sizeof(ProofError), 4 * sizeof(void *));
}

} // namespace
} // namespace qm
