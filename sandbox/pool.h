// sandbox/pool.h: the worker pool: tool calls in long-lived pooled workers (over the line
// protocol) or in one-shot confined processes, at most max(size, 1) at once.
//
// Use from coroutines on any executor, single- or multi-threaded:
//
//     auto pool = WorkerPool::create(CommandSpec::make(python, {"-m", "quillmarsh._worker"}),
//                                    std::make_shared<PoolConfig>(PoolConfig::make(cwd)), 4);
//     auto reply = co_await pool->call("tool", request_json, authority, {module, qualname});
//
// A pooled call runs on the caller's executor, a one-shot call on a strand of its own. A call
// may be abandoned at any await (the caller's cancellation signal, e.g. a race against a
// token): its permit goes back, a worker or process it holds is killed and reaped, and its
// capabilities are revoked. After a run, `close_idle`
// ends the idle workers.
//
// A call holding directory grants goes to the pooled road too where our interposer confines the
// children: its worker is started with those directories (its view, or the Landlock layer, built
// once for them) and serves only later calls of the same tool holding the very same grants and
// directories (`ToolKey::directories`), with every check below.
//
// Pooled workers are kept per tool: a worker that has served one tool never serves another, so
// nothing a tool leaves in its worker (a patched worker program, a line written to the protocol
// stream) reaches another tool's call. A worker that writes anything out of turn (a line while
// idle, a second answer) is retired.
//
// The attestation line goes with the call's, in one write (`HOLDING_LINE`): the worker program
// answers the call, then the attestation, in one write, and stops itself. After its answer a
// worker has ATTESTATION_BOUND (a few seconds) to answer the attestation line and be held
// stopped; one that does not (blocked in a vfork, say, where a stop does not reach it) is
// retired and its call fails, since what it answered was not attested.
//
// Between its calls a worker is held stopped. After its answer and a clean attestation the pool
// waits until /proc shows the worker's process (the last process of its chain, found through
// /proc after its first call and held by a pidfd, the chain's /proc entries held open, once each
// parent is confirmed) stopped at its rest: stopped by itself in kill(itself, SIGSTOP), or, for
// a worker that does not stop itself (the first process of a PID namespace cannot), asleep in the
// read of its next line and then stopped there by the pool's SIGSTOP. Only then it looks at it:
// anything
// beyond the chain (a process, a second thread), a signal pending for it, a handler for SIGCONT,
// a line on its output, or, in a view, anything left in its private /tmp, /dev/shm or home
// (looked at through its own root; the empty directories the view makes there for a working
// directory under /tmp are its own) retires it. A stopped worker starts and writes nothing, so
// what a timer, a signal handler or a thread woken later would do after the look never happens
// while other steps run. When a call takes the worker again the pool looks once more (still
// stopped, not run at all since that look, as its context switches in /proc show, and no signal
// pending, such as a timer that fired while it was stopped) and retires it if anything changed;
// otherwise it writes the call's line and resumes it (SIGCONT) once the line is in its pipe, or
// before waiting for room there.
//
// At most max(size, 1) workers are idle. When a worker comes back to a full idle list it stays,
// and an idle worker of another tool makes room, as `RoomRule` decides from the order of the
// pool's calls alone. Its own rule remembers, for the last 32 tools called, when each was called
// last and an interval between its calls, both counted in pooled calls of this pool: its first
// gap, then the mean of the interval so far and the latest gap, rounded up, but never less than
// the latest gap (a tool called at two alternating gaps is due at the longer one). The worker
// that makes room is the first found of:
//   1. a worker of a tool that is overdue (not called for more than its interval plus one
//      call): of the tool called longest ago;
//   2. a worker of a tool called once as far as the pool remembers: the one that came back last,
//      so that a run of new tools churns through one place and leaves the others warm, and a
//      loop of more tools than places keeps some of its workers;
//   3. the worker of the tool whose next call, at its interval, is furthest away.
// In 1 and 3, of equals the one that came back first. So a tool called again and again keeps
// its worker between calls of other tools, and the worker of a tool that is no longer called
// makes room before any worker of a tool called at its interval. No such rule is right for every
// order of calls, so beside it the pool replays the calls on two idle lists of its own, one kept
// by this rule and one by least-recently-used (the worker that came back first makes room), and
// follows the one that has started fewer workers (by a margin of two, so that it does not flap):
// while least-recently-used leads, the worker that came back first makes room. And whichever
// leads, the pool also replays its own list, and follows least-recently-used whenever that has
// started more than a quarter fewer workers than its own (less a few, for the lists to come to
// match), so that no order of calls makes it start more than 1.25 times as many. Either way an
// idle worker that the leading list does not hold makes room first, so the pool's list comes to
// hold what the leader's holds. When every idle worker serves the returning worker's tool, the
// returning one is retired.
//
// A pooled worker's pipes and the task draining its error stream live on the run time of the
// call that started it, so a pool serves one run time: call `close_idle` before that run time
// is destroyed. Children are also killed when the thread that started them ends (their
// parent-death signal follows the thread), which the run time's threads do only at its end. A
// pool given a home (`keep_workers_on`) starts its workers there instead, on the home's thread,
// and serves the calls of any run time for as long as the home runs.
//
// After its answer a worker counts as attested only once it answered the attestation line in
// its form and /proc showed it stopped at its rest (not exited, not still running the tool's code
// after an answer it wrote itself, not stopped with a handler of its own for the resume); when a
// later call resumes it, it
// must take that call's line within ATTESTATION_BOUND, else it is retired and the call goes to
// a new worker. Every child of every pool counts against one bound for the process
// (`children_bound`).
// Once a child is reaped its error stream is read for what it holds and closed, so a
// descendant that escaped the kill and still holds the stream keeps no run waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/digest.h"
#include "core/isolation.h"
#include "core/result.h"
#include "runtime/semaphore.h"
#include "sandbox/capability.h"
#include "sandbox/config.h"
#include "sandbox/tier_error.h"

namespace qm::sandbox {

struct PoolStats {
    std::uint64_t warm = 0;    // calls answered by a pooled worker
    std::uint64_t cold = 0;    // calls run in a one-shot process (counted once it started)
    std::uint64_t started = 0; // processes started, pooled and one-shot
    std::uint64_t retired = 0; // pooled workers retired (found dead, broken, closed after a run)
    // Calls that waited for a place under the bound on children while an idle worker that no
    // waiting call would take held one (the pool ends such a worker at once, so none).
    std::uint64_t idle_waits = 0;
    bool operator==(const PoolStats &) const = default;
};

// What one run's calls of a pool did, when the pool serves several runs (kept between them): the
// pool's counters for those calls alone, and `reused`, its pooled calls that a worker started by
// an earlier run answered.
class RunTally {
public:
    RunTally();
    PoolStats stats() const;
    std::uint64_t reused() const;
    std::uint64_t run() const { return run_; }

private:
    friend class WorkerPool;
    mutable std::mutex lock_;
    PoolStats stats_;
    std::uint64_t reused_ = 0;
    std::uint64_t run_; // a number of its own in this process
};

// What a run gives with each call of a pool kept between runs: where the children's lines of
// its calls are shown (instead of the configuration's `output`) and what it counts.
struct RunShare {
    std::shared_ptr<ToolOutput> output;
    std::shared_ptr<RunTally> tally;
};

// How many children (pooled workers serving a call, and one-shot processes) this process runs
// at once, over all its pools: the processors, at least 4, or QUILLMARSH_MAX_CHILDREN. A call
// waits for one of these places only while that many calls run. Idle workers, held stopped, take
// none of them: the process keeps up to `kept_children_bound` children alive, idle ones
// included, so that each tool called at once keeps its workers. A pool that needs a child
// beyond that first ends an idle worker of another tool at once (of any pool, of one beyond its
// share first, then the one idle longest), and only waits when every child serves a call.
std::uint32_t children_bound();
// How many children this process keeps alive at once, idle workers included: twice
// `children_bound`.
std::uint32_t kept_children_bound();

struct WorkerReply {
    Isolation isolation;
    std::string answer;               // the answer line, trailing white space removed
    std::string stderr_text;          // the child's standard error, trimmed; "killed after {}"
    std::optional<std::int32_t> exit; // a one-shot process's own exit code
    bool timed_out = false;           // a one-shot process stopped at its deadline
    // Or the signal that ended it. Behind a wrapper (the interposer, bubblewrap), which exits
    // with 128 + N when the tool's process is ended by signal N, such a code is read as signal N.
    std::optional<std::int32_t> signal;
    // Why the egress proxy refused connections the call asked for, each once.
    std::vector<std::string> egress_refusals;
};

// The tool a pooled worker serves, by the address of its function (for Python tools, the
// function's module and qualified name). Workers are never shared between keys.
struct ToolKey {
    std::string module;
    std::string qualname;
    // Where the tool's code lives (its top-level package or module), made readable to the
    // children that run it.
    std::vector<std::string> code;
    // Whether its workers reach the host's egress proxy (the call holds a net:connect grant).
    bool egress = false;
    // The tool as its calls name it (its name and version; the call's tool name where empty):
    // one function served under two names gets workers of its own for each.
    std::string tool;
    // What its calls hold: BLAKE3 of their grant atoms and of the values of their secrets (set
    // by `WorkerPool::call`). A worker is kept only for later calls holding the very same, so
    // nothing a call leaves in it (a secret copied into a variable, a file, the environment)
    // reaches a call of other authority.
    Digest authority;
    // The directories its workers are started with, for calls holding `fs` grants: BLAKE3 of each
    // directory's root, access and identity (device and inode of the directory opened), set by
    // `WorkerPool::call`; empty for none. A worker's view is built for these at its start, so a
    // call whose grants name another directory, or the same path now leading to another
    // directory, gets a worker of its own.
    std::optional<Digest> directories;
    bool operator==(const ToolKey &) const = default;
};

// The identity of what a call holds, for its tool key: BLAKE3 of its grant atoms and of the
// values of its secrets (kept in memory only, never shown).
Digest authority_identity(const HeldCapabilities &authority);

// The identity of the directories `authority` holds, for its tool key; none when it holds none.
std::optional<Digest> directories_identity(const HeldCapabilities &authority);

// The identity of the authority a pooled worker starts with: BLAKE3 of
// "quillmarsh.pool.worker".
StepId pool_worker_identity();

// How long a one-shot child may take to exit by itself after its answer (or after closing its
// output) before it is killed, so that its own exit code can be reported.
inline constexpr std::chrono::milliseconds EXIT_GRACE{1000};
// How long a pooled worker has after its answer to take the attestation line, answer it and be
// held stopped (never longer than the call's deadline). One that misses it is retired and its
// call fails: what it answered was not attested.
inline constexpr std::chrono::seconds ATTESTATION_BOUND{3};
// Captured standard error is bounded: lines are dropped once more than this is held, and one
// line keeps at most STDERR_LINE_CAP bytes.
inline constexpr std::size_t CAPTURE_LIMIT = 65535;
inline constexpr std::size_t STDERR_LINE_CAP = 8192;

// Which idle worker makes room for a worker coming back to a full idle list (the header says
// how), decided from the order of the pool's calls alone: no process, clock or lock, so that a
// simulation can drive it.
class RoomRule {
public:
    // `places`: how many workers the idle list holds (at least 1).
    explicit RoomRule(std::size_t places);

    // Counts a pooled call of `key`, before the call looks for an idle worker.
    void called(const ToolKey &key);
    // The index in `idle` (the idle workers' tools, in the order they came back) of the worker
    // that makes room for a returning worker of `returning`; nothing when every idle worker serves
    // `returning`.
    [[nodiscard]] std::optional<std::size_t>
    make_room_for(const ToolKey &returning, const std::vector<const ToolKey *> &idle) const;
    // Whether the pool follows least-recently-used now.
    bool follows_recency() const { return by_recency_; }

private:
    // What the rule remembers of a tool's calls.
    struct Called {
        ToolKey key;
        std::uint64_t last = 0;     // the pooled call that was its last
        std::uint64_t interval = 0; // 0 while it has been called once
    };
    // An idle list of tool keys, kept by one of the two rules as the pool's own would be if the
    // calls came one after another.
    struct Replay {
        std::vector<ToolKey> idle;
        std::uint64_t started = 0;
    };
    // Which choice a replayed list makes room by: the rule's own, least-recently-used's, or the
    // pool's (whichever it follows at the time).
    enum class Follow : std::uint8_t { Rule, Recency, Pool };
    std::optional<std::size_t> by_history(const ToolKey &returning,
                                          const std::vector<const ToolKey *> &idle) const;
    void replay(Replay &list, const ToolKey &key, Follow follow);

    std::size_t places_;
    std::vector<Called> history_;
    std::uint64_t calls_ = 0; // pooled calls so far
    Replay by_rule_;
    Replay by_recency_list_;
    Replay by_pool_; // the pool's own list, as it would be if the calls came one after another
    std::int64_t lead_ = 0; // workers the rule's list started beyond the other's, within a bound
    bool prefers_recency_ = false; // least-recently-used's list leads
    bool by_recency_ = false;      // the pool follows least-recently-used
};

class EgressEndpoint;
class EgressSession;

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    static std::shared_ptr<WorkerPool>
    create(CommandSpec command, std::shared_ptr<const PoolConfig> config, std::uint32_t size);
    ~WorkerPool();

    // Runs one tool call: `tool` names it (the call line's "tool", the label of a one-shot
    // spawn, the subject of failures), `request` is carried as opaque text, and `authority`
    // chooses the road and is revoked before the call returns. On the pooled road only a
    // worker that has served `key` before serves the call (without a key, the tool's name is
    // the key).
    [[nodiscard]] boost::asio::awaitable<expected<WorkerReply, TierError>>
    call(std::string tool, std::string request, std::shared_ptr<HeldCapabilities> authority,
         ToolKey key);
    // The same for one run of several that share the pool.
    [[nodiscard]] boost::asio::awaitable<expected<WorkerReply, TierError>>
    call(std::string tool, std::string request, std::shared_ptr<HeldCapabilities> authority,
         ToolKey key, RunShare share);
    // (Not a default argument: g++ 12 does not copy a class-type default argument of a
    // coroutine into its frame soundly.)
    [[nodiscard]] boost::asio::awaitable<expected<WorkerReply, TierError>>
    call(std::string tool, std::string request, std::shared_ptr<HeldCapabilities> authority) {
        return call(std::move(tool), std::move(request), std::move(authority), ToolKey{});
    }

    // A copy of the counters.
    PoolStats stats() const;
    // Retires every idle worker: each counted, its job closed, killed and reaped.
    void close_idle();

    // Starts pooled workers on `home` (a run time that outlives every run, whose thread they
    // stay children of) instead of on the run time of the call that needs one, so that the pool
    // may serve the calls of run after run. Call it before the first call.
    void keep_workers_on(boost::asio::any_io_executor home);

    std::uint32_t size() const { return size_; }
    std::size_t idle_count() const;
    const CommandSpec &command() const { return command_; }
    const PoolConfig &config() const { return *config_; }

    struct Worker; // a pooled worker process (pool.cpp)

private:
    WorkerPool(CommandSpec command, std::shared_ptr<const PoolConfig> config, std::uint32_t size);

    // A one-shot call, on a strand of its own (its error stream's drain wakes it there).
    boost::asio::awaitable<expected<WorkerReply, TierError>>
    one_shot_on_strand(std::string tool, std::string request,
                       std::shared_ptr<HeldCapabilities> authority, std::vector<std::string> code,
                       RunShare share, std::shared_ptr<EgressSession> session);
    // `executor` is the caller's, on which workers' pipes and drains live beyond the call.
    boost::asio::awaitable<expected<WorkerReply, TierError>>
    pooled(const boost::asio::any_io_executor &executor, const std::string &tool,
           const std::string &request, HeldCapabilities &authority, const ToolKey &key,
           const RunShare &share, const std::shared_ptr<EgressSession> &session);
    boost::asio::awaitable<expected<WorkerReply, TierError>>
    one_shot(const std::string &tool, const std::string &request, HeldCapabilities &authority,
             const std::vector<std::string> &code, const RunShare &share,
             const std::shared_ptr<EgressSession> &session);

    bool fresh_process(const GrantSet &grants) const;
    // Whether a call holding directory grants is served by a pooled worker kept for them: only
    // behind our interposer, which confines the worker to the directories it started with.
    bool keeps_directories() const;
    // Why this pool cannot carry a child's connections through the egress proxy, if it cannot.
    std::optional<std::string> egress_refusal() const;
    // A new endpoint for a child's connections (in a view, or on the host's loopback).
    [[nodiscard]] expected<std::shared_ptr<EgressEndpoint>, TierError>
    new_endpoint(const boost::asio::any_io_executor &executor, const std::string &label) const;
    // The idle list is kept in the order workers came back: `take_idle` takes the last one of
    // the call's key that still holds only itself (still stopped: the call's line resumes it);
    // `give_back` makes room as `room_` decides.
    // `counted`: the call was counted by an earlier take (it looks again after a wait).
    std::unique_ptr<Worker> take_idle(const ToolKey &key, RunTally *tally, bool counted = false);
    void give_back(std::unique_ptr<Worker> worker, RunTally *tally);
    // Retires the idle worker that came back first, of any tool; false when none is idle.
    // Never one of `spared`'s (when given). With `beyond_share`, only one of a tool that holds
    // more than its fair share of the places (`tools_held` share them), and at least two more
    // workers than `spared`'s tool.
    bool retire_oldest_idle(const ToolKey *spared = nullptr, bool beyond_share = false);
    // Whether a worker of `key` is idle.
    bool idle_for(const ToolKey &key) const;
    // Under idle_lock_: the workers of `key` (idle or in a call); how many tools hold one,
    // counting `also`.
    std::size_t held_by(const ToolKey &key) const;
    std::size_t tools_held(const ToolKey *also) const;
    // Counts a call of `key` that holds a worker, from now until the guard ends.
    struct Serving;
    Serving serve(const ToolKey &key);
    // A place under the process's bound on children. None free: an idle worker of `wanted`
    // serves the call instead (nothing is returned), else an idle worker of another tool gives
    // up its place at once (of a tool beyond its share first, then the one idle longest, of this
    // pool, then of any other); the call waits only while every child serves a call.
    boost::asio::awaitable<std::optional<Permit>> child_place(const ToolKey *wanted = nullptr,
                                                              RunTally *tally = nullptr);
    // What one look under the idle list's lock found before a call sleeps for a place: a worker
    // of its tool to take, an idle worker of another tool (one that came back since the call
    // looked) now retired, or none.
    enum class Beside : std::uint8_t { Taken, Retired, None };
    Beside before_sleep(const ToolKey *wanted);
    // After a call slept for a place: counts the wait (once a call, `counted`) if an idle worker
    // of another tool came back and stood beside it meanwhile (the call's next look takes it).
    void after_sleep(const ToolKey *wanted, RunTally *tally, bool &counted);
    // How a worker stands once the pool has tried to hold it after its call.
    enum class Held : std::uint8_t {
        Clean,     // stopped, holding only itself: it goes back to the idle list
        Found,     // stopped with something more: it is retired
        Gone,      // exited after its answer: its answer is unattested
        Unstopped, // not stopped waiting for its next line by `until` (a vfork's parent cannot be
                   // stopped at all): its answer is unattested
    };
    // Stops the worker after its call and judges it stopped.
    boost::asio::awaitable<Held> hold(Worker &worker, std::chrono::steady_clock::time_point until);
    // How many processes stand between a spawned child and the worker.
    std::uint32_t chain_levels() const;
    // `directories`: copies of the directory capabilities the worker's view is built for.
    [[nodiscard]] expected<std::unique_ptr<Worker>, TierError>
    start_worker(const boost::asio::any_io_executor &executor, const ToolKey &key,
                 const RunShare &share, Permit place, CapabilityList directories);
    // `start_worker` on the pool's home, when it has one, else on `executor`. With `or_idle`,
    // no worker (null) once one of `key` is idle to be taken instead, while it waits for a place.
    // `authority`: the call's, whose directories a worker of a key that has them is started with.
    boost::asio::awaitable<expected<std::unique_ptr<Worker>, TierError>>
    start_worker_for(const boost::asio::any_io_executor &executor, const ToolKey &key,
                     const RunShare &share, const HeldCapabilities &authority,
                     bool or_idle = false);
    void retire(std::unique_ptr<Worker> worker, RunTally *tally = nullptr);
    // How the tool's own process ended, as `status` of the pool's child tells it.
    ExitStatus tool_status(ExitStatus status) const;
    Isolation attestation(std::optional<qm::Worker> worker) const;

    void count(std::uint64_t PoolStats::*counter, std::uint64_t PoolStats::*also = nullptr,
               RunTally *tally = nullptr);

    CommandSpec command_;
    std::shared_ptr<const PoolConfig> config_;
    Semaphore slots_;
    std::uint32_t size_;
    std::uint32_t idle_cap_; // how many workers the idle list holds (under idle_lock_ once shared)
    mutable std::mutex idle_lock_;
    std::vector<std::unique_ptr<Worker>> idle_;
    RoomRule room_; // under idle_lock_
    // How many calls of each tool hold a worker now (under idle_lock_): a call that finds no
    // place for a worker of its own waits a while for one of these to come back.
    std::vector<std::pair<ToolKey, std::uint32_t>> serving_;
    std::atomic<std::uint64_t> generation_{0};
    std::optional<boost::asio::any_io_executor> home_;
    int owner_ = ::getpid();        // the process that made it
    mutable std::mutex stats_lock_; // "pool statistics": held for one update or one copy
    PoolStats stats_;
};

// The child-interpreter pool: `interpreter -m quillmarsh._worker`, the default configuration
// for `working_dir` (which probes the host), `size` workers at most. Starts nothing.
std::shared_ptr<WorkerPool> new_python_worker_pool(std::string interpreter, std::string working_dir,
                                                   std::uint32_t size);

} // namespace qm::sandbox
