// store/sqlite_store.cpp: the SQLite ledger store: schema, connection settings and the
// prepared statements of one connection, on the SQLite linked into the engine.
#include "store/sqlite_store.h"

#include "core/wait.h"
#include "store/run_list.h"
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
#include <set>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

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
    Statement(Statement &&other) noexcept : stmt(other.stmt) { other.stmt = nullptr; }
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

// The gate every use of the linked SQLite by a store passes: each holds it shared, and a fork()
// holds it alone (watch_forks), so that no connection is in the middle of anything, and none of
// SQLite's own locks is held, when the process is copied. Writers come first: a fork waits for
// the uses under way, not for those that start after it asked.
class SqliteGate {
public:
    SqliteGate() {
        pthread_rwlockattr_t attr;
        ::pthread_rwlockattr_init(&attr);
        ::pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        ::pthread_rwlock_init(&lock_, &attr);
        ::pthread_rwlockattr_destroy(&attr);
    }
    void lock_shared() { ::pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { ::pthread_rwlock_unlock(&lock_); }
    void lock() { ::pthread_rwlock_wrlock(&lock_); }
    void unlock() { ::pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
};

// Never destroyed: stores close while the process exits. A child made by fork() starts with a
// gate of its own: the parent's is held, by a thread the child does not have (a read-write lock
// knows its writer by the thread's id, which the child's thread does not share).
std::atomic<SqliteGate *> gates{nullptr};

SqliteGate &sqlite_gate() {
    static const bool ready = [] {
        gates.store(new SqliteGate());
        return true;
    }();
    (void)ready;
    return *gates.load();
}

class SqliteStore;

// The stores of this process whose connections a fork() closes first. A child made by fork()
// starts with a set of its own (the stores it copied are its parent's).
struct LiveStores {
    std::mutex mutex;
    std::set<SqliteStore *> stores;
};
std::atomic<LiveStores *> live_stores{nullptr};

void watch_forks();

LiveStores &live() {
    static const bool ready = [] {
        live_stores.store(new LiveStores());
        watch_forks();
        return true;
    }();
    (void)ready;
    return *live_stores.load();
}

// How long a store waits between tries while SQLite answers at once that another connection has
// it locked (without waiting for its busy timeout, as when a new store's schema or write-ahead
// log is being set up, or a log being recovered): from 1 ms, doubled up to this.
constexpr std::chrono::milliseconds LONGEST_PAUSE{50};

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
    // `where` as the caller named it, for messages; `path` the same, absolute.
    SqliteStore(std::string where, std::string path, bool create, std::chrono::milliseconds busy)
        : where_(std::move(where)), path_(std::move(path)), create_(create), busy_(busy) {
        enlist();
    }
    ~SqliteStore() override {
        // What was handed to the mover is moved in before the connection closes.
        stop_mover();
        std::shared_lock gate(sqlite_gate());
        if (listed_in_ == ::getpid()) {
            std::lock_guard lock(live().mutex);
            live().stores.erase(this);
        }
        std::lock_guard lock(mutex_);
        close_connection(true);
    }

    std::string where() const override { return where_; }

    // Opens the connection, made with its schema when `create` and missing, the logs of runs
    // whose host is gone moved in; waits up to the busy timeout while another connection has the
    // store locked.
    expected<void, std::string> open() {
        std::shared_lock gate(sqlite_gate());
        std::lock_guard lock(mutex_);
        return connect(true);
    }

    // Under the gate and `mutex_`, in a fork's preparation: closes the connection, which the
    // process reopens at its next use, so that none is open when the process is copied. Cheap:
    // nothing is copied out of the write-ahead log.
    void close_for_fork() { close_connection(false); }

    // In a child made by fork(), before anything else runs in it: the store is its parent's, and
    // so are the logs of its running runs, which the child lets go of (its copies would keep
    // them locked after the parent's end). Nothing else of it is touched: the thread that holds
    // its run lock may be the parent's.
    void forget_in_child() {
        for (auto &[run, running] : running_)
            if (running.log)
                running.log->forget();
        for (auto &log : retired_)
            log->forget();
    }

private:
    // Under the gate and `mutex_`: opens the connection in this process, as `connect`, trying
    // again while another connection has the store locked and SQLite answers at once, up to the
    // busy timeout. `first`: the store's first connection, which checks the schema (making it
    // with `create`) and moves in the logs of runs whose host is gone.
    expected<void, std::string> connect(bool first) {
        began_ = std::chrono::steady_clock::now();
        for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, LONGEST_PAUSE)) {
            busy_seen_ = false;
            auto done = try_connect(first);
            if (done) {
                sqlite3_busy_timeout(db_, static_cast<int>(busy_.count()));
                return done;
            }
            const bool busy = busy_seen_;
            close_connection(false);
            if (!busy || waited() + pause >= busy_)
                return done;
            std::this_thread::sleep_for(pause);
        }
    }

    expected<void, std::string> try_connect(bool first) {
        if (listed_in_ != ::getpid())
            enlist(); // a store a forked child copied from its parent, opened in the child
        const int flags =
            (create_ ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
            SQLITE_OPEN_NOMUTEX;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            std::string message = db ? sqlite3_errmsg(db) : "out of memory";
            busy_seen_ = db && (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY;
            sqlite3_close_v2(db);
            return unexpected(std::move(message));
        }
        db_ = db;
        db_pid_ = ::getpid();
        // What is left of the busy timeout: the tries together wait no longer than it.
        const auto left =
            std::max(busy_ - std::chrono::duration_cast<std::chrono::milliseconds>(waited()),
                     std::chrono::milliseconds(0));
        sqlite3_busy_timeout(db_, static_cast<int>(left.count()));
        if (first || !create_)
            QM_CHECK(exec(create_ ? "PRAGMA journal_mode=WAL" : "PRAGMA query_only=1"));
        QM_CHECK(exec(full_sync() ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"));
        // Checkpoints, which copy the log into the database, are most of a commit's cost when
        // they come every thousand pages; every ten thousand (40 MiB of log) halves it.
        QM_CHECK(exec("PRAGMA wal_autocheckpoint=10000"));
        if (first)
            QM_CHECK(check_schema(create_));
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
        if (first && create_) {
            QM_CHECK(exec(resume_schema_sql(SqlDialect::Sqlite).c_str()));
            QM_CHECK(fold_orphan_logs());
        }
        return {};
    }

    // Under the gate and `mutex_`: closes the connection when this process opened it, copying the
    // write-ahead log into the database first with `checkpoint` (as SQLite does when its last
    // connection to a database closes). One a forked child copied is its parent's: left alone.
    void close_connection(bool checkpoint) {
        if (db_ == nullptr)
            return;
        if (db_pid_ == ::getpid()) {
            // Statements before the connection.
            for (Statement *s :
                 {&insert_run_, &insert_entry_, &insert_entries_, &fold_entry_, &insert_condensate_,
                  &end_run_, &renew_, &select_runs_, &select_run_, &select_entries_,
                  &select_condensates_, &begin_, &commit_, &rollback_})
                if (s->stmt) {
                    sqlite3_finalize(s->stmt);
                    s->stmt = nullptr;
                }
            if (!checkpoint)
                sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            sqlite3_close_v2(db_);
        }
        db_ = nullptr;
    }

    // Joins this process's stores, whose connections a fork closes first.
    void enlist() {
        std::lock_guard lock(live().mutex);
        live().stores.insert(this);
        listed_in_ = ::getpid();
    }

    // Exclusive use of the connection, open in this process (reopened after a fork): the gate
    // (shared) and `mutex_`, in that order.
    struct Use {
        std::shared_lock<SqliteGate> gate;
        std::unique_lock<std::mutex> connection;
    };
    expected<Use, std::string> use() {
        Use use{std::shared_lock(sqlite_gate()), std::unique_lock(mutex_)};
        began_ = std::chrono::steady_clock::now();
        if (db_ == nullptr || db_pid_ != ::getpid()) {
            db_ = nullptr; // a connection copied from the parent is the parent's
            if (auto opened = connect(false); !opened)
                return unexpected(fmt::format("could not reopen the ledger store {}: {}", where_,
                                              opened.error()));
        }
        return use;
    }

    std::chrono::steady_clock::duration waited() const {
        return std::chrono::steady_clock::now() - began_;
    }

public:
    expected<void, std::string> begin_run(const StoredRun &run) override {
        QM_TRY(auto log, RunLog::create(run_log_folder(path_), run.run, full_sync()));
        auto begun = [&]() -> expected<void, std::string> {
            QM_TRY(Use db, use());
            if (!run.flow_kept)
                return write(insert_run_, [&](Binder b) {
                    bind_run(b, run, ledger_lease().value_or(LEDGER_LEASE));
                });
            QM_TRY(Statement kept,
                   prepared_statement(resume_statements(SqlDialect::Sqlite).insert_flow));
            return transaction([&]() -> expected<void, std::string> {
                QM_CHECK(step(insert_run_, [&](Binder b) {
                    bind_run(b, run, ledger_lease().value_or(LEDGER_LEASE));
                }));
                return step(kept, [&](Binder b) {
                    b.text(1, run.run);
                    b.bytes(2, run.flow_kept->flow);
                    b.text(3, run.flow_kept->manifests);
                });
            });
        }();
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
            QM_TRY(Use db, use());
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

    expected<std::optional<StoredFlow>, std::string> flow_of(const std::string &run) override {
        QM_TRY(Use db, use());
        QM_TRY(Statement select,
               prepared_statement(resume_statements(SqlDialect::Sqlite).select_flow));
        Binder{select.stmt}.text(1, run);
        std::optional<StoredFlow> found;
        const int rc = sqlite3_step(select.stmt);
        if (rc == SQLITE_ROW) {
            Row row{select.stmt};
            found = StoredFlow{row.bytes(0), row.text(1)};
        } else if (rc != SQLITE_DONE) {
            return unexpected(error("reading a run's flow"));
        }
        return found;
    }

    // The logs of runs whose host is gone are moved in first (the run's own among them), so
    // that the database holds every entry the run kept. The run's own log is then made before
    // its row changes: a log still there (its writer alive) refuses the take-over before the
    // row names another owner.
    expected<bool, std::string> take_over(const StoredRun &seen, const RunOwner &to,
                                          std::chrono::milliseconds lease) override {
        {
            QM_TRY(Use db, use());
            QM_CHECK(fold_orphan_logs());
        }
        const std::string folder = run_log_folder(path_);
        if (::access(run_log_path(folder, seen.run).c_str(), F_OK) == 0)
            return false; // its log is held: its owner, or another process taking it over
        auto made = RunLog::create(folder, seen.run, full_sync());
        if (!made) {
            // Another process made it between the look and now: that one takes the run over. Its
            // log may be gone again by the time this looks (it lost the row to a third, or its
            // run already ended), so the row is read too: one no longer as seen was taken.
            const std::string path = run_log_path(folder, seen.run);
            if (::access(path.c_str(), F_OK) == 0 || ::access((path + ".new").c_str(), F_OK) == 0)
                return false;
            QM_TRY(std::vector<StoredRun> now, runs(seen.run));
            if (now.size() != 1 || now.front().owner != seen.owner ||
                now.front().lease_ms != seen.lease_ms)
                return false;
            return unexpected(std::move(made).error());
        }
        auto log = std::move(*made);
        bool taken = false;
        auto changed = [&]() -> expected<void, std::string> {
            QM_TRY(Use db, use());
            QM_TRY(Statement update,
                   prepared_statement(resume_statements(SqlDialect::Sqlite).take_over));
            return transaction([&]() -> expected<void, std::string> {
                QM_CHECK(step(update, [&](Binder b) { bind_take_over(b, seen, to, lease); }));
                taken = sqlite3_changes(db_) == 1;
                return {};
            });
        }();
        if (!changed || !taken) {
            log->remove();
            if (!changed)
                return unexpected(std::move(changed).error());
            return false;
        }
        std::lock_guard lock(log_mutex_);
        running_[seen.run].log = std::move(log);
        return true;
    }

    // One transaction for them all: a write a few seconds apart, whatever the number of runs.
    expected<void, std::string> renew(std::span<const std::string> runs, const RunOwner &owner,
                                      std::chrono::milliseconds lease) override {
        QM_TRY(Use db, use());
        return transaction([&]() -> expected<void, std::string> {
            for (const std::string &run : runs)
                QM_CHECK(step(renew_, [&](Binder b) { bind_renew(b, run, owner, lease); }));
            return {};
        });
    }

    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) override {
        QM_TRY(Use db, use());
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

    std::optional<expected<std::vector<StoredRun>, std::string>>
    query_runs(const RunSelect &select) override {
        QM_TRY(Use db, use());
        QM_TRY(Prepared query, prepared(run_select_sql(SqlDialect::Sqlite, select, false)));
        Binder binder{query.stmt};
        bind_run_select(binder, select, false);
        std::vector<StoredRun> out;
        int rc;
        while ((rc = sqlite3_step(query.stmt)) == SQLITE_ROW)
            out.push_back(stored_run_of(Row{query.stmt}));
        if (rc != SQLITE_DONE)
            return unexpected(error("reading its runs"));
        return out;
    }

    std::optional<expected<std::uint64_t, std::string>>
    query_run_count(const RunSelect &select) override {
        QM_TRY(Use db, use());
        QM_TRY(Prepared query, prepared(run_select_sql(SqlDialect::Sqlite, select, true)));
        Binder binder{query.stmt};
        bind_run_select(binder, select, true);
        if (sqlite3_step(query.stmt) != SQLITE_ROW)
            return unexpected(error("counting its runs"));
        return static_cast<std::uint64_t>(sqlite3_column_int64(query.stmt, 0));
    }

    std::optional<expected<std::vector<std::string>, std::string>> query_flows() override {
        QM_TRY(Use db, use());
        QM_TRY(Prepared query, prepared(std::string(SELECT_FLOWS)));
        std::vector<std::string> out;
        int rc;
        while ((rc = sqlite3_step(query.stmt)) == SQLITE_ROW)
            out.push_back(Row{query.stmt}.text(0));
        if (rc != SQLITE_DONE)
            return unexpected(error("reading its flows"));
        return out;
    }

    expected<std::vector<StoredEntry>, std::string> entries(const std::string &run) override {
        QM_TRY(Use db, use());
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
        QM_TRY(Use db, use());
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

    // Gates' requests: each statement prepared for its call (they are rare), the table made in
    // a store that predates it before the first is kept.
    expected<ParkedApproval, std::string> park_request(const ParkedApproval &request) override {
        QM_TRY(Use db, use());
        const LedgerStatements &sql = ledger_statements(SqlDialect::Sqlite);
        QM_CHECK(transaction([&]() -> expected<void, std::string> {
            QM_CHECK(exec(sql.approvals_table.c_str()));
            return once(
                sql.park_request, [&](Binder b) { bind_parked(b, request); }, nullptr);
        }));
        QM_TRY(auto held, requests_of(request.run));
        for (ParkedApproval &each : held)
            if (each.request == request.request)
                return std::move(each);
        return unexpected(
            fmt::format("the request {} of {} was not kept", request.request, request.run));
    }

    expected<std::vector<ParkedApproval>, std::string>
    parked_requests(const std::string &run) override {
        QM_TRY(Use db, use());
        return requests_of(run);
    }

    expected<bool, std::string> decide_request(const ParkedApproval &decided) override {
        QM_TRY(Use db, use());
        const LedgerStatements &sql = ledger_statements(SqlDialect::Sqlite);
        bool written = false;
        QM_CHECK(transaction([&]() -> expected<void, std::string> {
            QM_CHECK(exec(sql.approvals_table.c_str()));
            return once(
                sql.decide_request, [&](Binder b) { bind_decision(b, decided); },
                [&](sqlite3_stmt *) { written = true; });
        }));
        return written;
    }

    // What the run's log holds goes into the database first, as at its end, and the log is
    // removed: the run's process may exit, and another takes the run from the database.
    expected<void, std::string> park_run(const std::string &run, const RunOwner &owner,
                                         const std::string &why) override {
        std::string rest;
        {
            std::unique_lock lock(log_mutex_);
            wait_until_done(idle_, lock, [&] { return mover_idle(); });
            QM_TRY(Running * running, running_run(run));
            rest = std::move(running->pending);
            running->pending.clear();
            running->held = 0;
        }
        bool parked = false;
        {
            QM_TRY(Use db, use());
            QM_CHECK(move_in(run, rest, nullptr));
            QM_CHECK(transaction([&] {
                return once(
                    ledger_statements(SqlDialect::Sqlite).park_run,
                    [&](Binder b) { bind_park_run(b, run, owner, why); },
                    [&](sqlite3_stmt *) { parked = true; });
            }));
        }
        if (!parked) // what it kept is in the database; the run stays this connection's
            return unexpected(fmt::format("the run {} is no longer this process's to park", run));
        std::lock_guard lock(log_mutex_);
        auto it = running_.find(run);
        it->second.log->remove();
        running_.erase(it);
        return {};
    }

private:
    // Under use(): the run's requests, none in a store that has no table of them.
    expected<std::vector<ParkedApproval>, std::string> requests_of(const std::string &run) {
        std::vector<ParkedApproval> out;
        bool present = false;
        QM_CHECK(once(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'approvals'",
            [](Binder) {}, [&](sqlite3_stmt *) { present = true; }));
        if (!present)
            return out;
        QM_CHECK(once(
            ledger_statements(SqlDialect::Sqlite).select_requests,
            [&](Binder b) { b.text(1, run); },
            [&](sqlite3_stmt *s) { out.push_back(parked_approval_of(Row{s})); }));
        return out;
    }

    // Under use(): prepares `sql`, binds it and steps it to its end, handing each row to `row`.
    template <class Bind>
    expected<void, std::string> once(const std::string &sql, Bind &&bind,
                                     const std::function<void(sqlite3_stmt *)> &row) {
        Statement statement;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement.stmt, nullptr) != SQLITE_OK)
            return unexpected(error("preparing a statement"));
        bind(Binder{statement.stmt});
        int rc;
        while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW)
            if (row)
                row(statement.stmt);
        if (rc != SQLITE_DONE)
            return unexpected(error("reading or writing its approval requests"));
        return {};
    }

private:
    // A statement prepared for one query, finalised when it goes.
    struct Prepared {
        sqlite3_stmt *stmt = nullptr;
        explicit Prepared(sqlite3_stmt *s) : stmt(s) {}
        Prepared(Prepared &&other) noexcept : stmt(std::exchange(other.stmt, nullptr)) {}
        Prepared(const Prepared &) = delete;
        Prepared &operator=(const Prepared &) = delete;
        ~Prepared() { sqlite3_finalize(stmt); }
    };
    // Under `Use`: `sql` prepared once.
    expected<Prepared, std::string> prepared(const std::string &sql) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            return unexpected(error("preparing a query"));
        return Prepared(s);
    }

    std::string error(std::string_view doing) {
        return fmt::format("{} failed: {}{}", doing, sqlite3_errmsg(db_), busy_note());
    }

    // Why a write found the store locked, when it did, and how long it waited.
    std::string busy_note() {
        if ((sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY)
            return {};
        busy_seen_ = true;
        return fmt::format(" (another connection held the store's lock through the {:.1f} s this "
                           "connection waited for it, past the busy timeout of {:g} s; "
                           "QUILLMARSH_LEDGER_BUSY_TIMEOUT sets it)",
                           std::chrono::duration<double>(waited()).count(),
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
        // The run list's indexes, on a store of this version made before them.
        if (found && *found == LEDGER_SCHEMA_VERSION && create) {
            if (auto made = exec(ledger_index_sql(SqlDialect::Sqlite).c_str()); !made) {
                (void)exec("ROLLBACK");
                return made;
            }
        }
        if (auto ended = exec("COMMIT"); !ended) {
            (void)exec("ROLLBACK");
            return ended;
        }
        return judge_version(found);
    }

    expected<void, std::string>
    judge_version(const expected<std::optional<std::int64_t>, std::string> &found) const {
        if (!found)
            return unexpected(found.error());
        if (!*found)
            return unexpected(fmt::format("{} is not a ledger store: it has no schema version "
                                          "table",
                                          where_));
        if (**found != LEDGER_SCHEMA_VERSION)
            return unexpected(schema_version_refusal(where_, std::to_string(**found)));
        return {};
    }

public:
    // For a store kept open between runs: its schema version read again, as at its opening
    // (another program may have changed the file since).
    expected<void, std::string> recheck() {
        QM_TRY(Use db, use());
        return judge_version(schema_version());
    }

private:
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
            return unexpected(schema_rows_refusal(where_, versions.size()));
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
        began_ = std::chrono::steady_clock::now();
        for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, LONGEST_PAUSE)) {
            const int rc = step_once(begin_);
            if (rc == SQLITE_DONE)
                break;
            // SQLite answers some locks at once, without its busy timeout (a log being recovered,
            // say): waited for here, up to the same timeout.
            if ((rc & 0xff) != SQLITE_BUSY || waited() + pause >= busy_)
                return unexpected(error("starting a write"));
            std::this_thread::sleep_for(pause);
        }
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

    // A statement prepared for one use (a rare one), finalised with the object.
    expected<Statement, std::string> prepared_statement(const std::string &sql) {
        Statement statement;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement.stmt, nullptr) != SQLITE_OK)
            return unexpected(error("preparing a statement"));
        return statement;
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
                QM_TRY(Use db, use());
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
                done = [&]() -> expected<void, std::string> {
                    QM_TRY(Use db, use());
                    return move_in(batch.run, batch.frames, nullptr);
                }();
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
        if (store->made_in_ != ::getpid()) {
            // A forked child's copy of its parent's store: its locks and threads may be the
            // parent's, so it is never destroyed; a connection the child opened is closed.
            std::shared_lock gate(sqlite_gate());
            std::lock_guard lock(store->mutex_);
            store->close_connection(true);
            if (store->listed_in_ == ::getpid()) {
                std::lock_guard listed(live().mutex);
                live().stores.erase(store);
            }
            return;
        }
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

    std::string where_;
    std::string path_;
    bool create_;
    sqlite3 *db_ = nullptr;
    pid_t db_pid_ = 0;           // the process that opened `db_`
    pid_t made_in_ = ::getpid(); // the process that made this store
    pid_t listed_in_ = 0;        // the process whose live stores hold this one
    std::chrono::milliseconds busy_;
    std::chrono::steady_clock::time_point began_; // of the wait under way, for its message
    bool busy_seen_ = false;                      // the last failure was another connection's lock
    std::mutex mutex_;                            // the connection, taken under the gate (use)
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

// The stores this process keeps open between their runs: a run of a store already open here uses
// its connection (and its mover), rather than opening the database, reading its schema and
// preparing its statements anew. A store nobody uses is kept for IDLE, then closed (by a thread
// of the cache's own, off the way of runs); at most MOST_IDLE are kept at once (the longest
// unused goes first), so that a process going through many stores holds few descriptors. A store
// whose file was removed or replaced since, or that was opened with another busy timeout or
// syncing, is closed and opened anew. At exit every unused one is closed (which copies its
// write-ahead log into the database file).
class OpenStores {
public:
    static constexpr std::chrono::seconds IDLE{2};
    static constexpr std::size_t MOST_IDLE = 8;

    expected<std::shared_ptr<LedgerStore>, std::string>
    open(const std::string &where, const std::string &path, std::chrono::milliseconds busy) {
        struct stat st {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        const bool sync = full_sync();
        std::vector<SqliteStore *> closed;
        {
            std::unique_lock lock(mutex_);
            if (auto it = kept_.find(path); it != kept_.end()) {
                Kept &kept = *it->second;
                if (exists && kept.dev == st.st_dev && kept.ino == st.st_ino && kept.busy == busy &&
                    kept.sync == sync) {
                    std::shared_ptr<LedgerStore> handed = hand_out(kept);
                    SqliteStore *store = kept.store;
                    lock.unlock();
                    QM_CHECK(opened(store->recheck(), where));
                    return handed;
                }
                if (kept.users == 0) {
                    closed.push_back(kept.store);
                    kept_.erase(it);
                } else {
                    it->second.release()->replaced = true; // its users let it go
                    kept_.erase(it);
                }
            }
        }
        for (SqliteStore *store : closed)
            SqliteStore::release(store);
        std::unique_ptr<SqliteStore> store(new SqliteStore(where, path, true, busy));
        QM_CHECK(opened(store->open(), where));
        if (::stat(path.c_str(), &st) != 0)
            return unexpected(
                fmt::format("could not open the ledger store {}: {}", where,
                            std::error_code(errno, std::system_category()).message()));
        std::lock_guard lock(mutex_);
        auto &slot = kept_[path];
        if (slot) {
            // Another thread opened it meanwhile: one connection serves them both.
            SqliteStore::release(store.release());
            return hand_out(*slot);
        }
        slot.reset(new Kept{store.release(), st.st_dev, st.st_ino, busy, sync});
        return hand_out(*slot);
    }

    // Closes every store nobody uses; from then on a store is closed as soon as nobody does.
    void at_exit() {
        std::vector<SqliteStore *> closed;
        {
            std::lock_guard lock(mutex_);
            exiting_ = true;
            for (auto it = kept_.begin(); it != kept_.end();)
                if (it->second->users == 0) {
                    closed.push_back(it->second->store);
                    it = kept_.erase(it);
                } else {
                    ++it;
                }
        }
        for (SqliteStore *store : closed)
            SqliteStore::release(store);
    }

    // The open error with the store's name, as the caller reads it.
    static expected<void, std::string> opened(expected<void, std::string> done,
                                              const std::string &where) {
        if (done || done.error().starts_with("the ledger store") ||
            done.error().find(" is not a ledger store") != std::string::npos)
            return done;
        return unexpected(
            fmt::format("could not open the ledger store {}: {}", where, done.error()));
    }

private:
    struct Kept {
        SqliteStore *store;
        dev_t dev;
        ino_t ino;
        std::chrono::milliseconds busy;
        bool sync;
        std::size_t users = 0;
        std::chrono::steady_clock::time_point idle_since{};
        bool replaced = false; // no longer in `kept_`: closed when its last user lets it go
    };

    // Under `mutex_`.
    std::shared_ptr<LedgerStore> hand_out(Kept &kept) {
        ++kept.users;
        return std::shared_ptr<LedgerStore>(kept.store,
                                            [this, at = &kept](LedgerStore *) { let_go(at); });
    }

    void let_go(Kept *kept) {
        if (pid_ != ::getpid())
            return; // a forked child's copy: the store is its parent's (OpenStores::forked)
        std::vector<SqliteStore *> closed;
        {
            std::lock_guard lock(mutex_);
            if (--kept->users > 0)
                return;
            if (kept->replaced || exiting_) {
                closed.push_back(kept->store);
                if (kept->replaced)
                    delete kept;
                else
                    kept_.erase(path_of(kept));
            } else {
                kept->idle_since = std::chrono::steady_clock::now();
                closed = over_the_bound();
                start_reaper();
                wake_.notify_one();
            }
        }
        for (SqliteStore *store : closed)
            SqliteStore::release(store);
    }

    // Under `mutex_`.
    std::string path_of(const Kept *kept) const {
        for (const auto &[path, held] : kept_)
            if (held.get() == kept)
                return path;
        return {};
    }

    // Under `mutex_`: the unused stores past MOST_IDLE, the longest unused first, taken out.
    std::vector<SqliteStore *> over_the_bound() {
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> idle;
        for (const auto &[path, kept] : kept_)
            if (kept->users == 0)
                idle.emplace_back(kept->idle_since, path);
        std::vector<SqliteStore *> closed;
        if (idle.size() <= MOST_IDLE)
            return closed;
        std::sort(idle.begin(), idle.end());
        for (std::size_t i = 0; i < idle.size() - MOST_IDLE; ++i) {
            auto it = kept_.find(idle[i].second);
            closed.push_back(it->second->store);
            kept_.erase(it);
        }
        return closed;
    }

    // Under `mutex_`.
    void start_reaper() {
        if (reaping_)
            return;
        try {
            std::thread([this] { reap(); }).detach();
            reaping_ = true;
        } catch (const std::system_error &) {
            // No thread: unused stores stay open up to MOST_IDLE, and close at exit.
        }
    }

    // The cache's thread: closes each store unused for IDLE.
    void reap() {
        std::unique_lock lock(mutex_);
        while (true) {
            const auto now = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> next;
            std::vector<SqliteStore *> closed;
            for (auto it = kept_.begin(); it != kept_.end();) {
                Kept &kept = *it->second;
                if (kept.users == 0 && kept.idle_since + IDLE <= now) {
                    closed.push_back(kept.store);
                    it = kept_.erase(it);
                    continue;
                }
                if (kept.users == 0)
                    next = std::min(next.value_or(kept.idle_since + IDLE), kept.idle_since + IDLE);
                ++it;
            }
            if (!closed.empty()) {
                lock.unlock();
                for (SqliteStore *store : closed)
                    SqliteStore::release(store);
                lock.lock();
                continue;
            }
            // A bounded wait even with nothing to close: the loop looks again either way, and
            // the C++ library's untimed wait would tie the wheel to a newer libstdc++.
            wake_.wait_until(
                lock, next.value_or(std::chrono::steady_clock::now() + std::chrono::hours(1)));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::unique_ptr<Kept>> kept_; // by absolute path
    bool reaping_ = false;
    bool exiting_ = false;
    pid_t pid_ = ::getpid();
};

// Never destroyed: its thread and the stores' movers may outlive every static. A child made by
// fork() starts with one of its own, and never closes its parent's stores.
std::atomic<OpenStores *> open_stores{nullptr};

OpenStores &opened_stores() {
    static const bool ready = [] {
        open_stores.store(new OpenStores());
        closing_stores(); // its wait at exit registered first, so that it runs after ours
        std::atexit([] { open_stores.load()->at_exit(); });
        return true;
    }();
    (void)ready;
    return *open_stores.load();
}

// A fork() finds no connection open and none of SQLite's own locks held: it waits for the uses
// under way and closes every connection first (the parent reopens each at its next use). The
// child lets go of its parent's run logs and starts with no store and no connection of its own.
void watch_forks() {
    ::pthread_atfork(
        [] {
            sqlite_gate().lock();
            LiveStores &stores = *live_stores.load();
            stores.mutex.lock();
            for (SqliteStore *store : stores.stores)
                store->close_for_fork();
        },
        [] {
            live_stores.load()->mutex.unlock();
            sqlite_gate().unlock();
        },
        [] {
            // Alone in the child: the parent's other threads are not here.
            for (SqliteStore *store : live_stores.load()->stores)
                store->forget_in_child();
            live_stores.store(new LiveStores());
            if (open_stores.load() != nullptr)
                open_stores.store(new OpenStores());
            gates.store(new SqliteGate());
        });
}

// The absolute form of `path`, so that a store kept open is found again whatever the working
// folder is then.
std::string absolute_path(const std::string &path) {
    if (path.starts_with('/'))
        return path;
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr)
        return path;
    return fmt::format("{}/{}", here, path);
}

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
    live(); // watching forks before any connection opens
    const std::string absolute = absolute_path(path);
    if (create)
        return opened_stores().open(path, absolute, busy);
    std::unique_ptr<SqliteStore> store(new SqliteStore(path, absolute, false, busy));
    QM_CHECK(OpenStores::opened(store->open(), path));
    closing_stores(); // ready before any store may need it at exit
    return std::shared_ptr<LedgerStore>(store.release(), [](LedgerStore *released) {
        SqliteStore::release(static_cast<SqliteStore *>(released));
    });
}

} // namespace qm
