// bench/spawn_bench.cpp: what a child's confinement costs at its start: spawning /bin/true (and
// an interpreter running `-c pass`) and waiting for its end plainly, as the first process of its
// own PID namespace, through the interposer's filter over the host (its exec, its fork, Landlock
// and the seccomp filter) and through the interposer's view (bubblewrap's namespaces and mounts,
// then the interposer once more inside, Landlock and the filter); building the interposer's
// Landlock ruleset for a typical child interpreter's roots; and enforcing it with the filter.
//
// The view needs bubblewrap's program, named by QM_BWRAP; the interpreter's case names it by
// QM_PYTHON (a virtual environment's interpreter, as a pool runs it). Either case is skipped
// when its variable is unset.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "sandbox/landlock.h"
#include "sandbox/seccomp.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {
namespace {

namespace fs = std::filesystem;

enum Kind { PLAIN, PID_NAMESPACE, INTERPOSED, VIEWED };

std::optional<std::string> variable(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

// Spawns `command` as `kind` says and waits for its end, once per iteration. `roots` are the
// directories the command reads beside the system's (given to the interposer as --read).
void spawn_each_iteration(benchmark::State &state, const std::vector<std::string> &command,
                          const std::vector<std::string> &roots) {
    const auto kind = static_cast<Kind>(state.range(0));
    const Namespaces namespaces = available_namespaces();
    if (kind != PLAIN && !namespaces.pid) {
        state.SkipWithError("no PID namespace can be made here");
        return;
    }
    if (kind >= INTERPOSED && (landlock_abi_version() < 1 || !fs::exists(QM_INTERPOSE_PATH))) {
        state.SkipWithError("no Landlock, or no interposer built");
        return;
    }
    const auto bwrap = variable("QM_BWRAP");
    if (kind == VIEWED && !bwrap) {
        state.SkipWithError("QM_BWRAP names no bubblewrap program");
        return;
    }
    SpawnRequest request;
    request.working_dir = "/";
    request.env = {{"PATH", "/usr/bin:/bin"}};
    if (kind >= INTERPOSED) {
        request.program = QM_INTERPOSE_PATH;
        if (kind == VIEWED)
            request.args = {"--view", *bwrap};
        for (const auto &root : roots)
            request.args.insert(request.args.end(), {"--read", root});
        request.args.emplace_back("--");
        request.args.insert(request.args.end(), command.begin(), command.end());
        request.env.insert(request.env.end(), {{"QUILLMARSH_CONFINE_READ", ""},
                                               {"QUILLMARSH_CONFINE_WRITE", ""},
                                               {"QUILLMARSH_CONFINE_CONNECT", ""}});
    } else {
        request.program = command.front();
        request.args.assign(command.begin() + 1, command.end());
    }
    if (kind != PLAIN)
        request.namespaces = namespaces;
    for (auto _ : state) {
        auto spawned = spawn_process(request);
        if (!spawned) {
            state.SkipWithError("a spawn failed");
            return;
        }
        while (!spawned->process.exited())
            ;
        if (spawned->process.kill_and_reap().code != 0) {
            state.SkipWithError("the child failed");
            return;
        }
    }
}

void BM_SpawnTrue(benchmark::State &state) {
    // A handful of directories to read, as a child's grants and installation would be.
    std::vector<std::string> roots;
    for (const char *path : {"/tmp", "/var", "/opt", "/srv", "/home"})
        if (fs::is_directory(path) && !fs::is_symlink(path))
            roots.emplace_back(path);
    spawn_each_iteration(state, {"/bin/true"}, roots);
}
BENCHMARK(BM_SpawnTrue)
    ->Arg(PLAIN)
    ->Arg(PID_NAMESPACE)
    ->Arg(INTERPOSED)
    ->Arg(VIEWED)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The interpreter's start and end with nothing to run: what a one-shot child pays before its
// tool's import. It reads its virtual environment and the installation that holds its standard
// library (the directory above the real interpreter's), as a pool's children are granted.
void BM_SpawnPython(benchmark::State &state) {
    const auto python = variable("QM_PYTHON");
    if (!python) {
        state.SkipWithError("QM_PYTHON names no interpreter");
        return;
    }
    const fs::path interpreter = fs::absolute(*python);
    std::vector<std::string> roots{interpreter.parent_path().parent_path().string()};
    const fs::path real = fs::canonical(interpreter).parent_path().parent_path();
    if (real != roots.front())
        roots.push_back(real.string());
    spawn_each_iteration(state, {interpreter.string(), "-c", "pass"}, roots);
}
BENCHMARK(BM_SpawnPython)
    ->Arg(PLAIN)
    ->Arg(PID_NAMESPACE)
    ->Arg(INTERPOSED)
    ->Arg(VIEWED)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A policy like a child interpreter's: the system's roots, an installation, a few directories.
LandlockPolicy typical_policy() {
    LandlockPolicy policy;
    for (const char *path :
         {"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc/ld.so.cache", "/etc/localtime",
          "/dev/urandom", "/dev/random", "/dev/zero", "/tmp", "/var", "/opt"})
        if (fs::exists(path) && !fs::is_symlink(path))
            policy.read.emplace_back(path);
    policy.write = {"/dev/null"};
    return policy;
}

// Building the interposer's Landlock ruleset (not enforced: that would confine this benchmark).
void BM_LandlockRuleset(benchmark::State &state) {
    if (landlock_abi_version() < 1) {
        state.SkipWithError("no Landlock");
        return;
    }
    const LandlockPolicy policy = typical_policy();
    for (auto _ : state) {
        auto ruleset = make_ruleset(policy);
        if (!ruleset) {
            state.SkipWithError(ruleset.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(ruleset->result());
    }
}
BENCHMARK(BM_LandlockRuleset)->Unit(benchmark::kMicrosecond);

// A forked child that exits at once (0), or that first enforces a built ruleset and installs
// the seccomp filter (1), as the interposer's command does: the difference is their cost.
void BM_ConfineAForkedChild(benchmark::State &state) {
    const bool confine = state.range(0) == 1;
    if (confine && (landlock_abi_version() < 1 || !seccomp_filters_available())) {
        state.SkipWithError("no Landlock or no seccomp");
        return;
    }
    auto ruleset = make_ruleset(typical_policy());
    if (!ruleset) {
        state.SkipWithError(ruleset.error().c_str());
        return;
    }
    for (auto _ : state) {
        pid_t pid = ::fork();
        if (pid == 0) {
            bool ok = !confine || (ruleset->enforce() && install_network_filter(false));
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the child could not confine itself");
            return;
        }
    }
}
BENCHMARK(BM_ConfineAForkedChild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace qm::sandbox

BENCHMARK_MAIN();
