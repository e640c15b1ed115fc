// store/sqlite_locks.cpp: the linked SQLite's open, close and fcntl, replaced so that its locks
// are open-file-description locks taken through one descriptor per file, and its closes drop no
// other library's record locks.
#include "store/sqlite_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm {
namespace {

// A file our SQLite has opened: the descriptor its locks are taken through, how many of its
// descriptors SQLite has open, and the ones it closed, kept open (with the flags they were opened
// with) for its next opens of the file.
//
// Closing any descriptor of a file drops every record lock the process holds on it, and the other
// SQLite in the process (Python's `sqlite3` module) takes its locks as record locks. So while
// SQLite has a descriptor of the file open, one it closes is kept, and its next open of the same
// file with the same flags takes it back: a file holds at most as many descriptors as SQLite ever
// had open on it at once, plus the lock descriptor. SQLite reads and writes at offsets it gives
// (pread/pwrite, or a seek before each read and write), so where a kept descriptor's offset was
// left does not matter, and fstat, ftruncate and mmap see the same file as a fresh descriptor
// would. Once SQLite has none of the file's descriptors open (every connection to the store
// closed), they are all closed, unless the process holds record locks on the file (the other
// SQLite has it open), which they would drop; those wait for SQLite's next close of a file.
struct LockedFile {
    int lock_fd = -1;
    int open = 0;
    std::vector<std::pair<int, int>> kept; // (flags, descriptor)
};

using FileKey = std::pair<dev_t, ino_t>;

struct Opened {
    FileKey key;
    int flags;
};

struct LockTable {
    std::mutex mutex;
    std::map<FileKey, LockedFile> files;
    std::unordered_map<int, Opened> descriptors; // every descriptor our SQLite has open
};

void forget_inherited();

// Never destroyed: it outlives every connection, closed at exit or not. A child made by fork()
// starts with a table of its own (forget_inherited).
std::atomic<LockTable *> tables{nullptr};

LockTable &table() {
    static const bool ready = [] {
        tables.store(new LockTable);
        ::pthread_atfork(nullptr, nullptr, &forget_inherited);
        return true;
    }();
    (void)ready;
    return *tables.load();
}

// In a child just made by fork(): the descriptors in the parent's table are the parent's open
// files, whose open-file-description locks the child would share (a lock the child took through
// one would be the parent's, and exclude nothing between them). The child closes its copies and
// starts afresh. That costs the parent nothing: its open-file-description locks stay while its own
// descriptors do, and the child holds no record lock yet whose close could drop it.
void forget_inherited() {
    LockTable *inherited = tables.load();
    for (const auto &[key, file] : inherited->files) {
        bool lock_fd_kept = false;
        for (const auto &[flags, fd] : file.kept) {
            lock_fd_kept = lock_fd_kept || fd == file.lock_fd;
            ::close(fd);
        }
        // A descriptor a connection still has open (one no store closed before the fork, which
        // the child must not use) is left to it.
        if (!lock_fd_kept && !inherited->descriptors.contains(file.lock_fd))
            ::close(file.lock_fd);
    }
    // The parent's table (and its mutex, which another of its threads may have held) is left as
    // it was.
    tables.store(new LockTable);
}

// Whether this process holds a record lock on the file `key` (/proc/locks lists them, with the
// holder's process id; open-file-description locks, ours, show there as OFDLCK with none). When
// the list cannot be read, it is taken to hold one.
bool holds_record_locks(const FileKey &key) {
    std::FILE *list = std::fopen("/proc/locks", "re");
    if (list == nullptr)
        return true;
    const long self = ::getpid();
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(key.first), minor(key.first),
                                         static_cast<unsigned long long>(key.second));
    char line[512];
    bool held = false;
    while (!held && std::fgets(line, sizeof line, list) != nullptr) {
        char kind[16] = {}, where[64] = {};
        long pid = 0;
        // "1: POSIX  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a blocked request has "->" first.
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %63s", kind, &pid, where) == 3)
            held = std::string_view(kind) == "POSIX" && pid == self && where == file;
    }
    std::fclose(list);
    return held;
}

// The flags two opens must share for one's descriptor to serve the other: those that only steer
// the open itself are left out.
int lasting_flags(int flags) {
    return flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
}

// A kept descriptor of the file at `path` opened with `flags`, taken back; -1 when there is none.
// The path is looked up as open would (not following a last symlink under O_NOFOLLOW): the
// descriptor is of the file the open would have reached then.
int take_kept(LockTable &t, const char *path, int flags) {
    if (flags & (O_EXCL | O_TRUNC))
        return -1; // the open itself does something: let it
    struct stat st {};
    if (((flags & O_NOFOLLOW) ? ::lstat(path, &st) : ::stat(path, &st)) != 0 || st.st_nlink == 0)
        return -1;
    const FileKey key{st.st_dev, st.st_ino};
    auto file = t.files.find(key);
    if (file == t.files.end())
        return -1;
    auto &kept = file->second.kept;
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->first == lasting_flags(flags)) {
            const int fd = it->second;
            kept.erase(it);
            ++file->second.open;
            t.descriptors[fd] = Opened{key, lasting_flags(flags)};
            return fd;
        }
    return -1;
}

int locked_open(const char *path, int flags, mode_t mode) {
    LockTable &t = table();
    {
        std::lock_guard lock(t.mutex);
        if (const int fd = take_kept(t, path, flags); fd >= 0)
            return fd;
    }
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fd; // its locks, if any, fall back to record locks below
    std::lock_guard lock(t.mutex);
    const FileKey key{st.st_dev, st.st_ino};
    LockedFile &file = t.files[key];
    if (file.lock_fd < 0) {
        // The descriptor keeps the file (and so its inode number) alive as long as it is in the
        // table: a key never names two files.
        file.lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (file.lock_fd < 0 && fd > 2) {
            file.lock_fd = fd; // out of descriptors: the one opened serves, as it is never closed
        } else if (file.lock_fd < 0) {
            const int error = errno;
            t.files.erase(key);
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    ++file.open;
    t.descriptors[fd] = Opened{key, lasting_flags(flags)};
    return fd;
}

// Closes the descriptors of every file SQLite has none open of, but those of a named file the
// process holds record locks on.
void close_unused(LockTable &t) {
    for (auto it = t.files.begin(); it != t.files.end();) {
        struct stat st {};
        if (it->second.open == 0 && (::fstat(it->second.lock_fd, &st) != 0 || st.st_nlink == 0 ||
                                     !holds_record_locks(it->first))) {
            bool lock_fd_kept = false;
            for (const auto &[flags, fd] : it->second.kept) {
                lock_fd_kept = lock_fd_kept || fd == it->second.lock_fd;
                ::close(fd);
            }
            if (!lock_fd_kept)
                ::close(it->second.lock_fd);
            it = t.files.erase(it);
        } else {
            ++it;
        }
    }
}

int locked_close(int fd) {
    LockTable &t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.descriptors.find(fd);
    // Not one of ours, or one of the standard three, which SQLite refuses right after opening
    // (before any lock) and which must not stay taken.
    if (it == t.descriptors.end() || fd <= 2) {
        if (it != t.descriptors.end()) {
            if (auto file = t.files.find(it->second.key); file != t.files.end())
                --file->second.open;
            t.descriptors.erase(it);
        }
        return ::close(fd);
    }
    LockedFile &file = t.files.at(it->second.key);
    file.kept.emplace_back(it->second.flags, fd);
    t.descriptors.erase(it);
    if (--file.open == 0) {
        // SQLite holds no lock on a file it has closed every descriptor of; should one be left,
        // it goes as it would with the descriptor.
        struct flock all {};
        all.l_type = F_UNLCK;
        all.l_whence = SEEK_SET;
        ::fcntl(file.lock_fd, F_OFD_SETLK, &all);
    }
    close_unused(t);
    return 0;
}

int locked_fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    int ofd_cmd;
    switch (cmd) {
    case F_SETLK:
        ofd_cmd = F_OFD_SETLK;
        break;
    case F_SETLKW:
        ofd_cmd = F_OFD_SETLKW;
        break;
    case F_GETLK:
        ofd_cmd = F_OFD_GETLK;
        break;
    default:
        return ::fcntl(fd, cmd, arg);
    }
    int lock_fd = fd;
    {
        LockTable &t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.descriptors.find(fd);
        if (it == t.descriptors.end())
            return ::fcntl(fd, cmd, arg); // not one of ours: as SQLite asked
        lock_fd = t.files.at(it->second.key).lock_fd;
    }
    auto *asked = static_cast<struct flock *>(arg);
    struct flock request = *asked;
    request.l_pid = 0; // required of open-file-description locks
    const int rc = ::fcntl(lock_fd, ofd_cmd, &request);
    if (rc == 0 && cmd == F_GETLK)
        *asked = request;
    return rc;
}

} // namespace

expected<void, std::string> use_private_sqlite_locks() {
    static const expected<void, std::string> done = []() -> expected<void, std::string> {
        sqlite3_vfs *vfs = sqlite3_vfs_find("unix");
        if (!vfs || !vfs->xSetSystemCall)
            return unexpected(std::string("the linked SQLite has no unix VFS to set locks in"));
        const std::pair<const char *, sqlite3_syscall_ptr> calls[] = {
            {"open", reinterpret_cast<sqlite3_syscall_ptr>(&locked_open)},
            {"close", reinterpret_cast<sqlite3_syscall_ptr>(&locked_close)},
            {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&locked_fcntl)},
        };
        for (const auto &[name, call] : calls)
            if (vfs->xSetSystemCall(vfs, name, call) != SQLITE_OK)
                return unexpected(
                    fmt::format("the linked SQLite would not take our `{}` for its files", name));
        return {};
    }();
    return done;
}

} // namespace qm
