// sandbox/landlock.h: Landlock, the kernel's unprivileged access control: its ABI version and
// the ruleset our interposer applies to itself before it execs the confined command.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qm::sandbox {

// The kernel's Landlock ABI version, or 0 where Landlock is missing or disabled.
int landlock_abi_version();

// What a confined command may touch: read (and execute) under `read`, read and write under
// `write`, list the entries (names only) of directories under `list`, TCP connections to
// `connect` (ABI 4 and later; with an older ABI the network is not confined and
// `network_confined` below says so).
struct LandlockPolicy {
    std::vector<std::string> read;
    std::vector<std::string> write;
    std::vector<std::string> list;
    std::vector<std::uint16_t> connect;
    // Files and directories already open (descriptors the caller keeps), with the name failure
    // texts give them: ruled by what they are, never looked up again by name.
    std::vector<std::pair<int, std::string>> read_opened;
    std::vector<std::pair<int, std::string>> write_opened;
};

struct LandlockResult {
    int abi = 0;
    bool network_confined = false; // TCP bind and connect handled (ABI 4+)
    bool scoped = false;           // signals and abstract sockets scoped (ABI 6+)
};

// A ruleset made from a policy, not yet enforced on anyone. Owns its descriptor, which is
// close-on-exec.
class LandlockRuleset {
public:
    LandlockRuleset(int fd, LandlockResult result) : fd_(fd), result_(result) {}
    LandlockRuleset(LandlockRuleset &&other) noexcept;
    LandlockRuleset &operator=(LandlockRuleset &&) = delete;
    ~LandlockRuleset();
    const LandlockResult &result() const { return result_; }

    // One more rule, for the open descriptor `fd` (`what` in failure texts): reading (and
    // executing) under it, or listing it. The descriptor may be closed once this returns, so
    // rules for many entries need not hold as many descriptors.
    [[nodiscard]] expected<void, std::string> allow_reading(int fd, const std::string &what) const;
    [[nodiscard]] expected<void, std::string> allow_listing(int fd, const std::string &what) const;

    // Sets no_new_privs and restricts the calling thread (and what it execs) to the ruleset.
    [[nodiscard]] expected<void, std::string> enforce() const;

private:
    int fd_;
    LandlockResult result_;
};

// The ruleset of `policy`. Every path must exist and not be a symbolic link; a path that is a
// file gets only the file rights of its list. Write roots get every right but making device
// nodes (a device made where one may write would open what no rule allows). The error is a
// one-line text naming what failed.
[[nodiscard]] expected<LandlockRuleset, std::string> make_ruleset(const LandlockPolicy &policy);

// make_ruleset, then enforce.
[[nodiscard]] expected<LandlockResult, std::string> restrict_self(const LandlockPolicy &policy);

} // namespace qm::sandbox
