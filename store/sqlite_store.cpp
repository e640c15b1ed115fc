// store/sqlite_store.cpp: the SQLite ledger store: schema, connection settings and the
// prepared statements of one connection, on the SQLite linked into the engine.
#include "store/sqlite_store.h"

#include "core/wait.h"
#include "store/run_log.h"
#include "store/run_owner.h"
#include "store/sqlite_locks.h"
#include "store/store_sql.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

namespace qm {
namespace {

// Binds a statement's parameters, as the shared row layout asks (store_sql.h), parameter i as
// the statement's `first + i`: a row of a statement of many rows. The values are bound in place,
// not copied: each outlives the step of the statement it is bound to, and a statement's
// parameters are bound afresh before every step.
struct Binder {
    sqlite3_stmt *s;
    int first = 0;
    void text(int i, std::string_view value) const {
        sqlite3_bind_text(s, first + i, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
    }
    void optional_text(int i, const std::optional<std::string> &value) const {
        if (value)
            text(i, *value);
        else
            null(i);
    }
    void integer(int i, std::int64_t value) const { sqlite3_bind_int64(s, first + i, value); }
    void null(int i) const { sqlite3_bind_null(s, first + i); }
    void bytes(int i, std::span<const std::uint8_t> value) const {
        sqlite3_bind_blob(s, first + i, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
    }
};

// The row a statement has stepped to, read as the shared row layout asks (store_sql.h).
struct Row {
    sqlite3_stmt *s;
    bool is_null(int i) const { return sqlite3_column_type(s, i) == SQLITE_NULL; }
    std::string text(int i) const {
        const auto *p = sqlite3_column_text(s, i);
        return p ? std::string(reinterpret_cast<const char *>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
                 : std::string();
    }
    std::optional<std::string> optional_text(int i) const {
        return is_null(i) ? std::nullopt : std::optional<std::string>(text(i));
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(s, i); }
    std::optional<std::int64_t> optional_integer(int i) const {
        return is_null(i) ? std::nullopt : std::optional<std::int64_t>(integer(i));
    }
    cbor::Bytes bytes(int i) const {
        const auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(s, i));
        return p ? cbor::Bytes(p, p + sqlite3_column_bytes(s, i)) : cbor::Bytes();
    }
};

// One prepared statement, finalised with its connection.
struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
};

// Whether every commit is synced to the disk (QUILLMARSH_LEDGER_SYNC=full): durable against a
// power loss. Otherwise (WAL, synchronous=NORMAL) a commit is durable against a killed process
// and the store is never corrupted, and a power loss may lose the last commits.
bool full_sync() {
    const char *said = std::getenv("QUILLMARSH_LEDGER_SYNC");
    return said && std::string_view(said) == "full";
}

// The busy timeout: QUILLMARSH_LEDGER_BUSY_TIMEOUT seconds when set, else LEDGER_BUSY_TIMEOUT.
expected<std::chrono::milliseconds, std::string> busy_timeout() {
    const char *said = std::getenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT");
    if (!said || !*said)
        return LEDGER_BUSY_TIMEOUT;
    char *end = nullptr;
    errno = 0;
    const double seconds = std::strtod(said, &end);
    if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 86'400)
        return unexpected(fmt::format("QUILLMARSH_LEDGER_BUSY_TIMEOUT is `{}`; give the seconds a "
                                      "writer waits for another's lock, from 0 to 86400",
                                      said));
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Stores whose movers are closing them (SqliteStore::release). The process waits for them when it
// exits, so that what its runs wrote is in the database file rather than left in its write-ahead
// log (where SQLite would find it again, but a copy of the file alone would not).
class ClosingStores {
public:
    static constexpr std::chrono::seconds WAIT_AT_EXIT{10};

    void enter() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        --count_;
        done_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, WAIT_AT_EXIT, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t count_ = 0;
};

// Never destroyed: movers may close stores while the process exits. A child made by fork() has
// none of its parent's movers, so it starts with a set of its own.
std::atomic<ClosingStores *> closing{nullptr};

ClosingStores &closing_stores() {
    static const bool ready = [] {
        closing.store(new ClosingStores());
        ::pthread_atfork(nullptr, nullptr, [] { closing.store(new ClosingStores()); });
        std::atexit([] { closing.load()->wait(); });
        return true;
    }();
    (void)ready;
    return *closing.load();
}

// How many entries and outputs of a running run's log are handed to the store's mover at once:
// it moves them into the database in one transaction, one commit for them all, on a thread of its
// own. More gather while it is busy, and go with its next transaction.
constexpr std::size_t MOVE_HANDOFF = 128;
// How many a run holds at most while the mover is busy before the run waits for it (about 2 MiB of
// a typical run's entries); when the mover cannot be started, how many the run's own thread moves
// in one transaction.
constexpr std::size_t MOVE_BATCH = 4096;
// How many entries one insert statement moves: a statement of many rows steps once for them all,
// which takes a fifth off the mover's time a row (its own reset, binding and start per row).
// Entries that come in fewer together go one statement each.
constexpr std::size_t ENTRY_ROWS = 32;

class SqliteStore final : public LedgerStore {
public:
    SqliteStore(std::string path, sqlite3 *db, std::chrono::milliseconds busy)
        : path_(std::move(path)), db_(db), busy_(busy) {}
    ~SqliteStore() override {
        // What was handed to the mover is moved in before the connection closes.
        stop_mover();
        // Statements before the connection.
        for (Statement *s : {&insert_run_, &insert_entry_, &insert_entries_, &fold_entry_,
                             &insert_condensate_, &end_run_, &renew_, &select_runs_, &select_run_,
                             &select_entries_, &select_condensates_, &begin_, &commit_, &rollback_})
            if (s->stmt) {
                sqlite3_finalize(s->stmt);
                s->stmt = nullptr;
            }
        sqlite3_close_v2(db_);
    }

    std::string where() const override { return path_; }

    expected<void, std::string> prepare(bool create) {
        sqlite3_busy_timeout(db_, static_cast<int>(busy_.count()));
        QM_CHECK(exec(create ? "PRAGMA journal_mode=WAL" : "PRAGMA query_only=1"));
        QM_CHECK(exec(full_sync() ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
        // Checkpoints, which copy the log into the database, are most of a commit's cost when
        // they come every thousand pages; every ten thousand (40 MiB of log) halves it.
        QM_CHECK(exec("PRAGMA wal_autocheckpoint=10000"));
        QM_CHECK(check_schema(create));
        QM_CHECK(compile(begin_, "BEGIN IMMEDIATE"));
        QM_CHECK(compile(commit_, "COMMIT"));
        QM_CHECK(compile(rollback_, "ROLLBACK"));
        const LedgerStatements &sql = ledger_statements(SqlDialect::Sqlite);
        QM_CHECK(compile(insert_run_, sql.insert_run));
        QM_CHECK(compile(insert_entry_, sql.insert_entry));
        QM_CHECK(compile(fold_entry_, sql.fold_entry));
        QM_CHECK(compile(insert_condensate_, sql.insert_condensate));
        QM_CHECK(compile(end_run_, sql.end_run));
        QM_CHECK(compile(renew_, sql.renew));
        QM_CHECK(compile(select_runs_, sql.select_runs));
        QM_CHECK(compile(select_run_, sql.select_run));
        QM_CHECK(compile(select_entries_, sql.select_entries));
        QM_CHECK(compile(select_condensates_, sql.select_condensates));
        if (create)
            QM_CHECK(fold_orphan_logs());
        return {};
    }

    expected<void, std::string> begin_run(const StoredRun &run) override {
        QM_TRY(auto log, RunLog::create(run_log_folder(path_), run.run, full_sync()));
        std::unique_lock db(mutex_);
        auto begun = write(insert_run_, [&](Binder b) {
            bind_run(b, run, ledger_lease().value_or(LEDGER_LEASE));
        });
        db.unlock();
        if (!begun) {
            log->remove();
            return begun;
        }
        std::lock_guard lock(log_mutex_);
        running_[run.run].log = std::move(log);
        return {};
    }

    // Kept in the run's log, durable when this returns; moved into the database with the
    // others of its batch by the store's mover, or at the run's end. Once a batch of the run's
    // could not be moved, the call fails with the mover's reason before this entry is kept.
    expected<void, std::string> append(const std::string &run, StoredEntry entry) override {
        return keep(run, entry);
    }

    expected<void, std::string> keep_condensate(const std::string &run,
                                                const StoredCondensate &condensate) override {
        return keep(run, condensate);
    }

    // Waits until the mover has moved what it was handed of the run's; the reason it could not,
    // when it could not.
    expected<void, std::string> flush(const std::string &run) override {
        std::unique_lock lock(log_mutex_);
        wait_until_done(idle_, lock, [&] { return mover_idle(); });
        QM_TRY(Running * running, running_run(run));
        if (running->failed)
            return unexpected(*running->failed);
        return {};
    }

    // Moves what is left of the run's log into the database with the run's end, in one
    // transaction, once the mover is done with what it was handed (what it could not move is
    // moved here); the log is then removed.
    expected<void, std::string> end_run(const StoredRun &run) override {
        return end_with(run, nullptr);
    }

    // The end record goes into the database with the row's end, in one transaction, and never
    // into the run's log: a log folded after a failed end holds no end.
    expected<void, std::string> end_run_with(const StoredRun &run, StoredEntry end) override {
        return end_with(run, &end);
    }

    expected<void, std::string> end_with(const StoredRun &run, const StoredEntry *end) {
        std::string rest;
        {
            std::unique_lock lock(log_mutex_);
            wait_until_done(idle_, lock, [&] { return mover_idle(); });
            QM_TRY(Running * running, running_run(run.run));
            rest = std::move(running->pending);
            running->pending.clear();
            running->held = 0;
        }
        if (end)
            append_frame(rest, *end);
        {
            std::lock_guard db(mutex_);
            QM_CHECK(move_in(run.run, rest, &run));
        }
        std::lock_guard lock(log_mutex_);
        auto it = running_.find(run.run);
        if (mover_.joinable() && mover_pid_ == ::getpid()) {
            // Removing a long log (the pages it holds freed) is the mover's, off the run's way;
            // the log stays locked until then, and a reader merging it with the database finds
            // nothing new in it.
            retired_.push_back(std::move(it->second.log));
            work_.notify_one();
        } else {
            it->second.log->remove();
        }
        running_.erase(it);
        return {};
    }

    // One transaction for them all: a write a few seconds apart, whatever the number of runs.
    expected<void, std::string> renew(std::span<const std::string> runs, const RunOwner &owner,
                                      std::chrono::milliseconds lease) override {
        std::lock_guard lock(mutex_);
        return transaction([&]() -> expected<void, std::string> {
            for (const std::string &run : runs)
                QM_CHECK(step(renew_, [&](Binder b) { bind_renew(b, run, owner, lease); }));
            return {};
        });
    }

    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) override {
        std::lock_guard lock(mutex_);
        Statement &statement = only ? select_run_ : select_runs_;
        sqlite3_stmt *s = statement.stmt;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (only)
            Binder{s}.text(1, *only);
        std::vector<StoredRun> out;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            out.push_back(stored_run_of(Row{s}));
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return unexpected(error("reading its runs"));
        return out;
    }

    expected<std::vector<StoredEntry>, std::string> entries(const std::string &run) override {
        std::lock_guard lock(mutex_);
        // The log first: what leaves it for the database meanwhile is then read there.
        RunLogContent logged = read_run_log(run_log_folder(path_), run);
        sqlite3_stmt *s = select_entries_.stmt;
        sqlite3_reset(s);
        Binder{s}.text(1, run);
        std::vector<StoredEntry> out;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            out.push_back(stored_entry_of(Row{s}));
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return unexpected(error("reading its entries"));
        if (logged.entries.empty())
            return out;
        std::map<std::uint64_t, StoredEntry> by_pos;
        for (StoredEntry &entry : logged.entries)
            by_pos.insert_or_assign(entry.pos, std::move(entry));
        for (StoredEntry &entry : out)
            by_pos.insert_or_assign(entry.pos, std::move(entry));
        out.clear();
        for (auto &[pos, entry] : by_pos)
            out.push_back(std::move(entry));
        return out;
    }

    expected<std::vector<StoredCondensate>, std::string>
    condensates(const std::string &run) override {
        std::lock_guard lock(mutex_);
        RunLogContent logged = read_run_log(run_log_folder(path_), run);
        sqlite3_stmt *s = select_condensates_.stmt;
        sqlite3_reset(s);
        Binder{s}.text(1, run);
        std::vector<StoredCondensate> out;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            out.push_back(stored_condensate_of(Row{s}));
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return unexpected(error("reading its outputs"));
        if (logged.condensates.empty())
            return out;
        std::map<cbor::Bytes, StoredCondensate> by_digest;
        for (StoredCondensate &condensate : logged.condensates)
            by_digest.insert_or_assign(condensate.digest, std::move(condensate));
        for (StoredCondensate &condensate : out)
            by_digest.insert_or_assign(condensate.digest, std::move(condensate));
        out.clear();
        for (auto &[digest, condensate] : by_digest)
            out.push_back(std::move(condensate));
        return out;
    }

private:
    std::string error(std::string_view doing) const {
        return fmt::format("{} failed: {}{}", doing, sqlite3_errmsg(db_), busy_note());
    }

    // Why a write found the store locked, when it did.
    std::string busy_note() const {
        if ((sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY)
            return {};
        return fmt::format(" (another connection held the store's write lock longer than the busy "
                           "timeout of {:g} s; QUILLMARSH_LEDGER_BUSY_TIMEOUT sets it)",
                           static_cast<double>(busy_.count()) / 1000);
    }

    expected<void, std::string> exec(const char *sql) {
        char *message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            return unexpected(fmt::format("`{}` failed: {}{}", sql, text, busy_note()));
        }
        return {};
    }

    expected<void, std::string> compile(Statement &statement, const std::string &sql) {
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement.stmt,
                               nullptr) != SQLITE_OK)
            return unexpected(error("preparing a statement"));
        return {};
    }

    expected<void, std::string> check_schema(bool create) {
        QM_CHECK(exec(create ? "BEGIN IMMEDIATE" : "BEGIN"));
        auto found = schema_version();
        if (found && !*found && create) {
            if (auto made = exec(ledger_schema_sql(SqlDialect::Sqlite).c_str()); !made) {
                (void)exec("ROLLBACK");
                return made;
            }
            const std::string insert = fmt::format(
                "INSERT INTO quillmarsh_schema (version) VALUES ({})", LEDGER_SCHEMA_VERSION);
            if (auto made = exec(insert.c_str()); !made) {
                (void)exec("ROLLBACK");
                return made;
            }
            found = LEDGER_SCHEMA_VERSION;
        }
        if (auto ended = exec("COMMIT"); !ended) {
            (void)exec("ROLLBACK");
            return ended;
        }
        if (!found)
            return unexpected(found.error());
        if (!*found)
            return unexpected(fmt::format("{} is not a ledger store: it has no schema version "
                                          "table",
                                          path_));
        if (**found != LEDGER_SCHEMA_VERSION)
            return unexpected(schema_version_refusal(path_, std::to_string(**found)));
        return {};
    }

    // The stored schema version; none when the table is missing.
    expected<std::optional<std::int64_t>, std::string> schema_version() {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                               "name = 'quillmarsh_schema'",
                               -1, &s, nullptr) != SQLITE_OK)
            return unexpected(error("reading its schema"));
        bool present = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) > 0;
        sqlite3_finalize(s);
        if (!present)
            return std::optional<std::int64_t>();
        if (sqlite3_prepare_v2(db_, "SELECT version FROM quillmarsh_schema", -1, &s, nullptr) !=
            SQLITE_OK)
            return unexpected(error("reading its schema version"));
        std::vector<std::int64_t> versions;
        while (sqlite3_step(s) == SQLITE_ROW)
            versions.push_back(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        if (versions.size() != 1)
            return unexpected(schema_rows_refusal(path_, versions.size()));
        return std::optional<std::int64_t>(versions.front());
    }

    // Steps a statement that returns no row; its result code.
    static int step_once(Statement &statement) {
        sqlite3_reset(statement.stmt);
        const int rc = sqlite3_step(statement.stmt);
        sqlite3_reset(statement.stmt);
        return rc;
    }

    // Runs `body` in an immediate transaction, committed when it succeeds.
    template <class Body> expected<void, std::string> transaction(Body &&body) {
        if (step_once(begin_) != SQLITE_DONE)
            return unexpected(error("starting a write"));
        if (auto done = body(); !done) {
            step_once(rollback_);
            return done;
        }
        if (step_once(commit_) != SQLITE_DONE) {
            std::string failed = error("committing a write");
            step_once(rollback_);
            return unexpected(std::move(failed));
        }
        return {};
    }

    // Steps a statement after `bind` has bound its parameters.
    template <class Bind> expected<void, std::string> step(Statement &statement, Bind &&bind) {
        sqlite3_stmt *s = statement.stmt;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        bind(Binder{s});
        const int rc = sqlite3_step(s);
        std::string failed = rc == SQLITE_DONE ? std::string() : error("writing");
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            return unexpected(std::move(failed));
        return {};
    }

    // One statement in its own immediate transaction, durable when it returns.
    template <class Bind> expected<void, std::string> write(Statement &statement, Bind &&bind) {
        return transaction([&] { return step(statement, bind); });
    }

    // A run this connection began and has not ended: its log, the frames of what the log holds
    // that is neither in the database nor handed to the mover (as the log holds them), and why
    // the mover could not move a batch of it.
    struct Running {
        std::unique_ptr<RunLog> log;
        std::string pending;
        std::size_t held = 0; // frames in `pending`
        std::optional<std::string> failed;
    };

    // Frames of one run's log handed to the mover.
    struct Batch {
        std::string run;
        std::string frames;
        std::size_t count = 0;
    };

    // Under `log_mutex_`.
    expected<Running *, std::string> running_run(const std::string &run) {
        auto it = running_.find(run);
        if (it == running_.end() || !it->second.log)
            return unexpected(fmt::format("the run {} is not running on this connection", run));
        return &it->second;
    }

    // Keeps an entry or an output in the run's log: its frame is made in the run's pending
    // frames and written from there.
    template <class Kept>
    expected<void, std::string> keep(const std::string &run, const Kept &kept) {
        std::unique_lock lock(log_mutex_);
        QM_TRY(Running * running, ready_to_keep(lock, run));
        const std::size_t at = running->pending.size();
        append_frame(running->pending, kept);
        if (auto written = running->log->write(std::string_view(running->pending).substr(at));
            !written) {
            running->pending.resize(at);
            return written;
        }
        ++running->held;
        hand_over(*running, run);
        return {};
    }

    // Under `log_mutex_`: the running run, once it may keep another entry: refused when the mover
    // could not move a batch of it; when it holds a full batch the mover has not taken, waits
    // for the mover (or, without one, moves the batch itself).
    expected<Running *, std::string> ready_to_keep(std::unique_lock<std::mutex> &lock,
                                                   const std::string &run) {
        QM_TRY(Running * running, running_run(run));
        if (running->failed)
            return unexpected(*running->failed);
        if (running->held < MOVE_BATCH)
            return running;
        if (!mover_.joinable()) {
            {
                std::lock_guard db(mutex_);
                QM_CHECK(move_in(run, running->pending, nullptr));
            }
            running->pending.clear();
            running->held = 0;
            return running;
        }
        wait_until_done(idle_, lock, [&] { return mover_idle(); });
        QM_TRY(running, running_run(run));
        if (running->failed)
            return unexpected(*running->failed);
        hand_over(*running, run);
        return running;
    }

    // Under `log_mutex_`: hands the run's pending frames to the mover once they are a batch and
    // the mover is free to take them; the mover is started at the first batch. The run goes on
    // with a buffer the mover has finished with, so that neither frees what the other allocated.
    void hand_over(Running &running, const std::string &run) {
        if (running.held < MOVE_HANDOFF || !mover_idle())
            return;
        if (!mover_.joinable() && !start_mover())
            return; // no thread: the run's own thread moves its batches (ready_to_keep)
        queue_.push_back(Batch{run, std::move(running.pending), running.held});
        running.pending.clear();
        if (!spare_.empty()) {
            running.pending = std::move(spare_.back());
            spare_.pop_back();
        }
        running.held = 0;
        work_.notify_one();
    }

    // Under `log_mutex_`: whether the mover has moved everything it was handed.
    bool mover_idle() const { return queue_.empty() && !moving_; }

    // Under `log_mutex_`.
    bool start_mover() {
        try {
            mover_ = std::thread([this] {
                if (move_batches()) {
                    delete this;
                    closing_stores().leave();
                }
            });
            mover_pid_ = ::getpid();
            return true;
        } catch (const std::system_error &) {
            return false;
        }
    }

    // The mover: moves each batch it is handed into the database, in the order handed. A batch it
    // cannot move goes back to its run, with the reason, for the run's end to move. Whether it is
    // to close the store when it is done (release).
    bool move_batches() {
        std::unique_lock lock(log_mutex_);
        while (true) {
            wait_until_done(work_, lock,
                            [&] { return stopping_ || !queue_.empty() || !retired_.empty(); });
            if (!retired_.empty()) {
                std::vector<std::unique_ptr<RunLog>> ended = std::move(retired_);
                retired_.clear();
                lock.unlock();
                for (auto &log : ended)
                    log->remove();
                lock.lock();
                continue;
            }
            if (queue_.empty())
                return closing_;
            Batch batch = std::move(queue_.front());
            queue_.pop_front();
            moving_ = true;
            lock.unlock();
            expected<void, std::string> done;
            try {
                std::lock_guard db(mutex_);
                done = move_in(batch.run, batch.frames, nullptr);
            } catch (const std::bad_alloc &) {
                done = unexpected(std::string("moving a batch of the run's log ran out of memory"));
            }
            lock.lock();
            moving_ = false;
            auto it = running_.find(batch.run);
            if (!done && it != running_.end()) {
                Running &running = it->second;
                if (!running.failed)
                    running.failed = done.error();
                running.pending += batch.frames;
                running.held += batch.count;
            }
            batch.frames.clear();
            if (spare_.size() < 2)
                spare_.push_back(std::move(batch.frames));
            idle_.notify_all();
        }
    }

public:
    // Ends `store` once nobody holds it: at once when it has no mover; else its mover moves what
    // it was handed, then closes the connection and deletes the store on its own thread. Closing
    // copies what the store's runs wrote from the write-ahead log into the database file (a
    // checkpoint, synced to the disk): that is off the way of whoever let go of the store.
    static void release(SqliteStore *store) {
        if (!store->mover_.joinable() || store->mover_pid_ != ::getpid()) {
            delete store;
            return;
        }
        closing_stores().enter();
        store->mover_.detach();
        std::lock_guard lock(store->log_mutex_);
        store->stopping_ = true;
        store->closing_ = true;
        store->work_.notify_one();
        // The mover deletes the store once this lock is let go.
    }

private:
    // Lets the mover finish what it was handed, then ends it.
    void stop_mover() {
        if (!mover_.joinable())
            return;
        {
            std::lock_guard lock(log_mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        // A child made by fork() has a copy of this store, not its mover.
        if (mover_pid_ == ::getpid())
            mover_.join();
        else
            mover_.detach();
    }

    // Moves the frames of the run's log in `frames` into the database, with the run's end when
    // `end` is given, in one transaction.
    expected<void, std::string> move_in(const std::string &run, std::string_view frames,
                                        const StoredRun *end) {
        const std::vector<LogFrame> read = read_frames(frames, false);
        return transaction([&]() -> expected<void, std::string> {
            for (std::size_t i = 0; i < read.size();) {
                if (read[i].condensate) {
                    QM_CHECK(step(insert_condensate_,
                                  [&](Binder b) { bind_condensate(b, run, read[i]); }));
                    ++i;
                    continue;
                }
                std::size_t n = 1;
                while (n < ENTRY_ROWS && i + n < read.size() && !read[i + n].condensate)
                    ++n;
                if (n == ENTRY_ROWS) {
                    QM_CHECK(insert_entries(run, std::span(read).subspan(i, n)));
                } else {
                    for (std::size_t k = i; k < i + n; ++k)
                        QM_CHECK(
                            step(insert_entry_, [&](Binder b) { bind_entry(b, run, read[k]); }));
                }
                i += n;
            }
            if (end)
                QM_CHECK(step(end_run_, [&](Binder b) { bind_end(b, *end); }));
            return {};
        });
    }

    // Inserts ENTRY_ROWS entries with one statement, prepared at its first use (a run of fewer
    // entries never needs it).
    expected<void, std::string> insert_entries(const std::string &run,
                                               std::span<const LogFrame> entries) {
        if (!insert_entries_.stmt)
            QM_CHECK(compile(insert_entries_, insert_entry_rows(SqlDialect::Sqlite, ENTRY_ROWS)));
        return step(insert_entries_, [&](Binder b) {
            for (const LogFrame &entry : entries) {
                bind_entry(b, run, entry);
                b.first += static_cast<int>(ENTRY_PARAMETERS);
            }
        });
    }

    // Moves the logs of runs whose host is gone into the database, then removes them.
    expected<void, std::string> fold_orphan_logs() {
        for (const OrphanLog &orphan : orphan_run_logs(run_log_folder(path_))) {
            const RunLogContent content = read_run_log(orphan.fd);
            QM_CHECK(transaction([&]() -> expected<void, std::string> {
                for (const StoredEntry &entry : content.entries)
                    QM_CHECK(
                        step(fold_entry_, [&](Binder b) { bind_entry(b, orphan.run, entry); }));
                for (const StoredCondensate &condensate : content.condensates)
                    QM_CHECK(step(insert_condensate_,
                                  [&](Binder b) { bind_condensate(b, orphan.run, condensate); }));
                return {};
            }));
            ::unlink(orphan.path.c_str());
        }
        return {};
    }

    std::string path_;
    sqlite3 *db_;
    std::chrono::milliseconds busy_;
    std::mutex mutex_; // the connection
    // The running runs and the mover's work, under `log_mutex_` (never taken with `mutex_` held).
    std::mutex log_mutex_;
    std::map<std::string, Running> running_;
    std::deque<Batch> queue_;        // handed to the mover, in order
    std::vector<std::string> spare_; // buffers the mover is done with, for the runs' frames
    std::vector<std::unique_ptr<RunLog>> retired_; // logs of ended runs, for the mover to remove
    bool moving_ = false;          // the mover is moving a batch it took from `queue_`
    bool stopping_ = false;        // the mover ends once `queue_` is empty
    bool closing_ = false;         // and then deletes this store (release)
    std::condition_variable work_; // a batch or the stop for the mover
    std::condition_variable idle_; // the mover has moved a batch
    std::thread mover_;            // started at the first batch
    pid_t mover_pid_ = 0;
    Statement insert_run_, insert_entry_, insert_entries_, fold_entry_, insert_condensate_,
        end_run_, renew_, select_runs_, select_run_, select_entries_, select_condensates_, begin_,
        commit_, rollback_;
};

} // namespace

expected<std::shared_ptr<LedgerStore>, std::string> open_sqlite_store(const std::string &path,
                                                                      bool create) {
    if (auto locks = use_private_sqlite_locks(); !locks)
        return unexpected(
            fmt::format("could not open the ledger store {}: {}", path, locks.error()));
    QM_TRY(const std::chrono::milliseconds busy, busy_timeout());
    struct stat st {};
    if (!create && ::stat(path.c_str(), &st) != 0)
        return unexpected(fmt::format("no ledger store at {}: {}", path,
                                      std::error_code(errno, std::system_category()).message()));
    sqlite3 *db = nullptr;
    const int flags = (create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return unexpected(fmt::format("could not open the ledger store {}: {}", path, message));
    }
    std::unique_ptr<SqliteStore> store(new SqliteStore(path, db, busy));
    if (auto ready = store->prepare(create); !ready)
        return unexpected(
            ready.error().starts_with("the ledger store") ||
                    ready.error().find(" is not a ledger store") != std::string::npos
                ? ready.error()
                : fmt::format("could not open the ledger store {}: {}", path, ready.error()));
    closing_stores(); // ready before any store may need it at exit
    return std::shared_ptr<LedgerStore>(store.release(), [](LedgerStore *released) {
        SqliteStore::release(static_cast<SqliteStore *>(released));
    });
}

} // namespace qm
