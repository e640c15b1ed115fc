// tests/store/take_over_test.cpp: a SQLite store handing a run to another owner: the flow kept
// with the run's start, the compare-and-set on the row's owner and lease, the log of a run whose
// writer still holds it, and the log head a sink goes on from.
#include "store/sqlite_store.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/run_log.h"
#include "store/verify.h"
#include "tests/support/scratch.h"

namespace qm {
namespace {

const std::string RUN = "run:01JABCDEFGHJKMNPQRSTVWXYZ2";

StoredRun started(const RunOwner &owner) {
    StoredRun run;
    run.run = RUN;
    run.flow = "long";
    run.flow_digest = std::string(64, 'a');
    run.nodes = "[]";
    run.started_ms = 1;
    run.owner = owner;
    auto kept = std::make_shared<StoredFlow>();
    kept->flow = cbor::Bytes{1, 2, 3};
    kept->manifests = R"({"echo":[]})";
    run.flow_kept = kept;
    return run;
}

const RunOwner GONE{"elsewhere", 7, "1@boot/ns"};
const RunOwner NEW{"here", 8, "2@boot/ns"};

TEST(TakeOver, TheRowChangesOnlyWhileItNamesTheOwnerAndLeaseSeen) {
    test::ScratchDir dir("take-over");
    const std::string path = dir.path() + "/runs.db";
    auto store = open_sqlite_store(path, true);
    ASSERT_TRUE(store.has_value()) << store.error();
    {
        // What a first owner, gone with its lease lapsed, left: its row, its flow and an entry
        // (its log moved in already), written by another connection.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const std::string sql =
            "INSERT INTO runs (run, flow, flow_digest, nodes, signer, key_id, started_ms, "
            "owner_host, owner_pid, owner_start, lease_ms) VALUES ('" +
            RUN + "', 'long', '" + std::string(64, 'a') +
            "', '[]', '', '', 1, 'elsewhere', 7, '1@boot/ns', 0);"
            "INSERT INTO run_flows VALUES ('" +
            RUN +
            "', x'010203', '{\"echo\":[]}');"
            "INSERT INTO entries VALUES ('" +
            RUN + "', 0, 'note', NULL, 0, '{}', x'a0', x'" + std::string(64, '1') + "');";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close_v2(db);
    }
    auto kept = (*store)->flow_of(RUN);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->flow, (cbor::Bytes{1, 2, 3}));
    EXPECT_EQ((*kept)->manifests, R"({"echo":[]})");
    EXPECT_FALSE((*store)->flow_of("run:nope")->has_value());

    auto rows = (*store)->runs(RUN);
    ASSERT_TRUE(rows.has_value() && rows->size() == 1);
    const StoredRun seen = rows->front();

    // A row read before a change (another lease, another owner) is not taken over.
    StoredRun other_lease = seen;
    other_lease.lease_ms += 1;
    StoredRun other_owner = seen;
    other_owner.owner.pid += 1;
    for (const StoredRun &stale : {other_lease, other_owner}) {
        auto taken = (*store)->take_over(stale, NEW, std::chrono::milliseconds(60'000));
        ASSERT_TRUE(taken.has_value()) << taken.error();
        EXPECT_FALSE(*taken);
    }
    EXPECT_EQ((*store)->runs(RUN)->front().owner, GONE);

    auto taken = (*store)->take_over(seen, NEW, std::chrono::milliseconds(60'000));
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_TRUE(*taken);
    const StoredRun now = (*store)->runs(RUN)->front();
    EXPECT_EQ(now.owner, NEW);
    EXPECT_GT(now.lease_ms, now.clock_ms);
    // The same row seen again loses: one of two processes taking the run over wins.
    auto again = (*store)->take_over(seen, GONE, std::chrono::milliseconds(60'000));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ((*store)->entries(RUN)->size(), 1u);

    // The new owner writes on in a log of its own, after what the first kept.
    StoreSink sink(*store, RUN);
    sink.go_on_after(*(*store)->entries(RUN));
    ASSERT_TRUE(sink.resumed("", "", NEW, {}).has_value());
    auto entries = (*store)->entries(RUN);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1].pos, 1u);
    EXPECT_EQ((*entries)[1].kind, EntryKind::Resume);
    // Its log head is the first entry's: the verifier finds the resume chained to it.
    const RunVerdict verdict = verify_stored_run(now, *entries, {}, std::nullopt);
    for (const std::string &fault : verdict.faults)
        EXPECT_EQ(fault.find("entry 1"), std::string::npos) << fault;
}

TEST(TakeOver, ARunWhoseLogIsStillHeldIsNotTakenOver) {
    test::ScratchDir dir("take-over");
    const std::string path = dir.path() + "/runs.db";
    auto writer = open_sqlite_store(path, true);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE((*writer)->begin_run(started(GONE)).has_value()); // its log held from here
    auto other = open_sqlite_store(path, true);
    ASSERT_TRUE(other.has_value()) << other.error();
    const StoredRun seen = (*other)->runs(RUN)->front();
    auto taken = (*other)->take_over(seen, NEW, std::chrono::milliseconds(60'000));
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_FALSE(*taken);
    EXPECT_EQ((*other)->runs(RUN)->front().owner, GONE);
}

// A process that cannot make the run's log, with no log of another there by the time it looks
// (that one's run may have ended, or lost the row to a third): the row tells whether the run
// was taken, a refusal, or not, an error naming the log.
TEST(TakeOver, AFailedLogIsARefusalOnceTheRowNamesAnotherOwner) {
    for (const bool taken_by_another : {true, false}) {
        SCOPED_TRACE(taken_by_another ? "taken by another" : "as seen");
        test::ScratchDir dir("take-over");
        const std::string path = dir.path() + "/runs.db";
        auto store = open_sqlite_store(path, true);
        ASSERT_TRUE(store.has_value()) << store.error();
        ASSERT_TRUE((*store)->begin_run(started(GONE)).has_value());
        // Its log is removed with its end, which is then taken back: the run was never ended.
        StoredRun ended = started(GONE);
        ended.ended_ms = 2;
        ended.outcome = "failed";
        ASSERT_TRUE((*store)->end_run(ended).has_value());
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "UPDATE runs SET ended_ms = NULL, outcome = NULL, lease_ms = 0",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const StoredRun seen = (*store)->runs(RUN)->front();
        if (taken_by_another)
            EXPECT_EQ(sqlite3_exec(db, "UPDATE runs SET owner_pid = 9", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        sqlite3_close_v2(db);
        // No log can be made: the logs' folder is a file now.
        const std::string folder = run_log_folder(path);
        std::filesystem::remove_all(folder);
        { std::ofstream(folder) << "not a folder"; }

        auto taken = (*store)->take_over(seen, NEW, std::chrono::milliseconds(60'000));
        if (taken_by_another) {
            ASSERT_TRUE(taken.has_value()) << taken.error();
            EXPECT_FALSE(*taken);
        } else {
            ASSERT_FALSE(taken.has_value());
            EXPECT_NE(taken.error().find("could not make the run's log"), std::string::npos)
                << taken.error();
        }
    }
}

} // namespace
} // namespace qm
