// sandbox/interposer/qm_interpose.cpp: qm-interpose, the program a pool wraps its children in.
//
//     qm-interpose [--view BWRAP] [--fds] [--read PATH]... [--write PATH]... [--list PATH]...
//                  [--code PATH]... [--link PATH TARGET]... [--code-pack FD] [--] COMMAND [ARG]...
//
// Runs COMMAND confined to what it was granted: the directories of QUILLMARSH_CONFINE_READ
// (read-only) and QUILLMARSH_CONFINE_WRITE (read-write), paths joined with ";", TCP connections
// to the ports of QUILLMARSH_CONFINE_CONNECT (joined with ","), plus what a program needs to
// start: the system's library and program directories, a few device files, the --read
// (read-only) and --write paths, the --code paths (read-only: a tool's own module, package or
// namespace portion) and the code of its working directory: the pack handed over as --code-pack
// (sandbox/code_dir.h), a sealed memfd the command gets open (QUILLMARSH_CODE_PACK names its
// descriptor) and imports the working directory's code from, never the directory itself. A
// symbolic link is never followed: a --code path is opened with no link at any component, or
// the command is refused. A --link is a link on the way to what the host starts from (a linked
// home, a chain of links to the interpreter): in a view it is made again as a link, which leads
// only within the view.
//
// With --fds the granted directories arrive open, as descriptors 3, 4, ... in the order the
// two variables list them (the read roots, then the write roots): nothing is looked up again
// by name, so nothing can be swapped under it between the grant's check and its use. Without
// it, each root is opened here by name.
//
// With --view, the command runs in a view built from those alone with bubblewrap (BWRAP): a
// mount namespace of its own whose filesystem holds the granted directories at their paths
// (read-only under read grants), read-only the rest of the list above, a private /tmp, /dev/shm
// and home (each a tmpfs of bounded size; HOME names the home, and a user database of the
// view's own, /etc/passwd and /etc/group, gives the view's user a name and that home), a
// minimal /dev whose device nodes are mounted read-only (they still read and write, but no
// mode, owner, time or attribute of the host's nodes can change) and a /proc of its own PID
// namespace; every other namespace new (the network too, unless ports are listed), a session
// of its own. BWRAP must be bubblewrap (it is asked with --version), or nothing runs. There
// this program runs once more, as `qm-interpose --inner`, with the three capabilities it needs
// inside the view's user namespace to finish it and no other (bubblewrap run by root would
// leave it every one unless told to drop them): it makes the device nodes read-only, forbids
// new user namespaces, writes the pack's data files where they lie in the working directory
// (on the view's own filesystem, never into a grant), then drops every capability,
// lays the same rules down once more with Landlock and seccomp and execs the command.
// bubblewrap's first process of the namespace reaps what the command leaves, and the namespace
// ends with the command. The descriptors of the view never reach the command.
//
// Without --view (where no view can be built) the command gets the same rules as a filter over
// the host's filesystem: Landlock (reads and writes as above, the names under the --list paths;
// TCP only to the listed ports from ABI 4; no tracing of a process outside its domain, and from
// ABI 6 no signal to one; the listing of the working directory's package directories that hold
// data files), the seccomp filter of sandbox/seccomp.h, no capability (not even a
// root user's) and no_new_privs. This process then stays the command's parent, holding none of
// its streams: the first process of its PID namespace, which ends everything in it, or a
// subreaper that kills what it inherits once the command has ended.
//
// It exits with the command's exit code, or 128 plus the number of the signal that ended it. It
// refuses to run (exit 126, a line on standard error) rather than run the command less confined
// than asked: without Landlock, without the variables, when a rule cannot be made, when a
// descriptor handed over is not an open directory, when a --code path leads through a link,
// when the pack is not sealed or names another directory than the working directory, when a
// step of finishing the view fails, or when ports are listed and this kernel's Landlock cannot
// confine TCP.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/code_dir.h"
#include "sandbox/landlock.h"
#include "sandbox/nofollow.h"
#include "sandbox/seccomp.h"

namespace {

using qm::sandbox::CodePack;
using qm::sandbox::Fd;
using qm::sandbox::path_within;

// Read-only roots every dynamically linked program needs to start; those missing here are
// skipped.
constexpr const char *SYSTEM_READ[] = {
    "/usr",         "/lib",        "/lib64",           "/lib32",
    "/bin",         "/sbin",       "/etc/ld.so.cache", "/etc/localtime",
    "/dev/urandom", "/dev/random", "/dev/zero"};
// Devices any program may write to.
constexpr const char *SYSTEM_WRITE[] = {"/dev/null"};
// The view's private writable places, each a tmpfs of its own size: /tmp, /dev/shm (POSIX
// shared memory and semaphores, which multiprocessing's locks and queues use) and the home of
// the view's one user. Each holds what is written there in memory.
struct Scratch {
    const char *path;
    const char *size; // bytes
    const char *mode;
};
constexpr Scratch SCRATCH[] = {{"/tmp", "268435456", "1777"},
                               {"/dev/shm", "67108864", "1777"},
                               {"/home/tool", "67108864", "0700"}};
// The user the command is in the view, "tool" (uid and gid 0 of its user namespace; named
// `root` too, after it, so that a lookup of root by name finds uid 0 as on any host), and the
// overflow ids that files of users the namespace does not map show as. `getpwuid`,
// `Path.home()` and `getpass.getuser()` read these, and `HOME` names the same home. The home
// lies where no working directory or grant of a host is likely to (a host's /root would be
// shadowed by root's working directory there).
constexpr const char *VIEW_HOME = "/home/tool";
constexpr const char *VIEW_PASSWD = "tool:x:0:0:tool:/home/tool:/bin/sh\n"
                                    "root:x:0:0:root:/home/tool:/bin/sh\n"
                                    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
constexpr const char *VIEW_GROUP = "tool:x:0:\nroot:x:0:\nnogroup:x:65534:\n";
// What the inner stage needs inside the view's user namespace to finish the view, and drops
// before the command runs: mounts made read-only (CAP_SYS_ADMIN), the user namespace limit
// (CAP_SYS_RESOURCE) and emptying the bounding set (CAP_SETPCAP).
constexpr const char *INNER_CAPABILITIES[] = {"CAP_SYS_ADMIN", "CAP_SYS_RESOURCE", "CAP_SETPCAP"};

constexpr int REFUSED = 126;
constexpr int FIRST_HANDED = 3;

[[noreturn]] void refuse(const std::string &why) {
    std::fprintf(stderr, "qm-interpose: refusing to run the command: %s\n", why.c_str());
    std::exit(REFUSED);
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    if (text.empty())
        return out;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(sep, start);
        std::string item(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!item.empty())
            out.push_back(std::move(item));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

const char *required_variable(const char *name) {
    const char *value = std::getenv(name);
    if (!value)
        refuse(std::string(name) + " is not set");
    return value;
}

bool exists(const char *path) {
    struct stat st;
    return ::lstat(path, &st) == 0 && !S_ISLNK(st.st_mode);
}

std::string errno_text() {
    return std::strerror(errno);
}

std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}

// Leaves no capability to the command: the bounding set emptied (so an exec by root gives none
// back), then the ambient, inheritable, permitted and effective sets. A process without
// CAP_SETPCAP cannot empty its bounding set, and needs not unless it is root: an exec under
// no_new_privs gives any other user nothing.
std::optional<std::string> drop_capabilities() {
    for (int cap = 0, held; (held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0)) >= 0; ++cap)
        if (held == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && ::geteuid() == 0)
            return "cannot drop the capability bounding set: " + errno_text();
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0)
        return "cannot drop its capabilities: " + errno_text();
    return std::nullopt;
}

// Confines the calling process (capabilities, Landlock, the seccomp filter) and execs the
// command. Never returns.
[[noreturn]] void confine_and_exec(const qm::sandbox::LandlockRuleset &ruleset, bool tcp,
                                   char **command) {
    std::optional<std::string> failure = drop_capabilities();
    if (!failure)
        if (auto enforced = ruleset.enforce(); !enforced)
            failure = enforced.error();
    if (!failure && qm::sandbox::seccomp_filters_available())
        if (auto filtered = qm::sandbox::install_network_filter(tcp); !filtered)
            failure = filtered.error();
    if (failure) {
        std::fprintf(stderr, "qm-interpose: refusing to run the command: %s\n", failure->c_str());
        ::_exit(REFUSED);
    }
    ::execvp(command[0], command);
    std::fprintf(stderr, "qm-interpose: cannot run %s: %s\n", command[0], std::strerror(errno));
    ::_exit(127);
}

// The children this process has now (the subreaper's adopted ones among them).
std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    long pid;
    while (in >> pid)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 127;
}

// SIGCHLD, which this process waits for (blocked, before the command is forked) rather than
// waiting in waitpid(2): a process waiting there is woken whenever a child stops or is resumed,
// as a pooled worker is held stopped between its calls and resumed for each, while with
// SA_NOCLDSTOP the signal comes only when a child ends.
sigset_t children_ending() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGCHLD);
    return ending;
}

// Blocks SIGCHLD, to be waited for by `outlive`, and gives back the mask before, for the command.
sigset_t wait_for_ends_only() {
    struct sigaction ends {};
    ends.sa_handler = SIG_DFL;
    ends.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&ends.sa_mask);
    ::sigaction(SIGCHLD, &ends, nullptr);
    const sigset_t ending = children_ending();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    return before;
}

// Waits for the command, then ends whatever is left below this process. The first process of a
// PID namespace leaves that to the kernel, which ends the namespace with it. Every child that
// ends meanwhile (one the subreaper adopted) is reaped when it ends.
[[noreturn]] void outlive(pid_t command) {
    const sigset_t ending = children_ending();
    int status = 0;
    while (true) {
        pid_t got = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (got == command)
            break;
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        if (got < 0)
            std::_Exit(127);
        // Children live, none ended: until one does.
        siginfo_t info;
        while (::sigwaitinfo(&ending, &info) < 0 && errno == EINTR) {
        }
    }
    const int code = exit_code(status);
    if (::getpid() != 1)
        while (true) {
            for (pid_t pid : children())
                ::kill(pid, SIGKILL);
            if (::waitpid(-1, nullptr, __WALL) < 0 && errno == ECHILD)
                break;
        }
    std::_Exit(code);
}

// Something the command may use, open here (close-on-exec unless handed to bubblewrap), and the
// path it has in the command's world.
struct Opened {
    Fd fd;
    std::string path;
    bool write = false;
};

struct Plan {
    std::optional<std::string> view; // bubblewrap's path
    bool handed = false;             // --fds
    std::vector<std::string> read, write, list, code;
    std::vector<std::pair<std::string, std::string>> links; // --link: where, and its target
    std::optional<int> code_pack;                           // --code-pack
    std::optional<int> bridge;                              // --bridge
    std::vector<std::uint16_t> connect;
    std::vector<Opened> granted; // the roots of the two variables
    char **command = nullptr;

    bool granted_covers(std::string_view path) const {
        return std::any_of(granted.begin(), granted.end(),
                           [&](const Opened &root) { return path_within(path, root.path); });
    }
};

// The number `text` gives, written plainly in decimal (digits only, no sign, blank or leading
// zero), or a refusal naming `where` it came from.
unsigned long number_of(const std::string &text, const char *where, unsigned long max) {
    const bool plain =
        !text.empty() && text.size() <= 10 && (text == "0" || text[0] != '0') &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long value = plain ? std::stoul(text) : 0;
    if (!plain || value > max)
        refuse(std::string(where) + " holds \"" + text + "\", which is not a number it takes (" +
               "plain decimal digits, at most " + std::to_string(max) + ")");
    return value;
}

// The TCP port `text` names, or a refusal naming `where` it came from.
std::uint16_t port_of(const std::string &text, const char *where) {
    const unsigned long value = number_of(text, where, 65535);
    if (value == 0)
        refuse(std::string(where) + " holds 0, which is not a port");
    return static_cast<std::uint16_t>(value);
}

// The granted roots: the descriptors handed over, or the roots opened here by name.
void take_roots(Plan &plan) {
    std::vector<std::pair<std::string, bool>> roots;
    for (auto &path : split(required_variable("QUILLMARSH_CONFINE_READ"), ';'))
        roots.emplace_back(std::move(path), false);
    for (auto &path : split(required_variable("QUILLMARSH_CONFINE_WRITE"), ';'))
        roots.emplace_back(std::move(path), true);
    int next = FIRST_HANDED;
    for (auto &[root, write] : roots) {
        if (!plan.handed) {
            Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!fd)
                refuse("cannot open " + root + ": " + errno_text());
            plan.granted.push_back({std::move(fd), root, write});
            continue;
        }
        Fd fd(next++);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
            refuse("the descriptor handed over for " + root + " is not an open directory");
        ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
        plan.granted.push_back({std::move(fd), root, write});
    }
    for (auto &port : split(required_variable("QUILLMARSH_CONFINE_CONNECT"), ','))
        plan.connect.push_back(port_of(port, "QUILLMARSH_CONFINE_CONNECT"));
    ::unsetenv("QUILLMARSH_CONFINE_READ");
    ::unsetenv("QUILLMARSH_CONFINE_WRITE");
    ::unsetenv("QUILLMARSH_CONFINE_CONNECT");
}

// Parses the options before the command (inside the view: --read, --write, --list, --port and
// --code-pack).
Plan parse(int argc, char **argv, int first) {
    Plan plan;
    int i = first;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--fds") {
            plan.handed = true;
            continue;
        }
        if (arg == "--link" && i + 2 < argc) {
            std::string path = argv[++i];
            std::string target = argv[++i];
            if (!path.starts_with('/') || path == "/" || target.empty())
                refuse("--link takes an absolute path and a target, not " + path + " " + target);
            plan.links.emplace_back(std::move(path), std::move(target));
            continue;
        }
        if ((arg == "--read" || arg == "--write" || arg == "--list" || arg == "--code" ||
             arg == "--code-pack" || arg == "--view" || arg == "--port" || arg == "--bridge") &&
            i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--port")
                plan.connect.push_back(port_of(value, "--port"));
            else if (arg == "--code-pack")
                plan.code_pack = static_cast<int>(number_of(value, "--code-pack", 1 << 20));
            else if (arg == "--bridge")
                plan.bridge = static_cast<int>(number_of(value, "--bridge", 1 << 20));
            else if (arg == "--view")
                plan.view = std::move(value);
            else
                (arg == "--read"    ? plan.read
                 : arg == "--write" ? plan.write
                 : arg == "--list"  ? plan.list
                                    : plan.code)
                    .push_back(std::move(value));
            continue;
        }
        if (arg.starts_with("--"))
            refuse("unknown option " + std::string(arg));
        break;
    }
    if (i >= argc)
        refuse("no command was given");
    plan.command = argv + i;
    return plan;
}

// The ruleset of the system's roots and `policy`, or a refusal.
qm::sandbox::LandlockRuleset ruleset_of(qm::sandbox::LandlockPolicy &policy) {
    for (const char *path : SYSTEM_READ)
        if (exists(path))
            policy.read.emplace_back(path);
    for (const char *path : SYSTEM_WRITE)
        if (exists(path))
            policy.write.emplace_back(path);
    auto ruleset = qm::sandbox::make_ruleset(policy);
    if (!ruleset)
        refuse(ruleset.error());
    if (!policy.connect.empty() && !ruleset->result().network_confined)
        refuse("this kernel's Landlock cannot confine TCP connections to the listed ports");
    return std::move(*ruleset);
}

// ---- the working directory's code ----

// The variable that tells the command which of its descriptors is the pack.
constexpr const char *CODE_PACK_VARIABLE = "QUILLMARSH_CODE_PACK";

std::string cwd();

// The working directory's code the command gets: the pack handed over, checked (sealed, of its
// form, naming this process's working directory and only entries under it). Nothing when no
// pack is given.
struct WorkCode {
    Fd pack_fd;
    CodePack pack;

    // Whether `path` lies in the working directory, whose code the pack serves.
    bool holds(std::string_view path) const { return path_within(path, pack.dir()); }
};

std::optional<WorkCode> work_code(const Plan &plan) {
    if (!plan.code_pack)
        return std::nullopt;
    Fd pack_fd(*plan.code_pack);
    ::fcntl(pack_fd.get(), F_SETFD, FD_CLOEXEC);
    auto pack = CodePack::map(pack_fd.get());
    if (!pack)
        refuse(pack.error());
    if (const std::string here = cwd(); pack->dir() != here)
        refuse("the pack of the working directory's code names " + std::string(pack->dir()) +
               ", not the working directory " + here);
    return WorkCode{std::move(pack_fd), std::move(*pack)};
}

// Leaves the pack open for the command, alone among the descriptors above standard error (the
// others closed, or made close-on-exec where the caller still needs them), and names it in the
// command's environment.
void hand_pack_to_command(const std::optional<WorkCode> &code, bool close_others) {
    const int pack = code ? code->pack_fd.get() : -1;
    if (close_others) {
        if (pack > FIRST_HANDED)
            ::close_range(FIRST_HANDED, static_cast<unsigned>(pack - 1), 0);
        ::close_range(static_cast<unsigned>(std::max(pack + 1, FIRST_HANDED)), ~0U, 0);
    }
    ::unsetenv(CODE_PACK_VARIABLE);
    if (!code)
        return;
    if (::fcntl(pack, F_SETFD, 0) != 0 ||
        ::setenv(CODE_PACK_VARIABLE, std::to_string(pack).c_str(), 1) != 0)
        refuse("cannot hand the working directory's code to the command: " + errno_text());
}

// `path` with every listed link on its way replaced by where it leads (each link read again
// and found unchanged), for as long as the walk meets listed links; a link not listed stays in
// it, for the walk to refuse.
std::string through_listed_links(const Plan &plan, std::string path) {
    for (int links = 0; links < 40; ++links) {
        auto opened = qm::sandbox::open_no_follow(path, O_PATH);
        if (opened || opened.error().error != ELOOP)
            return path;
        const std::string at = opened.error().at;
        const auto listed = std::find_if(plan.links.begin(), plan.links.end(),
                                         [&](const auto &link) { return link.first == at; });
        char target[4096];
        const ssize_t size = ::readlink(at.c_str(), target, sizeof target);
        if (listed == plan.links.end() || size <= 0 ||
            std::string_view(target, static_cast<std::size_t>(size)) != listed->second)
            return path;
        std::string joined = (listed->second.starts_with('/') ? "" : parent_of(at) + "/") +
                             listed->second + path.substr(at.size());
        // Its "." and ".." resolved as names: the walk then opens each component itself.
        std::vector<std::string> parts;
        for (auto &part : split(joined, '/')) {
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (part != ".") {
                parts.push_back(std::move(part));
            }
        }
        path.clear();
        for (const auto &part : parts)
            path += "/" + part;
        if (path.empty())
            path = "/";
    }
    return path;
}

// The --code paths the command needs opened: each one, followed through the listed links
// alone, is opened with no link followed at any component (one that is not there is left out)
// and shown at the path it was opened by, unless a granted root, a --read path or the working
// directory's pack already gives it. A path that leads through any other link is refused: the
// host's import through a link is no licence for the command to see where the link leads.
std::vector<Opened> code_locations(const Plan &plan, const std::optional<WorkCode> &code) {
    std::vector<Opened> out;
    for (const auto &named : plan.code) {
        const std::string path = through_listed_links(plan, named);
        auto opened = qm::sandbox::open_no_follow(path, O_PATH);
        if (!opened && opened.error().error == ENOENT)
            continue; // nothing there to show
        if (!opened && opened.error().error == ELOOP) {
            const std::string &at = opened.error().at;
            char target[4096];
            const ssize_t size = ::readlink(at.c_str(), target, sizeof target - 1);
            const std::string leads =
                size > 0 ? " \u2192 " + std::string(target, static_cast<std::size_t>(size)) : "";
            refuse("the tool's code " + named + " is reached through the link " + at + leads +
                   ", which is not on the way to where this Python imports from, and a child "
                   "follows no other link; put the code itself where the link is, or install it "
                   "from where the link leads (`pip install -e`)");
        }
        if (!opened)
            refuse("the tool's code at " + named +
                   " cannot be made readable: " + opened.error().message());
        // A package whose __init__.py is a link (a tree of links, as a strict editable install
        // makes) is shown only where that link is listed and still leads where it did; any
        // other would import in the child as an empty namespace, or as what it leads to.
        struct stat init;
        char target[4096];
        const ssize_t size =
            ::fstatat(opened->get(), "__init__.py", &init, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(init.st_mode)
                ? ::readlinkat(opened->get(), "__init__.py", target, sizeof target - 1)
                : -2;
        const auto listed = [&](const auto &link) {
            return link.first == path + "/__init__.py" && size > 0 &&
                   std::string_view(target, static_cast<std::size_t>(size)) == link.second;
        };
        if (size != -2 && std::none_of(plan.links.begin(), plan.links.end(), listed)) {
            refuse("the tool's code " + named + " is reached through the link " + path +
                   "/__init__.py \u2192 " +
                   std::string(target, static_cast<std::size_t>(std::max<ssize_t>(size, 0))) +
                   ", which is not a link of an editable install's link tree as the program "
                   "found it when it started (or no longer leads where it did), and a child "
                   "follows no other link; reinstall the package (`pip install -e`) and start "
                   "the program again");
        }
        const auto under = [&](const std::string &root) { return path_within(path, root); };
        if (plan.granted_covers(path) || std::any_of(plan.read.begin(), plan.read.end(), under) ||
            (code && code->holds(path)))
            continue;
        out.push_back({std::move(*opened), path, false});
    }
    return out;
}

// ---- inside the view ----

constexpr long MOUNT_SETATTR = 442; // SYS_mount_setattr on x86_64
constexpr unsigned long ATTR_RDONLY = 0x1;

struct MountAttr {
    std::uint64_t attr_set, attr_clr, propagation, userns_fd;
};

// Makes the mount at the open descriptor `fd` read-only, keeping its other flags.
bool make_read_only(int fd, const std::string &path) {
    MountAttr attr{ATTR_RDONLY, 0, 0, 0};
    if (::syscall(MOUNT_SETATTR, fd, "", AT_EMPTY_PATH, &attr, sizeof attr) == 0)
        return true;
    if (errno != ENOSYS)
        return false;
    // Before mount_setattr: a remount must repeat the flags the mount is locked with.
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) != 0)
        return false;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    for (auto [st, ms] : {std::pair{ST_NOSUID, MS_NOSUID},
                          {ST_NODEV, MS_NODEV},
                          {ST_NOEXEC, MS_NOEXEC},
                          {ST_NOATIME, MS_NOATIME},
                          {ST_NODIRATIME, MS_NODIRATIME},
                          {ST_RELATIME, MS_RELATIME}})
        if (vfs.f_flag & st)
            flags |= ms;
    return ::mount(nullptr, path.c_str(), nullptr, flags, nullptr) == 0;
}

// The host's device nodes bubblewrap bound into the view's /dev, each made read-only: they
// still read and write, but their modes, owners, times and attributes are the host's and stay
// so.
void freeze_devices() {
    struct stat dev;
    DIR *listing = ::opendir("/dev");
    if (!listing || ::stat("/dev", &dev) != 0)
        refuse("cannot list the view's /dev: " + errno_text());
    while (const dirent *entry = ::readdir(listing)) {
        const std::string path = std::string("/dev/") + entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ||
            st.st_dev == dev.st_dev) // the view's own (none is made there)
            continue;
        Fd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node || !make_read_only(node.get(), path))
            refuse("cannot make " + path + " read-only: " + errno_text());
    }
    ::closedir(listing);
}

// No user namespace can be made inside the view: its limit is 0 in the view's own user
// namespace, and only a capability the command will not have could raise it.
void forbid_user_namespaces() {
    Fd limit(::open("/proc/sys/user/max_user_namespaces", O_WRONLY | O_CLOEXEC));
    if (!limit || ::write(limit.get(), "0", 1) != 1)
        refuse("cannot forbid user namespaces in the view: " + errno_text());
}

// Inside the view, with --bridge: a socket listening on the view's own loopback at the one
// listed port, sent back to the host over the bridge (a socket pair the host holds the other
// end of). The host accepts the command's connections on it and carries them on itself; the
// command never gets the socket or the bridge, and the view has no other way out.
void hand_back_listener(Plan &plan) {
    if (!plan.bridge)
        return;
    if (plan.connect.size() != 1)
        refuse("--bridge takes exactly one --port, the one the command is told of");
    Fd bridge(*plan.bridge);
    ::fcntl(bridge.get(), F_SETFD, FD_CLOEXEC);
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        refuse("cannot make the view's proxy socket: " + errno_text());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(plan.connect.front());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
        refuse("cannot listen on the view's loopback: " + errno_text());
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = listener.get();
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(bridge.get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1)
        refuse("cannot hand the view's proxy socket to the host: " + errno_text());
}

// The directories of the pack on the way to a data file (relative to its directory), sorted.
std::vector<std::string_view> data_directories(const CodePack &pack) {
    std::vector<std::string_view> needed;
    for (const auto &entry : pack.entries())
        if (entry.kind == qm::sandbox::CodeKind::Data)
            for (std::size_t slash = entry.name.find('/'); slash != std::string_view::npos;
                 slash = entry.name.find('/', slash + 1))
                needed.push_back(entry.name.substr(0, slash));
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    return needed;
}

// Inside the view: the working directory's pinned data files (those of its packages), written
// where they lie on the view's own filesystem with the package directories on the way to them,
// so that a tool finds, lists and opens them by path as on the host, read from the pack and
// never from the directory. Nothing is written through a mount: the working directory and every
// directory on the way must lie on the view's root (a directory a grant binds there, or one that
// holds the working directory, shows what it shows, and is left alone). True when anything was
// placed; a failure to place one leaves it out (the command's reads are then answered from the
// pack by the interpreter).
bool place_pinned_data(const WorkCode &code) {
    struct stat root;
    if (::stat("/", &root) != 0)
        return false;
    Fd here(::open(std::string(code.pack.dir()).c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!here || ::fstat(here.get(), &st) != 0 || st.st_dev != root.st_dev)
        return false;
    const std::vector<std::string_view> needed = data_directories(code.pack);
    // The directory `name` lies in, opened on the view's root, or nothing.
    const auto parent_of_entry = [&](std::string_view name) -> Fd {
        Fd dir(::fcntl(here.get(), F_DUPFD_CLOEXEC, 0));
        std::size_t start = 0;
        for (std::size_t slash; dir && (slash = name.find('/', start)) != std::string_view::npos;
             start = slash + 1) {
            const std::string part(name.substr(start, slash - start));
            dir = Fd(
                ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat at;
            if (dir && (::fstat(dir.get(), &at) != 0 || at.st_dev != root.st_dev))
                return Fd();
        }
        return dir;
    };
    const auto leaf = [](std::string_view name) {
        const std::size_t slash = name.rfind('/');
        return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
    };
    bool placed = false;
    for (const auto &entry : code.pack.entries()) {
        const bool dir = std::binary_search(needed.begin(), needed.end(), entry.name);
        if (!dir && entry.kind != qm::sandbox::CodeKind::Data)
            continue;
        Fd parent = parent_of_entry(entry.name);
        if (!parent)
            continue;
        if (dir) {
            ::mkdirat(parent.get(), leaf(entry.name).c_str(), 0755);
            continue;
        }
        Fd file(::openat(parent.get(), leaf(entry.name).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
        if (!file)
            continue;
        std::string_view left = entry.data;
        while (!left.empty()) {
            const ssize_t n = ::write(file.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        if (!left.empty()) {
            ::unlinkat(parent.get(), leaf(entry.name).c_str(), 0);
            continue;
        }
        placed = true;
    }
    return placed;
}

// Inside the view: finish it, then the same rules once more, then the command itself.
[[noreturn]] void run_inner(int argc, char **argv) {
    Plan plan = parse(argc, argv, 2);
    freeze_devices();
    const std::optional<WorkCode> code = work_code(plan);
    forbid_user_namespaces();
    hand_back_listener(plan);
    hand_pack_to_command(code, true);
    qm::sandbox::LandlockPolicy policy;
    policy.read = plan.read;
    policy.write = plan.write;
    policy.list = plan.list;
    // The pinned data files placed in the view: the working directory holds nothing else of
    // its own there (what else lies in it is bound by a grant or is an installation, each
    // ruled by its own path).
    if (code && place_pinned_data(*code))
        policy.read.emplace_back(code->pack.dir());
    for (const Scratch &scratch : SCRATCH)
        policy.write.emplace_back(scratch.path);
    policy.read.emplace_back("/etc/passwd");
    policy.read.emplace_back("/etc/group");
    policy.connect = plan.connect;
    auto ruleset = ruleset_of(policy);
    confine_and_exec(ruleset, !policy.connect.empty(), plan.command);
}

// ---- building the view ----

// The path of this program, which the view runs once more inside.
std::string self_path() {
    char path[4096];
    ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        refuse("cannot find its own program: " + errno_text());
    return std::string(path, static_cast<std::size_t>(size));
}

std::string cwd() {
    char path[4096];
    if (!::getcwd(path, sizeof path))
        refuse("cannot read its working directory: " + errno_text());
    return path;
}

void add(std::vector<std::string> &args, std::initializer_list<std::string> items) {
    args.insert(args.end(), items);
}

// A sealed file in memory holding `text`, for bubblewrap to place in the view.
Fd data_file(std::string_view text) {
    Fd fd(static_cast<int>(
        ::syscall(SYS_memfd_create, "qm-view-data", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) !=
            0)
        refuse("cannot make the view's user database: " + errno_text());
    return fd;
}

// One step of building the view: bubblewrap's option and its arguments, the last of which is
// where it puts something.
struct Mount {
    std::vector<std::string> option;
    const std::string &dest() const { return option.back(); }
};

// Refuses `program` unless it is bubblewrap, as it says itself ("bubblewrap 0.11.0" for
// --version): the view's options given to any other program would run the command as that
// program pleases, unconfined.
void insist_on_bubblewrap(const std::string &program) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        refuse("cannot ask " + program + " what it is: " + errno_text());
    const pid_t asked = ::fork();
    if (asked < 0)
        refuse("cannot ask " + program + " what it is: " + errno_text());
    if (asked == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        const char *argv[] = {program.c_str(), "--version", nullptr};
        ::execv(program.c_str(), const_cast<char **>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string said;
    char buffer[256];
    for (ssize_t got; said.size() < 4096 && ((got = ::read(out[0], buffer, sizeof buffer)) > 0 ||
                                             (got < 0 && errno == EINTR));)
        said.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(asked, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !said.starts_with("bubblewrap "))
        refuse("--view names " + program +
               ", which is not bubblewrap (it does not answer --version with \"bubblewrap\")");
}

// Execs bubblewrap to build the view and run this program once more inside it.
[[noreturn]] void run_in_view(Plan &plan, std::optional<WorkCode> &code,
                              std::vector<Opened> &locations) {
    std::vector<std::string> args{*plan.view};
    // Every namespace new. The inner stage runs as root of the view's user namespace (uid 0
    // there is the user running this), which the capabilities below need in order to finish the
    // view; it drops every one of them before the command runs.
    add(args, {"--unshare-all", "--unshare-user", "--uid", "0", "--gid", "0"});
    add(args, {"--die-with-parent", "--new-session", "--cap-drop", "ALL"});
    for (const char *capability : INNER_CAPABILITIES)
        add(args, {"--cap-add", capability});
    // With a bridge the view keeps a network of its own, its loopback alone; the host carries
    // its connections. Without one, listed ports are reached on the host's network.
    if (!plan.connect.empty() && !plan.bridge)
        args.emplace_back("--share-net");
    add(args, {"--proc", "/proc", "--dev", "/dev"});
    for (const Scratch &scratch : SCRATCH)
        add(args, {"--size", scratch.size, "--perms", scratch.mode, "--tmpfs", scratch.path});
    add(args, {"--setenv", "HOME", VIEW_HOME});

    const auto hand = [](const Fd &fd) {
        ::fcntl(fd.get(), F_SETFD, 0); // bubblewrap binds it, then closes it
        return std::to_string(fd.get());
    };
    const Fd passwd = data_file(VIEW_PASSWD), group = data_file(VIEW_GROUP);
    add(args, {"--ro-bind-data", hand(passwd), "/etc/passwd"});
    add(args, {"--ro-bind-data", hand(group), "/etc/group"});
    std::vector<std::string> inner_read, inner_write, inner_list;
    // Everything but the grants, put in place parents first (a working directory holding a
    // virtual environment gets its directory before the environment is bound into it).
    std::vector<Mount> mounts;
    const std::string here = cwd();
    mounts.push_back({{"--dir", here}});
    for (const char *path : SYSTEM_READ) {
        struct stat st;
        if (::lstat(path, &st) != 0 || std::string_view(path).starts_with("/dev/"))
            continue;
        if (S_ISLNK(st.st_mode)) {
            // A link among them (a merged /usr's /lib) as a link.
            char target[4096];
            ssize_t size = ::readlink(path, target, sizeof target - 1);
            if (size > 0)
                mounts.push_back(
                    {{"--symlink", std::string(target, static_cast<std::size_t>(size)), path}});
            continue;
        }
        mounts.push_back({{"--ro-bind", path, path}});
    }
    for (const auto &path : plan.read) {
        mounts.push_back({{"--ro-bind", path, path}});
        inner_read.push_back(path);
    }
    for (const auto &path : plan.write) {
        mounts.push_back({{"--bind", path, path}});
        inner_write.push_back(path);
    }
    // The links on the way to what the host starts from, made again as links. One that lies
    // where something is bound already is seen there.
    const auto shown = [&](const std::string &path) {
        const auto under = [&](const std::string &root) { return path_within(path, root); };
        return std::any_of(std::begin(SYSTEM_READ), std::end(SYSTEM_READ), under) ||
               std::any_of(plan.read.begin(), plan.read.end(), under) ||
               std::any_of(plan.write.begin(), plan.write.end(), under);
    };
    for (const auto &[path, target] : plan.links)
        if (!shown(path))
            mounts.push_back({{"--symlink", target, path}});
    for (const auto &location : locations) {
        mounts.push_back({{"--ro-bind-fd", hand(location.fd), location.path}});
        inner_read.push_back(location.path);
        // The directory it lies in is where the import system lists it.
        if (parent_of(location.path) != "/")
            inner_list.push_back(parent_of(location.path));
    }
    const std::string self = self_path();
    mounts.push_back({{"--ro-bind", self, self}});
    std::stable_sort(mounts.begin(), mounts.end(),
                     [](const Mount &a, const Mount &b) { return a.dest() < b.dest(); });
    for (const auto &mount : mounts)
        args.insert(args.end(), mount.option.begin(), mount.option.end());
    // The grants last, over everything else: read roots, then write roots.
    for (const auto &root : plan.granted) {
        add(args, {root.write ? "--bind-fd" : "--ro-bind-fd", hand(root.fd), root.path});
        (root.write ? inner_write : inner_read).push_back(root.path);
    }
    add(args, {"--chdir", here, "--", self, "--inner"});
    for (const auto &path : inner_read)
        add(args, {"--read", path});
    for (const auto &path : inner_write)
        add(args, {"--write", path});
    // The directories the pool asked to be listable (an import path's directory shown as what
    // imports from it: bubblewrap made it, holding only that).
    inner_list.insert(inner_list.end(), plan.list.begin(), plan.list.end());
    std::sort(inner_list.begin(), inner_list.end());
    inner_list.erase(std::unique(inner_list.begin(), inner_list.end()), inner_list.end());
    for (const auto &dir : inner_list)
        add(args, {"--list", dir});
    for (std::uint16_t port : plan.connect)
        add(args, {"--port", std::to_string(port)});
    if (plan.bridge) {
        ::fcntl(*plan.bridge, F_SETFD, 0); // kept open across bubblewrap for --inner
        add(args, {"--bridge", std::to_string(*plan.bridge)});
    }
    if (code) {
        ::fcntl(code->pack_fd.get(), F_SETFD, 0); // kept open across bubblewrap for --inner
        add(args, {"--code-pack", std::to_string(code->pack_fd.get())});
    }
    args.emplace_back("--");
    for (char **arg = plan.command; *arg; ++arg)
        args.emplace_back(*arg);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(plan.view->c_str(), argv.data());
    refuse("cannot run " + *plan.view + ": " + errno_text());
}

// Without a view: the rules as a filter over the host, and this process stays the parent.
[[noreturn]] void run_filtered(Plan &plan, std::optional<WorkCode> &code,
                               std::vector<Opened> &locations) {
    qm::sandbox::LandlockPolicy policy;
    policy.read = plan.read;
    policy.write = plan.write;
    policy.list = plan.list;
    policy.connect = plan.connect;
    for (const auto &location : locations)
        policy.read_opened.emplace_back(location.fd.get(), location.path);
    for (const auto &root : plan.granted)
        (root.write ? policy.write_opened : policy.read_opened)
            .emplace_back(root.fd.get(), root.path);
    auto ruleset = ruleset_of(policy);
    const auto allowed = [](const qm::expected<void, std::string> &done) {
        if (!done)
            refuse(done.error());
    };
    for (const auto &location : locations) {
        const std::string parent_path = parent_of(location.path);
        auto parent = qm::sandbox::open_no_follow(parent_path, O_PATH | O_DIRECTORY);
        if (parent && parent_path != "/")
            allowed(ruleset.allow_listing(parent->get(), parent_path));
    }
    // The directories of the working directory's packages that hold data files can be listed
    // (their names; what a tool reads of them is answered from the pack).
    if (code)
        for (const std::string_view dir : data_directories(code->pack)) {
            const std::string path = std::string(code->pack.dir()) + "/" + std::string(dir);
            if (auto opened = qm::sandbox::open_no_follow(path, O_PATH | O_DIRECTORY))
                allowed(ruleset.allow_listing(opened->get(), path));
        }
    const bool tcp = !policy.connect.empty();

    const pid_t self = ::getpid();
    if (self != 1)
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const sigset_t mask = wait_for_ends_only();
    const pid_t command = ::fork();
    if (command < 0)
        refuse("cannot start the command: " + errno_text());
    if (command == 0) {
        ::sigprocmask(SIG_SETMASK, &mask, nullptr); // the command's mask is the one it was given
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != self)
            ::_exit(REFUSED);
        ::close_range(FIRST_HANDED, ~0U, CLOSE_RANGE_CLOEXEC);
        // The command imports the working directory's code from the pack alone: nothing of the
        // directory itself is ruled readable.
        hand_pack_to_command(code, false);
        confine_and_exec(ruleset, tcp, plan.command);
    }
    // Hold none of the command's streams: a reader sees their end when the command's is.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && null >= 0; ++fd)
        ::dup2(null, fd);
    outlive(command);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--inner")
        run_inner(argc, argv);
    Plan plan = parse(argc, argv, 1);
    if (qm::sandbox::landlock_abi_version() < 1)
        refuse("this kernel has no Landlock, so nothing would confine the command");
    take_roots(plan);
    std::optional<WorkCode> code = work_code(plan);
    std::vector<Opened> locations = code_locations(plan, code);
    if (plan.view) {
        insist_on_bubblewrap(*plan.view);
        run_in_view(plan, code, locations);
    }
    if (plan.bridge)
        refuse("--bridge needs --view: only a view has a loopback of its own to listen on");
    run_filtered(plan, code, locations);
}
