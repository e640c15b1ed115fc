// tests/ir/node_test.cpp: the texts users write for profiles, join policies, error classes,
// context sources and grant lists.
#include "ir/node.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(NodeTexts, Profiles) {
    for (auto [text, profile] : {std::pair{"A", Profile::A},
                                 {"a", Profile::A},
                                 {"B", Profile::B},
                                 {"b", Profile::B},
                                 {"C", Profile::C},
                                 {"c", Profile::C}})
        EXPECT_EQ(parse_profile(text), profile) << text;
    EXPECT_EQ(parse_profile("D").error(), "`D` is not a profile; it is A, B, or C");
    EXPECT_EQ(parse_profile("Profile A").error(), "`Profile A` is not a profile; it is A, B, or C");
}

TEST(NodeTexts, JoinPolicies) {
    EXPECT_EQ(parse_join("all"), JoinPolicy::All);
    EXPECT_EQ(parse_join("all_settled"), JoinPolicy::AllSettled);
    EXPECT_EQ(parse_join("first"), JoinPolicy::First);
    EXPECT_EQ(parse_join("All").error(),
              "`All` is not a join policy; it is all, all_settled, or first");
}

TEST(NodeTexts, ErrorClasses) {
    for (std::size_t i = 0; i < std::size(ERROR_CLASS_NAMES); ++i)
        EXPECT_EQ(parse_error_class(ERROR_CLASS_NAMES[i]), static_cast<ErrorClass>(i));
    EXPECT_EQ(parse_error_class("timeout").error(),
              "`timeout` is not an error class; it is one of budget_exceeded, grant_denied, "
              "tool_failure, evidence_rejected, bound_exhausted, any");
}

TEST(NodeTexts, ContextSources) {
    EXPECT_EQ(parse_context_source("prompt"), CtxSource::prompt());
    EXPECT_EQ(parse_context_source("condensate"), CtxSource::condensate());
    EXPECT_EQ(parse_context_source("retrieval"), CtxSource::retrieval());
    EXPECT_EQ(parse_context_source("evidence"), CtxSource::evidence());
    EXPECT_EQ(parse_context_source("Prompt"), CtxSource::other_source("Prompt"));
}

TEST(NodeTexts, GrantLists) {
    const auto atoms = parse_grant_list({"net:get:b", "fs:read:/a", "net:get:b"});
    ASSERT_TRUE(atoms) << atoms.error();
    EXPECT_EQ(*atoms, (AtomSet{GrantAtom("fs", "read", "/a"), GrantAtom("net", "get", "b")}));
    EXPECT_TRUE(parse_grant_list({})->empty());
    // The first bad text fails with the atom parser's own message.
    EXPECT_EQ(parse_grant_list({"fs:read:/a", "oops", ""}).error(),
              GrantAtom::parse("oops").error().message());
}

} // namespace
} // namespace qm
