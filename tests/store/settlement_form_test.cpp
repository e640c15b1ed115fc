// tests/store/settlement_form_test.cpp: a settlement as a store keeps it, written directly, is
// byte for byte what the JSON library and the CBOR tree canonicalizer make of the same object,
// so that stores written before and after read and verify alike; and its entry as kept, with
// its place and log head, is the canonical form of the same map with those added.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/cbor.h"
#include "store/ledger_store.h"

namespace qm {
namespace {

using nlohmann::json;

json allowance_tree(const Allowance &allowance) {
    static constexpr const char *KEYS[] = {"tokens", "usd", "wall", "calls"};
    json out = json::object();
    for (std::size_t i = 0; i < allowance.amounts.size(); ++i)
        if (allowance.amounts[i])
            out[KEYS[i]] = *allowance.amounts[i];
    return out;
}

cbor::Value cbor_tree(const json &value) {
    if (value.is_object()) {
        cbor::Map map;
        for (const auto &[key, item] : value.items())
            map.emplace_back(cbor::Value::text(key), cbor_tree(item));
        return cbor::Value::map(std::move(map));
    }
    if (value.is_string())
        return cbor::Value::text(value.get<std::string>());
    return cbor::Value::integer(value.get<std::uint64_t>());
}

TEST(SettlementForm, IsTheJsonTreesAndItsCanonicalCbor) {
    // Amounts on both sides of each width CBOR's heads change at.
    const std::vector<std::uint64_t> amounts = {
        0,          23,
        24,         255,
        256,        65535,
        65536,      4294967295ull,
        1ull << 32, std::numeric_limits<std::uint64_t>::max()};
    for (unsigned pattern = 0; pattern < 16 * 3; ++pattern) {
        Settlement s;
        s.owner = StepId(Digest::of("step " + std::to_string(pattern)));
        for (std::size_t d = 0; d < 4; ++d) {
            // Each dimension present or not in `reserved` by the pattern's bits; `actual` and
            // `returned` shifted, so that every mix of held amounts comes up.
            const auto pick = [&](unsigned bits, std::size_t salt) -> std::optional<std::uint64_t> {
                if ((bits >> d & 1) == 0)
                    return std::nullopt;
                return amounts[(pattern + d * 3 + salt) % amounts.size()];
            };
            s.reserved.amounts[d] = pick(pattern % 16, 0);
            s.actual.amounts[d] = pick((pattern + 5) % 16, 1);
            s.returned.amounts[d] = pick(pattern / 16 == 2 ? 0 : (pattern * 7) % 16, 2);
        }
        const json tree = {{"owner", to_string(s.owner)},
                           {"reserved", allowance_tree(s.reserved)},
                           {"actual", allowance_tree(s.actual)},
                           {"returned", allowance_tree(s.returned)}};
        EXPECT_EQ(settlement_detail(s), tree.dump()) << pattern;
        auto sorted = cbor::canonicalize(cbor_tree(tree));
        ASSERT_TRUE(sorted.has_value());
        auto bytes = cbor::encode_canonical(*sorted);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(settlement_bytes(s), *bytes) << pattern;
        // As kept, with its place and the log head before it.
        const Digest prev = Digest::of("head " + std::to_string(pattern));
        cbor::Value chained = cbor_tree(tree);
        chained.as_map().emplace_back(cbor::Value::text("pos"),
                                      cbor::Value::integer(amounts[pattern % amounts.size()]));
        chained.as_map().emplace_back(
            cbor::Value::text("prev"),
            cbor::Value::bytes(cbor::Bytes(prev.bytes().begin(), prev.bytes().end())));
        auto entry = cbor::encode_canonical(*cbor::canonicalize(std::move(chained)));
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(settlement_entry_bytes(s, amounts[pattern % amounts.size()], prev), *entry)
            << pattern;
    }
}

} // namespace
} // namespace qm
