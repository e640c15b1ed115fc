// sandbox/spawn.cpp: clone, the child's steps before exec, and reaping.
#include "sandbox/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::sandbox {

void Fd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

Process &Process::operator=(Process &&other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

bool Process::exited() const {
    if (pid_ < 0)
        return true;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n != 0; // readable, or the state cannot be read
}

void Process::kill_group() const {
    if (pid_ < 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL); // in case the child died before it could lead its group
}

std::string exit_text(std::optional<int> code, std::optional<int> signal) {
    if (code)
        return "ended with exit code " + std::to_string(*code);
    if (!signal)
        return {};
    std::string text = "was killed by signal " + std::to_string(*signal);
    if (const char *name = ::sigabbrev_np(*signal))
        text += std::string(" (SIG") + name + ")";
    return text;
}

ExitStatus Process::kill_and_reap() {
    if (pid_ < 0)
        return {};
    kill_group();
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(pid_, &status, 0);
    while (got < 0 && errno == EINTR);
    pid_ = -1;
    pidfd_.reset();
    if (got <= 0)
        return {};
    if (WIFEXITED(status))
        return {WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status))
        return {std::nullopt, WTERMSIG(status)};
    return {};
}

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool executable(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", else the first match in the parent's PATH.
expected<std::string, std::error_code> resolve_program(const std::string &program) {
    if (program.empty())
        return unexpected(std::error_code(ENOENT, std::system_category()));
    if (program.find('/') != std::string::npos)
        return program;
    const char *path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (executable(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return unexpected(std::error_code(ENOENT, std::system_category()));
}

struct Pipe {
    Fd read, write;
};

expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return unexpected(last_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// clone3 with a pidfd and `flags` (namespaces); fork semantics (no shared memory), so the
// child's writes stay its own.
struct CloneArgs {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

pid_t clone_with_pidfd(int &pidfd, std::uint64_t flags) {
    CloneArgs args{};
    args.flags = CLONE_PIDFD | flags;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid >= 0 || errno != ENOSYS)
        return static_cast<pid_t>(pid);
    // Kernels before 5.3: a plain clone, then a pidfd on the unreaped child (its pid cannot be
    // reused).
    pid = ::syscall(SYS_clone, SIGCHLD | flags, 0, 0, 0, 0);
    if (pid > 0) {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            pidfd = -1;
    }
    return static_cast<pid_t>(pid);
}

std::uint64_t clone_flags(const Namespaces &namespaces) {
    if (!namespaces.pid)
        return 0;
    return CLONE_NEWPID | CLONE_NEWIPC | (namespaces.user ? CLONE_NEWUSER : 0);
}

// The child's steps between clone and exec: system calls only. Never returns.
// A system call without the C library's wrapper: a sanitizer's interceptor could take a lock
// that another thread of the parent held at the clone. The result, or -1 with `err` set.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    long r;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    asm volatile("syscall"
                 : "=a"(r)
                 : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return r;
}

// The kernel's own sigaction record (not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// One line of /proc/self/uid_map or gid_map: the id mapped to itself.
struct IdMap {
    char text[32];
    long size;
    explicit IdMap(unsigned id) { size = std::snprintf(text, sizeof text, "%u %u 1\n", id, id); }
};

// What the child needs between clone and exec, laid out before the clone.
struct ChildPlan {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *working_dir;
    int stdin_src, stdout_src, stderr_src;
    int error_fd;
    // How the child tells that the parent process died before its death signal was asked for:
    // a pidfd of the parent, or its pid (a child in a new PID namespace cannot see its parent,
    // so there it is the pidfd or nothing).
    int parent_pidfd;
    pid_t parent;
    const std::uint64_t *address_space;
    const int *cgroups;
    std::size_t cgroup_count;
    const int *inherit; // handed to the child as 3, 4, ...
    std::size_t inherit_count;
    const IdMap *uid_map; // with a user namespace of its own
    const IdMap *gid_map;
};

// Writes `size` bytes of `text` to the file at `path`: 0, or the negated errno.
long write_file(const char *path, const char *text, long size) {
    long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fd;
    long r = sys(SYS_write, fd, reinterpret_cast<long>(text), size);
    sys(SYS_close, fd);
    return r < 0 ? r : (r == size ? 0 : -EIO);
}

// Maps the child's user and group ids to themselves in its new user namespace; the namespace
// denies setgroups(2) first, as an unprivileged map requires. 0, or the negated errno.
long map_own_ids(const IdMap &uid, const IdMap &gid) {
    long r = write_file("/proc/self/setgroups", "deny", 4);
    if (r == 0)
        r = write_file("/proc/self/uid_map", uid.text, uid.size);
    if (r == 0)
        r = write_file("/proc/self/gid_map", gid.text, gid.size);
    return r;
}

// The child's steps between clone and exec: raw system calls only, no allocation, no errno.
// Never returns.
[[noreturn]] void run_child(const ChildPlan &plan) {
    int error_fd = plan.error_fd;
    auto fail = [&](long result) {
        int error = static_cast<int>(-result);
        sys(SYS_write, error_fd, reinterpret_cast<long>(&error), sizeof error);
        sys(SYS_exit_group, 127);
        __builtin_unreachable();
    };
    KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
    long r;
    if ((r = sys(SYS_setpgid, 0, 0)) < 0)
        fail(r);
    if ((r = sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0)
        fail(r);
    // The parent died before the request took hold: its pidfd is readable, or we were
    // reparented.
    if (plan.parent_pidfd >= 0) {
        pollfd parent{plan.parent_pidfd, POLLIN, 0};
        if (sys(SYS_poll, reinterpret_cast<long>(&parent), 1, 0) > 0)
            sys(SYS_exit_group, 127);
    } else if (plan.parent > 0 && sys(SYS_getppid) != plan.parent) {
        sys(SYS_exit_group, 127);
    }
    if (plan.uid_map && (r = map_own_ids(*plan.uid_map, *plan.gid_map)) < 0)
        fail(r);
    if (plan.address_space) {
        struct rlimit limit {
            *plan.address_space, *plan.address_space
        };
        if ((r = sys(SYS_setrlimit, RLIMIT_AS, reinterpret_cast<long>(&limit))) < 0)
            fail(r);
    }
    for (std::size_t i = 0; i < plan.cgroup_count; ++i)
        if ((r = sys(SYS_write, plan.cgroups[i], reinterpret_cast<long>("0"), 1)) != 1)
            fail(r < 0 ? r : -EIO);
    // Lift every source above the descriptors being wired (0 to 2, then the inherited ones
    // from 3), so that wiring one cannot clobber another's source.
    const long first_free = 3 + static_cast<long>(plan.inherit_count);
    int sources[3] = {plan.stdin_src, plan.stdout_src, plan.stderr_src};
    for (int &fd : sources) {
        if ((r = sys(SYS_fcntl, fd, F_DUPFD_CLOEXEC, first_free)) < 0)
            fail(r);
        fd = static_cast<int>(r);
    }
    if (error_fd < first_free) {
        if ((r = sys(SYS_fcntl, error_fd, F_DUPFD_CLOEXEC, first_free)) < 0)
            sys(SYS_exit_group, 127);
        error_fd = static_cast<int>(r);
    }
    // At most a handful are inherited; lifted in place, then wired below.
    int lifted[64];
    for (std::size_t i = 0; i < plan.inherit_count; ++i) {
        if ((r = sys(SYS_fcntl, plan.inherit[i], F_DUPFD_CLOEXEC, first_free)) < 0)
            fail(r);
        lifted[i] = static_cast<int>(r);
    }
    for (int target = 0; target < 3; ++target)
        if ((r = sys(SYS_dup2, sources[target], target)) < 0)
            fail(r);
    for (std::size_t i = 0; i < plan.inherit_count; ++i)
        if ((r = sys(SYS_dup2, lifted[i], 3 + static_cast<long>(i))) < 0)
            fail(r);
    // Everything else goes; the error pipe is close-on-exec and goes with the exec.
    if (error_fd > first_free && (r = sys(SYS_close_range, first_free, error_fd - 1, 0)) < 0)
        fail(r);
    if ((r = sys(SYS_close_range, error_fd + 1, ~0U, 0)) < 0)
        fail(r);
    std::uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    if ((r = sys(SYS_chdir, reinterpret_cast<long>(plan.working_dir))) < 0)
        fail(r);
    r = sys(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
            reinterpret_cast<long>(plan.envp));
    fail(r);
    __builtin_unreachable();
}

// Whether a child can start in `namespaces`: one that maps its ids where it has a user
// namespace and exits at once.
bool namespaces_work(const Namespaces &namespaces) {
    const IdMap uid(::getuid()), gid(::getgid());
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd = -1;
    pid_t pid = clone_with_pidfd(pidfd, clone_flags(namespaces));
    if (pid == 0)
        sys(SYS_exit_group, namespaces.user && map_own_ids(uid, gid) < 0 ? 1 : 0);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return false;
    Fd owned(pidfd);
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(pid, &status, 0);
    while (got < 0 && errno == EINTR);
    return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

Namespaces available_namespaces() {
    static const Namespaces found = [] {
        for (const Namespaces candidate : {Namespaces{true, false}, Namespaces{true, true}})
            if (namespaces_work(candidate))
                return candidate;
        return Namespaces{};
    }();
    return found;
}

expected<Spawned, std::error_code> spawn_process(const SpawnRequest &request) {
    QM_TRY(std::string path, resolve_program(request.program));

    // Everything the child needs is laid out before the clone: it allocates nothing.
    std::vector<std::string> env_strings;
    env_strings.reserve(request.env.size());
    for (const auto &[name, value] : request.env)
        env_strings.push_back(name + "=" + value);
    std::vector<char *> argv, envp;
    argv.push_back(const_cast<char *>(request.program.c_str()));
    for (const auto &arg : request.args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (auto &entry : env_strings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::uint64_t address_space = request.address_space_limit.value_or(0);
    const IdMap uid_map(::getuid()), gid_map(::getgid());
    // A child in a new PID namespace cannot see its parent's pid; it watches a pidfd instead.
    Fd parent_pidfd;
    if (request.namespaces.pid)
        parent_pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));

    Fd null_in;
    Pipe in;
    if (request.pipe_stdin) {
        QM_TRY(in, make_pipe());
    } else {
        null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_in)
            return unexpected(last_error());
    }
    QM_TRY(Pipe out, make_pipe());
    QM_TRY(Pipe err, make_pipe());
    QM_TRY(Pipe status, make_pipe());

    // Block every signal across the clone so that no handler of ours runs in the child before
    // it has reset them all.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    ChildPlan plan{};
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_dir = request.working_dir.c_str();
    plan.stdin_src = request.pipe_stdin ? in.read.get() : null_in.get();
    plan.stdout_src = out.write.get();
    plan.stderr_src = err.write.get();
    plan.error_fd = status.write.get();
    plan.parent_pidfd = parent_pidfd.get();
    plan.parent = request.namespaces.pid ? 0 : ::getpid();
    plan.address_space = request.address_space_limit ? &address_space : nullptr;
    plan.cgroups = request.join_cgroups.data();
    plan.cgroup_count = request.join_cgroups.size();
    if (request.inherit.size() > 64)
        return unexpected(std::error_code(EMFILE, std::system_category()));
    plan.inherit = request.inherit.data();
    plan.inherit_count = request.inherit.size();
    if (request.namespaces.user) {
        plan.uid_map = &uid_map;
        plan.gid_map = &gid_map;
    }
    int pidfd = -1;
    pid_t pid = clone_with_pidfd(pidfd, clone_flags(request.namespaces));
    if (pid == 0)
        run_child(plan);
    int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return unexpected(std::error_code(clone_error, std::system_category()));

    Process process(pid, Fd(pidfd));
    ::setpgid(pid, pid); // also from this side, so the group exists before we could kill it
    status.write.reset();
    in.read.reset();
    out.write.reset();
    err.write.reset();
    int child_error = 0;
    ssize_t n;
    do
        n = ::read(status.read.get(), &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    if (n == sizeof child_error) {
        process.kill_and_reap();
        return unexpected(std::error_code(child_error, std::system_category()));
    }
    if (pidfd < 0) // only the clone fallback can get here without a pidfd
        return unexpected(std::error_code(ENOSYS, std::system_category()));
    return Spawned{std::move(process), std::move(in.write), std::move(out.read),
                   std::move(err.read)};
}

} // namespace qm::sandbox
