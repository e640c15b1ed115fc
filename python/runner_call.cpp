// python/runner_call.cpp: the call hand-off: host and child calls, each with its own authority.
#include "python/runner.h"
#include "python/runner_detail.h"

#include "core/mask.h"
#include "core/text.h"

#include "python/checker.h"
#include "python/condense.h"
#include "python/host_queue.h"
#include "python/judge.h"
#include "python/propose.h"
#include "python/reasoner.h"
#include "python/render.h"
#include "python/waker.h"

#include "check/checker.h"
#include "check/run.h"
#include "core/approval.h"
#include "core/sodium.h"
#include "core/spin.h"
#include "grant/set.h"
#include "sandbox/code_dir.h"
#include "sandbox/egress.h"
#include "sandbox/fs_capability.h"
#include "sandbox/landlock.h"
#include "sandbox/nofollow.h"
#include "sandbox/pool.h"
#include "sandbox/spawn.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qm::py {

using namespace runner_detail;

namespace runner_detail {

// ---- execute ----

// What a host call's future says its tool spent: its `usage` (the meter `Dispatcher.begin`
// attaches, which `quillmarsh.report_usage` adds to), an object with int `tokens_in` and
// `tokens_out`. Nothing when the future has none or it is not of that form. Needs the GIL;
// leaves no Python error set.
std::optional<Usage> host_call_usage(PyObject *future) {
    Ref meter = Ref::steal(PyObject_GetAttrString(future, "usage"));
    if (!meter)
        PyErr_Clear();
    return meter_usage(meter.get());
}

// The result of a settled host call, or the message it fails with. Needs the GIL.
expected<HostResult, std::string> finish_host_call(PyObject *future, const std::string &tool) {
    Ref value = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
    if (!value) {
        Ref exception = take_exception();
        return unexpected(exception ? tool_raised_text(tool, exception.get())
                                    : fmt::format("tool `{}` raised an exception", tool));
    }
    if (auto items = result_items(value.get())) {
        std::string text = joined_items(*items);
        return HostResult{std::move(text), std::move(items)};
    }
    return HostResult{result_text(value.get()), std::nullopt};
}

} // namespace runner_detail

namespace runner_detail {

// Whether waiting in place pays for the calls of this process: where the calls rarely settle
// within the spin (long calls, or cores busy with other work), the step suspends at once.
SpinGauge in_place_gauge;

void wait_in_place(const CancelToken &settled, std::chrono::microseconds spin) {
    (void)spin_until(
        in_place_gauge, [&] { return settled.is_cancelled(); }, spin);
}

// Whether `future` is an asyncio future (or task): its callbacks run on its event loop's thread
// only, so the engine cannot wait on it from its own threads.
bool is_asyncio_future(PyObject *future) {
    return PyObject_HasAttrString(future, "_asyncio_future_blocking") == 1;
}

// Starts a host call: `begin(tool, kwargs)`, the returned future held by `call`, and a Waker
// that collects `call` and fires `settled` added to it. Nothing, or the message the call fails
// with. Needs the GIL.
expected<void, std::string> attach_future(Ref future, const std::string &tool,
                                          const CancelToken &settled,
                                          const std::shared_ptr<HostCall> &call);

// `dispatcher.method(name, argument)`, inside `attempt` (`quillmarsh._usage.within`, which the
// dispatcher hands on to the call it starts) when there is one. Null with the error set.
Ref call_within(const Attempt *attempt, PyObject *dispatcher, const char *method, PyObject *name,
                PyObject *argument) {
    if (!attempt)
        return Ref::steal(PyObject_CallMethod(dispatcher, method, "OO", name, argument));
    Ref bound = Ref::steal(PyObject_GetAttrString(dispatcher, method));
    Ref context = bound ? attempt_object(attempt) : Ref();
    Ref usage = context ? Ref::steal(PyImport_ImportModule("quillmarsh._usage")) : Ref();
    if (!usage)
        return {};
    return Ref::steal(PyObject_CallMethod(usage.get(), "within", "OOOO", context.get(), bound.get(),
                                          name, argument));
}

expected<void, std::string>
start_host_call(PyObject *dispatcher, const std::string &tool,
                const std::map<std::string, std::string> &args,
                const std::map<std::string, std::vector<std::string>> &lists,
                const std::map<std::string, std::string> &values, const CancelToken &settled,
                const std::shared_ptr<HostCall> &call, const Attempt *attempt) {
    Ref kwargs = call_kwargs(args, lists, values);
    if (!kwargs)
        return unexpected(raised_text());
    Ref name = str(tool);
    if (!name)
        return unexpected(raised_text());
    Ref future = call_within(attempt, dispatcher, "begin", name.get(), kwargs.get());
    if (!future) {
        Ref exception = take_exception();
        return unexpected(exception ? tool_raised_text(tool, exception.get())
                                    : fmt::format("tool `{}` raised an exception", tool));
    }
    return attach_future(std::move(future), tool, settled, call);
}

// Holds a started call's future in `call` and adds a Waker that collects `call` and fires
// `settled` to it. Nothing, or the message the call fails with. Needs the GIL.
expected<void, std::string> attach_future(Ref future, const std::string &tool,
                                          const CancelToken &settled,
                                          const std::shared_ptr<HostCall> &call) {
    if (is_asyncio_future(future.get()))
        return unexpected(fmt::format(
            "tool `{}` was started as an asyncio future, which only its event loop may wait on; "
            "`begin` must return a thread-safe future such as concurrent.futures.Future",
            tool));
    if (PyObject_HasAttrString(future.get(), "add_done_callback") != 1 &&
        PyObject_HasAttrString(future.get(), "__await__") == 1) {
        // A coroutine never started: close it, so that it does not warn of never being awaited.
        if (Ref closed = Ref::steal(PyObject_CallMethod(future.get(), "close", nullptr)); !closed)
            PyErr_Clear();
        return unexpected(fmt::format(
            "tool `{}` was started as an awaitable the engine cannot wait on from its own "
            "threads; `begin` must return a thread-safe future such as "
            "concurrent.futures.Future",
            tool));
    }
    call->hold(SharedRef::borrow(future.get()));
    Ref waker = make_waker(settled, [call] { call->collect(); });
    Ref added =
        waker ? Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", waker.get()))
              : Ref();
    if (!added) {
        std::string failure = raised_text();
        call->drop();
        return unexpected(std::move(failure));
    }
    return {};
}

// Whether a slash-separated path has a "." or ".." segment (which the filesystem minter refuses).
bool has_dot_segment(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Mints "fs" atoms as the filesystem minter does, after following the directory each names to
// its real path: a root reached through a symbolic link (a linked home, say) must still lie
// within the step's authority there. The capability is then opened at that real path with no
// link followed at any name, and judged by the path of the handle it opened, which must be the
// real path judged here and lie within `cover` whole: a link or a rename slipped in after the
// resolution fails the minting rather than opening another directory.
class RealPathMinter final : public sandbox::Minter {
public:
    RealPathMinter(const GrantSet &authority, const GrantSet &cover)
        : authority_(authority), inner_(cover) {}
    std::string debug() const override { return "RealPathMinter"; }

    [[nodiscard]] expected<std::unique_ptr<sandbox::Capability>, sandbox::CapabilityError>
    mint(const StepId &step, const GrantAtom &atom) const override {
        if (atom.domain != "fs")
            return std::unique_ptr<sandbox::Capability>();
        auto real = real_atom(atom);
        if (!real)
            return unexpected(real.error());
        return inner_.mint(step, *real);
    }

private:
    // The atom with its directory replaced by that directory's real path; the atom unchanged
    // when it names no directory or the directory cannot be resolved (minting reports those).
    expected<GrantAtom, sandbox::CapabilityError> real_atom(const GrantAtom &atom) const {
        // Backslashes count as slashes where the directory is opened, so they do here too: a
        // link named with them must not go unresolved.
        std::string resource = atom.resource;
        std::replace(resource.begin(), resource.end(), '\\', '/');
        if (has_dot_segment(resource))
            return atom;
        auto plan = sandbox::dir_plan(resource);
        if (!plan)
            return atom;
        char buffer[PATH_MAX];
        if (!::realpath(plan->root.c_str(), buffer))
            return atom;
        const std::string root(buffer);
        if (root == plan->root)
            return atom;
        GrantAtom real = atom;
        real.resource = plan->pinned ? root + "/" + *plan->pinned : root + "/**";
        if (GrantSet::atom_within(real, authority_) != Coverage::Covered)
            return unexpected(sandbox::CapabilityError::mint_failed(
                atom, fmt::format("`{}` leads to `{}`, which the step was not granted", plan->root,
                                  root)));
        return real;
    }

    const GrantSet &authority_;
    sandbox::FilesystemMinter inner_;
};

// What the GIL section before a call read: the isolation and, for a child call, the function's
// address and where to run it.
struct ToolLookup {
    bool child = false;
    std::string version; // the manifest's, for a child call ("" where it names none)
    std::string module;
    std::string qualname;
    std::vector<std::string> code; // where the tool's top-level package or module lives
    InterpreterSite site;
};

// Reads the tool's manifest's isolation and, for "process" (exactly), what a child needs: the
// function's address, where its code lives and, with `place` (while the runner has no pool yet,
// which is built from them once), the site of `read_interpreter_site`, or `roots` completed
// when the run read them before it started. False with the Python error set. `found`, when
// given, receives the tool object. Needs the GIL.
[[nodiscard]] bool look_up_tool(PyObject *dispatcher, const std::string &tool, bool place,
                                const std::optional<InterpreterSite> &roots, ToolLookup &out,
                                Ref *found = nullptr) {
    Ref object = tool_object(dispatcher, tool);
    if (!object)
        return false;
    if (found)
        *found = object;
    Ref manifest = attr(object.get(), "manifest");
    if (!manifest)
        return false;
    Ref isolation = attr(manifest.get(), "isolation");
    if (!isolation)
        return false;
    std::string text;
    if (!text_of(isolation.get(), "isolation", text))
        return false;
    if (text != "process")
        return true;
    out.child = true;
    // A worker serves one tool, by name and version as well as by function.
    if (PyObject_HasAttrString(manifest.get(), "version") == 1) {
        Ref version = attr(manifest.get(), "version");
        if (!version || !text_of(version.get(), "version", out.version))
            return false;
    }
    Ref fn = attr(object.get(), "fn");
    if (!fn)
        return false;
    Ref module = attr(fn.get(), "__module__");
    if (!module || !text_of(module.get(), "__module__", out.module))
        return false;
    Ref qualname = attr(fn.get(), "__qualname__");
    if (!qualname || !text_of(qualname.get(), "__qualname__", out.qualname))
        return false;
    if (!tool_code_location(out.module, out.code))
        return false;
    if (!place)
        return true;
    if (!roots)
        return read_interpreter_site(out.site);
    out.site = *roots;
    return complete_interpreter_site(out.site);
}

} // namespace runner_detail

namespace runner_detail {

// What one call of a child tool may use: its own tool's requests (its templates filled from this
// call's arguments, its manifest's net: and secret: atoms) narrowed to what the step was
// granted. A step's authority is the union of its calls'; each call's child is handed only its
// own part, so two calls of one turn never hold each other's directories, hosts or secrets.
// `object` is what the dispatcher's `tool` gave. Nothing with the message the call fails with.
// Needs the GIL; leaves no Python error set.
expected<GrantSet, std::string> call_authority(PyObject *object, const std::string &tool,
                                               const cbor::Value &args, const GrantSet &granted) {
    std::vector<std::pair<std::string, std::string>> templates;
    std::vector<std::string> declared;
    if (!read_requests(object, templates, declared))
        return unexpected(raised_text());
    std::vector<std::string> texts;
    if (auto filled = filled_requests(templates, declared, tool, argument_texts(args), nullptr,
                                      texts, nullptr);
        !filled)
        return unexpected(std::move(filled).error());
    std::vector<GrantAtom> atoms;
    atoms.reserve(texts.size());
    for (const std::string &text : texts) {
        auto atom = GrantAtom::parse(text);
        if (!atom)
            return unexpected(terminal_safe(fmt::format(
                "a template grant did not bind to a grant atom: {}", atom.error().message())));
        atoms.push_back(*std::move(atom));
    }
    return GrantSet::meet(GrantSet::from_atoms(std::move(atoms)), granted);
}

} // namespace runner_detail

awaitable<PythonRunner::CallResult> PythonRunner::host_call(std::shared_ptr<HostCall> call,
                                                            CancelToken settled) {
    wait_in_place(settled, HOST_CALL_SPIN);
    // Abandoning the wait (no deadline: the tool bounds itself) unwinds through here and ends
    // the call, as does a wake-up that found nothing collected.
    struct Abandon {
        HostCall &call;
        ~Abandon() { call.abandon(); }
    } abandon{*call};
    co_await settled.wait();
    auto &outcome = call->outcome();
    if (!outcome) {
        GilSection gil;
        if (!gil)
            co_return unexpected(std::string(EXITING));
        call->collect();
    }
    if (!outcome)
        throw std::bad_alloc(); // the Waker's collect stopped short: memory ran out
    if (!*outcome)
        co_return unexpected(std::move(*outcome).error());
    HostResult result = **std::move(outcome);
    co_return CallDone{std::move(result.text), Isolation{}, call->usage(), std::move(result.items)};
}

TracedSpan PythonRunner::traced_call(const StepId &step, const std::string &tool,
                                     std::string *traceparent, KeptFunction *fn) {
    SharedRef wrapped;
    TracedSpan span(trace_.get(),
                    trace_->call_started(step, tool, traceparent != nullptr, traceparent,
                                         fn ? (*fn)->get() : nullptr, fn ? &wrapped : nullptr),
                    false);
    if (fn && wrapped.get())
        *fn = std::make_shared<const SharedRef>(std::move(wrapped));
    return span;
}

TracedSpan PythonRunner::traced_turn(const StepId &step, const std::string &reasoner,
                                     std::uint32_t turn) {
    return TracedSpan(trace_.get(), trace_->turn_started(step, reasoner, turn), true);
}

awaitable<PythonRunner::CallResult> PythonRunner::queued_host_call(std::shared_ptr<QueuedCall> call,
                                                                   CancelToken settled,
                                                                   std::chrono::microseconds spin) {
    wait_in_place(settled, spin);
    // Abandoning the wait ends the call: one not started never runs, a running one is told to
    // stop.
    struct Abandon {
        QueuedCall &call;
        ~Abandon() { call.abandon(); }
    } abandon{*call};
    if (!settled.is_cancelled()) // settled while waited for in place: nothing to suspend for
        co_await settled.wait();
    auto &outcome = call->outcome();
    if (!outcome)
        throw std::bad_alloc(); // the pool thread's reading stopped short: memory ran out
    if (!*outcome)
        co_return unexpected(std::move(*outcome).error());
    HostResult result = **std::move(outcome);
    co_return CallDone{std::move(result.text), Isolation{}, call->usage(), std::move(result.items)};
}

awaitable<PythonRunner::CallResult>
PythonRunner::child_call(std::string tool, std::string version, CallRequest request,
                         std::vector<std::string> code, InterpreterSite site, GrantSet authority,
                         GrantSet cover, StepId step, std::map<std::string, std::string> secrets) {
    auto pool = worker_pool_.get(site);
    // A pooled worker serves this tool function alone.
    sandbox::ToolKey key{request.module, request.qualname, std::move(code)};
    key.tool = fmt::format("{} {}", tool, version);
    auto text = write_call_request(request);
    if (!text)
        co_return unexpected(fmt::format("the call could not be encoded for an interpreter: {}",
                                         text.error().message()));
    // The isolation row says which atoms this call's child held.
    CallAuthority held_here{tool, {}};
    for (const GrantAtom &atom : authority)
        held_here.held.push_back(atom.text());
    const RealPathMinter minter(authority, cover);
    const sandbox::SecretMinter secret_minter(std::move(secrets));
    const sandbox::ConnectMinter connect_minter;
    const sandbox::Minter *minters[] = {&minter, &secret_minter, &connect_minter};
    auto held = sandbox::HeldCapabilities::mint(step, authority, authority, minters);
    if (!held)
        co_return unexpected(fmt::format("the step's authority could not be handed over: {}",
                                         held.error().message()));
    auto call =
        pool->call(tool, *std::move(text), *std::move(held), std::move(key), worker_pool_.share());
    auto reply = co_await std::move(call);
    if (!reply)
        co_return unexpected(reply.error().message());
    auto result = result_of_reply(tool, *reply);
    if (!result) {
        // A network error inside the tool says little ("Connection error."); what the proxy
        // refused says why.
        std::string text = std::move(result).error();
        for (const std::string &refusal : reply->egress_refusals)
            text += fmt::format(" [{}]", refusal);
        co_return unexpected(std::move(text));
    }
    Isolation isolation = reply->isolation;
    isolation.calls.push_back(std::move(held_here));
    co_return CallDone{*std::move(result), std::move(isolation), read_answer_usage(reply->answer),
                       read_answer_items(reply->answer)};
}

namespace runner_detail {

using Clock = std::chrono::steady_clock;

// The digest of an itemised output: of the canonical CBOR array of its items' texts.
Digest items_digest(const std::vector<std::string> &items) {
    cbor::Array texts;
    texts.reserve(items.size());
    for (const std::string &item : items)
        texts.push_back(cbor::Value::text(item));
    auto encoded = cbor::encode_canonical(cbor::Value::array(std::move(texts)));
    return encoded ? Digest::of(std::span<const std::uint8_t>(*encoded))
                   : Digest::of(joined_items(items));
}

// An itemised output as a store keeps its text: the JSON array of its items, whose items
// `items_digest` is the digest of (a verifier decodes the array and digests it the same way).
std::string items_text(const std::vector<std::string> &items) {
    return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace runner_detail

namespace runner_detail {

// The key of call `index` of the step (`current_call().key`): the same whenever the step runs
// under the same run, as when it runs again after its run was resumed.
std::string call_key(const StepRequest &request, std::size_t index) {
    return fmt::format("{}/{}/{}", to_string(request.run), request.step.digest().to_hex(), index);
}

// Names the tool call being started on this thread, for the dispatcher's `begin` to give to the
// call it makes (`quillmarsh._calls._KEY`), until destroyed. Needs the GIL for its whole life.
class CallKeyScope {
public:
    explicit CallKeyScope(const std::string &key) {
        Ref calls = Ref::steal(PyImport_ImportModule("quillmarsh._calls"));
        var_ = calls ? Ref::steal(PyObject_GetAttrString(calls.get(), "_KEY")) : Ref();
        Ref text = var_ ? str(key) : Ref();
        token_ = text ? Ref::steal(PyObject_CallMethod(var_.get(), "set", "O", text.get())) : Ref();
        if (!token_)
            PyErr_Clear(); // the call goes on without its key
    }
    ~CallKeyScope() {
        if (token_)
            if (Ref reset = Ref::steal(PyObject_CallMethod(var_.get(), "reset", "O", token_.get()));
                !reset)
                PyErr_Clear();
    }
    CallKeyScope(const CallKeyScope &) = delete;
    CallKeyScope &operator=(const CallKeyScope &) = delete;

private:
    Ref var_;
    Ref token_;
};

} // namespace runner_detail

RunOp<Execution> PythonRunner::execute(StepRequest request, const Proposal &proposal,
                                       const GrantSet &authority) {
    // The step's cost is the time the engine measures: no model is called, so no tokens or
    // dollars. `wall_ms` is this whole execution, `tool_ms` the part spent in the tool calls.
    const Clock::time_point started = Clock::now();
    Clock::duration in_tools{};
    std::vector<std::string> texts;
    std::vector<Isolation> attestations;
    // The step's items, when a call returned a list of str: each such call's items, and the
    // text of every other call as one item, in call order.
    std::vector<std::string> items;
    bool itemised = false;
    texts.reserve(proposal.calls.size());
    attestations.reserve(proposal.calls.size());
    Usage usage;
    std::size_t call_index = 0;
    for (const ToolCall &call : proposal.calls) {
        const std::string key = call_key(request, call_index++);
        auto args = argument_map(call.args);
        auto lists = argument_lists(call.args);
        auto values = argument_values(call.args);
        ToolLookup lookup;
        // A child call's own authority (`call_authority`), read in the lookup's hold of the GIL.
        expected<GrantSet, std::string> own = GrantSet();
        std::map<std::string, std::string> secrets;
        std::optional<std::string> failure;
        const bool place = !worker_pool_.created();
        const Clock::time_point call_started = Clock::now();
        // A tool of this interpreter is started in the same hold of the GIL as it is looked up.
        // On the dispatcher's own pool it is handed to an idle thread without the GIL instead,
        // once the run has looked it up; `begin` starts it otherwise.
        CancelToken settled;
        std::shared_ptr<HostCall> hosted;
        std::shared_ptr<QueuedCall> queued;
        KeptFunction kept = host_threads_ ? kept_host_tool(call.tool) : nullptr;
        TracedSpan call_span;
        if (!kept) {
            GilSection gil;
            if (!gil)
                co_return unexpected(runner_error(request.node, std::string(EXITING)));
            Ref object;
            if (!look_up_tool(dispatcher_.get(), call.tool, place, site_roots_, lookup, &object)) {
                failure = raised_text();
            } else if (lookup.child &&
                       !(own = call_authority(object.get(), call.tool, call.args, authority))) {
                failure = std::move(own).error();
            } else if (lookup.child && !served_secrets(dispatcher_.get(), *own, secrets)) {
                failure = raised_text();
            } else if (!lookup.child && host_threads_) {
                kept = keep_host_tool(call.tool, object.get());
                if (!kept)
                    failure = raised_text();
            } else if (!lookup.child) {
                hosted = std::make_shared<HostCall>(call.tool);
                if (trace_)
                    call_span = traced_call(request.step, call.tool, nullptr, nullptr);
                // Started as the call's span is current, whose context the call runs in.
                Ref entered = call_span.span() ? trace_->enter(call_span.span()) : Ref();
                CallKeyScope named(key);
                auto started = start_host_call(dispatcher_.get(), call.tool, args, lists, values,
                                               settled, hosted, request.attempt);
                if (entered)
                    trace_->leave(entered.get());
                if (!started)
                    failure = std::move(started).error();
            }
        }
        if (kept) {
            // Traced, the pool thread runs the tool with its call's span current.
            if (trace_)
                call_span = traced_call(request.step, call.tool, nullptr, &kept);
            queued = std::make_shared<QueuedCall>(
                call.tool, std::move(kept), args, lists, values,
                request.attempt ? std::optional<Attempt>(*request.attempt) : std::nullopt, settled);
            queued->set_key(key);
            if (!host_threads_->hand(queued)) {
                // No thread idle: `begin` starts one, or queues the call behind the running
                // ones.
                queued.reset();
                GilSection gil;
                if (!gil)
                    co_return unexpected(runner_error(request.node, std::string(EXITING)));
                hosted = std::make_shared<HostCall>(call.tool);
                Ref entered = call_span.span() ? trace_->enter(call_span.span()) : Ref();
                CallKeyScope named(key);
                auto started = start_host_call(dispatcher_.get(), call.tool, args, lists, values,
                                               settled, hosted, request.attempt);
                if (entered)
                    trace_->leave(entered.get());
                if (!started)
                    failure = std::move(started).error();
            }
        }
        if (failure) {
            call_span.call_ended(&*failure);
            co_return unexpected(runner_error(request.node, std::move(*failure)));
        }
        CallResult done = unexpected(std::string());
        if (lookup.child) {
            CallRequest child_request{std::move(lookup.module), std::move(lookup.qualname),
                                      std::move(args), std::move(lists), std::move(values)};
            if (trace_)
                call_span =
                    traced_call(request.step, call.tool, &child_request.traceparent, nullptr);
            child_request.key = key;
            if (request.attempt) {
                CallRequest::Try &attempt = child_request.attempt.emplace();
                attempt.number = request.attempt->number;
                for (const Attempt::Ended &ended : request.attempt->earlier)
                    attempt.reasons.push_back(ended.reason);
            }
            auto op = child_call(call.tool, std::move(lookup.version), std::move(child_request),
                                 std::move(lookup.code), std::move(lookup.site), *std::move(own),
                                 request.permitted ? *request.permitted : authority, request.step,
                                 std::move(secrets));
            done = co_await std::move(op);
        } else if (queued) {
            auto op = queued_host_call(std::move(queued), std::move(settled), HOST_CALL_SPIN);
            done = co_await std::move(op);
        } else {
            auto op = host_call(std::move(hosted), std::move(settled));
            done = co_await std::move(op);
        }
        in_tools += Clock::now() - call_started;
        call_span.call_ended(done ? nullptr : &done.error());
        if (!done)
            co_return unexpected(runner_error(request.node, std::move(done).error()));
        // What a tool returned, masked as it is taken: the step's output, its items, what the
        // reasoner is shown of it next turn, the store and the report all hold this.
        done->text = mask_secrets(done->text);
        if (done->items)
            for (std::string &item : *done->items)
                item = mask_secrets(item);
        if (done->items) {
            itemised = true;
            items.insert(items.end(), std::make_move_iterator(done->items->begin()),
                         std::make_move_iterator(done->items->end()));
        } else {
            items.push_back(done->text);
        }
        texts.push_back(std::move(done->text));
        attestations.push_back(std::move(done->isolation));
        if (done->usage) {
            usage.tokens_in = saturating_sum(usage.tokens_in, done->usage->tokens_in);
            usage.tokens_out = saturating_sum(usage.tokens_out, done->usage->tokens_out);
        }
    }
    if (request.attempt)
        histories_.record(*request.attempt, proposal, texts);
    std::string output;
    if (auto answer = proposal_answer(proposal))
        output = mask_secrets(*answer); // a reasoner's answer, no tool called
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            output += '\n';
        output += texts[i];
    }
    // An itemised output is digested as the list of its items, so that it never shares a
    // digest with the same text handed on whole.
    const Digest digest = itemised ? items_digest(items) : Digest::of(output);
    const auto entries = static_cast<std::uint32_t>(
        std::min<std::size_t>(output.size(), std::numeric_limits<std::uint32_t>::max()));
    output_texts_.visit_unless_poisoned([&](auto &texts_by_digest) {
        texts_by_digest.insert_or_assign(digest, std::move(output));
    });
    if (itemised)
        output_items_.visit_unless_poisoned(
            [&](auto &by_digest) { by_digest.insert_or_assign(digest, std::move(items)); });
    step_proposals_.visit_unless_poisoned(
        [&](auto &proposals) { proposals.insert_or_assign(request.step, proposal); });
    CostRecord cost;
    cost.wall_ms = whole_ms(Clock::now() - started);
    cost.tool_ms = whole_ms(in_tools);
    // The model spend the tools reported, priced at the step's reasoner.
    cost.tokens_in = usage.tokens_in;
    cost.tokens_out = usage.tokens_out;
    if (usage.tokens_in != 0 || usage.tokens_out != 0) {
        auto usd = price_of(request.definition().reasoner, usage);
        if (!usd)
            co_return unexpected(runner_error(request.node, std::move(usd).error()));
        cost.usd = *usd;
    }
    co_return Execution{fold_attestations(attestations), JournalRef{digest, entries}, cost};
}

RunOp<Condensate> PythonRunner::condense(StepRequest request, Execution execution) {
    const Digest &digest = execution.journal.digest;
    const std::uint32_t budget = request.definition().ctx.budget;
    std::string text;
    output_texts_.visit_unless_poisoned([&](auto &texts) {
        if (auto found = texts.find(digest); found != texts.end())
            text = found->second;
    });
    std::optional<std::vector<std::string>> items;
    output_items_.visit_unless_poisoned([&](auto &by_digest) {
        if (auto found = by_digest.find(digest); found != by_digest.end())
            items = found->second;
    });
    // An itemised output's digest is that of its list of items, which the joined text does not
    // show (an item may hold the separator): the store keeps the list itself.
    const std::string list_text = items && keep_output_ ? items_text(*items) : std::string();
    if (items) {
        // Each item is condensed as a step's output is, under the same ceiling, and recorded
        // under its own digest, so that whatever looks a condensate's text up finds it.
        std::vector<Condensate> condensates;
        condensates.reserve(items->size());
        for (std::string &item : *items) {
            const Digest raw = Digest::of(item);
            condensates.push_back(condense_output(item, budget, raw));
            if (keep_output_)
                if (auto kept = keep_output_(condensates.back(), item); !kept)
                    co_return unexpected(runner_error(request.node, std::move(kept).error()));
            output_texts_.visit_unless_poisoned(
                [&](auto &texts) { texts.insert_or_assign(raw, std::move(item)); });
        }
        handed_on_.visit_unless_poisoned(
            [&](auto &by_digest) { by_digest.insert_or_assign(digest, std::move(condensates)); });
    }
    Condensate made = condense_output(text, budget, digest);
    if (keep_output_)
        if (auto kept = keep_output_(made, items ? std::string_view(list_text) : text); !kept)
            co_return unexpected(runner_error(request.node, std::move(kept).error()));
    co_return made;
}

std::vector<Condensate> PythonRunner::hand_on(Condensate committed) {
    std::optional<std::vector<Condensate>> items;
    handed_on_.visit_unless_poisoned([&](auto &by_digest) {
        if (auto found = by_digest.find(committed.raw); found != by_digest.end())
            items = found->second;
    });
    if (items)
        return std::move(*items);
    std::vector<Condensate> outputs;
    outputs.push_back(std::move(committed));
    return outputs;
}

} // namespace qm::py
