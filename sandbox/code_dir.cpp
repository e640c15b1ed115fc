// sandbox/code_dir.cpp: reading a working directory's code, and its pack.
#include "sandbox/code_dir.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sandbox/nofollow.h"

namespace qm::sandbox {

namespace {

constexpr std::string_view MAGIC = "QMCODE01";

bool is_package_name(std::string_view name) {
    return name.find('.') == std::string_view::npos;
}

// A directory that Python imports as a package (or the byte-code cache beside the modules).
bool is_package_dir(int dir, const char *name) {
    if (std::string_view(name) == "__pycache__")
        return true;
    Fd package(::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat init;
    return package && ::fstatat(package.get(), "__init__.py", &init, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(init.st_mode);
}

// A module's bytes, read from the file `name` beside `dir` if it is still a regular file.
bool read_module(int dir, const char *name, CodeEntry &entry) {
    Fd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    entry.data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < entry.data.size()) {
        const ssize_t n = ::read(file.get(), entry.data.data() + got, entry.data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    entry.data.resize(got);
    entry.mode = st.st_mode & 07777;
    entry.mtime_sec = st.st_mtim.tv_sec;
    entry.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return true;
}

template <class T> void put(std::string &out, T value) {
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Reads the pack's fields in order, each checked against what is left.
class Reader {
public:
    Reader(const char *data, std::size_t size) : data_(data), size_(size) {}
    template <class T> bool get(T &value) {
        if (size_ - pos_ < sizeof value)
            return false;
        std::memcpy(&value, data_ + pos_, sizeof value);
        pos_ += sizeof value;
        return true;
    }
    template <class Size> bool text(std::string_view &out) {
        Size size;
        if (!get(size) || size > size_ - pos_)
            return false;
        out = std::string_view(data_ + pos_, static_cast<std::size_t>(size));
        pos_ += static_cast<std::size_t>(size);
        return true;
    }
    bool done() const { return pos_ == size_; }

private:
    const char *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

} // namespace

bool is_module_name(std::string_view name) {
    return name.ends_with(".py") || name.ends_with(".pyc") || name.ends_with(".so");
}

expected<CodeDir, std::string> read_code_dir(const std::string &dir) {
    CodeDir code{dir, {}};
    auto opened = open_no_follow(dir, O_RDONLY | O_DIRECTORY);
    if (!opened)
        return code; // a working directory that cannot be read offers no code
    const int dir_fd = opened->get();
    DIR *listing = ::fdopendir(::dup(dir_fd));
    if (!listing)
        return code;
    std::size_t packages = 0;
    std::size_t bytes = 0;
    while (const dirent *found = ::readdir(listing)) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(dir_fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        CodeEntry entry;
        entry.name = name;
        if (S_ISREG(st.st_mode) && is_module_name(name)) {
            entry.kind = CodeKind::Module;
            if (!read_module(dir_fd, found->d_name, entry))
                continue;
            bytes += entry.data.size();
            if (bytes > MAX_CODE_BYTES) {
                ::closedir(listing);
                return unexpected(fmt::format(
                    "the modules directly in the working directory {} hold more than {} MiB, the "
                    "most a child's view copies from it; put large modules in a package",
                    dir, MAX_CODE_BYTES >> 20));
            }
        } else if (S_ISDIR(st.st_mode) && is_package_dir(dir_fd, found->d_name)) {
            entry.kind = CodeKind::Package;
            if (++packages > MAX_CODE_PACKAGES) {
                ::closedir(listing);
                return unexpected(fmt::format(
                    "the working directory {} holds more than {} packages, the most a child's "
                    "view binds from it",
                    dir, MAX_CODE_PACKAGES));
            }
        } else if (S_ISLNK(st.st_mode) && (is_module_name(name) || is_package_name(name))) {
            char target[4096];
            const ssize_t size = ::readlinkat(dir_fd, found->d_name, target, sizeof target);
            if (size <= 0 || static_cast<std::size_t>(size) == sizeof target)
                continue;
            entry.kind = CodeKind::Link;
            entry.data.assign(target, static_cast<std::size_t>(size));
        } else {
            continue;
        }
        code.entries.push_back(std::move(entry));
    }
    ::closedir(listing);
    return code;
}

expected<Fd, std::string> pack_code_dir(const CodeDir &code) {
    std::string out(MAGIC);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(code.dir.size()));
    out += code.dir;
    put<std::uint32_t>(out, static_cast<std::uint32_t>(code.entries.size()));
    for (const CodeEntry &entry : code.entries) {
        put<std::uint8_t>(out, static_cast<std::uint8_t>(entry.kind));
        put<std::uint32_t>(out, entry.mode);
        put<std::int64_t>(out, entry.mtime_sec);
        put<std::uint32_t>(out, entry.mtime_nsec);
        put<std::uint32_t>(out, static_cast<std::uint32_t>(entry.name.size()));
        out += entry.name;
        put<std::uint64_t>(out, entry.data.size());
        out += entry.data;
    }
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
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
        0)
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
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        return unexpected(std::string("the pack of the working directory's code is not there"));
    const auto size = static_cast<std::size_t>(st.st_size);
    void *base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED)
        return unexpected(fmt::format("cannot map the pack of the working directory's code: {}",
                                      std::strerror(errno)));
    CodePack pack(base, size);
    Reader in(static_cast<const char *>(base), size);
    const auto malformed = [] {
        return unexpected(std::string("the pack of the working directory's code is malformed"));
    };
    std::string_view magic(static_cast<const char *>(base), std::min(size, MAGIC.size()));
    char skipped[MAGIC.size()];
    std::uint32_t count = 0;
    if (magic != MAGIC || !in.get(skipped) || !in.text<std::uint32_t>(pack.dir_) || !in.get(count))
        return malformed();
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t kind = 0;
        Entry entry{};
        if (!in.get(kind) || !in.get(entry.mode) || !in.get(entry.mtime_sec) ||
            !in.get(entry.mtime_nsec) || !in.text<std::uint32_t>(entry.name) ||
            !in.text<std::uint64_t>(entry.data))
            return malformed();
        entry.kind = static_cast<CodeKind>(kind);
        const bool known = entry.kind == CodeKind::Module || entry.kind == CodeKind::Link ||
                           entry.kind == CodeKind::Package;
        if (!known || entry.name.empty() || entry.name == "." || entry.name == ".." ||
            entry.name.find('/') != std::string_view::npos ||
            entry.name.find('\0') != std::string_view::npos)
            return malformed();
        pack.entries_.push_back(entry);
    }
    if (!in.done())
        return malformed();
    return pack;
}

} // namespace qm::sandbox
