// store/run_log.cpp: run logs: their frames, their writer, their reader and the search for the
// logs of runs whose host is gone.
#include "store/run_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/digest.h"

namespace qm {
namespace {

// A frame: its magic, the payload's length (4 bytes), the payload, the payload's check. Frames
// are written with a CRC-32C check; logs may hold frames of the earlier form, whose check is the
// first 8 bytes of the payload's BLAKE3 digest, and are read either way.
constexpr char MAGIC[4] = {'Q', 'M', 'L', 'C'};
constexpr char DIGEST_MAGIC[4] = {'Q', 'M', 'L', 'F'};
constexpr std::size_t CHECK = 4;        // bytes of the CRC-32C a frame ends with
constexpr std::size_t DIGEST_CHECK = 8; // bytes of the digest a frame of the earlier form ends with
constexpr std::uint8_t ENTRY = 0, CONDENSATE = 1;

std::string errno_text(int error) {
    std::string text = std::error_code(error, std::system_category()).message();
    if (error == ENOSPC || error == EDQUOT)
        text += " (the disk is full)";
    return text;
}

// Writes little-endian numbers and sized byte strings into room made for them.
struct Writer {
    char *at;
    void number(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            at[i] = static_cast<char>(v >> (8 * i));
        at += width;
    }
    template <class Bytes> void bytes(const Bytes &bytes) {
        number(bytes.size(), 4);
        if (!bytes.empty())
            std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
    }
};

// Reads a frame's payload front to back; any read past its end marks it bad.
struct Reader {
    std::string_view rest;
    bool bad = false;
    std::uint64_t number(int width) {
        if (rest.size() < static_cast<std::size_t>(width)) {
            bad = true;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(rest[i])) << (8 * i);
        rest.remove_prefix(width);
        return v;
    }
    std::string_view bytes() {
        const auto size = number(4);
        if (bad || rest.size() < size) {
            bad = true;
            return {};
        }
        auto out = rest.substr(0, size);
        rest.remove_prefix(size);
        return out;
    }
};

struct Crc32cTable {
    std::uint32_t entry[256];
    constexpr Crc32cTable() : entry{} {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr Crc32cTable CRC32C_TABLE;

std::uint32_t crc32c_table(std::uint32_t crc, const unsigned char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        crc = CRC32C_TABLE.entry[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t
crc32c_sse42(std::uint32_t crc, const unsigned char *p, std::size_t n) {
    std::uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; --n, ++p)
        c32 = __builtin_ia32_crc32qi(c32, *p);
    return c32;
}
#endif

// Appends to `out` a frame whose payload of `payload` bytes `fill` writes: the magic, the
// payload's length, the payload, its check.
template <class Fill> void append_sealed(std::string &out, std::size_t payload, Fill fill) {
    const std::size_t at = out.size();
    out.resize(at + sizeof MAGIC + 4 + payload + CHECK);
    char *frame = out.data() + at;
    std::memcpy(frame, MAGIC, sizeof MAGIC);
    Writer{frame + sizeof MAGIC}.number(payload, 4);
    char *body = frame + sizeof MAGIC + 4;
    fill(Writer{body});
    Writer{body + payload}.number(crc32c(std::string_view(body, payload)), CHECK);
}

// What a log's file grows by: the first chunk, doubled at each extension up to the largest.
constexpr std::size_t FIRST_CHUNK = std::size_t{64} << 10;
constexpr std::size_t LARGEST_CHUNK = std::size_t{4} << 20;
// How much address space a log's first mapping takes, past the file's end: the file grows within
// it without being mapped again (which moves the mapping's page tables).
constexpr std::size_t FIRST_MAPPING = std::size_t{64} << 20;

// A copy into a log's mapping faults (SIGBUS) when the file was cut short under it. The handler
// returns to the copy of the thread it interrupted, which then fails; any other bus fault goes
// where it went before.
thread_local sigjmp_buf *copying __attribute__((tls_model("initial-exec"))) = nullptr;
struct sigaction earlier_bus_action {};

void on_bus_fault(int signal, siginfo_t *info, void *context) {
    if (sigjmp_buf *jump = copying) {
        copying = nullptr;
        siglongjmp(*jump, 1);
    }
    if ((earlier_bus_action.sa_flags & SA_SIGINFO) != 0) {
        earlier_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    if (earlier_bus_action.sa_handler != SIG_DFL && earlier_bus_action.sa_handler != SIG_IGN) {
        earlier_bus_action.sa_handler(signal);
        return;
    }
    // The default: a fault repeats on return and ends the process, as it would have; a signal
    // sent by someone is sent again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0)
        ::raise(signal);
}

void handle_bus_faults() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = on_bus_fault;
        // Not blocked while handled: the copy's jump out of the handler leaves the mask as it
        // was, without saving it at every copy.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &earlier_bus_action);
    });
}

// Copies `from` to `to` in a log's mapping; false when the file no longer reaches there.
[[gnu::noinline]] bool copy_into_mapping(char *to, std::string_view from) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0)
        return false;
    copying = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(to, from.data(), from.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copying = nullptr;
    return true;
}

// Zeroes `size` bytes at `to` in a log's mapping; false when the file no longer reaches there.
[[gnu::noinline]] bool zero_in_mapping(char *to, std::size_t size) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0)
        return false;
    copying = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memset(to, 0, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copying = nullptr;
    return true;
}

// Logs of this process's ended runs, kept for its next runs: a log's pages stay in the page cache
// and in its mapping, so a run that writes over them takes no page fault, where each page of a
// fresh file costs one (the page made, zeroed and added to the cache). A spare is zeroed up to its
// last frame and renamed `PID-N.spare` (no reader of logs looks at it) before it is kept, and
// stays locked while it is: a spare nobody holds is one its process left when it died, and the
// next search for logs nobody holds removes it. A process removes its spares when it exits; a
// forked child forgets its parent's.
struct SpareLog {
    std::string path;
    int fd = -1;
    char *map = nullptr;
    std::size_t mapped = 0, size = 0, chunk = 0;
    void destroy() {
        if (map != nullptr)
            ::munmap(map, mapped);
        ::unlink(path.c_str());
        ::close(fd);
    }
};
constexpr std::size_t SPARES = 2;
constexpr std::size_t LARGEST_SPARE = std::size_t{16} << 20;

class SpareLogs {
public:
    static SpareLogs &of_process() {
        static const bool ready = [] {
            process = new SpareLogs(); // never destroyed: movers may end runs while exiting
            ::pthread_atfork(&before_fork, &after_fork, &in_child);
            std::atexit(&at_exit);
            return true;
        }();
        (void)ready;
        return *process;
    }
    std::optional<SpareLog> take() {
        std::lock_guard lock(mutex_);
        if (spares_.empty())
            return std::nullopt;
        SpareLog spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
    }
    void keep(SpareLog spare) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_ && spares_.size() < SPARES) {
                spares_.push_back(std::move(spare));
                return;
            }
        }
        spare.destroy();
    }
    std::string name(const std::string &folder) {
        return fmt::format("{}/{}-{}.spare", folder, ::getpid(), named_.fetch_add(1));
    }

private:
    static inline SpareLogs *process = nullptr;
    static void before_fork() { process->mutex_.lock(); }
    static void after_fork() { process->mutex_.unlock(); }
    // The child's descriptors would keep its parent's spares locked; they stay its parent's.
    static void in_child() {
        for (SpareLog &spare : process->spares_) {
            ::munmap(spare.map, spare.mapped);
            ::close(spare.fd);
        }
        process->spares_.clear();
        process->mutex_.unlock();
    }
    static void at_exit() { process->close(); }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (SpareLog &spare : spares_)
            spare.destroy();
        spares_.clear();
    }
    std::mutex mutex_;
    std::vector<SpareLog> spares_;
    bool closed_ = false;
    std::atomic<std::uint64_t> named_{0};
};

std::string folder_of(const std::string &path) {
    return path.substr(0, path.rfind('/'));
}

std::span<const std::uint8_t> as_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

std::string read_all(int fd) {
    std::string data;
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

} // namespace

std::uint32_t crc32c(std::string_view data) {
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
#if defined(__x86_64__)
    static const bool sse42 = __builtin_cpu_supports("sse4.2");
    if (sse42)
        return ~crc32c_sse42(~0u, p, data.size());
#endif
    return ~crc32c_table(~0u, p, data.size());
}

std::uint32_t crc32c_bytewise(std::string_view data) {
    return ~crc32c_table(~0u, reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

std::string run_log_folder(const std::string &store_path) {
    return store_path + "-runs";
}

std::string run_log_path(const std::string &folder, const std::string &run) {
    return fmt::format("{}/{}.log", folder,
                       std::string_view(run).substr(run.starts_with("run:") ? 4 : 0));
}

expected<std::unique_ptr<RunLog>, std::string> RunLog::create(const std::string &folder,
                                                              const std::string &run, bool sync) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return unexpected(fmt::format("could not make the folder of running runs' logs {}: {}",
                                      folder, errno_text(errno)));
    // Made under another name, locked, then renamed: whoever looks for logs nobody holds never
    // sees this one unlocked. A spare (all zeros, locked) is renamed in the same way.
    const std::string path = run_log_path(folder, run);
    if (!sync)
        while (std::optional<SpareLog> spare = SpareLogs::of_process().take()) {
            if (::renameat2(AT_FDCWD, spare->path.c_str(), AT_FDCWD, path.c_str(),
                            RENAME_NOREPLACE) != 0) {
                spare->destroy();
                continue;
            }
            std::unique_ptr<RunLog> log(new RunLog(path, spare->fd, sync));
            log->map_ = spare->map;
            log->mapped_ = spare->mapped;
            log->size_ = spare->size;
            log->chunk_ = spare->chunk;
            return log;
        }
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return unexpected(
            fmt::format("could not make the run's log {}: {}", path, errno_text(errno)));
    // Never over another log of the same name: its run lives, or its host died with records in
    // it that are still to be moved in.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        ::close(fd);
        return unexpected(
            fmt::format("could not make the run's log {}: {}", path, errno_text(error)));
    }
    return std::unique_ptr<RunLog>(new RunLog(path, fd, sync));
}

RunLog::~RunLog() {
    unmap();
    if (fd_ < 0)
        return;
    // What lies past the last frame is given back, unless this is a forked child's copy, whose
    // parent may have written past what the child knows of, or the file was cut short under it.
    if (size_ > end_ && owner_ == ::getpid() && !broken_)
        (void)::ftruncate(fd_, static_cast<off_t>(end_));
    ::close(fd_);
}

void RunLog::unmap() {
    if (map_ != nullptr)
        ::munmap(map_, mapped_);
    map_ = nullptr;
}

void RunLog::remove() {
    if (fd_ < 0)
        return;
    if (map_ != nullptr && mapping_ && !broken_ && owner_ == ::getpid() && size_ <= LARGEST_SPARE) {
        // Renamed first, so that no reader takes the zeros for the run's log; zeroed before
        // anyone may take it for a run.
        SpareLogs &spares = SpareLogs::of_process();
        SpareLog spare{spares.name(folder_of(path_)), fd_, map_, mapped_, size_, chunk_};
        if (::rename(path_.c_str(), spare.path.c_str()) == 0) {
            fd_ = -1;
            map_ = nullptr;
            if (zero_in_mapping(spare.map, end_))
                spares.keep(std::move(spare));
            else
                spare.destroy();
            return;
        }
    }
    unmap();
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

void RunLog::forget() {
    unmap();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

expected<void, std::string> RunLog::write(std::string_view frames) {
    if (fd_ < 0)
        return unexpected(fmt::format("the run's log {} is closed", path_));
    if (broken_)
        return unexpected(*broken_);
    if (mapping_ && end_ + frames.size() > size_)
        QM_CHECK(extend(end_ + frames.size()));
    if (!mapping_)
        return write_through(frames);
    if (!copy_into_mapping(map_ + end_, frames)) {
        unmap();
        broken_ = fmt::format("writing the run's log {} failed: the file was cut short under "
                              "its writer",
                              path_);
        return unexpected(*broken_);
    }
    end_ += frames.size();
    return {};
}

// Grows the file to hold at least `need` bytes, its blocks allocated, within its mapping. Where the
// file system cannot allocate ahead, or the file cannot be mapped, frames are written with
// write(2) from then on.
expected<void, std::string> RunLog::extend(std::size_t need) {
    chunk_ = std::clamp(chunk_ * 2, FIRST_CHUNK, LARGEST_CHUNK);
    std::size_t size = size_ + chunk_;
    while (size < need)
        size += chunk_;
    while (::fallocate(fd_, 0, static_cast<off_t>(size_), static_cast<off_t>(size - size_)) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        if ((error == ENOSPC || error == EDQUOT || error == EFBIG) && size > need) {
            size = std::max(need, size_ + (size - size_) / 2); // as much as is left, down to need
            continue;
        }
        if (error == EOPNOTSUPP || error == ENOSYS) {
            unmap();
            mapping_ = false;
            return {};
        }
        return unexpected(
            fmt::format("writing the run's log {} failed: {}", path_, errno_text(error)));
    }
    if (!map_ || size > mapped_) {
        // Mapped past the file's end, where nothing is written until the file has grown there.
        const std::size_t length = std::max(size, map_ ? 2 * mapped_ : FIRST_MAPPING);
        if (!map_)
            handle_bus_faults();
        void *mapped = map_ ? ::mremap(map_, mapped_, length, MREMAP_MAYMOVE)
                            : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            unmap();
            mapping_ = false;
        } else {
            map_ = static_cast<char *>(mapped);
            mapped_ = length;
        }
    }
    size_ = size;
    return {};
}

// Writes `frames` at the end with write(2); with `sync_`, syncs them to the disk. A frame only
// partly written is written over by the next.
expected<void, std::string> RunLog::write_through(std::string_view frames) {
    std::size_t done = 0;
    while (done < frames.size()) {
        const ssize_t wrote = ::pwrite(fd_, frames.data() + done, frames.size() - done,
                                       static_cast<off_t>(end_ + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return unexpected(fmt::format("writing the run's log {} failed: {}", path_,
                                          errno_text(wrote < 0 ? errno : ENOSPC)));
        done += static_cast<std::size_t>(wrote);
    }
    if (sync_ && ::fdatasync(fd_) != 0)
        return unexpected(
            fmt::format("syncing the run's log {} failed: {}", path_, errno_text(errno)));
    end_ += frames.size();
    size_ = std::max(size_, end_);
    return {};
}

expected<void, std::string> RunLog::append(const StoredEntry &entry) {
    std::string frame;
    append_frame(frame, entry);
    return write(frame);
}

expected<void, std::string> RunLog::append(const StoredCondensate &condensate) {
    std::string frame;
    append_frame(frame, condensate);
    return write(frame);
}

void append_frame(std::string &out, const StoredEntry &entry) {
    const std::size_t payload = 1 + 1 + 8 + 1 + 8 + 4 + (4 + entry.detail.size()) +
                                (4 + entry.bytes.size()) + (4 + entry.digest.size());
    append_sealed(out, payload, [&](Writer w) {
        w.number(ENTRY, 1);
        w.number(static_cast<std::uint8_t>(entry.kind), 1);
        w.number(entry.pos, 8);
        w.number(entry.seq ? 1 : 0, 1);
        w.number(entry.seq.value_or(0), 8);
        w.number(entry.node, 4);
        w.bytes(entry.detail);
        w.bytes(entry.bytes);
        w.bytes(entry.digest);
    });
}

void append_frame(std::string &out, const StoredCondensate &condensate) {
    const std::size_t payload = 1 + (4 + condensate.digest.size()) +
                                (4 + condensate.record.size()) + (4 + condensate.text.size());
    append_sealed(out, payload, [&](Writer w) {
        w.number(CONDENSATE, 1);
        w.bytes(condensate.digest);
        w.bytes(condensate.record);
        w.bytes(condensate.text);
    });
}

std::vector<LogFrame> read_frames(std::string_view data, bool check) {
    std::vector<LogFrame> out;
    std::string_view rest(data);
    while (rest.size() >= sizeof MAGIC + 4) {
        const bool crc = std::memcmp(rest.data(), MAGIC, sizeof MAGIC) == 0;
        if (!crc && std::memcmp(rest.data(), DIGEST_MAGIC, sizeof DIGEST_MAGIC) != 0)
            break; // the end: what lies past the last frame is zeros
        const std::size_t check_size = crc ? CHECK : DIGEST_CHECK;
        Reader header{rest.substr(sizeof MAGIC)};
        const std::uint64_t size = header.number(4);
        if (header.rest.size() < size + check_size)
            break; // torn
        const std::string_view payload = header.rest.substr(0, size);
        if (check) {
            const char *stored = header.rest.data() + size;
            if (crc) {
                Reader sum{std::string_view(stored, CHECK)};
                if (sum.number(4) != crc32c(payload))
                    break; // damaged
            } else if (std::memcmp(Digest::of(payload).bytes().data(), stored, DIGEST_CHECK) != 0) {
                break; // damaged
            }
        }
        rest.remove_prefix(sizeof MAGIC + 4 + size + check_size);
        Reader r{payload};
        LogFrame frame;
        const auto type = r.number(1);
        if (type == ENTRY) {
            const auto kind = r.number(1);
            frame.kind = static_cast<EntryKind>(kind);
            frame.pos = r.number(8);
            const bool has_seq = r.number(1) != 0;
            const std::uint64_t seq = r.number(8);
            if (has_seq)
                frame.seq = seq;
            frame.node = static_cast<std::uint32_t>(r.number(4));
            frame.detail = r.bytes();
            frame.bytes = as_span(r.bytes());
            frame.digest = as_span(r.bytes());
            if (r.bad || kind > static_cast<std::uint8_t>(EntryKind::Resume))
                break;
        } else if (type == CONDENSATE) {
            frame.condensate = true;
            frame.digest = as_span(r.bytes());
            frame.record = as_span(r.bytes());
            frame.text = r.bytes();
            if (r.bad)
                break;
        } else {
            break;
        }
        out.push_back(frame);
    }
    return out;
}

RunLogContent read_run_log(int fd) {
    RunLogContent content;
    const std::string data = read_all(fd);
    for (const LogFrame &frame : read_frames(data, true)) {
        if (frame.condensate) {
            content.condensates.push_back({cbor::Bytes(frame.digest.begin(), frame.digest.end()),
                                           cbor::Bytes(frame.record.begin(), frame.record.end()),
                                           std::string(frame.text)});
            continue;
        }
        StoredEntry entry;
        entry.kind = frame.kind;
        entry.pos = frame.pos;
        entry.seq = frame.seq;
        entry.node = frame.node;
        entry.detail = std::string(frame.detail);
        entry.bytes = cbor::Bytes(frame.bytes.begin(), frame.bytes.end());
        entry.digest = cbor::Bytes(frame.digest.begin(), frame.digest.end());
        content.entries.push_back(std::move(entry));
    }
    return content;
}

RunLogContent read_run_log(const std::string &folder, const std::string &run) {
    const int fd = ::open(run_log_path(folder, run).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    RunLogContent content = read_run_log(fd);
    ::close(fd);
    return content;
}

OrphanLog::~OrphanLog() {
    if (fd >= 0)
        ::close(fd);
}

namespace {

// Removes a spare log its process left when it died (nobody holds it).
void remove_left_spare(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstat(fd, &st) == 0 && st.st_nlink > 0)
        ::unlink(path.c_str());
    ::close(fd);
}

} // namespace

std::vector<OrphanLog> orphan_run_logs(const std::string &folder) {
    std::vector<OrphanLog> out;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return out;
    while (const dirent *item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        if (name.ends_with(".spare")) {
            remove_left_spare(fmt::format("{}/{}", folder, name));
            continue;
        }
        if (!name.ends_with(".log") || name.size() <= 4)
            continue;
        OrphanLog log;
        log.run = fmt::format("run:{}", name.substr(0, name.size() - 4));
        log.path = fmt::format("{}/{}", folder, name);
        log.fd = ::open(log.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (log.fd < 0)
            continue;
        struct stat st {};
        if (::fstat(log.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            ::flock(log.fd, LOCK_EX | LOCK_NB) != 0)
            continue; // not a log, or its writer lives
        if (::fstat(log.fd, &st) != 0 || st.st_nlink == 0)
            continue; // moved in and removed by another since it was listed
        out.push_back(std::move(log));
    }
    ::closedir(dir);
    return out;
}

} // namespace qm
