// sandbox/proc.cpp: spawn_confined, and a pooled worker held stopped between its calls.
#include "sandbox/proc.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <span>
#include <string_view>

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
               const std::vector<std::string> &code, int bridge) {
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
            if (bridge >= 0) {
                request.args.emplace_back("--bridge");
                request.args.push_back(std::to_string(FIRST_INHERITED + request.inherit.size()));
                request.inherit.push_back(bridge);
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

// Reads all of a /proc file held open, from its start: the kernel writes it anew for each read
// from offset 0, so one descriptor serves every look. These files are made a record at a time
// into the reader's buffer, which each read fills as far as the records go: a read that leaves
// room is the end, and a small file takes one read.
std::optional<std::string> reread(const Fd &fd) {
    std::string text;
    char chunk[4096];
    while (true) {
        ssize_t n = ::pread(fd.get(), chunk, sizeof chunk, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        text.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk)
            return text;
    }
}

// The numbered entries of a directory held open (a process's "task" directory: its threads),
// listed from its start; nothing when it cannot be read (the process is gone).
std::optional<std::vector<int>> numbered_entries(const Fd &dir) {
    if (::lseek(dir.get(), 0, SEEK_SET) < 0)
        return std::nullopt;
    std::vector<int> found;
    alignas(8) char buffer[4096];
    while (true) {
        const long n = ::syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            const char *name = buffer + at + 19;
            int number = 0;
            auto [end, error] = std::from_chars(name, name + std::strlen(name), number);
            if (error == std::errc() && *end == '\0')
                found.push_back(number);
            at += length;
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The fields of /proc/<pid>/status the pool judges a held worker by.
struct Status {
    char state = '?';
    int parent = 0;
    std::size_t threads = 0;
    std::uint64_t pending = 0; // signals pending for its thread or for the whole process
    std::uint64_t caught = 0;  // signals it has a handler for
    // Its context switches, voluntary and not: they change whenever it has run at all.
    std::uint64_t switches[2] = {0, 0};
    // Its pid in the innermost of its PID namespaces (the last of NSpid), 0 when not shown.
    int own_pid = 0;
};

std::optional<Status> parse_status(std::string_view text) {
    Status status;
    std::size_t found = 0;
    std::string_view rest(text);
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
        } else if (name == "voluntary_ctxt_switches") {
            status.switches[0] = number(10);
            ++found;
        } else if (name == "NSpid") {
            const std::size_t last = value.find_last_of("\t ");
            if (last != std::string_view::npos)
                value.remove_prefix(last + 1);
            status.own_pid = static_cast<int>(number(10));
        } else if (name == "nonvoluntary_ctxt_switches") {
            status.switches[1] = number(10);
            ++found;
        }
    }
    if (found != 8)
        return std::nullopt;
    return status;
}

std::optional<Status> status_of(int dir) {
    auto text = read_proc(dir, "status");
    return text ? parse_status(*text) : std::nullopt;
}

// The bit of `signal` in a mask of /proc/<pid>/status.
constexpr std::uint64_t bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

bool send(const Fd &pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

} // namespace

// One process of a held worker's chain, with its /proc entries held open: its directory, its
// threads' directory and, for each thread seen so far, that thread's "children" file. Opened
// through a directory that names the one process throughout, they never read another.
struct HeldWorker::Level {
    int pid = 0;
    Fd dir;
    Fd tasks;
    std::vector<std::pair<int, Fd>> children; // by thread id

    static std::optional<Level> open(int pid) {
        Level level;
        level.pid = pid;
        level.dir =
            Fd(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!level.dir)
            return std::nullopt;
        level.tasks = Fd(::openat(level.dir.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!level.tasks)
            return std::nullopt;
        return level;
    }

    // The children of all its threads, as /proc shows them now; nothing when they cannot be read.
    std::optional<std::vector<int>> look() {
        auto tids = numbered_entries(tasks);
        if (!tids || tids->empty())
            return std::nullopt;
        std::erase_if(children, [&](const auto &held) {
            return !std::binary_search(tids->begin(), tids->end(), held.first);
        });
        std::vector<int> found;
        for (int tid : *tids) {
            auto held = std::find_if(children.begin(), children.end(),
                                     [&](const auto &c) { return c.first == tid; });
            if (held == children.end()) {
                Fd fd(::openat(tasks.get(), fmt::format("{}/children", tid).c_str(),
                               O_RDONLY | O_CLOEXEC));
                if (!fd)
                    return std::nullopt;
                children.emplace_back(tid, std::move(fd));
                held = std::prev(children.end());
            }
            auto text = reread(held->second);
            if (!text)
                return std::nullopt;
            for (int child : pids_in(*text))
                found.push_back(child);
        }
        return found;
    }

    // The children of its first thread alone (the process's own), without listing its threads.
    std::optional<std::vector<int>> look_at_leader() {
        auto held = std::find_if(children.begin(), children.end(),
                                 [&](const auto &c) { return c.first == pid; });
        if (held == children.end())
            return look(); // not yet seen: listed once, which opens its file
        auto text = reread(held->second);
        if (!text)
            return std::nullopt;
        return pids_in(*text);
    }
};

HeldWorker::HeldWorker(std::vector<Level> chain, Fd pidfd, Fd stat, Fd status, Fd syscall,
                       std::uint64_t control, std::vector<Fd> scratch)
    : chain_(std::move(chain)), pidfd_(std::move(pidfd)), stat_(std::move(stat)),
      status_(std::move(status)), syscall_(std::move(syscall)), control_(control),
      scratch_(std::move(scratch)) {}
HeldWorker::HeldWorker(HeldWorker &&) noexcept = default;
HeldWorker &HeldWorker::operator=(HeldWorker &&) noexcept = default;
HeldWorker::~HeldWorker() = default;

std::optional<HeldWorker> HeldWorker::find(int root, std::uint32_t levels, std::uint64_t control,
                                           const std::vector<std::string> &scratch,
                                           const std::string &working_dir) {
    // The root is this process's child, not yet reaped: its pid names it alone.
    std::vector<Level> chain;
    auto first = Level::open(root);
    if (!first)
        return std::nullopt;
    chain.push_back(std::move(*first));
    for (std::uint32_t level = 0; level < levels; ++level) {
        auto below = chain.back().look();
        if (!below || below->size() != 1)
            return std::nullopt;
        auto next = Level::open(below->front());
        if (!next)
            return std::nullopt;
        // Its parent, read through the directory just opened, is the level above, and the level
        // above still lists it as its only child: the directory names that child.
        auto status = status_of(next->dir.get());
        auto again = chain.back().look();
        if (!status || status->parent != chain.back().pid || !again ||
            *again != std::vector<int>{next->pid})
            return std::nullopt;
        chain.push_back(std::move(*next));
    }
    const Level &worker = chain.back();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, worker.pid, 0)));
    Fd stat(::openat(worker.dir.get(), "stat", O_RDONLY | O_CLOEXEC));
    Fd status(::openat(worker.dir.get(), "status", O_RDONLY | O_CLOEXEC));
    Fd syscall(::openat(worker.dir.get(), "syscall", O_RDONLY | O_CLOEXEC));
    if (!pidfd || !stat || !status || !syscall)
        return std::nullopt;
    // Each place through the worker's root (its view's, in a mount namespace of its own), the
    // place itself never a link: the directory held is the one the worker writes.
    std::vector<Fd> places;
    for (const std::string &place : scratch) {
        Fd dir(::openat(worker.dir.get(), fmt::format("root{}", place).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir)
            return std::nullopt;
        places.push_back(std::move(dir));
    }
    // Its own pid, as it names itself when it stops itself (in its PID namespace, in a view).
    auto named = status_of(worker.dir.get());
    if (!named || named->own_pid <= 0)
        return std::nullopt;
    HeldWorker held(std::move(chain), std::move(pidfd), std::move(stat), std::move(status),
                    std::move(syscall), control, std::move(places));
    for (const std::string &place : scratch) {
        std::vector<std::string> names;
        const std::string_view dir(working_dir);
        if (dir.size() > place.size() + 1 && dir.starts_with(place) && dir[place.size()] == '/') {
            std::string_view rest = dir.substr(place.size() + 1);
            while (!rest.empty()) {
                const std::size_t slash = std::min(rest.find('/'), rest.size());
                if (slash > 0)
                    names.emplace_back(rest.substr(0, slash));
                rest.remove_prefix(std::min(slash + 1, rest.size()));
            }
        }
        held.made_.push_back(std::move(names));
    }
    held.own_pid_ = named->own_pid;
    // Still alive once the pidfd is taken: the pidfd and the directory name the same process.
    if (!held.alive())
        return std::nullopt;
    return held;
}

int HeldWorker::pid() const {
    return chain_.back().pid;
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
    auto text = reread(stat_);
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

namespace {

// Whether `status` is that of a worker stopped as a clean one is left: one thread, no signal
// pending (a timer that fired, a signal sent to it) and no handler for SIGCONT.
bool stopped_alone(const std::optional<Status> &status) {
    return status && status->state == 'T' && status->threads == 1 && status->pending == 0 &&
           (status->caught & bit(SIGCONT)) == 0;
}

} // namespace

bool HeldWorker::holds_only_itself() {
    auto text = reread(status_);
    auto status = text ? parse_status(*text) : std::nullopt;
    if (!stopped_alone(status))
        return false;
    // Its one thread is the process itself (the status read is its first thread's, alive and
    // stopped), with no child; each level above it has one child, the next, as when it was found.
    auto below = chain_.back().look_at_leader();
    if (!below || !below->empty())
        return false;
    for (std::size_t level = 0; level + 1 < chain_.size(); ++level) {
        auto children = chain_[level].look();
        if (!children || *children != std::vector<int>{chain_[level + 1].pid})
            return false;
    }
    // Alive after all of it: every read was of the one process it was found as.
    if (!alive())
        return false;
    switches_ = {status->switches[0], status->switches[1]};
    return true;
}

bool HeldWorker::unchanged() {
    auto text = reread(status_);
    auto status = text ? parse_status(*text) : std::nullopt;
    // Not run since the full look: a stopped process forks, writes and takes in nothing, so what
    // runs below it and beside it is what that look saw. Only a signal, pending, is new.
    return switches_ && stopped_alone(status) &&
           *switches_ == std::pair{status->switches[0], status->switches[1]} && alive();
}

namespace {

// Whether the directory `dir` holds nothing but, where `made` names one, the directory made[0],
// which holds in turn nothing but made[1], and so on, the last holding nothing at all.
bool holds_only(int dir, std::span<const std::string> made) {
    if (::lseek(dir, 0, SEEK_SET) < 0)
        return false;
    alignas(8) char buffer[1024];
    while (true) {
        long n = 0;
        while ((n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            const std::string_view name(buffer + at + 19);
            at += length;
            if (name == "." || name == "..")
                continue;
            if (made.empty() || name != made.front())
                return false;
            // Never through a link: the directory itself, wherever it leads.
            const Fd inner(::openat(dir, made.front().c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner || !holds_only(inner.get(), made.subspan(1)))
                return false;
        }
    }
}

} // namespace

bool HeldWorker::left_nothing() const {
    for (std::size_t i = 0; i < scratch_.size(); ++i)
        if (!holds_only(scratch_[i].get(), made_[i]))
            return false;
    return true;
}

bool HeldWorker::handles_resume() {
    auto text = reread(status_);
    auto status = text ? parse_status(*text) : std::nullopt;
    return !status || (status->caught & bit(SIGCONT)) != 0;
}

namespace {

// The next "0x..." argument of a /proc/<pid>/syscall line, taken off `rest`.
std::optional<unsigned long> next_argument(std::string_view &rest) {
    if (!rest.starts_with("0x"))
        return std::nullopt;
    rest.remove_prefix(2);
    unsigned long value = 0;
    auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 16);
    if (error != std::errc() || after == rest.data())
        return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(after - rest.data()));
    if (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    return value;
}

} // namespace

bool HeldWorker::waits_for_a_line() {
    return rest() == Rest::Reading;
}

HeldWorker::Rest HeldWorker::rest() {
    // "nr arg1 ... arg6 sp pc" for a process blocked in (or stopped on its way out of) a system
    // call; "-1 sp pc" for one stopped in its own code; "running" for one that runs.
    auto text = reread(syscall_);
    if (!text)
        return Rest::Elsewhere;
    std::string_view rest(*text);
    long number = -1;
    auto [after_number, number_error] =
        std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (number_error != std::errc() || (number != SYS_read && number != SYS_kill) ||
        after_number == rest.data() + rest.size() || *after_number != ' ')
        return Rest::Elsewhere;
    rest.remove_prefix(static_cast<std::size_t>(after_number - rest.data()) + 1);
    const std::optional<unsigned long> first = next_argument(rest);
    if (number == SYS_kill) {
        // kill(itself, SIGSTOP): the worker program stopped itself after its attestation answer.
        const std::optional<unsigned long> signal = next_argument(rest);
        return first && signal && *first == static_cast<unsigned long>(own_pid_) &&
                       *signal == SIGSTOP && alive()
                   ? Rest::StoppedItself
                   : Rest::Elsewhere;
    }
    if (!first || *first > 1 << 20)
        return Rest::Elsewhere;
    const unsigned long fd = *first;
    // The descriptor read from must be the control channel. Once confirmed, the same number in
    // a later look is taken to be it: a tool that puts another pipe there and reads it leaves its
    // worker deaf to the pool's line, which the next call's bound on taking it finds.
    if (control_fd_ == static_cast<int>(fd))
        return alive() ? Rest::Reading : Rest::Elsewhere;
    char link[64];
    const ssize_t n = ::readlinkat(chain_.back().dir.get(), fmt::format("fd/{}", fd).c_str(), link,
                                   sizeof link - 1);
    if (n <= 0 ||
        std::string_view(link, static_cast<std::size_t>(n)) != fmt::format("pipe:[{}]", control_))
        return Rest::Elsewhere;
    control_fd_ = static_cast<int>(fd);
    return alive() ? Rest::Reading : Rest::Elsewhere;
}

} // namespace qm::sandbox
