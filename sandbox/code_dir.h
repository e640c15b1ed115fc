// sandbox/code_dir.h: the Python code directly in a working directory, read once with no link
// followed, and the sealed pack that carries it into every child's view of a pool.
//
// A child sees of its working directory only the code it may import: the modules (.py, .pyc,
// .so), the packages (directories holding an __init__.py) and __pycache__. The pool reads them
// once, when it is built: the modules' bytes go into a pack (a sealed memfd) that the interposer
// copies into the view's own working directory, so a child's start costs the same however many
// modules the directory holds; a package is bound into the view whole, by a descriptor the
// interposer opens beside the directory with no link followed. A link among the entries is
// carried as a link, which leads only within the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

enum class CodeKind : std::uint8_t { Module = 'm', Link = 'l', Package = 'p' };

struct CodeEntry {
    CodeKind kind = CodeKind::Module;
    std::string name;
    std::string data;       // a module's bytes, a link's target; empty for a package
    std::uint32_t mode = 0; // a module's permission bits
    std::int64_t mtime_sec = 0;
    std::uint32_t mtime_nsec = 0;
    bool operator==(const CodeEntry &) const = default;
};

struct CodeDir {
    std::string dir;
    std::vector<CodeEntry> entries; // in the order the directory listed them
    bool operator==(const CodeDir &) const = default;
};

// The limits of what a view takes from a working directory: each package is a mount of its
// own, and every module's bytes are copied into each child's view.
inline constexpr std::size_t MAX_CODE_PACKAGES = 512;
inline constexpr std::size_t MAX_CODE_BYTES = std::size_t{64} << 20;

// Whether `name` is a module's file name: .py, .pyc or .so.
bool is_module_name(std::string_view name);

// The code entries directly in the absolute path `dir`, the directory opened with no link
// followed and each entry opened beside it with O_NOFOLLOW: regular files named as modules
// (their bytes, permission bits and modification time), packages and __pycache__, and links
// named as modules or packages (their target). A directory that cannot be opened holds no
// code. Fails, naming the limit, beyond MAX_CODE_PACKAGES packages or MAX_CODE_BYTES of
// modules.
[[nodiscard]] expected<CodeDir, std::string> read_code_dir(const std::string &dir);

// `code` in a sealed memfd (close-on-exec), which nothing can change any more.
[[nodiscard]] expected<Fd, std::string> pack_code_dir(const CodeDir &code);

// A pack mapped read-only, its entries views into the mapping.
class CodePack {
public:
    struct Entry {
        CodeKind kind;
        std::string_view name;
        std::string_view data;
        std::uint32_t mode;
        std::int64_t mtime_sec;
        std::uint32_t mtime_nsec;
    };

    // Maps the pack in `fd` and checks its form; the descriptor stays the caller's.
    [[nodiscard]] static expected<CodePack, std::string> map(int fd);
    CodePack(CodePack &&other) noexcept;
    CodePack &operator=(CodePack &&) = delete;
    ~CodePack();

    std::string_view dir() const { return dir_; }
    const std::vector<Entry> &entries() const { return entries_; }

private:
    CodePack(void *base, std::size_t size) : base_(base), size_(size) {}
    void *base_;
    std::size_t size_;
    std::string_view dir_;
    std::vector<Entry> entries_;
};

} // namespace qm::sandbox
