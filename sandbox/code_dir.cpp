// sandbox/code_dir.cpp: reading a working directory's code, and its pack.
#include "sandbox/code_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sandbox/nofollow.h"

namespace qm::sandbox {

namespace {

constexpr std::string_view MAGIC = "QMCODE02";

// The pack's layout, all numbers little-endian as this machine writes them:
//   MAGIC | u32 dir size | u32 entry count | u64 names size | dir
//   | one Record per entry | the names, back to back | the data, back to back
struct Record {
    std::uint8_t kind;
    std::uint8_t pad[3];
    std::uint32_t name_size;
    std::uint64_t name_offset; // within the names
    std::uint64_t data_offset; // from the start of the pack
    std::uint64_t data_size;
};
static_assert(sizeof(Record) == 32);
constexpr std::size_t HEAD_SIZE = MAGIC.size() + 4 + 4 + 8;
constexpr int NEEDED_SEALS = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

bool is_module(std::string_view name) {
    return name.size() > 3 && name.ends_with(".py");
}

// Whether `name` is compiled code rather than data: byte-code or an extension module, which a
// child never takes from the working directory.
bool is_compiled(std::string_view name) {
    return name.ends_with(".pyc") || name.ends_with(".pyo") || name.ends_with(".so") ||
           name.ends_with(".pyd");
}

// A name Python could import a package or a namespace portion by.
bool is_package_name(std::string_view name) {
    return !name.empty() && name.find('.') == std::string_view::npos && name != "__pycache__";
}

std::string path_of(const std::string &dir, const std::string &name) {
    return dir + "/" + name;
}

class Reader {
public:
    explicit Reader(std::string dir) : code_{std::move(dir), {}} {}

    expected<CodeDir, std::string> read(const std::vector<std::string> &roots) {
        auto opened = open_no_follow(code_.dir, O_RDONLY | O_DIRECTORY);
        if (!opened)
            return std::move(code_); // a working directory that cannot be read offers no code
        QM_CHECK(walk(opened->get(), "", 0));
        for (const auto &root : roots)
            QM_CHECK(read_root(opened->get(), root));
        return std::move(code_);
    }

private:
    // The names in the directory `fd`, sorted so that a pack is the same for the same code.
    static std::vector<std::string> names_in(int fd) {
        std::vector<std::string> names;
        DIR *listing = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!listing)
            return names;
        while (const dirent *found = ::readdir(listing)) {
            const std::string_view name = found->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(listing);
        std::sort(names.begin(), names.end());
        return names;
    }

    static bool holds_init(int dir, const std::string &name) {
        Fd package(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat init;
        return package &&
               ::fstatat(package.get(), "__init__.py", &init, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(init.st_mode);
    }

    // Whether the directory `name` beside `dir` holds a module (a regular .py file) itself.
    static bool holds_a_module(int dir, const std::string &name) {
        Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub)
            return false;
        for (const std::string &inside : names_in(sub.get())) {
            struct stat st;
            if (is_module(inside) &&
                ::fstatat(sub.get(), inside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                return true;
        }
        return false;
    }

    // The import root `root` under the directory `top`: the directories on the way to it,
    // then its code as the top's. Nothing when a component is not a directory (a link
    // included), or the root is there already.
    expected<void, std::string> read_root(int top, const std::string &root) {
        Fd dir(::fcntl(top, F_DUPFD_CLOEXEC, 0));
        std::string walked;
        std::size_t start = 0;
        while (dir && start < root.size()) {
            const std::size_t end = std::min(root.find('/', start), root.size());
            const std::string name = root.substr(start, end - start);
            start = end + 1;
            if (name.empty() || name == "." || name == "..")
                return {};
            walked += (walked.empty() ? "" : "/") + name;
            dir = Fd(
                ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir)
                return {};
            if (named_.insert(walked).second) {
                QM_CHECK(count());
                code_.entries.push_back({CodeKind::Directory, walked, {}});
            } else if (walked == root) {
                return {}; // read already, as a package or as another root
            }
        }
        return dir && !walked.empty() ? walk(dir.get(), walked + "/", 0)
                                      : expected<void, std::string>();
    }

    expected<void, std::string> count() {
        if (code_.entries.size() < MAX_CODE_ENTRIES)
            return {};
        return unexpected(fmt::format(
            "the working directory {} holds more than {} Python modules and packages, more than "
            "a child's imports are served from; run from another directory, or move packages "
            "out of this one",
            code_.dir, MAX_CODE_ENTRIES));
    }

    // The code in the directory `fd`, which is `prefix` under the working directory ("" for the
    // directory itself, else ending in "/"). At the top only packages, and directories holding a
    // module (namespace packages), are walked into; inside them every subdirectory is (Python
    // imports one without __init__.py as a namespace).
    expected<void, std::string> walk(int fd, const std::string &prefix, std::size_t depth) {
        for (const std::string &name : names_in(fd)) {
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::string relative = prefix + name;
            if (S_ISREG(st.st_mode) && is_module(name)) {
                QM_CHECK(count());
                CodeEntry entry{CodeKind::Module, relative, {}};
                QM_TRY(const bool read, read_file(fd, name, st, entry));
                if (read)
                    code_.entries.push_back(std::move(entry));
            } else if (S_ISREG(st.st_mode) && depth > 0 && !is_compiled(name)) {
                // A data file of the package this directory is (or lies in).
                QM_CHECK(count());
                CodeEntry entry{CodeKind::Data, relative, {}};
                QM_TRY(const bool read, read_file(fd, name, st, entry));
                if (read)
                    code_.entries.push_back(std::move(entry));
            } else if (S_ISDIR(st.st_mode) && is_package_name(name) && depth < MAX_CODE_DEPTH) {
                const bool package = holds_init(fd, name);
                // At the top, a directory without __init__.py is read as a namespace package
                // when it holds a module itself.
                if (!package && depth == 0 && !holds_a_module(fd, name))
                    continue;
                Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub)
                    continue;
                QM_CHECK(count());
                const std::size_t at = code_.entries.size();
                if (!named_.insert(relative).second)
                    continue;
                code_.entries.push_back(
                    {package ? CodeKind::Package : CodeKind::Directory, relative, {}});
                QM_CHECK(walk(sub.get(), relative + "/", depth + 1));
                // A directory with nothing in it imports as an empty namespace: left out.
                if (!package && code_.entries.size() == at + 1) {
                    code_.entries.pop_back();
                    named_.erase(relative);
                }
            } else if (S_ISLNK(st.st_mode) && (is_module(name) || is_package_name(name))) {
                char target[4096];
                const ssize_t size = ::readlinkat(fd, name.c_str(), target, sizeof target);
                if (size <= 0 || static_cast<std::size_t>(size) == sizeof target)
                    continue;
                QM_CHECK(count());
                code_.entries.push_back({CodeKind::Link, relative,
                                         std::string(target, static_cast<std::size_t>(size))});
            }
        }
        return {};
    }

    // A module's source or a data file's bytes, read from `name` beside `dir` if it is still a
    // regular file, never past what is left of MAX_CODE_BYTES (sources) or MAX_DATA_BYTES (data).
    // False when it is no longer a regular file.
    expected<bool, std::string> read_file(int dir, const std::string &name,
                                          const struct stat &listed, CodeEntry &entry) {
        const bool data = entry.kind == CodeKind::Data;
        std::size_t &bytes_ = data ? data_bytes_ : source_bytes_;
        const std::size_t left = (data ? MAX_DATA_BYTES : MAX_CODE_BYTES) - bytes_;
        const auto too_large = [&](std::uint64_t size) {
            if (data)
                return unexpected(fmt::format(
                    "the data files of the packages in the working directory {} are larger than "
                    "{} MiB, the most a child is served ({} is {} bytes, and {} were left); run "
                    "from another directory, install the package, or move large data files out "
                    "of its directory and grant the tool where they lie",
                    code_.dir, MAX_DATA_BYTES >> 20, path_of(code_.dir, entry.name), size, left));
            return unexpected(fmt::format(
                "the Python code in the working directory {} is larger than {} MiB, the most a "
                "child's imports are served from ({} is {} bytes, and {} were left); run from "
                "another directory, or move large modules out of this one",
                code_.dir, MAX_CODE_BYTES >> 20, path_of(code_.dir, entry.name), size, left));
        };
        if (static_cast<std::uint64_t>(listed.st_size) > left)
            return too_large(static_cast<std::uint64_t>(listed.st_size));
        Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        if (static_cast<std::uint64_t>(st.st_size) > left)
            return too_large(static_cast<std::uint64_t>(st.st_size));
        // One byte more than it said it holds, to see it grow past the limit.
        entry.data.resize(
            std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, left + 1));
        std::size_t got = 0;
        while (got < entry.data.size()) {
            const ssize_t n = ::read(file.get(), entry.data.data() + got, entry.data.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got > left)
            return too_large(got);
        entry.data.resize(got);
        bytes_ += got;
        return true;
    }

    CodeDir code_;
    std::set<std::string> named_; // the directories among the entries
    std::size_t source_bytes_ = 0;
    std::size_t data_bytes_ = 0;
};

template <class T> void put(std::string &out, T value) {
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

template <class T> bool get(std::string_view bytes, std::size_t at, T &value) {
    if (at > bytes.size() || bytes.size() - at < sizeof value)
        return false;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return true;
}

// Whether `name` is a relative path of plain components.
bool plain_relative(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

CodeSize size_of(const CodeDir &code) {
    CodeSize size;
    for (const auto &entry : code.entries) {
        if (entry.kind == CodeKind::Module) {
            ++size.modules;
            size.bytes += entry.data.size();
        } else if (entry.kind == CodeKind::Package) {
            ++size.packages;
        } else if (entry.kind == CodeKind::Data) {
            ++size.data_files;
            size.data_bytes += entry.data.size();
        }
    }
    return size;
}

expected<CodeDir, std::string> read_code_dir(const std::string &dir,
                                             const std::vector<std::string> &roots) {
    return Reader(dir).read(roots);
}

expected<Fd, std::string> pack_code_dir(const CodeDir &code) {
    std::string names;
    std::vector<Record> records;
    std::size_t data_size = 0;
    for (const CodeEntry &entry : code.entries) {
        Record record{};
        record.kind = static_cast<std::uint8_t>(entry.kind);
        record.name_size = static_cast<std::uint32_t>(entry.name.size());
        record.name_offset = names.size();
        record.data_size = entry.data.size();
        names += entry.name;
        data_size += entry.data.size();
        records.push_back(record);
    }
    std::size_t at = HEAD_SIZE + code.dir.size() + records.size() * sizeof(Record) + names.size();
    std::string out;
    out.reserve(at + data_size);
    out += MAGIC;
    put<std::uint32_t>(out, static_cast<std::uint32_t>(code.dir.size()));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(records.size()));
    put<std::uint64_t>(out, names.size());
    out += code.dir;
    for (Record &record : records) {
        record.data_offset = at;
        at += record.data_size;
        put(out, record);
    }
    out += names;
    for (const CodeEntry &entry : code.entries)
        out += entry.data;

    Fd fd(::memfd_create("quillmarsh-code", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return unexpected(fmt::format("cannot make the pack of the working directory's code: {}",
                                      std::strerror(errno)));
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return unexpected(fmt::format(
                "cannot write the pack of the working directory's code: {}", std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, NEEDED_SEALS | F_SEAL_SEAL) != 0)
        return unexpected(fmt::format("cannot seal the pack of the working directory's code: {}",
                                      std::strerror(errno)));
    return fd;
}

CodePack::CodePack(CodePack &&other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)),
      dir_(other.dir_), entries_(std::move(other.entries_)) {}

CodePack::~CodePack() {
    if (base_)
        ::munmap(base_, size_);
}

expected<CodePack, std::string> CodePack::map(int fd) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & NEEDED_SEALS) != NEEDED_SEALS)
        return unexpected(std::string(
            "the pack of the working directory's code is not sealed, so it could change after "
            "it was checked"));
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        return unexpected(std::string("the pack of the working directory's code is not there"));
    const auto size = static_cast<std::size_t>(st.st_size);
    void *base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED)
        return unexpected(fmt::format("cannot map the pack of the working directory's code: {}",
                                      std::strerror(errno)));
    CodePack pack(base, size);
    const std::string_view bytes(static_cast<const char *>(base), size);
    const auto malformed = [] {
        return unexpected(std::string("the pack of the working directory's code is malformed"));
    };
    std::uint32_t dir_size = 0;
    std::uint32_t count = 0;
    std::uint64_t names_size = 0;
    if (!bytes.starts_with(MAGIC) || !get(bytes, MAGIC.size(), dir_size) ||
        !get(bytes, MAGIC.size() + 4, count) || !get(bytes, MAGIC.size() + 8, names_size))
        return malformed();
    const std::size_t records_at = HEAD_SIZE + dir_size;
    if (records_at > size || (size - records_at) / sizeof(Record) < count)
        return malformed();
    const std::size_t names_at = records_at + std::size_t{count} * sizeof(Record);
    if (names_size > size - names_at)
        return malformed();
    pack.dir_ = bytes.substr(HEAD_SIZE, dir_size);
    if (!pack.dir_.starts_with('/'))
        return malformed();
    const std::string_view names = bytes.substr(names_at, names_size);
    std::size_t data_end = names_at + names_size;
    std::unordered_set<std::string_view> directories;
    for (std::uint32_t i = 0; i < count; ++i) {
        Record record;
        get(bytes, records_at + std::size_t{i} * sizeof(Record), record);
        Entry entry{static_cast<CodeKind>(record.kind), {}, {}};
        if (record.name_offset > names.size() ||
            record.name_size > names.size() - record.name_offset ||
            record.data_offset != data_end || record.data_size > size - data_end)
            return malformed();
        entry.name = names.substr(record.name_offset, record.name_size);
        entry.data = bytes.substr(record.data_offset, record.data_size);
        data_end += record.data_size;
        const bool known = entry.kind == CodeKind::Module || entry.kind == CodeKind::Link ||
                           entry.kind == CodeKind::Package || entry.kind == CodeKind::Directory ||
                           entry.kind == CodeKind::Data;
        if (!known || !plain_relative(entry.name))
            return malformed();
        // Every entry lies directly in the directory or in a directory entry before it.
        const std::size_t slash = entry.name.rfind('/');
        if (slash != std::string_view::npos && !directories.contains(entry.name.substr(0, slash)))
            return malformed();
        if (entry.kind == CodeKind::Package || entry.kind == CodeKind::Directory)
            directories.insert(entry.name);
        pack.entries_.push_back(entry);
    }
    if (data_end != size)
        return malformed();
    return pack;
}

} // namespace qm::sandbox
