// tests/sandbox/proc_test.cpp: confined spawn: what a child inherits (environment, descriptors,
// limits), refusals and start failures, and that every child is killed and reaped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "sandbox/proc.h"
#include "tests/support/missing.h"

namespace {

using namespace qm;
using namespace qm::sandbox;
namespace asio = boost::asio;

std::shared_ptr<HeldCapabilities> nothing() {
    return HeldCapabilities::from_parts(StepId(), GrantSet(), {});
}

// Everything the child writes to the pipe, to its end.
std::string read_all(asio::posix::stream_descriptor &pipe) {
    std::string out;
    boost::system::error_code ec;
    asio::read(pipe, asio::dynamic_buffer(out), ec);
    return out;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// True when no child of this process is left, running or zombie.
bool no_children() {
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

class Spawn : public ::testing::Test {
protected:
    Spawn() : config_(PoolConfig::make("/var/tmp")) {}
    expected<std::unique_ptr<ConfinedChild>, TierError> spawn(CommandSpec command,
                                                              bool pipe_stdin = false) {
        return spawn_confined(io_.get_executor(), "a pooled worker", config_, command, *nothing(),
                              pipe_stdin);
    }
    asio::io_context io_;
    PoolConfig config_;
};

TEST_F(Spawn, EnvironmentIsBuiltFromNothing) {
    ::setenv("QM_SECRET_OF_PARENT", "leak", 1);
    auto child = spawn(CommandSpec::make("/usr/bin/env"));
    ASSERT_TRUE(child) << child.error().message();
    std::string env = read_all(*(*child)->stdout_pipe);
    EXPECT_EQ(env.find("QM_SECRET_OF_PARENT"), std::string::npos);
    std::string expected;
    for (auto name : {"LANG", "LC_ALL", "PATH"})
        if (const char *value = std::getenv(name))
            expected += fmt::format("{}={}\n", name, value);
    EXPECT_EQ(env, expected);
    ::unsetenv("QM_SECRET_OF_PARENT");
}

TEST_F(Spawn, InterposerWrapsTheCommandAndGetsItsLists) {
    config_.interposer = Interposer{"/usr/bin/env", {}};
    auto child = spawn(CommandSpec::make("/bin/sh", {"-c", "echo \"[$QUILLMARSH_CONFINE_READ]\""}));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(read_all(*(*child)->stdout_pipe), "[]\n");
}

TEST_F(Spawn, RefusalsAndStartFailures) {
    config_.required_limits = {LimitKind::WallClock, LimitKind::CpuTime};
    auto refused = spawn(CommandSpec::make("/bin/true"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the process tier refuses to run a pooled worker: a cpu time limit was required, "
              "and this host applies none: " +
                  config_.host.describe());
    config_.required_limits.clear();
    config_.interposer = Interposer{"/nonexistent/qm-interpose", {"--read", "/usr"}};
    auto missing = spawn(CommandSpec::make("python3", {"-m", "w"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "a pooled worker could not be started: /nonexistent/qm-interpose --read /usr python3 "
              "-m w: No such file or directory");
    config_.interposer.reset();
    config_.working_dir = "/nonexistent-dir";
    auto no_dir = spawn(CommandSpec::make("/bin/true"));
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message(),
              "a pooled worker could not be started: /bin/true: No such file or directory");
}

// A required memory limit holds only through the child's own leaf of a memory controller: the
// address-space limit leaves out what a child holds in files (a memfd, a tmpfs), so neither it
// nor a host record that promises a leaf the job then cannot make is enough.
TEST_F(Spawn, ARequiredMemoryLimitNeedsAMemoryLeaf) {
    const HostEnforcement host = config_.host;
    const std::string not_made = "a pooled worker could not be started: /bin/true: its job could "
                                 "not apply the required memory limit";
    HostEnforcement without_leaf = host;
    without_leaf.cgroup.reset();
    without_leaf.applied[static_cast<std::size_t>(LimitKind::Memory)] = false;
    HostEnforcement leaf_not_made = host;
    leaf_not_made.cgroup = CgroupSite{1, "/nonexistent/memory", ""};
    leaf_not_made.applied[static_cast<std::size_t>(LimitKind::Memory)] = true;
    struct Case {
        const char *name;
        HostEnforcement host;
        std::optional<std::uint64_t> memory_limit;
        std::string refusal; // empty: the child starts
    };
    std::vector<Case> cases{
        {"address space only", without_leaf, 256u << 20,
         "the process tier refuses to run a pooled worker: a memory limit was required, and "
         "this host applies none: " +
             without_leaf.describe()},
        {"a leaf the job cannot make", leaf_not_made, 256u << 20, not_made},
    };
    // This host's own leaves, where a memory controller is delegated here.
    if (host.applies(LimitKind::Memory)) {
        cases.push_back({"this host's leaf", host, 256u << 20, ""});
        cases.push_back({"no limit configured", host, std::nullopt, not_made});
    }
    config_.required_limits = {LimitKind::WallClock, LimitKind::Memory};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config_.host = c.host;
        config_.memory_limit = c.memory_limit;
        auto child = spawn(CommandSpec::make("/bin/true"));
        if (c.refusal.empty()) {
            ASSERT_TRUE(child) << child.error().message();
            EXPECT_TRUE((*child)->job.memory_applied());
        } else {
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().message(), c.refusal);
        }
    }
}

TEST_F(Spawn, StandardInputIsTheNullDeviceOrAPipe) {
    auto one_shot = spawn(CommandSpec::make("/bin/sh", {"-c", "cat; echo end"}));
    ASSERT_TRUE(one_shot);
    EXPECT_FALSE((*one_shot)->stdin_pipe);
    EXPECT_EQ(read_all(*(*one_shot)->stdout_pipe), "end\n");

    auto pooled =
        spawn(CommandSpec::make("/bin/sh", {"-c", "read line; echo \"got $line\""}), true);
    ASSERT_TRUE(pooled);
    asio::write(*(*pooled)->stdin_pipe, asio::buffer(std::string("hello\n")));
    EXPECT_EQ(read_all(*(*pooled)->stdout_pipe), "got hello\n");
}

TEST_F(Spawn, NoDescriptorOfTheParentReachesTheChild) {
    // Deliberately without O_CLOEXEC, and above what ls opens itself.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int leaky = ::fcntl(null, F_DUPFD, 100);
    ::close(null);
    ASSERT_GE(leaky, 100);
    auto child = spawn(CommandSpec::make("/bin/sh", {"-c", "ls /proc/self/fd"}));
    ::close(leaky);
    ASSERT_TRUE(child);
    std::string fds = read_all(*(*child)->stdout_pipe);
    // What ls inherited from the shell, and its own listing; never the parent's.
    EXPECT_EQ(fds.find(std::to_string(leaky) + "\n"), std::string::npos) << fds;
    EXPECT_EQ(fds.substr(0, 6), "0\n1\n2\n");
}

TEST_F(Spawn, MemoryLimitHoldsInsideTheChild) {
    config_.memory_limit = 256u << 20;
    auto child = spawn(CommandSpec::make(
        "/bin/sh",
        {"-c", "ulimit -v; python3 -c 'bytearray(512 << 20)' 2>/dev/null || echo refused"}));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(read_all(*(*child)->stdout_pipe), "262144\nrefused\n");
}

TEST_F(Spawn, ChildJoinsItsOwnCgroupLeaf) {
    if (!config_.host.cgroup)
        GTEST_SKIP() << "no cgroup hierarchy is delegated to this process";
    auto child = spawn(CommandSpec::make("/bin/cat", {"/proc/self/cgroup"}));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ((*child)->job.process_count_applied(), !config_.host.cgroup->pids_dir.empty());
    EXPECT_NE(read_all(*(*child)->stdout_pipe).find("/quillmarsh-"), std::string::npos);
}

TEST_F(Spawn, CgroupLimitsHoldInsideTheChild) {
    if (!config_.host.cgroup || config_.host.cgroup->version != 1 ||
        config_.host.cgroup->memory_dir.empty() || config_.host.cgroup->pids_dir.empty())
        GTEST_SKIP() << "no delegated cgroup v1 memory and pids hierarchies";
    config_.memory_limit = 256u << 20;
    config_.process_limit = 5;
    // The child reads its own leaves' limits, then finds it cannot fork past the process limit.
    auto child = spawn(CommandSpec::make("/usr/bin/python3", {"-c", R"(
import os, time
lines = dict(l.split(":", 2)[1:] for l in open("/proc/self/cgroup").read().split())
print(open("/sys/fs/cgroup/memory" + lines["memory"] + "/memory.limit_in_bytes").read().strip())
print(open("/sys/fs/cgroup/pids" + lines["pids"] + "/pids.max").read().strip())
forked = 0
for _ in range(8):
    try:
        if os.fork() == 0:
            os.close(1)
            time.sleep(5)
            os._exit(0)
        forked += 1
    except OSError:
        pass
print(forked)
)"}));
    ASSERT_TRUE(child) << child.error().message();
    std::string out = read_all(*(*child)->stdout_pipe);
    // The interpreter and four children make five processes: the other four forks were refused.
    EXPECT_EQ(out, "268435456\n5\n4\n");
}

// A child's grandchild, in its group or in a session of its own, dies when the child is
// dropped: the group is killed, and in a PID namespace everything else in it.
class Descendants : public Spawn, public ::testing::WithParamInterface<const char *> {};

TEST_P(Descendants, DieWhenTheChildIsDropped) {
    const std::string start = GetParam();
    if (start.starts_with("setsid") && !config_.host.namespaces.pid)
        QM_MISSING("no PID namespace on this host (neither CAP_SYS_ADMIN nor a user namespace): "
                   "a new session leaves the group");
    auto child = spawn(CommandSpec::make("/bin/sh", {"-c", start + " sleep 100 & echo; wait"}));
    ASSERT_TRUE(child);
    std::string line;
    asio::read_until(*(*child)->stdout_pipe, asio::dynamic_buffer(line), '\n');
    // The grandchild by its pid here: the shell's child (setsid forks once more when it is
    // already a group leader: then the shell's grandchild).
    auto first_child = [](int pid) {
        std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid, pid));
        int found = 0;
        children >> found;
        return found;
    };
    int grandchild = 0;
    for (int i = 0; i < 5000 && grandchild == 0; ++i) {
        grandchild = first_child((*child)->process.pid());
        if (grandchild != 0 && first_child(grandchild) != 0)
            grandchild = first_child(grandchild);
        std::ifstream comm(fmt::format("/proc/{}/comm", grandchild));
        std::string name;
        if (!(comm >> name) || name != "sleep") {
            grandchild = 0;
            ::usleep(1000);
        }
    }
    ASSERT_NE(grandchild, 0);
    child->reset();
    // The grandchild dies (SIGKILL takes effect as it is next scheduled): it is soon gone, or
    // at most a zombie waiting for the system's init.
    auto state = [&] {
        std::ifstream stat(fmt::format("/proc/{}/stat", grandchild));
        std::string pid, comm, st;
        return stat >> pid >> comm >> st ? st : std::string("gone");
    };
    for (int i = 0; i < 5000 && state() != "Z" && state() != "gone"; ++i)
        ::usleep(1000);
    EXPECT_TRUE(state() == "Z" || state() == "gone") << state();
    EXPECT_TRUE(no_children());
}

INSTANTIATE_TEST_SUITE_P(Spawn, Descendants, ::testing::Values("", "setsid"));

TEST_F(Spawn, AThousandSpawnsLeaveNoZombieAndNoDescriptor) {
    ASSERT_TRUE(spawn(CommandSpec::make("/bin/true"))); // the run time's reactor opens its own
    std::size_t before = open_descriptors();
    for (int i = 0; i < 1000; ++i) {
        auto child = spawn(CommandSpec::make("/bin/true"), i % 2 == 0);
        ASSERT_TRUE(child) << child.error().message();
        if (i % 3 == 0) { // some exit by themselves before they are dropped
            read_all(*(*child)->stdout_pipe);
            (*child)->process.kill_and_reap();
        }
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(no_children());
}

} // namespace
