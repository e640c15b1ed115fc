// tests/sandbox/capability_test.cpp: minting directory capabilities, their refusals, and the
// queries and revocation of a step's held capabilities.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "sandbox/capability.h"
#include "sandbox/fs_capability.h"
#include "sandbox/tier_error.h"
#include "tests/support/grants.h"
#include "tests/support/scratch.h"

namespace {

using namespace qm;
using namespace qm::sandbox;
namespace fs = std::filesystem;

using qm::testing::atom;

// Builds a GrantSet from atom texts through the shared test helper, so each test can list its
// grants inline.
GrantSet set_of(std::initializer_list<std::string_view> texts) {
    return qm::testing::collected(texts);
}

// Every mint in this file uses the same step id. It reappears in the revocation message checked
// below.
const StepId STEP(Digest::of(std::string_view("step")));

// A scratch directory tree (at its real path, since a directory is opened with no link followed
// on the way), removed afterwards.
class Scratch : public ::testing::Test {
protected:
    // Lays out data/ and out/ directories, a regular file, and `link`, a symlink to data. Later
    // tests use these to show that a file or a link is refused where a directory is required.
    void SetUp() override {
        fs::create_directories(root_ + "/data");
        fs::create_directories(root_ + "/out");
        std::ofstream(root_ + "/file.txt") << "x";
        fs::create_directory_symlink(root_ + "/data", root_ + "/link");
    }
    qm::test::ScratchDir scratch_{"qm-cap"};
    // root_ is initialised from scratch_, which only works because scratch_ is declared, and so
    // constructed, first.
    std::string root_ = scratch_.path();
};

TEST(DirPlan, FollowsTheResourcePattern) {
    struct Case {
        std::string_view pattern;
        std::optional<DirPlan> plan;
    } cases[] = {
        {"/data/**", DirPlan{"/data", std::nullopt}},
        {"/data/out.txt", DirPlan{"/data", "out.txt"}},
        {"C:\\work\\src\\**", DirPlan{"C:/work/src", std::nullopt}},
        {"/data//**", DirPlan{"/data", std::nullopt}},
        {"/a/b/c/**", DirPlan{"/a/b/c", std::nullopt}},
        {"/**", std::nullopt},
        {"**", std::nullopt},
        {"C:/**", std::nullopt},
        {"src/*.rs", std::nullopt},
        {"/etc", std::nullopt},
        {"data", std::nullopt},
        {"", std::nullopt},
        {"*", std::nullopt},
        {"ab", std::nullopt},
        {"/data/", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dir_plan(c.pattern), c.plan) << c.pattern;
}

// Shared detail text of every refusal below that stems from a pattern with no directory to open.
constexpr std::string_view NO_DIR =
    "the pattern has no literal directory to open; a preopen of everything is not a capability";

TEST(MintDirCapability, RefusalTexts) {
    struct Case {
        std::string_view atom;
        std::string message;
    } cases[] = {
        {"fs:read:/**", fmt::format("could not mint `fs:read:/**`: {}", NO_DIR)},
        {"fs:read:**", fmt::format("could not mint `fs:read:**`: {}", NO_DIR)},
        {"fs:read:C:/**", fmt::format("could not mint `fs:read:C:/**`: {}", NO_DIR)},
        {"fs:read:src/*.rs", fmt::format("could not mint `fs:read:src/*.rs`: {}", NO_DIR)},
        {"fs:read:/etc",
         fmt::format("could not mint `fs:read:/etc`: {}. `/etc` sits directly under the filesystem "
                     "root, so pinning one name inside its parent would mean opening the root — "
                     "name the subtree instead, as `/etc/**`",
                     NO_DIR)},
        {"fs:read:data",
         fmt::format("could not mint `fs:read:data`: {}. `data` sits directly under the "
                     "filesystem root, so pinning one name inside its parent would mean opening "
                     "the root — name the subtree instead, as `data/**`",
                     NO_DIR)},
        {"fs:read:/nonexistent-qm/**",
         "could not mint `fs:read:/nonexistent-qm/**`: could not open /nonexistent-qm: No such "
         "file or directory"},
        // Dot segments could climb out of the directory the capability opens.
        {"fs:read:/tmp/../etc/**",
         "could not mint `fs:read:/tmp/../etc/**`: a `.` or `..` segment could lead outside the "
         "directory it names"},
        {"fs:write:/tmp\\..\\x.txt",
         "could not mint `fs:write:/tmp\\..\\x.txt`: a `.` or `..` segment could lead outside "
         "the directory it names"},
        {"fs:read:/tmp/./**",
         "could not mint `fs:read:/tmp/./**`: a `.` or `..` segment could lead outside the "
         "directory it names"},
    };
    // All of these are MintFailed, whatever the detail text says.
    for (const auto &c : cases) {
        auto result = mint_dir_capability(atom(c.atom));
        ASSERT_FALSE(result) << c.atom;
        EXPECT_EQ(result.error().kind, CapabilityError::Kind::MintFailed);
        EXPECT_EQ(result.error().message(), c.message) << c.atom;
    }
}

constexpr std::string_view KNOWN_ACTIONS = "the known ones are `read`, `list`, `stat`, `write`, "
                                           "`delete`";

// Action names are matched exactly and case-sensitively, so "READ" and "writes" are refused. A `;`
// is refused in the directory, and the message shows the Windows path already converted to forward
// slashes.
TEST(MintDirCapability, RefusesUnknownActionsAndRootSeparators) {
    struct Case {
        std::string_view atom;
        std::string message;
    } cases[] = {
        // A misspelt or differently cased action is no action of the domain: never a write.
        {"fs:raed:/tmp/**",
         fmt::format("could not mint `fs:raed:/tmp/**`: `raed` is no filesystem action; {}",
                     KNOWN_ACTIONS)},
        {"fs:READ:/tmp/**",
         fmt::format("could not mint `fs:READ:/tmp/**`: `READ` is no filesystem action; {}",
                     KNOWN_ACTIONS)},
        {"fs:exec:/usr/bin/**",
         fmt::format("could not mint `fs:exec:/usr/bin/**`: `exec` is no filesystem action; {}",
                     KNOWN_ACTIONS)},
        {"fs:writes:/tmp/x.txt",
         fmt::format("could not mint `fs:writes:/tmp/x.txt`: `writes` is no filesystem action; {}",
                     KNOWN_ACTIONS)},
        // ";" joins the roots handed to the sandbox: "/tmp/a;/etc" would become two roots.
        {"fs:read:/tmp/a;/etc/**",
         "could not mint `fs:read:/tmp/a;/etc/**`: `/tmp/a;/etc` holds a `;`, which separates "
         "the roots handed to the sandbox, so it cannot be handed over"},
        {"fs:write:C:\\tmp\\a;b\\**", "could not mint `fs:write:C:\\tmp\\a;b\\**`: `C:/tmp/a;b` "
                                      "holds a `;`, which separates the "
                                      "roots handed to the sandbox, so it cannot be handed over"},
    };
    for (const auto &c : cases) {
        auto result = mint_dir_capability(atom(c.atom));
        ASSERT_FALSE(result) << c.atom;
        EXPECT_EQ(result.error().kind, CapabilityError::Kind::MintFailed);
        EXPECT_EQ(result.error().message(), c.message) << c.atom;
    }
}

TEST_F(Scratch, EveryFilesystemActionMintsWithItsAccess) {
    fs::create_directories(root_ + "/a;b");
    // The cover grants every action, including the misspelt "raed", over the whole scratch root.
    // Any refusal below therefore comes from the action or the path, not from a missing grant.
    const GrantSet cover = set_of({"fs:read:" + root_ + "/**", "fs:write:" + root_ + "/**",
                                   "fs:raed:" + root_ + "/**", "fs:list:" + root_ + "/**",
                                   "fs:stat:" + root_ + "/**", "fs:delete:" + root_ + "/**"});
    struct Case {
        std::string action;
        std::optional<Access> access; // or a refusal
    } cases[] = {
        {"read", Access::Read},   {"list", Access::Read},    {"stat", Access::Read},
        {"write", Access::Write}, {"delete", Access::Write}, {"raed", std::nullopt},
    };
    for (const Case &c : cases) {
        // Both the subtree form and the bare directory name must mint for every known action.
        for (std::string resource : {root_ + "/data/**", root_ + "/data"}) {
            auto minted =
                mint_dir_capability(atom(fmt::format("fs:{}:{}", c.action, resource)), &cover);
            if (!c.access) {
                EXPECT_FALSE(minted) << c.action;
                continue;
            }
            ASSERT_TRUE(minted) << c.action << ": " << minted.error().message();
            EXPECT_EQ((*minted)->access(), *c.access) << c.action;
        }
        // A directory whose name holds ";" exists, but is never opened.
        for (std::string resource : {root_ + "/a;b/**", root_ + "/a;b", root_ + "/a;b/x.txt"}) {
            auto minted =
                mint_dir_capability(atom(fmt::format("fs:{}:{}", c.action, resource)), &cover);
            ASSERT_FALSE(minted) << resource;
            EXPECT_EQ(minted.error().kind, CapabilityError::Kind::MintFailed);
        }
    }
    // The whole minting of a step fails on a misspelt action, whatever else it holds.
    FilesystemMinter minter(cover);
    const Minter *minters[] = {&minter};
    auto grants = set_of({"fs:raed:" + root_ + "/data/**", "fs:read:" + root_ + "/out/**"});
    auto held = HeldCapabilities::mint(STEP, grants, grants, minters);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, CapabilityError::Kind::MintFailed);
    EXPECT_EQ(held.error().atom_text, "fs:raed:" + root_ + "/data/**");
}

// Opening the directory happens once, at minting time. The handle has FD_CLOEXEC set, so a child
// process started later does not inherit it.
TEST_F(Scratch, MintOpensTheRootOnce) {
    auto read = mint_dir_capability(atom("fs:read:" + root_ + "/data/**"));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ((*read)->root(), root_ + "/data");
    EXPECT_EQ((*read)->pinned(), std::nullopt);
    EXPECT_EQ((*read)->access(), Access::Read);
    int fd = (*read)->dir().fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // A path that is not a subtree pattern opens its parent directory and pins the last name.
    auto write = mint_dir_capability(atom("fs:write:" + root_ + "/out/result.txt"));
    ASSERT_TRUE(write);
    EXPECT_EQ((*write)->root(), root_ + "/out");
    EXPECT_EQ((*write)->pinned(), "result.txt");
    EXPECT_EQ((*write)->access(), Access::Write);

    // Revoking closes the handle; dropping afterwards does not close it again.
    (*read)->revoke();
    // After revocation the capability reports fd -1, and fcntl on the old descriptor number fails,
    // meaning it has been closed.
    EXPECT_EQ((*read)->dir().fd(), -1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// Both the regular file and the symlink to a directory are refused as "Not a directory", because a
// directory is opened without following a final link.
TEST_F(Scratch, RootMustBeADirectoryAndNotALink) {
    for (std::string_view name : {"file.txt", "link"}) {
        std::string text = fmt::format("fs:read:{}/{}/**", root_, name);
        auto result = mint_dir_capability(atom(text));
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().message(),
                  fmt::format("could not mint `{}`: could not open {}/{}: Not a directory", text,
                              root_, name));
    }
}

// The open handles of this process.
std::size_t open_handles() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(Scratch, WhatIsMintedIsTheDirectoryOpenedWithNoLinkOnTheWay) {
    // p/x/inner is granted; outside/inner, beside it, is not. p/swap links to outside: a run
    // holding p could exchange it with p/x at any moment.
    const auto layout = [&] {
        fs::remove_all(root_ + "/p");
        fs::remove_all(root_ + "/outside");
        fs::create_directories(root_ + "/p/x/inner");
        fs::create_directories(root_ + "/outside/inner");
        fs::create_directories(root_ + "/data/sub");
        fs::create_directories(root_ + "/a;b");
        fs::create_directory_symlink(root_ + "/outside", root_ + "/p/swap");
    };
    // Replaces each `@` with the scratch root, so the tables can be written with relative names.
    const auto here = [&](std::string text) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, root_);
        return text;
    };
    // renameat2 with RENAME_EXCHANGE swaps the two paths in one step. Exchanging p/x with p/swap
    // leaves p/x as the link to outside.
    const auto exchange = [&](std::string a, std::string b) {
        return [=, this] {
            ASSERT_EQ(::renameat2(AT_FDCWD, (root_ + a).c_str(), AT_FDCWD, (root_ + b).c_str(),
                                  RENAME_EXCHANGE),
                      0);
        };
    };
    const auto move = [&](std::string from, std::string to) {
        return [=, this] { fs::rename(root_ + from, root_ + to); };
    };
    // Moved, with a new directory in its place.
    const auto replace = [&](std::string from, std::string to) {
        return [=, this] {
            fs::rename(root_ + from, root_ + to);
            fs::create_directories(root_ + from + "/inner");
        };
    };
    struct Case {
        std::string what;
        std::string atom;
        std::optional<std::string> root; // the directory opened (pinning `pinned`), or
        std::optional<std::string> pinned;
        std::string refusal; // the refusal's detail
        // Done once the walk has opened `at`: a swap between the resolution and the open.
        std::string at = {};
        std::function<void()> act = {};
    } cases[] = {
        {"a link at the last name", "fs:read:@/link/**", std::nullopt, std::nullopt,
         "could not open @/link: Not a directory"},
        {"a link on the way", "fs:read:@/link/sub/**", std::nullopt, std::nullopt,
         "could not open @/link/sub: `@/link` is a symbolic link, and no link is followed on the "
         "way to a granted directory"},
        {"a link on the way to a pinned name's directory", "fs:write:@/link/sub/new.txt",
         std::nullopt, std::nullopt,
         "could not open @/link/sub: `@/link` is a symbolic link, and no link is followed on the "
         "way to a granted directory"},
        {"a link swapped in on the way, after the resolution", "fs:read:@/p/x/inner/**",
         std::nullopt, std::nullopt,
         "could not open @/p/x/inner: `@/p/x` is a symbolic link, and no link is followed on the "
         "way to a granted directory",
         "@/p", exchange("/p/x", "/p/swap")},
        {"a directory moved while the walk is under it", "fs:read:@/p/x/inner/**", std::nullopt,
         std::nullopt,
         "could not open @/p/x/inner: the directory moved while it was opened: its handle names "
         "`@/p/gone/inner` now",
         "@/p/x", move("/p/x", "/p/gone")},
        {"the directory itself moved once opened", "fs:read:@/p/x/inner/**", std::nullopt,
         std::nullopt,
         "could not open @/p/x/inner: the directory moved while it was opened: its handle names "
         "`@/p/x/gone` now",
         "@/p/x/inner", move("/p/x/inner", "/p/x/gone")},
        // A directory named whole that moves is a swap under way: its parent is not opened.
        {"a directory named whole that moved", "fs:write:@/p/x/inner", std::nullopt, std::nullopt,
         "could not open @/p/x/inner: the directory moved while it was opened: its handle names "
         "`@/p/gone/inner` now",
         "@/p/x", replace("/p/x", "/p/gone")},
        {"a relative path", "fs:read:p/x/**", std::nullopt, std::nullopt,
         "could not open p/x: a directory is opened only by its path from `/`"},
        // The root is the path of the handle, with repeated slashes folded.
        {"repeated slashes", "fs:read:@//p///x/inner/**", "@/p/x/inner"},
        {"no swap", "fs:read:@/p/x/inner/**", "@/p/x/inner"},
        // ";" separates the directories handed over, and only they travel.
        {"a `;` in a pinned name", "fs:write:@/data/a;b.txt", "@/data", "a;b.txt"},
        {"a `;` in a directory handed over", "fs:read:@/a;b/**", std::nullopt, std::nullopt,
         "`@/a;b` holds a `;`, which separates the roots handed to the sandbox, so it cannot be "
         "handed over"},
        {"a `;` in a directory named whole", "fs:write:@/a;b", std::nullopt, std::nullopt,
         "`@/a;b` holds a `;`, which separates the roots handed to the sandbox, so it cannot be "
         "handed over"},
        {"a `;` in a pinned name's directory", "fs:write:@/a;b/c.txt", std::nullopt, std::nullopt,
         "`@/a;b` holds a `;`, which separates the roots handed to the sandbox, so it cannot be "
         "handed over"},
    };
    // Taken before any case runs, so that a handle leaked by a refused walk shows up in the final
    // comparison.
    const std::size_t handles = open_handles();
    for (const Case &c : cases) {
        layout();
        const std::string at = here(c.at);
        bool acted = false;
        // The walk calls the hook with each path it opens. The case's action runs once, the first
        // time the path equals `at`. Cases with no action never act, because c.act is empty.
        const WalkHook hook = [&](const std::string &opened) {
            if (c.act && opened == at && !std::exchange(acted, true))
                c.act();
        };
        // The cover spans the whole scratch root for reading and writing, so every refusal in this
        // table comes from the walk itself.
        const GrantSet cover = set_of({here("fs:read:@/**"), here("fs:write:@/**")});
        auto minted = mint_dir_capability(atom(here(c.atom)), &cover, hook);
        if (!c.root) {
            ASSERT_FALSE(minted) << c.what << ": " << (*minted)->root();
            EXPECT_EQ(minted.error().kind, CapabilityError::Kind::MintFailed) << c.what;
            EXPECT_EQ(minted.error().detail, here(c.refusal)) << c.what;
            continue;
        }
        ASSERT_TRUE(minted) << c.what << ": " << minted.error().message();
        EXPECT_EQ((*minted)->root(), here(*c.root)) << c.what;
        EXPECT_EQ((*minted)->pinned(), c.pinned) << c.what;
        // Reading /proc/self/fd/<fd> back checks that the handle really points at the expected
        // directory, not just that root() reports it.
        EXPECT_EQ(fs::read_symlink(fmt::format("/proc/self/fd/{}", (*minted)->dir().fd())),
                  here(*c.root))
            << c.what;
    }
    // A refusal closes every handle of its walk.
    EXPECT_EQ(open_handles(), handles);
}

// The parent directory to be opened must itself lie whole within the cover. Without that, pinning
// a name would expose every sibling of it.
TEST_F(Scratch, ACapabilityOpensNoMoreThanTheGrantsCover) {
    // A step may use what `cover` holds; it asks for `atom` (names relative to the scratch root).
    struct Case {
        std::string cover;
        std::string atom;
        std::optional<std::string> root;   // the directory opened, or a refusal
        std::optional<std::string> pinned; // the name pinned inside it
    } cases[] = {
        // Naming the granted directory itself opens it, not its parent with all beside it.
        {"fs:read:@/data/**", "fs:read:@/data", "@/data"},
        {"fs:read:@/data/**", "fs:read:@/data/**", "@/data"},
        {"fs:write:@/out/**", "fs:write:@/out", "@/out"},
        // A file, or a name not there yet, pins its name inside its parent.
        {"fs:read:@/data/**", "fs:read:@/data/new.txt", "@/data", "new.txt"},
        {"fs:read:@/**", "fs:read:@/file.txt", "@", "file.txt"},
        // ... which must itself lie within the cover whole.
        {"fs:read:@/file.txt", "fs:read:@/file.txt", std::nullopt},
        // A link to a directory is not followed, so it is a name in its parent.
        {"fs:read:@/data/**", "fs:read:@/link", std::nullopt},
        // The action counts: a read cover opens nothing for writing.
        {"fs:read:@/out/**", "fs:write:@/out", std::nullopt},
    };
    const auto here = [&](std::string text) {
        for (std::size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, root_);
        return text;
    };
    for (const Case &c : cases) {
        const GrantSet cover = set_of({here(c.cover)});
        const FilesystemMinter minter(cover);
        auto minted = minter.mint(STEP, atom(here(c.atom)));
        if (!c.root) {
            ASSERT_FALSE(minted) << c.atom;
            EXPECT_EQ(minted.error().kind, CapabilityError::Kind::MintFailed);
            continue;
        }
        ASSERT_TRUE(minted) << c.atom << ": " << minted.error().message();
        const auto &dir = dynamic_cast<const DirCapability &>(**minted);
        EXPECT_EQ(dir.root(), here(*c.root)) << c.atom;
        EXPECT_EQ(dir.pinned(), c.pinned) << c.atom;
    }
    // The refusal names the directory that would have been opened.
    const GrantSet file = set_of({here("fs:read:@/file.txt")});
    // The refusal names `@`, the directory that would have been opened, rather than the atom's
    // path.
    auto refused = FilesystemMinter(file).mint(STEP, atom(here("fs:read:@/file.txt")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              here("could not mint `fs:read:@/file.txt`: it would open all of `@`, which the step "
                   "was not granted"));
}

TEST_F(Scratch, HeldCapabilitiesQueriesAndRevocation) {
    // Built without a cover, unlike the minters above.
    FilesystemMinter minter;
    const Minter *minters[] = {&minter};
    auto grants = set_of({"fs:read:" + root_ + "/out/**", "fs:write:" + root_ + "/out/**",
                          "fs:read:" + root_ + "/data/**", "secret:use:key"});
    // "secret" is no filesystem minter's kind.
    auto refused = HeldCapabilities::mint(STEP, grants, grants, minters);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "nothing can turn `secret:use:key` into a capability, so the step will not run");

    auto fs_only = set_of({"fs:read:" + root_ + "/out/**", "fs:write:" + root_ + "/out/**",
                           "fs:read:" + root_ + "/data/**"});
    auto held = HeldCapabilities::mint(STEP, fs_only, fs_only, minters);
    ASSERT_TRUE(held) << held.error().message();
    auto roots = (*held)->roots();
    ASSERT_TRUE(roots);
    // Read roots come out sorted, data before out, and out appears under both read and write.
    // dirs() lists each opened directory once.
    EXPECT_EQ(roots->read, (std::vector<std::string>{root_ + "/data", root_ + "/out"}));
    EXPECT_EQ(roots->write, (std::vector<std::string>{root_ + "/out"}));
    EXPECT_EQ(*(*held)->dirs(), (std::vector<std::string>{root_ + "/data", root_ + "/out"}));
    // With no connect capability held there is no proxy port, and with no secret capability there
    // are no secrets.
    EXPECT_EQ(*(*held)->proxy_port(), std::nullopt);
    EXPECT_TRUE((*held)->secrets()->empty());

    (*held)->revoke_all();
    (*held)->revoke_all();
    EXPECT_TRUE((*held)->released());
    auto after = (*held)->dirs();
    ASSERT_FALSE(after);
    // After revocation, queries return an error naming the step, and wrapping that error in a
    // TierError keeps the same text.
    EXPECT_EQ(after.error().message(),
              fmt::format("the capabilities of step {} have been revoked", STEP));
    EXPECT_EQ(TierError(after.error()).message(), after.error().message());
}

TEST(HeldCapabilities, TemplatesAndOrder) {
    FilesystemMinter minter;
    const Minter *minters[] = {&minter};
    // `{x}` is read as an unfilled placeholder, so the grant is refused rather than treated as a
    // literal directory name.
    auto templ = set_of({"fs:read:/w/{x}/**"});
    auto result = HeldCapabilities::mint(STEP, templ, templ, minters);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "`fs:read:/w/{x}/**` holds `{x}`, which a grant reads as a placeholder that no "
              "argument of the tool filled; if the braces are part of a name (a directory named "
              "brace{id}), that path cannot be granted as it is: rename it, or grant the "
              "directory that holds it");
    // Atoms are examined in set order: env before fs.
    auto both = set_of({"fs:read:/w/{x}/**", "env:read:HOME"});
    // The set orders the env atom before the fs atom, so the first failure reported is the env
    // atom as Unmintable, not the placeholder refusal.
    result = HeldCapabilities::mint(STEP, both, both, minters);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CapabilityError::Kind::Unmintable);
    EXPECT_EQ(result.error().atom_text, "env:read:HOME");
    // The empty set mints an empty, held authority.
    auto empty = HeldCapabilities::mint(STEP, GrantSet(), GrantSet(), minters);
    ASSERT_TRUE(empty);
    EXPECT_FALSE((*empty)->released());
    EXPECT_TRUE((*empty)->dirs()->empty());
}

TEST(HeldCapabilities, SecretsAndProxy) {
    auto now = std::chrono::steady_clock::now();
    CapabilityList held;
    held.push_back(std::make_unique<SecretCapability>(atom("secret:use:b"), "zeta key", "z",
                                                      std::chrono::hours(1), now));
    held.push_back(std::make_unique<SecretCapability>(atom("secret:use:a"), "api key-2", "v",
                                                      std::chrono::hours(1), now));
    // Given a one-second lifetime starting five seconds ago, this secret has already expired.
    held.push_back(std::make_unique<SecretCapability>(atom("secret:use:c"), "old", "gone",
                                                      std::chrono::seconds(1),
                                                      now - std::chrono::seconds(5)));
    held.push_back(std::make_unique<ConnectCapability>(atom("net:connect:x"), std::nullopt));
    held.push_back(std::make_unique<ConnectCapability>(atom("net:connect:y"),
                                                       SocketAddress{"::1", 8080, true}));
    auto caps = HeldCapabilities::from_parts(STEP, GrantSet(), std::move(held));
    auto secrets = caps->secrets();
    ASSERT_TRUE(secrets);
    // The expired secret is left out. The rest are ordered by variable name, so API_KEY_2 comes
    // before ZETA_KEY even though it was added second.
    EXPECT_EQ(*secrets,
              (std::vector<std::pair<std::string, std::string>>{
                  {"QUILLMARSH_SECRET_API_KEY_2", "v"}, {"QUILLMARSH_SECRET_ZETA_KEY", "z"}}));
    // Of the two connect capabilities, the one with an address supplies the proxy port. The
    // address built with `true` is printed in brackets, and the one with `false` is printed
    // without.
    EXPECT_EQ((*caps->proxy_port())->text(), "[::1]:8080");
    EXPECT_EQ((SocketAddress{"127.0.0.1", 80, false}.text()), "127.0.0.1:80");
}

TEST(SecretVariableName, MapsEveryCharacter) {
    // Letters are upper-cased, space and hyphen become `_`, and digits stay as they are.
    EXPECT_EQ(secret_variable_name("api key-2"), "QUILLMARSH_SECRET_API_KEY_2");
    // The non-ASCII `é` becomes a single `_`.
    EXPECT_EQ(secret_variable_name("é9z"), "QUILLMARSH_SECRET__9Z");
    // An empty name yields only the prefix.
    EXPECT_EQ(secret_variable_name(""), "QUILLMARSH_SECRET_");
}

TEST(TierError, DisplayTexts) {
    using T = TierError;
    // In these messages the Subprocess tier is named "process" and the Wasm tier "wasm".
    const auto P = IsolationTier::Subprocess;
    EXPECT_EQ(T(T::Refused{P, "a pooled worker", "x"}).message(),
              "the process tier refuses to run a pooled worker: x");
    EXPECT_EQ(T(T::StartFailed{"a pooled worker", "x"}).message(),
              "a pooled worker could not be started: x");
    EXPECT_EQ(T(T::Failed{P, "a pooled worker", "stopped at its deadline of 300s"}).message(),
              "the process tier failed while running a pooled worker: stopped at its deadline of "
              "300s");
    EXPECT_EQ(
        T(T::Unenforceable{P, "net:get:x", "no network jail", "t"}).message(),
        "the process tier cannot enforce `net:get:x` (no network jail), so it will not run t");
    EXPECT_EQ(T(T::NoSuchTool{IsolationTier::Wasm, "t"}).message(),
              "the wasm tier has no tool named t");
}

} // namespace
