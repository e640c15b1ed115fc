// sandbox/nofollow.h: opening a path with no symbolic link followed at any component, so that
// what is opened is the path as it was named, never where a link (one planted or swapped in
// since the path was checked) would lead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

struct NoFollowError {
    int error = 0;  // the system error: ELOOP where a link was met, ENOTDIR, ENOENT, ...
    std::string at; // the path up to the component where the walk stopped
    // "{at} is a symbolic link" or "cannot open {at}: {error text}".
    std::string message() const;
};

// Called with the path walked so far (repeated slashes folded) after each component is opened,
// the last one too: a test steps in there to swap what comes next.
using WalkHook = std::function<void(const std::string &walked)>;

// Opens the absolute `path` by walking it from "/" one component at a time, each opened with
// O_NOFOLLOW: a symbolic link met anywhere fails with ELOOP naming it, and a "." or ".."
// component is refused (EINVAL). The last component is opened with `flags` (O_CLOEXEC is
// added); with O_PATH it may be a file or a directory, and is refused if it is a link.
[[nodiscard]] expected<Fd, NoFollowError> open_no_follow(std::string_view path, int flags,
                                                         const WalkHook &hook = {});

// Whether `path` is `root` or lies under it, compared component by component as texts.
bool path_within(std::string_view path, std::string_view root);

} // namespace qm::sandbox
