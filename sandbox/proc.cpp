// sandbox/proc.cpp: spawn_confined.
#include "sandbox/proc.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "sandbox/environment.h"

namespace qm::sandbox {

namespace {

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

// The descriptor of each root of `confinement_lists`, in its order.
expected<std::vector<int>, TierError> handed_directories(const HeldCapabilities &authority) {
    QM_TRY(ConfinementLists lists, confinement_lists(authority));
    auto handles = authority.dir_handles();
    if (!handles)
        return unexpected(TierError(std::move(handles).error()));
    std::vector<int> fds;
    auto find = [&](const std::string &root, bool write) {
        for (const auto &handle : *handles)
            if (handle.write == write && handle.root == root)
                return handle.fd;
        return -1;
    };
    for (const auto &root : lists.read)
        fds.push_back(find(root, false));
    for (const auto &root : lists.write)
        fds.push_back(find(root, true));
    return fds;
}

} // namespace

expected<std::unique_ptr<ConfinedChild>, TierError>
spawn_confined(const boost::asio::any_io_executor &executor, const std::string &label,
               const PoolConfig &config, const CommandSpec &command,
               const HeldCapabilities &authority, bool pipe_stdin, bool private_request,
               const std::vector<std::string> &code) {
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
        if (config.interposer->ours) {
            // The directories go over open, in the order the variables list them: read roots,
            // then write roots.
            QM_TRY(auto handles, handed_directories(authority));
            request.inherit = std::move(handles);
            request.args.emplace_back("--fds");
            for (const auto &path : code) {
                request.args.emplace_back("--code");
                request.args.push_back(path);
            }
        }
        request.args.push_back(command.program);
        request.args.insert(request.args.end(), command.args.begin(), command.args.end());
        QM_TRY(ConfinementLists lists, confinement_lists(authority));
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
    // A limit the caller requires must hold for this child, not just on this host.
    for (LimitKind kind : config.required_limits) {
        bool held = kind == LimitKind::WallClock ||
                    (kind == LimitKind::Memory && config.memory_limit) ||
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

// The children of every thread of `pid`, or nothing when it cannot be read.
std::optional<std::vector<int>> children_of(int pid) {
    std::error_code error;
    std::vector<int> children;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "children");
        int child;
        while (in >> child)
            children.push_back(child);
    }
    if (error)
        return std::nullopt;
    return children;
}

std::size_t threads_of(int pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

} // namespace

bool holds_only_its_chain(int pid, std::uint32_t levels) {
    for (std::uint32_t level = 0; level < levels; ++level) {
        auto children = children_of(pid);
        if (!children || children->size() != 1)
            return false;
        pid = children->front();
    }
    auto last = children_of(pid);
    return last && last->empty() && threads_of(pid) == 1;
}

} // namespace qm::sandbox
