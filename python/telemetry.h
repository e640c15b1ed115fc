// python/telemetry.h: a run traced as OpenTelemetry spans through the hooks the package's
// `quillmarsh.telemetry.instrument` installs: the run, its nodes, steps, tool calls and model
// turns.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/evidence.h"
#include "python/interpreter.h"
#include "python/py.h"
#include "runtime/trace.h"

namespace qm {
class Runner;
struct CompiledFlow;
} // namespace qm

namespace qm::py {

// The spans of one run, made by the installed hooks on the threads where their starts and ends
// happen; parents are passed explicitly, never taken from the calling thread. Every hook takes
// the GIL for its call; a hook that fails is left out, and the run goes on. Safe from any thread.
class PyTrace final : public RunTrace {
public:
    // With the GIL held, on the thread that starts the run: the trace of a run of `compiled`,
    // whose span nests under that thread's current span; null when no hooks are installed (or,
    // with the Python error cleared, when they could not be asked).
    static std::shared_ptr<PyTrace> for_run(const CompiledFlow &compiled);
    // With the GIL held: whether runs started now are traced (their hooks run the user's code:
    // a span processor, an exporter).
    static bool installed();

    PyTrace(SharedRef hooks, SharedRef parent, const CompiledFlow &compiled);

    Span run_started(const RunId &run) override;
    void run_ended(Span span, const RunError *failure, const Allowance &spent) override;
    Span node_started(Span parent, const Flow &flow, NodeId node, const StepId &id) override;
    void node_ended(Span span, const RunError *failure, bool unwound) override;
    Span step_started(Span parent, const Flow &flow, NodeId node, const StepId &step,
                      const GrantSet &permitted) override;
    void step_ended(Span span, const StepId &step, std::string_view outcome, const CostRecord &cost,
                    const RunError *failure) override;

    // The checker's verdict on `step`, shown on the step's span when it ends.
    void checked(const StepId &step, Verdict::Kind verdict);

    // A call of `tool` by `step` began, in a child interpreter when `child`; its span nests under
    // the step's. `traceparent` receives the W3C form of the span's context (empty when the span
    // could not be made), which a child is handed as `TRACEPARENT`.
    // With `fn` and `wrapped`, `wrapped` receives `fn` made to run with the span current (for
    // a pool thread); left empty when it could not be made.
    Span call_started(const StepId &step, std::string_view tool, bool child,
                      std::string *traceparent, PyObject *fn = nullptr,
                      SharedRef *wrapped = nullptr);
    // The call ended; `error` is why it failed.
    void call_ended(Span span, const std::string *error);
    // A model turn of `step`'s reasoner `reasoner` began.
    Span turn_started(const StepId &step, std::string_view reasoner, std::uint32_t turn);
    // The turn ended, having used `tokens_in` and `tokens_out`; `error` is why it failed.
    void turn_ended(Span span, std::uint64_t tokens_in, std::uint64_t tokens_out,
                    const std::string *error);

    // With the GIL held: makes `span` the calling thread's current span, so that what runs here
    // (and what a call started here copies the context of) nests under it; the token to `leave`
    // with, or null.
    Ref enter(Span span);
    // With the GIL held: restores what `enter` replaced.
    void leave(PyObject *token);

private:
    // An attribute's value: a text, a whole number, a float, a truth value or a list of texts.
    using Value = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>>;
    using Attrs = std::vector<std::pair<std::string_view, Value>>;
    // Asks the hooks to start a span under `parent` (or the run's parent context); 0 on failure.
    // With `traceparent`, the span's W3C context is read into it, and with `fn`, `wrapped`
    // receives it run with the span current, in the same hold of the GIL.
    Span start(Span parent, std::string name, const Attrs &attrs,
               std::string *traceparent = nullptr, PyObject *fn = nullptr,
               SharedRef *wrapped = nullptr);
    // With the GIL held: the W3C form of `span`'s context into `out`; false with the error set.
    bool read_traceparent(PyObject *span, std::string &out);
    // Asks the hooks to end `span` with `attrs` and, when failed, its class and masked message.
    void end(Span span, const Attrs &attrs, std::string_view failure, std::string_view message);
    SharedRef take(Span span);
    // Adds the name and digest of `flow` when it is a sub-flow (the run's span names its own).
    void name_flow(const Flow &flow, Attrs &attrs) const;
    // The span of the live step `step`; 0 when none.
    Span step_span(const StepId &step);

    SharedRef hooks_;
    SharedRef parent_; // the context the run's span nests under
    std::map<const Flow *, std::pair<std::string, std::string>> flows_; // name and digest
    const Flow *root_flow_ = nullptr;
    std::atomic<Span> next_{1};
    std::mutex lock_;
    std::unordered_map<Span, SharedRef> open_;           // guarded by lock_
    std::unordered_map<StepId, Span> steps_;             // guarded by lock_
    std::unordered_map<StepId, Verdict::Kind> verdicts_; // guarded by lock_
};

// A tool call's or a model turn's span, ended once: by `call_ended`/`turn_ended`, or as stopped
// when its holder is dropped first (a coroutine abandoned midway).
class TracedSpan {
public:
    TracedSpan() = default;
    TracedSpan(PyTrace *trace, RunTrace::Span span, bool turn)
        : trace_(trace), span_(span), turn_(turn) {}
    TracedSpan(const TracedSpan &) = delete;
    TracedSpan &operator=(const TracedSpan &) = delete;
    TracedSpan(TracedSpan &&other) noexcept
        : trace_(std::exchange(other.trace_, nullptr)), span_(std::exchange(other.span_, 0)),
          turn_(other.turn_) {}
    TracedSpan &operator=(TracedSpan &&other) noexcept {
        std::swap(trace_, other.trace_);
        std::swap(span_, other.span_);
        std::swap(turn_, other.turn_);
        return *this;
    }
    ~TracedSpan();

    RunTrace::Span span() const { return span_; }
    void call_ended(const std::string *error);
    void turn_ended(std::uint64_t tokens_in, std::uint64_t tokens_out, const std::string *error);

private:
    PyTrace *trace_ = nullptr;
    RunTrace::Span span_ = 0;
    bool turn_ = false;
};

// `runner`, telling `trace` each verdict its checks give.
std::shared_ptr<Runner> traced_runner(std::shared_ptr<Runner> runner,
                                      std::shared_ptr<PyTrace> trace);

// `_trace_hooks(hooks)`: installs the hooks every later run is traced through (None: none).
extern PyMethodDef TRACE_HOOKS_DEF;

} // namespace qm::py
