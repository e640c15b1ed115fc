// runtime/sqlite_locks.cpp: the linked SQLite's open, close and fcntl, replaced so that its locks
// are open-file-description locks taken through one descriptor per file.
#include "runtime/sqlite_locks.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qm {
namespace {

// A file our SQLite has open: the descriptor its locks are taken through, and how many of its
// descriptors are open on it.
struct LockedFile {
    int lock_fd = -1;
    int open = 0;
};

using FileKey = std::pair<dev_t, ino_t>;

struct LockTable {
    std::mutex mutex;
    std::map<FileKey, LockedFile> files;
    std::unordered_map<int, FileKey> descriptors; // every descriptor our SQLite opened
};

LockTable &table() {
    static LockTable *t = new LockTable; // outlives every connection, closed at exit or not
    return *t;
}

int locked_open(const char *path, int flags, mode_t mode) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fd; // its locks, if any, fall back to record locks below
    LockTable &t = table();
    std::lock_guard lock(t.mutex);
    const FileKey key{st.st_dev, st.st_ino};
    LockedFile &file = t.files[key];
    if (file.lock_fd < 0) {
        // The descriptor keeps the file (and so its inode number) alive until our SQLite has
        // closed every descriptor of it: a key never names two files.
        file.lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (file.lock_fd < 0) {
            const int error = errno;
            t.files.erase(key);
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    ++file.open;
    t.descriptors[fd] = key;
    return fd;
}

int locked_close(int fd) {
    {
        LockTable &t = table();
        std::lock_guard lock(t.mutex);
        if (auto it = t.descriptors.find(fd); it != t.descriptors.end()) {
            auto file = t.files.find(it->second);
            t.descriptors.erase(it);
            // The last descriptor closes: SQLite holds no lock on the file by then (it keeps a
            // descriptor open while it does), as a record lock would be gone too.
            if (file != t.files.end() && --file->second.open == 0) {
                ::close(file->second.lock_fd);
                t.files.erase(file);
            }
        }
    }
    return ::close(fd);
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
        lock_fd = t.files.at(it->second).lock_fd;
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
