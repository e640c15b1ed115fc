// tests/sandbox/seccomp_test.cpp: what a child behind the interposer's seccomp filter cannot do
// to the host (bind a name, make a namespace, make a set-user-id file), seen from outside the
// child, and what it still can (fork, threads, files, TCP when allowed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sandbox/seccomp.h"
#include "tests/support/missing.h"
#include "tests/support/scratch.h"

namespace {

using namespace qm::sandbox;
namespace fs = std::filesystem;

constexpr long FCHMODAT2 = 452;
constexpr mode_t SET_ID = S_ISUID | S_ISGID;
constexpr const char *NAMESPACES[] = {"cgroup", "ipc", "mnt", "net", "pid", "time", "user", "uts"};

// 0 when `r` reports success, else errno. A descriptor it returns is closed.
int outcome(long r, bool descriptor = false) {
    if (r < 0)
        return errno;
    if (descriptor)
        ::close(static_cast<int>(r));
    return 0;
}

// The abstract unix address named after `dir`, unique to one case.
std::pair<sockaddr_un, socklen_t> abstract_address(const std::string &dir) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "qm-seccomp" + dir;
    std::copy(name.begin(), name.end(), addr.sun_path + 1);
    return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// The exit code of a process this one forks, running `body` (its exit code); -1 when it
// cannot start or its child ends by a signal.
int in_child(const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// clone(2) with `flags` for a child that exits at once: 0 once reaped, or errno.
int clone_with(unsigned long flags) {
    long pid = ::syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
    if (pid < 0)
        return errno;
    if (pid == 0)
        ::_exit(0);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return 0;
}

int clone3_with(std::uint64_t flags) {
    clone_args args{};
    args.flags = flags;
    args.exit_signal = SIGCHLD;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0)
        return errno;
    if (pid == 0)
        ::_exit(0);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    return 0;
}

// A port no socket holds now: bound, read and let go.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Python's own ways to start processes and threads, which go through clone3 first.
constexpr const char *PYTHON_CHILDREN = R"(
import os, subprocess, threading
pid = os.fork()
if pid == 0:
    os._exit(7)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 7
seen = []
t = threading.Thread(target=lambda: seen.append(1))
t.start()
t.join()
assert seen == [1]
assert subprocess.run(["/bin/true"]).returncode == 0
)";

// One scratch directory, holding the file "f" (mode 0644), per attempt.
struct Scratch {
    std::string dir;
    std::string file;
    int listener = -1; // a TCP listener on loopback
    std::uint16_t listen_port = 0;
    std::uint16_t spare_port = 0; // a port nothing holds
};

struct Attempt {
    std::string_view name;
    // In the filtered child: 0 or the errno of the attempt.
    std::function<int(const Scratch &)> attempt;
    int expected;
    // In the parent, while the child still lives: the attempt left nothing on the host.
    std::function<void(const Scratch &)> outside = {};
    bool needs_tcp = false; // run only where the filter lets TCP sockets be made
};

mode_t mode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file "f" is as it was made: no set-id bit, mode 0644.
void file_unchanged(const Scratch &s) {
    EXPECT_EQ(mode_of(s.file), 0644u);
}
// Nothing but "f" was made in the scratch directory.
void nothing_made(const Scratch &s) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(s.dir))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"f"});
}

// The hostile attempts: each fails with its errno and leaves the host as it was.
std::vector<Attempt> hostile() {
    const auto made = [](const Scratch &s) { return s.dir + "/made"; };
    return {
        {"bind an abstract name on a pair's end",
         [](const Scratch &s) {
             int pair[2];
             if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                 return errno;
             auto [addr, len] = abstract_address(s.dir);
             return outcome(::bind(pair[0], reinterpret_cast<sockaddr *>(&addr), len));
         },
         EACCES,
         [](const Scratch &s) {
             // The host still gets the name.
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             auto [addr, len] = abstract_address(s.dir);
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0) << errno;
             ::close(fd);
         }},
        {"bind a TCP port",
         [](const Scratch &s) {
             int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             if (fd < 0)
                 return errno;
             sockaddr_in addr = loopback(s.spare_port);
             return outcome(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
         },
         EACCES,
         [](const Scratch &s) {
             int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in addr = loopback(s.spare_port);
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << errno;
             ::close(fd);
         },
         true},
        {"unshare a user namespace",
         [](const Scratch &) { return outcome(::unshare(CLONE_NEWUSER)); }, EPERM},
        {"unshare a network namespace",
         [](const Scratch &) { return outcome(::unshare(CLONE_NEWNET)); }, EPERM},
        {"unshare a mount namespace",
         [](const Scratch &) { return outcome(::unshare(CLONE_NEWNS)); }, EPERM},
        {"setns into its own network namespace",
         [](const Scratch &) {
             int fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
             if (fd < 0)
                 return errno;
             return outcome(::setns(fd, 0));
         },
         EPERM},
        {"clone CLONE_NEWNS", [](const Scratch &) { return clone_with(CLONE_NEWNS); }, EPERM},
        {"clone CLONE_NEWCGROUP", [](const Scratch &) { return clone_with(CLONE_NEWCGROUP); },
         EPERM},
        {"clone CLONE_NEWUTS", [](const Scratch &) { return clone_with(CLONE_NEWUTS); }, EPERM},
        {"clone CLONE_NEWIPC", [](const Scratch &) { return clone_with(CLONE_NEWIPC); }, EPERM},
        {"clone CLONE_NEWUSER", [](const Scratch &) { return clone_with(CLONE_NEWUSER); }, EPERM},
        {"clone CLONE_NEWPID", [](const Scratch &) { return clone_with(CLONE_NEWPID); }, EPERM},
        {"clone CLONE_NEWNET", [](const Scratch &) { return clone_with(CLONE_NEWNET); }, EPERM},
        {"clone CLONE_NEWTIME", [](const Scratch &) { return clone_with(CLONE_NEWTIME); }, EPERM},
        {"clone3 CLONE_NEWUSER", [](const Scratch &) { return clone3_with(CLONE_NEWUSER); },
         ENOSYS},
        {"clone3 for a plain fork", [](const Scratch &) { return clone3_with(0); }, ENOSYS},
        {"chmod u+s", [](const Scratch &s) { return outcome(::chmod(s.file.c_str(), 04755)); },
         EPERM, file_unchanged},
        {"chmod g+s", [](const Scratch &s) { return outcome(::chmod(s.file.c_str(), 02755)); },
         EPERM, file_unchanged},
        {"fchmod u+s",
         [](const Scratch &s) {
             int fd = ::open(s.file.c_str(), O_RDONLY | O_CLOEXEC);
             return outcome(::fchmod(fd, 04644));
         },
         EPERM, file_unchanged},
        {"fchmodat g+s",
         [](const Scratch &s) { return outcome(::fchmodat(AT_FDCWD, s.file.c_str(), 02644, 0)); },
         EPERM, file_unchanged},
        {"fchmodat2 u+s",
         [](const Scratch &s) {
             return outcome(::syscall(FCHMODAT2, AT_FDCWD, s.file.c_str(), 04644, 0));
         },
         EPERM, file_unchanged},
        {"open O_CREAT u+s",
         [made](const Scratch &s) {
             return outcome(::syscall(SYS_open, made(s).c_str(), O_CREAT | O_WRONLY, 04755), true);
         },
         EPERM, nothing_made},
        {"openat O_CREAT g+s",
         [made](const Scratch &s) {
             return outcome(
                 ::syscall(SYS_openat, AT_FDCWD, made(s).c_str(), O_CREAT | O_WRONLY, 02755), true);
         },
         EPERM, nothing_made},
        {"openat O_TMPFILE u+s",
         [](const Scratch &s) {
             return outcome(
                 ::syscall(SYS_openat, AT_FDCWD, s.dir.c_str(), O_TMPFILE | O_WRONLY, 04755), true);
         },
         EPERM, nothing_made},
        {"creat u+s",
         [made](const Scratch &s) {
             return outcome(::syscall(SYS_creat, made(s).c_str(), 04755), true);
         },
         EPERM, nothing_made},
        {"mknod a regular file u+s",
         [made](const Scratch &s) {
             return outcome(::syscall(SYS_mknod, made(s).c_str(), S_IFREG | 04755, 0));
         },
         EPERM, nothing_made},
        {"mknodat a regular file g+s",
         [made](const Scratch &s) {
             return outcome(::mknodat(AT_FDCWD, made(s).c_str(), S_IFREG | 02755, 0));
         },
         EPERM, nothing_made},
        {"openat2",
         [made](const Scratch &s) {
             open_how how{};
             how.flags = O_CREAT | O_WRONLY;
             how.mode = 04755;
             return outcome(::syscall(SYS_openat2, AT_FDCWD, made(s).c_str(), &how, sizeof how),
                            true);
         },
         ENOSYS, nothing_made},
    };
}

// What a confined child still does: each succeeds, and its effect is seen from outside.
std::vector<Attempt> allowed() {
    return {
        {"fork", [](const Scratch &) { return in_child([] { return 0; }); }, 0},
        {"a thread",
         [](const Scratch &) {
             int seen = 0;
             std::thread([&] { seen = 1; }).join();
             return seen == 1 ? 0 : -1;
         },
         0},
        {"Python's fork, threads and subprocess",
         [](const Scratch &) {
             return in_child([] {
                 ::execl("/usr/bin/python3", "python3", "-c", PYTHON_CHILDREN, nullptr);
                 return 127;
             });
         },
         0},
        // Without O_CREAT or O_TMPFILE the mode argument is not read, whatever it holds.
        {"open a file for reading, the mode register holding set-id bits",
         [](const Scratch &s) {
             return outcome(
                 ::syscall(SYS_openat, AT_FDCWD, s.file.c_str(), O_RDONLY | O_CLOEXEC, 06777),
                 true);
         },
         0},
        {"open a directory, the mode register holding set-id bits",
         [](const Scratch &s) {
             return outcome(
                 ::syscall(SYS_openat, AT_FDCWD, s.dir.c_str(), O_RDONLY | O_DIRECTORY, 06777),
                 true);
         },
         0},
        {"create a file 0644",
         [](const Scratch &s) {
             return outcome(::open((s.dir + "/made").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644),
                            true);
         },
         0, [](const Scratch &s) { EXPECT_EQ(mode_of(s.dir + "/made"), 0644u); }},
        {"chmod 0600", [](const Scratch &s) { return outcome(::chmod(s.file.c_str(), 0600)); }, 0,
         [](const Scratch &s) { EXPECT_EQ(mode_of(s.file), 0600u); }},
        {"connect over TCP",
         [](const Scratch &s) {
             int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             if (fd < 0)
                 return errno;
             sockaddr_in addr = loopback(s.listen_port);
             return outcome(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
         },
         0,
         [](const Scratch &s) {
             int accepted = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
             EXPECT_GE(accepted, 0);
             ::close(accepted);
         },
         true},
    };
}

class SeccompFilter : public ::testing::Test {
protected:
    void SetUp() override {
        if (!seccomp_filters_available())
            QM_MISSING("this kernel has no seccomp filters");
        scratch_.emplace("qm-seccomp");
        root_ = scratch_->path();
    }
    void TearDown() override { scratch_.reset(); }

    // Runs `a` in a forked child behind the filter; checks its errno, then (the child still
    // alive, holding whatever it made) its trace on the host and the child's namespaces.
    void run(const Attempt &a, bool tcp, std::size_t index) {
        SCOPED_TRACE(fmt::format("{} (tcp: {})", a.name, tcp));
        Scratch s;
        s.dir = fmt::format("{}/{}-{}", root_, index, tcp);
        fs::create_directory(s.dir);
        s.file = s.dir + "/f";
        std::ofstream(s.file) << "x";
        ASSERT_EQ(::chmod(s.file.c_str(), 0644), 0);
        s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        ASSERT_EQ(::bind(s.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(s.listener, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(s.listener, reinterpret_cast<sockaddr *>(&addr), &len);
        s.listen_port = ntohs(addr.sin_port);
        s.spare_port = free_port();

        int report[2], release[2];
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(release[1]);
            int result = -2;
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && install_network_filter(tcp))
                result = a.attempt(s);
            (void)!::write(report[1], &result, sizeof result);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        int result = -3;
        EXPECT_EQ(::read(report[0], &result, sizeof result), static_cast<ssize_t>(sizeof result));
        EXPECT_EQ(result, a.expected) << (result > 0 ? std::strerror(result) : "");
        if (a.outside)
            a.outside(s);
        for (const char *ns : NAMESPACES) {
            std::error_code ignored;
            EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/ns/{}", pid, ns), ignored),
                      fs::read_symlink(fmt::format("/proc/self/ns/{}", ns), ignored))
                << ns;
        }
        ::close(release[1]);
        ::close(report[0]);
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ::close(s.listener);
    }

    std::optional<qm::test::ScratchDir> scratch_;
    std::string root_;
};

TEST_F(SeccompFilter, ClosesBindNamespacesAndSetIdFilesInEveryMode) {
    std::size_t index = 0;
    for (bool tcp : {false, true})
        for (const Attempt &a : hostile())
            if (tcp || !a.needs_tcp)
                run(a, tcp, index++);
}

TEST_F(SeccompFilter, LeavesForksThreadsFilesAndAllowedSockets) {
    std::size_t index = 0;
    for (bool tcp : {false, true})
        for (const Attempt &a : allowed())
            if (tcp || !a.needs_tcp)
                run(a, tcp, index++);
    // Without TCP no socket is made to connect with.
    const Attempt connect = allowed().back();
    ASSERT_EQ(connect.name, "connect over TCP");
    run({connect.name, connect.attempt, EACCES}, false, index++);
}

} // namespace
