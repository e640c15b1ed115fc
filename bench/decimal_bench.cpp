// bench/decimal_bench.cpp: the decimal's arithmetic on the amounts the cost pass adds and
// multiplies (prices per million tokens, token counts, dollar sums), and on operands too wide
// for 128-bit intermediates.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "core/decimal.h"

namespace qm {
namespace {

Decimal dec(std::string_view text) {
    return *Decimal::parse(text);
}

// Typical cost-pass operands: dollars of a few calls, a price per million, counts of tokens.
const std::array<Decimal, 4> SMALL = {dec("0.12888"), dec("15"), dec("3.75"), dec("0.000003")};
const std::array<Decimal, 4> COUNTS = {dec("10192"), dec("4096"), dec("8"), dec("1000000")};
// Near the top of the 96-bit range at scale 28: products and aligned sums outgrow 128 bits.
const std::array<Decimal, 2> WIDE = {dec("7.9228162514264337593543950335"),
                                     dec("1234567890123456789012.345678")};

template <typename Op> void run(benchmark::State &state, Op op) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = op(i);
        benchmark::DoNotOptimize(r);
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_AddSmall(benchmark::State &state) {
    run(state, [](std::size_t i) { return SMALL[i % 4].add(SMALL[(i + 1) % 4]); });
}
void BM_MulByCount(benchmark::State &state) {
    run(state, [](std::size_t i) { return SMALL[i % 4].mul(COUNTS[(i + 1) % 4]); });
}
void BM_DivByMillion(benchmark::State &state) {
    const Decimal million(1'000'000);
    run(state, [&](std::size_t i) { return SMALL[i % 4].div(million); });
}
void BM_AddWide(benchmark::State &state) {
    run(state, [](std::size_t i) { return WIDE[i % 2].add(WIDE[(i + 1) % 2]); });
}
void BM_MulWide(benchmark::State &state) {
    run(state, [](std::size_t i) { return WIDE[i % 2].mul(WIDE[(i + 1) % 2]); });
}
void BM_DivWide(benchmark::State &state) {
    run(state, [](std::size_t i) { return WIDE[i % 2].div(SMALL[(i + 1) % 4]); });
}
void BM_Compare(benchmark::State &state) {
    run(state, [](std::size_t i) { return SMALL[i % 4] < COUNTS[(i + 1) % 4]; });
}

BENCHMARK(BM_AddSmall);
BENCHMARK(BM_MulByCount);
BENCHMARK(BM_DivByMillion);
BENCHMARK(BM_AddWide);
BENCHMARK(BM_MulWide);
BENCHMARK(BM_DivWide);
BENCHMARK(BM_Compare);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
