// python/site.h: the host interpreter's site as a child interpreter meets it: what a child's
// interpreter reads before and while importing a tool (the interpreter's installation, the host's
// import roots, the links on the way to them, a strict editable install's link tree, the working
// directory's code), how a run's children are shown it (the pool's configuration and the view
// probe), and which of it is pinned for a run or protected from the run's steps.
//
// site.cpp reads the site with the GIL held; site_config.cpp builds what the children are shown
// and needs no interpreter.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compile/plan.h"
#include "core/result.h"

// As the interpreter's headers declare them, for the Python-facing functions below.
typedef struct _object PyObject;
struct PyMethodDef;

namespace qm::sandbox {
struct PoolConfig;
struct Namespaces;
} // namespace qm::sandbox

namespace qm::py {

// The environment variable that turns the interposer off for the child interpreters of the
// runs started while it holds `INTERPOSER_OFF`.
inline constexpr const char *INTERPOSER_VARIABLE = "QUILLMARSH_INTERPOSER";
inline constexpr std::string_view INTERPOSER_OFF = "off";

// Where a run's child interpreters start, as the first child-interpreter call found it (with
// the GIL held): the interpreter, its working directory, and the installation a confined child
// may read to start it (the interpreter's prefixes).
struct InterpreterSite {
    std::string interpreter;
    std::string working_dir;
    std::vector<std::string> read_roots;
    // Where else the host imports from, as it names them: the entries of its `sys.path` (the
    // user site among them), which a child looks in after its own, and the directories its
    // editable installs' finders map names to.
    std::vector<std::string> import_roots;
    std::vector<std::string> import_path;
    // Every directory a `.pth` file of a site directory names, whether it exists or not: a
    // child's interpreter adds each one that exists as it starts, so one made after the host
    // started (which the host's own import path then lacks) is read all the same.
    std::vector<std::string> pth_roots;
    // The base of the user site the host imports from (`pip install --user`), if it does.
    std::optional<std::string> user_base;
    bool interpose = true; // false when INTERPOSER_VARIABLE says "off"
    // The bubblewrap program that builds a child's view, when the package that ships it is
    // installed.
    std::optional<std::string> bwrap;
    bool operator==(const InterpreterSite &) const = default;
};

// The interposer installed beside this extension module (qm-interpose in the package), if it
// is there.
std::optional<std::string> installed_interposer();

// How long the view probe waits for bubblewrap at most: far beyond the few milliseconds a view
// takes even on a loaded machine, and short of a hang.
inline constexpr std::chrono::milliseconds VIEW_PROBE_CEILING{20000};

// Whether `bwrap` builds a view on this host for a child, judged by asking exactly that: our
// interposer runs /bin/true in a view `bwrap` builds with every option a child's view gets, the
// interposer started as the pool's children are (in `namespaces`). Whatever would make a child
// fail (no user namespaces, a bubblewrap that refuses the inner stage's capabilities, a step
// of finishing the view, Landlock or seccomp) fails it, with the last line written as the error
// ("bwrap: No permissions to create a new namespace, ..."; "bubblewrap exited with status 1"
// when nothing was written; "bubblewrap could not be started: ..."). Judged by how it ended,
// not by how long it took, up to `ceiling`: past it, bubblewrap is stopped and the answer is
// no. Tried once per program path; the others get the first answer. Blocks: call it without
// the GIL.
[[nodiscard]] expected<void, std::string>
view_available(const std::string &bwrap, const sandbox::Namespaces &namespaces,
               std::chrono::milliseconds ceiling = VIEW_PROBE_CEILING);

// What `view_available` answered for `bwrap` when it has been asked already and no thread is
// asking it now; nothing otherwise. Never blocks, so it may be called with the GIL held.
[[nodiscard]] std::optional<expected<void, std::string>> view_known(const std::string &bwrap);

// The symbolic links met on the way to the absolute `path`, each as (where it is, its target),
// in the order they are met, a chain of links included: what a view makes again so that a
// path named through them leads where it leads on the host.
std::vector<std::pair<std::string, std::string>> links_on_the_way(const std::string &path);

// The configuration of a run's child interpreters: the defaults for the working directory,
// a safe import path (the working directory comes last, after the standard library and the
// installed packages) and, unless the site turns it off or the kernel has no Landlock, every
// child wrapped in the installed interposer: in a view built from its grants where bubblewrap
// can build one, else under the interposer's filter. A child may then read the site's roots,
// the installation of the interpreter (the directory above the one it is in), this package's
// directory, the site's import roots (but none that holds the working directory or lies in it)
// and its tool's code, all by their real paths and never "/", with the links on the way to the
// interpreter and to each of them; and it imports the working directory's code from the pack
// read here, once (sandbox/code_dir.h). A working directory beyond the pack's limits refuses
// the children whose tool's code lies in it, and runs the others without its code.
//
// Kept for the process and handed out again while nothing it was built from changed: the same
// site, interposer and host, and every path it read (each step on the way to each root, each
// link, each directory listed, each file and directory of the working directory's code) as
// `lstat` saw it (device, inode, type and mode, size, modification and change times). A
// configuration is kept only once a second build found them unchanged from before it started
// to after it ended, and none had changed within the last 100 ms before they were first seen
// (three seconds for times in whole seconds: a change in the same tick of the clock keeps the
// times). A strict editable install's link
// tree, a path that is not absolute or a working directory beyond the pack's limits is read
// afresh every time.
sandbox::PoolConfig interpreter_pool_config(const InterpreterSite &site);

// ---- the one rule ----
//
// Everything a child's interpreter reads before and while importing a tool is, for the whole of
// a run, either pinned or out of every step's reach:
// - pinned: the working directory's code, read into the pack once when the run starts its first
//   child (sandbox/code_dir.h); nothing under the directory is imported by name again;
// - protected: every other root a child reads by name as it starts and imports (the
//   interpreter's installation, whose pyvenv.cfg, site directories, .pth files and
//   sitecustomize it reads at start; every entry of the host's import path, the user site and
//   the directories a .pth names among them; the directories editable installs map names to;
//   this package; a tool's own code), each shown read-only to a child, and a run in which any
//   node holds a grant to write or delete in one of them, or to rename it (a grant on a
//   directory above it), is refused before it starts (`refuse_writes_where_children_read`).
// A virtual environment inside the working directory is not pinned (a pack holds sources, not
// its compiled packages): it is shown as it is, and protected like any installation.

// One root a child reads by name, and what it is to a child, for a refusal ("the interpreter's
// installation", "a directory on the import path", ...).
struct ReadRoot {
    std::string path;
    std::string what;
    bool operator==(const ReadRoot &) const = default;
};

// The roots of `site` a child reads by name, by their absolute paths as the host names them:
// the interpreter's installation and prefixes, the import path's entries, the editable installs'
// directories and this package's directory. Those that lie in the working directory (`working_dir`,
// a real path) are left out unless they lie in one of `live_roots_in` (the working directory's
// code is pinned).
std::vector<ReadRoot> read_roots_of(const InterpreterSite &site, const std::string &working_dir);

// The roots of the interpreter's installation (its prefixes, the directory above its own) that
// lie in the real path `working_dir`, by real path: a virtual environment made in the project,
// which children are shown as it is rather than from the pack.
std::vector<std::string> live_roots_in(const InterpreterSite &site, const std::string &working_dir);

// The directories in the real path `working_dir` the pack reads besides the directory itself,
// relative to it ("src"): the host's import path's entries there and where its editable installs'
// packages there lie, none within a live root.
std::vector<std::string> pinned_roots_in(const InterpreterSite &site,
                                         const std::string &working_dir);

// How a child interpreter is started: `-s` (no user site of its own) unless the host imports
// from its user site, which the child is then given (PYTHONUSERBASE), then the worker module.
std::vector<std::string> child_arguments(const InterpreterSite &site);

// Where this interpreter's child interpreters start: the interpreter, the working directory,
// the interpreter's prefixes, whether the interposer is turned off and the bubblewrap program
// that builds their views. Where the interposer will wrap them but bubblewrap cannot build a
// view, warns once per bubblewrap program (a RuntimeWarning naming why) that they run under
// its filter instead; asking bubblewrap releases the GIL. False with the Python error set (the
// warning among them, where a warnings filter makes it an error). Needs the GIL.
[[nodiscard]] bool read_interpreter_site(InterpreterSite &site);

// The part of `read_interpreter_site` after `read_site_roots`: whether the interposer is turned
// off, the bubblewrap program, and the warning when it cannot build a view. For a site whose
// roots were read earlier in the same run. False with the Python error set. Needs the GIL.
[[nodiscard]] bool complete_interpreter_site(InterpreterSite &site);

// Where the top-level package or module of `module` lives, by real path, as this interpreter
// imported it. False with the Python error set. Needs the GIL.
[[nodiscard]] bool tool_code_location(const std::string &module, std::vector<std::string> &out);

// Reads the roots of this interpreter's site (as `read_interpreter_site`, without asking whether
// a view can be built). False with the Python error set. Needs the GIL.
[[nodiscard]] bool read_site_roots(InterpreterSite &site);

// Refuses, before anything runs, a run of a flow with a process tool in which a node (of any
// kind) holds a grant to write or delete where a child interpreter of the run reads by name:
// where a process tool of the flow is imported from, outside the working directory, or any root
// of `read_roots_of`, or a directory above one (which could rename it). What it wrote there would
// be what a later child of the same run runs. The roots are the process's, so runs at the same
// time in this process count too: a run whose children read while another run holds such a
// grant, or a run holding such a grant while another run's children read, is refused the same
// way (whichever starts second), naming the other run's node and grant. `hold` keeps this run's
// claim (its children, its grants) until it is dropped, when the run is gone. `roots` receives
// the site's roots as they were checked (`read_site_roots`), when the check read them: the
// run's children are then started from that same site. False with a ValueError set that names
// the node, the grant and the root. Needs the GIL.
[[nodiscard]] bool refuse_writes_where_children_read(PyObject *dispatcher,
                                                     const CompiledFlow &compiled,
                                                     std::shared_ptr<void> &hold,
                                                     std::optional<InterpreterSite> &roots);

// Private module function `_working_directory_code(path)`: what a run would pin of `path`'s
// Python code, against the pack's limits (sandbox/code_dir.h), for a report of this machine.
extern PyMethodDef WORKING_DIRECTORY_CODE_DEF;

} // namespace qm::py
