// runtime/mock.cpp: the scripted runner's operations, its pauses and its gauges.
#include "runtime/mock.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/debug.h"
#include "runtime/timer.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
// Clock ticks must be nanoseconds, so the nanosecond count built in `deadline_of` can become a
// `Clock::duration` without scaling.
static_assert(std::is_same_v<Clock::period, std::nano>, "pauses are counted in nanoseconds");

// The moment `pause` from now, or none when it lies beyond what the clock can represent.
std::optional<Clock::time_point> deadline_of(const Duration &pause) {
    const auto now = Clock::now();
    // The nanoseconds left before the clock's last time point, and the nanoseconds wanted. Both
    // are in unsigned 128 bits because `secs` times one billion can overflow 64 bits. For example,
    // {secs: 2, nanos: 500} wants 2000000500.
    const auto room = static_cast<unsigned __int128>((Clock::time_point::max() - now).count());
    const auto wanted =
        static_cast<unsigned __int128>(pause.secs) * Duration::NANOS_PER_SEC + pause.nanos;
    // When the pause would pass the clock's maximum there is no deadline. Otherwise `wanted` is at
    // most `room`, so the cast to `rep` and the addition stay in range.
    if (wanted > room)
        return std::nullopt;
    return now + Clock::duration(static_cast<Clock::rep>(wanted));
}

// Sleeps for `pause`; a pause beyond the clock's range never ends. Dropping the caller's frame
// (or cancelling it) abandons the wait.
boost::asio::awaitable<void> pause(Duration length) {
    // A pause too long for the clock reaches `sleep_until` with no deadline, the same wait `hang`
    // makes.
    co_await sleep_until(deadline_of(length));
}

boost::asio::awaitable<void> hang() {
    co_await sleep_until(std::nullopt);
}

// Defers a resumption onto the coroutine's own executor, so the coroutine suspends once and other
// ready work runs before it continues.
boost::asio::awaitable<void> yield_once() {
    co_await boost::asio::defer(co_await boost::asio::this_coro::executor,
                                boost::asio::use_awaitable);
}

// A zero `delay` means no pause at all.
bool is_zero(const Duration &d) {
    return d.secs == 0 && d.nanos == 0;
}

// Raw digests in list order. `bind_inputs` sorts and deduplicates them afterwards.
std::vector<Digest> raw_digests(std::span<const Condensate> condensates) {
    std::vector<Digest> out;
    out.reserve(condensates.size());
    for (const auto &c : condensates)
        out.push_back(c.raw);
    return out;
}

std::string duration_debug(const Duration &d) {
    return DebugStruct("Duration")
        .field("secs", debug(d.secs))
        .field("nanos", debug(d.nanos))
        .finish();
}

std::string node_set_debug(const std::set<NodeId> &nodes) {
    return debug_list(nodes, [](NodeId id) { return node_id_debug(id); });
}

} // namespace

Gauge::Call Gauge::start() {
    total_.fetch_add(1, std::memory_order_relaxed);
    // `live` after the increment, counting this call. `Call` keeps it for the rate-limit test in
    // `propose`.
    const std::uint64_t live = live_.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::uint64_t peak = peak_.load(std::memory_order_relaxed);
    // On failure `compare_exchange_weak` reloads `peak`, and the loop stops once `peak` is at
    // least `live`. With peak 3 and concurrent calls reaching 4 and 5, `peak` ends at 5 whichever
    // stores first.
    while (peak < live && !peak_.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return Call(*this, live);
}

// Each counter is loaded separately, so a reading taken while calls run may mix counts from
// slightly different moments.
Gauge::Reading Gauge::read() const {
    return Reading{live_.load(), peak_.load(), total_.load()};
}

std::string debug(const Gauge::Reading &gauge) {
    return DebugStruct("Gauge")
        .field("live", debug(gauge.live))
        .field("peak", debug(gauge.peak))
        .field("total", debug(gauge.total))
        .finish();
}

Evidence bind_inputs(Verdict verdict, CheckerId checker, std::vector<Digest> inputs,
                     EvidenceKind kind) {
    // Sorting and removing duplicates makes the evidence independent of input order and
    // repetition: {b, a, b} binds as {a, b}.
    std::sort(inputs.begin(), inputs.end());
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
    Evidence evidence;
    evidence.verdict = std::move(verdict);
    evidence.checker = std::move(checker);
    evidence.inputs = std::move(inputs);
    // Mock evidence is never signed and always names the same key.
    evidence.signature = Signature::unsigned_signature();
    evidence.key = SigningKeyId{"mock-key"};
    evidence.kind = std::move(kind);
    return evidence;
}

// `script_` is declared before `verdicts_`, so it is built first and its verdicts can be moved
// into the lock. Clearing afterwards leaves the moved-from deque definitely empty.
MockRunner::MockRunner(MockScript script)
    : script_(std::move(script)), verdicts_(VERDICT_LOCK, std::move(script_.verdicts)) {
    script_.verdicts.clear();
}

Verdict MockRunner::pop_verdict() {
    // The lock is held until `queue` goes out of scope, covering both the read and the pop.
    auto queue = verdicts_.lock();
    if (queue->empty())
        return Verdict::pass();
    Verdict front = std::move(queue->front());
    queue->pop_front();
    return front;
}

RunOp<Proposal> MockRunner::propose(StepRequest request) {
    Gauge::Call call = proposals_.start();
    // `live_at_start` includes this call. With a rate limit of 2, a third concurrent propose sees
    // 3 and is refused. Ending the call at once keeps the refused call out of `live`.
    if (script_.rate_limit && call.live_at_start() > *script_.rate_limit) {
        call.end();
        co_return unexpected(RunError(CoreError::ProviderError{
            "mock", fmt::format("429: more than {} concurrent requests", *script_.rate_limit), 1}));
    }
    // A zero delay still yields once, so a propose always suspends at least once.
    if (is_zero(script_.delay))
        co_await yield_once();
    else
        co_await pause(script_.delay);
    // The call stops counting as live before the proposal is built, so `live` and `peak` reflect
    // only calls that are waiting.
    call.end();

    Proposal proposal;
    proposal.origin.model = "mock";
    proposal.origin.prompt = Digest::of(std::string_view("mock prompt"));
    proposal.intent.kind = "mock.step";
    // The intent's payload is the node id, so proposals from different nodes differ.
    proposal.intent.payload = cbor::Value::integer(request.node);
    if (script_.asking)
        proposal.requests = *script_.asking;
    co_return proposal;
}

RunOp<Execution> MockRunner::execute(StepRequest request, const Proposal &, const GrantSet &) {
    // This call is never ended explicitly. The `Call` destructor uncounts it on every exit,
    // including the throw below and a hang abandoned by dropping the frame.
    Gauge::Call call = executions_.start();
    const NodeId node = request.node;
    // The checks run in this order: panic, then tool failure, then hang. A node in both `panic_at`
    // and `fail_tool` throws, and a hanging node skips the pauses below.
    if (script_.panic_at.contains(node))
        throw FatalError(fmt::format("mock runner panicked at node {}", node_id_text(node)));
    if (script_.fail_tool.contains(node))
        co_return unexpected(RunError(RunError::RunnerError{
            node, fmt::format("mock tool at node {} exited non-zero", node_id_text(node))}));
    if (script_.hang_at.contains(node))
        co_await hang();
    // A `slow_at` pause and the general `delay` add up.
    if (auto slow = script_.slow_at.find(node); slow != script_.slow_at.end())
        co_await pause(slow->second);
    if (!is_zero(script_.delay))
        co_await pause(script_.delay);

    // The journal digest is the digest of the step's digest bytes, so each step gets the same
    // journal digest on every run.
    const auto &step = request.step.digest().bytes();
    co_return Execution{
        script_.isolation,
        JournalRef{Digest::of(std::span<const std::uint8_t>(step.data(), step.size())), 64},
        script_.cost};
}

RunOp<Condensate> MockRunner::condense(StepRequest request, Execution execution) {
    Condensate condensate;
    condensate.schema = SchemaId{"mock.output", 1};
    condensate.payload = Payload::inline_value(cbor::Value::integer(request.node));
    // `raw` carries the journal digest forward; `check` binds its evidence to it.
    condensate.raw = execution.journal.digest;
    condensate.cap = request.definition().ctx.budget;
    condensate.lossy = false;
    condensate.slicer = SlicerId{"mock", 1};
    co_return condensate;
}

RunOp<Evidence> MockRunner::check(StepRequest request, const Condensate &condensate) {
    // A check fails only for nodes listed in `fail_check`; every other check passes.
    Verdict verdict =
        script_.fail_check.contains(request.node)
            ? Verdict::fail(fmt::format("mock check failed at node {}", node_id_text(request.node)))
            : Verdict::pass();
    co_return bind_inputs(std::move(verdict), CheckerId{"mock", 1}, {condensate.raw},
                          EvidenceKind::deterministic());
}

RunOp<std::string> MockRunner::route(std::vector<std::string> labels, std::span<const Condensate>,
                                     RunId, const ReasonerRef &, NodeId node) {
    // A scripted label is answered even when it is not among `labels`.
    if (script_.label)
        co_return *script_.label;
    // Without a scripted label, an empty label list is a runner error for the node.
    if (labels.empty())
        co_return unexpected(
            RunError(RunError::RunnerError{node, "a route with no labels at all"}));
    co_return std::move(labels.front());
}

RunOp<Evidence> MockRunner::verdict(std::span<const Condensate> outputs, RunId,
                                    const CheckerRef &verifier, NodeId, std::uint32_t) {
    // Each call consumes one queued verdict, whatever the attempt number; once the queue is empty
    // every call passes.
    co_return bind_inputs(pop_verdict(), CheckerId{verifier.name, 1}, raw_digests(outputs),
                          EvidenceKind::deterministic());
}

RunOp<Evidence> MockRunner::judge(std::span<const Condensate> outputs, RunId,
                                  const CheckerRef &condition, NodeId, std::uint32_t,
                                  std::uint32_t) {
    co_return bind_inputs(pop_verdict(), CheckerId{condition.name, 1}, raw_digests(outputs),
                          EvidenceKind::deterministic());
}

RunOp<Evidence> MockRunner::vote(std::vector<Digest> digests, RunId, NodeId, std::uint8_t n,
                                 std::uint8_t k, std::uint8_t agreed) {
    // A vote fails when fewer than k agreed: n=3, k=2, agreed=1 gives "1 of 3 agreed, needing 2".
    Verdict verdict = agreed < k
                          ? Verdict::fail(fmt::format("{} of {} agreed, needing {}", agreed, n, k))
                          : Verdict::pass();
    co_return bind_inputs(std::move(verdict), CheckerId{"quorum", 1}, std::move(digests),
                          EvidenceKind::quorum(n, k));
}

RunOp<Evidence> MockRunner::accept(std::span<const Condensate> outputs, RunId,
                                   const CheckerRef &accept, NodeId, NodeId branch) {
    // Refusal is keyed by the branch, not by the node running the race.
    Verdict verdict =
        script_.reject_branch.contains(branch)
            ? Verdict::fail(fmt::format("branch {} was not accepted", node_id_text(branch)))
            : Verdict::pass();
    co_return bind_inputs(std::move(verdict), CheckerId{accept.name, 1}, raw_digests(outputs),
                          EvidenceKind::deterministic());
}

RunOp<Evidence> MockRunner::approve(Duration, std::span<const Condensate> inputs, RunId,
                                    const PolicyRef &policy, const GrantSet &, NodeId node) {
    // A hanging gate waits before any denial is decided, so a node in both `hang_at` and `deny_at`
    // never answers.
    if (script_.hang_at.contains(node))
        co_await hang();
    Verdict verdict = script_.deny_at.contains(node)
                          ? Verdict::fail(fmt::format("gate {} was refused", node_id_text(node)))
                          : Verdict::pass();
    co_return bind_inputs(std::move(verdict), CheckerId{policy.name, 1}, raw_digests(inputs),
                          EvidenceKind::human(script_.approver.value_or("mock-approver")));
}

void MockRunner::fmt(std::string &sink) const {
    std::string verdicts;
    {
        // Read under the lock; a poisoned lock is fatal here as everywhere.
        auto queue = verdicts_.lock();
        // The queue is rendered inside this block, so the lock is released before the rest of the
        // script is formatted.
        verdicts = debug_list(*queue);
    }
    const auto &s = script_;
    sink += DebugStruct("MockRunner")
                .field("label", debug(s.label))
                .field("asking", debug(s.asking))
                .field("fail_check", node_set_debug(s.fail_check))
                .field("reject_branch", node_set_debug(s.reject_branch))
                .field("deny_at", node_set_debug(s.deny_at))
                .field("approver", debug(s.approver))
                .field("fail_tool", node_set_debug(s.fail_tool))
                .field("panic_at", node_set_debug(s.panic_at))
                .field("hang_at", node_set_debug(s.hang_at))
                .field("delay", duration_debug(s.delay))
                .field("slow_at", debug_list(s.slow_at,
                                             [](const auto &entry) {
                                                 return "(" + node_id_debug(entry.first) + ", " +
                                                        duration_debug(entry.second) + ")";
                                             }))
                .field("cost", debug(s.cost))
                .field("isolation", debug(s.isolation))
                .field("rate_limit", debug(s.rate_limit))
                .field("verdicts", DebugStruct("NamedMutex")
                                       .field("name", debug(VERDICT_LOCK))
                                       .field("data", verdicts)
                                       .finish())
                .field("executions", debug(executions_.read()))
                .field("proposals", debug(proposals_.read()))
                .finish();
}

std::string debug(const Execution &execution) {
    return DebugStruct("Execution")
        .field("isolation", debug(execution.isolation))
        .field("journal", debug(execution.journal))
        .field("cost", debug(execution.cost))
        .finish();
}

std::string debug(const Runner &runner) {
    std::string out;
    runner.fmt(out);
    return out;
}

} // namespace qm
