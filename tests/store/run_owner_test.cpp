// tests/store/run_owner_test.cpp: a run's lease in a SQLite store: renewed for its owner only,
// while it is unfinished, and ended with the run; this process as an owner.
#include "store/run_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/sqlite_store.h"
#include "tests/support/scratch.h"

namespace qm {
namespace {

const std::string RUN = "run:01JABCDEFGHJKMNPQRSTVWXYZ2";

StoredRun begun() {
    StoredRun run;
    run.run = RUN;
    run.flow = "leased";
    run.flow_digest = std::string(64, 'b');
    run.nodes = "[]";
    run.started_ms = 1;
    run.owner = this_process_owner();
    return run;
}

StoredRun read(LedgerStore &store) {
    auto runs = store.runs(RUN);
    EXPECT_TRUE(runs.has_value() && runs->size() == 1);
    return runs && runs->size() == 1 ? runs->front() : StoredRun{};
}

TEST(RunOwner, ThisProcessIsItsOwnAliveOwner) {
    const RunOwner &me = this_process_owner();
    EXPECT_EQ(me.pid, ::getpid());
    EXPECT_FALSE(me.host.empty());
    ASSERT_NE(me.start.find('@'), std::string::npos) << me.start;
    EXPECT_EQ(owner_state(me), OwnerState::Alive);
}

TEST(RunOwner, ALeaseIsRenewedForItsOwnerOnlyAndEndsWithTheRun) {
    test::ScratchDir dir("run-owner");
    auto store = open_sqlite_store(dir.path() + "/runs.db", true);
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE((*store)->begin_run(begun()).has_value());
    const StoredRun first = read(**store);
    EXPECT_EQ(first.owner, this_process_owner());
    EXPECT_GT(first.lease_ms, first.clock_ms);
    EXPECT_EQ(run_status(first), RunStatus::Unfinished);

    const std::string runs[] = {RUN};
    const std::chrono::milliseconds hour(3'600'000);
    // Another process (or one that took the run over) renews nothing of it.
    RunOwner other = this_process_owner();
    other.pid += 1;
    ASSERT_TRUE((*store)->renew(runs, other, hour).has_value());
    EXPECT_EQ(read(**store).lease_ms, first.lease_ms);
    other = this_process_owner();
    other.start = "1@" + other.start.substr(other.start.find('@') + 1);
    ASSERT_TRUE((*store)->renew(runs, other, hour).has_value());
    EXPECT_EQ(read(**store).lease_ms, first.lease_ms);

    ASSERT_TRUE((*store)->renew(runs, this_process_owner(), hour).has_value());
    EXPECT_GT(read(**store).lease_ms, first.lease_ms + hour.count() / 2);

    StoredRun end = begun();
    end.ended_ms = 5;
    end.outcome = "succeeded";
    ASSERT_TRUE((*store)->end_run(end).has_value());
    const StoredRun ended = read(**store);
    EXPECT_LE(ended.lease_ms, ended.clock_ms); // ended with the run, by the store's clock
    // An ended run's lease is not renewed again.
    ASSERT_TRUE((*store)->renew(runs, this_process_owner(), hour).has_value());
    const StoredRun last = read(**store);
    EXPECT_EQ(last.lease_ms, ended.lease_ms);
    EXPECT_EQ(run_status(last), RunStatus::Finished);
}

} // namespace
} // namespace qm
