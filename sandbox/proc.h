// sandbox/proc.h: confined spawn: a child with an environment built from nothing, optionally
// wrapped in the interposer, in a job of its own, its pipes attached to the run time; and a
// pooled worker held stopped between its calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/result.h"
#include "sandbox/capability.h"
#include "sandbox/config.h"
#include "sandbox/job.h"
#include "sandbox/spawn.h"
#include "sandbox/tier_error.h"

namespace qm::sandbox {

// A started child. The members are destroyed in reverse order: the pipes close, the process
// group is killed and the leader reaped, then what is left in the job is killed and the job's
// leaves removed. Dropping it therefore never leaves a running child or a zombie.
struct ConfinedChild {
    JobSlot job;
    Process process;
    std::optional<boost::asio::posix::stream_descriptor> stdin_pipe;
    std::optional<boost::asio::posix::stream_descriptor> stdout_pipe;
    std::optional<boost::asio::posix::stream_descriptor> stderr_pipe;

    // Kills everything in the job and the child's process group; the leader stays unreaped.
    void close_job() {
        job.close();
        process.kill_group();
    }
};

// Starts `command` for `label` ("a pooled worker" or a tool's name) with the authority's
// environment; `pipe_stdin` gives the child a control channel, else the null device. Refuses
// (before anything starts) when a required limit is not applied by this host, and fails the
// start when the job could not apply a required limit to this child. With `private_request`
// the command's last argument (a one-shot call's request) is not written into failure texts,
// only its length. With our own interposer the directory capabilities are handed to it open,
// and `code` (the paths of the tool's code) is made readable to the command. `bridge` (a view's
// egress bridge, sandbox/egress.h) is handed to our interposer as --bridge.
[[nodiscard]] expected<std::unique_ptr<ConfinedChild>, TierError>
spawn_confined(const boost::asio::any_io_executor &executor, const std::string &label,
               const PoolConfig &config, const CommandSpec &command,
               const HeldCapabilities &authority, bool pipe_stdin, bool private_request = false,
               const std::vector<std::string> &code = {}, int bridge = -1);

// The process a pooled worker's tool runs in, held between its calls. It is the last of the
// worker's chain: the spawned process and `levels` more below it, each the only child of the one
// before (the interposer's own processes), read from /proc on the host, never from the worker's
// own account.
//
// A count of what runs below a running process holds only for the instant it was taken: a timer,
// a signal handler or a thread woken later may fork the moment after. So the pool stops the
// worker (SIGSTOP, which it can neither catch nor ignore) before it counts, and keeps it stopped
// while it is idle: a stopped process starts nothing, and a signal sent to it meanwhile waits,
// pending, where the next look finds it.
class HeldWorker {
public:
    // Finds the last process of the chain below `root` (a child of the caller, not yet reaped)
    // and holds it: a pidfd, and the /proc entries of every process of the chain held open, each
    // opened while its parent was confirmed, so that no process given one of their pids later is
    // ever signalled or read. Nothing when the tree below `root` is not such a chain.
    // `control` is the inode of the pipe the pool writes the worker's lines into. `scratch`
    // names the places the worker may write (a view's private /tmp, say), each opened now
    // through the worker's own root and looked at by `left_nothing`. `working_dir` is the
    // worker's working directory, which a view makes, empty, where it lies in a scratch place.
    static std::optional<HeldWorker> find(int root, std::uint32_t levels, std::uint64_t control,
                                          const std::vector<std::string> &scratch = {},
                                          const std::string &working_dir = {});
    HeldWorker(HeldWorker &&) noexcept;
    HeldWorker &operator=(HeldWorker &&) noexcept;
    ~HeldWorker();

    enum class State : std::uint8_t { Running, Stopped, Gone };
    // SIGSTOP; false when it could not be sent (the process is gone).
    bool stop() const;
    // SIGCONT; false when it could not be sent.
    bool resume() const;
    // Whether /proc shows it stopped yet (Gone once it has exited or cannot be read).
    State state() const;

    // Whether, stopped, it still is as a clean worker is left: the chain above it is the one it
    // was found in (each process of it with one child, the next), and the worker is stopped,
    // with one thread, no child, no signal pending (a timer that fired, a signal sent to it) and
    // no handler for SIGCONT (which would run when it is resumed for its next call). Each look
    // reads the entries held open, once each.
    bool holds_only_itself();
    // Whether, since the last `holds_only_itself` that found it so, it has stayed stopped and not
    // run at all (its context switches, in /proc/<pid>/status, are as they were), still with one
    // thread and no signal pending or handler for SIGCONT: then nothing below it or beside it
    // has changed either. One read; false before any such look.
    bool unchanged();
    // Whether, stopped, it was stopped inside a read of its control channel: the worker program
    // waiting for its next line, and not code of the tool still running after the answer it
    // (or the tool) wrote. Read from /proc/<pid>/syscall and the descriptor's link; false when
    // either cannot be read.
    bool waits_for_a_line();
    // Where it is in the worker program's rest between calls, as /proc/<pid>/syscall shows it:
    // in a read of its control channel (`waits_for_a_line`), in kill(itself, SIGSTOP) (the
    // worker program stopping itself after its attestation answer), or elsewhere (running, or
    // in any other call, or unreadable).
    enum class Rest : std::uint8_t { Reading, StoppedItself, Elsewhere };
    Rest rest();
    // Whether it has a handler for SIGCONT: resumed, it would run it (false when unreadable).
    bool handles_resume();
    // Whether every scratch place it was found with is empty but for the directories a view
    // makes for the working directory (each holding only the next, the last nothing): what a
    // call leaves there (a file,
    // a directory) would be there for its next call. False when one cannot be read.
    bool left_nothing() const;

    int pid() const;

private:
    struct Level;
    HeldWorker(std::vector<Level> chain, Fd pidfd, Fd stat, Fd status, Fd syscall,
               std::uint64_t control, std::vector<Fd> scratch);
    bool alive() const;

    std::vector<Level> chain_; // from the root down to the worker
    Fd pidfd_;
    Fd stat_;    // the worker's /proc/<pid>/stat
    Fd status_;  // and its status
    Fd syscall_; // and the system call it is stopped in
    std::uint64_t control_ = 0;
    int control_fd_ = -1;     // the worker's descriptor of the control channel, once confirmed
    int own_pid_ = 0;         // its pid in its own PID namespace
    std::vector<Fd> scratch_; // its scratch places, opened through its root
    // For each scratch place, the names from it down to the working directory, where that lies
    // in it (else none).
    std::vector<std::vector<std::string>> made_;
    // Its context switches at the last look that found it holding only itself.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> switches_;
};

} // namespace qm::sandbox
