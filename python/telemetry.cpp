// python/telemetry.cpp: the spans of a traced run, made through the installed Python hooks.
#include "python/telemetry.h"

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "compile/plan.h"
#include "core/mask.h"
#include "runtime/forwarding_runner.h"
#include "runtime/run_error.h"
#include "runtime/runner.h"

namespace qm::py {
namespace {

// The installed hooks: set and read with the GIL held; a strong reference, never dropped at exit.
PyObject *installed_hooks = nullptr;

// Wall-clock nanoseconds since the epoch. `start` and `end` hand this to the hooks as the span's
// time, through the "K" (unsigned long long) format.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A new reference to None, which `end` passes as the failure class and message of a span that did
// not fail.
Ref none() {
    return Ref::borrow(Py_None);
}

// `value` as a Python object; null with the error set.
Ref value_object(
    const std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>> &value) {
    // Picks the Python type by the variant's alternative. Strings go through `str`, integers
    // become int, doubles become float and bools take the shared True/False. A list of strings
    // becomes a tuple of str.
    return std::visit(
        [](const auto &v) -> Ref {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return str(v);
            else if constexpr (std::is_same_v<V, std::int64_t>)
                return Ref::steal(PyLong_FromLongLong(v));
            else if constexpr (std::is_same_v<V, double>)
                return Ref::steal(PyFloat_FromDouble(v));
            else if constexpr (std::is_same_v<V, bool>)
                return Ref::borrow(v ? Py_True : Py_False);
            else {
                // If PyTuple_New fails, the `tuple &&` test skips the loop and the null is
                // returned with the error set. PyTuple_SetItem steals the item's reference, hence
                // `release`. When an item fails, the partly filled tuple is dropped by its Ref.
                Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(v.size())));
                for (std::size_t i = 0; tuple && i < v.size(); ++i) {
                    Ref text = str(v[i]);
                    if (!text)
                        return Ref();
                    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), text.release());
                }
                return tuple;
            }
        },
        value);
}

// A dict of `attrs`; null with the error set.
template <class Attrs> Ref attribute_dict(const Attrs &attrs) {
    // The key is copied into a std::string because PyDict_SetItemString needs a terminated C
    // string. The first value or insert that fails drops the dict and gives null.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict)
        return dict;
    for (const auto &[key, value] : attrs) {
        const std::string name(key);
        Ref object = value_object(value);
        if (!object || PyDict_SetItemString(dict.get(), name.c_str(), object.get()) < 0)
            return Ref();
    }
    return dict;
}

// The atoms of `grants` in text form.
std::vector<std::string> atom_texts(const GrantSet &grants) {
    // Each atom's text with secrets masked, in the set's order of iteration.
    std::vector<std::string> texts;
    for (const GrantAtom &atom : grants)
        texts.push_back(mask_secrets(atom.text()));
    return texts;
}

// Clamps to INT64_MAX so a huge unsigned count stays non-negative as a signed attribute: 2^64-1
// becomes 9223372036854775807.
std::int64_t whole(std::uint64_t n) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
}

// Decimal dollars as a float.
double dollars(const Decimal &usd) {
    // Goes through the decimal's text form. A text std::stod rejects (std::invalid_argument or
    // std::out_of_range) gives 0.0 rather than failing the span.
    try {
        return std::stod(usd.to_string());
    } catch (const std::exception &) {
        return 0.0;
    }
}

// Passes every call on to the inner runner except `check`. The verdict `check` yields is noted in
// the trace, so the step's span can carry it when the step ends.
class TracedRunner final : public ForwardingRunner {
public:
    TracedRunner(std::shared_ptr<Runner> inner, std::shared_ptr<PyTrace> trace)
        : ForwardingRunner(std::move(inner)), trace_(std::move(trace)) {}

    void fmt(std::string &sink) const override { inner().fmt(sink); }
    RunOp<Evidence> check(StepRequest request, const Condensate &condensate) override {
        return checked(inner().check(request, condensate), request.step);
    }

private:
    // A member coroutine: it awaits the inner check, then uses `this`, so the runner must outlive
    // the awaited op. Only evidence that holds a value is recorded; an error passes through
    // unrecorded.
    RunOp<Evidence> checked(RunOp<Evidence> check, StepId step) {
        auto evidence = co_await std::move(check);
        if (evidence)
            trace_->checked(step, evidence->verdict.kind);
        co_return evidence;
    }

    std::shared_ptr<PyTrace> trace_;
};

// Sets the new hooks (None clears them) before dropping the old ones. Any finalizer the decref
// runs, even one that calls `_trace_hooks` again, then sees the new value. Called from Python, so
// the GIL is held.
PyObject *trace_hooks(PyObject *, PyObject *hooks) {
    PyObject *old = installed_hooks;
    installed_hooks = nullptr;
    if (hooks != Py_None) {
        Py_INCREF(hooks);
        installed_hooks = hooks;
    }
    Py_XDECREF(old);
    Py_RETURN_NONE;
}

} // namespace

PyMethodDef TRACE_HOOKS_DEF{"_trace_hooks", trace_hooks, METH_O,
                            "Installs the hooks every later run is traced through (None: none)."};

// True once hooks are set; runs started while this is false get no trace from `for_run`.
bool PyTrace::installed() {
    return installed_hooks != nullptr;
}

// Null when no hooks are installed or when `hooks.current()` raises; that error is cleared so the
// run goes on untraced. The `current` result is kept as the parent of spans that have no open
// parent of their own. Calls Python, so the GIL is needed.
std::shared_ptr<PyTrace> PyTrace::for_run(const CompiledFlow &compiled) {
    if (!installed_hooks)
        return nullptr;
    Ref parent = Ref::steal(PyObject_CallMethod(installed_hooks, "current", nullptr));
    if (!parent) {
        PyErr_Clear();
        return nullptr;
    }
    return std::make_shared<PyTrace>(SharedRef::borrow(installed_hooks),
                                     SharedRef::borrow(parent.get()), compiled);
}

// Walks the flow and every sub-flow it calls, depth first, keyed by each flow's address. The
// `seen` set visits a callee reached twice, or calling itself, only once. Each flow maps to its
// masked name and its plan digest, which `run_started` and `name_flow` attach to spans.
PyTrace::PyTrace(SharedRef hooks, SharedRef parent, const CompiledFlow &compiled)
    : hooks_(std::move(hooks)), parent_(std::move(parent)) {
    // The name and digest of the flow and of every sub-flow it calls, by the flow the executor
    // hands its nodes with.
    root_flow_ = &compiled.flow;
    std::vector<const CompiledFlow *> left{&compiled};
    std::set<const CompiledFlow *> seen{&compiled};
    while (!left.empty()) {
        const CompiledFlow *at = left.back();
        left.pop_back();
        flows_.emplace(&at->flow,
                       std::pair{mask_secrets(at->flow.name), to_string(at->plan.digest)});
        for (const auto &[node, sub] : at->plan.subs)
            if (sub.callee && seen.insert(sub.callee.get()).second)
                left.push_back(sub.callee.get());
    }
}

// Returns 0 when no span was made (no GIL, a hook error, or None from the hook); `end` ignores 0.
// The ids come from an atomic counter. `lock_` guards only the map, never a Python call, and `end`
// takes it before the GIL, so the two orders never wait on each other.
RunTrace::Span PyTrace::start(Span parent, std::string name, const Attrs &attrs,
                              std::string *traceparent, PyObject *fn, SharedRef *wrapped) {
    const std::uint64_t at = now_ns();
    const Span id = next_.fetch_add(1, std::memory_order_relaxed);
    SharedRef made;
    {
        GilSection gil;
        if (!gil)
            return 0;
        PyObject *under = parent_.get();
        SharedRef *parent_span = nullptr;
        // A parent of 0, or one no longer open, falls back to the `current` span captured by
        // `for_run`.
        std::unique_lock hold(lock_);
        if (parent != 0) {
            auto found = open_.find(parent);
            if (found != open_.end())
                parent_span = &found->second;
        }
        // The parent lives until its children have ended: its reference is taken before the
        // lock is let go.
        Ref parent_ref = Ref::borrow(parent_span ? parent_span->get() : under);
        hold.unlock();
        Ref dict = attribute_dict(attrs);
        Ref text = dict ? str(mask_secrets(name)) : Ref();
        Ref span = text ? Ref::steal(PyObject_CallMethod(hooks_.get(), "start", "OOOK",
                                                         parent_ref.get(), text.get(), dict.get(),
                                                         static_cast<unsigned long long>(at)))
                        : Ref();
        // A hook that gives None is treated as declining the span: no id is recorded.
        if (!span || span.get() == Py_None) {
            PyErr_Clear();
            return 0;
        }
        // A span whose traceparent cannot be read is still made; `read_traceparent` has left the
        // string empty.
        if (traceparent && !read_traceparent(span.get(), *traceparent))
            PyErr_Clear();
        // Only when both are given: asks the hooks to wrap `fn` in the span. On failure `*wrapped`
        // is left untouched and the error cleared.
        if (fn && wrapped) {
            Ref made_fn =
                Ref::steal(PyObject_CallMethod(hooks_.get(), "wrap", "OO", span.get(), fn));
            if (made_fn)
                *wrapped = SharedRef::borrow(made_fn.get());
            else
                PyErr_Clear();
        }
        made = SharedRef::borrow(span.get());
    }
    // The span is recorded only after the GIL section, so `take` and `enter` find it from here on.
    std::lock_guard hold(lock_);
    open_.emplace(id, std::move(made));
    return id;
}

// Removes the span as it is taken, so a second `end` of the same id finds nothing and does
// nothing.
SharedRef PyTrace::take(Span span) {
    std::lock_guard hold(lock_);
    auto found = open_.find(span);
    if (found == open_.end())
        return SharedRef();
    SharedRef taken = std::move(found->second);
    open_.erase(found);
    return taken;
}

// The end time is read before waiting for the GIL, so a wait for the GIL does not push the
// recorded end later. An empty `failure` passes None as class and message; otherwise the message
// is masked. Hook errors are cleared.
void PyTrace::end(Span span, const Attrs &attrs, std::string_view failure,
                  std::string_view message) {
    if (span == 0)
        return;
    const std::uint64_t at = now_ns();
    SharedRef taken = take(span);
    GilSection gil;
    if (!gil || !taken.get())
        return;
    Ref dict = attribute_dict(attrs);
    Ref klass = failure.empty() ? none() : str(failure);
    Ref text = failure.empty() ? none() : str(mask_secrets(message));
    Ref ended = dict && klass && text
                    ? Ref::steal(PyObject_CallMethod(hooks_.get(), "end", "OOOOK", taken.get(),
                                                     dict.get(), klass.get(), text.get(),
                                                     static_cast<unsigned long long>(at)))
                    : Ref();
    if (!ended)
        PyErr_Clear();
}

namespace {

// A value outside the three named kinds falls through to "inconclusive".
const char *verdict_text(Verdict::Kind kind) {
    switch (kind) {
    case Verdict::Kind::Pass:
        return "pass";
    case Verdict::Kind::Fail:
        return "fail";
    case Verdict::Kind::Inconclusive:
        return "inconclusive";
    }
    return "inconclusive";
}

} // namespace

// `out` is cleared first, so it is empty on every failure. A non-str result gives false with no
// error set; a failed call leaves its error for the caller to clear.
bool PyTrace::read_traceparent(PyObject *span, std::string &out) {
    out.clear();
    Ref text = Ref::steal(PyObject_CallMethod(hooks_.get(), "traceparent", "O", span));
    Py_ssize_t size = 0;
    const char *bytes =
        text && PyUnicode_Check(text.get()) ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (!bytes)
        return false;
    out.assign(bytes, static_cast<std::size_t>(size));
    return true;
}

// The root span, with parent 0, so it nests under the `current` span. `at` cannot throw, since the
// constructor always entered the root flow.
RunTrace::Span PyTrace::run_started(const RunId &run) {
    const auto &[name, digest] = flows_.at(root_flow_);
    return start(0, fmt::format("run {}", name),
                 {{"quillmarsh.run.id", to_string(run)},
                  {"quillmarsh.flow", name},
                  {"quillmarsh.flow.digest", digest}});
}

// Only the dimensions the allowance holds become attributes. The USD amount is divided by 1e6, so
// 2500000 reads as 2.5.
void PyTrace::run_ended(Span span, const RunError *failure, const Allowance &spent) {
    Attrs attrs{{"quillmarsh.outcome", std::string(failure ? "failure" : "success")}};
    if (const auto &tokens = spent[Dimension::Tokens])
        attrs.emplace_back("quillmarsh.spend.tokens", whole(*tokens));
    if (const auto &usd = spent[Dimension::Usd])
        attrs.emplace_back("quillmarsh.spend.usd", static_cast<double>(*usd) / 1e6);
    if (const auto &calls = spent[Dimension::Calls])
        attrs.emplace_back("quillmarsh.spend.calls", whole(*calls));
    if (const auto &wall = spent[Dimension::Wall])
        attrs.emplace_back("quillmarsh.spend.wall_ms", whole(*wall));
    if (failure)
        end(span, attrs, failure->class_text(), failure->message());
    else
        end(span, attrs, {}, {});
}

// A node id past the flow's nodes gets an empty kind. Node 3 of kind K is named "K #3".
RunTrace::Span PyTrace::node_started(Span parent, const Flow &flow, NodeId node, const StepId &id) {
    const std::string_view kind = node < flow.nodes.size() ? flow.nodes[node].kind.name() : "";
    Attrs attrs{{"quillmarsh.node.id", std::int64_t{node}},
                {"quillmarsh.node.kind", std::string(kind)},
                {"quillmarsh.step.id", to_string(id)}};
    name_flow(flow, attrs);
    return start(parent, fmt::format("{} #{}", kind, node), attrs);
}

// Spans of a sub-flow's nodes and steps carry that flow's name and digest; a flow missing from the
// map adds nothing.
void PyTrace::name_flow(const Flow &flow, Attrs &attrs) const {
    if (&flow == root_flow_)
        return; // the run's span names it
    if (auto found = flows_.find(&flow); found != flows_.end()) {
        attrs.emplace_back("quillmarsh.flow", found->second.first);
        attrs.emplace_back("quillmarsh.flow.digest", found->second.second);
    }
}

// A failure wins over `unwound`. An unwound node is reported as a failure of class "cancelled".
void PyTrace::node_ended(Span span, const RunError *failure, bool unwound) {
    if (failure)
        end(span, {{"quillmarsh.outcome", std::string("failure")}}, failure->class_text(),
            failure->message());
    else if (unwound)
        end(span, {{"quillmarsh.outcome", std::string("failure")}}, "cancelled",
            "the node was stopped before it ended");
    else
        end(span, {{"quillmarsh.outcome", std::string("success")}}, {}, {});
}

// Maps the step to its span, but only when one was made, so `call_started` and `turn_started` nest
// under it. A later start of the same step replaces the mapping.
RunTrace::Span PyTrace::step_started(Span parent, const Flow &flow, NodeId node, const StepId &step,
                                     const GrantSet &permitted) {
    const std::string_view kind = node < flow.nodes.size() ? flow.nodes[node].kind.name() : "";
    Attrs attrs{{"quillmarsh.node.id", std::int64_t{node}},
                {"quillmarsh.node.kind", std::string(kind)},
                {"quillmarsh.step.id", to_string(step)},
                {"quillmarsh.grants", atom_texts(permitted)}};
    name_flow(flow, attrs);
    const Span span = start(parent, fmt::format("step #{}", node), attrs);
    if (span != 0) {
        std::lock_guard hold(lock_);
        steps_[step] = span;
    }
    return span;
}

// The step's entry is erased only while it still names this span, so a newer span of the same step
// stays mapped. Any verdict `checked` recorded is taken here. Spend attributes appear only when
// some tokens were counted.
void PyTrace::step_ended(Span span, const StepId &step, std::string_view outcome,
                         const CostRecord &cost, const RunError *failure) {
    std::optional<Verdict::Kind> verdict;
    {
        std::lock_guard hold(lock_);
        if (auto found = steps_.find(step); found != steps_.end() && found->second == span)
            steps_.erase(found);
        if (auto found = verdicts_.find(step); found != verdicts_.end()) {
            verdict = found->second;
            verdicts_.erase(found);
        }
    }
    Attrs attrs{{"quillmarsh.outcome", std::string(outcome)}};
    if (verdict)
        attrs.emplace_back("quillmarsh.verdict", std::string(verdict_text(*verdict)));
    // What the step spent on models; its time is the span's.
    if (cost.tokens_in != 0 || cost.tokens_out != 0) {
        attrs.emplace_back("quillmarsh.spend.tokens_in", whole(cost.tokens_in));
        attrs.emplace_back("quillmarsh.spend.tokens_out", whole(cost.tokens_out));
        attrs.emplace_back("quillmarsh.spend.usd", dollars(cost.usd));
    }
    if (failure)
        end(span, attrs, failure->class_text(), failure->message());
    else
        end(span, attrs, {}, {});
}

// The latest verdict for a step wins until `step_ended` takes it.
void PyTrace::checked(const StepId &step, Verdict::Kind verdict) {
    std::lock_guard hold(lock_);
    verdicts_[step] = verdict;
}

// 0 for a step with no open span, which makes calls and turns fall back to the `current` parent.
RunTrace::Span PyTrace::step_span(const StepId &step) {
    std::lock_guard hold(lock_);
    auto found = steps_.find(step);
    return found == steps_.end() ? 0 : found->second;
}

// `traceparent` is cleared first, so it stays empty when no span is made.
RunTrace::Span PyTrace::call_started(const StepId &step, std::string_view tool, bool child,
                                     std::string *traceparent, PyObject *fn, SharedRef *wrapped) {
    if (traceparent)
        traceparent->clear();
    return start(step_span(step), fmt::format("execute_tool {}", tool),
                 {{"gen_ai.operation.name", std::string("execute_tool")},
                  {"gen_ai.tool.name", mask_secrets(tool)},
                  {"quillmarsh.tool.isolation", std::string(child ? "process" : "inproc")}},
                 traceparent, fn, wrapped);
}

// A failed call is ended with the class "runner_error" and the error text as its message.
void PyTrace::call_ended(Span span, const std::string *error) {
    if (error)
        end(span, {}, "runner_error", *error);
    else
        end(span, {}, {}, {});
}

// The masked model name serves both as the span name and as the model attribute.
RunTrace::Span PyTrace::turn_started(const StepId &step, std::string_view reasoner,
                                     std::uint32_t turn) {
    const std::string model = mask_secrets(reasoner);
    return start(step_span(step), fmt::format("chat {}", model),
                 {{"gen_ai.operation.name", std::string("chat")},
                  {"gen_ai.request.model", model},
                  {"quillmarsh.turn", std::int64_t{turn}}});
}

void PyTrace::turn_ended(Span span, std::uint64_t tokens_in, std::uint64_t tokens_out,
                         const std::string *error) {
    const Attrs attrs{{"gen_ai.usage.input_tokens", whole(tokens_in)},
                      {"gen_ai.usage.output_tokens", whole(tokens_out)}};
    if (error)
        end(span, attrs, "runner_error", *error);
    else
        end(span, attrs, {}, {});
}

// The span is borrowed under the lock, so it lives through the hook call even if another thread
// ends it meanwhile. Null when the span is not open or the hook raised (cleared). Calls Python
// with no GilSection, so the caller must hold the GIL.
Ref PyTrace::enter(Span span) {
    Ref object;
    {
        std::lock_guard hold(lock_);
        auto found = open_.find(span);
        if (found == open_.end())
            return Ref();
        object = Ref::borrow(found->second.get());
    }
    Ref token = Ref::steal(PyObject_CallMethod(hooks_.get(), "enter", "O", object.get()));
    if (!token)
        PyErr_Clear();
    return token;
}

// Saves the pending exception around the hook call and restores it afterwards. The hook then runs
// with no error set, and the caller's error survives both success and failure of `leave`.
void PyTrace::leave(PyObject *token) {
    if (!token)
        return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Ref left = Ref::steal(PyObject_CallMethod(hooks_.get(), "leave", "O", token));
    if (!left)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// A span never ended explicitly is ended here as a failure, "stopped before it ended". One already
// ended has `span_` at 0 and is left alone.
TracedSpan::~TracedSpan() {
    static const std::string stopped = "stopped before it ended";
    if (turn_)
        turn_ended(0, 0, &stopped);
    else
        call_ended(&stopped);
}

// `exchange` zeroes `span_` as it ends the span, so each span is ended at most once, whether
// explicitly or by the destructor.
void TracedSpan::call_ended(const std::string *error) {
    if (trace_ && span_ != 0)
        trace_->call_ended(std::exchange(span_, 0), error);
}

void TracedSpan::turn_ended(std::uint64_t tokens_in, std::uint64_t tokens_out,
                            const std::string *error) {
    if (trace_ && span_ != 0)
        trace_->turn_ended(std::exchange(span_, 0), tokens_in, tokens_out, error);
}

// Wraps `runner` so the verdicts of its checks reach `trace`.
std::shared_ptr<Runner> traced_runner(std::shared_ptr<Runner> runner,
                                      std::shared_ptr<PyTrace> trace) {
    return std::make_shared<TracedRunner>(std::move(runner), std::move(trace));
}

} // namespace qm::py
