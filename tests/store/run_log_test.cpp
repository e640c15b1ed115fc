// tests/store/run_log_test.cpp: run logs read back whole, up to a torn or damaged frame, and
// found as orphans only once their writer is gone.
#include "store/run_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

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
                           (4 + entry(0).bytes.size()) + (4 + 32) + 4;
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

// The published check values of CRC-32C (RFC 3720, B.4), and the processor's instruction agreeing
// with the table on every length around its 8-byte steps.
TEST(RunLog, FrameChecksAreCrc32c) {
    const std::string digits = "123456789";
    const std::string zeros(32, '\0'), ones(32, '\xff');
    std::string rising(32, '\0');
    for (int i = 0; i < 32; ++i)
        rising[i] = static_cast<char>(i);
    for (auto *check : {&crc32c, &crc32c_bytewise}) {
        EXPECT_EQ(check(digits), 0xE3069283u);
        EXPECT_EQ(check(zeros), 0x8A9136AAu);
        EXPECT_EQ(check(ones), 0x62A8AB43u);
        EXPECT_EQ(check(rising), 0x46DD794Eu);
    }
    std::string mixed;
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(crc32c(mixed), crc32c_bytewise(mixed)) << i;
        mixed.push_back(static_cast<char>(i * 37 + 11));
    }
}

// A log a killed host left in the earlier frame form (its check the payload's BLAKE3 digest, cut
// to 8 bytes) is read whole, and up to a damaged frame.
TEST(RunLog, ReadsFramesOfTheEarlierForm) {
    std::string log;
    for (std::uint64_t pos = 0; pos < 3; ++pos) {
        std::string frame;
        append_frame(frame, entry(pos));
        const std::string payload = frame.substr(8, frame.size() - 8 - 4);
        const Digest check = Digest::of(payload);
        log += "QMLF" + frame.substr(4, 4) + payload +
               std::string(reinterpret_cast<const char *>(check.bytes().data()), 8);
    }
    const std::vector<LogFrame> frames = read_frames(log, true);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].pos, 2u);
    EXPECT_EQ(frames[2].detail, entry(2).detail);

    std::string damaged = log;
    damaged[damaged.size() - 60] ^= 1;
    EXPECT_EQ(read_frames(damaged, true).size(), 2u);
}

// A writer killed mid-run leaves its file longer than its frames (grown ahead, zeros past the
// last frame); the reader takes every frame and stops at the zeros.
TEST(RunLog, AKilledWritersLogIsReadUpToItsLastFrame) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    const std::string path = run_log_path(folder, RUN);
    EXPECT_EXIT(
        {
            auto log = RunLog::create(folder, RUN, false);
            for (std::uint64_t pos = 0; pos < 200; ++pos)
                if (!log || !(*log)->append(entry(pos)))
                    std::_Exit(3);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::vector<OrphanLog> orphans = orphan_run_logs(folder);
    ASSERT_EQ(orphans.size(), 1u);
    const RunLogContent content = read_run_log(orphans[0].fd);
    ASSERT_EQ(content.entries.size(), 200u);
    expect_same(content.entries[199], entry(199));
    std::string frames;
    for (std::uint64_t pos = 0; pos < 200; ++pos)
        append_frame(frames, entry(pos));
    EXPECT_GT(std::filesystem::file_size(path), frames.size());

    // A writer that closes its log cuts it back to its frames.
    const std::string other = "run:01JABCDEFGHJKMNPQRSTVWXYZ1";
    {
        auto log = RunLog::create(folder, other, false);
        ASSERT_TRUE(log.has_value()) << log.error();
        ASSERT_TRUE((*log)->write(frames).has_value());
    }
    EXPECT_EQ(std::filesystem::file_size(run_log_path(folder, other)), frames.size());
}

// A log grows in chunks within a mapping it outgrows in turn: frames written across many
// chunks and past the first mapping (64 MiB) read back whole, and closing cuts the file back to
// them.
TEST(RunLog, KeepsFramesAcrossItsGrowth) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    StoredEntry big = entry(1);
    std::string frames;
    {
        auto log = RunLog::create(folder, RUN, false);
        ASSERT_TRUE(log.has_value()) << log.error();
        for (std::uint64_t pos = 0; pos < 100; ++pos) {
            big.pos = pos;
            big.bytes =
                cbor::Bytes((std::size_t{1} << 20) - 3 * pos, static_cast<std::uint8_t>(pos));
            const std::size_t at = frames.size();
            append_frame(frames, big);
            ASSERT_TRUE((*log)->write(std::string_view(frames).substr(at)).has_value()) << pos;
            ASSERT_TRUE((*log)->append(entry(pos)).has_value()) << pos;
            append_frame(frames, entry(pos));
        }
        const RunLogContent content = read_run_log(folder, RUN);
        ASSERT_EQ(content.entries.size(), 200u);
        for (std::uint64_t pos = 0; pos < 100; ++pos) {
            big.pos = pos;
            big.bytes =
                cbor::Bytes((std::size_t{1} << 20) - 3 * pos, static_cast<std::uint8_t>(pos));
            expect_same(content.entries[2 * pos], big);
            expect_same(content.entries[2 * pos + 1], entry(pos));
        }
    }
    EXPECT_EQ(std::filesystem::file_size(run_log_path(folder, RUN)), frames.size());
}

// The files in `folder`, by name.
std::set<std::string> files_in(const std::string &folder) {
    std::set<std::string> out;
    for (const auto &item : std::filesystem::directory_iterator(folder))
        out.insert(item.path().filename().string());
    return out;
}

// Whether `name` is a spare log's.
bool is_spare(const std::string &name) {
    return name.ends_with(".spare");
}

// A removed log is kept for the next run as a spare, beside its store or another: the next run's
// log holds its own frames and none of the ended run's (a reader would take a whole frame left
// behind for one of the run's), up to the moment it is killed or closed.
TEST(RunLog, AnEndedRunsLogServesTheNextRunWithoutItsFrames) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    const std::string other = run_log_folder(dir.path() + "/other.db");
    std::string frames;
    for (std::uint64_t pos = 0; pos < 300; ++pos)
        append_frame(frames, entry(pos));
    for (const std::string &next : {folder, other}) {
        {
            auto ended = RunLog::create(folder, RUN, false);
            ASSERT_TRUE(ended.has_value()) << ended.error();
            ASSERT_TRUE((*ended)->write(frames).has_value());
            (*ended)->remove();
        }
        const std::set<std::string> left = files_in(folder);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(is_spare(*left.begin())) << *left.begin();
        EXPECT_TRUE(read_run_log(folder, RUN).entries.empty());

        const std::string run = "run:01JABCDEFGHJKMNPQRSTVWXYZ9";
        auto log = RunLog::create(next, run, false);
        ASSERT_TRUE(log.has_value()) << log.error();
        EXPECT_TRUE(read_run_log(next, run).entries.empty());
        for (std::uint64_t pos = 0; pos < 3; ++pos)
            ASSERT_TRUE((*log)->append(entry(1000 + pos)).has_value());
        const RunLogContent content = read_run_log(next, run);
        ASSERT_EQ(content.entries.size(), 3u);
        for (std::uint64_t pos = 0; pos < 3; ++pos)
            expect_same(content.entries[pos], entry(1000 + pos));
        EXPECT_FALSE(std::ranges::any_of(files_in(folder), is_spare));
        // Closed, it is cut back to its own frames.
        log->reset();
        std::string three;
        for (std::uint64_t pos = 0; pos < 3; ++pos)
            append_frame(three, entry(1000 + pos));
        EXPECT_EQ(std::filesystem::file_size(run_log_path(next, run)), three.size());
        std::filesystem::remove(run_log_path(next, run));
    }
}

// A spare whose process died (nobody holds it) is removed by the next search for logs nobody
// holds; one its process holds is left alone.
TEST(RunLog, ASpareItsProcessLeftIsRemoved) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    std::filesystem::create_directory(folder);
    const std::string left = folder + "/4000000-0.spare", held = folder + "/4000001-0.spare";
    std::ofstream(left) << std::string(4096, '\0');
    std::ofstream(held) << std::string(4096, '\0');
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(orphan_run_logs(folder).empty());
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(held));
    ::close(fd);
}

// A forked child never takes its parent's spares: both would write one file.
TEST(RunLog, AForkedChildLeavesItsParentsSparesAlone) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    {
        auto ended = RunLog::create(folder, RUN, false);
        ASSERT_TRUE(ended.has_value()) << ended.error();
        ASSERT_TRUE((*ended)->append(entry(0)).has_value());
        (*ended)->remove();
    }
    const std::set<std::string> spares = files_in(folder);
    ASSERT_EQ(spares.size(), 1u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto log = RunLog::create(folder, "run:01JABCDEFGHJKMNPQRSTVWXYZ8", false);
        const bool kept = std::filesystem::exists(folder + "/" + *spares.begin());
        ::_exit(log && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's spare is still its own.
    auto log = RunLog::create(folder, "run:01JABCDEFGHJKMNPQRSTVWXYZ7", false);
    ASSERT_TRUE(log.has_value()) << log.error();
    EXPECT_FALSE(std::filesystem::exists(folder + "/" + *spares.begin()));
}

// A log cut short under its writer (by anyone who can write the file) fails the writer's next
// frame with a reason, where a copy into the mapping past the file's end would have ended the
// process; a bus fault that is not a log's still ends it.
TEST(RunLog, ALogCutShortUnderItsWriterFailsItsNextFrame) {
    test::ScratchDir dir("run-log");
    const std::string folder = run_log_folder(dir.path() + "/runs.db");
    auto log = RunLog::create(folder, RUN, false);
    ASSERT_TRUE(log.has_value()) << log.error();
    ASSERT_TRUE((*log)->append(entry(0)).has_value());
    std::filesystem::resize_file(run_log_path(folder, RUN), 0);
    auto kept = (*log)->append(entry(1));
    ASSERT_FALSE(kept.has_value());
    EXPECT_NE(kept.error().find("cut short"), std::string::npos) << kept.error();
    EXPECT_FALSE((*log)->append(entry(2)).has_value());

#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the handler a fault that is not a log's goes on to is the
    // sanitizer's, which reports it and exits.
    EXPECT_EXIT(
        ::raise(SIGBUS), [](int status) { return status != 0; }, "");
#elif !defined(__SANITIZE_THREAD__) // ThreadSanitizer delivers signals in its own time
    EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), "");
#endif
}

} // namespace
} // namespace qm
