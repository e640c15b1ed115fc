// sandbox/environment.h: the environment of a confined child, built from nothing: a short
// allowlist of the parent's variables plus what the step's grants and capabilities give.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "sandbox/capability.h"
#include "sandbox/tier_error.h"

namespace qm::sandbox {

// (name, value) pairs sorted by name then value, bytewise, without a pair equal to the one
// before it. Applied in order, so of two values for one name the later (greater) one wins.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The parent's variables a child may see, in lookup order.
inline constexpr std::string_view ALLOWLIST[] = {"PATH",   "SystemRoot", "SYSTEMROOT", "COMSPEC",
                                                 "windir", "LANG",       "LC_ALL"};

// The allowlisted variables that are set (and valid UTF-8), plus `grant_environment`.
[[nodiscard]] expected<EnvList, TierError> base_environment(const HeldCapabilities &authority);

// Only what the grants give: env:read pass-throughs, live secrets, QUILLMARSH_DIR_{i} for each
// directory root, and the proxy variables.
[[nodiscard]] expected<EnvList, TierError> grant_environment(const HeldCapabilities &authority);

struct ConfinementLists {
    std::vector<std::string> read;
    std::vector<std::string> write;
    std::vector<std::uint16_t> connect;
};
// The interposer's inputs: read roots, write roots (a root with write access is in the write
// list only), and the proxy's port when there is one.
[[nodiscard]] expected<ConfinementLists, TierError>
confinement_lists(const HeldCapabilities &authority);

// The paths joined with ";".
std::string join_paths(const std::vector<std::string> &paths);

// The program and its arguments joined with single spaces, unquoted: for failure texts only.
std::string command_line_text(const std::string &program, const std::vector<std::string> &args);

// Sorts by name then value and removes repeated pairs.
void normalise(EnvList &list);

} // namespace qm::sandbox
