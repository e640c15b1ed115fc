// bench/decision_bench.cpp: the retry kinds over many tries: a `loop` whose condition holds only
// at its last iteration, each iteration one mock step (seven ledger records, a settlement and an
// `Iterated` note). Measured: the heap peak of a whole run at 10, 1,000 and 10,000 iterations,
// against the in-memory ledger and against a ledger that keeps nothing (which should stay flat:
// a loop keeps one iteration's state, never the history), and the cost of one iteration.
#include <benchmark/benchmark.h>

#include "runtime/exec.h"
#include "runtime/mock.h"
#include "runtime/run_time.h"
#include "tests/support/flows.h"
#include "tests/support/heap_peak.h"
#include "tests/support/run_sync.h"
#include "tests/support/step_fixtures.h"

namespace qm {
namespace {

// The mock runner, except that `judge` holds only at the last turn, so that a loop runs every
// one of its iterations without a queue of scripted verdicts.
class LastTurnRunner final : public Runner {
public:
    void fmt(std::string &sink) const override { sink += "LastTurnRunner"; }
    RunOp<Proposal> propose(StepRequest request) override { return mock_.propose(request); }
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override {
        return mock_.execute(request, proposal, authority);
    }
    RunOp<Condensate> condense(StepRequest request, Execution execution) override {
        return mock_.condense(request, std::move(execution));
    }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        return mock_.check(request, condensate);
    }
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override {
        return mock_.route(std::move(labels), inputs, run, router, node);
    }
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override {
        return mock_.verdict(outputs, run, verifier, node, attempt);
    }
    RunOp<Evidence> judge(std::span<const Condensate>, RunId, const CheckerRef &condition, NodeId,
                          std::uint32_t turn, std::uint32_t max) override {
        Verdict verdict = turn < max ? Verdict::fail("not yet") : Verdict::pass();
        co_return bind_inputs(std::move(verdict), CheckerId{condition.name, 1}, {},
                              EvidenceKind::deterministic());
    }
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override {
        return mock_.vote(std::move(digests), run, node, n, k, agreed);
    }
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override {
        return mock_.accept(outputs, run, accept, node, branch);
    }
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override {
        return mock_.approve(timeout, inputs, run, policy, grants, node);
    }

private:
    MockRunner mock_;
};

// loop(step, max_k = iterations).
std::shared_ptr<const CompiledFlow> loop_of(std::uint16_t iterations) {
    testing::FlowSketch sketch("loop");
    const NodeId body = sketch.step();
    const NodeId loop = sketch.add(NodeKind(kind::Loop{body, CheckerRef{"done", {}}, iterations}));
    return sketch.finish(loop);
}

enum class Journal { Memory, Null };

std::shared_ptr<Ledger> ledger_of(Journal journal) {
    if (journal == Journal::Memory)
        return std::make_shared<MemoryLedger>();
    return std::make_shared<testing::NullLedger>();
}

// One whole run per iteration of the benchmark, on a one-thread context (threads = 1) or an
// 8-thread run time.
void loop_run(benchmark::State &state, Journal journal, std::size_t threads) {
    const auto iterations = static_cast<std::uint16_t>(state.range(0));
    const auto compiled = loop_of(iterations);
    auto runner = std::make_shared<LastTurnRunner>();
    std::optional<RunTime> rt;
    if (threads > 1)
        rt.emplace(threads);
    std::size_t peak = 0;
    for (auto _ : state) {
        const std::size_t baseline = testing::heap::held.load();
        testing::heap::reset_peak();
        {
            auto [executor, root] = Executor::create(compiled, runner, ledger_of(journal));
            auto outcome = rt ? rt->block_on(Executor::run(executor, root))
                              : testing::run_sync(Executor::run(executor, root));
            if (!outcome || outcome->steps != iterations)
                state.SkipWithError("the loop did not run every iteration");
            benchmark::DoNotOptimize(outcome);
        }
        peak = testing::heap::peak_since(baseline);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * iterations));
    state.counters["us_per_iteration"] =
        benchmark::Counter(static_cast<double>(state.iterations() * iterations) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["heap_peak_kib"] = static_cast<double>(peak) / 1024.0;
    state.counters["heap_bytes_per_iteration"] =
        static_cast<double>(peak) / static_cast<double>(iterations);
}

void BM_LoopMemoryLedger(benchmark::State &state) {
    loop_run(state, Journal::Memory, 1);
}
void BM_LoopNullLedger(benchmark::State &state) {
    loop_run(state, Journal::Null, 1);
}
void BM_LoopNullLedger8Threads(benchmark::State &state) {
    loop_run(state, Journal::Null, 8);
}
BENCHMARK(BM_LoopMemoryLedger)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopNullLedger)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopNullLedger8Threads)
    ->Arg(10)
    ->Arg(1'000)
    ->Arg(10'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qm

BENCHMARK_MAIN();
