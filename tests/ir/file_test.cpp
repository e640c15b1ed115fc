// tests/ir/file_test.cpp: `.qm` files on disk: what is refused before it is read, how much is
// read, and saves that leave the target whole when they fail.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ir/file.h"
#include "ir_fixtures.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

class FlowFile : public ::testing::Test {
protected:
    // The directory is named after the process and the test, so concurrent runs do not share one,
    // and it is cleared first in case an earlier run left it behind.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qm_file_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const char *name) const { return (dir_ / name).string(); }

    // A missing file yields an empty string, since the stream simply fails to open.
    static std::string contents(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const std::string &path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The names in the directory, sorted.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(FlowFile, SavesAndLoadsBack) {
    const Flow flow = test::rich_flow();
    // The write is expected to leave only the target in the directory, as the listing check below
    // confirms.
    ASSERT_TRUE(write_flow_file(flow, path("a.qm")));
    auto loaded = read_flow_file(path("a.qm"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, flow);
    const auto bytes = encode_container(flow).value();
    EXPECT_EQ(contents(path("a.qm")), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(listing(), std::vector<std::string>{"a.qm"});

    // Saving over an existing file replaces it whole and keeps its permission bits.
    ASSERT_EQ(::chmod(path("a.qm").c_str(), 0640), 0);
    ASSERT_TRUE(write_flow_file(test::reference_flow(), path("a.qm")));
    EXPECT_EQ(*read_flow_file(path("a.qm")), test::reference_flow());
    struct stat st;
    ASSERT_EQ(::stat(path("a.qm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.qm"});
}

TEST_F(FlowFile, ASaveThroughALinkReplacesTheFileItNames) {
    ASSERT_TRUE(write_flow_file(test::rich_flow(), path("real.qm")));
    // After a save through the link, the link must still be a link and the file it names must hold
    // the new flow.
    fs::create_symlink(path("real.qm"), path("link.qm"));
    ASSERT_TRUE(write_flow_file(test::reference_flow(), path("link.qm")));
    EXPECT_TRUE(fs::is_symlink(path("link.qm")));
    EXPECT_EQ(*read_flow_file(path("real.qm")), test::reference_flow());
}

TEST_F(FlowFile, RefusesWhatIsNotARegularFile) {
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/dev/zero", "could not read /dev/zero: not a regular file"},
        {dir_.string(), "could not read " + dir_.string() + ": Is a directory"},
        {path("missing.qm"),
         "could not read " + path("missing.qm") + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        auto loaded = read_flow_file(c.path);
        ASSERT_FALSE(loaded) << c.path;
        EXPECT_EQ(loaded.error().message(), c.message);
    }
    // A pipe with no writer is refused at once rather than waited on.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_flow_file(path("pipe")).error().message(),
              "could not read " + path("pipe") + ": not a regular file");

    EXPECT_EQ(write_flow_file(test::rich_flow(), "/dev/null").error().message(),
              "could not write /dev/null: not a regular file");
    EXPECT_EQ(write_flow_file(test::rich_flow(), dir_.string()).error().message(),
              "could not write " + dir_.string() + ": Is a directory");
    EXPECT_EQ(write_flow_file(test::rich_flow(), path("no/such.qm")).error().message(),
              "could not write " + path("no/such.qm") + ": No such file or directory");
    // None of the refused writes may leave a file behind; only the FIFO made above remains.
    EXPECT_EQ(listing(), std::vector<std::string>{"pipe"});
}

// The header is checked before the document is read, with the messages of the container codec.
TEST_F(FlowFile, ChecksTheHeaderFirst) {
    // A literal holding `\0` or `\x00` needs an explicit length, since a plain C string would stop
    // at the first zero byte.
    const struct {
        std::string_view bytes;
        std::string message;
    } cases[] = {
        {"", "truncated .qm file: a header needs 10 bytes, found 0"},
        {"QLLMARSH\x01", "truncated .qm file: a header needs 10 bytes, found 9"},
        {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12),
         "not a .qm file: expected it to start with \"QLLMARSH\", found "
         "\"\\0\\0\\0\\0\\0\\0\\0\\0\""},
        {"QLLMARSH\x02", "truncated .qm file: a header needs 10 bytes, found 9"},
        {std::string_view("QLLMARSH\x02\x00", 10),
         "this .qm file uses container format version 2, but this build reads version 1; "
         "upgrade quillmarsh to read it"},
    };
    for (const auto &c : cases) {
        put(path("f.qm"), c.bytes);
        auto loaded = read_flow_file(path("f.qm"));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message(), c.message);
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        // The file reader must give the same structured error as decoding the same bytes in
        // memory.
        EXPECT_EQ(loaded.error(), decode_container(bytes).error());
    }
}

// Writes fail past a file-size limit, as on a full disk: the target stays as it was and no
// partial file is left behind.
class FullDisk {
public:
    // Lowers the soft file-size limit to 64 bytes so writes past it fail with EFBIG; SIGXFSZ is
    // ignored first, since by default it kills the process.
    FullDisk() {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit and the signal handler, so later tests in the same process are
    // unaffected.
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit old_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(FlowFile, AFailedSaveLosesNothing) {
    const Flow old_flow = test::reference_flow();
    ASSERT_TRUE(write_flow_file(old_flow, path("a.qm")));
    const std::string before = contents(path("a.qm"));
    // Only a flow larger than the 64-byte limit makes the saves inside the block fail.
    ASSERT_GT(encode_container(test::rich_flow()).value().size(), 64u);
    {
        FullDisk full;
        // Both an overwrite and a new file are tried, to check that neither leaves partial output.
        auto replaced = write_flow_file(test::rich_flow(), path("a.qm"));
        auto created = write_flow_file(test::rich_flow(), path("new.qm"));
        ASSERT_FALSE(replaced);
        ASSERT_FALSE(created);
        EXPECT_EQ(replaced.error().message(),
                  "could not write " + path("a.qm") + ": " + std::strerror(EFBIG));
    }
    // The old file's bytes are unchanged and still load, and no temporary or new file remains.
    EXPECT_EQ(contents(path("a.qm")), before);
    EXPECT_EQ(*read_flow_file(path("a.qm")), old_flow);
    EXPECT_EQ(listing(), std::vector<std::string>{"a.qm"});
}

} // namespace
} // namespace qm
