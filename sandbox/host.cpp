// sandbox/host.cpp: the host probe and its description.
#include "sandbox/host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sandbox/landlock.h"
#include "sandbox/seccomp.h"

namespace qm::sandbox {

std::string_view display_text(EnforcementMechanism mechanism) {
    switch (mechanism) {
    case EnforcementMechanism::CgroupV2:
        return "cgroup-v2";
    case EnforcementMechanism::Landlock:
        return "landlock";
    case EnforcementMechanism::WindowsJobObject:
        return "windows-job-object";
    case EnforcementMechanism::CgroupV1:
        return "cgroup-v1";
    case EnforcementMechanism::ProcessGroup:
        return "process-group";
    case EnforcementMechanism::Rlimit:
        return "rlimit";
    case EnforcementMechanism::PidNamespace:
        return "pid-namespace";
    case EnforcementMechanism::Seccomp:
        return "seccomp";
    case EnforcementMechanism::MountNamespace:
        return "mount-namespace";
    }
    return "unknown";
}

std::string_view display_text(LimitKind kind) {
    switch (kind) {
    case LimitKind::WallClock:
        return "wall clock";
    case LimitKind::Memory:
        return "memory";
    case LimitKind::ProcessCount:
        return "process count";
    case LimitKind::CpuTime:
        return "cpu time";
    }
    return "unknown";
}

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(sep, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

bool contains(const std::vector<std::string> &items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

bool writable_file(const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Removes the leaves that processes no longer alive left behind in `dir` (a process killed
// before its jobs were closed). A leaf that still holds a process is not removable, so this
// never touches a live job.
void sweep_stale_leaves(const std::string &dir) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("quillmarsh-"))
            continue;
        std::string_view rest = std::string_view(name).substr(11);
        if (rest.starts_with("probe-"))
            rest.remove_prefix(6);
        long pid = std::strtol(std::string(rest.substr(0, rest.find('-'))).c_str(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::rmdir(entry.path().c_str());
    }
}

// Probes of this process, so that two at once (runs started from several threads) try leaves of
// their own: one that found the other's would take the hierarchy for unusable.
std::atomic<std::uint64_t> probes_made{0};

// Whether a leaf can be made in `dir` whose `limit_file` we may write.
bool leaf_works(const std::string &dir, std::string_view limit_file) {
    sweep_stale_leaves(dir);
    std::string probe =
        fmt::format("{}/quillmarsh-probe-{}-{}", dir, ::getpid(), probes_made.fetch_add(1));
    if (::mkdir(probe.c_str(), 0755) != 0)
        return false;
    bool ok = writable_file(fmt::format("{}/{}", probe, limit_file)) &&
              writable_file(probe + "/cgroup.procs");
    ::rmdir(probe.c_str());
    return ok;
}

struct Mount {
    std::string root;  // the hierarchy's directory mounted here
    std::string point; // where it is mounted
    std::string type;  // "cgroup" or "cgroup2"
    std::vector<std::string> options;
};

std::vector<Mount> cgroup_mounts() {
    std::vector<Mount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream head(line.substr(0, dash)), tail(line.substr(dash + 3));
        std::string id, parent, dev, root, point, type, source, options;
        head >> id >> parent >> dev >> root >> point;
        tail >> type >> source >> options;
        if (type == "cgroup" || type == "cgroup2")
            mounts.push_back({root, point, type, split(options, ',')});
    }
    return mounts;
}

// The directory of `path` (a cgroup path from /proc/self/cgroup) under a mount, if it is there.
std::optional<std::string> under_mount(const Mount &mount, const std::string &path) {
    if (mount.root == "/")
        return mount.point + (path == "/" ? "" : path);
    if (path == mount.root)
        return mount.point;
    if (path.starts_with(mount.root + "/"))
        return mount.point + path.substr(mount.root.size());
    return std::nullopt;
}

} // namespace

std::optional<CgroupSite> probe_cgroups() {
    // Once per process: a probe makes and removes a leaf in each hierarchy, which the kernel
    // serializes over the whole host, and every run's pool configuration asks for it. A process
    // forked from this one probes again.
    static std::mutex lock;
    static std::optional<std::pair<pid_t, std::optional<CgroupSite>>> found;
    std::lock_guard guard(lock);
    if (!found || found->first != ::getpid())
        found.emplace(::getpid(), probe_cgroups_now());
    return found->second;
}

std::optional<CgroupSite> probe_cgroups_now() {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2_path, memory_path, pids_path;
    bool has_v2 = false, has_memory = false, has_pids = false;
    while (std::getline(in, line)) {
        auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        auto controllers = split(line.substr(first + 1, second - first - 1), ',');
        std::string path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers == std::vector<std::string>{""}) {
            has_v2 = true;
            v2_path = path;
        }
        if (contains(controllers, "memory"))
            has_memory = true, memory_path = path;
        if (contains(controllers, "pids"))
            has_pids = true, pids_path = path;
    }
    auto mounts = cgroup_mounts();
    if (has_v2)
        for (const Mount &mount : mounts) {
            if (mount.type != "cgroup2")
                continue;
            auto dir = under_mount(mount, v2_path);
            if (!dir)
                continue;
            std::ifstream control(*dir + "/cgroup.subtree_control");
            std::string enabled;
            std::getline(control, enabled);
            auto names = split(enabled, ' ');
            if (contains(names, "memory") && contains(names, "pids") &&
                leaf_works(*dir, "memory.max") && leaf_works(*dir, "pids.max"))
                return CgroupSite{2, *dir, *dir};
        }
    CgroupSite v1{1, {}, {}};
    for (const Mount &mount : mounts) {
        if (mount.type != "cgroup")
            continue;
        if (has_memory && v1.memory_dir.empty() && contains(mount.options, "memory"))
            if (auto dir = under_mount(mount, memory_path);
                dir && leaf_works(*dir, "memory.limit_in_bytes"))
                v1.memory_dir = *dir;
        if (has_pids && v1.pids_dir.empty() && contains(mount.options, "pids"))
            if (auto dir = under_mount(mount, pids_path); dir && leaf_works(*dir, "pids.max"))
                v1.pids_dir = *dir;
    }
    if (v1.memory_dir.empty() && v1.pids_dir.empty())
        return std::nullopt;
    return v1;
}

HostEnforcement HostEnforcement::probe() {
    HostEnforcement host;
    host.mechanisms = {EnforcementMechanism::ProcessGroup, EnforcementMechanism::Rlimit};
    host.applied = {true, false, false, false}; // wall clock by the pool
    host.landlock_abi = landlock_abi_version();
    host.seccomp = seccomp_filters_available();
    host.namespaces = available_namespaces();
    if (host.namespaces.pid)
        host.mechanisms.push_back(EnforcementMechanism::PidNamespace);
    host.cgroup = probe_cgroups();
    if (host.cgroup) {
        host.mechanisms.push_back(host.cgroup->version == 2 ? EnforcementMechanism::CgroupV2
                                                            : EnforcementMechanism::CgroupV1);
        // RLIMIT_AS alone is no memory limit: it leaves out what a child holds in files.
        host.applied[static_cast<std::size_t>(LimitKind::Memory)] =
            !host.cgroup->memory_dir.empty();
        host.applied[static_cast<std::size_t>(LimitKind::ProcessCount)] =
            !host.cgroup->pids_dir.empty();
    }
    std::sort(host.mechanisms.begin(), host.mechanisms.end());
    return host;
}

namespace {

void add_mechanism(std::vector<EnforcementMechanism> &mechanisms, EnforcementMechanism mechanism) {
    if (!std::binary_search(mechanisms.begin(), mechanisms.end(), mechanism)) {
        mechanisms.push_back(mechanism);
        std::sort(mechanisms.begin(), mechanisms.end());
    }
}

} // namespace

HostEnforcement HostEnforcement::interposed(bool view) const {
    HostEnforcement host = *this;
    if (landlock_abi < 1)
        return host;
    add_mechanism(host.mechanisms, EnforcementMechanism::Landlock);
    if (seccomp)
        add_mechanism(host.mechanisms, EnforcementMechanism::Seccomp);
    const auto closed_if = [](bool closed) {
        return closed ? ConfinementMode::Interposed : ConfinementMode::None;
    };
    if (view) {
        // Nothing outside the grants exists in the view: no file to read, stat, chmod or watch,
        // no host process in its /proc, no network interface but its own loopback.
        add_mechanism(host.mechanisms, EnforcementMechanism::MountNamespace);
        add_mechanism(host.mechanisms, EnforcementMechanism::PidNamespace);
        host.modes.filesystem = ConfinementMode::Interposed;
        host.modes.network = ConfinementMode::Interposed;
        host.modes.process = ConfinementMode::Interposed;
    } else {
        // Landlock leaves metadata (stat, chmod, chown, utimes, xattrs) and the host's /proc
        // listing open, so neither class is closed.
        host.modes.filesystem = ConfinementMode::None;
        host.modes.network = closed_if(seccomp);
        host.modes.process = ConfinementMode::None;
    }
    host.modes.environment = ConfinementMode::Kernel;
    host.modes.secret = closed_if(seccomp);
    return host;
}

std::string HostEnforcement::describe() const {
    if (mechanisms.empty())
        return "no kernel jail on this host: the tier refuses every grant it cannot enforce";
    std::string names;
    for (auto mechanism : mechanisms)
        names += (names.empty() ? "" : ", ") + std::string(display_text(mechanism));
    std::string missing;
    for (std::size_t kind = 0; kind < applied.size(); ++kind)
        if (!applied[kind])
            missing += (missing.empty() ? "" : ", ") +
                       std::string(display_text(static_cast<LimitKind>(kind)));
    if (missing.empty())
        return fmt::format("confined by {}; every declared limit is applied", names);
    return fmt::format("confined by {}; not applied here: {}", names, missing);
}

} // namespace qm::sandbox
