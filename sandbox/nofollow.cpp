// sandbox/nofollow.cpp: the component walk.
#include "sandbox/nofollow.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace qm::sandbox {

// ELOOP is the code the walk gives for a link met at any component, so it gets its own wording.
std::string NoFollowError::message() const {
    if (error == ELOOP)
        return at + " is a symbolic link";
    return "cannot open " + at + ": " + std::strerror(error);
}

expected<Fd, NoFollowError> open_no_follow(std::string_view path, int flags, const WalkHook &hook) {
    // Relative paths are refused, because the walk always starts from the root's descriptor.
    if (!path.starts_with('/'))
        return unexpected(NoFollowError{EINVAL, std::string(path)});
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return unexpected(NoFollowError{errno, "/"});
    std::string walked;
    std::size_t start = 1;
    while (true) {
        // Repeated slashes are skipped, so "//a//b/" walks "a" and then "b", and `walked` becomes
        // "/a/b".
        while (start < path.size() && path[start] == '/')
            ++start;
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string name(path.substr(start, end - start));
        std::size_t next = end;
        while (next < path.size() && path[next] == '/')
            ++next;
        // A component is last when only slashes follow it; a trailing slash does not by itself
        // demand a directory here.
        const bool last = next >= path.size();
        // The name is empty only when nothing follows the leading slashes, as in "/" or "///",
        // which opens the root itself.
        if (name.empty()) // "/" itself
            return last ? expected<Fd, NoFollowError>(std::move(dir))
                        : unexpected(NoFollowError{EINVAL, std::string(path)});
        walked += "/" + name;
        // Dot components are refused rather than resolved, so the walk never steps outside the
        // path as it was named.
        if (name == "." || name == "..")
            return unexpected(NoFollowError{EINVAL, walked});
        const int open_flags =
            last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_NOFOLLOW | O_CLOEXEC;
        Fd opened(::openat(dir.get(), name.c_str(), open_flags));
        if (!opened) {
            // A link refused by O_NOFOLLOW, or by O_DIRECTORY as no directory, is named as one.
            const int error = errno;
            struct stat st;
            // The failed component is looked at again without following it, so a link is reported
            // as ELOOP whichever error the open itself gave.
            const bool link = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(st.st_mode);
            return unexpected(NoFollowError{link ? ELOOP : error, walked});
        }
        // O_PATH | O_NOFOLLOW opens a link itself rather than failing: look at what was opened.
        struct stat st;
        if (::fstat(opened.get(), &st) != 0)
            return unexpected(NoFollowError{errno, walked});
        if (S_ISLNK(st.st_mode))
            return unexpected(NoFollowError{ELOOP, walked});
        if (hook)
            hook(walked);
        if (last)
            return opened;
        // Checked after the hook, so the hook also sees a component that then ends the walk.
        if (!S_ISDIR(st.st_mode))
            return unexpected(NoFollowError{ENOTDIR, walked});
        dir = std::move(opened);
        start = next;
    }
}

bool path_within(std::string_view path, std::string_view root) {
    // Trailing slashes of the root are dropped, but a lone slash is kept, so "/srv/" compares as
    // "/srv".
    while (root.size() > 1 && root.ends_with('/'))
        root.remove_suffix(1);
    if (root == "/")
        return path.starts_with('/');
    // Matches only on a component boundary: under root "/srv", "/srv/a" lies within, but "/srvx"
    // does not, because the character after the prefix must be a slash.
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

} // namespace qm::sandbox
