// python/started_run.cpp: a run on a thread of its own, its caller's waits, what the caller shows
// between them, and the `_Run` type an event loop waits on.
#include "python/started_run.h"
#include "python/telemetry.h"

#include "python/errors.h"
#include "python/progress.h"
#include "python/render.h"
#include "python/runner.h"
#include "python/types.h"

#include "core/budget.h"
#include "core/mask.h"
#include "python/propose.h"
#include "runtime/backpressure.h"
#include "runtime/ledger.h"
#include "runtime/run_time.h"
#include "sandbox/tool_output.h"
#include "store/committing_runner.h"
#include "store/ledger_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qm::py {

// An eventfd that the run's side raises and the caller's side waits on and clears.
struct StartedRun::Wakeup {
    int fd = -1;
    Wakeup() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Wakeup() {
        if (fd >= 0)
            ::close(fd);
    }
    Wakeup(const Wakeup &) = delete;
    Wakeup &operator=(const Wakeup &) = delete;

    void raise() const {
        const std::uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void clear() const {
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
};

namespace {

constexpr int DEBUG = 10;
constexpr int INFO = 20;

// The run and then the closing of what its runner started, as one main task: `block_on` returns
// only once every task has ended, and the reader of a pooled child's error stream ends only with
// the child. A failure to close is reported only when the run had succeeded, since the report
// cannot carry two failures.
boost::asio::awaitable<expected<RunOutcome, RunError>>
run_then_close(Executor::Ptr executor, CancelToken root, std::vector<Condensate> input,
               std::function<boost::asio::awaitable<void>()> close) {
    std::optional<expected<RunOutcome, RunError>> outcome;
    std::exception_ptr failed;
    try {
        auto run = Executor::run(executor, std::move(root), std::move(input));
        outcome.emplace(co_await std::move(run));
    } catch (...) {
        failed = std::current_exception();
    }
    if (close) {
        try {
            auto closing = close();
            co_await std::move(closing);
        } catch (...) {
            if (!failed && *outcome)
                failed = std::current_exception();
        }
    }
    if (failed)
        std::rethrow_exception(failed);
    co_return std::move(*outcome);
}

// The run on a run time built for it, blocking the calling thread until it and every task it
// left behind have ended. A fatal error that escapes the executor becomes `panicked` at the root
// node, so a broken invariant surfaces as a failed run rather than ending the process.
struct Driven {
    std::optional<expected<RunOutcome, RunError>> outcome;
    std::optional<std::string> unstarted; // why the run time could not be built; nothing ran
};

// Run times kept between runs, by worker count: building one (its context, and the threads
// besides the run's own) costs more than a short run. A run takes a kept one of its size, or
// builds one, and gives it back when it has ended. What is kept is bounded by what it holds: at
// most `keep()` run times of one worker (each holds its context's descriptors, and no thread),
// and run times with at most `keep()` threads waiting in them.
class KeptRunTimes {
public:
    std::unique_ptr<RunTime> take(std::size_t workers) {
        {
            std::lock_guard guard(lock_);
            auto found = kept_.find(workers);
            if (found != kept_.end() && !found->second.empty()) {
                std::unique_ptr<RunTime> rt = std::move(found->second.back());
                found->second.pop_back();
                threads_ -= workers - 1;
                return rt;
            }
        }
        return std::make_unique<RunTime>(workers, RunTime::Caller::Works);
    }

    // Keeps `rt` for a later run, unless enough are kept already; a run time that is not kept
    // ends its threads here, outside the lock.
    void give(std::unique_ptr<RunTime> rt) {
        const std::size_t helpers = rt->workers() - 1;
        {
            std::lock_guard guard(lock_);
            auto &same = kept_[rt->workers()];
            const bool room = helpers == 0 ? same.size() < keep() : threads_ + helpers <= keep();
            if (room) {
                threads_ += helpers;
                same.push_back(std::move(rt));
                return;
            }
        }
        rt.reset();
    }

private:
    // Twice the processors, and at least 8.
    static std::size_t keep() {
        static const std::size_t count = 2 * std::max<std::size_t>(RunTime::processors(), 4);
        return count;
    }

    std::mutex lock_;
    std::map<std::size_t, std::vector<std::unique_ptr<RunTime>>> kept_;
    std::size_t threads_ = 0; // threads waiting in kept run times
};

// Never destroyed, as its run times' threads may outlive every static of the process; a child
// made by fork() starts with an empty one (the parent's threads are not there).
std::atomic<KeptRunTimes *> kept_run_times{nullptr};

KeptRunTimes &run_times() {
    static const bool watching_forks = [] {
        kept_run_times.store(new KeptRunTimes());
        ::pthread_atfork(nullptr, nullptr, [] { kept_run_times.store(new KeptRunTimes()); });
        return true;
    }();
    (void)watching_forks;
    return *kept_run_times.load();
}

Driven drive_run(const Executor::Ptr &executor, CancelToken root, std::vector<Condensate> input,
                 const RunRunner &runner, std::size_t workers) {
    Driven driven;
    std::unique_ptr<RunTime> rt;
    try {
        rt = run_times().take(workers);
    } catch (const std::system_error &error) {
        driven.unstarted = error.code().message();
        return driven;
    }
    const NodeId root_node = executor->flow().root;
    const auto panicked = [&](std::string message) {
        driven.outcome.emplace(
            unexpected(RunError(RunError::Panicked{root_node, std::move(message)})));
    };
    try {
        auto main =
            run_then_close(executor, std::move(root), std::move(input), runner.close_interpreters);
        driven.outcome.emplace(rt->block_on(std::move(main)));
        run_times().give(std::move(rt));
    } catch (const WorkersUnstarted &error) {
        // Nothing ran: the run time could not be built whole.
        driven.unstarted = error.code().message();
    } catch (const std::bad_alloc &) {
        panicked("out of memory");
    } catch (...) {
        panicked(join_error_text(std::current_exception()));
    }
    return driven;
}

// Threads that runs go on, kept for a while after a run: starting a thread costs more than a
// short run. A run takes a spare one, or starts one; a thread left idle for KEEP ends. A thread
// is spare from the moment its run says it is finishing (before its caller is told the run has
// ended, so that the caller's next run takes this thread rather than starting another).
class RunThreads {
public:
    static constexpr std::chrono::seconds KEEP{10};

    // Runs `task` on a thread of its own; the system's error when it refused a new thread.
    std::optional<std::error_code> run(std::function<void()> task) {
        {
            std::lock_guard guard(lock_);
            if (spare_ > 0) {
                --spare_;
                tasks_.push_back(std::move(task));
                woken_.notify_one();
                return std::nullopt;
            }
        }
        try {
            std::thread([this, first = std::move(task)]() mutable {
                serve(std::move(first));
            }).detach();
        } catch (const std::system_error &error) {
            return error.code();
        }
        return std::nullopt;
    }

    // Called by a task on its thread when it has nothing left to do but return.
    void finishing() {
        std::lock_guard guard(lock_);
        if (!counted) {
            counted = true;
            ++spare_;
        }
    }

private:
    void serve(std::function<void()> task) {
        while (true) {
            counted = false;
            task();
            task = nullptr; // what it held goes now, not when the next run comes
            std::unique_lock guard(lock_);
            if (!counted)
                ++spare_;
            if (!woken_.wait_for(guard, KEEP, [this] { return !tasks_.empty(); })) {
                --spare_;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
    }

    std::mutex lock_;
    std::condition_variable woken_;
    std::deque<std::function<void()>> tasks_;
    // Threads finishing or waiting, less the tasks handed to them and not yet taken.
    std::size_t spare_ = 0;
    // Whether this thread's current task has counted it spare already.
    static thread_local bool counted;
};

thread_local bool RunThreads::counted = false;

// Never destroyed: its threads may outlive every static of the process. A child made by fork()
// has none of them, so it starts with a set of its own (the parent's, whose lock another thread
// may have held at the fork, is left alone).
std::atomic<RunThreads *> kept_threads{nullptr};

RunThreads &run_threads() {
    static const bool watching_forks = [] {
        kept_threads.store(new RunThreads());
        ::pthread_atfork(nullptr, nullptr, [] { kept_threads.store(new RunThreads()); });
        return true;
    }();
    (void)watching_forks;
    return *kept_threads.load();
}

// Drops the Python error now set when it is an Exception; false, keeping it, when it is anything
// else (KeyboardInterrupt, SystemExit). True when none is set.
bool drop_unless_interrupting() {
    if (!PyErr_Occurred())
        return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return false;
    PyErr_Clear();
    return true;
}

// The descriptor under `stream` (a `sys.stderr`), or -1 when it has none (a `StringIO`, pytest's
// capture of `sys.stderr`): such a stream takes what it is given without waiting on anyone.
int descriptor_of(PyObject *stream) {
    Ref fd = Ref::steal(PyObject_CallMethod(stream, "fileno", nullptr));
    const long number = fd && PyLong_Check(fd.get()) ? PyLong_AsLong(fd.get()) : -1;
    PyErr_Clear();
    return number >= 0 && number <= INT_MAX ? static_cast<int>(number) : -1;
}

// Writes `bytes` to `fd` as far as it takes them without waiting: in pieces of whole lines no
// longer than a pipe writes at once, each once the descriptor says it has room. What it does not
// take is left; the number of bytes written.
std::size_t write_without_waiting(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)
            break;
        // Whole lines where they fit, so that what is not taken is whole lines too.
        std::size_t piece = std::min<std::size_t>(bytes.size() - done, PIPE_BUF);
        if (const std::size_t end = bytes.substr(done, piece).rfind('\n');
            end != std::string_view::npos)
            piece = end + 1;
        const ssize_t wrote = ::write(fd, bytes.data() + done, piece);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    return done;
}

// `sys.stderr.write(text)`; nothing when there is no `sys.stderr`. On a stream over a
// descriptor (the usual one), the lines are written to the descriptor, encoded as the stream
// encodes, and only as far as it takes them at once: a standard error nobody reads (a pipe
// whose reader reads something else first) must hold up neither the run's caller nor its
// Ctrl-C. The lines it does not take are dropped and counted in `unwritten`, which the next
// write that gets through says first. False with the error set when writing was interrupted
// (see drop_unless_interrupting).
bool write_stderr(std::string text, std::uint64_t &unwritten) {
    PyObject *stream = PySys_GetObject("stderr"); // borrowed
    if (!stream || stream == Py_None)
        return true;
    if (unwritten > 0)
        text.insert(0, fmt::format("[quillmarsh] {} line{} of tool output {} not shown: "
                                   "standard error took no more\n",
                                   unwritten, unwritten == 1 ? "" : "s",
                                   unwritten == 1 ? "was" : "were"));
    const std::uint64_t said = unwritten;
    const std::size_t note = said > 0 ? text.find('\n') + 1 : 0; // its bytes: ASCII
    Ref line = str(text);
    if (!line)
        return drop_unless_interrupting();
    const int fd = descriptor_of(stream);
    if (fd < 0) {
        Ref written = Ref::steal(PyObject_CallMethod(stream, "write", "O", line.get()));
        if (!written && !drop_unless_interrupting())
            return false;
        Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
        unwritten = 0;
        return flushed || drop_unless_interrupting();
    }
    // What the stream holds goes first; a stream of standard error holds nothing between lines.
    Ref flushed = Ref::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed && !drop_unless_interrupting())
        return false;
    Ref encoding = Ref::steal(PyObject_GetAttrString(stream, "encoding"));
    const char *name = encoding && PyUnicode_Check(encoding.get())
                           ? PyUnicode_AsUTF8AndSize(encoding.get(), nullptr)
                           : nullptr;
    PyErr_Clear();
    Ref bytes = Ref::steal(
        PyUnicode_AsEncodedString(line.get(), name ? name : "utf-8", "backslashreplace"));
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0)
        return drop_unless_interrupting();
    const std::string_view all(data, static_cast<std::size_t>(size));
    std::size_t done = 0;
    {
        NoGil released;
        done = write_without_waiting(fd, all);
    }
    if (done == all.size()) {
        unwritten = 0;
        return true;
    }
    // Every line whose end was not written is dropped; the note of earlier drops stands for
    // those it counted.
    const std::string_view rest = all.substr(done);
    const auto lost = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
    unwritten = done < note ? said + lost - 1 : lost;
    // A line cut short is ended, so that the next write starts a line of its own.
    if (done > 0 && all[done - 1] != '\n')
        write_without_waiting(fd, "\n");
    return true;
}

// Whether `logger` handles records of `level`: 1 or 0; -1 with the error set when asking was
// interrupted (see drop_unless_interrupting).
int enabled(PyObject *logger, int level) {
    if (!logger)
        return 0;
    Ref answer = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
    const int yes = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (yes < 0)
        return drop_unless_interrupting() ? 0 : -1;
    return yes;
}

// `logger.log(level, "%s", message, extra=extra)`. False with the error set when logging was
// interrupted (see drop_unless_interrupting).
bool log(PyObject *logger, int level, const std::string &message, Ref extra) {
    Ref text = str(mask_secrets(message)); // every record the run logs, at every level
    Ref method = text ? Ref::steal(PyObject_GetAttrString(logger, "log")) : Ref();
    Ref args = method ? Ref::steal(Py_BuildValue("(isO)", level, "%s", text.get())) : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (!kwargs || (extra && PyDict_SetItemString(kwargs.get(), "extra", extra.get()) < 0))
        return drop_unless_interrupting();
    Ref done = Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
    return done || drop_unless_interrupting();
}

// A dict of the given items; each value a new reference or null (then the dict is null too).
Ref extra_of(std::initializer_list<std::pair<const char *, Ref>> items) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return {};
    for (const auto &[key, value] : items)
        if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0)
            return {};
    return dict;
}

Ref integer(std::uint64_t value) {
    return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

// A list of the texts; null with the error set when it could not be made.
Ref text_list(const std::vector<std::string> &texts) {
    Ref list = Ref::steal(PyList_New(0));
    for (const auto &text : texts) {
        Ref item = str(text);
        if (!list || !item || PyList_Append(list.get(), item.get()) < 0)
            return {};
    }
    return list;
}

// "600 tokens, $0.0018, 12 ms, 3 calls", the dimensions measured; "nothing" without any.
std::string spent_text(const Allowance &spent) {
    std::vector<std::string> parts;
    if (const auto &tokens = spent.amounts[0])
        parts.push_back(fmt::format("{} tokens", *tokens));
    if (const auto &usd = spent.amounts[1])
        parts.push_back(fmt::format("${}.{:06}", *usd / 1'000'000, *usd % 1'000'000));
    if (const auto &wall = spent.amounts[2])
        parts.push_back(fmt::format("{} ms", *wall));
    if (const auto &calls = spent.amounts[3])
        parts.push_back(fmt::format("{} calls", *calls));
    return parts.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(parts, ", "));
}

// The "quillmarsh" logger; null, with no error set, when it cannot be had, and with the error
// set when getting it was interrupted (a signal handler's KeyboardInterrupt raised in there).
Ref package_logger() {
    Ref logging = imported_module("logging");
    Ref logger =
        logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "quillmarsh"))
                : Ref();
    if (!logger)
        drop_unless_interrupting();
    return logger;
}

} // namespace

namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every node of the flow: its id, kind, children and, for a step or an agent, the tools it
// names.
std::string node_table(const Flow &flow) {
    nlohmann::json nodes = nlohmann::json::array();
    for (NodeId id = 0; id < flow.nodes.size(); ++id) {
        const NodeKind &kind = flow.nodes[id].kind;
        const Step *step = std::get_if<Step>(&kind);
        if (const auto *agent = std::get_if<kind::Agent>(&kind))
            step = &agent->step;
        nlohmann::json tools = nlohmann::json::array();
        if (step)
            for (const ToolRef &tool : step->tools)
                tools.push_back(tool.name);
        nodes.push_back({{"node", id},
                         {"kind", std::string(kind.name())},
                         {"tools", tools},
                         {"children", flow.nodes[id].children()}});
    }
    return nodes.dump();
}

} // namespace

bool StartedRun::open_store(StartedRun &run, const CompiledFlow &compiled, RunRunner &runner,
                            const std::string &where, const std::optional<std::string> &input) {
    auto stored = std::make_shared<StoredRun>();
    stored->run = to_string(RunId::generate());
    stored->flow = compiled.flow.name;
    stored->flow_digest = compiled.plan.digest.to_hex();
    stored->input = input ? std::optional<std::string>(mask_secrets(*input)) : std::nullopt;
    stored->nodes = node_table(compiled.flow);
    stored->signer = runner.signer ? public_key_hex(*runner.signer) : std::string();
    stored->key_id = runner.key_id;
    stored->started_ms = now_ms();
    stored->owner = this_process_owner();
    stored->flow_kept = run.flow_kept_;
    std::string failed;
    // The open waits on the store's server at most until the run's time budget would end, and a
    // Ctrl-C meanwhile ends it (the KeyboardInterrupt raised once it returns).
    auto interrupted = std::make_shared<bool>(false);
    StoreBounds bounds;
    bounds.cancelled = [interrupted] {
        if (!*interrupted) {
            GilSection gil;
            *interrupted = gil && PyErr_CheckSignals() < 0;
        }
        return *interrupted;
    };
    if (auto wall = compiled.flow.budget.limit(Dimension::Wall))
        bounds.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wall);
    {
        NoGil released;
        auto opened = open_ledger_store(where, true, bounds);
        // What the run writes is committed before each of its calls (`committing_runner`).
        if (opened)
            (*opened)->hold_until_commit(stored->run);
        if (!opened) {
            failed = opened.error();
        } else if (auto begun = (*opened)->begin_run(*stored); !begun) {
            failed = fmt::format("the ledger store {} could not record the run's start: {}",
                                 (*opened)->where(), begun.error());
        } else {
            run.lease_ =
                std::make_unique<LeaseHold>(*opened, stored->run, stored->owner, lost_lease(run));
            run.sink_ = std::make_shared<StoreSink>(*opened, stored->run);
            // A gate nobody here answers parks the run in its store.
            if (auto *python = dynamic_cast<PythonRunner *>(runner.runner.get()))
                python->park_in(*opened);
        }
    }
    if (*interrupted) {
        run.sink_.reset();
        return false; // the KeyboardInterrupt (or what the handler raised) stays set
    }
    if (!failed.empty()) {
        set_error(PyExc_RuntimeError, failed);
        return false;
    }
    run.stored_ = std::move(stored);
    keep_in_sink(run, runner);
    return true;
}

void StartedRun::keep_in_sink(StartedRun &run, RunRunner &runner) {
    if (runner.keep_outputs)
        runner.keep_outputs(
            [sink = run.sink_](const Condensate &condensate, std::string_view text) {
                return sink->keep(condensate, text);
            });
    if (runner.keep_proposals)
        runner.keep_proposals(
            [sink = run.sink_](const StepId &step, NodeId node, const Proposal &proposal,
                               std::span<const std::string> secrets, std::string_view refused) {
                return sink->keep(step, node, proposal, secrets, refused);
            });
}

std::size_t StartedRun::sized_workers(const CompiledFlow &compiled) {
    if (auto count = RunTime::worker_override(std::getenv(RunTime::WORKERS_VARIABLE)))
        return *count;
    // The widest parallelism of the flow and of each sub-flow it calls (a `sub` node counts one
    // in its caller's bound).
    std::uint64_t widest = 1;
    std::vector<const CompiledFlow *> todo{&compiled};
    std::set<const CompiledFlow *> seen{&compiled};
    std::vector<NodeId> concurrent;
    while (!todo.empty()) {
        const CompiledFlow *at = todo.back();
        todo.pop_back();
        concurrent.clear();
        for (const DisjointnessProof &proof : at->plan.disjointness)
            concurrent.push_back(proof.node);
        widest = std::max(widest, concurrency_bound(at->flow, at->flow.root, concurrent));
        for (const auto &[node, sub] : at->plan.subs)
            if (sub.callee && seen.insert(sub.callee.get()).second)
                todo.push_back(sub.callee.get());
    }
    const std::size_t processors = RunTime::processors();
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(widest, processors == 0 ? 8 : processors));
}

namespace {

// With the GIL held: the trace of a run of `compiled` when tracing hooks are installed, with
// `engine_runner` telling it the verdicts and the Python runner its calls and turns.
std::shared_ptr<PyTrace> traced(const CompiledFlow &compiled, const RunRunner &runner,
                                std::shared_ptr<Runner> &engine_runner) {
    std::shared_ptr<PyTrace> trace = PyTrace::for_run(compiled);
    if (!trace)
        return nullptr;
    if (auto *python = dynamic_cast<PythonRunner *>(runner.runner.get()))
        python->trace_with(trace);
    engine_runner = traced_runner(std::move(engine_runner), trace);
    return trace;
}

} // namespace

std::shared_ptr<StartedRun> StartedRun::start(PreparedRun prepared, bool caller_drives) {
    std::shared_ptr<const CompiledFlow> compiled = std::move(prepared.compiled);
    RunRunner runner = std::move(prepared.runner);
    std::vector<Condensate> input = std::move(prepared.input);
    auto run = std::make_shared<StartedRun>();
    run->self_ = run;
    run->root_owner_ = StepId(compiled->plan.digest);
    run->flow_ = compiled->flow.name;
    Ref logger = package_logger();
    const int debug = enabled(logger.get(), DEBUG);
    const int info = debug < 0 ? -1 : enabled(logger.get(), INFO);
    if (PyErr_Occurred() || info < 0)
        return nullptr; // interrupted before anything started
    // Read with the GIL held: Python threads change the environment only while they hold it.
    run->workers_ = sized_workers(*compiled);
    // Only a run whose handlers run none of the user's code may run on the caller's thread: the
    // one where the interpreter runs its signal handlers, which must never raise inside a tool.
    // Nothing it does waits on its caller to show it (tools' lines, watched steps).
    if (caller_drives && run->workers_ == 1 && !runner.calls_python && !runner.show_output &&
        !runner.close_interpreters && !prepared.events && !prepared.ledger && debug != 1 &&
        !PyTrace::installed())
        run->sliced_ = std::make_unique<Sliced>();
    if (!run->sliced_) {
        run->wakeup_ = std::make_shared<Wakeup>();
        if (run->wakeup_->fd < 0) {
            set_error(PyExc_ValueError,
                      fmt::format("could not start a runtime: {}",
                                  std::error_code(errno, std::system_category()).message()));
            return nullptr;
        }
    }
    const auto wake = [wakeup = run->wakeup_] {
        if (wakeup)
            wakeup->raise();
    };
    std::shared_ptr<Runner> engine_runner = runner.runner;
    if (prepared.ledger) {
        run->flow_kept_ = std::move(prepared.flow_kept);
        if (prepared.resume
                ? !resume_store(*run, *compiled, runner, *prepared.ledger, *prepared.resume)
                : !open_store(*run, *compiled, runner, *prepared.ledger, prepared.input_text))
            return nullptr;
        run->ledger_ = std::make_shared<MemoryLedger>(
            run->sink_, *RunId::parse(std::string_view(run->stored_->run).substr(4)));
        if (run->chain_after_)
            run->ledger_->go_on_after(run->chain_after_->first, run->chain_after_->second);
    } else {
        run->ledger_ = std::make_shared<MemoryLedger>();
    }
    std::shared_ptr<Ledger> ledger = run->ledger_;
    // What the store holds back of the run is committed before each call that acts outside:
    // a proposal does when the dispatcher serves its reasoner.
    if (run->sink_) {
        std::function<bool(const StepRequest &)> proposes_outside;
        if (auto *python = dynamic_cast<PythonRunner *>(engine_runner.get())) {
            std::set<std::string> served;
            for (const auto &[step, kind] : step_kinds(*compiled))
                if (python->serves_reasoner(step->reasoner.name))
                    served.insert(step->reasoner.name);
            proposes_outside = [served = std::move(served)](const StepRequest &request) {
                return served.contains(request.definition().reasoner.name);
            };
        }
        engine_runner =
            committing_runner(std::move(engine_runner), run->sink_, std::move(proposes_outside));
    }
    const std::optional<std::uint64_t> wall = compiled->flow.budget.limit(Dimension::Wall);
    if (debug == 1 || prepared.events) {
        run->steps_ = std::make_shared<StepWatch>(wake, prepared.events);
        run->log_steps_ = debug == 1;
        engine_runner = watched_runner(std::move(engine_runner), run->steps_);
        ledger = watched_ledger(std::move(ledger), run->steps_);
    }
    if (prepared.events) {
        Ref events = Ref::steal(PyList_New(0));
        if (!events)
            return nullptr;
        run->events_ = SharedRef::borrow(events.get());
        for (const Node &node : compiled->flow.nodes)
            run->node_kinds_.emplace_back(node.kind.name());
        run->calls_subs_ = !compiled->plan.subs.empty();
        run->steps_->know_kinds(step_kinds(*compiled));
    }
    if (runner.show_output) {
        run->output_ = std::make_shared<sandbox::ToolOutput>(wake);
        runner.show_output(run->output_);
    }
    std::shared_ptr<PyTrace> trace = traced(*compiled, runner, engine_runner);
    run->runner_ = std::move(runner);
    auto [executor, root] =
        run->replay_ ? Executor::create(std::move(compiled), std::move(engine_runner),
                                        std::move(ledger), run->replay_, std::move(trace))
                     : Executor::create(std::move(compiled), std::move(engine_runner),
                                        std::move(ledger), std::move(trace));
    run->run_ = executor->run_id();
    run->executor_ = std::move(executor);
    run->root_ = std::move(root);
    if (run->sink_) {
        // The store's waits end with the run's time budget, and shortly after its cancellation.
        StoreBounds bounds;
        bounds.cancelled = [token = run->root_] { return token.is_cancelled(); };
        if (wall) // counted from the run's start, before its store was opened
            bounds.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wall) -
                              std::chrono::milliseconds(
                                  std::max<std::int64_t>(0, now_ms() - run->stored_->started_ms));
        run->sink_->store().bound(std::move(bounds));
    }
    run->input_ = std::move(input);
    run->logger_ = SharedRef::borrow(logger.get());
    if (info == 1) {
        const std::string id = to_string(run->run_);
        if (!log(logger.get(), INFO, fmt::format("run {} of flow `{}` started", id, run->flow_),
                 extra_of({{"flow", str(run->flow_)}, {"run", str(id)}})))
            return nullptr;
    }
    if (run->sliced_)
        return run; // its caller runs it, in the slices of its wait
    if (auto refused = run_threads().run([run]() mutable { drive(std::move(run)); })) {
        set_error(PyExc_ValueError,
                  fmt::format("could not start a runtime: {}", refused->message()));
        return nullptr;
    }
    return run;
}

StartedRun::~StartedRun() = default;

void StartedRun::conclude(std::optional<expected<RunOutcome, RunError>> outcome,
                          std::optional<std::string> unstarted) {
    // The executor holds the schedulers and sub-flow executors; none is needed for the report.
    executor_.reset();
    outcome_ = std::move(outcome);
    unstarted_ = std::move(unstarted);
    if (sink_)
        end_stored_run();
}

// The run time a run its caller drives holds between slices, and where its value goes.
struct StartedRun::Sliced {
    std::unique_ptr<RunTime> rt;
    std::optional<expected<RunOutcome, RunError>> value;
};

void StartedRun::drive_for(std::chrono::milliseconds slice) {
    Sliced &sliced = *sliced_;
    std::optional<expected<RunOutcome, RunError>> outcome;
    std::optional<std::string> unstarted;
    bool over = false;
    // As `drive_run`: a fatal error that escapes the executor becomes `panicked` at the root.
    const auto panicked = [&](std::string message) {
        const NodeId root_node = executor_->flow().root;
        outcome.emplace(unexpected(RunError(RunError::Panicked{root_node, std::move(message)})));
        sliced.rt.reset();
        over = true;
    };
    try {
        if (!sliced.rt) {
            try {
                sliced.rt = run_times().take(1);
            } catch (const std::system_error &error) {
                unstarted = error.code().message();
                over = true;
            }
            if (sliced.rt)
                sliced.rt->begin(
                    run_then_close(executor_, root_, std::move(input_), runner_.close_interpreters),
                    &sliced.value);
        }
        if (sliced.rt && sliced.rt->run_for(slice)) {
            sliced.rt->end();
            run_times().give(std::move(sliced.rt));
            outcome = std::move(sliced.value);
            over = true;
        }
    } catch (const std::bad_alloc &) {
        panicked("out of memory");
    } catch (...) {
        panicked(join_error_text(std::current_exception()));
    }
    if (!over)
        return;
    conclude(std::move(outcome), std::move(unstarted));
    ended_->store(true, std::memory_order_release);
}

void StartedRun::let_go() {
    if (!sliced_ || ended())
        return;
    std::shared_ptr<StartedRun> self = self_.lock();
    if (!self)
        return;
    // The rest of the run goes on on a thread of its own, which owns what it uses. Should the
    // system refuse that thread, the run is left where it stopped: its tasks are dropped with
    // its run time.
    (void)run_threads().run([self] {
        while (!self->ended())
            self->drive_for(std::chrono::hours(1));
    });
}

void StartedRun::drive(std::shared_ptr<StartedRun> self) {
    Driven driven = drive_run(self->executor_, self->root_, std::move(self->input_), self->runner_,
                              self->workers_);
    self->conclude(std::move(driven.outcome), std::move(driven.unstarted));
    run_threads().finishing();
    // A caller that waits for the run holds it as well: this thread lets go of it before saying
    // it has ended, so that the caller, with the GIL, is the one that lets go of the Python
    // functions the runner holds, before its wait returns. Were this thread the last holder, it
    // would take the GIL to do so at some later moment. A run nobody waits for any longer still
    // ends here.
    std::shared_ptr<std::atomic<bool>> ended = self->ended_;
    std::shared_ptr<Wakeup> wakeup = self->wakeup_;
    self.reset();
    ended->store(true, std::memory_order_release);
    if (wakeup)
        wakeup->raise();
}

int StartedRun::fileno() const {
    return wakeup_ ? wakeup_->fd : -1;
}

void StartedRun::wait(std::chrono::milliseconds slice) {
    if (sliced_) {
        if (!ended())
            drive_for(slice);
        return;
    }
    pollfd ready{wakeup_->fd, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(slice.count()));
}

void StartedRun::clear_wakeup() const {
    if (wakeup_)
        wakeup_->clear();
}

bool StartedRun::show(bool clear) {
    // Cleared before anything is looked at: what comes after raises it again.
    if (clear && wakeup_)
        wakeup_->clear();
    if (output_)
        if (const std::string lines = output_->take();
            !lines.empty() && !write_stderr(lines, unwritten_))
            return false;
    if (!steps_)
        return true;
    std::uint64_t dropped = 0;
    for (const Seen &seen : steps_->take(dropped)) {
        if (events_.get()) {
            Ref event = event_of(seen);
            if (!event || PyList_Append(events_.get(), event.get()) < 0)
                return drop_unless_interrupting();
        }
        const StepEnd *end = std::get_if<StepEnd>(&seen);
        if (end && log_steps_ && logger_.get() && !log_step(*end))
            return false;
    }
    if (dropped > 0 && log_steps_ && logger_.get() &&
        !log(logger_.get(), DEBUG,
             fmt::format("{} more steps of run {} ended, not logged: they ended faster than they "
                         "were logged",
                         dropped, to_string(run_)),
             {}))
        return false;
    return true;
}

bool StartedRun::log_step(const StepEnd &end) {
    std::string tools;
    for (const auto &tool : end.tools)
        tools += (tools.empty() ? "" : ", ") + tool;
    const std::string verdict =
        end.verdict ? std::string(kind_name(*end.verdict)) : std::string("none");
    const std::string step = to_string(end.step);
    const std::string outcome =
        end.committed ? "committed" : fmt::format("rejected ({})", end.reason);
    Ref extra = extra_of({{"run", str(to_string(run_))},
                          {"node", integer(end.node)},
                          {"step", str(step)},
                          {"tools", text_list(end.tools)},
                          {"verdict", end.verdict ? str(verdict) : Ref::borrow(Py_None)},
                          {"committed", Ref::borrow(end.committed ? Py_True : Py_False)},
                          {"wall_ms", integer(end.wall_ms)}});
    return log(logger_.get(), DEBUG,
               fmt::format("step at node #{} {}: tools {}, verdict {}, {} ms ({})", end.node,
                           outcome, tools.empty() ? "none" : tools, verdict, end.wall_ms, step),
               std::move(extra));
}

Ref StartedRun::event_of(const Seen &seen) const {
    if (const auto *end = std::get_if<StepEnd>(&seen)) {
        // The kind is known from the step's definition once it proposed; a step that ended
        // before that is placed by its node, which is ambiguous in a flow with sub-flows (each
        // numbers its nodes from 0).
        Ref kind = end->kind                                        ? str(std::string(*end->kind))
                   : !calls_subs_ && end->node < node_kinds_.size() ? str(node_kinds_[end->node])
                                                                    : Ref::borrow(Py_None);
        Ref spent = extra_of({{"tokens", integer(end->spent.tokens)},
                              {"usd", integer(end->spent.usd)},
                              {"wall", integer(end->run_ms)},
                              {"steps", integer(end->spent.steps)}});
        return extra_of(
            {{"event", str("step")},
             {"run", str(to_string(run_))},
             {"node", integer(end->node)},
             {"kind", std::move(kind)},
             {"step", str(to_string(end->step))},
             {"tools", text_list(end->tools)},
             {"verdict", end->verdict ? str(kind_name(*end->verdict)) : Ref::borrow(Py_None)},
             {"reason", end->committed ? Ref::borrow(Py_None) : str(mask_secrets(end->reason))},
             {"committed", Ref::borrow(end->committed ? Py_True : Py_False)},
             {"output", str(end->output)},
             {"wall_ms", integer(end->wall_ms)},
             {"spent", std::move(spent)}});
    }
    const Decision &decision = std::get<Decision>(seen);
    Ref event = extra_of({{"event", str("decision")},
                          {"run", str(to_string(run_))},
                          {"node", integer(decision.node)},
                          {"kind", str(decision.kind)}});
    for (const auto &[name, fact] : decision.facts) {
        Ref value = std::visit(
            [](const auto &v) -> Ref {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>)
                    return Ref::borrow(v ? Py_True : Py_False);
                else if constexpr (std::is_same_v<T, std::string>)
                    return str(v);
                else
                    return integer(v);
            },
            fact);
        if (!event || !value || PyDict_SetItemString(event.get(), name.c_str(), value.get()) < 0)
            return {};
    }
    return event;
}

Ref StartedRun::take_events() {
    Ref taken = events_.get() ? Ref::borrow(events_.get()) : Ref::steal(PyList_New(0));
    if (!events_.get() || !taken)
        return taken;
    Ref fresh = Ref::steal(PyList_New(0));
    if (!fresh)
        return {};
    events_ = SharedRef::borrow(fresh.get());
    return taken;
}

void StartedRun::cancel() {
    root_.cancel();
}

// What a failed run spent: the settlement of its root scope, which the run writes last, every
// dimension a success reports held (0 when nothing was charged to it); when a failure kept the
// run from writing it, the sum of the costs its records carry, one call for each step that began
// executing.
Allowance StartedRun::spent_on_failure() const {
    const std::vector<Settlement> settlements = ledger_->settlements();
    for (auto it = settlements.rbegin(); it != settlements.rend(); ++it)
        if (it->owner == root_owner_) {
            Allowance spent = it->actual;
            for (auto &amount : spent.amounts)
                amount = amount.value_or(0);
            return spent;
        }
    Allowance summed;
    std::uint64_t tokens = 0, usd = 0, wall = 0, calls = 0;
    const MemoryLedger::RecordsView records = ledger_->records_in_place();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record &record = records[i];
        const CostRecord &cost = record.entry.cost;
        tokens += cost.tokens_in + cost.tokens_out;
        usd += usd_to_micros_truncated(cost.usd).value_or(0);
        wall += cost.wall_ms;
        calls += record.to == StepState::Executing ? 1 : 0;
    }
    summed.amounts = {tokens, usd, wall, calls};
    return summed;
}

std::function<void()> StartedRun::lost_lease(StartedRun &run) {
    return [lost = run.lost_, self = run.self_] {
        lost->store(true);
        if (auto started = self.lock())
            started->cancel();
    };
}

bool StartedRun::park_stored_run() {
    const StoredRun &stored = *stored_;
    lease_.reset(); // given up by the park, never renewed after it
    auto parked = sink_->store().flush(stored.run);
    if (parked)
        parked = sink_->store().park_run(stored.run, stored.owner,
                                         mask_secrets(outcome_->error().message()));
    if (parked)
        return true;
    outcome_ = expected<RunOutcome, RunError>(unexpected(RunError(LifecycleError::LedgerRefused{
        fmt::format("the ledger store {} could not park the run at its gate: {}",
                    sink_->store().where(), parked.error()),
        root_owner_, StepState::Committed})));
    return false;
}

void StartedRun::end_stored_run() {
    // A run stopped at a gate for a person's decision is parked, not ended: it goes on when
    // it is resumed.
    if (outcome_ && !*outcome_ &&
        std::holds_alternative<RunError::AwaitingApproval>(outcome_->error().variant()) &&
        park_stored_run())
        return;
    StoredRun &stored = *stored_;
    if (lost_->load()) {
        // The run is another process's now: its end is that process's to write.
        lease_.reset();
        outcome_ = expected<RunOutcome, RunError>(unexpected(RunError(LifecycleError::LedgerRefused{
            fmt::format("another process took the run over in the ledger store {} (this "
                        "process's lease on it had lapsed); this process stopped the run and "
                        "wrote no end for it",
                        sink_->store().where()),
            root_owner_, StepState::Committed})));
        return;
    }
    // Entries are moved into the store's tables after they were kept; one the store could not
    // move fails the run as a refused keep would have, and its end is stored as failed.
    if (auto flushed = sink_->store().flush(stored.run); !flushed && outcome_ && *outcome_)
        outcome_ = expected<RunOutcome, RunError>(unexpected(RunError(LifecycleError::LedgerRefused{
            fmt::format("the ledger store {} could not keep the run's entries: {}",
                        sink_->store().where(), flushed.error()),
            root_owner_, StepState::Committed})));
    stored.ended_ms = now_ms();
    if (!outcome_) {
        stored.outcome = "failed";
        stored.failure_class = "runtime";
        stored.failure = unstarted_ ? "could not start a runtime: " + *unstarted_
                                    : std::string("the run did not start");
    } else if (*outcome_) {
        stored.outcome = "succeeded";
        stored.spent = allowance_json((*outcome_)->spent);
        nlohmann::json texts = nlohmann::json::array();
        if (runner_.calls_python)
            for (const Condensate &condensate : (*outcome_)->outputs)
                texts.push_back(condensate_text(condensate));
        stored.output = texts.dump();
    } else {
        stored.outcome = "failed";
        stored.failure_class = std::string(outcome_->error().class_text());
        stored.failure = mask_secrets(outcome_->error().message());
        stored.spent = allowance_json(spent_on_failure());
        stored.output = "[]";
    }
    // The end record, which binds the row, is kept with the row's end: a run whose end could
    // not be written stays unfinished in the store, and fails. Written or not, the run is over:
    // a run whose end could not be written reads as abandoned once its lease lapses.
    auto ended = sink_->end(stored, runner_.sign);
    lease_.reset();
    if (!ended && outcome_ && *outcome_) {
        // Nothing is reported as done that its store does not say was.
        outcome_ = expected<RunOutcome, RunError>(unexpected(RunError(
            LifecycleError::LedgerRefused{ended.error(), root_owner_, StepState::Committed})));
    }
}

PyObject *StartedRun::report(bool strict) {
    if (!ended())
        return raise(PyExc_RuntimeError, "the run has not ended yet");
    if (unstarted_)
        return raise(PyExc_ValueError, fmt::format("could not start a runtime: {}", *unstarted_));
    // Read where the ledger keeps them: the run has ended, and nothing writes to it any more.
    const MemoryLedger::RecordsView records = ledger_->records_in_place();
    const expected<RunOutcome, RunError> &outcome = *outcome_;
    const std::string id = to_string(run_);
    PyObject *logger = logger_.get();
    const int info = enabled(logger, INFO);
    if (info < 0)
        return nullptr;
    if (info == 1) {
        const std::string message =
            outcome ? fmt::format("run {} of flow `{}` succeeded: {} steps, spent {}", id, flow_,
                                  outcome->steps, spent_text(outcome->spent))
                    : fmt::format("run {} of flow `{}` failed ({}): {}; {} records", id, flow_,
                                  outcome.error().class_text(), outcome.error().message(),
                                  records.size());
        Ref extra =
            extra_of({{"flow", str(flow_)},
                      {"run", str(id)},
                      {"succeeded", Ref::borrow(outcome ? Py_True : Py_False)},
                      {"class", outcome ? Ref::borrow(Py_None) : str(outcome.error().class_text())},
                      {"steps", integer(outcome ? outcome->steps : records.size())}});
        if (!log(logger, INFO, message, std::move(extra)))
            return nullptr;
    }
    if (!outcome && strict)
        return run_failure_to_exception(outcome.error(), id, records.size());
    Ref interpreters = runner_.interpreters ? runner_.interpreters() : Ref::borrow(Py_None);
    if (!interpreters)
        return nullptr;
    return run_report(flow_, run_, outcome, records, ledger_->notes(), std::move(interpreters),
                      runner_.calls_python, outcome ? Allowance{} : spent_on_failure(),
                      runner_.signer, ledger_->note_positions(), &runner_.proposals)
        .release();
}

void StartedRun::abandoned(bool winding_down) {
    PyObject *logger = logger_.get();
    if (enabled(logger, INFO) != 1) {
        PyErr_Clear(); // the interruption being raised stands for this one
        return;
    }
    const std::string id = to_string(run_);
    const std::string message =
        winding_down
            ? fmt::format("run {} of flow `{}` was cancelled and is no longer waited for; it "
                          "goes on winding down",
                          id, flow_)
            : fmt::format("run {} of flow `{}` was cancelled and has wound down", id, flow_);
    log(logger, INFO, message, extra_of({{"flow", str(flow_)}, {"run", str(id)}}));
    PyErr_Clear();
}

namespace {

// Raises `raised` (what interrupted the wait) once the caller has said it stopped waiting.
PyObject *raise_interruption(StartedRun &run, Ref raised) {
    run.abandoned(!run.ended());
    Ref type = Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(raised.get())));
    Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()));
    PyErr_Restore(type.release(), raised.release(), traceback.release());
    return nullptr;
}

} // namespace

namespace {

// Whether `stopped` (a threading.Event) is set; an error asking counts as not set.
bool is_set(PyObject *stopped) {
    Ref answer = Ref::steal(PyObject_CallMethod(stopped, "is_set", nullptr));
    const int yes = answer ? PyObject_IsTrue(answer.get()) : 0;
    if (yes < 0 || !answer)
        PyErr_Clear();
    return yes == 1;
}

} // namespace

namespace {

// Calls `on_event(event)` for each event the run made since the last call; false with the error
// set when one raised.
bool deliver(StartedRun &run, PyObject *on_event) {
    Ref events = run.take_events();
    if (!events)
        return false;
    const Py_ssize_t count = PyList_Size(events.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref done = Ref::steal(
            PyObject_CallFunctionObjArgs(on_event, PyList_GetItem(events.get(), i), nullptr));
        if (!done)
            return false;
    }
    return true;
}

} // namespace

PyObject *wait_for_run(StartedRun &run, bool strict, PyObject *stopped, PyObject *on_event) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> winding; // set once the run is cancelled
    Ref raised;                               // what interrupted the wait
    while (true) {
        // Read before showing: what the run wrote last is shown before the wait ends.
        const bool ended = run.ended();
        if (!ended) {
            NoGil released;
            run.wait(StartedRun::SLICE);
        }
        bool interrupted = !run.show();
        if (!interrupted && on_event && !winding)
            interrupted = !deliver(run, on_event);
        if (!interrupted && !ended)
            interrupted = PyErr_CheckSignals() < 0;
        if (!interrupted && !ended && !winding && stopped && is_set(stopped)) {
            PyErr_SetString(PyExc_RuntimeError,
                            "the host call that started this run was abandoned, so the run was "
                            "cancelled with the run that made that call");
            interrupted = true;
        }
        if (interrupted) {
            Ref now = take_exception();
            if (raised && now)
                PyException_SetContext(now.get(), raised.release());
            raised = std::move(now);
            if (winding)
                break; // the second: the wait ends at once
            {
                NoGil released;
                run.cancel();
            }
            winding = Clock::now() + StartedRun::WIND_DOWN;
            continue;
        }
        if (ended || (winding && Clock::now() >= *winding))
            break;
    }
    if (!run.ended()) {
        NoGil released;
        run.let_go();
    }
    if (raised)
        return raise_interruption(run, std::move(raised));
    Ref report = Ref::steal(run.report(strict));
    if (!report || !on_event)
        return report.release();
    Ref event = Ref::steal(PyDict_New());
    Ref name = str("report");
    if (!event || !name || PyDict_SetItemString(event.get(), "event", name.get()) < 0 ||
        PyDict_SetItemString(event.get(), "report", report.get()) < 0)
        return nullptr;
    if (!Ref::steal(PyObject_CallFunctionObjArgs(on_event, event.get(), nullptr)))
        return nullptr;
    return report.release();
}

namespace {

struct RunHandle {
    std::shared_ptr<StartedRun> run;
    bool strict = false;
    Ref nested; // what a nested run holds until it ends (python/run.h `enter_run`)
    RunHandle(std::shared_ptr<StartedRun> started, bool strict_run, Ref nested_run)
        : run(std::move(started)), strict(strict_run), nested(std::move(nested_run)) {}
    RunHandle(const RunHandle &) = delete;
    RunHandle &operator=(const RunHandle &) = delete;
    ~RunHandle() {
        // A run nobody waits for any longer is not left running.
        if (run && !run->ended())
            run->cancel();
        leave_run(nested);
    }
};

using RunBox = Boxed<RunHandle>;

PyObject *run_fileno(PyObject *self, PyObject *) {
    return PyLong_FromLong(RunBox::of(self).run->fileno());
}

PyObject *run_show(PyObject *self, PyObject *) {
    StartedRun &run = *RunBox::of(self).run;
    // The wake-up is cleared before the end is read, and the end read before showing: a run
    // that ends after the read raises the wake-up again, and what it wrote last is shown in the
    // same look that says it ended.
    run.clear_wakeup();
    const bool ended = run.ended();
    if (!run.show(false))
        return nullptr;
    return Ref::borrow(ended ? Py_True : Py_False).release();
}

PyObject *run_cancel(PyObject *self, PyObject *) {
    std::shared_ptr<StartedRun> run = RunBox::of(self).run;
    {
        NoGil released;
        run->cancel();
    }
    Py_RETURN_NONE;
}

PyObject *run_abandon(PyObject *self, PyObject *) {
    RunHandle &handle = RunBox::of(self);
    handle.run->abandoned(!handle.run->ended());
    leave_run(handle.nested);
    Py_RETURN_NONE;
}

PyObject *run_events(PyObject *self, PyObject *) {
    return RunBox::of(self).run->take_events().release();
}

PyObject *run_report_method(PyObject *self, PyObject *) {
    RunHandle &handle = RunBox::of(self);
    leave_run(handle.nested);
    return handle.run->report(handle.strict);
}

PyMethodDef RUN_METHODS[] = {
    {"fileno", noargs<run_fileno>, METH_NOARGS,
     "fileno()\n--\n\nA descriptor that is readable while there is something to show or the run "
     "has ended."},
    {"show", noargs<run_show>, METH_NOARGS,
     "show()\n--\n\nShows what the run's tools wrote and how its steps ended since the last "
     "look; whether the run had ended before it."},
    {"cancel", noargs<run_cancel>, METH_NOARGS,
     "cancel()\n--\n\nCancels the run as a caller's cancellation does."},
    {"abandon", noargs<run_abandon>, METH_NOARGS,
     "abandon()\n--\n\nLogs that the cancelled run is no longer waited for: wound down, or "
     "still winding down."},
    {"events", noargs<run_events>, METH_NOARGS,
     "events()\n--\n\nThe events (dicts) of a watched run that came since the last call, in "
     "order; shown by `show()`."},
    {"report", noargs<run_report_method>, METH_NOARGS,
     "report()\n--\n\nThe ended run's report, or the exception of a failed strict run."},
    {nullptr, nullptr, 0, nullptr},
};

TypeSpec describe_run() {
    return RunBox::type_spec("quillmarsh._quillmarsh._Run",
                             "A run going on threads of its own, for an event loop to wait on.",
                             false, {{Py_tp_methods, RUN_METHODS}});
}

LazyType RUN_TYPE(describe_run);

} // namespace

Ref run_object(std::shared_ptr<StartedRun> run, bool strict, Ref nested) {
    PyTypeObject *type = RUN_TYPE.get();
    if (!type)
        return {};
    return Ref::steal(RunBox::make(type, std::move(run), strict, std::move(nested)));
}

} // namespace qm::py
