// tests/runtime/budget_test.cpp: reservations, charges up the chain, settlement, extreme amounts.
#include "runtime/budget.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace qm {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

StepId owner(std::uint8_t n) {
    Digest::Bytes b{};
    b[0] = n;
    return StepId(Digest(b));
}

Budget tokens(std::uint64_t n) {
    Budget b;
    b.tokens = n;
    return b;
}

Budget usd(std::string_view text) {
    Budget b;
    b.usd = Decimal::parse(text).value();
    return b;
}

CoreError::BudgetExceeded refusal(const expected<void, CoreError> &result) {
    EXPECT_FALSE(result.has_value());
    return std::get<CoreError::BudgetExceeded>(result.error().variant());
}

TEST(BudgetScope, ChildChargesAgainstItsOwnLimitAndRecordsInTheRoot) {
    auto root = BudgetScope::root(owner(1), tokens(1000));
    auto child = BudgetScope::reserve(root, owner(2), tokens(400)).value();
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 600u);
    ASSERT_TRUE(child->charge(Dimension::Tokens, 400));
    EXPECT_EQ(child->snapshot()[Dimension::Tokens], 0u);
    auto over = refusal(child->charge(Dimension::Tokens, 1));
    EXPECT_EQ(over.step, owner(2));
    EXPECT_EQ(over.dimension, "tokens");
    EXPECT_EQ(over.used, 401u);
    EXPECT_EQ(over.reserved, 400u);
    // The refused token was spent all the same: the root records it too, and keeps the child's
    // share of its remaining (the child's own limit is what refused it).
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 600u);
    EXPECT_EQ(child->settle().actual[Dimension::Tokens], 401u);
    EXPECT_EQ(root->settle().actual[Dimension::Tokens], 401u);
}

TEST(BudgetScope, RefusedReservationNamesTheParentAndChangesNothing) {
    auto root = BudgetScope::root(owner(1), tokens(1000));
    auto first = BudgetScope::reserve(root, owner(2), tokens(400)).value();
    auto second = BudgetScope::reserve(root, owner(3), tokens(700));
    ASSERT_FALSE(second);
    const auto &e = std::get<CoreError::BudgetExceeded>(second.error().variant());
    EXPECT_EQ(e.step, owner(1));
    EXPECT_EQ(e.used, 700u);
    EXPECT_EQ(e.reserved, 600u);
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 600u);
}

TEST(BudgetScope, UnlimitedChildIsCheckedAgainstTheNearestLimit) {
    auto root = BudgetScope::root(owner(1), tokens(100));
    auto middle = BudgetScope::reserve(root, owner(2), Budget{}).value();
    auto leaf = BudgetScope::reserve(middle, owner(3), Budget{}).value();
    ASSERT_TRUE(leaf->charge(Dimension::Tokens, 60));
    auto over = refusal(leaf->charge(Dimension::Tokens, 41));
    EXPECT_EQ(over.step, owner(1));
    EXPECT_EQ(over.used, 101u);
    EXPECT_EQ(over.reserved, 100u);
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 0u);
    // Every scope the charges passed recorded them.
    EXPECT_EQ(leaf->settle().actual[Dimension::Tokens], 101u);
    EXPECT_EQ(middle->settle().actual[Dimension::Tokens], 101u);
}

// What a step may still spend is what the scope that would be charged has left: the nearest
// one limiting each dimension, whose limit already came out of the scopes above it.
TEST(BudgetScope, AvailableIsWhatTheNearestLimitingScopeHasLeft) {
    Budget both = tokens(1000);
    both.usd = Decimal::parse("0.5").value();
    auto root = BudgetScope::root(owner(1), both);
    auto middle = BudgetScope::reserve(root, owner(2), tokens(900)).value();
    auto leaf = BudgetScope::reserve(middle, owner(3), Budget{}).value();
    ASSERT_TRUE(leaf->charge(Dimension::Tokens, 150));
    const Allowance left = leaf->available();
    EXPECT_EQ(left[Dimension::Tokens], 750u);  // the middle's, not the root's 100
    EXPECT_EQ(left[Dimension::Usd], 500'000u); // the root limits dollars alone
    EXPECT_EQ(left[Dimension::Wall], std::nullopt);
    EXPECT_EQ(left[Dimension::Calls], std::nullopt);
    EXPECT_EQ(BudgetScope::root(owner(4), Budget{})->available(), Allowance{});
}

TEST(BudgetScope, UnlimitedDimensionIsRecordedEverywhereAndNeverRefused) {
    auto root = BudgetScope::root(owner(1), Budget{});
    auto child = BudgetScope::reserve(root, owner(2), Budget{}).value();
    ASSERT_TRUE(child->charge(Dimension::Calls, MAX));
    ASSERT_TRUE(child->charge(Dimension::Calls, MAX)); // saturates, never wraps
    EXPECT_EQ(child->settle().actual[Dimension::Calls], MAX);
    EXPECT_EQ(root->settle().actual[Dimension::Calls], MAX);
}

TEST(BudgetScope, SettleReturnsTheRemainderOnce) {
    auto root = BudgetScope::root(owner(1), tokens(1000));
    auto child = BudgetScope::reserve(root, owner(2), tokens(400)).value();
    ASSERT_TRUE(child->charge(Dimension::Tokens, 150));
    auto first = child->settle();
    EXPECT_EQ(first.owner, owner(2));
    EXPECT_EQ(first.reserved[Dimension::Tokens], 400u);
    EXPECT_EQ(first.actual[Dimension::Tokens], 150u);
    EXPECT_EQ(first.returned[Dimension::Tokens], 250u);
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 850u);
    auto second = child->settle();
    EXPECT_EQ(second.returned, Allowance{});
    EXPECT_EQ(second.actual, first.actual);
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 850u);
    // A settled scope's charges pass through to its parent's limit.
    ASSERT_TRUE(child->charge(Dimension::Tokens, 850));
    EXPECT_FALSE(child->charge(Dimension::Tokens, 1));
}

TEST(BudgetScope, DroppedScopeGivesItsRemainderBack) {
    auto root = BudgetScope::root(owner(1), tokens(1000));
    {
        auto child = BudgetScope::reserve(root, owner(2), tokens(400)).value();
        ASSERT_TRUE(child->charge(Dimension::Tokens, 100));
        EXPECT_EQ(root->snapshot()[Dimension::Tokens], 600u);
    }
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 900u);
}

TEST(BudgetScope, ChildKeepsItsParentAlive) {
    auto root = BudgetScope::root(owner(1), tokens(10));
    auto child = BudgetScope::reserve(root, owner(2), tokens(4)).value();
    std::weak_ptr<BudgetScope> weak = root;
    root.reset();
    EXPECT_FALSE(weak.expired());
    child.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(BudgetScope, DebugForms) {
    Allowance a;
    a[Dimension::Tokens] = 1000;
    EXPECT_EQ(debug(a), "Allowance([Some(1000), None, None, None])");
    Settlement s{owner(0), a, Allowance{}, Allowance{}};
    EXPECT_EQ(debug(s), "Settlement { owner: " + debug(owner(0)) +
                            ", reserved: Allowance([Some(1000), None, None, None]), actual: "
                            "Allowance([None, None, None, None]), returned: Allowance([None, "
                            "None, None, None]) }");
}

// check_cost with extreme amounts: nothing wraps, nothing huge counts as free.
struct CostCase {
    const char *name;
    Budget limit;
    CostRecord cost;
    std::uint32_t calls;
    std::optional<std::string> refused_dimension; // none: the charge passes
    std::uint64_t used = 0;                       // the refusal's used
};

CostRecord cost(std::uint64_t in, std::uint64_t out, std::string_view dollars,
                std::uint64_t wall = 0) {
    CostRecord c;
    c.tokens_in = in;
    c.tokens_out = out;
    c.usd = Decimal::parse(dollars).value();
    c.wall_ms = wall;
    return c;
}

std::vector<CostCase> cost_cases() {
    Budget calls_zero;
    calls_zero.calls = 0;
    Budget wall_one;
    wall_one.wall = Duration{0, 1'000'000};
    return {
        {"tokens_sum_saturates", tokens(MAX), cost(1ull << 63, 1ull << 63, "0"), 1, std::nullopt},
        {"tokens_sum_beyond_limit", tokens(MAX - 1), cost(1ull << 63, 1ull << 63, "0"), 1, "tokens",
         MAX},
        {"tokens_zero_limit", tokens(0), cost(1, 0, "0"), 1, "tokens", 1},
        {"tokens_zero_charge_at_zero_limit", tokens(0), cost(0, 0, "0"), 1, std::nullopt},
        {"usd_truncates_to_one_micro", usd("0.000001"), cost(0, 0, "0.0000015"), 1, std::nullopt},
        {"usd_two_micros_over", usd("0.000001"), cost(0, 0, "0.0000029"), 1, "usd", 2},
        {"usd_sub_micro_is_zero", usd("0"), cost(0, 0, "0.0000009"), 1, std::nullopt},
        {"usd_beyond_micros_exceeds", usd("79228162514264337593543950335"),
         cost(0, 0, "79228162514264337593543950335"), 1, "usd", MAX},
        {"usd_beyond_micros_exceeds_zero", usd("0"), cost(0, 0, "18446744073709.551616"), 1, "usd",
         MAX},
        {"usd_negative_charges_nothing", usd("0"), cost(0, 0, "-5"), 1, std::nullopt},
        // Elapsed time is bounded by a node's deadline, never charged: branches that ran side
        // by side would add up time that passed once.
        {"wall_is_not_charged", wall_one, cost(0, 0, "0", 2), 1, std::nullopt},
        {"calls_zero_limit", calls_zero, cost(0, 0, "0"), 1, "calls", 1},
        {"calls_zero_charge", calls_zero, cost(0, 0, "0"), 0, std::nullopt},
    };
}

class CheckCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(CheckCost, ChargesInEachDimensionsUnit) {
    const auto &c = GetParam();
    auto root = BudgetScope::root(owner(1), c.limit);
    auto result = root->check_cost(c.cost, c.calls);
    if (!c.refused_dimension) {
        EXPECT_TRUE(result) << result.error().message();
        return;
    }
    auto e = refusal(result);
    EXPECT_EQ(e.dimension, *c.refused_dimension);
    EXPECT_EQ(e.used, c.used);
}

INSTANTIATE_TEST_SUITE_P(Extremes, CheckCost, ::testing::ValuesIn(cost_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A step's cost charged through a chain of three scopes (step, then a middle scope, then the
// root): every dimension passes up the chain in order (tokens, dollars, the wall time recorded,
// calls), and a refusal stops none of it: the call was made and spent what it spent, so every
// scope records all of it and the first refusal is the answer.
struct ChainCase {
    const char *name;
    Budget step, middle, root;
    std::optional<std::string> refused_dimension;
    std::optional<std::uint8_t> refused_by; // the refusing scope's owner number
    // What each scope has spent afterwards, step first.
    std::array<Allowance, 3> spent;
};

Allowance spent_of(std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> micros,
                   std::optional<std::uint64_t> wall, std::optional<std::uint64_t> calls) {
    Allowance a;
    a[Dimension::Tokens] = tokens;
    a[Dimension::Usd] = micros;
    a[Dimension::Wall] = wall;
    a[Dimension::Calls] = calls;
    return a;
}

TEST(BudgetScope, ACostPassesUpTheChainWholeAndTheFirstRefusalIsTheAnswer) {
    const Allowance all = spent_of(60, 500'000, 7, 1);
    const std::vector<ChainCase> cases = {
        {"every dimension passes",
         tokens(100),
         Budget{},
         usd("1"),
         std::nullopt,
         std::nullopt,
         {all, all, all}},
        {"tokens refused in the middle",
         Budget{},
         tokens(50),
         usd("1"),
         "tokens",
         2,
         {all, all, all}},
        {"dollars refused at the root",
         tokens(100),
         Budget{},
         usd("0.4"),
         "usd",
         1,
         {all, all, all}},
        // A node's dollar budget stops the run: its over-running call's dollars and the call
        // itself still reach the root, which is what the run reports as spent.
        {"dollars refused at the step", usd("0.25"), Budget{}, Budget{}, "usd", 3, {all, all, all}},
        {"tokens refused at the step, dollars in the middle: the first is the answer",
         tokens(10),
         usd("0.1"),
         Budget{},
         "tokens",
         3,
         {all, all, all}},
    };
    for (const ChainCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto root = BudgetScope::root(owner(1), c.root);
        auto middle = BudgetScope::reserve(root, owner(2), c.middle).value();
        auto step = BudgetScope::reserve(middle, owner(3), c.step).value();
        auto result = step->check_cost(cost(40, 20, "0.5", 7), 1);
        if (c.refused_dimension) {
            auto e = refusal(result);
            EXPECT_EQ(e.dimension, *c.refused_dimension);
            EXPECT_EQ(e.step, owner(*c.refused_by));
        } else {
            EXPECT_TRUE(result) << result.error().message();
        }
        EXPECT_EQ(step->settle().actual, c.spent[0]);
        EXPECT_EQ(middle->settle().actual, c.spent[1]);
        EXPECT_EQ(root->settle().actual, c.spent[2]);
    }
}

TEST(BudgetScope, WallTimeIsNeitherReservedFromTheParentNorSummed) {
    Budget second;
    second.wall = Duration{1, 0};
    auto root = BudgetScope::root(owner(1), second);
    auto one = BudgetScope::reserve(root, owner(2), second);
    auto two = BudgetScope::reserve(root, owner(3), second);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(root->snapshot()[Dimension::Wall], 1000u);
    // Steps' times are recorded up the chain, never refused; the elapsed time of a scope that
    // limits wall time replaces them there.
    CostRecord slow;
    slow.wall_ms = 1500;
    ASSERT_TRUE((*one)->check_cost(slow, 1));
    ASSERT_TRUE((*two)->check_cost(slow, 1));
    (*one)->record_elapsed(700);
    EXPECT_EQ((*one)->settle().actual[Dimension::Wall], 700u);
    EXPECT_EQ((*two)->settle().actual[Dimension::Wall], 1500u);
    EXPECT_EQ(root->snapshot()[Dimension::Wall], 1000u);
}

TEST(Allowance, LimitsOfABudget) {
    Budget b;
    b.tokens = MAX;
    b.usd = Decimal::parse("1.9999999").value();
    b.wall = Duration{MAX, 999'999'999};
    b.calls = 0;
    auto limits = Allowance::limits_of(b);
    EXPECT_EQ(limits[Dimension::Tokens], MAX);
    EXPECT_EQ(limits[Dimension::Usd], 1'999'999u);
    EXPECT_EQ(limits[Dimension::Wall], MAX);
    EXPECT_EQ(limits[Dimension::Calls], 0u);
    // A dollar limit beyond 64 bits of micro-dollars is the largest limit, not zero.
    EXPECT_EQ(Allowance::limits_of(usd("1e20"))[Dimension::Usd], MAX);
    EXPECT_EQ(Allowance::limits_of(usd("-1"))[Dimension::Usd], 0u);
    EXPECT_EQ(Allowance::limits_of(Budget{}), Allowance{});
}

TEST(BudgetScope, ReservationsSumWithoutWrapping) {
    auto root = BudgetScope::root(owner(1), tokens(MAX));
    auto a = BudgetScope::reserve(root, owner(2), tokens(MAX)).value();
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 0u);
    EXPECT_FALSE(BudgetScope::reserve(root, owner(3), tokens(1)));
    EXPECT_TRUE(BudgetScope::reserve(root, owner(3), tokens(0)));
    a->settle();
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], MAX);
}

// Eight threads charge leaves of a three-level tree at once: the totals add up exactly, and
// exactly as many charges pass as the root's limit allows.
TEST(BudgetScope, ConcurrentChargesAddUp) {
    constexpr int THREADS = 8;
    constexpr int CHARGES = 2000;
    auto root = BudgetScope::root(owner(1), tokens(10'000));
    std::vector<BudgetScope::Ptr> middles, leaves;
    for (int i = 0; i < 2; ++i)
        middles.push_back(BudgetScope::reserve(root, owner(10 + i), Budget{}).value());
    for (int i = 0; i < THREADS; ++i)
        leaves.push_back(BudgetScope::reserve(middles[i % 2], owner(20 + i), Budget{}).value());
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < CHARGES; ++i)
                if (leaves[t]->charge(Dimension::Tokens, 1))
                    passed.fetch_add(1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(passed.load(), 10'000);
    EXPECT_EQ(root->snapshot()[Dimension::Tokens], 0u);
    std::uint64_t leaf_total = 0;
    for (auto &leaf : leaves)
        leaf_total += *leaf->settle().actual[Dimension::Tokens];
    EXPECT_EQ(leaf_total, std::uint64_t{THREADS * CHARGES});
    EXPECT_EQ(root->settle().actual[Dimension::Tokens], std::uint64_t{THREADS * CHARGES});
}

} // namespace
} // namespace qm
