// sandbox/host.h: what this host can enforce on a child process, found once by a probe.
//
// The mechanisms on Linux: every child leads a process group of its own that is killed as a
// whole before its leader is reaped ("process-group"); its address space is capped with
// RLIMIT_AS ("rlimit"), which counts what it maps but not what it holds in files (a memfd
// written and never mapped, a tmpfs such as a view's /tmp); where a writable cgroup hierarchy
// is delegated to us (v2, or the v1 memory and pids controllers) each child gets a leaf with
// memory and process-count limits ("cgroup-v2" / "cgroup-v1"), and only a memory leaf counts
// everything the child holds, so only with one is "memory" applied; where this process may
// make them, each child starts a PID namespace of its own, whose end kills every descendant
// ("pid-namespace"); and where the pool wraps its children in our interposer and the kernel
// has Landlock, the interposer confines files, TCP (from Landlock ABI 4), tracing and signals
// (from ABI 6) with it ("landlock"), and every other kind of socket with a seccomp filter
// ("seccomp"). Nothing limits cpu time.
//
// An effect class is attested confined only when every way a child could take in it is
// closed; without the interposer none is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/isolation.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

enum class EnforcementMechanism : std::uint8_t {
    CgroupV2 = 0,
    Landlock = 1,
    WindowsJobObject = 2,
    CgroupV1 = 3,
    ProcessGroup = 4,
    Rlimit = 5,
    PidNamespace = 6,
    Seccomp = 7,
    MountNamespace = 8,
};
// "cgroup-v2", "landlock", "windows-job-object", "cgroup-v1", "process-group", "rlimit",
// "pid-namespace", "seccomp", "mount-namespace".
std::string_view display_text(EnforcementMechanism mechanism);

enum class LimitKind : std::uint8_t { WallClock = 0, Memory = 1, ProcessCount = 2, CpuTime = 3 };
// "wall clock", "memory", "process count", "cpu time".
std::string_view display_text(LimitKind kind);

// Where this process may make cgroup leaves for its children: for v2 one directory whose
// subtree has the memory and pids controllers; for v1 the directories of this process in the
// memory and pids hierarchies (either may be missing).
struct CgroupSite {
    int version = 0; // 1 or 2
    std::string memory_dir;
    std::string pids_dir;
    bool operator==(const CgroupSite &) const = default;
};

struct HostEnforcement {
    std::vector<EnforcementMechanism> mechanisms;           // ascending, without repeats
    std::array<bool, 4> applied{true, false, false, false}; // indexed by LimitKind
    Confinement modes;
    int landlock_abi = 0; // the kernel's Landlock ABI version, 0 without Landlock
    bool seccomp = false; // seccomp filters that fail a system call can be installed
    std::optional<CgroupSite> cgroup;
    Namespaces namespaces; // what every child is started in

    // Looks at this host. Never fails: what cannot be confirmed is reported as absent. Every
    // effect class is `none`: nothing but the interposer confines a child's effects.
    static HostEnforcement probe();
    // The record as a pool sees it that wraps every child in our interposer. Without Landlock
    // the interposer refuses to run, and nothing changes here. In a view built from the grants
    // (`view`): filesystem, network and process interposed (nothing else is in the view, its
    // network and PID namespaces are its own); secret interposed with the seccomp filter (the
    // kernel's keyrings); environment kernel (built from nothing, and no other process's in
    // its /proc). Under the filter alone, filesystem and process are not closed (metadata
    // and the host's /proc listing stay open), network and secret are with seccomp.
    HostEnforcement interposed(bool view) const;

    bool applies(LimitKind kind) const { return applied[static_cast<std::size_t>(kind)]; }
    // "confined by {mechanisms}; not applied here: {kinds}" (or "...; every declared limit is
    // applied"), or the fixed text for a host with no mechanism.
    std::string describe() const;
    bool operator==(const HostEnforcement &) const = default;
};

// Reads /proc/self/cgroup and /proc/self/mountinfo and tries one probe leaf per hierarchy, once
// per process (`probe_cgroups_now` each time it is called).
std::optional<CgroupSite> probe_cgroups();
std::optional<CgroupSite> probe_cgroups_now();

} // namespace qm::sandbox
