// sandbox/proc.cpp: spawn_confined, and a pooled worker held stopped between its calls.
#include "sandbox/proc.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sandbox/environment.h"
#include "sandbox/nofollow.h"

namespace qm::sandbox {

namespace {

// The number the first descriptor of `SpawnRequest::inherit` gets in the child.
constexpr std::size_t FIRST_INHERITED = 3;

TierError start_failed(const std::string &label, const std::string &program,
                       std::vector<std::string> args, const std::string &error,
                       bool private_request) {
    if (private_request && !args.empty())
        args.back() = fmt::format("<a request of {} bytes>", args.back().size());
    return TierError::StartFailed{label,
                                  fmt::format("{}: {}", command_line_text(program, args), error)};
}

std::string join_ports(const std::vector<std::uint16_t> &ports) {
    std::string out;
    for (std::size_t i = 0; i < ports.size(); ++i)
        out += (i ? "," : "") + std::to_string(ports[i]);
    return out;
}

// The descriptor of each root of `lists`, in its order: read roots, then write roots.
expected<std::vector<int>, TierError> handed_directories(const HeldCapabilities &authority,
                                                         const ConfinementLists &lists) {
    auto handles = authority.dir_handles();
    if (!handles)
        return unexpected(TierError(std::move(handles).error()));
    std::vector<int> fds;
    auto hand = [&](const std::string &root, bool write) {
        for (const auto &handle : *handles)
            if (handle.write == write && handle.root == root) {
                fds.push_back(handle.fd);
                return true;
            }
        return false; // closed since the lists were read
    };
    for (const auto &root : lists.read)
        if (!hand(root, false))
            return unexpected(TierError(CapabilityError::revoked(authority.step())));
    for (const auto &root : lists.write)
        if (!hand(root, true))
            return unexpected(TierError(CapabilityError::revoked(authority.step())));
    return fds;
}

} // namespace

expected<std::unique_ptr<ConfinedChild>, TierError>
spawn_confined(const boost::asio::any_io_executor &executor, const std::string &label,
               const PoolConfig &config, const CommandSpec &command,
               const HeldCapabilities &authority, bool pipe_stdin, bool private_request,
               const std::vector<std::string> &code) {
    if (config.refusal)
        return unexpected(TierError::Refused{IsolationTier::Subprocess, label, *config.refusal});
    if (config.interposer && config.interposer->code_refusal)
        for (const auto &path : code)
            if (path_within(path, config.working_dir))
                return unexpected(TierError::Refused{IsolationTier::Subprocess, label,
                                                     *config.interposer->code_refusal});
    for (LimitKind kind : config.required_limits)
        if (!config.host.applies(kind))
            return unexpected(TierError::Refused{
                IsolationTier::Subprocess, label,
                fmt::format("a {} limit was required, and this host applies none: {}",
                            display_text(kind), config.host.describe())});
    QM_TRY(EnvList env, base_environment(authority));

    SpawnRequest request;
    if (config.interposer) {
        request.program = config.interposer->program;
        request.args = config.interposer->args;
        QM_TRY(ConfinementLists lists, confinement_lists(authority));
        if (config.interposer->ours) {
            // The directories go over open, in the order the variables list them.
            QM_TRY(auto handles, handed_directories(authority, lists));
            request.inherit = std::move(handles);
            request.args.emplace_back("--fds");
            for (const auto &path : code) {
                request.args.emplace_back("--code");
                request.args.push_back(path);
            }
            // The working directory's code travels after the directories.
            if (config.interposer->code) {
                request.args.emplace_back("--code-pack");
                request.args.push_back(std::to_string(FIRST_INHERITED + request.inherit.size()));
                request.inherit.push_back(config.interposer->code->get());
            }
        }
        request.args.push_back(command.program);
        request.args.insert(request.args.end(), command.args.begin(), command.args.end());
        env.emplace_back("QUILLMARSH_CONFINE_READ", join_paths(lists.read));
        env.emplace_back("QUILLMARSH_CONFINE_WRITE", join_paths(lists.write));
        env.emplace_back("QUILLMARSH_CONFINE_CONNECT", join_ports(lists.connect));
    } else {
        request.program = command.program;
        request.args = command.args;
    }
    env.insert(env.end(), config.environment.begin(), config.environment.end());
    request.env = std::move(env);
    request.working_dir = config.working_dir;
    request.pipe_stdin = pipe_stdin;
    request.address_space_limit = config.memory_limit;
    request.namespaces = config.host.namespaces;

    auto child = std::make_unique<ConfinedChild>(
        JobSlot::create(config.host, config.memory_limit, config.process_limit));
    // A limit the caller requires must hold for this child, not just on this host. Memory holds
    // only in a leaf of the memory controller: the address-space limit leaves out what the
    // child holds in files.
    for (LimitKind kind : config.required_limits) {
        bool held = kind == LimitKind::WallClock ||
                    (kind == LimitKind::Memory && child->job.memory_applied()) ||
                    (kind == LimitKind::ProcessCount && child->job.process_count_applied());
        if (!held)
            return unexpected(start_failed(label, request.program, request.args,
                                           fmt::format("its job could not apply the required {} "
                                                       "limit",
                                                       display_text(kind)),
                                           private_request));
    }
    request.join_cgroups = child->job.join_fds();

    auto spawned = spawn_process(request);
    if (!spawned)
        return unexpected(start_failed(label, request.program, request.args,
                                       spawned.error().message(), private_request));
    child->process = std::move(spawned->process);
    try {
        if (spawned->stdin_pipe)
            child->stdin_pipe.emplace(executor, spawned->stdin_pipe.release());
        child->stdout_pipe.emplace(executor, spawned->stdout_pipe.release());
        child->stderr_pipe.emplace(executor, spawned->stderr_pipe.release());
    } catch (const boost::system::system_error &error) {
        return unexpected(start_failed(label, request.program, request.args, error.code().message(),
                                       private_request));
    }
    return child;
}

namespace {

// The whole of a small /proc file read through `at` (a directory, or AT_FDCWD for an absolute
// path), or nothing when it cannot be read.
std::optional<std::string> read_proc(int at, const char *path) {
    Fd fd(::openat(at, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::string text;
    char chunk[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// The pids a "children" file lists.
std::vector<int> pids_in(std::string_view text) {
    std::vector<int> pids;
    int pid = 0;
    bool in_number = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
            in_number = true;
        } else if (in_number) {
            pids.push_back(pid);
            pid = 0;
            in_number = false;
        }
    }
    if (in_number)
        pids.push_back(pid);
    return pids;
}

// A process as /proc shows it: the children of all its threads, and how many threads it has.
struct Seen {
    std::vector<int> children;
    std::size_t threads = 0;
};

// What /proc shows of the process whose /proc directory is `dir`, or nothing when it cannot be
// read.
std::optional<Seen> look_at(int dir) {
    Fd tasks(::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *listing = tasks ? ::fdopendir(tasks.get()) : nullptr;
    if (!listing)
        return std::nullopt;
    const int tasks_fd = tasks.release(); // closedir closes it
    Seen seen;
    bool readable = true;
    while (const dirent *entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        ++seen.threads;
        auto children = read_proc(tasks_fd, fmt::format("{}/children", entry->d_name).c_str());
        if (!children) {
            readable = false;
            break;
        }
        for (int child : pids_in(*children))
            seen.children.push_back(child);
    }
    ::closedir(listing);
    if (!readable || seen.threads == 0)
        return std::nullopt;
    return seen;
}

// The chain below `root`: `root` and `levels` processes below it, each the only child of the
// one before, as /proc shows it now; nothing when the tree is not such a chain.
std::optional<std::vector<int>> chain_below(int root, std::uint32_t levels) {
    std::vector<int> chain{root};
    for (std::uint32_t level = 0; level < levels; ++level) {
        Fd dir(::open(fmt::format("/proc/{}", chain.back()).c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto seen = dir ? look_at(dir.get()) : std::nullopt;
        if (!seen || seen->children.size() != 1)
            return std::nullopt;
        chain.push_back(seen->children.front());
    }
    return chain;
}

// The fields of /proc/<pid>/status the pool judges a held worker by.
struct Status {
    char state = '?';
    int parent = 0;
    std::size_t threads = 0;
    std::uint64_t pending = 0; // signals pending for its thread or for the whole process
    std::uint64_t caught = 0;  // signals it has a handler for
};

std::optional<Status> status_of(int dir) {
    auto text = read_proc(dir, "status");
    if (!text)
        return std::nullopt;
    Status status;
    std::size_t found = 0;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
            value.remove_prefix(1);
        const auto number = [&](int base) {
            std::uint64_t n = 0;
            std::from_chars(value.data(), value.data() + value.size(), n, base);
            return n;
        };
        if (name == "State" && !value.empty()) {
            status.state = value.front();
            ++found;
        } else if (name == "PPid") {
            status.parent = static_cast<int>(number(10));
            ++found;
        } else if (name == "Threads") {
            status.threads = number(10);
            ++found;
        } else if (name == "SigPnd" || name == "ShdPnd") {
            status.pending |= number(16);
            ++found;
        } else if (name == "SigCgt") {
            status.caught = number(16);
            ++found;
        }
    }
    if (found != 6)
        return std::nullopt;
    return status;
}

// The bit of `signal` in a mask of /proc/<pid>/status.
constexpr std::uint64_t bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

bool send(const Fd &pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

} // namespace

std::optional<HeldWorker> HeldWorker::find(int root, std::uint32_t levels) {
    auto chain = chain_below(root, levels);
    if (!chain)
        return std::nullopt;
    const int pid = chain->back();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd)
        return std::nullopt;
    Fd dir(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return std::nullopt;
    HeldWorker held(std::move(*chain), std::move(pidfd), std::move(dir));
    // Its parent, read through the directory, must be the level above (the root, our own child,
    // has no level above). Still alive after that: the pidfd, the directory and the status read
    // all name the one process that had the pid throughout.
    auto status = status_of(held.dir_.get());
    if (!status || (levels > 0 && status->parent != held.chain_[levels - 1]) || !held.alive())
        return std::nullopt;
    return held;
}

bool HeldWorker::alive() const {
    pollfd exited{pidfd_.get(), POLLIN, 0};
    return ::poll(&exited, 1, 0) == 0;
}

bool HeldWorker::stop() const {
    return send(pidfd_, SIGSTOP);
}

bool HeldWorker::resume() const {
    return send(pidfd_, SIGCONT);
}

HeldWorker::State HeldWorker::state() const {
    auto text = read_proc(dir_.get(), "stat");
    // "pid (comm) S ...": the command may hold anything, so the state follows its last ')'.
    const std::size_t close = text ? text->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= text->size())
        return State::Gone;
    switch ((*text)[close + 2]) {
    case 'T':
        return State::Stopped;
    case 'Z':
    case 'X':
    case 'x':
        return State::Gone;
    default:
        return State::Running;
    }
}

bool HeldWorker::holds_only_itself(int root, std::uint32_t levels) const {
    auto status = status_of(dir_.get());
    if (!status || status->state != 'T' || status->threads != 1 || status->pending != 0 ||
        (status->caught & bit(SIGCONT)) != 0)
        return false;
    auto seen = look_at(dir_.get());
    if (!seen || !seen->children.empty() || seen->threads != 1)
        return false;
    // Looked at through its own directory while it is alive: the same process as the last of
    // the chain that /proc shows below the root now.
    return chain_below(root, levels) == chain_ && alive();
}

} // namespace qm::sandbox
