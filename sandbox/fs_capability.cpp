// sandbox/fs_capability.cpp: resource patterns to directories, and opening them.
#include "sandbox/fs_capability.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "sandbox/nofollow.h"

namespace qm::sandbox {

namespace {

// The actions of the "fs" domain: the first three read, the others write. A directory can be
// handed over only for reading or for writing, so an unknown action (a misspelling, say) is
// refused rather than guessed at.
constexpr std::string_view FS_ACTIONS[] = {"read", "list", "stat", "write", "delete"};

// The roots travel to the interposer joined by ";".
constexpr char ROOT_SEPARATOR = ';';

std::string separator_detail(std::string_view path) {
    return fmt::format("`{}` holds a `{}`, which separates the roots handed to the sandbox, so it "
                       "cannot be handed over",
                       path, ROOT_SEPARATOR);
}

constexpr std::string_view NO_LITERAL_DIR =
    "the pattern has no literal directory to open; a preopen of everything is not a capability";

bool is_drive(std::string_view s) {
    return s.size() == 2 && s[1] == ':' &&
           ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

std::string slashes(std::string_view pattern) {
    std::string out(pattern);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// A "." or ".." segment would let the resource name something outside the directory it opens.
bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

void Dir::close() {
    if (fd_ >= 0)
        ::close(fd_); // a failure to close is of no use to anyone
    fd_ = -1;
}

std::string OpenDirFailure::message() const {
    switch (kind) {
    case Kind::Relative:
        return "a directory is opened only by its path from `/`";
    case Kind::Link:
        return fmt::format("`{}` is a symbolic link, and no link is followed on the way to a "
                           "granted directory",
                           path);
    case Kind::Moved:
        return fmt::format("the directory moved while it was opened: its handle names `{}` now",
                           path);
    case Kind::Unverified:
        return fmt::format("the path of the opened directory could not be read back: {}",
                           error.message());
    case Kind::System:
        break;
    }
    return error.message();
}

namespace {

std::error_code system_error(int error) {
    return std::error_code(error, std::system_category());
}

// The path the kernel gives for the open handle `fd`.
expected<std::string, std::error_code> path_of(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length < 0)
        return unexpected(system_error(errno));
    if (static_cast<std::size_t>(length) >= sizeof buffer)
        return unexpected(system_error(ENAMETOOLONG));
    return std::string(buffer, static_cast<std::size_t>(length));
}

// `path` with its repeated slashes folded and none at the end but for "/" itself.
std::string folded(std::string_view path) {
    std::string out;
    for (char c : path)
        if (c != '/' || !out.ends_with('/'))
            out += c;
    if (out.size() > 1 && out.ends_with('/'))
        out.pop_back();
    return out;
}

} // namespace

expected<OpenedDir, OpenDirFailure> open_dir(const std::string &path, const WalkHook &hook) {
    using Kind = OpenDirFailure::Kind;
    if (!path.starts_with('/'))
        return unexpected(OpenDirFailure{Kind::Relative, {}, {}});
    const std::string named = folded(path);
    auto opened = open_no_follow(path, O_PATH | O_DIRECTORY, hook);
    if (!opened) {
        const NoFollowError &failure = opened.error();
        // A link at the last name is no directory, as anything else there but a directory is.
        if (failure.error != ELOOP)
            return unexpected(OpenDirFailure{Kind::System, system_error(failure.error), {}});
        if (failure.at == named)
            return unexpected(OpenDirFailure{Kind::System, system_error(ENOTDIR), {}});
        return unexpected(OpenDirFailure{Kind::Link, {}, failure.at});
    }
    // Judged by its handle, not its name: the directory is still where it was asked for.
    auto now = path_of(opened->get());
    if (!now)
        return unexpected(OpenDirFailure{Kind::Unverified, now.error(), {}});
    if (*now != named)
        return unexpected(OpenDirFailure{Kind::Moved, {}, *std::move(now)});
    return OpenedDir{opened->release(), named};
}

std::optional<DirPlan> dir_plan(std::string_view raw) {
    std::string pattern = slashes(raw);
    if (pattern.empty())
        return std::nullopt;
    if (pattern.size() > 2 && pattern.ends_with("/**")) {
        std::string_view left =
            trim_trailing_slashes(std::string_view(pattern).substr(0, pattern.size() - 3));
        if (left.empty() || is_drive(left))
            return std::nullopt;
        return DirPlan{std::string(left), std::nullopt};
    }
    if (pattern.find('*') != std::string::npos)
        return std::nullopt;
    std::filesystem::path path(pattern);
    std::string parent = path.parent_path().generic_string();
    std::string name = path.filename().generic_string();
    if (parent.empty() || name.empty())
        return std::nullopt;
    std::string_view trimmed = trim_trailing_slashes(parent);
    if (trimmed.empty() || is_drive(trimmed))
        return std::nullopt;
    return DirPlan{std::string(trimmed), lossy_utf8(name)};
}

std::string DirCapability::debug() const {
    return fmt::format("DirCapability {{ atom: {}, root: {}, pinned: {}, access: {}, dir: Dir {{ "
                       "handle: {} }} }}",
                       atom_.text(), qm::quoted(root_), pinned_ ? qm::quoted(*pinned_) : "None",
                       access_ == Access::Write ? "Write" : "Read",
                       dir_.fd() >= 0 ? fmt::format("Some({})", dir_.fd()) : "None");
}

GrantAtom opened_atom(const GrantAtom &atom, std::string_view root) {
    return GrantAtom(atom.domain, atom.action, std::string(root) + "/**");
}

expected<std::unique_ptr<DirCapability>, CapabilityError>
mint_dir_capability(const GrantAtom &atom, const GrantSet *cover, const WalkHook &hook) {
    const std::string &resource = atom.resource;
    if (std::ranges::find(FS_ACTIONS, atom.action) == std::end(FS_ACTIONS))
        return unexpected(CapabilityError::mint_failed(
            atom, fmt::format("`{}` is no filesystem action; the known ones are `{}`", atom.action,
                              fmt::join(FS_ACTIONS, "`, `"))));
    if (has_dot_segment(slashes(resource)))
        return unexpected(CapabilityError::mint_failed(
            atom, "a `.` or `..` segment could lead outside the directory it names"));
    auto plan = dir_plan(resource);
    if (!plan) {
        std::string detail(NO_LITERAL_DIR);
        if (resource.find('*') == std::string::npos && dir_plan(resource + "/**"))
            detail = fmt::format("{}. `{}` sits directly under the filesystem root, so pinning "
                                 "one name inside its parent would mean opening the root — name "
                                 "the subtree instead, as `{}/**`",
                                 NO_LITERAL_DIR, resource, resource);
        return unexpected(CapabilityError::mint_failed(atom, std::move(detail)));
    }
    const auto refused = [&](const std::string &path, const OpenDirFailure &failure) {
        return unexpected(CapabilityError::mint_failed(
            atom, fmt::format("could not open {}: {}", path, failure.message())));
    };
    std::optional<OpenedDir> dir;
    if (plan->pinned) {
        // A literal path naming a directory is that directory: opening its parent instead would
        // hand over everything beside it.
        std::string whole =
            plan->root + "/" + std::filesystem::path(slashes(resource)).filename().string();
        auto opened = open_dir(whole, hook);
        if (opened) {
            dir = *std::move(opened);
            plan = DirPlan{std::move(whole), std::nullopt};
        } else if (opened.error().kind == OpenDirFailure::Kind::Moved) {
            return refused(whole, opened.error()); // a swap under way: not the parent instead
        }
    }
    // Only the directory handed over travels in the interposer's lists, never a pinned name.
    if (plan->root.find(ROOT_SEPARATOR) != std::string::npos) {
        if (dir)
            ::close(dir->fd);
        return unexpected(CapabilityError::mint_failed(atom, separator_detail(plan->root)));
    }
    if (!dir) {
        auto opened = open_dir(plan->root, hook);
        if (!opened)
            return refused(plan->root, opened.error());
        dir = *std::move(opened);
    }
    // The directory is judged by the path its handle has, not by the name it was asked for.
    if (cover && GrantSet::atom_within(opened_atom(atom, dir->path), *cover) != Coverage::Covered) {
        ::close(dir->fd);
        return unexpected(CapabilityError::mint_failed(
            atom,
            fmt::format("it would open all of `{}`, which the step was not granted", dir->path)));
    }
    plan->root = std::move(dir->path);
    Access access = is_mutating_action(atom.action) ? Access::Write : Access::Read;
    return std::make_unique<DirCapability>(atom, std::move(*plan), access, dir->fd);
}

expected<std::unique_ptr<Capability>, CapabilityError>
FilesystemMinter::mint(const StepId &, const GrantAtom &atom) const {
    if (atom.domain != "fs")
        return std::unique_ptr<Capability>();
    QM_TRY(auto capability, mint_dir_capability(atom, cover_));
    return std::unique_ptr<Capability>(std::move(capability));
}

} // namespace qm::sandbox
