// bench/ir_authoring_bench.cpp: building, digesting, (de)serialising and planning the flow of
// bench/python_authoring.py natively (10,000 nodes; planning also at 1k and 100k), the baseline
// for the cost of the Python layer.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "compile/attenuate.h"
#include "compile/budget_check.h"
#include "compile/conformance.h"
#include "compile/contention.h"
#include "compile/cost.h"
#include "compile/determinism.h"
#include "compile/envelope.h"
#include "compile/infer.h"
#include "compile/isolation.h"
#include "compile/lib.h"
#include "compile/par.h"
#include "compile/pricing.h"
#include "compile/resolve.h"
#include "core/digest.h"
#include "ir/builder.h"
#include "ir/digest.h"
#include "ir/document.h"
#include "ir/validate.h"

// Every allocation through `new` counts on its thread, for the passes' allocations a node.
namespace {
thread_local std::uint64_t ALLOCATIONS = 0;
}

void *operator new(std::size_t size) {
    ++ALLOCATIONS;
    if (void *p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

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
Flow author(std::size_t blocks = BLOCKS) {
    Budget budget;
    budget.tokens = 1'000'000'000;
    budget.calls = 100'000;
    FlowBuilder b("bench", budget);
    b.with_profile(Profile::A);
    kind::Seq root;
    for (std::size_t i = 0; i < blocks; ++i) {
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

// The registry of bench_registry() in bench/python_authoring.py: eight tools, the reasoner and
// its fallback priced alike, one checker.
Registry bench_registry() {
    Registry r;
    std::vector<std::string> tools{"shared"};
    for (int i = 0; i < 7; ++i)
        tools.push_back("t" + std::to_string(i));
    for (const auto &name : tools) {
        ToolManifest tool(name, *Version::parse("1.0.0"));
        tool = std::move(tool).with_grants(
            GrantSet::from_atoms({*GrantAtom::parse("fs:read:/data/" + name + "/**")}));
        r.add_tool(std::move(tool));
    }
    Pricing price;
    const Decimal in = *Decimal::from_str("3");
    price.prices = {in, *Decimal::from_str("15"), in, in};
    price.max_output = 4096;
    price.as_of = *PricingDate::from_ymd(2025, 1, 15);
    r.add_reasoner(ReasonerManifest{"r", *Version::parse("1.0.0"), price});
    r.add_reasoner(ReasonerManifest{"backup", *Version::parse("1.0.0"), price});
    r.add_checker(CheckerManifest{"c", *Version::parse("1.0.0")});
    return r;
}

// Flow.plan's compile, at 1k, 10k and 100k nodes (3 nodes a block plus the root).
void BM_plan(benchmark::State &state) {
    const Flow flow = author(static_cast<std::size_t>(state.range(0)));
    const Registry registry = bench_registry();
    if (!compile(flow, registry))
        state.SkipWithError("the bench flow does not compile");
    for (auto _ : state)
        benchmark::DoNotOptimize(compile(flow, registry));
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(state.iterations() * flow.nodes.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_plan)->Arg(333)->Arg(3333)->Arg(33333)->Unit(benchmark::kMillisecond);

// What `Flow.plan` does for a flow it has not planned before, by part: the flow's digest, the
// copy of the flow the compiled plan keeps, and the compile given that digest; every plan is
// kept until the end, as the plans a process keeps are, so that none reuses another's memory.
void BM_plan_parts(benchmark::State &state) {
    const Flow flow = author(static_cast<std::size_t>(state.range(0)));
    const Registry registry = bench_registry();
    std::vector<std::shared_ptr<const CompiledFlow>> kept;
    double digest = 0, copy = 0, compile = 0;
    const auto seconds = [](auto from, auto to) {
        return std::chrono::duration<double>(to - from).count();
    };
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto known = flow_digest(flow);
        const auto t1 = std::chrono::steady_clock::now();
        Flow held = flow;
        const auto t2 = std::chrono::steady_clock::now();
        auto compiled = compile_flow(std::move(held), registry, *known);
        const auto t3 = std::chrono::steady_clock::now();
        if (!compiled)
            state.SkipWithError("the bench flow does not compile");
        else
            kept.push_back(std::move(*compiled));
        digest += seconds(t0, t1);
        copy += seconds(t1, t2);
        compile += seconds(t2, t3);
    }
    const double per = 1e6 / static_cast<double>(state.iterations() * flow.nodes.size());
    state.counters["digest_us"] = digest * per;
    state.counters["copy_us"] = copy * per;
    state.counters["compile_us"] = compile * per;
}
// As many nodes planned at each size: 300 plans of 1k nodes, 3 of 100k.
BENCHMARK(BM_plan_parts)->Arg(333)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plan_parts)->Arg(33333)->Iterations(3)->Unit(benchmark::kMillisecond);

// This thread's CPU time in seconds, the minor page faults it has taken and its allocations.
struct ThreadUse {
    double cpu = 0;
    long faults = 0;
    std::uint64_t allocations = 0;

    static ThreadUse now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        rusage use{};
        getrusage(RUSAGE_THREAD, &use);
        return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9,
                use.ru_minflt, ALLOCATIONS};
    }
};

// One walk over the arena as a pass makes it: the preorder, then each node's kind read in that
// order. What a node costs a walk once the arena no longer fits in cache.
void BM_walk(benchmark::State &state) {
    const Flow flow = author(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t kinds = 0;
        for (const NodeId id : flow.preorder())
            kinds += flow.nodes[id].kind.index();
        benchmark::DoNotOptimize(kinds);
    }
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(state.iterations() * flow.nodes.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_walk)->Arg(333)->Arg(3333)->Arg(33333)->Unit(benchmark::kMillisecond);

// The passes of a compile one by one, as the driver runs them (the bench flow calls no
// sub-flow): CPU time (µs), minor page faults and allocations a node for each, then for freeing
// the results.
// Every plan's results are freed before the next plan, as `BM_plan` frees them.
void BM_plan_passes(benchmark::State &state) {
    const Flow flow = author(static_cast<std::size_t>(state.range(0)));
    const Registry registry = bench_registry();
    const std::map<NodeId, CompiledSub> subs;
    static constexpr std::array<const char *, 15> NAMES{
        "validate", "resolve", "infer",  "attenuate", "par",     "envelope", "pricing", "isolation",
        "gil",      "cost",    "budget", "determin",  "conform", "digest",   "free"};
    std::array<ThreadUse, NAMES.size()> sum{};
    for (auto _ : state) {
        std::size_t at = 0;
        ThreadUse last = ThreadUse::now();
        const auto lap = [&] {
            const ThreadUse t = ThreadUse::now();
            sum[at].cpu += t.cpu - last.cpu;
            sum[at].faults += t.faults - last.faults;
            sum[at].allocations += t.allocations - last.allocations;
            ++at;
            last = ThreadUse::now();
        };
        {
            benchmark::DoNotOptimize(validate_flow(flow));
            lap();
            auto resolution = resolve_references(flow, registry);
            lap();
            auto inferred = infer_grants(flow, *resolution, registry, subs);
            lap();
            auto attenuation = check_attenuation(flow, inferred);
            lap();
            auto disjointness = check_par_disjointness(flow, inferred);
            lap();
            auto envelopes = compute_envelopes(flow, inferred);
            lap();
            auto pricing = check_pricing(flow, *resolution, registry);
            lap();
            auto isolation = assign_isolation(flow, *resolution, registry);
            lap();
            auto gil = lint_gil_contention(flow, *resolution, registry);
            lap();
            auto cost = compute_cost(flow, *resolution, registry, subs);
            lap();
            auto budget = check_budget(flow, cost.analysis);
            lap();
            auto inputs = find_nondeterminism(flow, *resolution, registry);
            lap();
            auto conformance = check_conformance(flow, *attenuation, inputs.first, isolation);
            lap();
            benchmark::DoNotOptimize(flow_digest(flow));
            lap();
        }
        lap();
    }
    const double nodes = static_cast<double>(state.iterations() * flow.nodes.size());
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        state.counters[std::string(NAMES[i]) + "_us"] = sum[i].cpu * 1e6 / nodes;
        state.counters[std::string(NAMES[i]) + "_flt"] = static_cast<double>(sum[i].faults) / nodes;
        state.counters[std::string(NAMES[i]) + "_new"] =
            static_cast<double>(sum[i].allocations) / nodes;
    }
}
BENCHMARK(BM_plan_passes)->Arg(333)->Arg(3333)->Arg(33333)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
