// bench/pool_bench.cpp: the worker pool with the package's worker program: a warm pooled call's
// round trip, a one-shot call, 8 concurrent calls on a pool of 4, one worker's spawn to its
// first answer, and tools called in turn on a pool of 4 (a cycle of 4 or 8 tools, and four tools
// then one of them again and again). Per-call percentiles are reported as the counters p50_us and
// p95_us. Needs the package installed in .venv (tools/setup.sh), or QM_PYTHON naming an interpreter
// that can import quillmarsh._worker; QM_INTERPOSE may name another interposer than the one built
// beside it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "sandbox/fs_capability.h"
#include "sandbox/pool.h"

namespace qm::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char *REQUEST = R"({"module":"qm_bench_tools","qualname":"noop","args":{}})";
// Pooled workers are kept per tool function, as the Python runner keys them.
const ToolKey KEY{"qm_bench_tools", "noop"};

// One run time thread, a tools directory and the interpreter, shared by every benchmark.
struct Bench {
    Bench() : guard(asio::make_work_guard(io)) {
        const char *python_env = std::getenv("QM_PYTHON");
        python = python_env ? python_env : std::string(QM_SOURCE_DIR) + "/.venv/bin/python";
        const char *interposer_env = std::getenv("QM_INTERPOSE");
        interposer = interposer_env ? interposer_env : QM_INTERPOSE_PATH;
        // Outside /tmp: in a view, what a call leaves in a working directory under /tmp retires
        // its worker.
        char tmpl[] = "/var/tmp/qm-pool-bench-XXXXXX";
        tools = ::mkdtemp(tmpl);
        std::ofstream module(tools + "/qm_bench_tools.py");
        module << "def noop():\n    return 'ok'\n";
        // Tools t0 to t7 for the cycles: distinct functions, so each has workers of its own.
        for (int i = 0; i < 8; ++i)
            module << "def t" << i << "():\n    return 'ok'\n";
        thread = std::thread([this] { io.run(); });
    }
    ~Bench() {
        guard.reset();
        io.stop();
        thread.join();
        fs::remove_all(tools);
    }
    // Where each worker runs: as the first process of its PID namespace, which cannot stop
    // itself; below a shell that waits for it (a parent woken by its stops and resumes); below
    // the interposer itself, confined by its filter; or in the interposer's view (bubblewrap, as
    // QM_BWRAP names it, else none).
    enum class Below : std::uint8_t { Nothing, Shell, Interposer, View };
    std::shared_ptr<WorkerPool> pool(std::uint32_t size, Below below = Below::Nothing) const {
        auto config = std::make_shared<PoolConfig>(PoolConfig::make(tools));
        if (below == Below::Shell)
            config->interposer = Interposer{"/bin/sh", {"-c", R"("$@"; exit $?)", "sh"}};
        if (below == Below::Interposer || below == Below::View) {
            Interposer confining{interposer,
                                 {"--read", QM_SOURCE_DIR, "--read", tools, "--read",
                                  fs::canonical(python).parent_path().parent_path().string()},
                                 true};
            if (below == Below::View) {
                const char *bwrap = std::getenv("QM_BWRAP");
                if (!bwrap)
                    return nullptr;
                confining.args.insert(confining.args.begin(), {"--view", bwrap});
                confining.view = true;
                // bubblewrap's first process, then the worker (QM_VIEW_LEVELS for an interposer
                // that puts another process between them).
                const char *levels = std::getenv("QM_VIEW_LEVELS");
                confining.levels = levels ? static_cast<std::uint32_t>(std::atoi(levels)) : 2;
            }
            config->with_interposer(std::move(confining));
        }
        return WorkerPool::create(CommandSpec::make(python, {"-m", "quillmarsh._worker"}), config,
                                  size);
    }
    expected<WorkerReply, TierError> call(const std::shared_ptr<WorkerPool> &pool,
                                          std::shared_ptr<HeldCapabilities> authority) {
        return asio::co_spawn(io, pool->call("noop", REQUEST, std::move(authority), KEY),
                              asio::use_future)
            .get();
    }
    std::shared_ptr<HeldCapabilities> nothing() const {
        return HeldCapabilities::from_parts(StepId(), GrantSet(), {});
    }
    // An "fs" grant sends a call down the one-shot road.
    std::shared_ptr<HeldCapabilities> directory() const {
        GrantAtom atom("fs", "read", tools + "/**");
        CapabilityList caps;
        caps.push_back(std::move(*mint_dir_capability(atom)));
        return HeldCapabilities::from_parts(StepId(), GrantSet::collect({atom}), std::move(caps));
    }
    bool usable(benchmark::State &state) const {
        if (fs::exists(python))
            return true;
        state.SkipWithError("no interpreter with the package: run tools/setup.sh or set QM_PYTHON");
        return false;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
    std::string python;
    std::string interposer;
    std::string tools;
};

Bench &bench() {
    static Bench b;
    return b;
}

void report(benchmark::State &state, std::vector<double> &micros) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A warm pooled call: of a worker first in its PID namespace (0), below a shell (1), below the
// interposer (2), in its view (3).
void BM_PooledCall(benchmark::State &state) {
    auto &b = bench();
    if (!b.usable(state))
        return;
    auto pool = b.pool(4, static_cast<Bench::Below>(state.range(0)));
    if (!pool) {
        state.SkipWithError("no bubblewrap: QM_BWRAP names it");
        return;
    }
    if (auto warm = b.call(pool, b.nothing()); !warm) { // the worker started, the tool imported
        state.SkipWithError(("the warm-up call failed: " + warm.error().message()).c_str());
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        auto reply = b.call(pool, b.nothing());
        double us = micros_since(start);
        state.SetIterationTime(us / 1e6);
        micros.push_back(us);
        if (!reply || reply->answer != R"({"ok":"ok"})")
            state.SkipWithError("a pooled call failed");
    }
    report(state, micros);
    pool->close_idle();
}
BENCHMARK(BM_PooledCall)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_OneShotCall(benchmark::State &state) {
    auto &b = bench();
    if (!b.usable(state))
        return;
    auto pool = b.pool(4);
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        auto reply = b.call(pool, b.directory());
        double us = micros_since(start);
        state.SetIterationTime(us / 1e6);
        micros.push_back(us);
        if (!reply || reply->answer != R"({"ok":"ok"})")
            state.SkipWithError("a one-shot call failed");
    }
    report(state, micros);
}
BENCHMARK(BM_OneShotCall)->UseManualTime()->Unit(benchmark::kMillisecond);

// Eight calls at once on a pool of four warm workers.
void BM_EightCallsOnFour(benchmark::State &state) {
    auto &b = bench();
    if (!b.usable(state))
        return;
    auto pool = b.pool(4);
    auto batch = [&] {
        std::vector<std::future<expected<WorkerReply, TierError>>> calls;
        for (int i = 0; i < 8; ++i)
            calls.push_back(asio::co_spawn(b.io, pool->call("noop", REQUEST, b.nothing(), KEY),
                                           asio::use_future));
        bool ok = true;
        for (auto &call : calls)
            ok = call.get().has_value() && ok;
        return ok;
    };
    batch(); // four warm workers
    for (auto _ : state)
        if (!batch())
            state.SkipWithError("a call failed");
    state.SetItemsProcessed(state.iterations() * 8);
    pool->close_idle();
}
BENCHMARK(BM_EightCallsOnFour)->Unit(benchmark::kMicrosecond)->UseRealTime();

// From asking a fresh pool for a call to the first answer: the worker's spawn, the
// interpreter's start, the import of the worker and the tool, one call.
void BM_SpawnToReady(benchmark::State &state) {
    auto &b = bench();
    if (!b.usable(state))
        return;
    std::vector<double> micros;
    for (auto _ : state) {
        auto pool = b.pool(1);
        auto start = Clock::now();
        auto reply = b.call(pool, b.nothing());
        double us = micros_since(start);
        state.SetIterationTime(us / 1e6);
        micros.push_back(us);
        if (!reply)
            state.SkipWithError("a worker did not start");
        pool->close_idle();
    }
    report(state, micros);
}
BENCHMARK(BM_SpawnToReady)->UseManualTime()->Unit(benchmark::kMillisecond);

// Calls of the tools t<i> for each i of `order`, one after another, on `pool`; false when one
// failed.
bool call_in_turn(Bench &b, const std::shared_ptr<WorkerPool> &pool,
                  const std::vector<int> &order) {
    for (int i : order) {
        const std::string name = "t" + std::to_string(i);
        const std::string request =
            R"({"module":"qm_bench_tools","qualname":")" + name + R"(","args":{}})";
        auto reply =
            asio::co_spawn(b.io,
                           pool->call(name, request, b.nothing(), ToolKey{"qm_bench_tools", name}),
                           asio::use_future)
                .get();
        if (!reply || reply->answer != R"({"ok":"ok"})")
            return false;
    }
    return true;
}

// One iteration calls each of state.range(0) tools once, in the same order every time, on a pool
// of four that has already seen one such round. Counters: workers started and retired per round.
void BM_ToolCycle(benchmark::State &state) {
    auto &b = bench();
    if (!b.usable(state))
        return;
    std::vector<int> order;
    for (int i = 0; i < state.range(0); ++i)
        order.push_back(i);
    auto pool = b.pool(4);
    if (!call_in_turn(b, pool, order)) {
        state.SkipWithError("the first round failed");
        return;
    }
    const PoolStats before = pool->stats();
    for (auto _ : state)
        if (!call_in_turn(b, pool, order))
            state.SkipWithError("a call failed");
    const PoolStats after = pool->stats();
    const double rounds = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["started_per_round"] =
        static_cast<double>(after.started - before.started) / rounds;
    state.counters["retired_per_round"] =
        static_cast<double>(after.retired - before.retired) / rounds;
    state.SetItemsProcessed(state.iterations() * state.range(0));
    pool->close_idle();
}
BENCHMARK(BM_ToolCycle)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh pool of four calls t0, t1, t2, t3, then t4 four times: the workers started, from the
// first spawn to the last answer.
void BM_FourThenOneRepeated(benchmark::State &state) {
    auto &b = bench();
    if (!b.usable(state))
        return;
    const std::vector<int> order{0, 1, 2, 3, 4, 4, 4, 4};
    double started = 0;
    for (auto _ : state) {
        auto pool = b.pool(4);
        if (!call_in_turn(b, pool, order))
            state.SkipWithError("a call failed");
        started += static_cast<double>(pool->stats().started);
        pool->close_idle();
    }
    state.counters["started"] =
        started / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_FourThenOneRepeated)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace qm::sandbox

BENCHMARK_MAIN();
