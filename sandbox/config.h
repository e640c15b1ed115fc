// sandbox/config.h: the command every child of a pool is started from, the pool's limits,
// deadlines and host record, and how durations are written in the pool's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "sandbox/host.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

class ToolOutput;

// A program and its arguments; copied whenever a spawn needs its own command.
struct CommandSpec {
    std::string program;
    std::vector<std::string> args;

    static CommandSpec make(std::string program, std::vector<std::string> args = {}) {
        return {std::move(program), std::move(args)};
    }
    // Appends one argument and returns the command.
    CommandSpec arg(std::string text) && {
        args.push_back(std::move(text));
        return std::move(*this);
    }
    CommandSpec arg(std::string text) const & { return CommandSpec(*this).arg(std::move(text)); }
    bool operator==(const CommandSpec &) const = default;
};

// A program that confines the command it is given, then execs it (ours is qm-interpose): it is
// run as `program args... command...`.
struct Interposer {
    std::string program;
    std::vector<std::string> args;
    // Whether it is ours, which takes the directory capabilities open (as descriptors 3, 4, ...
    // after the argument "--fds") and a tool's code as "--code PATH".
    bool ours = false;
    // Whether it runs the command in a view built from the grants (a mount namespace of its
    // own) rather than under a filter over the host's filesystem.
    bool view = false;
    // How many processes stand between the spawned one and the command: a pooled worker's
    // tree is expected to be that chain and nothing else.
    std::uint32_t levels = 1;
    // The working directory's code, read once for the pool (sandbox/code_dir.h): a sealed pack
    // handed to ours with every child, after the directories, as "--code-pack FD".
    std::shared_ptr<const Fd> code;
    // Why there is no pack (the working directory is beyond what one takes): a child whose
    // tool's code lies in the working directory is refused with it.
    std::optional<std::string> code_refusal;
    bool operator==(const Interposer &) const = default;
};

// The places a view gives its command to write besides its grants, each a private tmpfs of its
// own (the interposer's table, sandbox/interposer/qm_interpose.cpp, makes them): /tmp, /dev/shm
// and the home of the view's user.
inline const std::vector<std::string> VIEW_SCRATCH = {"/tmp", "/dev/shm", "/home/tool"};

struct PoolConfig {
    static constexpr std::uint64_t DEFAULT_MEMORY_LIMIT = 2147483648; // 2 GiB
    static constexpr std::uint32_t DEFAULT_PROCESS_LIMIT = 32;
    static constexpr Duration DEFAULT_CALL_DEADLINE{300, 0};
    static constexpr Duration DEFAULT_CPU_TIME_LIMIT{300, 0};

    std::optional<std::uint64_t> memory_limit = DEFAULT_MEMORY_LIMIT; // bytes, per child
    std::optional<std::uint32_t> process_limit = DEFAULT_PROCESS_LIMIT;
    Duration call_deadline = DEFAULT_CALL_DEADLINE; // every wait for a line from a child
    std::optional<Duration> cpu_time_limit = DEFAULT_CPU_TIME_LIMIT;
    std::vector<LimitKind> required_limits; // refuse to start a child without these
    std::string working_dir;
    HostEnforcement host;
    std::optional<Interposer> interposer;
    // Variables every child gets besides the allowlist and what its grants give.
    std::vector<std::pair<std::string, std::string>> environment;
    // Why no child of this pool can be started as configured (say, a working directory beyond
    // what a view takes from it): every start is refused with it.
    std::optional<std::string> refusal;
    // Where the lines children write to their standard error are shown, marked with the tool of
    // each call; none: they are only kept for failure texts.
    std::shared_ptr<ToolOutput> output;

    // The defaults above, the working directory, and the host as the probe finds it now.
    static PoolConfig make(std::string working_dir);
    // Wraps every child in `interposer`; the host record then reports what it confines.
    PoolConfig &with_interposer(Interposer interposer);
};

// "300s", "1.5s", "90.5s", "250ms", "1.25ms", "3µs", "0ns".
std::string duration_text(const Duration &duration);

} // namespace qm::sandbox
