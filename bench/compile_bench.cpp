// bench/compile_bench.cpp: reference resolution and whole compiles over large flows, and
// diamond-shaped sub-flow call graphs with and without the driver's reuse of callee compiles.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "compile/lib.h"
#include "compile/resolve.h"

namespace qm {
namespace {

Version ver(std::string_view text) {
    return *Version::parse(text);
}

Reference ref(std::string name, std::optional<std::string> version = std::nullopt) {
    return Reference{std::move(name), std::move(version)};
}

constexpr int TOOL_NAMES = 64;
constexpr int VERSIONS_PER_NAME = 6;

// 64 tools, 8 reasoners and 8 checkers, each in six versions 1.0.0 .. 3.2.0.
Registry big_registry() {
    Registry r;
    for (int v = 0; v < VERSIONS_PER_NAME; ++v) {
        const Version version =
            ver(std::to_string(1 + v / 2) + "." + std::to_string(v % 2 * 2) + ".0");
        for (int t = 0; t < TOOL_NAMES; ++t)
            r.add_tool(ToolManifest("tool_" + std::to_string(t), version));
        for (int m = 0; m < 8; ++m) {
            r.add_reasoner(
                ReasonerManifest{"model_" + std::to_string(m), version, std::nullopt, true});
            r.add_checker(CheckerManifest{"check_" + std::to_string(m), version});
        }
    }
    return r;
}

// `count` nodes: step nodes with a reasoner, a fallback, two tools and a checker, under seqs of
// at most 64 children, and one root seq. Requirements are a mix of none, caret, tilde and exact.
Flow big_flow(std::size_t count) {
    static const std::optional<std::string> REQS[] = {std::nullopt, "^1.2", "~2.0", "=1.0.0",
                                                      ">=1.0, <3"};
    Flow f;
    f.name = "big";
    std::vector<NodeId> groups;
    std::vector<NodeId> group;
    const std::size_t steps = count * 63 / 64;
    for (std::size_t i = 0; i < steps; ++i) {
        Step s;
        s.reasoner = ref("model_" + std::to_string(i % 8), REQS[i % 5]);
        s.fallbacks = {ref("model_" + std::to_string((i + 1) % 8), REQS[(i + 1) % 5])};
        s.tools = {ref("tool_" + std::to_string(i % TOOL_NAMES), REQS[(i + 2) % 5]),
                   ref("tool_" + std::to_string((i * 7) % TOOL_NAMES), REQS[(i + 3) % 5])};
        s.check = ref("check_" + std::to_string(i % 8), REQS[(i + 4) % 5]);
        s.ctx.budget = 1000;
        Node n;
        n.kind = std::move(s);
        group.push_back(static_cast<NodeId>(f.nodes.size()));
        f.nodes.push_back(std::move(n));
        if (group.size() == 64 || i + 1 == steps) {
            Node seq;
            seq.kind = kind::Seq{std::move(group)};
            group.clear();
            groups.push_back(static_cast<NodeId>(f.nodes.size()));
            f.nodes.push_back(std::move(seq));
        }
    }
    Node root;
    root.kind = kind::Seq{groups};
    f.root = static_cast<NodeId>(f.nodes.size());
    f.nodes.push_back(std::move(root));
    return f;
}

void BM_Resolve(benchmark::State &state) {
    const Registry registry = big_registry();
    const Flow flow = big_flow(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto resolution = resolve_references(flow, registry);
        if (!resolution)
            state.SkipWithError("resolution failed");
        benchmark::DoNotOptimize(resolution);
    }
    state.counters["nodes"] = static_cast<double>(flow.nodes.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(flow.nodes.size()));
}
BENCHMARK(BM_Resolve)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Whole compile: validation, resolution, sub-flows and the flow digest.
void BM_Compile(benchmark::State &state) {
    const Registry registry = big_registry();
    const Flow flow = big_flow(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto plan = compile(flow, registry);
        if (!plan)
            state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(plan);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(flow.nodes.size()));
}
BENCHMARK(BM_Compile)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Unresolvable names: every reference fails and gets a suggestion.
void BM_ResolveAllUnknown(benchmark::State &state) {
    const Registry registry = big_registry();
    Flow flow = big_flow(static_cast<std::size_t>(state.range(0)));
    for (auto &n : flow.nodes) {
        if (auto *s = std::get_if<Step>(&n.kind)) {
            for (auto &t : s->tools)
                t.name += "x";
        }
    }
    for (auto _ : state) {
        auto resolution = resolve_references(flow, registry);
        benchmark::DoNotOptimize(resolution);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(flow.nodes.size()));
}
BENCHMARK(BM_ResolveAllUnknown)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Levels L1 .. Ldepth; every level calls the next from two `sub` nodes, so there are 2^depth
// call paths to the last level.
Registry diamond_registry(int depth) {
    Registry r;
    r.add_reasoner(ReasonerManifest{"model", ver("1.0.0"), std::nullopt, true});
    r.add_checker(CheckerManifest{"ok", ver("1.0.0")});
    for (int i = 1; i <= depth; ++i) {
        Flow f;
        f.name = "L" + std::to_string(i);
        if (i < depth) {
            for (int k = 0; k < 2; ++k) {
                Node n;
                n.kind = kind::Sub{ref("L" + std::to_string(i + 1)), {}};
                f.nodes.push_back(std::move(n));
            }
        } else {
            Step s;
            s.reasoner = ref("model");
            s.check = ref("ok");
            Node n;
            n.kind = std::move(s);
            f.nodes.push_back(std::move(n));
        }
        Node root;
        std::vector<NodeId> children;
        for (std::size_t c = 0; c < f.nodes.size(); ++c)
            children.push_back(static_cast<NodeId>(c));
        root.kind = kind::Seq{std::move(children)};
        f.root = static_cast<NodeId>(f.nodes.size());
        f.nodes.push_back(std::move(root));
        r.add_flow(FlowManifest{std::move(f), ver("1.0.0")});
    }
    return r;
}

void BM_DiamondCompile(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(0));
    const Registry registry = diamond_registry(depth);
    const Flow &top = registry.flows.at("L1")[0].flow;
    for (auto _ : state) {
        auto plan = compile(top, registry);
        if (!plan)
            state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_DiamondCompile)
    ->DenseRange(4, 16, 4)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond);

// The same graphs compiled by a hook that compiles every callee afresh (no reuse): one compile
// per call path.
struct Recompile final : SubFlowHook {
    SubFlowCompile compile_sub_flow(const Flow &callee, const Version &, const Registry &registry,
                                    SubFlowStack &stack) override {
        auto resolution = resolve_references(callee, registry);
        if (!resolution)
            return unexpected(resolution.error());
        auto subs = check_sub_flows(callee, *resolution, registry, stack, *this);
        if (!subs)
            return unexpected(subs.error());
        auto compiled = std::make_shared<CompiledFlow>(CompiledFlow{callee, {}});
        compiled->plan.flow = callee.name;
        compiled->plan.resolution = std::move(*resolution);
        compiled->plan.subs = std::move(*subs);
        return std::shared_ptr<const CompiledFlow>(std::move(compiled));
    }
};

void BM_DiamondWithoutReuse(benchmark::State &state) {
    const int depth = static_cast<int>(state.range(0));
    const Registry registry = diamond_registry(depth);
    const Flow &top = registry.flows.at("L1")[0].flow;
    for (auto _ : state) {
        Recompile hook;
        SubFlowStack stack{top.name};
        auto plan = hook.compile_sub_flow(top, ver("1.0.0"), registry, stack);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_DiamondWithoutReuse)->DenseRange(4, 16, 4)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
