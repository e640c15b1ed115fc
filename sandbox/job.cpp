// sandbox/job.cpp: cgroup leaves per child (v2, or the v1 memory and pids controllers).
#include "sandbox/job.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qm::sandbox {

namespace {

// Counts the jobs this process makes, so each leaf name, with the pid beside it, differs from
// every other leaf this process creates.
std::atomic<std::uint64_t> leaf_counter{0};

// Writes `text` to an existing control file in one write(2). A short write counts as failure, and
// so does a missing file, since O_CREAT is not given.
bool write_file(const std::string &path, const std::string &text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

} // namespace

JobSlot JobSlot::create(const HostEnforcement &host, std::optional<std::uint64_t> memory_limit,
                        std::optional<std::uint32_t> process_limit) {
    JobSlot job;
    // With no delegated hierarchy, or nothing to cap, the job stays empty: no leaves to join, and
    // both applied flags stay false.
    if (!host.cgroup || (!memory_limit && !process_limit))
        return job;
    const CgroupSite &site = *host.cgroup;
    // For example, the third job made by pid 4100 is named quillmarsh-4100-3. Under v1, the leaves
    // in both hierarchies share this name.
    std::string name = fmt::format("quillmarsh-{}-{}", ::getpid(), leaf_counter.fetch_add(1) + 1);
    auto make_leaf = [&](const std::string &parent) -> Leaf * {
        std::string dir = parent + "/" + name;
        // mkdir fails when the name already exists or the parent refuses it; no leaf is then
        // recorded, and the limit that needed it stays unapplied.
        if (::mkdir(dir.c_str(), 0755) != 0)
            return nullptr;
        // Opened now, before the child starts, so the child can join by writing to an already open
        // descriptor. A failed open is still kept, as an invalid Fd, and is handled after the
        // limits are written.
        Fd procs(::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        job.leaves_.push_back({dir, std::move(procs)});
        return &job.leaves_.back();
    };
    // Under v2, a single leaf in the unified hierarchy carries both limits, so one join puts the
    // child under both.
    if (site.version == 2) {
        Leaf *leaf = make_leaf(site.memory_dir);
        if (!leaf)
            return job;
        if (memory_limit)
            job.memory_applied_ =
                write_file(leaf->dir + "/memory.max", std::to_string(*memory_limit));
        if (process_limit)
            job.process_count_applied_ =
                write_file(leaf->dir + "/pids.max", std::to_string(*process_limit));
    } else {
        // Under v1, each controller has its own hierarchy, so each limit gets its own leaf. A
        // controller with no directory leaves its limit unapplied.
        if (memory_limit && !site.memory_dir.empty())
            if (Leaf *leaf = make_leaf(site.memory_dir))
                job.memory_applied_ =
                    write_file(leaf->dir + "/memory.limit_in_bytes", std::to_string(*memory_limit));
        if (process_limit && !site.pids_dir.empty())
            if (Leaf *leaf = make_leaf(site.pids_dir))
                job.process_count_applied_ =
                    write_file(leaf->dir + "/pids.max", std::to_string(*process_limit));
    }
    // A leaf the child cannot join would not hold it.
    for (const Leaf &leaf : job.leaves_)
        if (!leaf.procs) {
            // Clears both flags, including a limit whose own leaf opened fine.
            job.memory_applied_ = job.process_count_applied_ = false;
        }
    return job;
}

JobSlot::JobSlot(JobSlot &&other) noexcept
    : leaves_(std::move(other.leaves_)), memory_applied_(other.memory_applied_),
      process_count_applied_(other.process_count_applied_), closed_(other.closed_) {
    // Leaves the moved-from job empty, so its destructor returns at once instead of removing
    // leaves that this job now owns.
    other.leaves_.clear();
}

std::vector<int> JobSlot::join_fds() const {
    std::vector<int> fds;
    for (const Leaf &leaf : leaves_)
        if (leaf.procs)
            fds.push_back(leaf.procs.get());
    return fds;
}

void JobSlot::kill_members() {
    for (const Leaf &leaf : leaves_) {
        // Re-reads the member pids on every call; a pid that exits between the read and the kill
        // only makes that kill fail.
        std::ifstream procs(leaf.dir + "/cgroup.procs");
        long pid;
        while (procs >> pid)
            if (pid > 0)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

void JobSlot::close() {
    // The lock orders concurrent callers on closed_, so only the first one kills.
    std::lock_guard guard(lock_);
    if (closed_)
        return;
    closed_ = true;
    kill_members();
}

JobSlot::~JobSlot() {
    if (leaves_.empty())
        return;
    // Killed processes leave their cgroup as they exit, which takes a moment: keep killing and
    // retrying for up to a second before giving the leaf up.
    for (Leaf &leaf : leaves_) {
        leaf.procs.reset();
        // 500 attempts with 2 ms sleeps give each leaf about one second.
        for (int attempt = 0; attempt < 500; ++attempt) {
            // rmdir on a cgroup that still has members fails with EBUSY. Any other outcome, such
            // as the directory already being gone, ends the attempts for that leaf at once.
            if (::rmdir(leaf.dir.c_str()) == 0 || errno != EBUSY)
                break;
            kill_members();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

} // namespace qm::sandbox
