// bench/blake3_bench.cpp: BLAKE3 one-shot hashing at record and bulk sizes, per chunk kernel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/blake3.h"
#include "core/digest.h"

namespace {

std::vector<std::uint8_t> input_of(std::size_t len) {
    std::vector<std::uint8_t> v(len);
    for (std::size_t i = 0; i < len; ++i)
        v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

// The dispatched road: what Digest::of uses.
void BM_Blake3(benchmark::State &state) {
    auto input = input_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto h = qm::blake3::hash(input);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetLabel(std::string(qm::blake3::kernel_name()));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_DigestOf(benchmark::State &state) {
    auto input = input_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto d = qm::Digest::of(input);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DigestOf)->Arg(64)->Arg(256)->Arg(1024);

// Each chunk kernel this processor supports, on bulk input (small inputs never use them).
void BM_Blake3Kernel(benchmark::State &state, std::string kernel) {
    auto input = input_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto h = qm::blake3::detail::hash_with(kernel, input);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

const bool registered = [] {
    for (auto k : qm::blake3::detail::kernels())
        benchmark::RegisterBenchmark(("BM_Blake3Kernel/" + std::string(k)).c_str(), BM_Blake3Kernel,
                                     std::string(k))
            ->Arg(64 << 10)
            ->Arg(1 << 20);
    return true;
}();

} // namespace

BENCHMARK_MAIN();
