// python/run.h: `run_blocking`, which compiles a flow, runs it on a run time built for the call
// and reports what happened, the runner it builds for a run, and `concurrent_children`.
#pragma once

#include "python/args.h"
#include "python/py.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/condensate.h"
#include "core/digest.h"
#include "core/proposal.h"
#include "core/signing.h"
#include "runtime/ledger.h"
#include "runtime/run_error.h"

namespace qm {
struct StoredFlow;
class Runner;
struct CompiledFlow;
struct RunOutcome;
} // namespace qm

namespace qm::sandbox {
class ToolOutput;
} // namespace qm::sandbox

namespace qm::py {

// The runner of one run and what `run_blocking` does with it besides running the flow.
// The proposal a piece of evidence is bound to, as a step's evidence row shows it: a dict, None
// where the runner shows none, or null with the Python error set. Called with the GIL.
using ProposalLookup = std::function<Ref(const Evidence &evidence)>;

struct RunRunner {
    std::shared_ptr<Runner> runner;
    // What each step's evidence row shows of the proposal it is bound to. Empty: nothing.
    ProposalLookup proposals;
    // Run on the call's run time once the flow's run has ended, while the caller still waits
    // without the GIL: closes whatever the runner started that outlives single calls (child
    // interpreters). Empty: nothing to close.
    std::function<boost::asio::awaitable<void>()> close_interpreters;
    // Called with the GIL once the run time is gone: the report's `interpreters` value (a new
    // reference; null with a Python error set on failure). Empty: None.
    std::function<Ref()> interpreters;
    // Whether the run calls Python code (a dispatcher's tools and checkers).
    bool calls_python = false;
    // Called with the GIL before the run starts, when what the runner's child processes write
    // is to be shown: they write their lines into `output`. Empty: nothing is shown.
    std::function<void(std::shared_ptr<sandbox::ToolOutput> output)> show_output;
    // The key the run's evidence is signed with and its id; none when nothing signs (the mock).
    std::optional<PublicKey> signer;
    std::string key_id;
    // Signs with that key (a stored run's end record); empty when nothing signs.
    std::function<qm::Signature(std::span<const std::uint8_t> payload)> sign;
    // Called before the run starts when its ledger is kept in a store: the runner hands each
    // condensate a step made, with its output text, to `keeper`. Empty: the runner keeps none.
    std::function<void(
        std::function<expected<void, std::string>(const Condensate &, std::string_view)> keeper)>
        keep_outputs;
    // The same for each proposal a served reasoner made: the step's id and node, the proposal,
    // the secret values to mask in it, and why it was refused (empty: it was not). Empty: the
    // runner keeps none.
    std::function<void(
        std::function<expected<void, std::string>(const StepId &, NodeId, const Proposal &,
                                                  std::span<const std::string>, std::string_view)>
            keeper)>
        keep_proposals;
    // What the run holds while it lives (its claim on the process's import roots, released
    // when the run is gone). Empty: nothing.
    std::shared_ptr<void> hold;
};

// The environment variables that name the run's ledger store when `ledger` is None, and the
// signing key's seed file when the dispatcher names none.
inline constexpr const char *LEDGER_VARIABLE = "QUILLMARSH_LEDGER";
inline constexpr const char *SIGNING_KEY_VARIABLE = "QUILLMARSH_SIGNING_KEY";

// The environment variable that turns off the showing of what child tools write, for the
// dispatchers that do not say themselves (a `forward_output` attribute that is a bool), when it
// holds `TOOL_OUTPUT_OFF`.
inline constexpr const char *TOOL_OUTPUT_VARIABLE = "QUILLMARSH_TOOL_OUTPUT";
inline constexpr std::string_view TOOL_OUTPUT_OFF = "off";

// The runner of a run over `dispatcher`: the mock runner with an empty script when it is null or
// None. What its child tools write is shown unless the dispatcher's `forward_output` is false,
// or, without one (or None), TOOL_OUTPUT_VARIABLE says "off". Needs the GIL; nullopt with a
// Python error set when the runner cannot be made.
[[nodiscard]] std::optional<RunRunner> make_run_runner(PyObject *dispatcher);

// The arguments of a call that runs a flow, `(flow, registry, input=None, *, strict=False,
// dispatcher=None)`, borrowed from the call. `input` and `dispatcher` are null for None.
struct RunArguments {
    PyObject *flow = nullptr;
    PyObject *registry = nullptr;
    PyObject *input = nullptr; // a str
    bool strict = false;
    PyObject *dispatcher = nullptr;
    // The ledger store: a SQLite path or a postgresql:// URL; none keeps the ledger in memory.
    std::optional<std::string> ledger;
    // The seventh parameter: `run_blocking`'s `on_event` (a callable, or null for None), or
    // whether `_start_run`'s run is watched.
    PyObject *watch = nullptr;
};

// Parses the arguments of a call to a function that runs a flow; `sig` names that function and
// lists the parameters "flow", "registry", "input", "strict", "dispatcher" in that order, three
// positional, two required. An input that is neither a str nor None is a TypeError naming its
// type. False with the Python error set. Needs the GIL.
[[nodiscard]] bool parse_run_arguments(const Signature &sig, PyObject *const *args,
                                       Py_ssize_t nargs, PyObject *kwnames, RunArguments &out);

// A run ready to start: its compiled flow, its runner and what its root receives.
struct PreparedRun {
    std::shared_ptr<const CompiledFlow> compiled;
    RunRunner runner;
    std::vector<Condensate> input; // the run's input, on the Python road only
    std::optional<std::string> input_text;
    std::optional<std::string> ledger;
    bool events = false; // the run is watched: its steps and decisions become events
    // With a ledger store: what the store keeps for another process to go on with the run.
    std::shared_ptr<const StoredFlow> flow_kept;
    // The run ("run:ULID") of the store this run takes over and goes on with; none: a new run.
    std::optional<std::string> resume;
};

// Compiles the flow (a CompileError when it does not compile) and makes the runner; with a
// dispatcher also prices the steps' reasoners for the runner, warns once (a RuntimeWarning) of
// the checkers and routers the flow names that the dispatcher does not serve, and turns the
// input into the condensate the root receives. Without one the mock decides and reads no input.
// The caller holds the registry's shared borrow. Nothing with a Python error set. Needs the GIL.
[[nodiscard]] std::optional<PreparedRun> prepare_run(const RunArguments &arguments);

// The body of `run_blocking` once its flow is compiled and its runner made: a new ledger and
// executor, the run (the root receiving `input`) on a run time built for it on a thread of its
// own while the caller waits without the GIL (see `wait_for_run`), then the report, or with
// `strict` the exception of a failed run, or what a signal handler raised meanwhile. A new
// reference, or null with a Python error set. Needs the GIL.
// `stopped`: as `wait_for_run` takes it.
// `on_event`: as `wait_for_run` takes it; the run is watched when it is given.
PyObject *run_and_report(PreparedRun prepared, bool strict, PyObject *stopped = nullptr,
                         PyObject *on_event = nullptr);
// The same for a run whose ledger is kept in memory only.
PyObject *run_and_report(std::shared_ptr<const CompiledFlow> compiled, bool strict,
                         RunRunner runner, std::vector<Condensate> input = {},
                         PyObject *stopped = nullptr);

// A run on `dispatcher` started from one of the dispatcher's own host calls (a tool running a
// sub-flow): what its optional method `_entering_run()` answers, None for any other run. Such a
// run holds what it answers until it ends (`leave_run`) and watches its `stopped`. False with the
// error set when the dispatcher refuses the run (it cannot lend it threads). Needs the GIL.
[[nodiscard]] bool enter_run(PyObject *dispatcher, Ref &nested);
// Gives back what `enter_run` answered (its `release()`), keeping the error now set. Needs the GIL.
void leave_run(Ref &nested);
// `stopped` of what `enter_run` answered; null for None. Borrowed.
PyObject *nested_stopped(const Ref &nested);

// Runs `prepared` on `dispatcher` to its end, between `enter_run` and `leave_run`: its report,
// or null with the Python error set. Needs the GIL.
PyObject *run_entered(PreparedRun prepared, PyObject *dispatcher, bool strict, PyObject *on_event);
// Starts `prepared` on `dispatcher` after `enter_run`: a `_Run` object (python/started_run.h)
// that gives back what `enter_run` answered once the run has ended; null with the Python error
// set, and nothing held. Needs the GIL.
PyObject *start_entered(PreparedRun prepared, PyObject *dispatcher, bool strict);

// The report of a finished run, keys in order: "flow", "run", "succeeded", "steps", "failure",
// "class", "spent", "evidence", "isolation", "branches" (a row per `BranchFailed` note),
// "interpreters", "output" (`interpreters` is taken
// as it is; null stands for None). `evidence` holds the records' evidence and the signed
// evidence of the combinators' notes, in journal order (`note_positions`: for each note, the
// number of records before it; notes without a position come last); `output` the texts of the
// root's condensates when `texts` (a run of Python tools) and the run succeeded, else an empty
// list. A new reference, or null with a Python error set. Needs the GIL.
[[nodiscard]] Ref run_report(const std::string &flow, const RunId &run,
                             const expected<RunOutcome, RunError> &outcome,
                             MemoryLedger::RecordsView records, const std::vector<Note> &notes,
                             Ref interpreters, bool texts, const Allowance &spent,
                             const std::optional<PublicKey> &signer,
                             const std::vector<std::size_t> &note_positions = {},
                             const ProposalLookup *proposals = nullptr);

// The module functions `run_blocking(flow, registry, input=None, *, strict=False,
// dispatcher=None)` and `concurrent_children()`.
extern PyMethodDef RUN_BLOCKING_DEF;
extern PyMethodDef CONCURRENT_CHILDREN_DEF;
// Private: not in __all__.
extern PyMethodDef CHECK_CHILD_IMPORT_DEF;
// Private: `_start_run`, `run_blocking`'s run started and returned as an object to wait on
// (python/started_run.h).
extern PyMethodDef START_RUN_DEF;

} // namespace qm::py
