// sandbox/job.h: a child's job: the cgroup leaves that cap its memory and process count and let
// everything in them be killed at once. Made before the child starts (the child moves itself in
// before exec); an empty job where no cgroup hierarchy is delegated to us.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/host.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

class JobSlot {
public:
    JobSlot() = default;
    // Leaves in the host's cgroup site with the given limits. Every failure is silent and
    // leaves that limit unapplied (see `memory_applied`, `process_count_applied`).
    static JobSlot create(const HostEnforcement &host, std::optional<std::uint64_t> memory_limit,
                          std::optional<std::uint32_t> process_limit);
    JobSlot(JobSlot &&other) noexcept;
    JobSlot &operator=(JobSlot &&) = delete;
    JobSlot(const JobSlot &) = delete;
    // Kills what is left in the leaves and removes them.
    ~JobSlot();

    // The cgroup.procs files the child writes itself into.
    std::vector<int> join_fds() const;
    bool memory_applied() const { return memory_applied_; }
    bool process_count_applied() const { return process_count_applied_; }
    bool empty() const { return leaves_.empty(); }

    // Kills every process in the job. Idempotent; safe from several threads at once.
    void close();

private:
    struct Leaf {
        std::string dir;
        Fd procs; // cgroup.procs, open for writing
    };
    void kill_members();

    std::mutex lock_;
    std::vector<Leaf> leaves_;
    bool memory_applied_ = false;
    bool process_count_applied_ = false;
    bool closed_ = false;
};

} // namespace qm::sandbox
