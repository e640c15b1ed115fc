// tests/store/sqlite_store_test.cpp: a SQLite store's runs whose logs move into the database
// while they run: every entry and output arrives, readers see all of it meanwhile, and a batch
// the store could not move fails the run's next keep and is moved at its end.
#include "store/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "store/run_log.h"
#include "tests/support/scratch.h"

namespace qm {
namespace {

const std::string RUN = "run:01JABCDEFGHJKMNPQRSTVWXYZ1";

StoredEntry entry(std::uint64_t pos) {
    StoredEntry e;
    e.pos = pos;
    e.kind = static_cast<EntryKind>(pos % 4);
    if (e.kind == EntryKind::Record)
        e.seq = pos / 4;
    e.node = static_cast<std::uint32_t>(pos % 13);
    e.detail = R"({"to":"admitted"})";
    e.bytes = cbor::Bytes(200 + pos % 50, static_cast<std::uint8_t>(pos));
    e.digest = cbor::Bytes(32, static_cast<std::uint8_t>(pos * 7));
    return e;
}

// Output `i`, whose digest starts with i's two low bytes.
StoredCondensate output(std::uint64_t i) {
    cbor::Bytes digest(32, 0x5a);
    digest[0] = static_cast<std::uint8_t>(i);
    digest[1] = static_cast<std::uint8_t>(i >> 8);
    return {digest, cbor::Bytes{0xa1, 0x61, 0x6e}, "output " + std::to_string(i)};
}

StoredRun started() {
    StoredRun run;
    run.run = RUN;
    run.flow = "long";
    run.flow_digest = std::string(64, 'a');
    run.nodes = "[]";
    run.started_ms = 1;
    return run;
}

StoredRun ended() {
    StoredRun run = started();
    run.ended_ms = 2;
    run.outcome = "succeeded";
    run.spent = "{}";
    run.output = "[]";
    return run;
}

// QUILLMARSH_LEDGER_BUSY_TIMEOUT set while this lives.
class BusyTimeout {
public:
    explicit BusyTimeout(const char *seconds) {
        ::setenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT", seconds, 1);
    }
    ~BusyTimeout() { ::unsetenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT"); }
};

// Another connection to the store, holding its write lock from `take` to `release`.
class WriteLock {
public:
    explicit WriteLock(const std::string &path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    ~WriteLock() { sqlite3_close_v2(db_); }
    void take() { ASSERT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), 0); }
    void release() { ASSERT_EQ(sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), 0); }
    // The positions of the run's entries in the database's table, in order.
    std::vector<std::uint64_t> positions() {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT pos FROM entries WHERE run = ? ORDER BY pos", -1,
                                     &s, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(s, 1, RUN.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::uint64_t> out;
        while (sqlite3_step(s) == SQLITE_ROW)
            out.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)));
        sqlite3_finalize(s);
        return out;
    }

private:
    sqlite3 *db_ = nullptr;
};

std::vector<std::uint64_t> counting(std::uint64_t n) {
    std::vector<std::uint64_t> out(n);
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = i;
    return out;
}

bool holds_logs(const std::string &path) {
    const std::filesystem::path folder = run_log_folder(path);
    if (!std::filesystem::exists(folder))
        return false;
    for (const auto &item : std::filesystem::directory_iterator(folder))
        if (item.path().extension() == ".log")
            return true;
    return false;
}

// Whether the folder of the store's run logs holds one; a log an ended run left is removed by the
// store's mover, soon after the run's end, so this waits for that (generously).
bool has_logs(const std::string &path) {
    for (int i = 0; i < 3000; ++i) {
        if (!holds_logs(path))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(SqliteStore, ALongRunArrivesWholeAndReadersSeeAllOfItMeanwhile) {
    test::ScratchDir dir("sqlite-store");
    const std::string path = dir.path() + "/runs.db";
    auto store = open_sqlite_store(path, true);
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE((*store)->begin_run(started()).has_value());
    constexpr std::uint64_t N = 10'000;
    std::uint64_t outputs = 0;
    for (std::uint64_t pos = 0; pos < N; ++pos) {
        ASSERT_TRUE((*store)->append(RUN, entry(pos)).has_value());
        if (pos % 7 == 0)
            ASSERT_TRUE((*store)->keep_condensate(RUN, output(outputs++)).has_value());
        if (pos == N / 2) {
            // Some of it in the database, the rest in the log: a reader sees every entry.
            auto reader = open_sqlite_store(path, false);
            ASSERT_TRUE(reader.has_value()) << reader.error();
            auto read = (*reader)->entries(RUN);
            ASSERT_TRUE(read.has_value()) << read.error();
            ASSERT_EQ(read->size(), pos + 1);
            for (std::uint64_t i = 0; i <= pos; ++i) {
                EXPECT_EQ((*read)[i].pos, i);
                EXPECT_EQ((*read)[i].bytes, entry(i).bytes);
            }
            EXPECT_EQ((*reader)->condensates(RUN)->size(), outputs);
        }
    }
    ASSERT_TRUE((*store)->flush(RUN).has_value());
    ASSERT_TRUE((*store)->end_run(ended()).has_value());
    EXPECT_FALSE(has_logs(path));

    // Every entry and output is in the database's tables, as it was given.
    auto reader = open_sqlite_store(path, false);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto read = (*reader)->entries(RUN);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->size(), N);
    for (std::uint64_t pos = 0; pos < N; ++pos) {
        const StoredEntry want = entry(pos);
        const StoredEntry &got = (*read)[pos];
        EXPECT_EQ(got.pos, want.pos);
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.seq, want.seq);
        EXPECT_EQ(got.node, want.node);
        EXPECT_EQ(got.detail, want.detail);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.digest, want.digest);
    }
    auto kept = (*reader)->condensates(RUN);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_EQ(kept->size(), outputs);
    for (const StoredCondensate &condensate : *kept)
        EXPECT_EQ(condensate.text,
                  "output " + std::to_string(condensate.digest[0] | condensate.digest[1] << 8));
    auto runs = (*reader)->runs(RUN);
    ASSERT_TRUE(runs.has_value() && runs->size() == 1);
    EXPECT_EQ((*runs)[0].outcome, "succeeded");
}

// The run's entries as the database file holds them, read by a connection of the test's own.
std::vector<StoredEntry> rows_in_file(const std::string &path) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The store's connection may still be checkpointing as it closes.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT pos, kind, seq, node, detail, bytes, digest FROM entries "
                                 "WHERE run = ? ORDER BY pos",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, RUN.c_str(), -1, SQLITE_TRANSIENT);
    const auto blob = [&](int i) {
        const auto *p = static_cast<const std::uint8_t *>(sqlite3_column_blob(s, i));
        return cbor::Bytes(p, p + sqlite3_column_bytes(s, i));
    };
    std::vector<StoredEntry> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        StoredEntry e;
        e.pos = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
        const std::string kind = reinterpret_cast<const char *>(sqlite3_column_text(s, 1));
        for (int k = 0; k < 4; ++k)
            if (entry_kind_text(static_cast<EntryKind>(k)) == kind)
                e.kind = static_cast<EntryKind>(k);
        if (sqlite3_column_type(s, 2) != SQLITE_NULL)
            e.seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
        e.node = static_cast<std::uint32_t>(sqlite3_column_int64(s, 3));
        e.detail = reinterpret_cast<const char *>(sqlite3_column_text(s, 4));
        e.bytes = blob(5);
        e.digest = blob(6);
        out.push_back(std::move(e));
    }
    sqlite3_finalize(s);
    sqlite3_close_v2(db);
    return out;
}

// Entries move into the database many to a statement where they come together, one at a time
// where an output breaks them up: however they fall, each row holds its own entry's values.
TEST(SqliteStore, EntriesMovedManyToAStatementKeepTheirOwnValues) {
    // Every value of an entry differs from its neighbours'.
    const auto varied = [](std::uint64_t pos) {
        StoredEntry e = entry(pos);
        e.detail = R"({"to":"admitted","n":)" + std::to_string(pos) + "}";
        return e;
    };
    struct Case {
        std::uint64_t entries;
        std::uint64_t output_every; // an output after every n-th entry; 0: none
    };
    for (const Case c : {Case{1000, 0}, Case{1000, 40}, Case{700, 31}, Case{300, 32}, Case{31, 0},
                         Case{33, 0}, Case{129, 64}}) {
        SCOPED_TRACE(testing::Message()
                     << c.entries << " entries, output every " << c.output_every);
        test::ScratchDir dir("sqlite-store");
        const std::string path = dir.path() + "/runs.db";
        {
            auto store = open_sqlite_store(path, true);
            ASSERT_TRUE(store.has_value()) << store.error();
            ASSERT_TRUE((*store)->begin_run(started()).has_value());
            std::uint64_t outputs = 0;
            for (std::uint64_t pos = 0; pos < c.entries; ++pos) {
                ASSERT_TRUE((*store)->append(RUN, varied(pos)).has_value());
                if (c.output_every && (pos + 1) % c.output_every == 0)
                    ASSERT_TRUE((*store)->keep_condensate(RUN, output(outputs++)).has_value());
            }
            ASSERT_TRUE((*store)->end_run(ended()).has_value());
        }
        const std::vector<StoredEntry> rows = rows_in_file(path);
        ASSERT_EQ(rows.size(), c.entries);
        for (std::uint64_t pos = 0; pos < c.entries; ++pos) {
            const StoredEntry want = varied(pos);
            const StoredEntry &got = rows[pos];
            ASSERT_EQ(got.pos, want.pos);
            EXPECT_EQ(got.kind, want.kind) << pos;
            EXPECT_EQ(got.seq, want.seq) << pos;
            EXPECT_EQ(got.node, want.node) << pos;
            EXPECT_EQ(got.detail, want.detail) << pos;
            EXPECT_EQ(got.bytes, want.bytes) << pos;
            EXPECT_EQ(got.digest, want.digest) << pos;
        }
    }
}

// The store's write lock held by another connection past the busy timeout while a batch is
// moved: the run's next keep is refused with the reason, flush reports it, and once the lock is
// released the run's end moves the batch with the rest.
TEST(SqliteStore, ABatchThatCannotBeMovedFailsTheNextKeepAndMovesAtTheEnd) {
    test::ScratchDir dir("sqlite-store");
    const std::string path = dir.path() + "/runs.db";
    BusyTimeout busy("0.2");
    auto store = open_sqlite_store(path, true);
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE((*store)->begin_run(started()).has_value());
    WriteLock lock(path);
    lock.take();
    constexpr std::uint64_t N = 130; // one batch handed to the mover, and two entries more
    for (std::uint64_t pos = 0; pos < N; ++pos)
        ASSERT_TRUE((*store)->append(RUN, entry(pos)).has_value());
    auto flushed = (*store)->flush(RUN);
    ASSERT_FALSE(flushed.has_value());
    EXPECT_NE(flushed.error().find("busy timeout of 0.2 s"), std::string::npos) << flushed.error();
    auto refused = (*store)->append(RUN, entry(N));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), flushed.error());
    lock.release();

    ASSERT_TRUE((*store)->end_run(ended()).has_value());
    EXPECT_EQ(lock.positions(), counting(N)); // the refused entry was never kept
    EXPECT_FALSE(has_logs(path));
}

// The run's end waits for the mover: a batch the mover fails to move after the end began is
// moved by the end, never dropped with the log.
TEST(SqliteStore, TheEndWaitsForTheMoverAndMovesWhatItCouldNot) {
    test::ScratchDir dir("sqlite-store");
    const std::string path = dir.path() + "/runs.db";
    BusyTimeout busy("1");
    auto store = open_sqlite_store(path, true);
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE((*store)->begin_run(started()).has_value());
    WriteLock lock(path);
    lock.take();
    constexpr std::uint64_t N = 130;
    for (std::uint64_t pos = 0; pos < N; ++pos)
        ASSERT_TRUE((*store)->append(RUN, entry(pos)).has_value());
    // Released after the mover gave up on its batch (1 s), before the end would (1 s later).
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        lock.release();
    });
    auto end = (*store)->end_run(ended());
    releaser.join();
    ASSERT_TRUE(end.has_value()) << end.error();
    EXPECT_EQ(lock.positions(), counting(N));
    EXPECT_FALSE(has_logs(path));
}

} // namespace
} // namespace qm
