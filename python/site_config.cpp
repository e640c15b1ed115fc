// python/site_config.cpp: what a run's child interpreters are shown of the host's site: the
// pool's configuration (the roots a child reads, the links on the way to them, a strict editable
// install's link tree, the working directory's pinned code) and the view probe.
#include "python/site.h"

#include <algorithm>
#include <cctype>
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

// The real path `path` would have once made, for a `path` that does not exist: the real path of
// the longest part of it that exists, then the rest as named; nothing when that is `path` itself
// or nothing of it exists but "/".
std::optional<std::string> real_to_come(const std::string &path) {
    for (std::size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0;
         cut = path.rfind('/', cut - 1)) {
        char real[PATH_MAX];
        if (!::realpath(path.substr(0, cut).c_str(), real))
            continue;
        std::string out = std::string_view(real) == "/" ? "" : real;
        out += path.substr(cut);
        if (out == path)
            return std::nullopt;
        return out;
    }
    return std::nullopt;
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

// Walks the absolute `path` a component at a time as a lookup does, following the links met (as
// many as the kernel follows in one lookup). `is_link(next)` says whether a path on the way is a
// link (none: it cannot be looked at, and the walk ends); `on_link(link, target)` is told each
// link followed.
template <class IsLink, class OnLink>
void walk_the_way(const std::string &path, IsLink is_link, OnLink on_link) {
    std::deque<std::string> rest = components(path);
    std::string walked; // "" is "/"
    for (int links = 0; !rest.empty() && links <= 40;) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            walked.erase(std::min(walked.rfind('/'), walked.size()));
            continue;
        }
        const std::string next = walked + "/" + part;
        const std::optional<bool> link = is_link(next);
        if (!link)
            return;
        if (!*link) {
            walked = next;
            continue;
        }
        char target[PATH_MAX];
        const ssize_t size = ::readlink(next.c_str(), target, sizeof target);
        if (size <= 0 || static_cast<std::size_t>(size) == sizeof target)
            return;
        const std::string text(target, static_cast<std::size_t>(size));
        on_link(next, text);
        ++links;
        if (text.starts_with('/'))
            walked.clear();
        auto more = components(text);
        rest.insert(rest.begin(), more.begin(), more.end());
    }
}

} // namespace

std::vector<std::pair<std::string, std::string>> links_on_the_way(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!path.starts_with('/'))
        return out;
    walk_the_way(
        path,
        [](const std::string &next) -> std::optional<bool> {
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0)
                return std::nullopt;
            return S_ISLNK(st.st_mode);
        },
        [&](const std::string &link, const std::string &target) {
            out.emplace_back(link, target);
        });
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

// The answers `view_available` found, by program; its lock is held while one is asked for.
std::mutex views_lock;
std::map<std::string, expected<void, std::string>> views_tried;

} // namespace

expected<void, std::string> view_available(const std::string &bwrap,
                                           const sandbox::Namespaces &namespaces,
                                           std::chrono::milliseconds ceiling) {
    std::lock_guard guard(views_lock);
    if (auto found = views_tried.find(bwrap); found != views_tried.end())
        return found->second;
    return views_tried.emplace(bwrap, ask_for_a_view(bwrap, namespaces, ceiling)).first->second;
}

std::optional<expected<void, std::string>> view_known(const std::string &bwrap) {
    std::unique_lock guard(views_lock, std::try_to_lock);
    if (!guard.owns_lock())
        return std::nullopt;
    if (auto found = views_tried.find(bwrap); found != views_tried.end())
        return found->second;
    return std::nullopt;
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

namespace {

// Whether `path` lies within one of `roots`.
bool within_any(const std::string &path, const std::vector<std::string> &roots) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string &root) { return sandbox::path_within(path, root); });
}

// The installation a child's interpreter starts from: the prefixes and the directory above the
// interpreter's own (a virtual environment's, whose pyvenv.cfg it reads first).
std::vector<std::string> installation_of(const InterpreterSite &site) {
    auto roots = site.read_roots;
    roots.push_back(std::filesystem::path(site.interpreter).parent_path().parent_path().string());
    return roots;
}

// `path` made absolute and lexically normal, as the host names it.
std::string named(const std::string &path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error).lexically_normal().string();
    while (absolute.size() > 1 && absolute.ends_with('/'))
        absolute.pop_back();
    return absolute;
}

// What imports from the directory `dir` (a real path), by name: its modules (source, byte-code
// or extension), its packages and namespace portions (a directory named as a module that holds
// one), their metadata (`*.dist-info`, `*.egg-info`) and its byte-code cache. Nothing (show the
// directory whole) for a site directory (`site-packages`, `dist-packages`), a strict editable
// install's link tree, or a directory that cannot be listed. No link is among them.
std::optional<std::vector<std::string>> importable_entries(const std::string &dir) {
    const std::string name = std::filesystem::path(dir).filename().string();
    if (name == "site-packages" || name == "dist-packages" || name.starts_with("__editable__."))
        return std::nullopt;
    const auto is_module = [](std::string_view file) {
        return file.ends_with(".py") || file.ends_with(".pyc") || file.ends_with(".so");
    };
    const auto identifier = [](std::string_view text) {
        return !text.empty() && !std::isdigit(static_cast<unsigned char>(text[0])) &&
               std::all_of(text.begin(), text.end(), [](char c) {
                   return c == '_' || std::isalnum(static_cast<unsigned char>(c)) ||
                          static_cast<unsigned char>(c) >= 0x80;
               });
    };
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!listing) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> out;
    while (const dirent *entry = ::readdir(listing)) {
        const std::string file = entry->d_name;
        struct stat st;
        if (file == "." || file == ".." ||
            ::fstatat(::dirfd(listing), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && is_module(file)) {
            out.push_back(file);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        if (file == "__pycache__" || file.ends_with(".dist-info") || file.ends_with(".egg-info")) {
            out.push_back(file);
            continue;
        }
        if (!identifier(file))
            continue;
        // A package, or a namespace portion: a module directly in it (a package's __init__).
        const int inner = ::openat(::dirfd(listing), file.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *sub = inner >= 0 ? ::fdopendir(inner) : nullptr;
        if (!sub) {
            if (inner >= 0)
                ::close(inner);
            continue;
        }
        bool holds_code = false;
        while (const dirent *item = ::readdir(sub)) {
            const std::string inside = item->d_name;
            struct stat it;
            if (inside == "." || inside == ".." ||
                ::fstatat(::dirfd(sub), inside.c_str(), &it, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(it.st_mode) && is_module(inside)) {
                holds_code = true;
                break;
            }
        }
        ::closedir(sub);
        if (holds_code)
            out.push_back(file);
    }
    ::closedir(listing);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

std::vector<std::string> live_roots_in(const InterpreterSite &site,
                                       const std::string &working_dir) {
    std::vector<std::string> out;
    for (const auto &root : installation_of(site))
        if (auto real = real_root(root); real && sandbox::path_within(*real, working_dir))
            out.push_back(std::move(*real));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> pinned_roots_in(const InterpreterSite &site,
                                         const std::string &working_dir) {
    const auto live = live_roots_in(site, working_dir);
    std::vector<std::string> inner;
    const auto add_inner = [&](const std::string &path) {
        auto real = real_root(path);
        if (real && *real != working_dir && sandbox::path_within(*real, working_dir) &&
            !within_any(*real, live))
            inner.push_back(real->substr(working_dir.size() + 1));
    };
    for (const auto &entry : site.import_path)
        add_inner(entry);
    for (const auto &mapped : site.import_roots)
        add_inner(std::filesystem::path(mapped).parent_path().string());
    return inner;
}

std::vector<ReadRoot> read_roots_of(const InterpreterSite &site, const std::string &working_dir) {
    const auto live =
        working_dir.empty() ? std::vector<std::string>{} : live_roots_in(site, working_dir);
    std::vector<ReadRoot> out;
    const auto add = [&](const std::string &path, std::string what, bool shown_around) {
        if (path.empty())
            return;
        const std::string as_named = named(path);
        // One that does not exist yet is reached by the real path of what exists on the way to
        // it: a directory made there later is read all the same.
        const auto real = real_root(as_named).or_else([&] { return real_to_come(as_named); });
        // An import root that holds the working directory is not shown to a child (the pool
        // leaves it out), unless it is the installation.
        if (!shown_around && !working_dir.empty() &&
            (sandbox::path_within(working_dir, as_named) ||
             (real && sandbox::path_within(working_dir, *real))))
            return;
        // The working directory's own code is pinned (outside a virtual environment there).
        const auto pinned = [&](const std::string &p) {
            return !working_dir.empty() && sandbox::path_within(p, working_dir) &&
                   !within_any(p, live);
        };
        if (real && pinned(*real))
            return;
        for (const auto &p : {as_named, real.value_or(as_named)})
            if (p != "/" && !pinned(p))
                out.push_back({p, what});
    };
    for (const auto &root : installation_of(site))
        add(root,
            "the interpreter's installation, whose pyvenv.cfg, site directories, .pth files "
            "and sitecustomize a child's interpreter reads as it starts",
            true);
    for (const auto &entry : site.import_path)
        add(entry,
            site.user_base && sandbox::path_within(named(entry), named(*site.user_base))
                ? "the user site, whose .pth files and usercustomize a child's "
                  "interpreter reads as it starts"
                : "a directory on the import path, where a child's interpreter looks for "
                  "what it imports",
            false);
    for (const auto &root : site.import_roots)
        add(root, "a directory an editable install maps names to", false);
    for (const auto &root : site.pth_roots)
        add(root,
            "a directory a .pth file names, which a child's interpreter puts on its import path "
            "(and imports sitecustomize from) as it starts, if it exists then",
            false);
    if (auto program = installed_interposer())
        add(std::filesystem::path(*program).parent_path().string(), "this package's directory",
            true);
    std::sort(out.begin(), out.end(),
              [](const ReadRoot &a, const ReadRoot &b) { return a.path < b.path; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const ReadRoot &a, const ReadRoot &b) { return a.path == b.path; }),
              out.end());
    return out;
}

std::vector<std::string> child_arguments(const InterpreterSite &site) {
    std::vector<std::string> args;
    if (!site.user_base)
        args.emplace_back("-s");
    args.insert(args.end(), {"-m", "quillmarsh._worker"});
    return args;
}

namespace {

// A pool configuration as built, with what a later build may take it for.
struct Built {
    sandbox::PoolConfig config;
    bool keepable = false;                 // see interpreter_pool_config
    std::vector<std::string> code_entries; // the working directory's code, by path
};

// The real paths of where `site`'s installation (`installation`, as `installation_of` gives
// it) and its user site keep their packages, each one that resolves.
std::vector<std::string> site_roots_of(const InterpreterSite &site,
                                       const std::vector<std::string> &installation) {
    std::vector<std::string> out;
    for (const auto &root : installation)
        if (auto real = real_root(root))
            out.push_back(std::move(*real));
    if (site.user_base)
        if (auto real = real_root(*site.user_base))
            out.push_back(std::move(*real));
    return out;
}

Built build_pool_config(const InterpreterSite &site, sandbox::PoolConfig config,
                        const std::optional<std::string> &program) {
    Built built;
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
    if (!site.interpose || config.host.landlock_abi < 1 || !program) {
        built.config = std::move(config);
        return built;
    }
    std::vector<std::string> read;
    // The installation the interpreter starts from.
    const auto roots = installation_of(site);
    const auto working_dir = real_root(site.working_dir);
    std::vector<std::pair<std::string, std::string>> links = links_on_the_way(site.interpreter);
    const auto live = working_dir ? live_roots_in(site, *working_dir) : std::vector<std::string>{};
    const auto add_root = [&](const std::string &root, bool imported) {
        auto real = real_root(root);
        // The working directory's code comes from the pack alone: a root that holds it, or lies
        // in it, is not shown (but within a virtual environment there, shown with it).
        if (!real || (imported && working_dir &&
                      ((sandbox::path_within(*real, *working_dir) && !within_any(*real, live)) ||
                       sandbox::path_within(*working_dir, *real))))
            return;
        read.push_back(std::move(*real));
        if (root.starts_with('/'))
            for (auto &link : links_on_the_way(root))
                links.push_back(std::move(link));
    };
    for (const auto &root : roots)
        add_root(root, false);
    // Where an installation's and a user's packages lie: shown whole.
    const std::vector<std::string> site_roots = site_roots_of(site, roots);
    for (const auto &root : site.import_roots)
        add_root(root, true);
    // An import path's directory that is neither the installation's nor a site directory (one a
    // .pth file or PYTHONPATH names) is shown as what imports from it alone: its modules and
    // packages, never the files beside them.
    std::vector<std::string> listed;
    for (const auto &root : site.import_path) {
        auto real = real_root(root);
        // One that lies in the working directory is pinned, one that holds it is not shown.
        const bool pinned =
            real && working_dir &&
            ((sandbox::path_within(*real, *working_dir) && !within_any(*real, live)) ||
             sandbox::path_within(*working_dir, *real));
        auto entries = real && !pinned && !within_any(*real, site_roots) ? importable_entries(*real)
                                                                         : std::nullopt;
        if (!entries) {
            add_root(root, true);
            continue;
        }
        // Each entry by the path it was listed at, unless a link has been put on the way since.
        bool shown = false;
        for (const auto &entry : *entries) {
            const std::string path = *real + "/" + entry;
            if (real_root(path) == path) {
                read.push_back(path);
                shown = true;
            }
        }
        // The directory a view makes to hold them is listable, as the import system needs.
        if (shown) {
            listed.push_back(*real);
            if (root.starts_with('/'))
                for (auto &link : links_on_the_way(root))
                    links.push_back(std::move(link));
        }
    }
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
    for (auto &dir : listed) {
        interposer.args.emplace_back("--list");
        interposer.args.push_back(std::move(dir));
    }
    for (auto &[path, target] : links) {
        interposer.args.emplace_back("--link");
        interposer.args.push_back(std::move(path));
        interposer.args.push_back(std::move(target));
    }
    // The working directory, where a child finds the tools beside the script: its code, read
    // once for the pool.
    if (working_dir) {
        // Directories in it that the host imports from too (none in a virtual environment
        // there, which is shown as it is).
        auto code = sandbox::read_code_dir(*working_dir, pinned_roots_in(site, *working_dir));
        auto pack = code ? sandbox::pack_code_dir(*code)
                         : expected<sandbox::Fd, std::string>(unexpected(code.error()));
        if (pack)
            interposer.code = std::make_shared<const sandbox::Fd>(std::move(*pack));
        else
            interposer.code_refusal = terminal_safe(pack.error()); // it names paths
        if (pack)
            for (const auto &entry : code->entries)
                built.code_entries.push_back(*working_dir + "/" + entry.name);
    }
    built.keepable = !interposer.code_refusal;
    config.with_interposer(std::move(interposer));
    built.config = std::move(config);
    return built;
}

// What `lstat` says of a path: any change to the inode it names, or to which inode that is.
struct Seen {
    int error = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t mtime = 0, ctime = 0; // ns
    bool operator==(const Seen &) const = default;
};

Seen look(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Seen{errno};
    const auto ns = [](const timespec &t) {
        return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
    };
    return Seen{0, st.st_dev, st.st_ino, st.st_mode, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The paths a configuration was built from, each as `lstat` saw it, in the order first seen.
class Witness {
public:
    // Every path on the way to the absolute `path`, the links met and where they lead.
    void way(const std::string &path) {
        walk_the_way(
            path,
            [&](const std::string &next) -> std::optional<bool> {
                const Seen &seen = at(next);
                if (seen.error != 0)
                    return std::nullopt;
                return S_ISLNK(seen.mode);
            },
            [](const std::string &, const std::string &) {});
    }
    // The directory `dir` (its entries' names) and each directory in it (theirs).
    void listing(const std::string &dir) {
        if (at(dir).error != 0)
            return;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *listed = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!listed) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        while (const dirent *entry = ::readdir(listed)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." &&
                (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN))
                at(dir + "/" + name);
        }
        ::closedir(listed);
    }
    const Seen &at(const std::string &path) {
        if (auto found = index_.find(path); found != index_.end())
            return seen_[found->second].second;
        index_.emplace(path, seen_.size());
        seen_.emplace_back(path, look(path));
        return seen_.back().second;
    }
    // Whether a path was changed within `margin` before `now` (ns since the epoch): within the
    // clock tick a later change could still share, which would then keep its times. A time in
    // whole seconds is taken for a file system that keeps no finer ones (whose tick is two
    // seconds at most).
    bool changed_recently(std::int64_t now, std::int64_t margin) const {
        return std::any_of(seen_.begin(), seen_.end(), [&](const auto &entry) {
            const auto recent = [&](std::int64_t time) {
                const bool whole = time % 1'000'000'000 == 0;
                return time >= now - (whole ? COARSE_MARGIN_NS : margin);
            };
            return recent(entry.second.mtime) || recent(entry.second.ctime);
        });
    }
    static constexpr std::int64_t COARSE_MARGIN_NS = 3'000'000'000;
    // Whether every path is as it was seen.
    bool holds() const {
        return std::all_of(seen_.begin(), seen_.end(),
                           [](const auto &entry) { return look(entry.first) == entry.second; });
    }
    bool same_paths(const Witness &other) const {
        return seen_.size() == other.seen_.size() &&
               std::equal(seen_.begin(), seen_.end(), other.seen_.begin(),
                          [](const auto &a, const auto &b) { return a.first == b.first; });
    }

private:
    std::vector<std::pair<std::string, Seen>> seen_;
    std::map<std::string, std::size_t> index_;
};

// What a build of `site`'s configuration read: the way to every root and to the interpreter,
// the import path's directories listed, the working directory and the directories the pack
// reads listed, and each path of its code.
Witness witness_of(const InterpreterSite &site, const std::optional<std::string> &program,
                   const std::vector<std::string> &code_entries) {
    Witness witness;
    witness.way(site.working_dir);
    witness.way(site.interpreter);
    const auto roots = installation_of(site);
    for (const auto &root : roots)
        witness.way(root);
    if (site.user_base)
        witness.way(*site.user_base);
    for (const auto &root : site.import_roots) {
        witness.way(root);
        witness.way(std::filesystem::path(root).parent_path().string());
    }
    if (program)
        witness.way(std::filesystem::path(*program).parent_path().string());
    // Where an installation's and a user's packages lie, shown whole: their listings matter
    // not.
    const std::vector<std::string> site_roots = site_roots_of(site, roots);
    for (const auto &entry : site.import_path) {
        witness.way(entry);
        if (auto real = real_root(entry)) {
            witness.way(*real);
            const std::string name = std::filesystem::path(*real).filename().string();
            if (!within_any(*real, site_roots) && name != "site-packages" &&
                name != "dist-packages")
                witness.listing(*real);
        }
    }
    if (auto working_dir = real_root(site.working_dir)) {
        witness.listing(*working_dir);
        for (const auto &inner : pinned_roots_in(site, *working_dir)) {
            witness.way(*working_dir + "/" + inner);
            witness.listing(*working_dir + "/" + inner);
        }
    }
    for (const auto &path : code_entries)
        witness.at(path);
    return witness;
}

// The configuration last built in this process, what it was built from, and whether a second
// build found that unchanged (then `config` holds it).
struct Kept {
    InterpreterSite site;
    std::optional<std::string> program;
    sandbox::HostEnforcement host;
    Witness witness;
    std::optional<sandbox::PoolConfig> config;
};

std::mutex kept_lock;
std::shared_ptr<const Kept> kept_config;

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// How long before a path is first seen a change to it may still share a later change's
// times: beyond the file systems' clock tick.
constexpr std::int64_t TICK_MARGIN_NS = 100'000'000;

} // namespace

sandbox::PoolConfig interpreter_pool_config(const InterpreterSite &site) {
    auto base = sandbox::PoolConfig::make(site.working_dir);
    auto program = installed_interposer();
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard guard(kept_lock);
        kept = kept_config;
    }
    if (kept && !(kept->site == site && kept->program == program && kept->host == base.host))
        kept.reset();
    if (kept && kept->config && kept->witness.holds())
        return *kept->config;
    const sandbox::HostEnforcement host = base.host;
    Built built = build_pool_config(site, std::move(base), program);
    const bool named =
        std::all_of(site.import_path.begin(), site.import_path.end(),
                    [](const std::string &entry) {
                        return entry.starts_with('/') &&
                               !std::filesystem::path(entry).filename().string().starts_with(
                                   "__editable__.");
                    }) &&
        site.working_dir.starts_with('/') && site.interpreter.starts_with('/');
    if (!built.keepable || !named || !built.config.interposer)
        return std::move(built.config);
    auto next = std::make_shared<Kept>(Kept{site, program, host, {}, std::nullopt});
    const std::int64_t seen_at = now_ns();
    next->witness = witness_of(site, program, built.code_entries);
    if (kept && !kept->config && kept->witness.holds() && kept->witness.same_paths(next->witness)) {
        // Unchanged from before this build began (when they were first seen) to after it
        // ended: this build is what the paths give, as long as they stay as they are.
        next->witness = kept->witness;
        next->config = built.config;
    } else if (next->witness.changed_recently(seen_at, TICK_MARGIN_NS)) {
        return std::move(built.config);
    }
    {
        std::lock_guard guard(kept_lock);
        kept_config = std::move(next);
    }
    return std::move(built.config);
}

} // namespace qm::py
