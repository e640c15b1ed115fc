// tests/ir/node_map_test.cpp: `NodeMap` behaves as an ordered std::map under every operation,
// whatever order the ids come in, including ids far beyond its index.
#include "ir/node_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/rng.h"

namespace qm {
namespace {

void expect_same(const NodeMap<std::string> &ours, const std::map<NodeId, std::string> &model) {
    ASSERT_EQ(ours.size(), model.size());
    std::vector<std::pair<NodeId, std::string>> walked(ours.begin(), ours.end());
    std::vector<std::pair<NodeId, std::string>> expected(model.begin(), model.end());
    EXPECT_EQ(walked, expected);
}

// Random operations against std::map: appends in arena order (the common case), inserts below
// the last id, ids far outside the index, assignment, erase and look-ups of absent ids.
TEST(NodeMap, MatchesAnOrderedMap) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        testing::Rng rng{seed};
        NodeMap<std::string> ours;
        std::map<NodeId, std::string> model;
        NodeId next = 0;
        for (int i = 0; i < 3000; ++i) {
            NodeId id;
            const auto pick = rng.below(100);
            if (pick < 50)
                id = next++;
            else if (pick < 80)
                id = static_cast<NodeId>(rng.below(next + 10));
            else if (pick < 85)
                id = static_cast<NodeId>(4'000'000'000U - rng.below(1000));
            else
                id = static_cast<NodeId>(rng.below(20'000));
            const std::string value = std::to_string(i);
            switch (rng.below(6)) {
            case 0:
                ASSERT_EQ(ours.emplace(id, value).second, model.emplace(id, value).second);
                break;
            case 1:
                ASSERT_EQ(ours.insert_or_assign(id, value).second,
                          model.insert_or_assign(id, value).second);
                break;
            case 2:
                ours[id] += value;
                model[id] += value;
                break;
            case 3:
                ASSERT_EQ(ours.erase(id), model.erase(id));
                break;
            default: {
                const auto it = ours.find(id);
                const auto mit = model.find(id);
                ASSERT_EQ(it == ours.end(), mit == model.end()) << id;
                if (mit != model.end()) {
                    EXPECT_EQ(it->first, id);
                    EXPECT_EQ(it->second, mit->second);
                    EXPECT_EQ(ours.at(id), mit->second);
                } else {
                    EXPECT_THROW((void)ours.at(id), std::out_of_range);
                }
                EXPECT_EQ(ours.contains(id), model.contains(id));
            }
            }
        }
        expect_same(ours, model);
        NodeMap<std::string> copy = ours;
        EXPECT_EQ(copy, ours);
        copy.erase(copy.begin()->first);
        EXPECT_FALSE(copy == ours);
    }
}

// A preorder walk fills a map from the root's large id downwards; every insert lands at its
// place in constant time, and the walk still comes out ascending.
TEST(NodeMap, FilledInDescendingOrderWalksAscending) {
    NodeMap<std::string> ours;
    std::map<NodeId, std::string> model;
    for (NodeId id = 50'000; id-- > 0;) {
        if (id % 3 == 0)
            continue;
        ours.emplace(id, std::to_string(id));
        model.emplace(id, std::to_string(id));
    }
    expect_same(ours, model);
    EXPECT_EQ(ours.find(3), ours.end());
    EXPECT_EQ(ours.find(4)->second, "4");
}

TEST(NodeMap, ListsItsEntriesByIdWhateverTheOrderGiven) {
    NodeMap<int> map{{7, 70}, {2, 20}, {5, 50}, {2, 21}};
    std::vector<std::pair<NodeId, int>> walked(map.begin(), map.end());
    EXPECT_EQ(walked, (std::vector<std::pair<NodeId, int>>{{2, 20}, {5, 50}, {7, 70}}));
    EXPECT_EQ(map.count(5), 1u);
    EXPECT_EQ(map.count(6), 0u);
}

} // namespace
} // namespace qm
