// tests/store/run_list_test.cpp: the run list read a page at a time from a SQLite store: every
// filter and status, walked by cursor and by offset, against the whole list filtered here and
// against a store without a query of its own; the indexes a store gains; and the fingerprint a
// verdict is kept with.
#include "store/run_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "store/sqlite_store.h"
#include "store/store_sql.h"
#include "tests/support/scratch.h"

namespace qm {
namespace {

// The counter is zero-padded to five digits, so text order matches number order: run_id(7) ends in
// 00007 and sorts before run_id(12), which ends in 00012. The sort in expected_runs relies on this
// to break ties.
std::string run_id(int i) {
    // ULID text: 26 characters; the counter in the last ones keeps them apart and ordered.
    return fmt::format("run:01JABCDEFGHJKMNPQRS{:05d}", i);
}

// Run `i` of the fixture: four flows, a start shared by every third pair (ties broken by id),
// finished (succeeded or failed), going on (a lease that runs) or abandoned (one that lapsed).
StoredRun run_of(int i) {
    // Only the fields the store needs to begin a run are set here. The end fields are filled in
    // SetUpTestSuite for runs whose fate is finished.
    StoredRun run;
    run.run = run_id(i);
    run.flow = fmt::format("flow_{}", i % 4);
    run.flow_digest = std::string(64, 'a');
    run.nodes = "[]";
    // Runs 2k and 2k+1 share the start 1000 + 10k. For example, runs 4 and 5 both start at 1020,
    // so ordering among them falls to the run id.
    run.started_ms = 1'000 + (i / 2) * 10;
    run.owner = {"another-host", 1, ""};
    return run;
}

// Going and Abandoned differ only in the lease set in SetUpTestSuite. Neither is ever ended.
enum class Fate { Succeeded, Failed, Going, Abandoned };
// The tests are checked in order, so an earlier one wins. Run 3 is Going although 3 % 3 == 0, run
// 16 is Abandoned (16 % 11 == 5), and run 6 is Failed.
Fate fate_of(int i) {
    return i % 7 == 3    ? Fate::Going
           : i % 11 == 5 ? Fate::Abandoned
           : i % 3 == 0  ? Fate::Failed
                         : Fate::Succeeded;
}

// Enough runs that every filter in RunListFilters matches at least one run. The ASSERT_FALSE on an
// empty expectation enforces this.
constexpr int RUNS = 140;

// The store's whole list, through a store that forwards `runs` only: runs_page then filters it
// here, the reference the store's own queries are held to.
class ListOnly final : public LedgerStore {
public:
    // Reads pass through to the inner store. The write methods below report success and touch
    // nothing.
    explicit ListOnly(std::shared_ptr<LedgerStore> inner) : inner_(std::move(inner)) {}
    std::string where() const override { return inner_->where(); }
    expected<void, std::string> begin_run(const StoredRun &) override { return {}; }
    expected<void, std::string> append(const std::string &, StoredEntry) override { return {}; }
    expected<void, std::string> keep_condensate(const std::string &,
                                                const StoredCondensate &) override {
        return {};
    }
    expected<void, std::string> end_run(const StoredRun &) override { return {}; }
    expected<void, std::string> renew(std::span<const std::string>, const RunOwner &,
                                      std::chrono::milliseconds) override {
        return {};
    }
    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) override {
        return inner_->runs(only);
    }
    expected<std::vector<StoredEntry>, std::string> entries(const std::string &run) override {
        return inner_->entries(run);
    }
    expected<std::vector<StoredCondensate>, std::string>
    condensates(const std::string &run) override {
        return inner_->condensates(run);
    }

private:
    std::shared_ptr<LedgerStore> inner_;
};

class RunListTest : public ::testing::Test {
protected:
    // Builds one database shared by every test of the suite. dir_ is heap-held because it is
    // static, and it is deleted in TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new test::ScratchDir("run-list");
        path_ = dir_->path() + "/runs.db";
        // true opens the store to write, as the index test below shows.
        auto store = open_sqlite_store(path_, true);
        ASSERT_TRUE(store.has_value()) << store.error();
        for (int i = 0; i < RUNS; ++i) {
            StoredRun run = run_of(i);
            ASSERT_TRUE((*store)->begin_run(run).has_value());
            const Fate fate = fate_of(i);
            // Going and abandoned runs are begun but never ended, so they keep no end time or
            // outcome.
            if (fate == Fate::Going || fate == Fate::Abandoned)
                continue;
            run.ended_ms = run.started_ms + 5;
            run.outcome = fate == Fate::Failed ? "failed" : "succeeded";
            run.spent = "{}";
            run.output = "[]";
            ASSERT_TRUE((*store)->end_run(run).has_value());
        }
        // Releases the store before a raw connection rewrites the same file's leases.
        store->reset();
        // The going runs' leases run for an hour, the abandoned ones' lapsed an hour ago.
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        for (int i = 0; i < RUNS; ++i) {
            const Fate fate = fate_of(i);
            if (fate != Fate::Going && fate != Fate::Abandoned)
                continue;
            // julianday('now') minus 2440587.5 gives days since the Unix epoch, and times 86400000
            // gives now in milliseconds. Adding or subtracting 3600000 puts the lease one hour
            // ahead or one hour behind.
            const std::string sql = fmt::format(
                "UPDATE runs SET lease_ms = CAST((julianday('now') - 2440587.5) * 86400000 AS "
                "INTEGER) {} 3600000 WHERE run = '{}'",
                fate == Fate::Going ? "+" : "-", run_id(i));
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(db);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // false opens the store only to read. A failure is recorded, but the empty pointer is still
    // dereferenced.
    static std::shared_ptr<LedgerStore> reader() {
        auto store = open_sqlite_store(path_, false);
        EXPECT_TRUE(store.has_value()) << store.error();
        return *store;
    }
    static inline test::ScratchDir *dir_ = nullptr;
    static inline std::string path_;
};

// The runs `query` lists, judged here from the whole list: its filters, newest first.
std::vector<std::string> expected_runs(LedgerStore &store, const RunQuery &query) {
    // The reference list is built from the unfiltered rows with the same three filters, an unset
    // filter passing every run.
    auto all = store.runs(std::nullopt);
    EXPECT_TRUE(all.has_value());
    std::vector<StoredRun> chosen;
    for (const StoredRun &run : *all)
        if ((!query.flow || run.flow == *query.flow) &&
            (!query.outcome || run.outcome == *query.outcome) &&
            (!query.status || run_status(run) == *query.status))
            chosen.push_back(run);
    // Newest first, the larger id first on equal starts. Run 5 comes before run 4, both starting
    // at 1020.
    std::sort(chosen.begin(), chosen.end(), [](const StoredRun &a, const StoredRun &b) {
        return std::tie(a.started_ms, a.run) > std::tie(b.started_ms, b.run);
    });
    std::vector<std::string> out;
    for (const StoredRun &run : chosen)
        out.push_back(run.run);
    return out;
}

// Every run `query` lists, a page at a time: by cursor, or by offset; checks each page's total.
std::vector<std::string> walk(LedgerStore &store, RunQuery query, bool by_cursor,
                              std::uint64_t total) {
    std::vector<std::string> out;
    // The cap of 1000 pages ends a walk whose pages never report that they are the last.
    for (int pages = 0; pages < 1000; ++pages) {
        auto page = runs_page(store, query);
        EXPECT_TRUE(page.has_value()) << page.error();
        if (!page)
            break;
        EXPECT_EQ(page->total, std::optional(total));
        EXPECT_LE(page->runs.size(), query.limit);
        for (const StoredRun &run : page->runs)
            out.push_back(run.run);
        // A page offers a cursor exactly when it says more runs follow.
        EXPECT_EQ(page->more, page->next.has_value());
        // more must stay true exactly until every counted run has been collected. With 140 runs
        // and limit 7, that is through page 19, with page 20 the last.
        EXPECT_EQ(page->more, out.size() < total) << "at " << out.size();
        if (!page->more)
            break;
        // The two walks reach the same runs: one resumes after the last page's cursor, the other
        // skips a page's worth.
        if (by_cursor)
            query.after = page->next;
        else
            query.offset += query.limit;
    }
    return out;
}

// Each unset member is no filter.
struct Filters {
    std::optional<std::string> flow;
    std::optional<std::string> outcome;
    std::optional<RunStatus> status;
};

class RunListFilters : public RunListTest, public ::testing::WithParamInterface<Filters> {};

TEST_P(RunListFilters, EveryPageHoldsTheMatchingRunsNewestFirst) {
    auto sql = reader();
    ListOnly plain(sql);
    // RunQuery's leading members are flow, outcome and status in that order.
    RunQuery query{GetParam().flow, GetParam().outcome, GetParam().status};
    const auto want = expected_runs(*sql, query);
    ASSERT_FALSE(want.empty()) << "the fixture holds runs for every case";
    // Limit 7 forces many small pages; limit 50 gives few, with a short last page.
    for (std::uint64_t limit : {7u, 50u}) {
        query.limit = limit;
        for (bool by_cursor : {true, false}) {
            SCOPED_TRACE(fmt::format("limit {} by {}", limit, by_cursor ? "cursor" : "offset"));
            EXPECT_EQ(walk(*sql, query, by_cursor, want.size()), want);
            // The store that only forwards the list must page to the same runs as the SQLite
            // store.
            EXPECT_EQ(walk(plain, query, by_cursor, want.size()), want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunListFilters,
    ::testing::Values(Filters{}, Filters{"flow_1", std::nullopt, std::nullopt},
                      Filters{std::nullopt, "failed", std::nullopt},
                      Filters{"flow_2", "succeeded", std::nullopt},
                      Filters{std::nullopt, std::nullopt, RunStatus::Finished},
                      Filters{std::nullopt, std::nullopt, RunStatus::Unfinished},
                      Filters{std::nullopt, std::nullopt, RunStatus::Abandoned},
                      Filters{"flow_3", std::nullopt, RunStatus::Unfinished},
                      Filters{"flow_0", "failed", RunStatus::Finished}),
    [](const ::testing::TestParamInfo<Filters> &info) {
        // The test's name is built from the filters, such as flow_3_any_unfinished, with any for
        // each unset filter.
        const Filters &f = info.param;
        std::string name = f.flow.value_or("any") + "_" + f.outcome.value_or("any") + "_" +
                           (f.status ? std::string(run_status_text(*f.status)) : "any");
        return name;
    });

TEST_F(RunListTest, NoRunMatchesAndFlowsAreListedOnce) {
    auto sql = reader();
    // None of the three match: there is no such flow, only ended runs have an outcome so
    // succeeded-and-unfinished is empty, and the fixture holds no waiting run.
    for (RunQuery query :
         {RunQuery{"no_such_flow"}, RunQuery{std::nullopt, "succeeded", RunStatus::Unfinished},
          RunQuery{std::nullopt, std::nullopt, RunStatus::Waiting}}) {
        auto page = runs_page(*sql, query);
        ASSERT_TRUE(page.has_value()) << page.error();
        EXPECT_TRUE(page->runs.empty());
        EXPECT_FALSE(page->more);
        EXPECT_EQ(page->total, std::optional<std::uint64_t>(0));
    }
    auto flows = run_flows(*sql);
    ASSERT_TRUE(flows.has_value()) << flows.error();
    // Each of the four flows appears once, in name order, though 35 runs share each.
    EXPECT_EQ(*flows, (std::vector<std::string>{"flow_0", "flow_1", "flow_2", "flow_3"}));
}

TEST(RunCursor, ReadsBackWhatItWritesAndRefusesAnythingElse) {
    // A cursor must survive a trip through its text form unchanged.
    const RunCursor cursor{1734300000123, "run:01JABCDEFGHJKMNPQRS00001"};
    EXPECT_EQ(run_cursor_of(run_cursor_text(cursor)), std::optional(cursor));
    // These cover an empty string, a missing time, a missing id, a non-digit time, a malformed id,
    // a space inside the time, and a time too long for 64 bits.
    for (std::string_view bad : {"", ".run:01", "12", "12.", "x1.run:01", "12.notarun", "1 2.run:1",
                                 "99999999999999999999999.run:1"})
        EXPECT_FALSE(run_cursor_of(bad).has_value()) << bad;
    for (std::string_view name : {"finished", "unfinished", "abandoned", "waiting"})
        EXPECT_EQ(run_status_text(*run_status_of(name)), name);
    // Status names match only in lower case.
    EXPECT_FALSE(run_status_of("Finished").has_value());
}

// A store made before the run list's indexes gains them when an engine opens it to write, and a
// reader finds the first page through them, not by sorting the whole table.
TEST_F(RunListTest, AStoreWithoutTheIndexesGainsThemWhenOpenedToWrite) {
    // A store of its own, so the shared fixture keeps its indexes.
    test::ScratchDir dir("run-list-old");
    const std::string path = dir.path() + "/old.db";
    // The store as an engine made it before the indexes: its tables and version only.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The schema tables and a version row only, with no run-list indexes.
    const std::string made =
        ledger_schema_sql(SqlDialect::Sqlite) +
        fmt::format("INSERT INTO quillmarsh_schema (version) VALUES ({});", LEDGER_SCHEMA_VERSION);
    ASSERT_EQ(sqlite3_exec(db, made.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Counts indexes named runs_ followed by anything. The escaped underscore is literal, not
    // LIKE's one-character wildcard.
    const auto indexes = [&] {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                           "LIKE 'runs\\_%' ESCAPE '\\'",
                           -1, &s, nullptr);
        sqlite3_step(s);
        const int n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    };
    ASSERT_EQ(indexes(), 0);
    {
        auto read = open_sqlite_store(path, false);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(indexes(), 0) << "a reader changes nothing";
    }
    {
        auto written = open_sqlite_store(path, true);
        ASSERT_TRUE(written.has_value()) << written.error();
    }
    // Opening to write added exactly four indexes.
    EXPECT_EQ(indexes(), 4);
    sqlite3_close(db);
    // Each page's query walks an index in the list's order.
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    RunSelect select;
    select.limit = 51;
    // Filter 0 is none, 1 a flow, 2 an outcome, and 3 only unended runs.
    for (int filter = 0; filter < 4; ++filter) {
        RunSelect each = select;
        if (filter == 1)
            each.flow = "flow_1";
        if (filter == 2)
            each.outcome = "failed";
        if (filter == 3)
            each.ended = false;
        // With a cursor set, the resume condition is part of each planned query.
        each.after = RunCursor{2000, run_id(5)};
        std::string plan;
        sqlite3_stmt *s = nullptr;
        const std::string sql =
            "EXPLAIN QUERY PLAN " + run_select_sql(SqlDialect::Sqlite, each, false);
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(s) == SQLITE_ROW)
            plan += std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 3))) + "; ";
        sqlite3_finalize(s);
        // A TEMP B-TREE in the plan would mean the rows are sorted apart from any index.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << sql << "\n" << plan;
    }
    sqlite3_close(db);
}

TEST(RunFingerprint, ChangesWithWhatTheVerifierReadsAndNothingElse) {
    StoredRun run = run_of(1);
    run.ended_ms = 9;
    run.outcome = "succeeded";
    StoredEntry entry;
    entry.pos = 0;
    entry.seq = 0;
    entry.detail = "{}";
    entry.bytes = cbor::Bytes{1, 2, 3};
    entry.digest = cbor::Bytes(32, 7);
    std::vector<StoredEntry> entries{entry};
    std::vector<StoredCondensate> outputs{{cbor::Bytes(32, 1), cbor::Bytes{4}, "text"}};
    const Digest base = run_fingerprint(run, entries, outputs);

    // A renewed lease changes only lease, clock and owner, and none of these may move the
    // fingerprint.
    StoredRun leased = run;
    leased.lease_ms += 60'000;
    leased.clock_ms += 1;
    leased.owner.pid += 1;
    EXPECT_EQ(run_fingerprint(leased, entries, outputs), base) << "a lease renewed";

    // Each change is applied to copies, so the base run, entries and outputs stay as
    // fingerprinted.
    const auto changed = [&](auto change) {
        StoredRun r = run;
        auto e = entries;
        auto o = outputs;
        change(r, e, o);
        return run_fingerprint(r, e, o) != base;
    };
    EXPECT_TRUE(changed([](auto &, auto &e, auto &) { e[0].bytes.push_back(0); }));
    EXPECT_TRUE(changed([](auto &, auto &e, auto &) { e[0].digest[5] ^= 1; }));
    EXPECT_TRUE(changed([](auto &, auto &e, auto &) { e[0].detail = "{ }"; }));
    EXPECT_TRUE(changed([](auto &, auto &e, auto &) { e[0].seq.reset(); }));
    EXPECT_TRUE(changed([](auto &, auto &e, auto &) { e[0].kind = EntryKind::Note; }));
    EXPECT_TRUE(changed([](auto &, auto &e, auto &) { e.push_back(e[0]); }));
    EXPECT_TRUE(changed([](auto &, auto &, auto &o) { o[0].text += "!"; }));
    EXPECT_TRUE(changed([](auto &, auto &, auto &o) { o.clear(); }));
    EXPECT_TRUE(changed([](auto &r, auto &, auto &) { r.outcome = "failed"; }));
    EXPECT_TRUE(changed([](auto &r, auto &, auto &) { r.ended_ms = 10; }));
    EXPECT_TRUE(changed([](auto &r, auto &, auto &) { r.failure = ""; }));
    EXPECT_TRUE(changed([](auto &r, auto &, auto &) { r.nodes = "[ ]"; }));
    // Fields that run into each other are kept apart.
    EXPECT_TRUE(changed([](auto &r, auto &, auto &) {
        r.flow += "a";
        r.flow_digest.pop_back();
    }));
}

} // namespace
} // namespace qm
