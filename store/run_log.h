// store/run_log.h: the append-only file a SQLite store keeps a running run's entries in, each
// durable against a killed process once it is kept, until they are moved into the database.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/ledger_store.h"

namespace qm {

// The folder beside a SQLite store (`PATH-runs`) that holds the logs of its running runs, one
// file per run (`ULID.log`). A log's writer holds an exclusive flock on it while it lives: a log
// nobody holds belongs to a run whose host is gone.
std::string run_log_folder(const std::string &store_path);
// The log of `run` ("run:ULID") in `folder`.
std::string run_log_path(const std::string &folder, const std::string &run);

// A run's log, open for appending and locked while this object lives. A frame is in the kernel
// (kept across a killed process) once the call that writes it returns: it is copied into a shared
// mapping of the file, whose pages are the kernel's page cache, as a write(2) would put it there.
// The file is extended ahead in chunks whose blocks are allocated at once, so that a full disk is
// a clean error when a chunk is added, never a fault in the copy; what lies past the last frame
// reads as zeros, where a reader stops, as at a frame a killed writer left torn (a frame carries
// its length and a check). With `sync` each frame is written with write(2) and synced to the
// disk. Closing the log cuts the file back to its frames.
class RunLog {
public:
    [[nodiscard]] static expected<std::unique_ptr<RunLog>, std::string>
    create(const std::string &folder, const std::string &run, bool sync);
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    [[nodiscard]] expected<void, std::string> append(const StoredEntry &entry);
    [[nodiscard]] expected<void, std::string> append(const StoredCondensate &condensate);
    // Writes frames made by `append_frame` after those written before.
    [[nodiscard]] expected<void, std::string> write(std::string_view frames);
    // Removes the file, whose content the database now holds.
    void remove();
    // In a child made by fork(): lets go of the copy of a log its parent writes, leaving the file,
    // its size and its lock (held while the parent's descriptor is open) to the parent.
    void forget();

private:
    RunLog(std::string path, int fd, bool sync)
        : path_(std::move(path)), fd_(fd), sync_(sync), owner_(::getpid()) {}
    expected<void, std::string> extend(std::size_t need);
    expected<void, std::string> write_through(std::string_view frames);
    void unmap();
    std::string path_;
    int fd_;
    bool sync_;
    pid_t owner_;                       // the process that made it (a forked child leaves it be)
    bool mapping_ = !sync_;             // frames go through the mapping (else write(2))
    char *map_ = nullptr;               // the file from its start, shared, when mapped
    std::size_t mapped_ = 0;            // the mapping's length, at least `size_`
    std::size_t size_ = 0;              // the file's size
    std::size_t end_ = 0;               // where the next frame goes
    std::size_t chunk_ = 0;             // what the file grew by last
    std::optional<std::string> broken_; // why nothing more can be written
};

// Appends to `out` the sealed frame (its length and check) of an entry or an output, as a log
// holds it.
void append_frame(std::string &out, const StoredEntry &entry);
void append_frame(std::string &out, const StoredCondensate &condensate);

// CRC-32C (Castagnoli, reflected, as iSCSI uses it), a frame's check: with the processor's
// instruction where it has one; `crc32c_bytewise` always from a table, a byte at a time.
std::uint32_t crc32c(std::string_view data);
std::uint32_t crc32c_bytewise(std::string_view data);

// One frame read in place: an entry's fields, or an output's (`digest`, `record`, `text`), as
// views into the bytes it was read from.
struct LogFrame {
    bool condensate = false;
    EntryKind kind = EntryKind::Record;
    std::uint64_t pos = 0;
    std::optional<std::uint64_t> seq;
    std::uint32_t node = 0;
    std::string_view detail;
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint8_t> digest;
    std::span<const std::uint8_t> record;
    std::string_view text;
};
// The frames of `data` up to the first torn or damaged one; with `check`, each frame's check is
// checked (without, `data` is frames this process made and kept in memory).
std::vector<LogFrame> read_frames(std::string_view data, bool check);

// What a log holds, up to its first torn or damaged frame.
struct RunLogContent {
    std::vector<StoredEntry> entries;
    std::vector<StoredCondensate> condensates;
};
RunLogContent read_run_log(int fd);
// The log of `run` in `folder`, read without a lock; empty when there is none.
RunLogContent read_run_log(const std::string &folder, const std::string &run);

// A log whose writer is gone, locked by the caller (who moves it into the database, then
// removes it); closed with this object.
struct OrphanLog {
    std::string run;
    std::string path;
    int fd = -1;
    OrphanLog() = default;
    OrphanLog(OrphanLog &&other) noexcept
        : run(std::move(other.run)), path(std::move(other.path)), fd(other.fd) {
        other.fd = -1;
    }
    OrphanLog &operator=(OrphanLog &&) = delete;
    ~OrphanLog();
};
// The logs in `folder` that no writer holds.
std::vector<OrphanLog> orphan_run_logs(const std::string &folder);

} // namespace qm
