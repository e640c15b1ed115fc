// sandbox/landlock.h: Landlock, the kernel's unprivileged access control: its ABI version and
// the ruleset our interposer applies to itself before it execs the confined command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::sandbox {

// The kernel's Landlock ABI version, or 0 where Landlock is missing or disabled.
int landlock_abi_version();

// What a confined command may touch: read (and execute) under `read`, read and write under
// `write`, TCP connections to `connect` (ABI 4 and later; with an older ABI the network is not
// confined and `network_confined` below says so).
struct LandlockPolicy {
    std::vector<std::string> read;
    std::vector<std::string> write;
    std::vector<std::uint16_t> connect;
};

struct LandlockResult {
    int abi = 0;
    bool network_confined = false; // TCP bind and connect handled (ABI 4+)
    bool scoped = false;           // signals and abstract sockets scoped (ABI 6+)
};

// Sets no_new_privs and restricts the calling thread (and what it execs) to `policy`. Every
// path must exist; a path that is a file gets only the file rights of its list. The error is a
// one-line text naming what failed.
[[nodiscard]] expected<LandlockResult, std::string> restrict_self(const LandlockPolicy &policy);

} // namespace qm::sandbox
