// tests/sandbox/environment_test.cpp: a child's environment, the interposer's lists, the host
// record's description and the pool configuration's defaults and duration texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <unistd.h>

#include "sandbox/config.h"
#include "sandbox/environment.h"
#include "sandbox/fs_capability.h"
#include "sandbox/host.h"
#include "tests/support/grants.h"
#include "tests/support/scratch.h"

namespace {

using namespace qm;
using namespace qm::sandbox;
namespace fs = std::filesystem;

// A fixed step id made from a digest of a constant text, so every held-capability set built by
// these tests carries the same step.
const StepId STEP(Digest::of(std::string_view("env-step")));

// Sets the allowlisted variables to known values for one test and restores them afterwards.
class Env : public ::testing::Test {
protected:
    // Saves each allowlisted variable's prior value, or its absence, before unsetting it, so
    // TearDown can put the host's environment back as it was. Then PATH and LANG get known values,
    // LC_ALL gets a value that is not UTF-8, and QM_TEST_PASS is set; the first test shows that
    // QM_TEST_PASS reaches a child only through an env grant.
    void SetUp() override {
        for (auto name : ALLOWLIST) {
            const char *v = std::getenv(std::string(name).c_str());
            saved_.emplace_back(std::string(name),
                                v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(std::string(name).c_str());
        }
        ::setenv("PATH", "/usr/bin:/bin", 1);
        ::setenv("LANG", "C.UTF-8", 1);
        ::setenv("LC_ALL", "bad\xff", 1); // not UTF-8: left out
        ::setenv("QM_TEST_PASS", "through", 1);
        // The a and b subdirectories exist before any test calls held(), so the fs grants over
        // them name real directories when capabilities are minted.
        scratch_.emplace("qm-env");
        dir_ = scratch_->path();
        fs::create_directories(dir_ + "/a");
        fs::create_directories(dir_ + "/b");
    }
    // Restores the saved values in the order they were saved and unsets QM_TEST_PASS
    // unconditionally.
    void TearDown() override {
        for (auto &[name, value] : saved_)
            value ? (void)::setenv(name.c_str(), value->c_str(), 1)
                  : (void)::unsetenv(name.c_str());
        ::unsetenv("QM_TEST_PASS");
        // Resetting the optional destroys the scratch directory only after the environment has
        // been restored.
        scratch_.reset();
    }
    // Collects the atom texts into a grant set and mints a directory capability for fs atoms only.
    // Env atoms get no capability object: their effect comes from the grant set alone. Set and
    // capabilities are then wrapped under STEP.
    std::shared_ptr<HeldCapabilities> held(std::vector<std::string> atoms) {
        auto set = qm::testing::collected(atoms);
        CapabilityList caps;
        for (const auto &atom : set)
            if (atom.domain == "fs")
                caps.push_back(std::move(*mint_dir_capability(atom)));
        return HeldCapabilities::from_parts(STEP, set, std::move(caps));
    }
    // Pairs each allowlisted name with its prior value; nullopt means the variable was unset and
    // TearDown unsets it again.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::optional<qm::test::ScratchDir> scratch_;
    std::string dir_;
};

// With no grants only allowlisted variables with acceptable values survive. LC_ALL is dropped and
// QM_TEST_PASS never appears. The expected list is sorted by name, LANG before PATH.
TEST_F(Env, NoGrantsGiveTheAllowlistOnly) {
    auto env = base_environment(*held({}));
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, (EnvList{{"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}}));
    EXPECT_TRUE(grant_environment(*held({}))->empty());
}

// An atom for an unset variable and one with an empty name add nothing. The directories become
// QUILLMARSH_DIR_n entries: a, named by both a read atom and a list atom, appears once. It gets
// index 0 even though b's write atom is given first.
TEST_F(Env, GrantsAddPassThroughsDirectoriesAndDropDuplicates) {
    auto authority = held({"env:read:PATH", "env:read:QM_TEST_PASS", "env:read:QM_UNSET_X",
                           "env:read:", "fs:write:" + dir_ + "/b/**", "fs:read:" + dir_ + "/a/**",
                           "fs:list:" + dir_ + "/a/**"});
    auto granted = grant_environment(*authority);
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, (EnvList{{"PATH", "/usr/bin:/bin"},
                                 {"QM_TEST_PASS", "through"},
                                 {"QUILLMARSH_DIR_0", dir_ + "/a"},
                                 {"QUILLMARSH_DIR_1", dir_ + "/b"}}));
    auto base = base_environment(*authority);
    ASSERT_TRUE(base);
    // PATH appears once: its pass-through pair equals the allowlisted one.
    EXPECT_EQ(*base, (EnvList{{"LANG", "C.UTF-8"},
                              {"PATH", "/usr/bin:/bin"},
                              {"QM_TEST_PASS", "through"},
                              {"QUILLMARSH_DIR_0", dir_ + "/a"},
                              {"QUILLMARSH_DIR_1", dir_ + "/b"}}));
    // Read and list access on a both land in the read list, and b's write grant in the write list.
    // With no connect capability held, the connect list stays empty.
    auto lists = confinement_lists(*authority);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->read, (std::vector<std::string>{dir_ + "/a"}));
    EXPECT_EQ(lists->write, (std::vector<std::string>{dir_ + "/b"}));
    EXPECT_TRUE(lists->connect.empty());
}

// A single connect capability to a loopback address turns both spellings of HTTP_PROXY and
// HTTPS_PROXY into an http URL for that address and clears ALL_PROXY and NO_PROXY. The list sorts
// in byte order, so upper-case names come before lower-case ones.
TEST_F(Env, ProxyAndRevocation) {
    CapabilityList caps;
    caps.push_back(std::make_unique<ConnectCapability>(*GrantAtom::parse("net:connect:x"),
                                                       SocketAddress{"127.0.0.1", 8080, false}));
    auto authority = HeldCapabilities::from_parts(STEP, GrantSet(), std::move(caps));
    auto granted = grant_environment(*authority);
    ASSERT_TRUE(granted);
    EXPECT_EQ(*granted, (EnvList{{"ALL_PROXY", ""},
                                 {"HTTPS_PROXY", "http://127.0.0.1:8080"},
                                 {"HTTP_PROXY", "http://127.0.0.1:8080"},
                                 {"NO_PROXY", ""},
                                 {"all_proxy", ""},
                                 {"http_proxy", "http://127.0.0.1:8080"},
                                 {"https_proxy", "http://127.0.0.1:8080"},
                                 {"no_proxy", ""}}));
    EXPECT_EQ(confinement_lists(*authority)->connect, (std::vector<std::uint16_t>{8080}));
    // After revoke_all, base_environment fails with a Capabilities tier error instead of building
    // an environment from revoked authority.
    authority->revoke_all();
    auto revoked = base_environment(*authority);
    ASSERT_FALSE(revoked);
    EXPECT_NE(revoked.error().get<TierError::Capabilities>(), nullptr);
}

// join_paths separates with ';' and leaves spaces unescaped, and an empty list gives an empty
// string. command_line_text joins with single spaces and no quoting. normalise sorts by name, then
// value, and drops only exact duplicates: both A=1 and A=2 stay, while the second B=2 goes.
TEST(EnvironmentText, JoinAndCommandLine) {
    EXPECT_EQ(join_paths({}), "");
    EXPECT_EQ(join_paths({"/a", "/b c"}), "/a;/b c");
    EXPECT_EQ(command_line_text("python", {"-m", "w", "{\"a\": 1}"}), "python -m w {\"a\": 1}");
    EnvList list{{"B", "2"}, {"A", "2"}, {"A", "1"}, {"B", "2"}};
    normalise(list);
    EXPECT_EQ(list, (EnvList{{"A", "1"}, {"A", "2"}, {"B", "2"}}));
}

// A Duration is seconds plus nanoseconds, and the text uses the largest unit whose count is at
// least one. For example, {0, 1'250'000} is 1.25 ms and {0, 3'000} is 3 µs. Trailing fraction
// zeros are trimmed, {2, 1} keeps all nine digits, and zero prints as 0ns.
TEST(DurationText, Units) {
    struct Case {
        Duration d;
        std::string_view text;
    } cases[] = {
        {{300, 0}, "300s"},
        {{1, 500'000'000}, "1.5s"},
        {{90, 500'000'000}, "90.5s"},
        {{0, 250'000'000}, "250ms"},
        {{0, 1'250'000}, "1.25ms"},
        {{0, 3'000}, "3µs"},
        {{0, 7}, "7ns"},
        {{0, 0}, "0ns"},
        {{2, 1}, "2.000000001s"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(duration_text(c.d), c.text);
}

// The defaults are 2147483648 bytes (2 GiB) of memory, 32 processes, and 300 seconds each for the
// call deadline and CPU time. This default host record applies the wall-clock limit but not the
// CPU-time limit.
TEST(PoolConfig, DefaultsAndCommands) {
    auto config = PoolConfig::make("/var/tmp");
    EXPECT_EQ(config.memory_limit, 2147483648u);
    EXPECT_EQ(config.process_limit, 32u);
    EXPECT_EQ(config.call_deadline, (Duration{300, 0}));
    EXPECT_EQ(config.cpu_time_limit, (Duration{300, 0}));
    EXPECT_TRUE(config.required_limits.empty());
    EXPECT_FALSE(config.interposer);
    // Without an interposer nothing confines what a child does.
    EXPECT_EQ(config.host.modes, Confinement{});
    EXPECT_FALSE(config.host.applies(LimitKind::CpuTime));
    EXPECT_TRUE(config.host.applies(LimitKind::WallClock));

    // arg returns a copy with one argument appended and leaves spec unchanged. Text containing
    // spaces and quotes stays one argument.
    auto spec = CommandSpec::make("py", {"-m", "w"});
    EXPECT_EQ(spec.arg("--serve").args, (std::vector<std::string>{"-m", "w", "--serve"}));
    EXPECT_EQ(spec.arg("{\"q\": 1, \"x\": \"a b\"}").args.back(), "{\"q\": 1, \"x\": \"a b\"}");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-m", "w"}));
    EXPECT_EQ(CommandSpec::make("p").arg("x").args.size(), 1u);
}

// describe lists the mechanisms in stored order. It then either names the limits not applied, here
// the fourth entry of applied (cpu time), or says every declared limit is applied.
TEST(HostEnforcement, DescribeAndInterposer) {
    HostEnforcement none;
    none.mechanisms.clear();
    EXPECT_EQ(none.describe(),
              "no kernel jail on this host: the tier refuses every grant it cannot enforce");
    HostEnforcement host;
    host.mechanisms = {EnforcementMechanism::CgroupV1, EnforcementMechanism::ProcessGroup,
                       EnforcementMechanism::Rlimit};
    host.applied = {true, true, true, false};
    EXPECT_EQ(host.describe(),
              "confined by cgroup-v1, process-group, rlimit; not applied here: cpu time");
    host.applied = {true, true, true, true};
    EXPECT_EQ(host.describe(),
              "confined by cgroup-v1, process-group, rlimit; every declared limit is applied");

    // An interposer confines only where the kernel has Landlock; each class is confined only
    // where everything closing it is there.
    using enum ConfinementMode;
    // With Landlock ABI 0, interposed returns the record unchanged for either flag, even with
    // seccomp and a PID namespace present.
    host.landlock_abi = 0;
    host.seccomp = true;
    host.namespaces.pid = true;
    EXPECT_EQ(host.interposed(false), host);
    EXPECT_EQ(host.interposed(true), host);
    // With ABI 3 but no seccomp or PID namespace, Landlock is put first among the mechanisms, and
    // every class except the fourth stays None.
    host.landlock_abi = 3;
    host.seccomp = false;
    host.namespaces.pid = false;
    // A filter over the host's files leaves their metadata and the host's /proc listing open.
    auto files_only = host.interposed(false);
    EXPECT_EQ(files_only.mechanisms.front(), EnforcementMechanism::Landlock);
    EXPECT_EQ(files_only.modes, (Confinement{None, None, None, Kernel, None}));
    // Adding seccomp and a PID namespace at ABI 7 lifts the second and fifth classes to Interposed
    // without a view.
    host.landlock_abi = 7;
    host.seccomp = true;
    host.namespaces.pid = true;
    host.mechanisms.push_back(EnforcementMechanism::PidNamespace);
    EXPECT_EQ(host.interposed(false).modes,
              (Confinement{None, Interposed, None, Kernel, Interposed}));
    // In a view built from the grants every class is closed.
    auto all = host.interposed(true).interposed(true);
    EXPECT_EQ(all.modes, (Confinement{Interposed, Interposed, Interposed, Kernel, Interposed}));
    EXPECT_EQ(all.describe(), "confined by landlock, cgroup-v1, process-group, rlimit, "
                              "pid-namespace, seccomp, mount-namespace; every declared limit is "
                              "applied");
    for (auto mechanism : {EnforcementMechanism::Landlock, EnforcementMechanism::Seccomp,
                           EnforcementMechanism::MountNamespace})
        EXPECT_EQ(std::count(all.mechanisms.begin(), all.mechanisms.end(), mechanism), 1);
    // Without seccomp a view still closes the network (a namespace of its own), not secrets.
    host.seccomp = false;
    // Dropping seccomp leaves the fifth class at None even inside a view, while the first three
    // stay Interposed.
    EXPECT_EQ(host.interposed(true).modes,
              (Confinement{Interposed, Interposed, Interposed, Kernel, None}));
}

// Two probes in a row must compare equal, and the mechanisms come back sorted.
TEST(HostEnforcement, ProbeIsStable) {
    auto first = HostEnforcement::probe();
    EXPECT_EQ(first, HostEnforcement::probe());
    EXPECT_TRUE(std::is_sorted(first.mechanisms.begin(), first.mechanisms.end()));
    // What the probe claims for memory and process counts rests on a memory or pids cgroup it
    // could write: the address-space limit is no memory limit.
    EXPECT_EQ(first.applies(LimitKind::Memory),
              first.cgroup.has_value() && !first.cgroup->memory_dir.empty());
    EXPECT_EQ(first.applies(LimitKind::ProcessCount),
              first.cgroup.has_value() && !first.cgroup->pids_dir.empty());
}

// Runs started from several threads at once each build a pool configuration, which probes the
// host: probes made at the same moment find what one made alone finds, whether each tries its
// own leaves or the process's probe is shared.
TEST(HostEnforcement, ProbesAtOnceAgree) {
    // Baselines come from one probe of each kind made before any thread starts. Each round then
    // races eight threads, and each thread writes only its own slot.
    const std::optional<CgroupSite> alone = probe_cgroups_now();
    const HostEnforcement host = HostEnforcement::probe();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::optional<CgroupSite>> found(8);
        std::vector<HostEnforcement> probed(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < found.size(); ++i)
            threads.emplace_back([&, i] {
                found[i] = probe_cgroups_now();
                probed[i] = HostEnforcement::probe();
            });
        // All threads are joined before the slots are read, so comparisons never see a
        // half-written result. The round and index streamed with a failure identify which probe
        // disagreed.
        for (auto &thread : threads)
            thread.join();
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i], alone) << round << " " << i;
            EXPECT_EQ(probed[i], host) << round << " " << i;
        }
    }
}

} // namespace
