// tests/sandbox/pool_test.cpp: the worker pool end to end: its roads, counters, attestation,
// broken workers, deadlines, cancellation and the worker program behind our interposer.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/ranges.h>

#include "runtime/cancel.h"
#include "runtime/race.h"
#include "sandbox/fs_capability.h"
#include "sandbox/pool.h"
#include "sandbox/tool_output.h"
#include "tests/support/grants.h"
#include "tests/support/interpreter.h"
#include "tests/support/run_sync.h"
#include "tests/support/scratch.h"

namespace {

using namespace qm;
using namespace qm::sandbox;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using qm::testing::run_on;

bool no_children() {
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// The pids of this process's children, as /proc lists them.
std::vector<int> children_here() {
    std::vector<int> pids;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        int pid;
        while (in >> pid)
            pids.push_back(pid);
    }
    return pids;
}

// This process's children and theirs, as /proc lists them.
std::vector<int> descendants_here() {
    std::vector<int> pids = children_here();
    for (std::size_t i = 0; i < pids.size(); ++i) {
        std::error_code error;
        for (const auto &task :
             fs::directory_iterator(fmt::format("/proc/{}/task", pids[i]), error)) {
            std::ifstream in(task.path() / "children");
            int pid;
            while (in >> pid)
                pids.push_back(pid);
        }
    }
    return pids;
}

// Whether `pid` has ended (or is dead and waits for its reaper), waiting up to two seconds.
bool gone(int pid) {
    for (int tries = 0; tries < 200; ++tries) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || text.compare(close + 2, 1, "Z") == 0)
            return true;
        ::usleep(10'000);
    }
    return false;
}

std::shared_ptr<HeldCapabilities> holding(std::vector<std::string> atoms,
                                          CapabilityList caps = {}) {
    return HeldCapabilities::from_parts(StepId(Digest::of(std::string_view("s"))),
                                        qm::testing::collected(atoms), std::move(caps));
}

std::shared_ptr<HeldCapabilities> secret(std::string name, std::string value) {
    CapabilityList caps;
    caps.push_back(std::make_unique<SecretCapability>(*GrantAtom::parse("secret:use:" + name), name,
                                                      value, std::chrono::hours(1),
                                                      std::chrono::steady_clock::now()));
    return holding({"secret:use:" + name}, std::move(caps));
}

// A pool of workers that are shell scripts: "$1" is "--serve" for pooled workers and the request
// text for one-shot processes.
class ShellPool : public ::testing::Test {
protected:
    std::shared_ptr<WorkerPool> pool(const std::string &script, std::uint32_t size = 4,
                                     Duration deadline = {30, 0},
                                     std::shared_ptr<ToolOutput> output = nullptr) {
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        config->call_deadline = deadline;
        config->output = std::move(output);
        return WorkerPool::create(CommandSpec::make("/bin/sh", {"-c", script, "sh"}), config, size);
    }
    expected<WorkerReply, TierError> call(const std::shared_ptr<WorkerPool> &pool,
                                          std::shared_ptr<HeldCapabilities> authority = holding({}),
                                          ToolKey key = {}, std::string request = "req") {
        return run_on(io_, pool->call("T", std::move(request), std::move(authority), key));
    }
    void TearDown() override { EXPECT_TRUE(no_children()); }
    asio::io_context io_;
};

// Answers every call line with its own text and attests with `holds`.
std::string echo_worker(std::string_view holds = "[]") {
    return fmt::format(
        R"(while read -r line; do echo "$line"; read -r att; echo '{{"holds":{}}}'; done)", holds);
}

TEST_F(ShellPool, PooledLifecycleAndAttestation) {
    auto p = pool(echo_worker());
    auto first = call(p, secret("api key", "v1-key"));
    ASSERT_TRUE(first) << first.error().message();
    // The worker echoed the secret it was handed; the host shows its value masked.
    EXPECT_EQ(first->answer,
              R"({"authority":{"QUILLMARSH_SECRET_API_KEY":"***"},"request":"req","tool":"T"})");
    EXPECT_EQ(first->isolation.worker, (qm::Worker{1, 0}));
    EXPECT_EQ(first->isolation.tier, IsolationTier::Subprocess);
    // Without an interposer nothing confines what a child does.
    EXPECT_EQ(first->isolation.confinement, Confinement{});
    EXPECT_EQ(first->exit, std::nullopt);
    EXPECT_EQ(p->stats(), (PoolStats{1, 0, 1, 0}));
    EXPECT_EQ(p->idle_count(), 1u);

    // The very same secret: the same worker.
    auto second = call(p, secret("api key", "v1-key"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->isolation.worker, (qm::Worker{1, 1}));
    EXPECT_EQ(p->stats(), (PoolStats{2, 0, 1, 0}));
    // No secret, another value of it, another tool name: a worker of its own each, never the
    // one that held the secret.
    auto plain = call(p);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->isolation.worker, (qm::Worker{2, 0}));
    auto other = call(p, secret("api key", "v2-key"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->isolation.worker, (qm::Worker{3, 0}));
    auto renamed = run_on(io_, p->call("U", "req", secret("api key", "v1-key"), ToolKey{}));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->isolation.worker, (qm::Worker{4, 0}));
    EXPECT_EQ(p->stats(), (PoolStats{5, 0, 4, 0}));
    EXPECT_EQ(p->idle_count(), 4u);
    p->close_idle();
    EXPECT_EQ(p->stats(), (PoolStats{5, 0, 4, 4}));
    EXPECT_EQ(p->idle_count(), 0u);
}

TEST(AuthorityIdentity, TellsGrantsAndSecretValuesApart) {
    EXPECT_EQ(authority_identity(*secret("k", "v1")), authority_identity(*secret("k", "v1")));
    EXPECT_NE(authority_identity(*secret("k", "v1")), authority_identity(*secret("k", "v2")));
    EXPECT_NE(authority_identity(*secret("k", "v1")), authority_identity(*secret("j", "v1")));
    EXPECT_NE(authority_identity(*secret("k", "v1")), authority_identity(*holding({})));
    EXPECT_EQ(authority_identity(*holding({})), authority_identity(*holding({})));
}

TEST_F(ShellPool, AWorkerStillHoldingSomethingIsRetired) {
    auto p = pool(echo_worker(R"(["k"])"));
    auto first = call(p);
    ASSERT_TRUE(first);
    EXPECT_EQ(p->idle_count(), 0u);
    auto second = call(p);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->isolation.worker, (qm::Worker{2, 0}));
    EXPECT_EQ(p->stats(), (PoolStats{2, 0, 2, 2}));
}

TEST_F(ShellPool, ADeadIdleWorkerIsReplaced) {
    auto p = pool(echo_worker());
    auto first = call(p);
    ASSERT_TRUE(first) << first.error().message();
    // Killed while it is idle (stopped), as the kernel's out-of-memory killer might: the next
    // call finds it dead in the idle list.
    const std::vector<int> workers = children_here();
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
        ::usleep(2000);
    auto second = call(p);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->isolation.worker, (qm::Worker{2, 0}));
    EXPECT_EQ(p->stats().retired, 1u);
    p->close_idle();
}

TEST_F(ShellPool, BrokenWorkersEndInTheirTexts) {
    // Only the worker that never answers meets the short deadline, however loaded the machine.
    struct Case {
        std::string script;
        std::string message;
        Duration deadline = {30, 0};
    } cases[] = {
        // How it ended, then the last line it wrote.
        {"read -r line; echo 'first' >&2; echo 'it went wrong' >&2; exit 1",
         "the process tier failed while running T: the worker serving it broke: it closed its "
         "output and ended with exit code 1: it went wrong"},
        {"read -r line; exit 0",
         "the process tier failed while running T: the worker serving it broke: it closed its "
         "output and ended with exit code 0"},
        {R"(read -r line; printf 'bad \377 line\n')",
         "the process tier failed while running T: the worker serving it broke: it stopped "
         "answering: stream did not contain valid UTF-8"},
        // It waits for a line that never comes (beyond the call's and the attestation line
        // written with it), leaving nothing running below it: only the deadline ends its call,
        // and only its retirement keeps it from the next.
        {"read -r line; read -r attestation; read -r never",
         "the process tier failed while running a pooled worker: stopped at its deadline of "
         "300ms",
         Duration{0, 300'000'000}},
    };
    for (const auto &c : cases) {
        auto p = pool(c.script, 4, c.deadline);
        auto result = call(p);
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(p->stats().retired, 1u);
        EXPECT_EQ(p->idle_count(), 0u);
        EXPECT_TRUE(no_children());
    }
}

TEST_F(ShellPool, AnswersAreFramedAndTrimmed) {
    auto p = pool(R"(read -r line; printf '  answer \r\n{"holds":[]}\n'; read -r a; read -r b)");
    auto reply = call(p);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->answer, "  answer");
    // Its second line was read as the attestation answer: clean, so the worker is kept.
    EXPECT_EQ(p->idle_count(), 1u);
    p->close_idle();
}

TEST_F(ShellPool, AnAnswerWithoutAnAttestationFailsAndTheWorkerIsNotKept) {
    // Whatever it answered, a worker that then does not answer the attestation in its form, or
    // ends, has its call fail: nothing looked at it after its answer.
    const std::string unattested =
        "the process tier failed while running T: its answer was not attested, so it is dropped: "
        "the worker serving it did not answer the attestation and stop within 3s of its answer, "
        "and was retired (a tool that writes to the protocol stream itself, or blocks its worker "
        "after answering, does this)";
    const std::string scripts[] = {
        // Not an attestation answer.
        R"(read -r line; echo 'garbage'; read -r a; echo 'more garbage'; sleep 100)",
        R"(read -r line; echo '{"ok":"x"}'; read -r a; echo '{"holds":"none"}'; sleep 100)",
        // Ends in the middle of its answer.
        R"(read -r line; printf '{"ok":"ha')",
        // Answers and exits at once, or once the attestation line came.
        R"(read -r line; echo '{"ok":"x"}'; exit 0)",
        R"(read -r line; echo '{"ok":"x"}'; read -r a; exit 0)",
        // Answers the attestation, then exits before it could be stopped.
        R"(read -r line; echo '{"ok":"x"}'; read -r a; echo '{"holds":[]}'; exit 0)",
    };
    for (const auto &script : scripts) {
        auto p = pool(script);
        auto reply = call(p);
        ASSERT_FALSE(reply) << script << ": " << reply->answer;
        EXPECT_EQ(reply.error().message(), unattested) << script;
        EXPECT_EQ(p->idle_count(), 0u);
        EXPECT_EQ(p->stats(), (PoolStats{0, 0, 1, 1})) << script;
        EXPECT_TRUE(no_children());
    }
}

TEST_F(ShellPool, AWorkerStillBusyAfterItsAttestationFailsWithinTheBound) {
    // It answers and attests at once, as a tool writing to the protocol stream would, and then
    // goes on: it is never found waiting for its next line, so its call fails, not at the call's
    // deadline but once it could not be held within the bound.
    const std::string scripts[] = {
        R"(read -r line; printf '{"ok":"x"}\n{"holds":[]}\n'; sleep 100)",
        R"(read -r line; printf '{"ok":"x"}\n{"holds":[]}\n'; while :; do :; done)",
    };
    for (const auto &script : scripts) {
        auto p = pool(script, 4, {300, 0});
        const auto start = std::chrono::steady_clock::now();
        auto reply = call(p);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(reply) << script << ": " << reply->answer;
        EXPECT_NE(reply.error().message().find("its answer was not attested"), std::string::npos)
            << reply.error().message();
        EXPECT_LT(took, ATTESTATION_BOUND + std::chrono::seconds(2)) << script;
        EXPECT_EQ(p->stats(), (PoolStats{0, 0, 1, 1})) << script;
        EXPECT_TRUE(no_children());
    }
}

TEST_F(ShellPool, AWorkerStillBusyIsNeverResumedIntoAHandlerOfItsOwn) {
    const std::string python = qm::test::package_python();
    QM_NEED_INTERPRETER(python);
    const qm::test::ScratchDir scratch("qm-pool-resume");
    const fs::path mark = fs::path(scratch.path()) / "resumed";
    // It answers and attests itself, arms a handler for the signal that resumes a stopped
    // process and stops its process group (itself): found stopped outside its rest (its read,
    // or kill(itself, SIGSTOP)), it is not let go on (which would run the handler) but retired,
    // and its call fails.
    constexpr const char *WORKER = R"(
import os, signal, sys
sys.stdin.readline()
sys.stdout.write('{"ok":"x"}\n{"holds":[]}\n')
sys.stdout.flush()
signal.signal(signal.SIGCONT, lambda *_: open(sys.argv[1], "w").close())
os.kill(0, signal.SIGSTOP)
while True:
    pass
)";
    auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
    // Not the first process of a PID namespace of its own, whose signals to itself would be
    // ignored.
    config->host.namespaces = {};
    auto p =
        WorkerPool::create(CommandSpec::make(python, {"-c", WORKER, mark.string()}), config, 4);
    auto reply = call(p);
    ASSERT_FALSE(reply) << reply->answer;
    EXPECT_NE(reply.error().message().find("its answer was not attested"), std::string::npos);
    EXPECT_FALSE(fs::exists(mark)) << "resumed into its handler";
    EXPECT_TRUE(no_children());
}

TEST_F(ShellPool, AHeldWorkerThatDoesNotTakeItsNextLineIsReplacedWithinTheBound) {
    const qm::test::ScratchDir scratch("qm-pool-deaf");
    const std::string fifo = scratch.path() + "/deaf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Its second call leaves it reading from a FIFO of its own on the descriptor of its control
    // channel (kept open on another): held stopped in a read of that descriptor, it looks as a
    // clean worker does, and never takes the next line.
    const std::string script = fmt::format(
        R"(n=0; while read -r line; do echo "$line"; read -r a; echo '{{"holds":[]}}'; )"
        R"(n=$((n+1)); [ $n = 2 ] && exec 3<&0 0<>'{}'; done)",
        fifo);
    auto p = pool(script, 4, {20, 0});
    ASSERT_TRUE(call(p));
    ASSERT_TRUE(call(p));
    EXPECT_EQ(p->idle_count(), 1u);
    const auto start = std::chrono::steady_clock::now();
    auto third = call(p);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(third) << third.error().message();
    // Served by a new worker once the bound passed.
    EXPECT_EQ(third->isolation.worker, (qm::Worker{2, 0}));
    EXPECT_GE(took, ATTESTATION_BOUND);
    EXPECT_LT(took, ATTESTATION_BOUND + std::chrono::seconds(2));
    EXPECT_EQ(p->stats(), (PoolStats{3, 0, 2, 1}));
    p->close_idle();
}

TEST_F(ShellPool, AHeldWorkerThatTakesItsLineAndRunsPastTheBoundKeepsItsCall) {
    // Its second call takes longer than the bound on taking a line, with the attestation line
    // that came with the call still unread in its pipe: it took the call, which runs once, in
    // it, under the call's own deadline.
    auto p = pool(R"(n=0; while read -r line; do n=$((n+1)); [ $n = 2 ] && sleep 4; )"
                  R"(echo "$n"; read -r a; echo '{"holds":[]}'; done)",
                  4, {20, 0});
    ASSERT_TRUE(call(p));
    auto second = call(p);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->answer, "2");
    EXPECT_EQ(second->isolation.worker, (qm::Worker{1, 1}));
    EXPECT_EQ(p->stats(), (PoolStats{2, 0, 1, 0}));
    p->close_idle();
}

TEST_F(ShellPool, AWorkerThatStopsItselfAfterItsAttestationIsHeldAndServesAgain) {
    // It stops itself once it has answered the attestation line, as the worker program does: held
    // there, it serves its next calls. As the first process of a PID namespace it cannot stop
    // itself (the signal is dropped), and the pool stops it in the read of its next line.
    for (const bool own_namespace : {false, true}) {
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        if (!own_namespace)
            config->host.namespaces = {};
        auto p = WorkerPool::create(
            CommandSpec::make("/bin/sh", {"-c",
                                          R"(while read -r line; do echo "$line"; read -r a; )"
                                          R"(echo '{"holds":[]}'; kill -STOP $$; done)",
                                          "sh"}),
            config, 4);
        for (std::uint32_t served = 0; served < 3; ++served) {
            auto reply = call(p);
            ASSERT_TRUE(reply) << reply.error().message();
            EXPECT_EQ(reply->isolation.worker, (qm::Worker{1, served})) << own_namespace;
        }
        EXPECT_EQ(p->stats(), (PoolStats{3, 0, 1, 0})) << own_namespace;
        p->close_idle();
    }
}

TEST_F(ShellPool, OneShotRoad) {
    auto p = pool(R"(echo "request: $1"; echo note >&2; exit 3)");
    auto reply = call(p, holding({"fs:read:/tmp/**"}));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->answer, "request: req");
    EXPECT_EQ(reply->isolation.worker, std::nullopt);
    EXPECT_EQ(reply->stderr_text, "note");
    EXPECT_EQ(reply->exit, 3);
    EXPECT_EQ(p->stats(), (PoolStats{0, 1, 1, 0}));

    auto silent = pool("echo '  trouble  ' >&2; exit 3");
    auto nothing = call(silent, holding({"env:read:HOME"}));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->answer, "");
    EXPECT_EQ(nothing->exit, 3);
    EXPECT_EQ(nothing->stderr_text, "trouble");
}

TEST_F(ShellPool, ChildrensLinesAreShownMarkedWithTheToolOfEachCall) {
    auto output = std::make_shared<ToolOutput>(nullptr);
    // A pooled worker writes a line and a line without its line feed for each call, then the
    // call's end mark, before its answer; a one-shot one, one line.
    auto p = pool(R"(if [ "$1" = --serve ]; then
                         while read -r line; do echo "call $line" | cut -c1-14 >&2;
                                                printf 'no line feed\0quillmarsh:call-end\0\n' >&2;
                                                echo ok; read -r att; echo '{"holds":[]}'; done
                     else echo "one-shot" >&2; echo ok; fi)",
                  4, {30, 0}, output);
    ASSERT_TRUE(call(p));
    ASSERT_TRUE(run_on(io_, p->call("U", "req", holding({}), ToolKey{"", "T", {}})));
    ASSERT_TRUE(run_on(io_, p->call("V", "req", holding({"fs:read:/tmp/**"}))));
    p->close_idle();
    io_.restart();
    io_.run(); // the drains of the closed workers end
    EXPECT_EQ(output->take(), "[T] call {\"authori\n[T] no line feed\n"
                              "[U] call {\"authori\n[U] no line feed\n[V] one-shot\n");
}

TEST_F(ShellPool, ServedSecretsAreMaskedWhereverTheChildsLinesGo) {
    auto output = std::make_shared<ToolOutput>(nullptr);
    // Each child writes its whole call line (which carries the secret) to its error stream and
    // the secret alone again as its answer's last line, on both roads.
    auto p = pool(R"(if [ "$1" = --serve ]; then
                         while read -r line; do echo "saw $line" >&2; echo "$line";
                                                read -r att; echo '{"holds":[]}'; done
                     else echo "one-shot $QUILLMARSH_SECRET_K" >&2; echo ok; fi)",
                  4, {30, 0}, output);
    auto pooled = call(p, secret("k", "hunter2-secret"));
    ASSERT_TRUE(pooled) << pooled.error().message();
    CapabilityList caps;
    caps.push_back(std::make_unique<SecretCapability>(*GrantAtom::parse("secret:read:k"), "k",
                                                      "hunter2-secret", std::chrono::hours(1),
                                                      std::chrono::steady_clock::now()));
    auto cold = call(p, holding({"fs:read:/tmp/**", "secret:read:k"}, std::move(caps)));
    ASSERT_TRUE(cold) << cold.error().message();
    p->close_idle();
    io_.restart();
    io_.run();
    const std::string shown = output->take();
    EXPECT_EQ(shown.find("hunter2-secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("QUILLMARSH_SECRET_K\":\"***\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("[T] one-shot ***"), std::string::npos) << shown;
    EXPECT_EQ(pooled->answer.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(cold->stderr_text, "one-shot ***");
}

// A value holding quotes, backslashes and line feeds: masked in the answer line's JSON (where it
// is escaped) without breaking it, and in the error stream across the lines it spans.
TEST_F(ShellPool, AMultiLineSecretIsMaskedWholeInAnswersAndLines) {
    const std::string value = "-----BEGIN \"K\"-----\nab\\cd\n-----END-----";
    auto output = std::make_shared<ToolOutput>(nullptr);
    auto p = pool(R"(if [ "$1" = --serve ]; then
                         while read -r line; do printf '%s\n' "$line";
                                                read -r att; echo '{"holds":[]}'; done
                     else printf 'key: %s!\nafter\n' "$QUILLMARSH_SECRET_K" >&2; echo ok; fi)",
                  4, {30, 0}, output);
    auto pooled = call(p, secret("k", value));
    ASSERT_TRUE(pooled) << pooled.error().message();
    EXPECT_NE(pooled->answer.find(R"("QUILLMARSH_SECRET_K":"***")"), std::string::npos)
        << pooled->answer;
    EXPECT_EQ(pooled->answer.find("ab\\\\cd"), std::string::npos) << pooled->answer;
    CapabilityList caps;
    caps.push_back(std::make_unique<SecretCapability>(*GrantAtom::parse("secret:read:k"), "k",
                                                      value, std::chrono::hours(1),
                                                      std::chrono::steady_clock::now()));
    auto cold = call(p, holding({"fs:read:/tmp/**", "secret:read:k"}, std::move(caps)));
    ASSERT_TRUE(cold) << cold.error().message();
    p->close_idle();
    io_.restart();
    io_.run();
    EXPECT_EQ(cold->stderr_text, "key: ***!\nafter");
    const std::string shown = output->take();
    EXPECT_NE(shown.find("[T] key: ***!\n[T] after\n"), std::string::npos) << shown;
    for (const char *piece : {"ab\\cd", "BEGIN", "END"})
        EXPECT_EQ(shown.find(piece), std::string::npos) << piece << " in " << shown;
}

TEST_F(ShellPool, OneShotDeadlineKillsAndReaps) {
    auto p = pool("sleep 100 & sleep 100", 4, Duration{0, 250'000'000});
    auto authority = holding({"fs:read:/tmp/**"});
    auto reply = call(p, authority);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->timed_out);
    EXPECT_EQ(reply->answer, "");
    EXPECT_EQ(reply->stderr_text, "killed after 250ms");
    EXPECT_EQ(reply->exit, std::nullopt);
    EXPECT_TRUE(authority->released());
}

TEST_F(ShellPool, ErrorStreamIsDrainedAndBounded) {
    // 100 KiB of short lines, then a line that is not UTF-8 and a very long one: the child never
    // blocks on a full pipe, and what is kept stops at the line that crossed 65535 bytes.
    auto p = pool(
        R"(i=0; while [ $i -lt 1600 ]; do echo "line $i of the error stream, padded to 64 bytes......" >&2; i=$((i+1)); done; printf '\377\376\n' >&2; head -c 300000 /dev/zero | tr '\0' x >&2; echo done)");
    auto reply = call(p, holding({"fs:read:/tmp/**"}));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->answer, "done");
    EXPECT_GT(reply->stderr_text.size(), 65535u - 64);
    EXPECT_LE(reply->stderr_text.size(), 65535u + 64);
}

TEST_F(ShellPool, CancellationReturnsThePermitAndReapsTheWorker) {
    // Pooled, it never answers; one-shot, it answers at once.
    auto p =
        pool(R"(if [ "$1" = --serve ]; then read -r line; sleep 100; else echo one-shot; fi)", 1);
    auto authority = secret("k", "v");
    CancelToken token;
    auto future = asio::co_spawn(
        io_,
        [](std::shared_ptr<WorkerPool> p, std::shared_ptr<HeldCapabilities> authority,
           CancelToken token) -> asio::awaitable<bool> {
            auto raced = co_await race_with_token(token, p->call("T", "req", authority));
            co_return raced.is_cancelled();
        }(p, authority, token),
        asio::use_future);
    asio::steady_timer later(io_, std::chrono::milliseconds(200));
    later.async_wait([token](auto) mutable { token.cancel(); });
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io_.run_one() == 0)
            io_.restart();
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(authority->released());
    EXPECT_TRUE(no_children());
    EXPECT_EQ(p->idle_count(), 0u);
    // The pool has one permit: the next call gets through only if it came back.
    auto again = call(p, holding({"fs:read:/tmp/**"}));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->answer, "one-shot");
}

TEST_F(ShellPool, ConcurrentCallsStartDistinctWorkers) {
    auto p = pool(echo_worker(), 0); // size 0 behaves as 1: one call at a time
    std::vector<std::future<expected<WorkerReply, TierError>>> replies;
    for (int i = 0; i < 3; ++i)
        replies.push_back(asio::co_spawn(io_, p->call("T", "req", holding({})), asio::use_future));
    for (auto &reply : replies) {
        while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (io_.run_one() == 0)
                io_.restart();
        ASSERT_TRUE(reply.get());
    }
    EXPECT_EQ(p->stats().started, 1u);
    EXPECT_EQ(p->idle_count(), 1u);
    p->close_idle();

    auto wide = pool(
        R"(while read -r line; do sleep 0.2; echo "$line"; read -r a; echo '{"holds":[]}'; done)",
        4);
    std::vector<std::future<expected<WorkerReply, TierError>>> two;
    for (int i = 0; i < 2; ++i)
        two.push_back(asio::co_spawn(io_, wide->call("T", "req", holding({})), asio::use_future));
    std::set<std::uint64_t> generations;
    for (auto &reply : two) {
        while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            if (io_.run_one() == 0)
                io_.restart();
        generations.insert(reply.get()->isolation.worker->generation);
    }
    EXPECT_EQ(generations, (std::set<std::uint64_t>{1, 2}));
    EXPECT_EQ(wide->idle_count(), 2u);
    wide->close_idle();
}

TEST_F(ShellPool, ManyCallsFromManyThreads) {
    // Callers on a four-thread run time: one-shot and pooled calls interleave, at most four
    // children at once, and every counter adds up.
    auto p = pool(echo_worker(), 4);
    asio::io_context io;
    std::vector<std::future<expected<WorkerReply, TierError>>> calls;
    for (int i = 0; i < 48; ++i)
        calls.push_back(asio::co_spawn(
            io, p->call("T", "req", i % 6 == 0 ? holding({"fs:read:/tmp/**"}) : holding({})),
            asio::use_future));
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&io] { io.run(); });
    std::size_t ok = 0;
    for (auto &call : calls)
        ok += call.get().has_value();
    p->close_idle();
    guard.reset();
    io.stop();
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(ok, 48u);
    PoolStats stats = p->stats();
    EXPECT_EQ(stats.warm + stats.cold, 48u);
    EXPECT_EQ(stats.cold, 8u);
    EXPECT_LE(stats.started - stats.cold, 4u);
    EXPECT_EQ(stats.retired, stats.started - stats.cold);
}

TEST_F(ShellPool, EachToolHasWorkersOfItsOwn) {
    auto p = pool(echo_worker());
    const ToolKey a{"tools", "a"};
    const ToolKey b{"tools", "b"};
    auto first = call(p, holding({}), a);
    ASSERT_TRUE(first) << first.error().message();
    // A's worker is idle, but it never serves B.
    auto other = call(p, holding({}), b);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->isolation.worker, (qm::Worker{2, 0}));
    auto again = call(p, holding({}), a);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->isolation.worker, (qm::Worker{1, 1}));
    // Without a key, the tool's name is the key.
    auto named = run_on(io_, p->call("U", "req", holding({})));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->isolation.worker, (qm::Worker{3, 0}));
    EXPECT_EQ(p->stats(), (PoolStats{4, 0, 3, 0}));
    EXPECT_EQ(p->idle_count(), 3u);
    p->close_idle();
}

// Tools called one after another (one letter a tool): which calls find a warm worker, and which
// tools keep theirs, when a worker comes back to a full idle list.
TEST_F(ShellPool, AFullIdleListMakesRoomForTheToolJustCalled) {
    struct Case {
        std::uint32_t size;
        std::string calls;
        std::string served; // each call's attested `served`: 0 for a fresh worker
        PoolStats stats;    // after the calls
        std::string kept;   // tools whose worker is idle afterwards
        char gone;          // a tool whose worker is not
    } cases[] = {
        // Four tools fill the list; the fifth, called again and again, keeps its worker, and
        // the worker of a tool called once that came back last (d's) makes room.
        {4, "abcdeeee", "00000123", {8, 0, 5, 1}, "abce", 'd'},
        // a, called twice, keeps its worker: e's displaces d's, of a tool called once.
        {4, "abcdae", "000010", {6, 0, 5, 1}, "abce", 'd'},
        // More tools in a loop than idle places: a, b and c keep their workers through the first
        // round, so the second reuses three; there the worker of the tool due furthest ahead
        // makes room, and a, b and c stay for a third round.
        {4, "abcdefghabcdefgh", "0000000011100000", {16, 0, 13, 9}, "abch", 'd'},
        // Tools no longer called give way: a to d are called twice each, then only e and f in
        // turn. The workers of the overdue tools make room, the one called longest ago first,
        // and e and f stay warm.
        {4, "aabbccddefefef", "01010101001122", {14, 0, 6, 2}, "cdef", 'a'},
        // One idle place (size 0 behaves as 1).
        {0, "aabba", "01010", {5, 0, 3, 2}, "a", 'b'},
    };
    for (const auto &c : cases) {
        auto p = pool(echo_worker(), c.size);
        const auto key = [](char tool) { return ToolKey{"tools", std::string(1, tool)}; };
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            auto reply = call(p, holding({}), key(c.calls[i]));
            ASSERT_TRUE(reply) << reply.error().message();
            EXPECT_EQ(reply->isolation.worker->served,
                      static_cast<std::uint32_t>(c.served[i] - '0'))
                << c.calls << " call " << i;
        }
        EXPECT_EQ(p->stats(), c.stats) << c.calls;
        EXPECT_EQ(p->idle_count(), c.kept.size()) << c.calls;
        // Probed kept tools first: each takes and gives back its own worker, displacing none.
        for (char tool : c.kept + c.gone) {
            auto probe = call(p, holding({}), key(tool));
            ASSERT_TRUE(probe);
            EXPECT_EQ(probe->isolation.worker->served == 0, tool == c.gone)
                << c.calls << " " << tool;
        }
        p->close_idle();
    }
}

// With no place under the process's bound on children, a call that finds no idle worker of its
// own tool takes the place of an idle worker of another tool at once, ending it, rather than wait
// for a worker of its own that is busy in another call or still starting. Each worker answers
// with its pid, and waits first for the gate its request names (leaving a mark "<gate>.<pid>"
// while it waits), and one started while the start gate is shut waits for it before it reads
// anything, so the order of events is the test's: the busy worker comes back only when its gates
// are opened.
TEST_F(ShellPool, ACallWithNoPlaceTakesTheIdlePlaceOfAnotherToolAtOnce) {
    // Its pid as this host sees it (a worker has a pid namespace of its own).
    const std::string script = R"(read -r me rest < /proc/self/stat
    if [ -e "$START_GATE" ]; then
        : > "$START_GATE.$me"
        while [ -e "$START_GATE" ]; do sleep 0.01; done
    fi
    while read -r line; do
        gate=${line#*\"request\":\"}; gate=${gate%%\"*}
        if [ "$gate" != none ]; then
            : > "$gate.$me"
            while [ ! -e "$gate" ]; do sleep 0.01; done
        fi
        echo "$me"; read -r att; echo '{"holds":[]}'
    done)";
    struct Case {
        const char *what;
        const char *second;    // the tool of the call that finds no place
        bool starting = false; // a's worker is still starting when the call comes
    } cases[] = {
        {"a busy", "a"},
        {"a starting", "a", true},
        {"no worker of d busy", "d"},
    };
    const std::uint32_t bound = children_bound();
    // Idle workers of tools b0, b1, ... fill every place beyond the calls a and c hold.
    const std::uint32_t idle = kept_children_bound() - bound + 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qm::test::ScratchDir scratch("qm-pool-own");
        const fs::path gate_a = fs::path(scratch.path()) / "gate-a";
        const fs::path gate_c = fs::path(scratch.path()) / "gate-c";
        const fs::path gate_start = fs::path(scratch.path()) / "gate-start";
        const auto waiting_at = [&](const fs::path &gate) {
            std::size_t marks = 0;
            for (const auto &entry : fs::directory_iterator(scratch.path()))
                marks +=
                    entry.path().filename().string().starts_with(gate.filename().string() + ".");
            return marks;
        };
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        config->call_deadline = Duration{120, 0};
        config->environment.emplace_back("START_GATE", gate_start.string());
        auto p = WorkerPool::create(CommandSpec::make("/bin/sh", {"-c", script, "sh"}), config,
                                    kept_children_bound() + 2);
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::thread runner([&io] { io.run(); });
        const auto start = [&](const char *tool, const std::string &request) {
            return asio::co_spawn(io, p->call("T", request, holding({}), ToolKey{"tools", tool}),
                                  asio::use_future);
        };
        const auto pid_of = [](std::future<expected<WorkerReply, TierError>> &reply) {
            auto got = reply.get();
            EXPECT_TRUE(got) << (got ? "" : got.error().message());
            return got ? std::make_pair(std::stoi(got->answer), *got->isolation.worker)
                       : std::make_pair(0, qm::Worker{});
        };
        // The b's workers go idle, b0's first; a's and c's take every place of a running call
        // but one and wait at their gates.
        std::vector<int> b_pids;
        for (std::uint32_t i = 0; i < idle; ++i) {
            auto first_b = start(fmt::format("b{}", i).c_str(), "none");
            b_pids.push_back(pid_of(first_b).first);
        }
        const int b_pid = b_pids.front();
        std::vector<std::future<expected<WorkerReply, TierError>>> fillers;
        for (std::uint32_t i = 0; i + 2 < bound; ++i)
            fillers.push_back(start("c", gate_c.string()));
        for (int tries = 0; tries < 12000 && waiting_at(gate_c) + 2 < bound; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.starting)
            std::ofstream(gate_start.string()).put('\n');
        auto first_a = start("a", gate_a.string());
        const fs::path &a_at = c.starting ? gate_start : gate_a;
        for (int tries = 0; tries < 12000 && waiting_at(a_at) < 1; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(waiting_at(a_at), 1u);
        EXPECT_EQ(waiting_at(gate_c) + 2, bound);

        // Served by a new worker, in b0's place, while a's is still busy (one started while a's
        // is still starting waits at the start gate beside it).
        auto second = start(c.second, "none");
        for (int tries = 0; c.starting && tries < 12000 && waiting_at(gate_start) < 2; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::remove(gate_start);
        EXPECT_EQ(second.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        std::ofstream(gate_a.string()).put('\n');
        std::ofstream(gate_c.string()).put('\n');
        const auto [a_pid, a_worker] = pid_of(first_a);
        const auto [second_pid, second_worker] = pid_of(second);
        for (auto &filler : fillers)
            pid_of(filler);
        const auto alive = [](int pid) {
            std::ifstream stat(fmt::format("/proc/{}/stat", pid));
            std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
            const std::size_t close = text.rfind(')');
            return close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
        };
        EXPECT_NE(second_pid, a_pid);
        EXPECT_NE(second_pid, b_pid);
        EXPECT_EQ(second_worker.served, 0u);
        EXPECT_FALSE(alive(b_pid));
        EXPECT_TRUE(alive(b_pids.back()));
        EXPECT_EQ(p->stats().started, kept_children_bound() + 1);
        EXPECT_EQ(p->stats().retired, 1u);
        EXPECT_EQ(p->stats().idle_waits, 0u);
        p->close_idle();
        guard.reset();
        runner.join();
        EXPECT_TRUE(gone(a_pid));
        EXPECT_TRUE(gone(second_pid));
    }
}

// A call of tool a, then one of tool b; whether both were answered.
asio::awaitable<bool> a_then_b(std::shared_ptr<WorkerPool> pool) {
    const ToolKey a{"tools", "a"};
    const ToolKey b{"tools", "b"};
    auto first = co_await pool->call("T", "req", holding({}), a);
    auto second = co_await pool->call("T", "req", holding({}), b);
    co_return first.has_value() && second.has_value();
}

// Many runs at once, each a call of tool a and then one of tool b, through a pool that keeps as
// many idle workers as the process keeps children: idle workers take no place of a running call,
// so each tool keeps its workers beside the other's, and no call waits beside an idle worker. The
// first round starts the workers; no later round ends a worker of either tool to start another.
TEST_F(ShellPool, CallsOfTwoToolsAtOnceShareThePlacesAndKeepThem) {
    const std::uint32_t bound = children_bound();
    // Each worker takes a while to start, as an interpreter does.
    auto p = pool("sleep 0.05; " + echo_worker(), kept_children_bound());
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&io] { io.run(); });
    std::vector<std::uint64_t> started;
    for (int round = 0; round < 6; ++round) {
        std::vector<std::future<bool>> runs;
        for (std::uint32_t i = 0; i < 2 * bound + 4; ++i)
            runs.push_back(asio::co_spawn(io, a_then_b(p), asio::use_future));
        for (auto &one : runs)
            EXPECT_TRUE(one.get());
        started.push_back(p->stats().started);
        EXPECT_LE(children_here().size(), kept_children_bound());
    }
    p->close_idle();
    guard.reset();
    for (auto &thread : threads)
        thread.join();
    // Both tools hold workers, and the later rounds start none.
    EXPECT_GE(started.front(), 2u);
    EXPECT_EQ(started.back(), started.front())
        << fmt::format("started after each round: {}", fmt::join(started, " "));
    EXPECT_EQ(p->stats().idle_waits, 0u);
}

TEST_F(ShellPool, AWorkerThatWritesOutOfTurnIsRetired) {
    const qm::test::ScratchDir scratch("qm-pool-mark");
    const fs::path mark = fs::path(scratch.path()) / "mark";
    struct Case {
        std::string script;
        bool written_while_idle = false;
    } cases[] = {
        // A forged answer and attestation answer ahead of its real answer, in one write: the
        // real answer would be read as the next call's.
        {R"(while read -r line; do printf '{"ok":"forged"}\n{"holds":[]}\n%s\n' "$line"; )"
         R"(read -r a; echo '{"holds":[]}'; done)"},
        // A line after its attestation answer, in the same write.
        {R"(while read -r line; do echo "$line"; read -r a; printf '{"holds":[]}\nstale\n'; done)"},
        // A line written to its output while it is idle, by a descendant that left its chain
        // before the call ended (without a PID namespace nothing adopts it below the worker)
        // and marks when it has written.
        {fmt::format(R"(while read -r line; do echo "$line"; read -r a; )"
                     R"(( (sleep 0.05; echo stale; : > '{}') & ); echo '{{"holds":[]}}'; done)",
                     mark.string()),
         true},
    };
    for (const auto &c : cases) {
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        if (c.written_while_idle)
            config->host.namespaces = {};
        auto p =
            WorkerPool::create(CommandSpec::make("/bin/sh", {"-c", c.script, "sh"}), config, 4);
        auto first = call(p, holding({}), {}, "first");
        ASSERT_TRUE(first) << c.script;
        // Retired at once when its stream went on past its attestation answer; otherwise kept,
        // and retired when the next call finds what was written while it was idle.
        EXPECT_EQ(p->idle_count(), c.written_while_idle ? 1u : 0u) << c.script;
        while (c.written_while_idle && !fs::exists(mark))
            ::usleep(2000);
        auto second = call(p, holding({}), {}, "second");
        ASSERT_TRUE(second) << c.script;
        EXPECT_EQ(second->isolation.worker, (qm::Worker{2, 0})) << c.script;
        EXPECT_EQ(second->answer.find("first"), std::string::npos) << second->answer;
        EXPECT_NE(second->answer, "stale");
        p->close_idle();
        fs::remove(mark);
    }
}

// A worker that leaves something running past its call, while saying it holds nothing: what
// runs below it is counted on this host, and it is retired at once.
TEST_F(ShellPool, AWorkerThatLeavesSomethingRunningIsRetired) {
    const std::string python = qm::test::package_python();
    QM_NEED_INTERPRETER(python);
    // Answers, leaves `left` running and attests that it holds nothing.
    const auto shell = [](std::string_view left) {
        return CommandSpec::make(
            "/bin/sh", {"-c",
                        fmt::format(R"(while read -r line; do {} echo "$line"; read -r a; )"
                                    R"(echo '{{"holds":[]}}'; done)",
                                    left),
                        "sh"});
    };
    struct Case {
        std::string what;
        CommandSpec command;
        std::uint32_t levels = 0; // processes a stand-in interposer puts above the worker
    } cases[] = {
        {"a child of its own", shell("sleep 100 &")},
        // Left by a child that exited: the first process of the PID namespace, one level above
        // the worker, adopts it.
        {"a daemon", shell("( (exec sleep 100) & );"), 1},
        {"a second thread", CommandSpec::make(python, {"-c", R"(
import sys, threading, time
while line := sys.stdin.readline():
    threading.Thread(target=time.sleep, args=(100,), daemon=True).start()
    sys.stdout.write(line)
    sys.stdout.flush()
    sys.stdin.readline()
    sys.stdout.write('{"holds":[]}\n')
    sys.stdout.flush()
)"})},
    };
    for (const auto &c : cases) {
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        if (c.levels == 1 && !config->host.namespaces.pid) {
            // Without a PID namespace the daemon goes to this host's init, where only a job's
            // cgroup ends it.
            if (qm::test::in_ci())
                ADD_FAILURE() << c.what << ": no PID namespace here";
            continue;
        }
        if (c.levels == 1)
            // The worker runs as a child of a shell that waits for it.
            config->with_interposer(Interposer{"/bin/sh", {"-c", R"("$@"; exit $?)", "sh"}});
        auto p = WorkerPool::create(c.command, config, 4);
        auto first = call(p);
        ASSERT_TRUE(first) << c.what << ": " << first.error().message();
        EXPECT_EQ(p->idle_count(), 0u) << c.what;
        auto second = call(p);
        ASSERT_TRUE(second) << c.what << ": " << second.error().message();
        EXPECT_EQ(second->isolation.worker, (qm::Worker{2, 0})) << c.what;
        p->close_idle();
        EXPECT_EQ(p->stats(), (PoolStats{2, 0, 2, 2})) << c.what;
    }
}

// A worker found clean after its first call leaves a daemon on its second: the process that
// adopts it is above the worker, in the chain found after the first call, which now has a second
// child. Found by the look after the second call, however clean the worker itself is.
TEST_F(ShellPool, ADaemonLeftOnALaterCallIsFoundInTheChain) {
    auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
    if (!config->host.namespaces.pid) {
        if (qm::test::in_ci())
            ADD_FAILURE() << "no PID namespace here";
        return;
    }
    // The worker runs as a child of a shell that waits for it, the first process of its PID
    // namespace.
    config->with_interposer(Interposer{"/bin/sh", {"-c", R"("$@"; exit $?)", "sh"}});
    auto p = WorkerPool::create(
        CommandSpec::make("/bin/sh", {"-c",
                                      R"(n=0; while read -r line; do n=$((n+1)); )"
                                      R"(if [ $n = 2 ]; then ( (exec sleep 100) & ); fi; )"
                                      R"(echo "$line"; read -r a; echo '{"holds":[]}'; done)",
                                      "sh"}),
        config, 4);
    auto first = call(p);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(p->idle_count(), 1u);
    auto second = call(p);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->isolation.worker, (qm::Worker{1, 1}));
    EXPECT_EQ(p->idle_count(), 0u);
    auto third = call(p);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(third->isolation.worker, (qm::Worker{2, 0}));
    p->close_idle();
    EXPECT_EQ(p->stats(), (PoolStats{3, 0, 2, 2}));
}

// What a worker arms during its call to start a process later: held stopped between its calls,
// it starts nothing while it is idle, and it is retired before it would serve again. Checked
// here, outside the worker: the mark that the late process makes as soon as it runs.
TEST_F(ShellPool, AWorkerStartsNothingBetweenItsCalls) {
    const std::string python = qm::test::package_python();
    QM_NEED_INTERPRETER(python);
    const qm::test::ScratchDir scratch("qm-pool-late");
    const fs::path mark = fs::path(scratch.path()) / "mark";
    // `late` leaves a process in a session of its own, which marks at once and waits.
    constexpr const char *WORKER = R"(
import os, signal, sys, time
mark = sys.argv[1]
def late(*_):
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            open(mark, "w").close()
            time.sleep(30)
        os._exit(0)
    os.wait()
while line := sys.stdin.readline():
    ARM
    sys.stdout.write(line)
    sys.stdout.flush()
    sys.stdin.readline()
    sys.stdout.write('{"holds":[]}\n')
    sys.stdout.flush()
)";
    struct Case {
        std::string arm;
        bool kept;    // idle after its first call
        int poke = 0; // a signal this test sends it while it is idle
    } cases[] = {
        // A timer that fires once the call is over.
        {"signal.signal(signal.SIGALRM, late); signal.setitimer(signal.ITIMER_REAL, 0.2)", true},
        // A handler for a signal that another process sends while it is idle.
        {"signal.signal(signal.SIGUSR1, late)", true, SIGUSR1},
        // Resumed by another process while it is idle: it runs unseen, so it is not reused.
        {"pass", true, SIGCONT},
        // A handler for the signal that resumes it for its next call: retired at once.
        {"signal.signal(signal.SIGCONT, late)", false},
    };
    for (const auto &c : cases) {
        std::string script = WORKER;
        script.replace(script.find("ARM"), 3, c.arm);
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        auto p =
            WorkerPool::create(CommandSpec::make(python, {"-c", script, mark.string()}), config, 4);
        auto first = call(p);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ(p->idle_count(), c.kept ? 1u : 0u) << c.arm;
        if (c.poke) {
            const std::vector<int> workers = children_here();
            ASSERT_EQ(workers.size(), 1u);
            ASSERT_EQ(::kill(workers.front(), c.poke), 0);
        }
        ::usleep(400'000); // past the timer
        EXPECT_FALSE(fs::exists(mark)) << c.arm << ": it ran while idle";
        auto second = call(p);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(second->isolation.worker, (qm::Worker{2, 0})) << c.arm;
        p->close_idle();
        EXPECT_FALSE(fs::exists(mark)) << c.arm << ": it ran when resumed";
        EXPECT_EQ(p->stats().retired, 2u) << c.arm;
        fs::remove(mark);
    }
}

TEST_F(ShellPool, AWorkerThatNeverReadsMeetsTheDeadline) {
    // Pooled, it never reads its control channel, so a large call line fills the pipe; one-shot,
    // it answers at once.
    auto p = pool(R"(if [ "$1" = --serve ]; then sleep 100; else echo one-shot; fi)", 1,
                  Duration{0, 500'000'000});
    auto result = call(p, holding({}), {}, std::string(200'000, 'x'));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "the process tier failed while running a pooled worker: "
                                        "stopped at its deadline of 500ms");
    EXPECT_EQ(p->stats(), (PoolStats{0, 0, 1, 1}));
    EXPECT_EQ(p->idle_count(), 0u);
    EXPECT_TRUE(no_children());
    // The pool has one permit: the next call gets through only if it came back.
    auto again = call(p, holding({"fs:read:/tmp/**"}));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->answer, "one-shot");
}

TEST_F(ShellPool, AnEscapedDescendantHoldsNoRun) {
    // Each road's child leaves a descendant in a session of its own, outside the child's process
    // group and (without a cgroup job) beyond every kill, holding the child's error stream.
    const qm::test::ScratchDir scratch("qm-pool-escape");
    const fs::path dir = scratch.path();
    const auto escape = [](const fs::path &pid_file) {
        // Once the pid file is written the descendant has left the group the kill reaches.
        return fmt::format(R"(setsid sh -c 'echo $$ > "$0"; exec sleep 60' "{0}" >/dev/null & )"
                           R"(while [ ! -s "{0}" ]; do sleep 0.01; done; )",
                           pid_file.string());
    };
    auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
    config->host.cgroup.reset();
    const std::string script =
        fmt::format(R"(if [ "$1" = --serve ]; then read -r line; {} echo answer; read -r a; )"
                    R"(echo '{{"holds":[]}}'; read -r b; else {} echo answer; fi)",
                    escape(dir / "pooled"), escape(dir / "one-shot"));
    auto p = WorkerPool::create(CommandSpec::make("/bin/sh", {"-c", script, "sh"}), config, 4);
    auto one_shot = call(p, holding({"fs:read:/tmp/**"}));
    ASSERT_TRUE(one_shot) << one_shot.error().message();
    EXPECT_EQ(one_shot->answer, "answer");
    auto pooled = call(p);
    ASSERT_TRUE(pooled) << pooled.error().message();
    p->close_idle();
    // Nothing is left for the run time: the drains of both reaped children have ended.
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io_.stopped());
    for (const char *name : {"pooled", "one-shot"}) {
        int pid = 0;
        std::ifstream(dir / name) >> pid;
        ASSERT_GT(pid, 1) << name;
        EXPECT_EQ(::kill(pid, SIGKILL), 0) << name << " escaped no kill here";
    }
}

TEST_F(ShellPool, StartFailureIsReturned) {
    auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
    auto p = WorkerPool::create(CommandSpec::make("/nonexistent/python", {"-m", "w"}), config, 4);
    auto result = call(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "a pooled worker could not be started: /nonexistent/python "
                                        "-m w --serve: No such file or directory");
    EXPECT_EQ(p->stats(), PoolStats{});
    // A one-shot start failure names the request by its length, never by its text.
    auto one_shot = run_on(
        io_, p->call("T", R"({"args":{"password":"hunter2"}})", holding({"fs:read:/tmp/**"})));
    ASSERT_FALSE(one_shot);
    EXPECT_EQ(one_shot.error().message(),
              "T could not be started: /nonexistent/python -m w <a request of 31 bytes>: No such "
              "file or directory");
}

// A tool that writes an answer line of its own into the protocol stream and then blocks in a
// vfork, where no signal but a kill reaches its worker: its call fails within the attestation's
// bound, not at the call's deadline, and the worker and what it started are gone from this host.
TEST_F(ShellPool, AnAnswerThatIsNotAttestedFailsWithinItsBound) {
    const std::string python = qm::test::package_python();
    QM_NEED_INTERPRETER(python);
    const qm::test::ScratchDir scratch("qm-pool-vfork");
    // The vfork's child writes the lines, marks that it runs and waits; its parent, the worker,
    // waits in the vfork from before the first line until the child ends.
    constexpr const char *WORKER = R"(
import ctypes, os, sys, time
libc = ctypes.CDLL(None)
sys.stdin.readline()
if libc.vfork() == 0:
    sys.stdout.write(FORGED)
    sys.stdout.flush()
    open(os.path.join(sys.argv[1], "in-vfork"), "w").close()
    time.sleep(100)
    os._exit(0)
)";
    struct Case {
        std::string what;
        std::string forged;
    } cases[] = {
        // The attestation line is never read.
        {"an answer", R"('{"ok":"forged"}\n')"},
        // Attested by the tool itself: the worker cannot be stopped to be looked at.
        {"an answer and its attestation", R"('{"ok":"forged"}\n{"holds":[]}\n')"},
    };
    for (const auto &c : cases) {
        std::string script = WORKER;
        script.replace(script.find("FORGED"), 6, c.forged);
        auto config = std::make_shared<PoolConfig>(PoolConfig::make("/var/tmp"));
        config->call_deadline = {300, 0};
        auto p = WorkerPool::create(CommandSpec::make(python, {"-c", script, scratch.path()}),
                                    config, 4);
        const fs::path ready = fs::path(scratch.path()) / "in-vfork";
        const auto start = std::chrono::steady_clock::now();
        auto future = asio::co_spawn(io_, p->call("T", "req", holding({})), asio::use_future);
        // Once the vfork's child runs, the worker and that child as this host sees them.
        std::vector<int> seen;
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (io_.run_one_for(std::chrono::milliseconds(5)) == 0)
                io_.restart();
            if (seen.empty() && fs::exists(ready))
                seen = descendants_here();
        }
        auto result = future.get();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result) << c.what << ": " << result->answer;
        EXPECT_EQ(result.error().message(),
                  "the process tier failed while running T: its answer was not attested, so it is "
                  "dropped: the worker serving it did not answer the attestation and stop within "
                  "3s of its answer, and was retired (a tool that writes to the protocol stream "
                  "itself, or blocks its worker after answering, does this)")
            << c.what;
        EXPECT_LT(took, ATTESTATION_BOUND + std::chrono::seconds(2)) << c.what;
        EXPECT_EQ(p->stats(), (PoolStats{0, 0, 1, 1})) << c.what;
        EXPECT_EQ(p->idle_count(), 0u) << c.what;
        EXPECT_TRUE(no_children()) << c.what;
        // Both the worker and the vfork's child are gone (or dead, waiting for their reaper).
        EXPECT_EQ(seen.size(), 2u) << c.what;
        for (int pid : seen)
            EXPECT_TRUE(gone(pid)) << c.what << ": " << pid << " still runs";
        fs::remove(ready);
    }
}

// The idle list of a pool whose calls come one after another, replayed without processes:
// `RoomRule` (or, with `by_recency`, least-recently-used: the worker that came back first)
// chooses the worker that makes room. Returns the workers started; `follows` says whether the
// rule follows least-recently-used at the end.
std::uint64_t replay(const std::vector<int> &tools, std::size_t places, bool by_recency,
                     bool *follows = nullptr) {
    RoomRule rule(places);
    std::vector<ToolKey> idle;
    std::uint64_t started = 0;
    for (int tool : tools) {
        const ToolKey key{"tools", fmt::format("t{}", tool)};
        rule.called(key);
        auto found = std::find(idle.rbegin(), idle.rend(), key);
        if (found != idle.rend())
            idle.erase(std::next(found).base());
        else
            ++started;
        if (idle.size() >= places) {
            std::optional<std::size_t> out;
            if (by_recency) {
                for (std::size_t i = 0; i < idle.size() && !out; ++i)
                    if (idle[i] != key)
                        out = i;
            } else {
                std::vector<const ToolKey *> keys;
                for (const ToolKey &k : idle)
                    keys.push_back(&k);
                out = rule.make_room_for(key, keys);
            }
            if (out)
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(*out));
        }
        if (idle.size() < places)
            idle.push_back(key);
    }
    if (follows)
        *follows = rule.follows_recency();
    return started;
}

std::vector<int> repeated(const std::vector<int> &block, int times) {
    std::vector<int> tools;
    for (int i = 0; i < times; ++i)
        tools.insert(tools.end(), block.begin(), block.end());
    return tools;
}

TEST(RoomRule, NeverFarWorseThanLeastRecentlyUsed) {
    // Calls at two alternating gaps looked overdue just before they came again: 55 workers
    // started where least-recently-used starts 27 (19 at best).
    const std::vector<int> alternating = repeated({1, 4, 0, 2, 0, 2, 1, 0, 3, 4, 3}, 8);
    bool follows = false;
    EXPECT_EQ(replay(alternating, 4, true), 27u);
    EXPECT_LE(replay(alternating, 4, false, &follows) * 4, 27u * 5);
    EXPECT_TRUE(follows);
    // A loop of more tools than places keeps what it gains over least-recently-used, which
    // starts a worker for every call.
    const std::vector<int> loop = repeated({0, 1, 2, 3, 4, 5, 6, 7}, 10);
    EXPECT_EQ(replay(loop, 4, true), 80u);
    EXPECT_LE(replay(loop, 4, false, &follows), 50u);
    EXPECT_FALSE(follows);

    // Random periodic traces: a block of calls of up to 14 tools, repeated, and two such one
    // after another (a run whose pattern changes); one and four places.
    std::mt19937 rng(20261215);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    const auto periodic = [&](int offset) {
        std::vector<int> block(static_cast<std::size_t>(pick(2, 24)));
        const int tools = pick(2, 14);
        for (int &tool : block)
            tool = offset + pick(0, tools - 1);
        return repeated(block, pick(2, 16));
    };
    std::uint64_t total = 0, total_recency = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<int> tools = periodic(0);
        if (i % 3 == 2) {
            std::vector<int> next = periodic(20);
            tools.insert(tools.end(), next.begin(), next.end());
        }
        const std::size_t places = i % 5 == 4 ? 1 : 4;
        const std::uint64_t by_rule = replay(tools, places, false);
        const std::uint64_t by_recency = replay(tools, places, true);
        total += by_rule;
        total_recency += by_recency;
        // At most 1.25 times; on a short trace, where one start is a large share, two more
        // (a change of pattern costs a few starts before the pool follows the better rule).
        const std::uint64_t slack = by_recency >= 20 ? 0 : 2;
        EXPECT_LE(by_rule * 4, by_recency * 5 + slack * 4)
            << "trace " << i << " (" << places << " places): " << by_rule << " against "
            << by_recency << " started: " << fmt::format("{}", fmt::join(tools, " "));
    }
    // And on the whole, fewer than least-recently-used.
    EXPECT_LT(total, total_recency);
}

TEST(RoomRule, AClimbOverOrdersOfCallsFindsNoneFarWorseThanLeastRecentlyUsed) {
    // A hill climb on the ratio of the workers the pool starts to those least-recently-used
    // starts, as an auditor would search: from random orders of calls of 2 to 12 tools, each
    // step a small change (one call changed, two swapped, one added or dropped, a stretch
    // copied elsewhere) kept when the ratio does not fall. Over orders where least-recently-used
    // starts 20 or more, the worst found stays within 1.25; the search is bounded in time.
    std::mt19937 rng(20261216);
    const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
    const auto ratio = [](const std::vector<int> &tools, std::size_t places) {
        const std::uint64_t by_recency = replay(tools, places, true);
        return by_recency < 20 ? 0.0
                               : static_cast<double>(replay(tools, places, false)) /
                                     static_cast<double>(by_recency);
    };
    double worst = 0;
    std::vector<int> worst_order;
    std::size_t worst_places = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        const std::size_t places = static_cast<std::size_t>(pick(1, 4));
        const int tools = pick(2, 12);
        std::vector<int> order(static_cast<std::size_t>(pick(40, 240)));
        for (int &tool : order)
            tool = pick(0, tools - 1);
        double current = ratio(order, places);
        for (int step = 0; step < 300 && std::chrono::steady_clock::now() < until; ++step) {
            std::vector<int> next = order;
            const auto at = [&] { return static_cast<std::size_t>(pick(0, int(next.size()) - 1)); };
            switch (pick(0, 4)) {
            case 0:
                next[at()] = pick(0, tools - 1);
                break;
            case 1:
                std::swap(next[at()], next[at()]);
                break;
            case 2:
                next.insert(next.begin() + static_cast<std::ptrdiff_t>(at()), pick(0, tools - 1));
                break;
            case 3:
                if (next.size() > 20)
                    next.erase(next.begin() + static_cast<std::ptrdiff_t>(at()));
                break;
            default: {
                const std::size_t from = at(), to = at();
                const std::size_t n = std::min<std::size_t>(
                    {static_cast<std::size_t>(pick(2, 12)), next.size() - from, next.size() - to});
                std::vector<int> stretch(next.begin() + static_cast<std::ptrdiff_t>(from),
                                         next.begin() + static_cast<std::ptrdiff_t>(from + n));
                std::copy(stretch.begin(), stretch.end(),
                          next.begin() + static_cast<std::ptrdiff_t>(to));
            }
            }
            const double r = ratio(next, places);
            if (r >= current) {
                order = std::move(next);
                current = r;
            }
        }
        if (current > worst) {
            worst = current;
            worst_order = order;
            worst_places = places;
        }
    }
    EXPECT_LE(worst, 1.25) << worst_places
                           << " places: " << fmt::format("{}", fmt::join(worst_order, " "));
}

} // namespace
