// sandbox/fs_capability.h: directory capabilities minted from "fs" grant atoms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"
#include "grant/set.h"
#include "sandbox/capability.h"
#include "sandbox/nofollow.h"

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

// Why `open_dir` opened nothing.
struct OpenDirFailure {
    enum class Kind : std::uint8_t {
        System,     // `error` says why (ENOTDIR: not a directory, or a link at the last name)
        Relative,   // the path does not start at "/"
        Link,       // `path` is a symbolic link on the way to the directory
        Moved,      // the directory opened is named `path` now, not the path asked for
        Unverified, // the opened directory's path could not be read back (`error`)
    };
    Kind kind = Kind::System;
    std::error_code error;
    std::string path;
    std::string message() const;
};

// A directory `open_dir` opened: its handle (O_PATH, close-on-exec; the caller closes it) and
// the path the kernel gives for it, which is the path asked for with repeated slashes folded.
struct OpenedDir {
    int fd = -1;
    std::string path;
};
// Opens the absolute `path` as a directory with no symbolic link followed at any name
// (`open_no_follow`, which passes `hook` on). A link or anything but a directory at the last
// name is ENOTDIR; a link before it is a `Link` failure. Then the handle is judged, not the
// name: the path the kernel gives for it must still be `path` (repeated slashes folded), or the
// directory moved while it was opened and nothing is handed back.
[[nodiscard]] expected<OpenedDir, OpenDirFailure> open_dir(const std::string &path,
                                                           const WalkHook &hook = {});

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
// The directory is opened by `open_dir` (no link followed at any name), and its root is the
// path read back from the open handle. With `cover`, that directory must lie within it whole
// (`opened_atom`), or the atom is refused: a capability never opens more than the step may use.
// Refused as well: an action other than read, list and stat (which read) and write and delete
// (which write), and a directory to hand over whose path holds ";", which separates the roots
// handed to the interposer (a pinned name may hold one: it is never handed over). `hook` is
// passed to `open_dir`.
[[nodiscard]] expected<std::unique_ptr<DirCapability>, CapabilityError>
mint_dir_capability(const GrantAtom &atom, const GrantSet *cover = nullptr,
                    const WalkHook &hook = {});

} // namespace qm::sandbox
