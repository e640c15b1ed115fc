// sandbox/fs_capability.h: directory capabilities minted from "fs" grant atoms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "grant/set.h"
#include "sandbox/capability.h"

namespace qm::sandbox {

enum class Access : std::uint8_t { Read, Write };

// An open directory: an O_PATH descriptor (close-on-exec, never inherited by a child), closed
// exactly once by `close` or on destruction.
class Dir {
public:
    explicit Dir(int fd) : fd_(fd) {}
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir() { close(); }
    void close();
    // -1 once closed.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens `path` as a directory handle: O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, refused
// with ENOTDIR unless it is a directory and not a symbolic link.
[[nodiscard]] expected<int, std::error_code> open_dir(const std::string &path);

// The directory a resource pattern names: `root` with "/" separators, and for a literal path the
// last name inside it.
struct DirPlan {
    std::string root;
    std::optional<std::string> pinned;
    bool operator==(const DirPlan &) const = default;
};
// "/data/**" -> {"/data"}; "/data/out.txt" -> {"/data", "out.txt"}; "**", "src/*.rs", "/**" and
// "/etc" have no plan. Backslashes count as slashes.
std::optional<DirPlan> dir_plan(std::string_view pattern);

// The authority a capability on the directory `root` hands over: `atom`'s domain and action on
// everything under it ("{root}/**"), since a child is confined to whole directories.
GrantAtom opened_atom(const GrantAtom &atom, std::string_view root);

// An open directory a step may read or write under.
class DirCapability final : public Capability {
public:
    DirCapability(GrantAtom atom, DirPlan plan, Access access, int fd)
        : atom_(std::move(atom)), root_(std::move(plan.root)), pinned_(std::move(plan.pinned)),
          access_(access), dir_(fd) {}
    std::string debug() const override;
    const GrantAtom &atom() const override { return atom_; }
    void revoke() override { dir_.close(); }

    const std::string &root() const { return root_; }
    const std::optional<std::string> &pinned() const { return pinned_; }
    Access access() const { return access_; }
    const Dir &dir() const { return dir_; }

private:
    GrantAtom atom_;
    std::string root_;
    std::optional<std::string> pinned_;
    Access access_;
    Dir dir_;
};

// Mints a DirCapability for every atom of domain "fs"; other domains are not its kind. Made with
// the step's permitted grants as its `cover`, it refuses every capability whose directory they do
// not cover whole (see `mint_dir_capability`).
class FilesystemMinter final : public Minter {
public:
    FilesystemMinter() = default;
    explicit FilesystemMinter(const GrantSet &cover) : cover_(&cover) {}
    std::string debug() const override { return "FilesystemMinter"; }
    [[nodiscard]] expected<std::unique_ptr<Capability>, CapabilityError>
    mint(const StepId &step, const GrantAtom &atom) const override;

private:
    const GrantSet *cover_ = nullptr; // borrowed for the minter's life
};

// The capability of one "fs" atom, or MintFailed naming it. A literal path that names a
// directory opens that directory; any other literal path opens its parent (pinning the name).
// With `cover`, the opened directory must lie within it whole (`opened_atom`), or the atom is
// refused: a capability never opens more than the step may use. Refused as well: an action
// other than read, list and stat (which read) and write and delete (which write), and a path
// holding ";", which separates the roots handed to the interposer.
[[nodiscard]] expected<std::unique_ptr<DirCapability>, CapabilityError>
mint_dir_capability(const GrantAtom &atom, const GrantSet *cover = nullptr);

} // namespace qm::sandbox
