// tests/runtime/run_log_test.cpp: run logs read back whole, up to a torn or damaged frame, and
// found as orphans only once their writer is gone.
#include "runtime/run_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scratch.h"

namespace qm {
namespace {

const std::string RUN = "run:01JABCDEFGHJKMNPQRSTVWXYZ0";

StoredEntry entry(std::uint64_t pos) {
    StoredEntry e;
    e.pos = pos;
    e.kind = static_cast<EntryKind>(pos % 4); // every kind, from a record at 0
    if (e.kind == EntryKind::Record)
        e.seq = pos / 2;
    e.node = static_cast<std::uint32_t>(pos + 7);
    e.detail = R"({"to":"admitted"})";
    e.bytes = cbor::Bytes(100 + pos, static_cast<std::uint8_t>(pos));
    e.digest = cbor::Bytes(32, static_cast<std::uint8_t>(0xd0 + pos));
    return e;
}

void expect_same(const StoredEntry &a, const StoredEntry &b) {
    EXPECT_EQ(a.pos, b.pos);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.node, b.node);
    EXPECT_EQ(a.detail, b.detail);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.digest, b.digest);
}

// A log of four entries, one of each kind, and an output, written and closed (its writer gone).
std::string written_log(const std::string &folder) {
    auto log = RunLog::create(folder, RUN, false);
    EXPECT_TRUE(log.has_value()) << log.error();
    for (std::uint64_t pos = 0; pos < 4; ++pos)
        EXPECT_TRUE((*log)->append(entry(pos)).has_value());
    EXPECT_TRUE(
        (*log)->append(StoredCondensate{cbor::Bytes(32, 1), cbor::Bytes{0xa0}, "out"}).has_value());
    return run_log_path(folder, RUN);
}

TEST(RunLog, ReadsBackWhatWasAppended) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    written_log(folder);
    RunLogContent content = read_run_log(folder, RUN);
    ASSERT_EQ(content.entries.size(), 4u);
    for (std::uint64_t pos = 0; pos < 4; ++pos)
        expect_same(content.entries[pos], entry(pos));
    ASSERT_EQ(content.condensates.size(), 1u);
    EXPECT_EQ(content.condensates[0].text, "out");
    EXPECT_TRUE(read_run_log(folder, "run:01JABCDEFGHJKMNPQRSTVWXYZ9").entries.empty());
}

// Where a killed writer or a damaged disk leaves a log, the reader keeps what comes before.
TEST(RunLog, StopsAtATornOrDamagedFrame) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    const std::string path = written_log(folder);
    const auto size = std::filesystem::file_size(path);

    // The output's frame cut short: the four entries stay.
    std::filesystem::resize_file(path, size - 3);
    RunLogContent torn = read_run_log(folder, RUN);
    EXPECT_EQ(torn.entries.size(), 4u);
    EXPECT_TRUE(torn.condensates.empty());

    // One byte of the second entry's payload changed: its check fails, and nothing after it
    // is read.
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const auto first = 4 + 4 + (1 + 1 + 8 + 1 + 8 + 4) + (4 + entry(0).detail.size()) +
                           (4 + entry(0).bytes.size()) + (4 + 32) + 8;
        f.seekp(static_cast<std::streamoff>(first + 40));
        f.put('\x5a');
    }
    RunLogContent damaged = read_run_log(folder, RUN);
    ASSERT_EQ(damaged.entries.size(), 1u);
    expect_same(damaged.entries[0], entry(0));
}

TEST(RunLog, IsAnOrphanOnlyOnceItsWriterIsGone) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    {
        auto log = RunLog::create(folder, RUN, false);
        ASSERT_TRUE(log.has_value()) << log.error();
        ASSERT_TRUE((*log)->append(entry(0)).has_value());
        EXPECT_TRUE(orphan_run_logs(folder).empty());
        // Its name is taken while it lives.
        EXPECT_FALSE(RunLog::create(folder, RUN, false).has_value());
    }
    std::vector<OrphanLog> orphans = orphan_run_logs(folder);
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].run, RUN);
    EXPECT_EQ(read_run_log(orphans[0].fd).entries.size(), 1u);
    // Held by the one who found it, it is no one else's to take.
    EXPECT_TRUE(orphan_run_logs(folder).empty());
}

} // namespace
} // namespace qm
