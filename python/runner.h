// python/runner.h: PythonRunner, the runner of a run given a Python dispatcher: steps proposed
// from the dispatcher's tools, run in the host interpreter (through the dispatcher's `begin`) or
// in pooled child interpreters, condensed, and judged by the dispatcher's Python checkers; every
// the decisions of repair (its verifier), loop (its condition), agent (its stop check) and race
// (its accept check) go to the dispatcher's checker of that name and a route's to its router
// (`router(name)`), each falling back to an inner, empty MockRunner where the dispatcher serves
// none, as quorum's and gate's always do.
//
// The dispatcher is any Python object with:
//   tool(name)           -> an object with `fn` (the function), `templates` (parameter name to
//                           grant template, "fs:read:{path}") and `manifest` (whose `isolation`
//                           "process" runs the tool in a child interpreter);
//   checker(name)        -> None, or an object whose `inner` is a `Checker`;
//   begin(name, kwargs)  -> a thread-safe future (concurrent.futures.Future or alike:
//                           `add_done_callback`, `result`, `cancel`) running the tool in the host;
//                           its optional `usage` (`tokens_in`, `tokens_out`) is what the tool
//                           reported spending on a model;
//   router(name)         -> None, or a callable taking a text and returning a label (optional).
//
// Python code is entered only for short sections under the GIL; a host call is waited on without
// it, so other Python threads run meanwhile. Host calls have no deadline of their own. On a
// `quillmarsh.Dispatcher`'s own pool a host call is handed to an idle pool thread without the GIL
// instead of through `begin` (python/host_queue.h).
#pragma once

#include "python/interpreter.h"
#include "python/isolate.h"
#include "python/py.h"
#include "python/reasoner.h"
#include "python/site.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "compile/plan.h"
#include "core/pricing.h"
#include "core/signing.h"
#include "runtime/cancel.h"
#include "runtime/mock.h"
#include "runtime/runner.h"
#include "runtime/sync.h"

namespace qm {
struct Checker;
class LedgerStore;
struct ApprovalRecord;
} // namespace qm

namespace qm::sandbox {
struct PoolStats;
class ToolOutput;
} // namespace qm::sandbox

namespace qm::py {

class PyTrace;
class TracedSpan;

class HostCall;   // one host call's future, shared by its Waker and its task (runner_detail.h)
class QueuedCall; // one host call handed to a pool thread (python/host_queue.h)
class ToolThreads;
using KeptFunction = std::shared_ptr<const SharedRef>;

// The key id the runner's evidence is signed under.
inline constexpr std::string_view RUNNER_KEY_ID = "quillmarsh-py";

// Statistics of a run's child interpreters, as the run report gives them.
struct InterpreterStats {
    std::uint64_t size = 0; // the pool's size, at least 1
    std::uint64_t warm = 0;
    std::uint64_t cold = 0;
    std::uint64_t started = 0;
    std::uint64_t retired = 0;
    // Pooled calls a worker started by an earlier run of the dispatcher answered.
    std::uint64_t reused = 0;
    // Calls that waited for a place among the children while an idle worker held one.
    std::uint64_t idle_waits = 0;
    // The kinds of limit this host leaves unapplied to the children ("process count", ...).
    std::vector<std::string> unlimited;
    bool operator==(const InterpreterStats &) const = default;
};

class PythonRunner final : public Runner {
public:
    // Keeps a new reference to `dispatcher` (the caller holds the GIL) and signs with the key of
    // `seed`, or without one with a key of the run's own from the operating system's random
    // source. Starts nothing.
    explicit PythonRunner(PyObject *dispatcher,
                          std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt);
    ~PythonRunner() override;

    // "PythonRunner { .. }"
    void fmt(std::string &sink) const override;
    // Whether a proposal with the reasoner `name` calls the dispatcher (a function it serves,
    // or one it fails to serve, which the proposal reports); otherwise the runner proposes
    // itself, acting on nothing outside. Needs the GIL; leaves no Python error set.
    bool serves_reasoner(const std::string &name) {
        auto served = served_reasoner(name);
        return !served || *served;
    }
    RunOp<Proposal> propose(StepRequest request) override;
    RunOp<Execution> execute(StepRequest request, const Proposal &proposal,
                             const GrantSet &authority) override;
    RunOp<Condensate> condense(StepRequest request, Execution execution) override;
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override;
    // One condensate per item when the step's tools returned lists of str (condense made them).
    std::vector<Condensate> hand_on(Condensate committed) override;
    RunOp<std::string> route(std::vector<std::string> labels, std::span<const Condensate> inputs,
                             RunId run, const ReasonerRef &router, NodeId node) override;
    RunOp<Evidence> verdict(std::span<const Condensate> outputs, RunId run,
                            const CheckerRef &verifier, NodeId node,
                            std::uint32_t attempt) override;
    RunOp<Evidence> judge(std::span<const Condensate> outputs, RunId run,
                          const CheckerRef &condition, NodeId node, std::uint32_t turn,
                          std::uint32_t max) override;
    RunOp<Evidence> vote(std::vector<Digest> digests, RunId run, NodeId node, std::uint8_t n,
                         std::uint8_t k, std::uint8_t agreed) override;
    RunOp<Evidence> accept(std::span<const Condensate> outputs, RunId run, const CheckerRef &accept,
                           NodeId node, NodeId branch) override;
    RunOp<Evidence> approve(Duration timeout, std::span<const Condensate> inputs, RunId run,
                            const PolicyRef &policy, const GrantSet &grants, NodeId node) override;
    // The decisions again, told the try they are made in and charging what a router or a
    // judge reported spending on a model.
    RunOp<std::string> route_in(Deciding &deciding, std::vector<std::string> labels,
                                std::span<const Condensate> inputs, RunId run,
                                const ReasonerRef &router, NodeId node) override;
    RunOp<Evidence> verdict_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                               const CheckerRef &verifier, NodeId node,
                               std::uint32_t attempt) override;
    RunOp<Evidence> judge_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                             const CheckerRef &condition, NodeId node, std::uint32_t turn,
                             std::uint32_t max) override;
    RunOp<Evidence> accept_in(Deciding &deciding, std::span<const Condensate> outputs, RunId run,
                              const CheckerRef &accept, NodeId node, NodeId branch) override;

    // What a step's evidence row shows of the proposal `evidence` is bound to, when a served
    // reasoner made it: {"reasoner", "answer" (or None), "calls" [{"name", "arguments"}]};
    // None otherwise. Null with the Python error set. Needs the GIL.
    Ref shown(const Evidence &evidence);

    // Ends the idle child interpreters (each counted as retired); nothing when none was ever
    // started. Call it once the run's root has finished and before the run time is destroyed,
    // without the GIL. Never fails.
    void close_interpreters();

    // Shows what the run's child interpreters write to their standard error in `output`, line
    // by line, marked with the tool of each call. Call it before the run starts.
    void show_output(std::shared_ptr<sandbox::ToolOutput> output);

    // Traces the run's tool calls and model turns through `trace`, each under its step's span; a
    // host tool runs with its call's span current. Call it before the run starts.
    void trace_with(std::shared_ptr<PyTrace> trace) { trace_ = std::move(trace); }

    // The child interpreters' statistics, or nothing when the run started none.
    std::optional<InterpreterStats> interpreter_stats() const;

    // The public half of the run's signing key, and its id.
    const PublicKey &public_key() const { return signer_.public_key(); }
    const SigningKeyId &key_id() const { return signer_.id(); }
    // A signature of `payload` with that key.
    qm::Signature sign(std::span<const std::uint8_t> payload) const {
        return signer_.sign_bytes(payload);
    }

    // Called with each condensate a step made and the output text it was made from, before the
    // condensate is handed on; its error fails the step. Set before the run starts.
    using OutputKeeper =
        std::function<expected<void, std::string>(const Condensate &, std::string_view)>;
    void keep_outputs(OutputKeeper keeper) { keep_output_ = std::move(keeper); }
    // Called with each proposal a served reasoner made, its step and node, and the values of
    // the dispatcher's secrets (to be masked wherever it is kept), before the proposal is
    // checked against the step's grants; its error fails the step. A proposal refused before
    // that (a tool the step does not name, an argument a grant template cannot be filled from,
    // an answer that cannot be read, a turn over the step's budget) is kept too, with the
    // reason as the last argument (empty for one not refused). Set before the run starts.
    using ProposalKeeper = std::function<expected<void, std::string>(
        const StepId &, NodeId, const Proposal &, std::span<const std::string>, std::string_view)>;
    void keep_proposals(ProposalKeeper keeper) { keep_proposal_ = std::move(keeper); }

    // A policy the run's gates ask: its name, registered version (and its major number, the
    // version its evidence names) and the keys of the people who may approve it.
    struct GatePolicy {
        std::string name;
        std::string version;
        std::uint32_t major = 0;
        std::map<std::string, PublicKey, std::less<>> approvers;
    };
    // The policy each gate of the run asks, by the reference's text ("name@req"). A gate whose
    // policy is not here fails. Set before the run starts.
    void set_policies(std::map<std::string, GatePolicy> policies) {
        policies_ = std::move(policies);
    }
    // Where a gate's request waits when nobody in this process answers it: the run's store,
    // where a decision already written answers the gate first. None: such a gate is refused.
    // Set before the run starts.
    void park_in(std::shared_ptr<LedgerStore> store) { parking_ = std::move(store); }

    // The price of each reasoner the run's steps name, by the reference's text ("name@req"):
    // what a tool's reported model spend is priced at. Set before the run starts.
    void set_prices(std::map<std::string, Pricing> prices) { prices_ = std::move(prices); }

    // Looks up, on the thread that starts the run (which holds the GIL anyway), what its steps
    // would otherwise look up on the run's threads at their first use, each a hold of the GIL
    // there: the function of each of `tools` that is handed to the dispatcher's pool, what a
    // step's own call of each of them asks for (a process tool's too), and whether each of
    // `checkers` is served, and which of `reasoners` the dispatcher serves. What cannot be read
    // here is looked up at first use, as before. Needs the GIL; leaves no Python error set.
    void look_up_early(const std::set<std::string> &tools, const std::set<std::string> &checkers,
                       const std::set<std::string> &reasoners = {});

    // The roots of the site the run's child interpreters start from, as the refusal of writes
    // where they read checked them (`read_site_roots`); the first child call completes them
    // rather than reading the site again. Set before the run starts.
    void start_children_from(InterpreterSite roots) { site_roots_ = std::move(roots); }

    class SignatureCache; // what each tool function's signature binds (runner.cpp)
    // What a step's own call of a kept host tool is proposed from: the parameter its input is
    // bound to and its grant templates and declared atoms, read with its function, so that the
    // proposal of its later calls takes no GIL (runner.cpp).
    struct ToolReading;

private:
    // The result text and attestation of one tool call, or the message it failed with.
    struct CallDone {
        std::string text;
        Isolation isolation;
        std::optional<Usage> usage; // what the tool reported spending
        // The texts the tool returned as a list of str, which `text` joins; none for any
        // other result.
        std::optional<std::vector<std::string>> items;
    };
    using CallResult = expected<CallDone, std::string>;
    // Waits for a host call `start_host_call` started (with the GIL, as the tool was looked
    // up), which fires `settled` as it ends.
    boost::asio::awaitable<CallResult> host_call(std::shared_ptr<HostCall> call,
                                                 CancelToken settled);
    // What a served reasoner's request is made of, gathered without the GIL.
    struct RequestParts;
    // The request a served reasoner is called with: a new one each time, so that what a
    // reasoner does to its request reaches nothing else. Null with the error set. Needs the GIL.
    Ref reasoner_request(const RequestParts &parts);
    // Waits for a host call handed to a pool thread of the dispatcher, which fires `settled` as
    // it ends, in place for `spin` first.
    boost::asio::awaitable<CallResult> queued_host_call(std::shared_ptr<QueuedCall> call,
                                                        CancelToken settled,
                                                        std::chrono::microseconds spin);
    // Whether the dispatcher was found not to serve the checker `checker` in this run.
    bool unserved_checker(const std::string &checker);
    // The function the run keeps for the host tool `tool`, or null before its first call.
    KeptFunction kept_host_tool(const std::string &tool);
    // Keeps the function of the host tool `tool` (`object`, what the dispatcher's `tool` gave)
    // for the run's later calls, and what a step's own call of it asks for (`ToolReading`);
    // null with the error set. Needs the GIL.
    KeptFunction keep_host_tool(const std::string &tool, PyObject *object);
    // Keeps what a step's own call of the process tool `tool` (`object`) asks for, so that its
    // proposals need no GIL; nothing is kept when it cannot be read (its proposals then read it
    // as before, and fail as they did). Needs the GIL; leaves no Python error set.
    void keep_reading(const std::string &tool, PyObject *object);
    // The reading kept for `tool`, or null before its first call.
    std::shared_ptr<const ToolReading> kept_reading(const std::string &tool);
    // The proposal of a step whose reasoner `reasoner` serves: its answer or calls, the
    // templates filled from the calls' arguments, its spend added to `request.spent`.
    RunOp<Proposal> propose_served(StepRequest request, KeptFunction reasoner);
    // The function the dispatcher serves as the reasoner `name` (null when it serves none, or
    // has no `reasoner`), asked once per run and name; the text of what failed while asking.
    // Needs the GIL.
    expected<KeptFunction, std::string> served_reasoner(const std::string &name);
    // The tokens a router's or judge's call reported, priced at `reasoner` (or tokens alone
    // without one), added to `spent`; the message when pricing failed.
    expected<void, std::string> add_usage(CostRecord &spent, const Usage &usage,
                                          const ReasonerRef *reasoner) const;
    // The dollars of `usage` at the price of `reasoner` (0 where it has none).
    expected<Decimal, std::string> price_of(const ReasonerRef &reasoner, const Usage &usage) const;
    // The signed evidence of the checker the dispatcher serves as `checker` on the first of
    // `outputs` (an empty text when there is none), judged as a step's check is, with a proposal
    // naming the decision `kind` and the node; nothing when the dispatcher serves no such
    // checker.
    boost::asio::awaitable<expected<std::optional<Evidence>, RunError>>
    decide(std::string_view kind, std::string checker, std::span<const Condensate> outputs,
           NodeId node, Deciding *deciding);
    // The evidence of `checker` on `proposal` and `condensate`, and what its judge reported
    // spending. A Python judge runs as a call the dispatcher starts (`judge(name, item)`), which
    // the engine gives up on, setting its `stopped`, when the node is cancelled meanwhile; a
    // dispatcher without `judge` has it called on this thread. `proposal` and `condensate` live
    // in the caller's frame until this returns.
    struct Judged {
        Evidence evidence;
        Usage usage;
    };
    boost::asio::awaitable<expected<Judged, RunError>>
    run_judge(const Checker &checker, const Proposal &proposal, const Condensate &condensate,
              const Attempt *attempt, NodeId node);
    // `authority` is this call's own part of what the step was granted, `cover` what the step
    // may use (its capabilities open nothing beyond); `version` is the tool's manifest's, `code`
    // where the tool's code lives.
    boost::asio::awaitable<CallResult>
    child_call(std::string tool, std::string version, CallRequest request,
               std::vector<std::string> code, InterpreterSite site, GrantSet authority,
               GrantSet cover, StepId step, std::map<std::string, std::string> secrets);

    // Keeps a gate's request, which nobody in this process answers, in the run's store;
    // answers the run's signed evidence that binds it (parked_request_digest).
    expected<Evidence, RunError> park_gate(const ApprovalRecord &record,
                                           const std::vector<std::string> &texts,
                                           const GatePolicy &policy, Duration timeout, NodeId node);

    MockRunner mock_;
    LocalKey signer_;
    OutputKeeper keep_output_;
    ProposalKeeper keep_proposal_;
    std::shared_ptr<LedgerStore> parking_;
    SharedRef dispatcher_;
    NamedMutex<std::unordered_map<Digest, std::string>> output_texts_;
    NamedMutex<std::unordered_map<StepId, Proposal>> step_proposals_;
    // The items of an output whose tools returned lists, by the output's digest (execute), and
    // the condensates made of them, by the same digest (condense, read by hand_on).
    NamedMutex<std::unordered_map<Digest, std::vector<std::string>>> output_items_;
    NamedMutex<std::unordered_map<Digest, std::vector<Condensate>>> handed_on_;
    InterpreterPool worker_pool_;
    std::optional<InterpreterSite> site_roots_; // see start_children_from
    // The idle threads of the dispatcher's own pool, host calls are handed to; null when its
    // calls go through `begin`.
    std::shared_ptr<ToolThreads> host_threads_;
    std::shared_ptr<ToolThreads> reasoner_threads_; // where its reasoners' calls may be handed
    std::shared_ptr<PyTrace> trace_;                // null when the run is not traced
    // The span of a call of `tool` by `step` (of a child's call with `traceparent`, which
    // receives its context; of a call handed to a pool thread with `fn`, which becomes the tool
    // run with the span current), and of a model turn; only when traced.
    TracedSpan traced_call(const StepId &step, const std::string &tool, std::string *traceparent,
                           KeptFunction *fn);
    TracedSpan traced_turn(const StepId &step, const std::string &reasoner, std::uint32_t turn);
    // The functions of the host tools handed to them, each looked up once per run, by name, and
    // the checkers steps name that the dispatcher does not serve.
    std::mutex host_tools_lock_;
    std::map<std::string, KeptFunction> host_tools_;
    std::map<std::string, std::shared_ptr<const ToolReading>> readings_;
    std::set<std::string> unserved_checkers_;
    SignatureCache *signatures_; // the process's, under the GIL
    std::map<std::string, Pricing> prices_;
    std::map<std::string, GatePolicy> policies_;
    TurnHistory histories_;
    // The proposals served reasoners made that a served checker judged, by the digest its
    // evidence is bound to.
    NamedMutex<std::unordered_map<Digest, Proposal>> reasoned_;
    // The reasoners the dispatcher serves, by name, as first asked (null: none served). Held
    // as `KeptFunction`s, so that a call handed to a pool thread holds its reasoner without the
    // GIL (a shared count, not the object's own); released under the GIL by the last holder.
    std::mutex reasoners_lock_;
    std::map<std::string, KeptFunction> reasoners_;
    // Each tool as a reasoner's request describes it ({"name", "description", "input_schema"}),
    // made once a run; each request gets a copy. Under the GIL.
    std::map<std::string, SharedRef> tool_specs_;
    SharedRef tool_spec_function_; // `quillmarsh._reasoning.tool_spec`, under the GIL
    SharedRef logger_;             // the "quillmarsh" logger, under the GIL
};

} // namespace qm::py
