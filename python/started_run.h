// python/started_run.h: a run going on a thread of its own while its Python caller waits for it
// in short slices. Between the slices the caller, on its own thread and with the GIL, shows what
// the run's child tools write (on `sys.stderr`) and how its steps end (on the "quillmarsh"
// logger), runs the signal handlers that are due, and may cancel the run as a caller's
// cancellation does. Once the run has ended, the caller builds its report.
//
//     auto run = StartedRun::start(std::move(compiled), std::move(runner)); // with the GIL
//     while (!run->ended()) {
//         { NoGil released; run->wait(SLICE); }
//         if (!run->show() || PyErr_CheckSignals() < 0) { /* cancel, wind down, raise */ }
//     }
//     return run->report(strict);
//
// A caller may stop waiting before the end (a second Ctrl-C): the run goes on winding down by
// itself, its thread owning what it uses, and what it would show then is dropped.
//
// A run that runs none of the user's code may instead be run by its caller: each `wait` then
// runs it for the slice on the calling thread, and `let_go` hands what is left of it to a thread
// of its own when the caller stops waiting before its end.
#pragma once

#include "python/interpreter.h"
#include "python/progress.h"
#include "python/py.h"
#include "python/run.h"
#include "store/run_owner.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/cancel.h"
#include "runtime/exec.h"
#include "runtime/replay.h"

namespace qm {
struct StoredFlow;
class MemoryLedger;
class StoreSink;
struct StoredRun;
} // namespace qm

namespace qm::sandbox {
class ToolOutput;
} // namespace qm::sandbox

namespace qm::py {

class StartedRun {
public:
    // How long the waits between two looks of the caller last: the longest a Ctrl-C or a line
    // of a tool waits to be seen.
    static constexpr std::chrono::milliseconds SLICE{50};
    // How long a cancelled run is waited for before the caller stops waiting.
    static constexpr std::chrono::milliseconds WIND_DOWN{1000};

    // Starts the run of `compiled` with `runner` on a thread of its own, and logs its start.
    // Needs the GIL. Null with a Python error set when it could not be started: ValueError
    // "could not start a runtime: {}" when the system refused the thread.
    // With a ledger store named, the store is opened and the run written into it before it
    // starts (RuntimeError when the store cannot be opened or written).
    //
    // With `caller_drives`, a run that calls no Python code, shows and watches nothing and keeps
    // its ledger in memory, on a run time of one worker, is not handed to a thread: its caller
    // runs it in the slices of its `wait` (see `wait_for_run`), which saves the two hand-offs
    // between threads that otherwise make most of a short run's cost. Such a run has no
    // descriptor (`fileno`): only `wait_for_run` waits for it.
    static std::shared_ptr<StartedRun> start(PreparedRun prepared, bool caller_drives = false);
    ~StartedRun();
    StartedRun(const StartedRun &) = delete;
    StartedRun &operator=(const StartedRun &) = delete;

    // A descriptor that becomes readable when there is something to show or the run has ended;
    // `show` makes it unreadable again. Valid for the object's life.
    int fileno() const;
    // Waits until the descriptor is readable or `slice` has passed; a run its caller drives is
    // run for that slice instead, on the calling thread. Call it without the GIL.
    void wait(std::chrono::milliseconds slice);
    // A run its caller drives, whose caller stops waiting before its end, goes on on a thread
    // of its own, winding down there as a run started on one does. Nothing for any other run.
    // Call it without the GIL.
    void let_go();
    // Whether the run, and the closing of what it started, are over.
    bool ended() const { return ended_->load(std::memory_order_acquire); }
    // Shows what waits to be shown: the tools' lines on `sys.stderr`, the ends of steps on the
    // logger. An Exception raised while showing is dropped; false with the error set when
    // something else was raised (KeyboardInterrupt from a signal handler that ran meanwhile).
    // Needs the GIL. Clears the wake-up first, unless the caller has (`clear_wakeup`).
    [[nodiscard]] bool show(bool clear = true);
    // Clears the wake-up descriptor: whatever the run does after this raises it again. A caller
    // that then reads `ended` and shows misses no wake-up.
    void clear_wakeup() const;
    // Cancels the run as a caller's cancellation does: branches stopped through their tokens,
    // child processes ended, settlements written. Safe from any thread; call it without the GIL.
    void cancel();
    // The report of the ended run, or with `strict` the exception of a failed run; logs its end.
    // Needs the GIL; a new reference, or null with a Python error set.
    PyObject *report(bool strict);
    // Logs that the caller stopped waiting for the run, which was cancelled. Needs the GIL.
    void abandoned(bool winding_down);
    // The events (dicts) `show` made since the last take, when the run is watched (its
    // PreparedRun's `events`): "step" when a step ended, "decision" when a combinator decided.
    // An empty list otherwise. Needs the GIL; null with a Python error set.
    Ref take_events();

    // How many worker threads a run of `compiled` gets: QUILLMARSH_WORKER_THREADS when it holds
    // a count; else one for a flow whose plan shows no parallel branches (nor any sub-flow's),
    // and otherwise as many as its widest parallelism, up to the processors. Needs the GIL
    // (it reads the environment).
    static std::size_t sized_workers(const CompiledFlow &compiled);

    // Used by `start`: the members are filled in there.
    struct Wakeup;
    StartedRun() = default;

private:
    struct Sliced;
    static void drive(std::shared_ptr<StartedRun> self);
    // Runs a run its caller drives for at most about `slice`; once it has ended, ends it as
    // `drive` does.
    void drive_for(std::chrono::milliseconds slice);
    // What a run's end leaves for its report, once the run time has given its outcome.
    void conclude(std::optional<expected<RunOutcome, RunError>> outcome,
                  std::optional<std::string> unstarted);
    // Logs the end of a step at DEBUG; false with the error set when logging was interrupted.
    bool log_step(const StepEnd &end);
    // The event dict of what the watch saw; null with the error set.
    Ref event_of(const Seen &seen) const;
    // Opens the store `where` for `run` and writes the run's start into it, the runner handing
    // it each step's output. False with a RuntimeError set. Needs the GIL (released meanwhile).
    [[nodiscard]] static bool open_store(StartedRun &run, const CompiledFlow &compiled,
                                         RunRunner &runner, const std::string &where,
                                         const std::optional<std::string> &input);
    // As `open_store`, for a run of the store taken over from a process that is gone (`resume`):
    // its row changed to name this process, its entries read into the steps it will not carry
    // out again and the chain it goes on from, and a resume entry kept. False with a
    // RuntimeError set (python/resume.cpp).
    [[nodiscard]] static bool resume_store(StartedRun &run, const CompiledFlow &compiled,
                                           RunRunner &runner, const std::string &where,
                                           const std::string &resumed);
    // What the run spent when it failed: its root scope's settlement.
    Allowance spent_on_failure() const;
    // Writes the run's end into its store; a success the store could not record becomes a
    // failure.
    void end_stored_run();
    // Parks the stored run at its gate (LedgerStore::park_run); false, the outcome made a refused
    // write, when the store could not.
    bool park_stored_run();

    std::string flow_;
    RunId run_;
    RunRunner runner_;
    std::shared_ptr<MemoryLedger> ledger_;
    std::shared_ptr<StoreSink> sink_;             // none when the ledger is kept in memory only
    std::shared_ptr<StoredRun> stored_;           // the run as its store holds it
    std::shared_ptr<const StoredFlow> flow_kept_; // kept with the run's start, when given
    // A run taken over (resume_store): the steps it had committed, and the last record of the
    // chain it goes on from.
    std::shared_ptr<const StepReplay> replay_;
    std::optional<std::pair<std::uint64_t, Digest>> chain_after_;
    std::unique_ptr<LeaseHold> lease_; // renews the run's lease until its end is written
    // Set (and the run cancelled) once a renewal finds that another process took the run over;
    // the run then writes no end (lost_lease).
    std::shared_ptr<std::atomic<bool>> lost_ = std::make_shared<std::atomic<bool>>(false);
    // What the lease calls when the run is lost: the flag set, the run cancelled.
    static std::function<void()> lost_lease(StartedRun &run);
    // Hands the runner's kept outputs and proposals to the run's store (its sink).
    static void keep_in_sink(StartedRun &run, RunRunner &runner);
    StepId root_owner_;                        // the owner of the run's root budget scope
    std::shared_ptr<const Executor> executor_; // dropped by the run's thread when it ends
    CancelToken root_;
    std::vector<Condensate> input_; // what the root receives; taken by the run's thread
    std::shared_ptr<Wakeup> wakeup_;
    std::shared_ptr<sandbox::ToolOutput> output_; // none when the tools' lines are not shown
    std::shared_ptr<StepWatch> steps_;            // none when steps are neither logged nor watched
    bool log_steps_ = false;                      // whether the ends of steps are logged
    SharedRef logger_;
    // The events seen and not yet taken (a list of dicts), when the run is watched; none else.
    SharedRef events_;
    std::vector<std::string> node_kinds_; // the kind of each node of the flow, by its id
    bool calls_subs_ = false;             // whether the flow calls sub-flows
    // Shared with the run's thread, which says through it that the run has ended after letting
    // go of the run itself.
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::size_t workers_ = 1;
    // The run time and value of a run its caller drives; null for a run on a thread of its own.
    std::unique_ptr<Sliced> sliced_;
    std::weak_ptr<StartedRun> self_;
    // Lines of the tools' output that `sys.stderr` did not take, not yet said there.
    std::uint64_t unwritten_ = 0;
    // Written by the run's thread before `ended_` is set.
    std::optional<expected<RunOutcome, RunError>> outcome_;
    std::optional<std::string> unstarted_;
};

// Waits for `run` as `run_blocking` does, and gives its report, or raises what interrupted the
// wait. With the GIL held. When a signal handler raises (Ctrl-C's KeyboardInterrupt), the run is
// cancelled and waited for at most WIND_DOWN more; then the handler's exception is raised,
// whether the run has wound down or not. A second exception during that wait ends it at once,
// and it is that one that is raised.
//
// `stopped`, when given, is a threading.Event set once the host call that started this run was
// abandoned: the run is then cancelled and waited for in the same way, and a RuntimeError saying
// so is raised.
//
// `on_event`, when given, is called with each event of a watched run (see `take_events`) between
// the waiting slices, then with {"event": "report", "report": ...}; what it raises during the
// run is an interruption as a signal handler's is, and after it, is raised instead of the
// report.
PyObject *wait_for_run(StartedRun &run, bool strict, PyObject *stopped = nullptr,
                       PyObject *on_event = nullptr);

// A `_Run` object over `run`, for an event loop to wait on: `fileno()`, `show()` (shows what
// waits; whether the run has ended), `cancel()` and `report()` (with `strict` as given). Needs
// the GIL; null with a Python error set.
// `nested`: what `enter_run` (python/run.h) answered for it, given back once the run has ended.
Ref run_object(std::shared_ptr<StartedRun> run, bool strict, Ref nested = {});

} // namespace qm::py
