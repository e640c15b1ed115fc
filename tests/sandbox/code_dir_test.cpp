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
    // Suffix of the gtest name, returned by the instantiation's name generator, so each must be
    // unique and made only of letters, digits and underscores.
    const char *name;
    const char *path; // under the scratch directory
    // Passed unchanged to open_no_follow; the O_RDONLY cases show a link is refused the same way
    // when the final open is for reading, not only with O_PATH.
    int flags;
    int error;      // 0 when it opens
    // Compared with the error's stopping path once the scratch root is prefixed, so it names the
    // first component that failed, e.g. "/link" for "/link/sub/file.txt".
    const char *at; // where the walk stopped, under the scratch directory
};

// No fixture state: each parameter builds its own scratch tree inside the test body, so cases
// share no files.
class NoFollow : public ::testing::TestWithParam<WalkCase> {};

// dir/sub/file.txt, a link to dir at the top and one inside dir.
TEST_P(NoFollow, OpensOnlyWhatNoLinkLeadsTo) {
    const WalkCase &c = GetParam();
    qm::test::ScratchDir scratch("qm-nofollow");
    const std::string root = scratch.path();
    fs::create_directories(root + "/dir/sub");
    std::ofstream(root + "/dir/sub/file.txt") << "x";
    // Both links point at real directories that the walk could otherwise enter, so an ELOOP result
    // shows the refusal comes from the link itself, not from a missing target.
    fs::create_directory_symlink(root + "/dir", root + "/link");
    fs::create_directory_symlink(root + "/dir/sub", root + "/dir/inner");
    auto opened = open_no_follow(root + c.path, c.flags);
    if (c.error == 0) {
        ASSERT_TRUE(opened) << opened.error().message();
        // On success the /proc/self/fd entry gives the path the descriptor really refers to, so it
        // matches the request only when the walk landed where the literal path names. Trailing
        // slashes are stripped because that entry never ends with one, which is what lets the
        // TrailingSlash case ("/dir/sub/") compare equal.
        std::string want = root + c.path;
        while (want.ends_with('/'))
            want.pop_back();
        EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(opened->get())), want);
        return;
    }
    ASSERT_FALSE(opened);
    // On failure the error records the errno value and the path prefix up to the component where
    // the walk stopped; only ELOOP's message text is checked, and it names that prefix as the
    // link.
    EXPECT_EQ(opened.error().error, c.error);
    EXPECT_EQ(opened.error().at, root + c.at);
    if (c.error == ELOOP)
        EXPECT_EQ(opened.error().message(), root + c.at + " is a symbolic link");
}

// Success for a directory, a file and a trailing slash, then each way the walk must stop: a link
// first, between or last (ELOOP), a ".." component refused as EINVAL even though "/dir/../dir/sub"
// would land inside the tree, a missing component (ENOENT) and a file used as a directory
// (ENOTDIR).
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

// A relative path is refused with EINVAL, so no stopping point is checked.
TEST(NoFollow, NeedsAnAbsolutePath) {
    auto opened = open_no_follow("relative/path", O_PATH);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error, EINVAL);
}

// Containment is by whole path components, not string prefix: "/ab" starts with "/a" yet is not
// within it. A trailing slash on the base is accepted, and "/" contains "/a".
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
    // Keeps only name and kind, in the order read_code_dir stored them, so the comparisons below
    // check order as well as membership.
    std::vector<std::pair<std::string, CodeKind>> out;
    for (const auto &entry : code.entries)
        out.emplace_back(entry.name, entry.kind);
    return out;
}

TEST(CodeDir, KeepsSourcesAtEveryDepthAndNothingElseWithoutFollowingALink) {
    qm::test::ScratchDir scratch("qm-code");
    const std::string dir = scratch.path();
    // Creates parent directories first so nested names such as "pkg/templates/page.html" can be
    // written in one call.
    const auto write = [&](const std::string &name, const std::string &text) {
        fs::create_directories(fs::path(dir + "/" + name).parent_path());
        std::ofstream(dir + "/" + name) << text;
    };
    write("mod.py", "VALUE = 1\n");
    // These top-level files are neither kept modules nor package data: a compiled extension, a
    // .pyc without source, plain text, a dotfile and __pycache__ contents; none appear in the
    // expected list.
    write("ext.cpython-311-x86_64-linux-gnu.so", "ELF");
    write("sourceless.pyc", "byte-code");
    write("notes.txt", "not code");
    write(".env", "SECRET=1");
    // __pycache__ files hold "forged" contents; the expected list holds no .pyc at any depth, so
    // none of them is served.
    write("__pycache__/mod.cpython-311.pyc", "forged");
    write("pkg/__init__.py", "");
    write("pkg/data.json", "{}");
    write("pkg/templates/page.html", "<p>");                  // data only: kept with its directory
    write("pkg/fast.cpython-311-x86_64-linux-gnu.so", "ELF"); // compiled: not data
    write("pkg/__pycache__/__init__.cpython-311.pyc", "forged");
    write("pkg/sub/__init__.py", "");
    write("pkg/sub/deep.py", "DEEP = 1\n");
    write("pkg/ns/leaf.py", "LEAF = 1\n"); // a namespace below a package
    fs::create_directories(dir + "/pkg/empty");
    write("data/x.py", "");                        // no __init__.py at the top: a namespace package
    write("docs/notes.md", "no module: not code"); // no module at the top: left out
    fs::create_directories(dir + "/fake");
    // fake holds nothing but a link named __init__.py, and fake appears nowhere in the expected
    // list, so that link does not make it a package.
    fs::create_symlink("/etc/hostname", dir + "/fake/__init__.py"); // not a regular file
    // Links named like a module at the top, and links to directories at any depth, are kept as
    // Link entries whose data is the target text ("/etc" here), not anything read through them;
    // passwd.txt, a link without a module name, is left out.
    fs::create_symlink("/etc", dir + "/linked.py");
    fs::create_directory_symlink("/etc", dir + "/linkpkg");
    fs::create_directory_symlink("/etc", dir + "/pkg/inner");
    fs::create_symlink("/etc/passwd", dir + "/passwd.txt");
    ASSERT_EQ(::mkfifo((dir + "/pipe.py").c_str(), 0600), 0); // never read, never waited on

    // Returns the entries or an error string, which is printed when the assertion fails.
    auto code = read_code_dir(dir);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->dir, dir);
    // Entries are in byte order of their names with each directory before its contents, e.g.
    // "pkg/__init__.py" before "pkg/data.json" since '_' sorts before 'd'. pkg/empty is absent: a
    // directory with nothing kept in it is not listed.
    EXPECT_EQ(kinds(*code), (std::vector<std::pair<std::string, CodeKind>>{
                                {"data", CodeKind::Directory},
                                {"data/x.py", CodeKind::Module},
                                {"linked.py", CodeKind::Link},
                                {"linkpkg", CodeKind::Link},
                                {"mod.py", CodeKind::Module},
                                {"pkg", CodeKind::Package},
                                {"pkg/__init__.py", CodeKind::Module},
                                {"pkg/data.json", CodeKind::Data},
                                {"pkg/inner", CodeKind::Link},
                                {"pkg/ns", CodeKind::Directory},
                                {"pkg/ns/leaf.py", CodeKind::Module},
                                {"pkg/sub", CodeKind::Package},
                                {"pkg/sub/__init__.py", CodeKind::Module},
                                {"pkg/sub/deep.py", CodeKind::Module},
                                {"pkg/templates", CodeKind::Directory},
                                {"pkg/templates/page.html", CodeKind::Data}}));
    // Module and data entries carry the file bytes; a link carries its target.
    for (const auto &entry : code->entries) {
        if (entry.name == "pkg/templates/page.html")
            EXPECT_EQ(entry.data, "<p>");
        if (entry.name == "mod.py")
            EXPECT_EQ(entry.data, "VALUE = 1\n");
        if (entry.name == "pkg/sub/deep.py")
            EXPECT_EQ(entry.data, "DEEP = 1\n");
        if (entry.name == "linked.py")
            EXPECT_EQ(entry.data, "/etc");
    }
    // Worked totals: modules counts the six Module entries, links excluded; packages counts pkg
    // and pkg/sub; bytes is 10 + 9 + 9 = 28 from mod.py, deep.py and leaf.py, the other modules
    // being empty; data is data.json (2 bytes) plus page.html (3 bytes) = 5. The 4-byte link
    // target "/etc" counts in neither.
    const CodeSize size = size_of(*code);
    EXPECT_EQ(size.modules, 6u);
    EXPECT_EQ(size.packages, 2u);
    EXPECT_EQ(size.bytes, 28u);
    EXPECT_EQ(size.data_files, 2u);
    EXPECT_EQ(size.data_bytes, 5u);
}

// Directories under the working directory that the host imports from as well: read as the
// directory itself is, with the directories on the way; once however often named; never
// through a link or out of it.
TEST(CodeDir, ReadsTheImportRootsWithinIt) {
    qm::test::ScratchDir scratch("qm-code");
    const std::string dir = scratch.path();
    // Each file is created empty; the comma operator keeps both steps in the loop's single
    // statement.
    for (const char *name :
         {"/src/app/__init__.py", "/src/tool.py", "/src/data/x.py", "/lib/python/mod.py",
          "/pkg/__init__.py", "/pkg/inner/m.py", "/elsewhere/away.py"})
        fs::create_directories(fs::path(dir + name).parent_path()), std::ofstream(dir + name) << "";
    // linked points at elsewhere, to show an import root that names a link is not walked through.
    fs::create_directory_symlink(dir + "/elsewhere", dir + "/linked");
    // The roots include a duplicate ("src"), roots already inside the walked tree ("pkg",
    // "pkg/inner"), a link, the working directory itself reached through "..", and one that does
    // not exist; none adds an entry twice or fails the read.
    auto code = read_code_dir(dir, {"src", "lib/python", "src", "pkg", "pkg/inner", "linked",
                                    "../" + fs::path(dir).filename().string(), "missing"});
    ASSERT_TRUE(code) << code.error();
    // The top-level walk's entries come first in name order; lib and lib/python come after because
    // only the root lib/python brings them, the directory on its way listed before it.
    EXPECT_EQ(kinds(*code), (std::vector<std::pair<std::string, CodeKind>>{
                                {"elsewhere", CodeKind::Directory}, // a namespace package
                                {"elsewhere/away.py", CodeKind::Module},
                                {"linked", CodeKind::Link}, // carried as a link, not walked
                                {"pkg", CodeKind::Package},
                                {"pkg/__init__.py", CodeKind::Module},
                                {"pkg/inner", CodeKind::Directory},
                                {"pkg/inner/m.py", CodeKind::Module},
                                {"src", CodeKind::Directory},
                                {"src/app", CodeKind::Package},
                                {"src/app/__init__.py", CodeKind::Module},
                                {"src/data", CodeKind::Directory},
                                {"src/data/x.py", CodeKind::Module},
                                {"src/tool.py", CodeKind::Module},
                                {"lib", CodeKind::Directory},
                                {"lib/python", CodeKind::Directory},
                                {"lib/python/mod.py", CodeKind::Module}}));
    // The result, extra roots included, must also pack and map back.
    auto packed = pack_code_dir(*code);
    ASSERT_TRUE(packed);
    EXPECT_TRUE(CodePack::map(packed->get()));
}

// A directory that is itself a link, or does not exist, yields an empty CodeDir rather than an
// error: no code and no failure.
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

// A sparse module far past the limit is refused by its size, before a byte of it is read or
// allocated; one that fits alone but not after the others is refused with what was left.
TEST(CodeDir, NamesTheFileAndTheLimitBeforeReadingPastIt) {
    qm::test::ScratchDir scratch("qm-code");
    const std::string huge = scratch.path() + "/huge";
    fs::create_directories(huge + "/pkg");
    std::ofstream(huge + "/pkg/__init__.py").close();
    std::ofstream(huge + "/pkg/huge.py").close();
    fs::resize_file(huge + "/pkg/huge.py", std::uintmax_t{64} << 30); // 64 GiB, sparse
    auto refused = read_code_dir(huge);
    ASSERT_FALSE(refused);
    // The message names the file, its size (64 << 30 = 68719476736) and the budget left, which is
    // all 67108864 bytes of 64 MiB since pkg/__init__.py is empty.
    EXPECT_EQ(refused.error(),
              "the Python code in the working directory " + huge +
                  " is larger than 64 MiB, the most a child's imports are served from (" + huge +
                  "/pkg/huge.py is 68719476736 bytes, and 67108864 were left); run from another "
                  "directory, or move large modules out of this one");

    // Each file is MAX_CODE_BYTES / 2 + 1 = 33554433 bytes against the 64 MiB the first message
    // names: a.py is taken first and leaves 67108864 − 33554433 = 33554431, so b.py no longer
    // fits.
    const std::string two = scratch.path() + "/two";
    fs::create_directories(two);
    for (const char *name : {"/a.py", "/b.py"}) {
        std::ofstream(two + name).close();
        fs::resize_file(two + name, MAX_CODE_BYTES / 2 + 1);
    }
    auto second = read_code_dir(two);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("(" + two + "/b.py is 33554433 bytes, and 33554431 were left)"),
              std::string::npos)
        << second.error();

    // Data files have a budget of their own: a large one is refused by its size, naming it,
    // whatever the sources add up to.
    const std::string data = scratch.path() + "/data";
    // Only the data file exceeds its budget, 67108865 bytes against 67108864 left; the sources are
    // one empty __init__.py.
    fs::create_directories(data + "/pkg");
    std::ofstream(data + "/pkg/__init__.py").close();
    std::ofstream(data + "/pkg/model.bin").close();
    fs::resize_file(data + "/pkg/model.bin", MAX_DATA_BYTES + 1);
    auto heavy = read_code_dir(data);
    ASSERT_FALSE(heavy);
    EXPECT_EQ(heavy.error(),
              "the data files of the packages in the working directory " + data +
                  " are larger than 64 MiB, the most a child is served (" + data +
                  "/pkg/model.bin is 67108865 bytes, and 67108864 were left); run from another "
                  "directory, install the package, or move large data files out of its directory "
                  "and grant the tool where they lie");
}

TEST(CodeDir, NamesTheLimitOnEntries) {
    qm::test::ScratchDir scratch("qm-code");
    const std::string many = scratch.path() + "/many";
    fs::create_directories(many);
    // i runs from 0 to MAX_CODE_ENTRIES inclusive, one module more than the limit allows.
    for (std::size_t i = 0; i <= MAX_CODE_ENTRIES; ++i)
        std::ofstream(many + "/m" + std::to_string(i) + ".py").close();
    auto refused = read_code_dir(many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the working directory " + many +
                                   " holds more than 50000 Python modules and packages, more "
                                   "than a child's imports are served from; run from another "
                                   "directory, or move packages out of this one");
}

// Built in memory, not read from disk; a.py's data is given with an explicit length of 13 so its
// embedded NUL survives, checking that the pack carries bytes rather than C strings. The link's
// data is its target text.
const CodeDir SAMPLE{"/work/project",
                     {{CodeKind::Module, "a.py", std::string("x = 1\n\0bytes", 13)},
                      {CodeKind::Package, "pkg", ""},
                      {CodeKind::Module, "pkg/__init__.py", ""},
                      {CodeKind::Directory, "pkg/ns", ""},
                      {CodeKind::Module, "pkg/ns/m.py", "M = 1\n"},
                      {CodeKind::Link, "b.py", "/elsewhere/b.py"}}};

std::string bytes_of(int fd) {
    // Sizes the buffer by seeking to the end, then reads with pread at offset 0, so the
    // descriptor's current offset does not matter.
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

// `contents` in a memfd, sealed as a pack is unless told otherwise.
Fd memfd_of(const std::string &contents, bool sealed = true) {
    // Sealing must be allowed at creation, or the later F_ADD_SEALS fails; the default seal set is
    // write, shrink and grow.
    Fd fd(::memfd_create("pack", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::write(fd.get(), contents.data(), contents.size()),
              static_cast<ssize_t>(contents.size()));
    if (sealed)
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), 0);
    return fd;
}

TEST(CodePack, CarriesEveryEntryAndCannotBeChanged) {
    auto fd = pack_code_dir(SAMPLE);
    ASSERT_TRUE(fd) << fd.error();
    // The pack descriptor comes back close-on-exec.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    auto pack = CodePack::map(fd->get());
    ASSERT_TRUE(pack) << pack.error();
    EXPECT_EQ(pack->dir(), SAMPLE.dir);
    // Rebuilds a CodeDir from the mapped views by copying each name and data, so equality with
    // SAMPLE checks kind, name, bytes and order in one comparison.
    CodeDir back{std::string(pack->dir()), {}};
    for (const auto &entry : pack->entries())
        back.entries.push_back({entry.kind, std::string(entry.name), std::string(entry.data)});
    EXPECT_EQ(back, SAMPLE);
    // Sealed: neither written, grown, shrunk, nor mapped for writing.
    EXPECT_EQ(::pwrite(fd->get(), "y", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::ftruncate(fd->get(), 1 << 20), -1);
    EXPECT_EQ(::ftruncate(fd->get(), 1), -1);
    EXPECT_EQ(::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0), MAP_FAILED);
    // Adding even an empty set of seals fails only when F_SEAL_SEAL is already set.
    EXPECT_EQ(::fcntl(fd->get(), F_ADD_SEALS, 0), -1); // and the seals themselves
}

// Each case turns the bytes of a valid pack into invalid ones.
struct BrokenPack {
    const char *name;
    std::string (*change)(std::string bytes);
};

class CodePackRefuses : public ::testing::TestWithParam<BrokenPack> {};

// Replaces the first `from` in the names (after the head, the directory and the records) with
// `to`, of the same size.
std::string renamed(std::string bytes, const std::string &from, const std::string &to) {
    // Names start after a 24-byte head, the directory string and 32 bytes per record: 24 + 13 + 6
    // × 32 = 229 for SAMPLE, so the search cannot match inside the head or the records.
    const std::size_t names = 24 + SAMPLE.dir.size() + SAMPLE.entries.size() * 32;
    bytes.replace(bytes.find(from, names), from.size(), to);
    return bytes;
}

TEST_P(CodePackRefuses, WhatIsNotAWholePackOfTheDirectorysOwnEntries) {
    auto fd = pack_code_dir(SAMPLE);
    ASSERT_TRUE(fd);
    const std::string bytes = bytes_of(fd->get());
    // The unchanged bytes, copied into a fresh sealed memfd, must map, so each refusal below comes
    // from the change alone.
    ASSERT_TRUE(CodePack::map(memfd_of(bytes).get()));
    auto pack = CodePack::map(memfd_of(GetParam().change(bytes)).get());
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error(), "the pack of the working directory's code is malformed");
}

// One byte cut or added, another magic, names with ".." or "." components, a leading slash, an
// empty component, a parent with no entry of its own ("pkg/zz"), an embedded NUL, an unknown kind
// byte, a relative directory, and a single byte that is no pack at all; every one gets the same
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodePackRefuses,
    ::testing::Values(
        BrokenPack{"Cut", [](std::string b) { return b.substr(0, b.size() - 1); }},
        BrokenPack{"Longer", [](std::string b) { return b + "x"; }},
        BrokenPack{"Magic", [](std::string b) { return "QMCODE01" + b.substr(8); }},
        BrokenPack{"Parent", [](std::string b) { return renamed(b, "pkg/ns/m.py", "../ns/m.py"); }},
        BrokenPack{"Dot", [](std::string b) { return renamed(b, "pkg/ns/m.py", "pkg/./m.py."); }},
        BrokenPack{"Absolute", [](std::string b) { return renamed(b, "b.py", "/b.p"); }},
        BrokenPack{"Empty", [](std::string b) { return renamed(b, "pkg/ns/m.py", "pkg//ns.py."); }},
        BrokenPack{"NoParent",
                   [](std::string b) { return renamed(b, "pkg/ns/m.py", "pkg/zz/m.py"); }},
        BrokenPack{"Nul",
                   [](std::string b) { return renamed(b, "a.py", std::string("a\0py", 4)); }},
        BrokenPack{"Kind",
                   [](std::string b) {
                       // The first record's kind, after the head and the directory.
                       b[24 + SAMPLE.dir.size()] = 'z';
                       return b;
                   }},
        BrokenPack{"RelativeDir",
                   [](std::string b) {
                       // "work/project/" has the same 13 bytes as "/work/project", so only the
                       // leading slash changes.
                       b.replace(24, SAMPLE.dir.size(), "work/project/");
                       return b;
                   }},
        BrokenPack{"Nothing", [](std::string) { return std::string("x"); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CodePack, RefusesAPackThatIsNotSealed) {
    auto fd = pack_code_dir(SAMPLE);
    ASSERT_TRUE(fd);
    const std::string bytes = bytes_of(fd->get());
    // The seal sets tried are none, all but write, and all but shrink; each gets the same refusal.
    for (int seals : {0, F_SEAL_SHRINK | F_SEAL_GROW, F_SEAL_WRITE | F_SEAL_GROW}) {
        Fd unsealed = memfd_of(bytes, false);
        if (seals)
            ASSERT_EQ(::fcntl(unsealed.get(), F_ADD_SEALS, seals), 0);
        auto pack = CodePack::map(unsealed.get());
        ASSERT_FALSE(pack) << seals;
        EXPECT_EQ(pack.error(), "the pack of the working directory's code is not sealed, so it "
                                "could change after it was checked");
    }
    qm::test::ScratchDir scratch("qm-code");
    std::ofstream(scratch.path() + "/pack") << bytes;
    Fd file(::open((scratch.path() + "/pack").c_str(), O_RDONLY | O_CLOEXEC));
    // Same bytes as the packs accepted above, so only the kind of descriptor differs.
    EXPECT_FALSE(CodePack::map(file.get())); // a file cannot be sealed at all
}

} // namespace
