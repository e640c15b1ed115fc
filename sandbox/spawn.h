// sandbox/spawn.h: starting a child process without inheriting anything, and owning it until it
// is reaped. No Asio here: the asynchronous layer (sandbox/proc.h) wraps these descriptors.
//
// In the child, between clone and exec, only system calls run: reset every signal to its
// default and unblock them, lead a new process group, ask for SIGKILL when the parent thread
// dies, map its ids in its own user namespace when it has one, cap the address space, join the
// job's cgroup leaves, wire the three standard streams, close every other descriptor, change
// directory and exec. A failure before exec comes back as an errno through a close-on-exec
// pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm::sandbox {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How a reaped child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool operator==(const ExitStatus &) const = default;
};

// How a child ended, for a sentence about it: "ended with exit code 3", "was killed by signal
// 9 (SIGKILL)", or "" when neither is known.
std::string exit_text(std::optional<int> code, std::optional<int> signal);

// A started child, the leader of its own process group. Until it is reaped its pid (and so its
// group id) cannot be reused, so the group is always killed before the leader is reaped.
// Destroying an unreaped Process kills the group and reaps the leader: never a zombie.
class Process {
public:
    Process() = default;
    Process(int pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    Process(Process &&other) noexcept
        : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}
    Process &operator=(Process &&other) noexcept;
    ~Process() { kill_and_reap(); }

    int pid() const { return pid_; }
    // The pidfd: readable once the child has exited. -1 once reaped.
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return pid_ < 0; }

    // Whether the leader has exited (or cannot be looked at), without waiting or reaping.
    bool exited() const;
    // SIGKILL to the whole process group; nothing once reaped. Errors are ignored.
    void kill_group() const;
    // Kills the group, then waits for the leader and reaps it. The status is empty when the
    // wait fails or it was already reaped. The wait is short: the leader has just been killed.
    ExitStatus kill_and_reap();

private:
    int pid_ = -1;
    Fd pidfd_;
};

// The namespaces a child starts in. With `pid` it is the first process of a new PID namespace
// (and of a new System V IPC namespace): it sees only its own descendants, and when it ends the
// kernel kills everything left in the namespace, so no descendant outlives it. A process
// without CAP_SYS_ADMIN can make these only inside a new user namespace (`user`), where the
// child maps its own user and group ids to themselves, so files and ids look as before.
struct Namespaces {
    bool pid = false;
    bool user = false;
    bool operator==(const Namespaces &) const = default;
};

// The namespaces this process can start children in: a new PID namespace directly (with
// CAP_SYS_ADMIN), else inside a new user namespace, else none. Tried once per process, with a
// child that exits at once.
Namespaces available_namespaces();

struct SpawnRequest {
    std::string program; // a path, or a name looked up in the parent's PATH
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env; // the child's whole environment
    std::string working_dir;
    bool pipe_stdin = false; // else the null device
    std::optional<std::uint64_t> address_space_limit;
    std::vector<int> join_cgroups; // open cgroup.procs files the child moves itself into
    std::vector<int> inherit;      // descriptors the child gets as 3, 4, ... (at most 64)
    Namespaces namespaces;
};

struct Spawned {
    Process process;
    Fd stdin_pipe; // parent's write end, when asked for
    Fd stdout_pipe;
    Fd stderr_pipe;
};

// Starts the child. The error is the system error of whichever step failed, in the parent or in
// the child before exec. No descriptor of the parent reaches the child but the three streams
// and those `inherit` names.
[[nodiscard]] expected<Spawned, std::error_code> spawn_process(const SpawnRequest &request);

} // namespace qm::sandbox
