// python/site_config.cpp: what a run's child interpreters are shown of the host's site: the
// pool's configuration (the roots a child reads, the links on the way to them, a strict editable
// install's link tree, the working directory's pinned code) and the view probe.
#include "python/site.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "sandbox/code_dir.h"
#include "sandbox/nofollow.h"
#include "sandbox/pool.h"
#include "sandbox/spawn.h"

namespace qm::py {

std::optional<std::string> installed_interposer() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&installed_interposer), &info) == 0 || !info.dli_fname)
        return std::nullopt;
    // A module's name is absolute; a program started by a relative name has a relative one,
    // which the working directory still resolves.
    std::error_code error;
    const auto self = std::filesystem::canonical(info.dli_fname, error);
    if (error)
        return std::nullopt;
    const auto path = self.parent_path() / "qm-interpose";
    if (::access(path.c_str(), X_OK) != 0)
        return std::nullopt;
    return path.string();
}

namespace {

// The real path of `path`, unless it cannot be resolved or is the root of everything.
std::optional<std::string> real_root(const std::string &path) {
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real) || std::string_view(real) == "/")
        return std::nullopt;
    return std::string(real);
}

// The components of `path`, "." and empty ones left out.
std::deque<std::string> components(std::string_view path) {
    std::deque<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        std::string part(path.substr(start, end - start));
        if (!part.empty() && part != ".")
            out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

} // namespace

std::vector<std::pair<std::string, std::string>> links_on_the_way(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!path.starts_with('/'))
        return out;
    std::deque<std::string> rest = components(path);
    std::string walked; // "" is "/"
    // As many links as the kernel follows in one lookup.
    for (int links = 0; !rest.empty() && links <= 40;) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            walked.erase(std::min(walked.rfind('/'), walked.size()));
            continue;
        }
        const std::string next = walked + "/" + part;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0)
            break;
        if (!S_ISLNK(st.st_mode)) {
            walked = next;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t size = ::readlink(next.c_str(), target, sizeof target);
        if (size <= 0 || static_cast<std::size_t>(size) == sizeof target)
            break;
        const std::string text(target, static_cast<std::size_t>(size));
        out.emplace_back(next, text);
        ++links;
        if (text.starts_with('/'))
            walked.clear();
        auto more = components(text);
        rest.insert(rest.begin(), more.begin(), more.end());
    }
    return out;
}

namespace {

// The last line of `text` that holds more than white space, trimmed.
std::string_view last_line(std::string_view text) {
    text = trim_white_space(text);
    const auto end = text.rfind('\n');
    return end == std::string_view::npos ? text : trim_white_space(text.substr(end + 1));
}

// Appends what `fd` holds now to `out` (its last 64 KiB at most); false once its writers have
// all closed it or it fails.
bool read_some(int fd, std::string &out) {
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno == EAGAIN;
        if (got == 0)
            return false;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > (64u << 10))
            out.erase(0, out.size() - (32u << 10));
    }
}

// What our interposer says when asked to run /bin/true in a view built by `bwrap` with the
// options every child's view gets (user id 0 of a user namespace of its own, the inner stage's
// capabilities and steps, Landlock and seccomp), started as the pool's children are (in
// `namespaces`), given at most `ceiling`.
expected<void, std::string> ask_for_a_view(const std::string &bwrap,
                                           const sandbox::Namespaces &namespaces,
                                           std::chrono::milliseconds ceiling) {
    if (::access(bwrap.c_str(), X_OK) != 0)
        return unexpected(fmt::format("bubblewrap could not be started: {}",
                                      std::error_code(errno, std::system_category()).message()));
    const auto interposer = installed_interposer();
    if (!interposer)
        return unexpected(std::string("the interposer (qm-interpose) is not installed beside the "
                                      "module, and only it builds a view"));
    sandbox::SpawnRequest request;
    request.program = *interposer;
    request.args = {"--view", bwrap, "--", "/bin/true"};
    request.env = {{"QUILLMARSH_CONFINE_READ", ""},
                   {"QUILLMARSH_CONFINE_WRITE", ""},
                   {"QUILLMARSH_CONFINE_CONNECT", ""}};
    request.working_dir = "/";
    request.namespaces = namespaces;
    auto spawned = sandbox::spawn_process(request);
    if (!spawned)
        return unexpected(
            fmt::format("bubblewrap could not be started: {}", spawned.error().message()));
    // Nothing is read from its output: closed, it cannot fill up and stall it.
    spawned->stdout_pipe.reset();
    const int err = spawned->stderr_pipe.get();
    ::fcntl(err, F_SETFL, ::fcntl(err, F_GETFL) | O_NONBLOCK);
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    bool open = true, ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched[2] = {{spawned->process.pidfd(), POLLIN, 0}, {err, POLLIN, 0}};
        const int n = ::poll(watched, open ? 2 : 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        if (watched[1].revents)
            open = read_some(err, said);
        ended = watched[0].revents != 0;
    }
    if (!ended) {
        spawned->process.kill_and_reap();
        return unexpected(fmt::format("bubblewrap did not build a view around /bin/true within "
                                      "{} s, and was stopped",
                                      ceiling.count() / 1000.0));
    }
    // Ended: what is left in the pipe now (a descendant holding it open cannot keep us here).
    read_some(err, said);
    const sandbox::ExitStatus status = spawned->process.kill_and_reap();
    if (status.code == 0)
        return {};
    if (auto line = last_line(said); !line.empty())
        return unexpected(std::string(line));
    if (status.code)
        return unexpected(fmt::format("bubblewrap exited with status {}", *status.code));
    if (status.signal)
        return unexpected(fmt::format("bubblewrap was ended by signal {}", *status.signal));
    return unexpected(std::string("bubblewrap ended, and how could not be found out"));
}

} // namespace

expected<void, std::string> view_available(const std::string &bwrap,
                                           const sandbox::Namespaces &namespaces,
                                           std::chrono::milliseconds ceiling) {
    static std::mutex lock;
    static std::map<std::string, expected<void, std::string>> tried;
    std::lock_guard guard(lock);
    if (auto found = tried.find(bwrap); found != tried.end())
        return found->second;
    return tried.emplace(bwrap, ask_for_a_view(bwrap, namespaces, ceiling)).first->second;
}

namespace {

// The links of a setuptools strict editable install's link tree at `tree` (a directory named
// "__editable__.*" in a project's "build" directory, on the import path), read once: each file
// there is a link into the project. The walk follows no link and stops at a bound; a link whose
// target is not an absolute path to a module (a `.py` file, not a link) at the same path below
// a directory that really lies in the project is left out (a child is then refused at it,
// naming it), and a tree past the bound gives none.
std::vector<std::pair<std::string, std::string>> link_tree_links(const std::string &tree) {
    constexpr int MAX_DEPTH = 32;
    constexpr std::size_t MAX_ENTRIES = 20000;
    std::vector<std::pair<std::string, std::string>> out;
    const std::filesystem::path named(tree);
    if (!named.filename().string().starts_with("__editable__.") ||
        named.parent_path().filename() != "build")
        return out;
    const auto real = real_root(tree);
    const auto project = real_root(named.parent_path().parent_path().string());
    if (!real || !project)
        return out;
    std::size_t entries = 0;
    bool bounded = true;
    const auto walk = [&](auto &self, int dir, const std::string &at, int depth) -> void {
        DIR *listing = ::fdopendir(dir);
        if (!listing) {
            ::close(dir);
            return;
        }
        while (const dirent *entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (++entries > MAX_ENTRIES) {
                bounded = false;
                break;
            }
            struct stat st;
            if (::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const std::string path = at + "/" + name;
            if (S_ISDIR(st.st_mode)) {
                const int inner = ::openat(::dirfd(listing), name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (depth >= MAX_DEPTH)
                    bounded = false;
                if (inner >= 0 && depth < MAX_DEPTH)
                    self(self, inner, path, depth + 1);
                else if (inner >= 0)
                    ::close(inner);
                continue;
            }
            if (!S_ISLNK(st.st_mode))
                continue;
            char target[PATH_MAX];
            const ssize_t size =
                ::readlinkat(::dirfd(listing), name.c_str(), target, sizeof target);
            if (size <= 0 || static_cast<std::size_t>(size) == sizeof target)
                continue;
            const std::string text(target, static_cast<std::size_t>(size));
            const std::filesystem::path leads(text);
            // setuptools links a module at the path its source has below the package root.
            const std::string relative = path.substr(real->size());
            if (!leads.is_absolute() || leads.lexically_normal() != leads ||
                !text.ends_with(".py") || !text.ends_with(relative))
                continue;
            const auto where = real_root(leads.parent_path().string());
            struct stat file;
            if (where && sandbox::path_within(*where, *project) &&
                ::lstat(text.c_str(), &file) == 0 && S_ISREG(file.st_mode))
                out.emplace_back(path, text);
        }
        ::closedir(listing);
    };
    const int top = ::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top >= 0)
        walk(walk, top, *real, 0);
    if (!bounded)
        out.clear();
    return out;
}

} // namespace

sandbox::PoolConfig interpreter_pool_config(const InterpreterSite &site) {
    auto config = sandbox::PoolConfig::make(site.working_dir);
    // Started with a safe path, a child imports the standard library and the installed packages
    // before anything beside its tools (the worker appends the working directory last).
    config.environment.emplace_back("PYTHONSAFEPATH", "1");
    // The host's user site, which the child's own start-up then adds to its path (the worker
    // itself may live there).
    if (site.user_base)
        config.environment.emplace_back("PYTHONUSERBASE", *site.user_base);
    // Then the host's import path, which a child looks in after its own (where it is shown).
    if (!site.import_path.empty()) {
        std::string joined;
        for (const auto &entry : site.import_path)
            if (entry.find(':') == std::string::npos)
                joined += (joined.empty() ? "" : ":") + entry;
        config.environment.emplace_back("QUILLMARSH_IMPORT_PATH", std::move(joined));
    }
    if (!site.interpose || config.host.landlock_abi < 1)
        return config;
    auto program = installed_interposer();
    if (!program)
        return config;
    std::vector<std::string> read;
    auto roots = site.read_roots;
    // The installation the interpreter starts from: the directory above its own (a virtual
    // environment's, whose pyvenv.cfg it reads first, where the interpreter is its link).
    roots.push_back(std::filesystem::path(site.interpreter).parent_path().parent_path().string());
    const auto working_dir = real_root(site.working_dir);
    std::vector<std::pair<std::string, std::string>> links = links_on_the_way(site.interpreter);
    const auto add_root = [&](const std::string &root, bool imported) {
        auto real = real_root(root);
        // The working directory's code comes from the pack alone: a root that holds it, or lies
        // in it, is not shown.
        if (!real || (imported && working_dir &&
                      (sandbox::path_within(*real, *working_dir) ||
                       sandbox::path_within(*working_dir, *real))))
            return;
        read.push_back(std::move(*real));
        if (root.starts_with('/'))
            for (auto &link : links_on_the_way(root))
                links.push_back(std::move(link));
    };
    for (const auto &root : roots)
        add_root(root, false);
    for (const auto &root : site.import_roots)
        add_root(root, true);
    for (const auto &root : site.import_path)
        add_root(root, true);
    // A strict editable install's link tree: its links, recorded, lead into directories shown
    // as import roots at their real paths.
    for (const auto &root : site.import_path)
        for (auto &[link, target] : link_tree_links(root)) {
            add_root(std::filesystem::path(target).parent_path().string(), true);
            links.emplace_back(std::move(link), std::move(target));
        }
    // This package, wherever it was imported from.
    add_root(std::filesystem::path(*program).parent_path().string(), false);
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    // A root within another is shown with it.
    read.erase(std::unique(read.begin(), read.end(),
                           [](const std::string &outer, const std::string &inner) {
                               return sandbox::path_within(inner, outer);
                           }),
               read.end());
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end()), links.end());
    sandbox::Interposer interposer{*program, {}};
    interposer.ours = true;
    if (site.bwrap && view_available(*site.bwrap, config.host.namespaces)) {
        interposer.view = true;
        // bubblewrap, its first process of the namespace, then the command.
        interposer.levels = 2;
        interposer.args = {"--view", *site.bwrap};
    }
    for (auto &root : read) {
        interposer.args.emplace_back("--read");
        interposer.args.push_back(std::move(root));
    }
    for (auto &[path, target] : links) {
        interposer.args.emplace_back("--link");
        interposer.args.push_back(std::move(path));
        interposer.args.push_back(std::move(target));
    }
    // The working directory, where a child finds the tools beside the script: its code, read
    // once for the pool.
    if (working_dir) {
        // Directories in it that the host imports from too: its import path's entries there,
        // and where its editable installs' packages there lie.
        std::vector<std::string> inner;
        const auto add_inner = [&](const std::string &path) {
            auto real = real_root(path);
            if (real && *real != *working_dir && sandbox::path_within(*real, *working_dir))
                inner.push_back(real->substr(working_dir->size() + 1));
        };
        for (const auto &entry : site.import_path)
            add_inner(entry);
        for (const auto &mapped : site.import_roots)
            add_inner(std::filesystem::path(mapped).parent_path().string());
        auto code = sandbox::read_code_dir(*working_dir, inner);
        auto pack = code ? sandbox::pack_code_dir(*code)
                         : expected<sandbox::Fd, std::string>(unexpected(code.error()));
        if (pack)
            interposer.code = std::make_shared<const sandbox::Fd>(std::move(*pack));
        else
            interposer.code_refusal = pack.error();
    }
    config.with_interposer(std::move(interposer));
    return config;
}

} // namespace qm::py
