// bench/ir_authoring_bench.cpp: building, digesting and (de)serialising the 10,000-node flow of
// bench/python_authoring.py natively, the baseline for the cost of the Python layer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "ir/builder.h"
#include "ir/digest.h"
#include "ir/document.h"

namespace qm {
namespace {

constexpr std::size_t BLOCKS = 3333;

Reference ref(std::string name) {
    return Reference{std::move(name), std::nullopt};
}

Node step(std::vector<std::string> tools, std::set<CtxSource> sources,
          std::vector<std::string> fallbacks) {
    Step s;
    s.reasoner = ref("r");
    for (auto &t : tools)
        s.tools.push_back(ref(std::move(t)));
    s.check = ref("c");
    s.ctx.budget = 1000;
    s.ctx.sources = std::move(sources);
    for (auto &f : fallbacks)
        s.fallbacks.push_back(ref(std::move(f)));
    Node node;
    node.kind = std::move(s);
    return node;
}

// The same calls bench/python_authoring.py makes, in the same order.
Flow author() {
    Budget budget;
    budget.tokens = 100'000'000;
    budget.calls = 100'000;
    FlowBuilder b("bench", budget);
    b.with_profile(Profile::A);
    kind::Seq root;
    for (std::size_t i = 0; i < BLOCKS; ++i) {
        const std::string tool = "t" + std::to_string(i % 7);
        NodeId left = *b.add(step({tool}, {CtxSource::prompt(), CtxSource::condensate()}, {}));
        NodeId right = *b.add(step({tool, "shared"}, {CtxSource::prompt()}, {"backup"}));
        Node par;
        par.kind = kind::Par{{left, right}, JoinPolicy::All};
        root.children.push_back(*b.add(std::move(par)));
    }
    Node seq;
    seq.kind = std::move(root);
    NodeId id = *b.add(std::move(seq));
    return *std::move(b).finish(id);
}

void BM_author(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(author());
    state.counters["per_node"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 3 * BLOCKS + 1,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_author)->Unit(benchmark::kMillisecond);

void BM_digest(benchmark::State &state) {
    const Flow flow = author();
    for (auto _ : state)
        benchmark::DoNotOptimize(flow.digest());
    state.SetLabel(flow.digest()->to_hex());
}
BENCHMARK(BM_digest)->Unit(benchmark::kMillisecond);

void BM_encode_container(benchmark::State &state) {
    const Flow flow = author();
    for (auto _ : state)
        benchmark::DoNotOptimize(encode_container(flow));
}
BENCHMARK(BM_encode_container)->Unit(benchmark::kMillisecond);

void BM_decode_container(benchmark::State &state) {
    const cbor::Bytes bytes = *encode_container(author());
    for (auto _ : state)
        benchmark::DoNotOptimize(decode_container(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_decode_container)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
