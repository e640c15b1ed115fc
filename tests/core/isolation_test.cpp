// tests/core/isolation_test.cpp: isolation records, their texts and canonical bytes.
#include "core/isolation.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A short text item (under 24 bytes) as CBOR writes it.
Bytes txt(std::string_view s) {
    Bytes out(s.size() + 1);
    out[0] = static_cast<std::uint8_t>(0x60 + s.size());
    std::copy(s.begin(), s.end(), out.begin() + 1);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes canonical(const Isolation &isolation) {
    auto bytes = to_canonical_bytes(isolation);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(Bytes{});
}

Bytes all_none_confinement() {
    return cat({{0xa5},
                txt("secret"),
                txt("none"),
                txt("network"),
                txt("none"),
                txt("process"),
                txt("none"),
                txt("filesystem"),
                txt("none"),
                txt("environment"),
                txt("none")});
}

TEST(Isolation, WithoutWorkerIsATwoEntryMap) {
    Isolation isolation;
    EXPECT_EQ(isolation.to_cbor().as_map().size(), 2u);
    EXPECT_EQ(
        canonical(isolation),
        cat({{0xa2}, txt("tier"), txt("in_process"), txt("confinement"), all_none_confinement()}));
}

TEST(Isolation, WorkerComesSecondInCanonicalOrder) {
    Isolation isolation{IsolationTier::MicroVm,
                        {ConfinementMode::Kernel, ConfinementMode::Interposed,
                         ConfinementMode::None, ConfinementMode::None, ConfinementMode::Kernel},
                        Worker{std::uint64_t{1} << 32, 5}};
    EXPECT_EQ(isolation.to_cbor().as_map().size(), 3u);
    Bytes confinement = cat({{0xa5},
                             txt("secret"),
                             txt("kernel"),
                             txt("network"),
                             txt("interposed"),
                             txt("process"),
                             txt("none"),
                             txt("filesystem"),
                             txt("kernel"),
                             txt("environment"),
                             txt("none")});
    // A generation of 2^32 takes an eight-byte argument.
    Bytes worker =
        cat({{0xa2}, txt("served"), {0x05}, txt("generation"), {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}});
    EXPECT_EQ(canonical(isolation), cat({{0xa3},
                                         txt("tier"),
                                         txt("micro_vm"),
                                         txt("worker"),
                                         worker,
                                         txt("confinement"),
                                         confinement}));
}

TEST(Isolation, SmallGenerationIsOneByte) {
    Isolation isolation{IsolationTier::Subprocess, {}, Worker{23, 0}};
    Bytes worker = cat({{0xa2}, txt("served"), {0x00}, txt("generation"), {0x17}});
    EXPECT_EQ(canonical(isolation), cat({{0xa3},
                                         txt("tier"),
                                         txt("subprocess"),
                                         txt("worker"),
                                         worker,
                                         txt("confinement"),
                                         all_none_confinement()}));
}

struct TierCase {
    IsolationTier tier;
    const char *display;
    const char *cbor;
    const char *debug;
};

class TierTexts : public ::testing::TestWithParam<TierCase> {};

TEST_P(TierTexts, ThreeWrittenForms) {
    const auto &c = GetParam();
    EXPECT_EQ(display_text(c.tier), c.display);
    EXPECT_EQ(to_string(c.tier), c.display);
    EXPECT_EQ(cbor_text(c.tier), c.cbor);
    EXPECT_EQ(debug(c.tier), c.debug);
}

INSTANTIATE_TEST_SUITE_P(
    AllTiers, TierTexts,
    ::testing::Values(TierCase{IsolationTier::InProcess, "inproc", "in_process", "InProcess"},
                      TierCase{IsolationTier::Subprocess, "process", "subprocess", "Subprocess"},
                      TierCase{IsolationTier::Wasm, "wasm", "wasm", "Wasm"},
                      TierCase{IsolationTier::MicroVm, "microvm", "micro_vm", "MicroVm"}));

TEST(IsolationTier, OrderedWeakestFirst) {
    auto weakest = [](std::initializer_list<IsolationTier> tiers) { return std::min(tiers); };
    EXPECT_EQ(weakest({IsolationTier::Wasm, IsolationTier::Subprocess}), IsolationTier::Subprocess);
    EXPECT_EQ(weakest({IsolationTier::MicroVm, IsolationTier::InProcess, IsolationTier::Wasm}),
              IsolationTier::InProcess);
    EXPECT_TRUE(is_virtualising(IsolationTier::Wasm));
    EXPECT_TRUE(is_virtualising(IsolationTier::MicroVm));
    EXPECT_FALSE(is_virtualising(IsolationTier::Subprocess));
}

TEST(Isolation, DebugForms) {
    Isolation none;
    EXPECT_EQ(debug(none), "Isolation { tier: InProcess, confinement: Confinement { filesystem: "
                           "None, network: None, process: None, environment: None, secret: None "
                           "}, worker: None }");
    Isolation some{IsolationTier::Wasm, {ConfinementMode::Kernel}, Worker{3, 4}};
    EXPECT_EQ(debug(some), "Isolation { tier: Wasm, confinement: Confinement { filesystem: "
                           "Kernel, network: None, process: None, environment: None, secret: None "
                           "}, worker: Some(Worker { generation: 3, served: 4 }) }");
}

TEST(IsolationTier, ParsesDisplayTexts) {
    for (IsolationTier tier : {IsolationTier::InProcess, IsolationTier::Subprocess,
                               IsolationTier::Wasm, IsolationTier::MicroVm})
        EXPECT_EQ(parse_isolation(display_text(tier)), tier);
    for (std::string_view text : {"in_process", "Wasm", "", "wasm "})
        EXPECT_EQ(parse_isolation(text).error(),
                  fmt::format("`{}` is not an isolation tier; it is one of inproc, process, wasm, "
                              "microvm",
                              text));
}

} // namespace
} // namespace qm
