// sandbox/code_dir.h: the Python code of a working directory, read once with no link followed,
// and the sealed pack that carries it to every child of a pool.
//
// A child imports nothing from its working directory by name: the pool reads the directory's
// code once, when it is built (as a run starts its first child), into a pack held in one sealed
// memfd. Every child of the pool gets that same descriptor, and its interpreter serves the
// working directory's imports from it (quillmarsh._worker): the .py sources of the modules
// directly in the directory and of its packages at every depth, compiled in the child, and the
// packages' data files, which the child reads from it too. No
// byte-code is taken from the directory, and nothing a tool writes there during the run reaches
// another child of the same run. A link among the entries is carried as a link, which the child
// refuses to import through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

enum class CodeKind : std::uint8_t {
    Module = 'm',
    Package = 'p',
    Directory = 'd',
    Link = 'l',
    Data = 'f', // a package's data file (a template, a certificate bundle, py.typed)
};

// One entry of a working directory's code. `name` is its path under the directory, components
// joined with "/": "tools.py", "pkg", "pkg/sub/mod.py".
struct CodeEntry {
    CodeKind kind = CodeKind::Module;
    std::string name;
    std::string data; // a module's source, a data file's bytes, a link's target; empty for a
                      // directory
    bool operator==(const CodeEntry &) const = default;
};

struct CodeDir {
    std::string dir;
    std::vector<CodeEntry> entries; // parents before what they hold
    bool operator==(const CodeDir &) const = default;
};

// The most a pack takes from a working directory: the bytes of all its sources together, the
// bytes of its packages' data files together, and the number of entries (modules, packages,
// directories, data files and links).
inline constexpr std::size_t MAX_CODE_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t MAX_DATA_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t MAX_CODE_ENTRIES = 50000;
// How deep packages nest before the rest is left out.
inline constexpr std::size_t MAX_CODE_DEPTH = 32;

// What the working directory's code amounts to, for a report of it against the limits above.
struct CodeSize {
    std::size_t modules = 0;
    std::size_t packages = 0;
    std::size_t bytes = 0;
    std::size_t data_files = 0;
    std::size_t data_bytes = 0;
};
CodeSize size_of(const CodeDir &code);

// The code of the absolute path `dir`: the directory opened with no link followed and every
// entry opened beside its parent with O_NOFOLLOW. It holds the .py files directly in it (their
// sources), its packages (directories holding a regular __init__.py, and at the top directories
// holding a .py file themselves: namespace packages) with their .py files and
// their subdirectories at every depth, the other regular files inside packages (their data:
// read whole, as a child reads them through `importlib.resources` or beside `__file__`), and
// links named as modules or packages (their target, never followed). Byte-code, extension
// modules, links that are not named as code and every file directly in the directory (beside
// its modules, not in a package) are left out. A directory that cannot be opened holds no
// code. Fails past MAX_CODE_ENTRIES entries, MAX_CODE_BYTES of sources or MAX_DATA_BYTES of
// data, naming the limit, and the file that passed it; no file is read past what is left of
// the limit.
//
// `roots` are directories under `dir` the host imports from as well (a src/ directory on its
// import path), each named relative to it ("src", "lib/python"): each is read as the directory
// itself is, with an entry for it and for each directory on the way to it, opened with no link
// followed.
[[nodiscard]] expected<CodeDir, std::string>
read_code_dir(const std::string &dir, const std::vector<std::string> &roots = {});

// `code` in a sealed memfd (close-on-exec), which nothing can change any more.
[[nodiscard]] expected<Fd, std::string> pack_code_dir(const CodeDir &code);

// A pack mapped read-only, its entries views into the mapping.
class CodePack {
public:
    struct Entry {
        CodeKind kind;
        std::string_view name;
        std::string_view data;
    };

    // Maps the pack in `fd` and checks it: a memfd sealed against writing, shrinking and
    // growing, of the pack's form, whose entries are relative paths ("a", "a/b.py"; no "." or
    // ".." component, nothing empty), each one's parent an entry before it. The descriptor stays
    // the caller's.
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
