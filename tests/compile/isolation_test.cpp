// tests/compile/isolation_test.cpp: the isolation tiers of bound tools per name, per node and per
// binding, and the weakest tier taken over every binding.
#include "compile/isolation.h"

#include <gtest/gtest.h>

#include "ir/flow.h"
#include "pass_support.h"

namespace qm {
namespace {

using namespace test;

ToolManifest tiered(std::string name, IsolationTier tier, std::string_view version = "1.0.0") {
    ToolManifest m = tool(std::move(name), {}, version);
    m.isolation = tier;
    return m;
}

IsolationResult isolate(const Flow &f, const Registry &r) {
    return assign_isolation(f, resolved(f, r), r);
}

TEST(Isolation, NodeTakesTheWeakestOfItsTools) {
    const Registry r =
        registry_with({tiered("p", IsolationTier::Subprocess), tiered("w", IsolationTier::Wasm)});
    const Flow f = seq_flow("f", {step_node(ref("model"), {ref("w"), ref("p")}),
                                  step_node(ref("model"), {ref("w")}), step_node(ref("model"))});
    const auto iso = isolate(f, r);
    EXPECT_EQ(iso.tools, (std::map<std::string, IsolationTier>{{"p", IsolationTier::Subprocess},
                                                               {"w", IsolationTier::Wasm}}));
    // The seq (#3) and the step without tools (#2) have no entry; `w` has one entry in `tools`.
    EXPECT_EQ(iso.nodes,
              (NodeMap<IsolationTier>{{0, IsolationTier::Subprocess}, {1, IsolationTier::Wasm}}));
    EXPECT_EQ(weakest_bound_tier(iso), IsolationTier::Subprocess);
    EXPECT_FALSE(pinned_to_a_host(iso));
    EXPECT_FALSE(all_bindings_virtualising(iso));
}

TEST(Isolation, TwoVersionsOfOneTool) {
    const Registry r = registry_with({tiered("t", IsolationTier::InProcess, "1.0.0"),
                                      tiered("t", IsolationTier::Wasm, "2.0.0")});
    // The earlier node binds the in-process version, the later one the wasm version.
    const Flow f = seq_flow("f", {step_node(ref("model"), {ref("t", "=1.0.0")}),
                                  step_node(ref("model"), {ref("t", "=2.0.0")})});
    const auto iso = isolate(f, r);
    EXPECT_EQ(iso.nodes.at(0), IsolationTier::InProcess);
    EXPECT_EQ(iso.nodes.at(1), IsolationTier::Wasm);
    // The by-name map keeps the later binding, as written...
    EXPECT_EQ(iso.tools, (std::map<std::string, IsolationTier>{{"t", IsolationTier::Wasm}}));
    // ...while the weakest tier is taken over every binding.
    EXPECT_EQ(iso.bindings.at("t"),
              (std::vector<std::pair<Version, IsolationTier>>{
                  {ver("1.0.0"), IsolationTier::InProcess}, {ver("2.0.0"), IsolationTier::Wasm}}));
    EXPECT_EQ(weakest_bound_tier(iso), IsolationTier::InProcess);
    EXPECT_TRUE(pinned_to_a_host(iso));
}

TEST(Isolation, NoToolsNoTiers) {
    const Flow f = seq_flow("f", {step_node(ref("model")), step_node(ref("model"))});
    const auto iso = isolate(f, registry_with({}));
    EXPECT_EQ(iso, IsolationResult{});
    EXPECT_EQ(weakest_bound_tier(iso), std::nullopt);
    EXPECT_TRUE(all_bindings_virtualising(iso));
    EXPECT_FALSE(pinned_to_a_host(iso));
}

TEST(Isolation, DescribeTier) {
    EXPECT_EQ(describe_tier("fetch", IsolationTier::Subprocess), "`fetch` runs process");
    EXPECT_EQ(describe_tier("x", IsolationTier::InProcess), "`x` runs inproc");
}

} // namespace
} // namespace qm
