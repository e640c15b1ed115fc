// python/host_queue.h: host tool calls handed to an idle thread of a dispatcher's own pool
// without the GIL, the pool thread taking it once to run the call and read its result.
//
// A `quillmarsh.Dispatcher` that runs its host calls on its own pool keeps the pool's idle
// threads in a `ToolThreads` (the stack `_WarmPool` parks them on). The run's thread that starts
// a host call (the tool looked up once per run) hands a `QueuedCall` to the thread that went
// idle last, without the GIL. That thread
// runs it as `Dispatcher.begin` would have (a `Call`, a meter, the attempt, a fresh context; see
// `_PoolState.run_queued`), reads its result and usage in the same hold and wakes the step. When
// no thread is idle the run falls back to `begin`, which starts a thread or queues the call.
#pragma once

#include "python/interpreter.h"
#include "python/isolate.h"
#include "python/py.h"

#include "core/error.h"
#include "core/wakeup.h"
#include "runtime/cancel.h"
#include "runtime/runner.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::py {

// A settled call's result: its text, and its items when it is a list of str.
struct HostResult {
    std::string text;
    std::optional<std::vector<std::string>> items;
    // The step makes its next call at once (a reasoner proposed calls): the pool thread that ran
    // this one waits for it a moment before it sleeps.
    bool calls_follow = false;
};

// The items of a result that is a list whose every element is a str (an empty list included);
// nothing for any other value. Needs the GIL.
std::optional<std::vector<std::string>> result_items(PyObject *value);

// The texts of a list result joined, one per line.
std::string joined_items(const std::vector<std::string> &items);

// What a call's meter (`quillmarsh._usage.Meter`, or any object with int `tokens_in` and
// `tokens_out`) holds; nothing for None or an object of another form. Needs the GIL; leaves no
// Python error set.
std::optional<Usage> meter_usage(PyObject *meter);

// A host call's keyword arguments: each text, each list of texts as a list, and each value of
// another JSON type (`values`, as JSON texts) as Python's `json` reads it. Null with the error
// set. Needs the GIL.
[[nodiscard]] Ref call_kwargs(const std::map<std::string, std::string> &args,
                              const std::map<std::string, std::vector<std::string>> &lists,
                              const std::map<std::string, std::string> &values = {});

// A tool function a run looked up once and keeps for its later calls; released under the GIL by
// whoever drops it last.
using KeptFunction = std::shared_ptr<const SharedRef>;

// One host call handed to a pool thread: made on the run's thread without the GIL, its Python
// arguments made by the pool thread, which runs it and reads its result in one hold; abandoned
// (maybe) by the run's thread, which then takes the GIL.
class QueuedCall {
public:
    QueuedCall(std::string tool, KeptFunction fn, std::map<std::string, std::string> args,
               std::map<std::string, std::vector<std::string>> lists,
               std::map<std::string, std::string> values, std::optional<Attempt> attempt,
               CancelToken settled)
        : tool_(std::move(tool)), fn_(std::move(fn)), args_(std::move(args)),
          lists_(std::move(lists)), values_(std::move(values)), attempt_(std::move(attempt)),
          settled_(std::move(settled)) {}

    // How a call with its own reading (a reasoner's) reads what it returned, or what it raised
    // (`raised` non-null): its text, or the message the step fails with. Called under the GIL on
    // the pool thread, and only while the step still waits.
    using Finish =
        std::function<expected<HostResult, std::string>(PyObject *result, PyObject *raised)>;

    // Makes a call's one positional argument on the pool thread, with the GIL, as the call
    // starts; null with the Python error set.
    using MakeArgument = std::function<Ref()>;

    // The call passes what `make` gives as its one positional argument, and its outcome is what
    // `finish` reads. A `make` that fails fails the call with what it raised, and the call is not
    // made. Before it is handed over; without the GIL.
    void read_by(MakeArgument make, Finish finish) {
        make_argument_ = std::move(make);
        finish_ = std::move(finish);
    }

    // The call's key (`current_call().key`): the same when the call runs again after its run is
    // resumed. Before it is handed over.
    void set_key(std::string key) { key_ = std::move(key); }

    // On the pool thread, with the GIL: (name, fn, args, kwargs, attempt, key) for the call about
    // to run
    // as `record` (which the run's thread cancels should it abandon the call meanwhile), or None
    // for a call abandoned before it started. Null with the error set.
    Ref start(PyObject *record);
    // On the pool thread, with the GIL: the call returned `result` (or raised `raised`, a
    // non-null exception); its outcome and what `meter` holds are kept for the step. A step
    // whose next call follows at once (`HostResult::calls_follow`) is woken here already.
    void end(PyObject *result, PyObject *raised, PyObject *meter);
    // Wakes the step, once the pool thread has gone idle again (or taken its next call), so
    // that the step's next call finds it idle (and has the thread look for that call a moment
    // when it follows at once). Only after `end`; any thread.
    void wake();

    // On the run's thread, once the step stops waiting: a call neither ended nor abandoned yet
    // is abandoned, taking the GIL only then: one not started never runs, a running one is told
    // to stop (its record's `cancel()`). Never fails.
    void abandon();

    // What `end` read; nothing before it ran. Read once the step was woken.
    std::optional<expected<HostResult, std::string>> &outcome() { return outcome_; }
    const std::optional<Usage> &usage() const { return usage_; }

private:
    std::string tool_;
    KeptFunction fn_;
    std::map<std::string, std::string> args_;
    std::map<std::string, std::vector<std::string>> lists_;
    std::map<std::string, std::string> values_;
    std::optional<Attempt> attempt_;
    std::string key_;            // none: ""
    MakeArgument make_argument_; // its positional argument's maker, when the call has one
    bool unmade_ = false;        // under the GIL: the maker failed, and the call was not made
    Finish finish_;
    SharedRef record_;       // while it runs, under the GIL
    bool abandoned_ = false; // under the GIL; also once a running call was told to stop
    std::atomic<bool> ended_{false};
    bool calls_follow_ = false; // set by `end`
    CancelToken settled_;
    std::optional<expected<HostResult, std::string>> outcome_;
    std::optional<Usage> usage_;
};

// The idle threads of a dispatcher's own pool, the last to go idle on top.
class ToolThreads {
public:
    // What one pool thread waits on while idle: woken once for each time it was taken off the
    // stack, with a queued call, or with none (a call of the pool's own in the thread's
    // `call`, or the pool's end).
    struct Slot {
        Wakeup woken;
        std::shared_ptr<QueuedCall> queued; // set before the wake-up
        // On top of the idle stack: the thread the next call is handed to, which looks for it a
        // little before it sleeps. The others sleep at once.
        std::atomic<bool> on_top{false};
    };

    // Hands `call` to the thread that went idle last and wakes it; false (nothing done) when
    // none is idle or the pool has ended. Without the GIL.
    [[nodiscard]] bool hand(const std::shared_ptr<QueuedCall> &call);

    // Python's side of the stack, with the GIL.
    void park(std::shared_ptr<Slot> slot, PyObject *worker);
    // The worker object of the thread that went idle last, taken off the stack (not woken), or
    // null when none is idle.
    PyObject *take(std::shared_ptr<Slot> &slot);
    // Ends the stack: every idle thread is woken with nothing, and none is handed a call again.
    void stop();
    // How many threads wait idle.
    std::size_t idle();

private:
    struct Idle {
        std::shared_ptr<Slot> slot;
        PyObject *worker; // borrowed: the waiting thread holds it
    };
    std::mutex lock_;
    std::vector<Idle> idle_;
    bool stopped_ = false;
};

// The idle threads of `dispatcher`'s own pool, when its host calls may be handed to them
// (`dispatcher._host_threads()` gives them: a `quillmarsh.Dispatcher` on its own pool, whose
// `begin` nobody replaced); else null. With `method` "_reasoner_threads", those its reasoners'
// calls may be handed to (`ask` not replaced either). Needs the GIL; leaves no Python error set.
std::shared_ptr<ToolThreads> host_threads_of(PyObject *dispatcher,
                                             const char *method = "_host_threads");

// The module's private functions behind `_WarmPool`.
extern PyMethodDef TOOL_THREADS_DEF, TOOL_SLOT_DEF, PARK_DEF, TAKE_IDLE_DEF, WAKE_DEF, WAIT_DEF,
    STOP_IDLE_DEF, IDLE_COUNT_DEF, QUEUED_START_DEF, QUEUED_END_DEF, QUEUED_WAKE_DEF;

} // namespace qm::py
