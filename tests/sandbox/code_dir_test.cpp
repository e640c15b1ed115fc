// tests/sandbox/code_dir_test.cpp: opening with no link followed at any component, reading a
// working directory's code (what is kept, what is not, the limits) and its sealed pack.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox/code_dir.h"
#include "sandbox/nofollow.h"
#include "tests/support/scratch.h"

namespace {

using namespace qm::sandbox;
namespace fs = std::filesystem;

// ---- open_no_follow ----

struct WalkCase {
    const char *name;
    const char *path; // under the scratch directory
    int flags;
    int error;      // 0 when it opens
    const char *at; // where the walk stopped, under the scratch directory
};

class NoFollow : public ::testing::TestWithParam<WalkCase> {};

// dir/sub/file.txt, a link to dir at the top and one inside dir.
TEST_P(NoFollow, OpensOnlyWhatNoLinkLeadsTo) {
    const WalkCase &c = GetParam();
    qm::test::ScratchDir scratch("qm-nofollow");
    const std::string root = scratch.path();
    fs::create_directories(root + "/dir/sub");
    std::ofstream(root + "/dir/sub/file.txt") << "x";
    fs::create_directory_symlink(root + "/dir", root + "/link");
    fs::create_directory_symlink(root + "/dir/sub", root + "/dir/inner");
    auto opened = open_no_follow(root + c.path, c.flags);
    if (c.error == 0) {
        ASSERT_TRUE(opened) << opened.error().message();
        std::string want = root + c.path;
        while (want.ends_with('/'))
            want.pop_back();
        EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(opened->get())), want);
        return;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error, c.error);
    EXPECT_EQ(opened.error().at, root + c.at);
    if (c.error == ELOOP)
        EXPECT_EQ(opened.error().message(), root + c.at + " is a symbolic link");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoFollow,
    ::testing::Values(
        WalkCase{"Directory", "/dir/sub", O_PATH | O_DIRECTORY, 0, ""},
        WalkCase{"File", "/dir/sub/file.txt", O_PATH, 0, ""},
        WalkCase{"FileForReading", "/dir/sub/file.txt", O_RDONLY, 0, ""},
        WalkCase{"TrailingSlash", "/dir/sub/", O_PATH | O_DIRECTORY, 0, ""},
        WalkCase{"LinkLast", "/link", O_PATH, ELOOP, "/link"},
        WalkCase{"LinkLastForReading", "/dir/inner", O_RDONLY | O_DIRECTORY, ELOOP, "/dir/inner"},
        WalkCase{"LinkFirst", "/link/sub/file.txt", O_PATH, ELOOP, "/link"},
        WalkCase{"LinkBetween", "/dir/inner/file.txt", O_PATH, ELOOP, "/dir/inner"},
        WalkCase{"DotDot", "/dir/../dir/sub", O_PATH, EINVAL, "/dir/.."},
        WalkCase{"Missing", "/dir/none/file.txt", O_PATH, ENOENT, "/dir/none"},
        WalkCase{"FileAsDirectory", "/dir/sub/file.txt/x", O_PATH, ENOTDIR, "/dir/sub/file.txt"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NoFollow, NeedsAnAbsolutePath) {
    auto opened = open_no_follow("relative/path", O_PATH);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error, EINVAL);
}

TEST(PathWithin, ComparesWholeComponents) {
    EXPECT_TRUE(path_within("/a/b", "/a"));
    EXPECT_TRUE(path_within("/a", "/a"));
    EXPECT_TRUE(path_within("/a/b", "/a/"));
    EXPECT_TRUE(path_within("/a", "/"));
    EXPECT_FALSE(path_within("/ab", "/a"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
}

// ---- read_code_dir and the pack ----

std::vector<std::pair<std::string, CodeKind>> kinds(const CodeDir &code) {
    std::vector<std::pair<std::string, CodeKind>> out;
    for (const auto &entry : code.entries)
        out.emplace_back(entry.name, entry.kind);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CodeDir, KeepsTheCodeAndNothingElseWithoutFollowingALink) {
    qm::test::ScratchDir scratch("qm-code");
    const std::string dir = scratch.path();
    std::ofstream(dir + "/mod.py") << "VALUE = 1\n";
    std::ofstream(dir + "/ext.cpython-311-x86_64-linux-gnu.so") << "ELF";
    std::ofstream(dir + "/notes.txt") << "not code";
    std::ofstream(dir + "/.env") << "SECRET=1";
    fs::create_directories(dir + "/pkg");
    std::ofstream(dir + "/pkg/__init__.py") << "";
    fs::create_directories(dir + "/__pycache__");
    fs::create_directories(dir + "/data"); // no __init__.py: not a package
    fs::create_directories(dir + "/fake");
    fs::create_symlink("/etc/hostname", dir + "/fake/__init__.py"); // not a regular file
    fs::create_symlink("/etc", dir + "/linked.py");
    fs::create_directory_symlink("/etc", dir + "/linkpkg");
    fs::create_symlink("/etc/passwd", dir + "/passwd.txt");
    ASSERT_EQ(::mkfifo((dir + "/pipe.py").c_str(), 0600), 0); // never read, never waited on
    ::chmod((dir + "/mod.py").c_str(), 0640);

    auto code = read_code_dir(dir);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->dir, dir);
    EXPECT_EQ(kinds(*code), (std::vector<std::pair<std::string, CodeKind>>{
                                {"__pycache__", CodeKind::Package},
                                {"ext.cpython-311-x86_64-linux-gnu.so", CodeKind::Module},
                                {"linked.py", CodeKind::Link},
                                {"linkpkg", CodeKind::Link},
                                {"mod.py", CodeKind::Module},
                                {"pkg", CodeKind::Package}}));
    struct stat st;
    ASSERT_EQ(::stat((dir + "/mod.py").c_str(), &st), 0);
    for (const auto &entry : code->entries) {
        if (entry.name == "mod.py") {
            EXPECT_EQ(entry.data, "VALUE = 1\n");
            EXPECT_EQ(entry.mode, 0640u);
            EXPECT_EQ(entry.mtime_sec, st.st_mtim.tv_sec);
            EXPECT_EQ(entry.mtime_nsec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        }
        if (entry.name == "linked.py")
            EXPECT_EQ(entry.data, "/etc");
    }
}

TEST(CodeDir, ADirectoryReachedThroughALinkOrMissingHoldsNoCode) {
    qm::test::ScratchDir scratch("qm-code");
    fs::create_directories(scratch.path() + "/real");
    std::ofstream(scratch.path() + "/real/mod.py") << "";
    fs::create_directory_symlink(scratch.path() + "/real", scratch.path() + "/link");
    for (const char *dir : {"/link", "/missing"}) {
        auto code = read_code_dir(scratch.path() + dir);
        ASSERT_TRUE(code) << code.error();
        EXPECT_TRUE(code->entries.empty()) << dir;
    }
}

TEST(CodeDir, NamesTheLimitItReaches) {
    qm::test::ScratchDir scratch("qm-code");
    const std::string packages = scratch.path() + "/packages";
    for (std::size_t i = 0; i <= MAX_CODE_PACKAGES; ++i) {
        fs::create_directories(packages + "/p" + std::to_string(i));
        std::ofstream(packages + "/p" + std::to_string(i) + "/__init__.py") << "";
    }
    auto many = read_code_dir(packages);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "the working directory " + packages +
                                " holds more than 512 packages, the most a child's view binds "
                                "from it");

    const std::string large = scratch.path() + "/large";
    fs::create_directories(large);
    std::ofstream(large + "/big.py").close();
    fs::resize_file(large + "/big.py", MAX_CODE_BYTES + 1); // sparse
    auto big = read_code_dir(large);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "the modules directly in the working directory " + large +
                               " hold more than 64 MiB, the most a child's view copies from it; "
                               "put large modules in a package");
}

TEST(CodePack, CarriesEveryEntryAndCannotBeChanged) {
    CodeDir code{
        "/work/project",
        {{CodeKind::Module, "a.py", std::string("x = 1\n\0bytes", 13), 0644, 1700000000, 123456789},
         {CodeKind::Package, "pkg", "", 0, 0, 0},
         {CodeKind::Link, "b.py", "/elsewhere/b.py", 0, 0, 0}}};
    auto fd = pack_code_dir(code);
    ASSERT_TRUE(fd) << fd.error();
    auto pack = CodePack::map(fd->get());
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(pack->dir(), code.dir);
    CodeDir back{std::string(pack->dir()), {}};
    for (const auto &entry : pack->entries())
        back.entries.push_back({entry.kind, std::string(entry.name), std::string(entry.data),
                                entry.mode, entry.mtime_sec, entry.mtime_nsec});
    EXPECT_EQ(back, code);
    // Sealed: neither written nor grown.
    EXPECT_EQ(::pwrite(fd->get(), "y", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::ftruncate(fd->get(), 1 << 20), -1);
}

TEST(CodePack, RefusesWhatIsNotAWholePack) {
    CodeDir code{"/w", {{CodeKind::Module, "a.py", "x", 0644, 0, 0}}};
    std::string bytes;
    {
        auto fd = pack_code_dir(code);
        ASSERT_TRUE(fd);
        bytes.resize(static_cast<std::size_t>(::lseek(fd->get(), 0, SEEK_END)));
        ASSERT_EQ(::pread(fd->get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    const auto map_of = [](const std::string &contents) {
        qm::sandbox::Fd fd(::memfd_create("pack", MFD_CLOEXEC));
        EXPECT_EQ(::write(fd.get(), contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        return CodePack::map(fd.get());
    };
    EXPECT_TRUE(map_of(bytes));
    std::string bad_name = bytes;
    bad_name[bad_name.find("a.py")] = '/';
    std::string bad_kind = bytes;
    bad_kind[bytes.find("a.py") - 21] = 'z'; // the entry's kind, before its mode, time and name
    for (const std::string &broken :
         {bytes.substr(0, bytes.size() - 1), bytes + "x", std::string("QMCODE02") + bytes.substr(8),
          bad_name, bad_kind, std::string("x")}) {
        auto pack = map_of(broken);
        ASSERT_FALSE(pack);
        EXPECT_EQ(pack.error(), "the pack of the working directory's code is malformed");
    }
    EXPECT_EQ(map_of("").error(), "the pack of the working directory's code is not there");
}

} // namespace
