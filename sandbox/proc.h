// sandbox/proc.h: confined spawn: a child with an environment built from nothing, optionally
// wrapped in the interposer, in a job of its own, its pipes attached to the run time.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
// and `code` (the paths of the tool's code) is made readable to the command.
[[nodiscard]] expected<std::unique_ptr<ConfinedChild>, TierError>
spawn_confined(const boost::asio::any_io_executor &executor, const std::string &label,
               const PoolConfig &config, const CommandSpec &command,
               const HeldCapabilities &authority, bool pipe_stdin, bool private_request = false,
               const std::vector<std::string> &code = {});

// Whether the process tree below `pid` is exactly a chain of `levels` further processes whose
// last has one thread: a pooled worker that left nothing running after its call. Read from
// /proc on the host, never from the worker's own account.
bool holds_only_its_chain(int pid, std::uint32_t levels);

} // namespace qm::sandbox
