// sandbox/proc.cpp: spawn_confined.
#include "sandbox/proc.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sandbox/environment.h"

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

// A process as /proc shows it: the children of all its threads, and how many threads it has.
struct Seen {
    std::vector<int> children;
    std::size_t threads = 0;
};

// What /proc shows of `pid`, or nothing when it cannot be read.
std::optional<Seen> look_at(int pid) {
    Seen seen;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++seen.threads;
        std::ifstream in(it->path() / "children");
        int child;
        while (in >> child)
            seen.children.push_back(child);
    }
    if (error || seen.threads == 0)
        return std::nullopt;
    return seen;
}

} // namespace

bool holds_only_its_chain(int pid, std::uint32_t levels) {
    for (std::uint32_t level = 0; level < levels; ++level) {
        auto seen = look_at(pid);
        if (!seen || seen->children.size() != 1)
            return false;
        pid = seen->children.front();
    }
    auto last = look_at(pid);
    return last && last->children.empty() && last->threads == 1;
}

} // namespace qm::sandbox
