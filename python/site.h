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
    // The base of the user site the host imports from (`pip install --user`), if it does.
    std::optional<std::string> user_base;
    bool interpose = true; // false when INTERPOSER_VARIABLE says "off"
    // The bubblewrap program that builds a child's view, when the package that ships it is
    // installed.
    std::optional<std::string> bwrap;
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
sandbox::PoolConfig interpreter_pool_config(const InterpreterSite &site);

// Where this interpreter's child interpreters start: the interpreter, the working directory,
// the interpreter's prefixes, whether the interposer is turned off and the bubblewrap program
// that builds their views. Where the interposer will wrap them but bubblewrap cannot build a
// view, warns once per bubblewrap program (a RuntimeWarning naming why) that they run under
// its filter instead; asking bubblewrap releases the GIL. False with the Python error set (the
// warning among them, where a warnings filter makes it an error). Needs the GIL.
[[nodiscard]] bool read_interpreter_site(InterpreterSite &site);

// Where the top-level package or module of `module` lives, by real path, as this interpreter
// imported it. False with the Python error set. Needs the GIL.
[[nodiscard]] bool tool_code_location(const std::string &module, std::vector<std::string> &out);

// Refuses, before anything runs, a run in which a step holds a grant to write or delete where a
// process tool of the flow is imported from, outside the working directory (whose code a run
// pins): what the step wrote there would be what a later child of the same run imports. False
// with a ValueError set that names the step, the grant and the code's location. Needs the GIL.
[[nodiscard]] bool refuse_writes_over_tool_code(PyObject *dispatcher, const CompiledFlow &compiled);

// Private module function `_working_directory_code(path)`: what a run would pin of `path`'s
// Python code, against the pack's limits (sandbox/code_dir.h), for a report of this machine.
extern PyMethodDef WORKING_DIRECTORY_CODE_DEF;

} // namespace qm::py
