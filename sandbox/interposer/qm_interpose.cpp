// sandbox/interposer/qm_interpose.cpp: qm-interpose, the program a pool wraps its children in.
//
//     qm-interpose [--view BWRAP] [--fds] [--read PATH]... [--write PATH]... [--list PATH]...
//                  [--code PATH]... [--code-dir DIR]... [--] COMMAND [ARG]...
//
// Runs COMMAND confined to what it was granted: the directories of QUILLMARSH_CONFINE_READ
// (read-only) and QUILLMARSH_CONFINE_WRITE (read-write), paths joined with ";", TCP connections
// to the ports of QUILLMARSH_CONFINE_CONNECT (joined with ","), plus what a program needs to
// start: the system's library and program directories, a few device files, the --read
// (read-only) and --write paths, the --code paths (read-only, each a file or a directory of
// code) and, of each --code-dir, its code entries: modules (.py, .pyc, .so), __pycache__ and
// packages (directories holding an __init__.py), read-only. A symbolic link among those
// entries is never followed: it is copied as a link, or (without a view) left out.
//
// With --fds the granted directories arrive open, as descriptors 3, 4, ... in the order the
// two variables list them (the read roots, then the write roots): nothing is looked up again
// by name, so nothing can be swapped under it between the grant's check and its use. Without
// it, each root is opened here by name.
//
// With --view, the command runs in a view built from those alone with bubblewrap (BWRAP): a
// mount namespace of its own whose filesystem holds the granted directories at their paths
// (read-only under read grants), read-only the rest of the list above, a private /tmp, a
// minimal /dev and a /proc of its own PID namespace; every other namespace new (the network
// too, unless ports are listed), no user namespace to be made inside it, a session of its own
// and no capability. There this program runs once more, as `qm-interpose --inner`, to lay the
// same rules down once more with Landlock and seccomp before it execs the command; bubblewrap's
// first process of the namespace reaps what the command leaves, and the namespace ends with the
// command. The descriptors of the view never reach the command.
//
// Without --view (where no view can be built) the command gets the same rules as a filter over
// the host's filesystem: Landlock (reads and writes as above, the names under the --list paths;
// TCP only to the listed ports from ABI 4; no tracing of a process outside its domain, and from
// ABI 6 no signal to one), the seccomp filter of sandbox/seccomp.h, no capability (not even a
// root user's) and no_new_privs. This process then stays the command's parent, holding none of
// its streams: the first process of its PID namespace, which ends everything in it, or a
// subreaper that kills what it inherits once the command has ended.
//
// It exits with the command's exit code, or 128 plus the number of the signal that ended it. It
// refuses to run (exit 126, a line on standard error) rather than run the command less confined
// than asked: without Landlock, without the variables, when a rule cannot be made, when a
// descriptor handed over is not an open directory, or when ports are listed and this kernel's
// Landlock cannot confine TCP.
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
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox/landlock.h"
#include "sandbox/seccomp.h"

namespace {

// Read-only roots every dynamically linked program needs to start; those missing here are
// skipped.
constexpr const char *SYSTEM_READ[] = {
    "/usr",         "/lib",        "/lib64",           "/lib32",
    "/bin",         "/sbin",       "/etc/ld.so.cache", "/etc/localtime",
    "/dev/urandom", "/dev/random", "/dev/zero"};
// Devices any program may write to.
constexpr const char *SYSTEM_WRITE[] = {"/dev/null"};
// The size of a view's private /tmp.
constexpr const char *TMP_SIZE = "268435456";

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

// Waits for the command, then ends whatever is left below this process. The first process of a
// PID namespace leaves that to the kernel, which ends the namespace with it.
[[noreturn]] void outlive(pid_t command) {
    int status = 0;
    while (true) {
        pid_t got = ::waitpid(-1, &status, __WALL);
        if (got == command)
            break;
        if (got < 0 && errno != EINTR)
            std::_Exit(127);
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

// Something the command may use, open here: a descriptor (closed on exec unless handed to
// bubblewrap) and the path it has in the command's world. A link is kept as its target text.
struct Opened {
    int fd = -1;
    std::string path;
    bool write = false;
    std::optional<std::string> link;
};

bool is_module(std::string_view name) {
    return name.ends_with(".py") || name.ends_with(".pyc") || name.ends_with(".so");
}

// The code entries directly in `dir`, each opened without following a link.
std::vector<Opened> code_entries(const std::string &dir) {
    std::vector<Opened> out;
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return out; // a working directory that cannot be read offers no code
    DIR *listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return out;
    }
    while (const dirent *entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        int fd = ::openat(dir_fd, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        bool keep = false;
        std::optional<std::string> link;
        if (::fstat(fd, &st) == 0) {
            if (S_ISREG(st.st_mode)) {
                keep = is_module(name);
            } else if (S_ISDIR(st.st_mode)) {
                struct stat init;
                keep = name == "__pycache__" ||
                       (::fstatat(fd, "__init__.py", &init, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(init.st_mode));
            } else if (S_ISLNK(st.st_mode) && (is_module(name) || name.find('.') == name.npos)) {
                char target[4096];
                ssize_t size = ::readlinkat(fd, "", target, sizeof target - 1);
                if (size > 0) {
                    link = std::string(target, static_cast<std::size_t>(size));
                    keep = true;
                }
            }
        }
        if (keep) {
            out.push_back({fd, dir + "/" + std::string(name), false, std::move(link)});
        } else {
            ::close(fd);
        }
    }
    ::closedir(listing);
    return out;
}

// Opens `path` for a rule (following links in it: the engine's own paths), or refuses.
Opened open_path(const std::string &path, bool write) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        refuse("cannot open " + path + ": " + errno_text());
    return {fd, path, write, std::nullopt};
}

struct Plan {
    std::optional<std::string> view; // bubblewrap's path
    bool handed = false;             // --fds
    std::vector<std::string> read, write, list, code, code_dirs;
    std::vector<std::uint16_t> connect;
    std::vector<Opened> granted; // the roots of the two variables
    char **command = nullptr;
};

// The TCP port `text` names, or a refusal naming `where` it came from.
std::uint16_t port_of(const std::string &text, const char *where) {
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || errno || *end || value == 0 || value > 65535)
        refuse(std::string(where) + " holds " + text + ", which is not a port");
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
            int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                refuse("cannot open " + root + ": " + errno_text());
            plan.granted.push_back({fd, root, write, std::nullopt});
            continue;
        }
        const int fd = next++;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
            refuse("the descriptor handed over for " + root + " is not an open directory");
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        plan.granted.push_back({fd, root, write, std::nullopt});
    }
    for (auto &port : split(required_variable("QUILLMARSH_CONFINE_CONNECT"), ','))
        plan.connect.push_back(port_of(port, "QUILLMARSH_CONFINE_CONNECT"));
    ::unsetenv("QUILLMARSH_CONFINE_READ");
    ::unsetenv("QUILLMARSH_CONFINE_WRITE");
    ::unsetenv("QUILLMARSH_CONFINE_CONNECT");
}

// Parses the options before the command (inside the view: --read, --write, --list, --port).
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
        if ((arg == "--read" || arg == "--write" || arg == "--list" || arg == "--code" ||
             arg == "--code-dir" || arg == "--view" || arg == "--port") &&
            i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--port")
                plan.connect.push_back(port_of(value, "--port"));
            else if (arg == "--view")
                plan.view = std::move(value);
            else
                (arg == "--read"    ? plan.read
                 : arg == "--write" ? plan.write
                 : arg == "--list"  ? plan.list
                 : arg == "--code"  ? plan.code
                                    : plan.code_dirs)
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

// Inside the view: the same rules once more, then the command itself.
[[noreturn]] void run_inner(int argc, char **argv) {
    Plan plan = parse(argc, argv, 2);
    ::close_range(FIRST_HANDED, ~0U, 0);
    qm::sandbox::LandlockPolicy policy;
    policy.read = plan.read;
    policy.write = plan.write;
    policy.list = plan.list;
    policy.write.emplace_back("/tmp");
    policy.connect = plan.connect;
    auto ruleset = ruleset_of(policy);
    confine_and_exec(ruleset, !policy.connect.empty(), plan.command);
}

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

// Execs bubblewrap to build the view and run this program once more inside it.
[[noreturn]] void run_in_view(Plan &plan, std::vector<Opened> &code) {
    std::vector<std::string> args{
        *plan.view,          "--unshare-all", "--unshare-user", "--disable-userns",
        "--die-with-parent", "--new-session", "--cap-drop",     "ALL"};
    if (!plan.connect.empty())
        args.emplace_back("--share-net");
    add(args, {"--proc", "/proc", "--dev", "/dev", "--size", TMP_SIZE, "--tmpfs", "/tmp"});
    // The system's roots at their paths; a link among them (a merged /usr's /lib) as a link.
    std::vector<std::string> inner_read;
    for (const char *path : SYSTEM_READ) {
        struct stat st;
        if (::lstat(path, &st) != 0 || std::string_view(path).starts_with("/dev/"))
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t size = ::readlink(path, target, sizeof target - 1);
            if (size > 0)
                add(args, {"--symlink", std::string(target, static_cast<std::size_t>(size)), path});
            continue;
        }
        add(args, {"--ro-bind", path, path});
    }
    for (const auto &path : plan.read) {
        add(args, {"--ro-bind", path, path});
        inner_read.push_back(path);
    }
    std::vector<std::string> inner_write;
    for (const auto &path : plan.write) {
        add(args, {"--bind", path, path});
        inner_write.push_back(path);
    }
    std::vector<int> handed;
    auto hand = [&](const Opened &opened) {
        ::fcntl(opened.fd, F_SETFD, 0); // bubblewrap binds it, then closes it
        handed.push_back(opened.fd);
        return std::to_string(opened.fd);
    };
    for (const auto &entry : code) {
        if (entry.link) {
            add(args, {"--symlink", *entry.link, entry.path});
            continue;
        }
        add(args, {"--ro-bind-fd", hand(entry), entry.path});
        inner_read.push_back(entry.path);
    }
    for (const auto &root : plan.granted) {
        add(args, {root.write ? "--bind-fd" : "--ro-bind-fd", hand(root), root.path});
        (root.write ? inner_write : inner_read).push_back(root.path);
    }
    const std::string self = self_path();
    const std::string here = cwd();
    add(args, {"--ro-bind", self, self, "--dir", here, "--chdir", here, "--", self, "--inner"});
    for (const auto &path : inner_read)
        add(args, {"--read", path});
    for (const auto &path : inner_write)
        add(args, {"--write", path});
    for (const auto &dir : plan.code_dirs)
        add(args, {"--list", dir});
    for (std::uint16_t port : plan.connect)
        add(args, {"--port", std::to_string(port)});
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
[[noreturn]] void run_filtered(Plan &plan, std::vector<Opened> &code) {
    qm::sandbox::LandlockPolicy policy;
    policy.read = plan.read;
    policy.write = plan.write;
    policy.list = plan.list;
    policy.connect = plan.connect;
    for (const auto &dir : plan.code_dirs)
        policy.list.push_back(dir);
    for (const auto &entry : code)
        if (!entry.link)
            policy.read_opened.emplace_back(entry.fd, entry.path);
    for (const auto &root : plan.granted)
        (root.write ? policy.write_opened : policy.read_opened).emplace_back(root.fd, root.path);
    auto ruleset = ruleset_of(policy);
    const bool tcp = !policy.connect.empty();

    const pid_t self = ::getpid();
    if (self != 1)
        ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const pid_t command = ::fork();
    if (command < 0)
        refuse("cannot start the command: " + errno_text());
    if (command == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != self)
            ::_exit(REFUSED);
        ::close_range(FIRST_HANDED, ~0U, CLOSE_RANGE_CLOEXEC);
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
    std::vector<Opened> code;
    for (const auto &dir : plan.code_dirs) {
        auto entries = code_entries(dir);
        code.insert(code.end(), entries.begin(), entries.end());
    }
    for (const auto &path : plan.code)
        code.push_back(open_path(path, false));
    if (plan.view)
        run_in_view(plan, code);
    run_filtered(plan, code);
}
