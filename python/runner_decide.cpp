// python/runner_decide.cpp: the checks, routes, votes and gates a run asks its dispatcher for.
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
#include "runtime/gate.h"
#include "sandbox/code_dir.h"
#include "sandbox/egress.h"
#include "sandbox/fs_capability.h"
#include "sandbox/landlock.h"
#include "sandbox/nofollow.h"
#include "sandbox/pool.h"
#include "sandbox/spawn.h"
#include "store/parked_gate.h"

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

// The checker the dispatcher serves as `name` (`checker(name).inner`): nothing when it serves
// none, or the text of what failed while asking. Needs the GIL.
expected<std::optional<Checker>, std::string> served_checker(PyObject *dispatcher,
                                                             const std::string &name) {
    // If the name cannot become a Python str, `found` stays null and the error set by that
    // conversion is the one reported below, just as a raise from `checker` itself would be.
    Ref text = str(name);
    Ref found =
        text ? Ref::steal(PyObject_CallMethod(dispatcher, "checker", "O", text.get())) : Ref();
    if (!found)
        return unexpected(raised_text());
    // None is a clean answer, not a failure: the dispatcher serves no checker by this name, and
    // callers fall back to the mock.
    if (found.get() == Py_None)
        return std::optional<Checker>();
    // A missing `inner`, or a failure to load the Checker type, leaves a Python error set, which
    // `raised_text` turns into the returned message.
    Ref inner = attr(found.get(), "inner");
    PyTypeObject *type = inner ? checker_type() : nullptr;
    if (!type)
        return unexpected(raised_text());
    // PyObject_TypeCheck also accepts subclasses of the Checker type, so a subclass instance is
    // read like the type itself.
    if (!PyObject_TypeCheck(inner.get(), type))
        return unexpected(
            fmt::format("TypeError: `inner` must be a Checker, not {}", type_name(inner.get())));
    return std::optional<Checker>(checker_of(inner.get()));
}

// The router the dispatcher serves as `name` (`router(name)`): null when it serves none or has
// no `router` at all; false with the Python error set when asking failed. Needs the GIL.
[[nodiscard]] bool served_router(PyObject *dispatcher, const std::string &name, Ref &out) {
    // Any result but 1 counts as no `router` attribute, and returns true with `out` untouched, so
    // the caller sees no router rather than a failure.
    if (PyObject_HasAttrString(dispatcher, "router") != 1)
        return true;
    Ref text = str(name);
    Ref found =
        text ? Ref::steal(PyObject_CallMethod(dispatcher, "router", "O", text.get())) : Ref();
    if (!found)
        return false;
    // `out` is only assigned for a real router, so None leaves it as the caller passed it (null in
    // `route_in`), and the route goes to the mock.
    if (found.get() != Py_None)
        out = std::move(found);
    return true;
}

// The label a router's call gave (null with the Python error set when it raised), or the text
// of why it gave none. Needs the GIL; leaves no Python error set.
expected<std::string, std::string> read_label(Ref label, const std::string &name) {
    // Null means the router call raised: the exception is taken, which clears it, and its text
    // names the router that raised it.
    if (!label) {
        Ref exception = take_exception();
        return unexpected(
            fmt::format("router `{}` raised {}", name,
                        exception ? exception_text(exception.get()) : std::string("an exception")));
    }
    // Only a str (or a str subclass) is a label; bytes, None or any other type is reported with
    // its type name.
    if (!PyUnicode_Check(label.get()))
        return unexpected(
            fmt::format("router `{}` returned {}, and a router returns its label as a str", name,
                        type_name(label.get())));
    std::string out;
    // `text_of` sets a Python error when the str cannot be read as UTF-8, and `raised_text` turns
    // that error into the returned message.
    if (!text_of(label.get(), "label", out))
        return unexpected(raised_text());
    return out;
}

// The label `router` gives for `text`, called on this thread, or the text of why it gave none.
// Needs the GIL.
expected<std::string, std::string> call_router(PyObject *router, const std::string &name,
                                               const std::string &text, const Attempt *attempt,
                                               Usage &usage) {
    // A failed conversion of `text` leaves `label` null, so `read_label` reports the conversion's
    // exception as if the router had raised it.
    Ref argument = str(text);
    // `call_metered` adds the call's model tokens to `usage`, which `route_in` later charges to
    // the route's spend.
    Ref label =
        argument ? call_metered(router, argument.get(), attempt, usage.tokens_in, usage.tokens_out)
                 : Ref();
    return read_label(std::move(label), name);
}

// A judge whose verdict was reached before its checker runs: a Python judge's, called on the
// dispatcher's pool while the run waited without the GIL.
class DecidedJudge final : public Judge {
public:
    // Holds the verdict the Python judge already gave, so that `run_checker` can bind and sign it
    // like any other judge's.
    explicit DecidedJudge(Verdict verdict) : verdict_(std::move(verdict)) {}
    // Ignores its inputs and returns the stored verdict, with an empty second member, every time
    // it is called.
    Judgement judge(const Checker &, const Proposal &, const Condensate &) const override {
        return {verdict_, {}};
    }

private:
    Verdict verdict_;
};

// The proposal a decision's verdict is bound to: the decision's kind and node, no calls.
Proposal decision_proposal(std::string_view kind, NodeId node) {
    // For kind "verify" at node 7 the intent is "python.verify" with integer 7, and the origin's
    // digest is taken over that same string, so one kind at one node always yields the same
    // proposal.
    const std::string intent = fmt::format("python.{}", kind);
    return Proposal{
        .intent = {intent, cbor::Value::integer(node)},
        .calls = {},
        .requests = {},
        .origin = {std::string(PROPOSAL_MODEL), {}, Digest::of(intent)},
    };
}

} // namespace runner_detail

// Asks the dispatcher for the step's checker, judges the step's recorded proposal with it, and
// charges the judge's spend to the step; a checker the dispatcher does not serve goes to the mock.
RunOp<Evidence> PythonRunner::check(StepRequest request, const Condensate &condensate) {
    const std::string name = request.definition().check.name;
    // Starts as "serves none", so a name already known to be unserved skips the dispatcher and
    // reaches the mock below.
    expected<std::optional<Checker>, std::string> served = std::optional<Checker>();
    // A checker the dispatcher does not serve is asked for once per run: the mock judges.
    if (!unserved_checker(name)) {
        GilSection gil;
        // Without the GIL no Python can be asked, and the run fails with the EXITING message.
        if (!gil)
            co_return unexpected(runner_error(request.node, std::string(EXITING)));
        served = served_checker(dispatcher_.get(), name);
        // Only a clean "serves none" is remembered; a failed ask is not, so the next step asks the
        // dispatcher again.
        if (served && !*served) {
            // `unserved_checkers_` is guarded by `host_tools_lock_`, since steps may check
            // concurrently.
            std::lock_guard hold(host_tools_lock_);
            unserved_checkers_.insert(name);
        }
    }
    if (!served)
        co_return unexpected(runner_error(request.node, std::move(served).error()));
    if (!*served) {
        auto forwarded = mock_.check(request, condensate);
        co_return co_await std::move(forwarded);
    }
    std::optional<Proposal> proposal;
    // The proposal recorded for this step is copied out under the visit; if nothing is found,
    // `proposal` stays empty.
    step_proposals_.visit_unless_poisoned([&](auto &proposals) {
        if (auto found = proposals.find(request.step); found != proposals.end())
            proposal = found->second;
    });
    // A verdict binds both the proposal and the condensate, so without the proposal no evidence
    // can be made.
    if (!proposal)
        co_return unexpected(runner_error(request.node,
                                          "the step's proposal was not recorded, so its checker "
                                          "has only half of what a verdict is bound to"));
    // The judge's model spend is the step's, priced at its reasoner.
    auto judged =
        co_await run_judge(**served, *proposal, condensate, request.attempt, request.node);
    if (!judged)
        co_return unexpected(std::move(judged).error());
    // A served reasoner's proposal is shown with the evidence bound to it, by the digest that
    // evidence names first (`run_checker` binds the proposal's, then the condensate's): taken
    // here, where a checker's verdict binds it, rather than digested again for every turn.
    if (proposal->intent.kind == REASONER_KIND && !judged->evidence.inputs.empty())
        reasoned_.visit_unless_poisoned([&](auto &proposals) {
            proposals.insert_or_assign(judged->evidence.inputs.front(), *std::move(proposal));
        });
    // Spend is only charged when the request carries a counter for it; a failure to add it fails
    // the check.
    if (request.spent)
        if (auto added = add_usage(*request.spent, judged->usage, &request.definition().reasoner);
            !added)
            co_return unexpected(runner_error(request.node, std::move(added).error()));
    co_return std::move(judged->evidence);
}

awaitable<expected<PythonRunner::Judged, RunError>>
PythonRunner::run_judge(const Checker &checker, const Proposal &proposal,
                        const Condensate &condensate, const Attempt *attempt, NodeId node) {
    // Only a Python judge can be run through the dispatcher's `judge`; any other judge is run
    // inline by `run_checker` below.
    const auto *python = dynamic_cast<const PythonJudge *>(checker.judge.get());
    // Grants beyond the checkers' ceiling fail before any judge is called: run_checker says so.
    if (python && check_checker_grants(checker.id(), checker.grants)) {
        // Shared with `finish`, which the host call runs later, so the verdict outlives this frame
        // until the call has settled.
        auto verdict = std::make_shared<std::optional<Verdict>>();
        // Reads the future's result into a verdict, whether it answered or raised; the verdict
        // travels through `verdict`, and the HostResult stays empty.
        const auto finish = [verdict](PyObject *future) -> expected<HostResult, std::string> {
            Ref answer = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
            if (!answer) {
                Ref error = take_exception();
                *verdict = verdict_of_raise(error.get());
            } else {
                *verdict = verdict_of_answer(answer.get());
            }
            // Clears any Python error left by the result call or the verdict readers, so none
            // leaks past the host call.
            PyErr_Clear();
            return HostResult{};
        };
        CancelToken settled;
        auto call = std::make_shared<HostCall>(checker.name, finish);
        std::optional<std::string> failure;
        bool started = false;
        {
            GilSection gil;
            if (!gil)
                co_return unexpected(runner_error(node, std::string(EXITING)));
            // A dispatcher without `judge` leaves `started` and `failure` unset, so control falls
            // to the inline run below.
            if (PyObject_HasAttrString(dispatcher_.get(), "judge") == 1) {
                // Each step is taken only when the one before gave an object, so the first
                // failure's Python error is the one reported.
                Ref item = judge_dict(proposal, condensate);
                Ref name = item ? str(checker.name) : Ref();
                Ref future =
                    name ? call_within(attempt, dispatcher_.get(), "judge", name.get(), item.get())
                         : Ref();
                // A null future means the `judge` call or building its arguments raised.
                if (!future)
                    failure = fmt::format("the checker `{}` could not be started: {}", checker.name,
                                          raised_text());
                else if (auto attached =
                             attach_future(std::move(future), checker.name, settled, call);
                         !attached)
                    failure = std::move(attached).error();
                else
                    started = true;
            }
        }
        if (failure)
            co_return unexpected(runner_error(node, std::move(*failure)));
        if (started) {
            // Waits without the GIL until the host call settles, through either `finish` or
            // cancellation.
            CallResult done = co_await host_call(std::move(call), std::move(settled));
            if (!done)
                co_return unexpected(runner_error(node, std::move(done).error()));
            // An empty verdict means `finish` never stored one, even though the call settled.
            if (!*verdict)
                co_return unexpected(runner_error(
                    node, fmt::format("the checker `{}` gave no verdict that could be read",
                                      checker.name)));
            // A copy of the checker whose judge only replays the verdict, so `run_checker` binds
            // it to the proposal and condensate and signs it.
            Checker decided = checker;
            decided.judge = std::make_shared<DecidedJudge>(std::move(**verdict));
            auto evidence = run_checker(signer_, decided, proposal, condensate);
            if (!evidence)
                co_return unexpected(runner_error(node, evidence.error().message()));
            // A host call that reported no usage is charged as zero spend.
            co_return Judged{*std::move(evidence), done->usage.value_or(Usage{})};
        }
    }
    Usage usage;
    // `MeteredJudging` collects the model tokens the judge spends during this inline run; they are
    // copied out before it goes out of scope.
    auto evidence = [&] {
        MeteredJudging metered(attempt);
        auto judged = run_checker(signer_, checker, proposal, condensate);
        usage = metered.usage;
        return judged;
    }();
    if (!evidence)
        co_return unexpected(runner_error(node, evidence.error().message()));
    co_return Judged{*std::move(evidence), usage};
}

// Gives an empty optional when the dispatcher serves no checker by this name, which `verdict_in`,
// `judge_in` and `accept_in` take as the cue to ask the mock.
awaitable<expected<std::optional<Evidence>, RunError>>
PythonRunner::decide(std::string_view kind, std::string checker,
                     std::span<const Condensate> outputs, NodeId node, Deciding *deciding) {
    expected<std::optional<Checker>, std::string> served = std::optional<Checker>();
    {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(node, std::string(EXITING)));
        served = served_checker(dispatcher_.get(), checker);
    }
    if (!served)
        co_return unexpected(runner_error(node, std::move(served).error()));
    if (!*served)
        co_return std::optional<Evidence>();
    // Only the first output is judged; with no outputs at all, the judge sees an empty condensate
    // of size 0.
    const Condensate judged =
        outputs.empty() ? condense_output("", 0, Digest::of(std::string_view())) : outputs.front();
    const Proposal proposal = decision_proposal(kind, node);
    // Without a `deciding`, no attempt is passed and no spend is charged.
    auto evidence = co_await run_judge(**served, proposal, judged,
                                       deciding ? deciding->attempt.get() : nullptr, node);
    if (!evidence)
        co_return unexpected(std::move(evidence).error());
    if (deciding)
        if (auto added = add_usage(deciding->spent, evidence->usage, deciding->priced_at); !added)
            co_return unexpected(runner_error(node, std::move(added).error()));
    co_return std::optional<Evidence>(std::move(evidence->evidence));
}

expected<Decimal, std::string> PythonRunner::price_of(const ReasonerRef &reasoner,
                                                      const Usage &usage) const {
    // A reasoner with no registered price is not an error: its spend costs a default Decimal.
    const auto found = prices_.find(ref_fmt(reasoner));
    if (found == prices_.end())
        return Decimal();
    // Only tokens in and out are priced here; the other two token counts are passed as zero.
    auto usd =
        Pricing::cost_of(found->second, TokenCounts{usage.tokens_in, usage.tokens_out, 0, 0});
    if (!usd)
        return unexpected(fmt::format("the reported model spend of {} tokens in and {} out "
                                      "could not be priced at `{}`: {}",
                                      usage.tokens_in, usage.tokens_out, ref_fmt(reasoner),
                                      usd.error().message()));
    return *usd;
}

RunOp<std::string> PythonRunner::route(std::vector<std::string> labels,
                                       std::span<const Condensate> inputs, RunId run,
                                       const ReasonerRef &router, NodeId node) {
    // The spend lands in a Deciding that lives only for this call.
    Deciding deciding;
    co_return co_await route_in(deciding, std::move(labels), inputs, run, router, node);
}

RunOp<std::string> PythonRunner::route_in(Deciding &deciding, std::vector<std::string> labels,
                                          std::span<const Condensate> inputs, RunId run,
                                          const ReasonerRef &router, NodeId node) {
    // Empty means no router was found and the mock routes; holding an error means the route fails;
    // holding a string means that string is the label.
    std::optional<expected<std::string, std::string>> label;
    Usage usage;
    // A router runs as a call the dispatcher starts (`route(name, text)`), which the engine
    // gives up on, setting its `stopped`, when the route is cancelled meanwhile; a dispatcher
    // without `route` has it called here.
    CancelToken settled;
    // The host call's finish turns the future's result into the label, and a raise or a non-str
    // result becomes the call's error.
    auto call = std::make_shared<HostCall>(
        router.name, [name = router.name](PyObject *future) -> expected<HostResult, std::string> {
            auto read =
                read_label(Ref::steal(PyObject_CallMethod(future, "result", nullptr)), name);
            if (!read)
                return unexpected(std::move(read).error());
            // No usage is read from the future; any usage comes from the settled call at the
            // `done` check below.
            return HostResult{*std::move(read), std::nullopt};
        });
    bool started = false;
    {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(node, std::string(EXITING)));
        Ref fn;
        // False means asking for the router raised; that error becomes the route's failure.
        if (!served_router(dispatcher_.get(), router.name, fn)) {
            label = unexpected(raised_text());
        } else if (fn && PyObject_HasAttrString(dispatcher_.get(), "route") == 1) {
            Ref name = str(router.name);
            Ref text = name ? str(step_input_text(inputs)) : Ref();
            Ref future = text ? call_within(deciding.attempt.get(), dispatcher_.get(), "route",
                                            name.get(), text.get())
                              : Ref();
            // A null future means starting the call raised; `read_label` takes that exception and
            // words it as the router having raised.
            if (!future)
                label = read_label(Ref(), router.name);
            else if (auto attached = attach_future(std::move(future), router.name, settled, call);
                     !attached)
                label = unexpected(std::move(attached).error());
            else
                started = true;
        } else if (fn) {
            label = call_router(fn.get(), router.name, step_input_text(inputs),
                                deciding.attempt.get(), usage);
        }
    }
    if (started) {
        CallResult done = co_await host_call(std::move(call), std::move(settled));
        if (!done) {
            label = unexpected(std::move(done).error());
        } else {
            label = std::move(done->text);
            if (done->usage)
                usage = *done->usage;
        }
    }
    // No router answered, so the mock routes among `labels`.
    if (!label)
        co_return co_await mock_.route(std::move(labels), inputs, run, router, node);
    if (!*label)
        co_return unexpected(runner_error(node, std::move(*label).error()));
    // The router's model spend is the route's, priced at the router.
    if (auto added = add_usage(deciding.spent, usage, &router); !added)
        co_return unexpected(runner_error(node, std::move(added).error()));
    co_return **std::move(label);
}

RunOp<Evidence> PythonRunner::verdict(std::span<const Condensate> outputs, RunId run,
                                      const CheckerRef &verifier, NodeId node,
                                      std::uint32_t attempt) {
    Deciding deciding;
    co_return co_await verdict_in(deciding, outputs, run, verifier, node, attempt);
}

RunOp<Evidence> PythonRunner::verdict_in(Deciding &deciding, std::span<const Condensate> outputs,
                                         RunId run, const CheckerRef &verifier, NodeId node,
                                         std::uint32_t attempt) {
    // The kind "verify" enters the proposal's intent, so a verify verdict is bound to
    // "python.verify" at this node.
    auto decided = co_await decide("verify", verifier.name, outputs, node, &deciding);
    if (!decided)
        co_return unexpected(std::move(decided).error());
    if (*decided)
        co_return std::move(**decided);
    // `attempt` only reaches the mock; a served checker's verdict does not depend on it.
    co_return co_await mock_.verdict(outputs, run, verifier, node, attempt);
}

RunOp<Evidence> PythonRunner::judge(std::span<const Condensate> outputs, RunId run,
                                    const CheckerRef &condition, NodeId node, std::uint32_t turn,
                                    std::uint32_t max) {
    Deciding deciding;
    co_return co_await judge_in(deciding, outputs, run, condition, node, turn, max);
}

RunOp<Evidence> PythonRunner::judge_in(Deciding &deciding, std::span<const Condensate> outputs,
                                       RunId run, const CheckerRef &condition, NodeId node,
                                       std::uint32_t turn, std::uint32_t max) {
    // `turn` and `max` reach only the mock; a served condition checker sees just the first output.
    auto decided = co_await decide("condition", condition.name, outputs, node, &deciding);
    if (!decided)
        co_return unexpected(std::move(decided).error());
    if (*decided)
        co_return std::move(**decided);
    co_return co_await mock_.judge(outputs, run, condition, node, turn, max);
}

// The tally needs no dispatcher; every vote gets a verdict from the counts alone.
RunOp<Evidence> PythonRunner::vote(std::vector<Digest> digests, RunId, NodeId node, std::uint8_t n,
                                   std::uint8_t k, std::uint8_t agreed) {
    // The engine's own tally, bound to the outcome digests of the agreeing branches and signed
    // with the run's key.
    Verdict verdict = agreed < k
                          ? Verdict::fail(fmt::format("{} of {} agreed, needing {}", agreed, n, k))
                          : Verdict::pass();
    // The evidence names checker "quorum" version 1 and is bound to `digests` as given.
    auto evidence = assemble_evidence(std::move(verdict), CheckerId{"quorum", 1}, digests,
                                      EvidenceKind::quorum(n, k), signer_);
    if (!evidence)
        co_return unexpected(runner_error(
            node, fmt::format("the tally could not be signed: {}", evidence.error().message())));
    co_return *std::move(evidence);
}

RunOp<Evidence> PythonRunner::accept(std::span<const Condensate> outputs, RunId run,
                                     const CheckerRef &accept, NodeId node, NodeId branch) {
    Deciding deciding;
    co_return co_await accept_in(deciding, outputs, run, accept, node, branch);
}

RunOp<Evidence> PythonRunner::accept_in(Deciding &deciding, std::span<const Condensate> outputs,
                                        RunId run, const CheckerRef &accept, NodeId node,
                                        NodeId branch) {
    // `branch` reaches only the mock; a served accept checker judges the first output.
    auto decided = co_await decide("accept", accept.name, outputs, node, &deciding);
    if (!decided)
        co_return unexpected(std::move(decided).error());
    if (*decided)
        co_return std::move(**decided);
    co_return co_await mock_.accept(outputs, run, accept, node, branch);
}

namespace runner_detail {

// The identity a gate's evidence names when no person answered.
constexpr std::string_view NOBODY = "nobody";

// What an approver returned: a `quillmarsh.Approval` or an object of its shape.
struct ApprovalAnswer {
    // The name the answer gives; it counts only when it is a key of the policy's approvers.
    std::string identity;
    // Read from a Python bool, so only True makes it true.
    bool approved = false;
    std::optional<std::string> reason;
    std::optional<std::string> signature; // bytes as given, or decoded from hex
    // Set when hex text has an odd length or a non-hex character; such a signature is never copied
    // into the record.
    bool signature_malformed = false;
};

// Reads `value` as an approval; the message of its fault otherwise. Needs the GIL; leaves no
// Python error set.
expected<ApprovalAnswer, std::string> read_approval(PyObject *value, const std::string &policy) {
    // Every fault clears any pending Python error and words the fault with the value's type.
    const auto wrong = [&] {
        PyErr_Clear();
        return unexpected(fmt::format(
            "the approver of policy `{}` returned {}, not a quillmarsh.Approval(identity, "
            "approved, reason=None, signature=None)",
            policy, type_name(value)));
    };
    ApprovalAnswer answer;
    // All four attributes are fetched before any is checked, so any object of the Approval shape
    // is read, and a missing attribute makes it wrong.
    Ref identity = Ref::steal(PyObject_GetAttrString(value, "identity"));
    Ref approved = Ref::steal(PyObject_GetAttrString(value, "approved"));
    Ref reason = Ref::steal(PyObject_GetAttrString(value, "reason"));
    Ref signature = Ref::steal(PyObject_GetAttrString(value, "signature"));
    // `approved` must be a real bool, so 1 or "yes" is rejected; `reason` may be None or a str.
    if (!identity || !approved || !reason || !signature || !PyUnicode_Check(identity.get()) ||
        !PyBool_Check(approved.get()) ||
        (reason.get() != Py_None && !PyUnicode_Check(reason.get())))
        return wrong();
    // Null when the str cannot be encoded as UTF-8, which also counts as a wrong answer.
    const char *who = PyUnicode_AsUTF8AndSize(identity.get(), nullptr);
    if (!who)
        return wrong();
    answer.identity = who;
    answer.approved = approved.get() == Py_True;
    if (reason.get() != Py_None) {
        const char *why = PyUnicode_AsUTF8AndSize(reason.get(), nullptr);
        if (!why)
            return wrong();
        answer.reason = why;
    }
    PyObject *sig = signature.get();
    if (sig == Py_None)
        return answer;
    if (PyBytes_Check(sig)) {
        answer.signature = std::string(PyBytes_AsString(sig), PyBytes_Size(sig));
    } else if (PyByteArray_Check(sig)) {
        answer.signature = std::string(PyByteArray_AsString(sig), PyByteArray_Size(sig));
    } else if (PyUnicode_Check(sig)) {
        const char *hex = PyUnicode_AsUTF8AndSize(sig, nullptr);
        if (!hex)
            return wrong();
        std::string text = hex, bytes;
        // An odd length marks the signature malformed before any pair is read, leaving it empty.
        answer.signature_malformed = text.size() % 2 != 0;
        for (std::size_t i = 0; !answer.signature_malformed && i < text.size(); i += 2) {
            unsigned value = 0;
            for (char c : text.substr(i, 2)) {
                const int digit =
                    std::isxdigit(static_cast<unsigned char>(c))
                        ? (std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10))
                        : -1;
                // A bad digit counts as 0 and marks the signature malformed; the loop stops after
                // that pair, though its byte is still pushed.
                if (digit < 0)
                    answer.signature_malformed = true;
                value = (value << 4) | static_cast<unsigned>(digit < 0 ? 0 : digit);
            }
            bytes.push_back(static_cast<char>(value));
        }
        answer.signature = std::move(bytes);
    } else {
        // Any other type, such as an int, is a wrong answer.
        return wrong();
    }
    return answer;
}

// Judges an answer against the policy: fills `record`'s identity, decision and signature and
// returns whether it counts as an approval; `why` is the reason recorded when it does not.
bool judge_answer(const ApprovalAnswer &answer, const PythonRunner::GatePolicy &policy,
                  ApprovalRecord &record, std::string &why) {
    // Identity, decision and reason are recorded whether or not the approval counts, so the record
    // shows what was answered.
    record.identity = answer.identity;
    record.approved = answer.approved;
    record.reason = answer.reason;
    // An approver's key is recorded whenever the identity is known, even when the approval is
    // refused.
    const auto approver = policy.approvers.find(answer.identity);
    if (approver != policy.approvers.end())
        record.key = approver->second;
    // Only a well-formed signature of exactly Signature::SIZE bytes is copied into the record.
    if (answer.signature && !answer.signature_malformed &&
        answer.signature->size() == Signature::SIZE) {
        Signature signature;
        std::copy(answer.signature->begin(), answer.signature->end(), signature.bytes.begin());
        record.signature = signature;
    }
    // The checks run in order: a refusal first, and a refusal is never checked for identity or
    // signature; then an unknown identity, a missing signature, a malformed or mis-sized one, and
    // finally one that fails to verify.
    if (!answer.approved) {
        why = answer.reason.value_or("no reason given");
        return false;
    }
    if (approver == policy.approvers.end()) {
        why = fmt::format("the approval was not counted: `{}` is not among the approvers of "
                          "policy `{}`",
                          answer.identity, policy.name);
        return false;
    }
    if (!answer.signature) {
        why = fmt::format("the approval was not counted: it carries no signature, and policy `{}` "
                          "counts only approvals signed with the approver's key "
                          "(quillmarsh.sign_approval)",
                          policy.name);
        return false;
    }
    // A signature was given but not copied into the record above, so it was malformed or not
    // Signature::SIZE bytes.
    if (!record.signature) {
        why = "the approval was not counted: its signature is not 64 bytes";
        return false;
    }
    // Verifies the signature over the request's digest with the key the policy names, so a
    // signature over any other request fails.
    if (!verify_signature(approver->second, record.digest.bytes(), *record.signature)) {
        why = fmt::format("the approval was not counted: its signature does not verify with the "
                          "key policy `{}` names for `{}`",
                          policy.name, answer.identity);
        return false;
    }
    // `counted` is only set once every check has passed.
    record.counted = true;
    return true;
}

// The request as the dict the dispatcher's `approve` is handed; null with the error
// set. Needs the GIL.
Ref request_dict(const ApprovalRecord &record, const std::vector<std::string> &texts) {
    // Any failure returns null with the Python error set; the Refs release whatever was built so
    // far.
    Ref escalation = Ref::steal(PyList_New(0));
    Ref inputs = Ref::steal(PyList_New(0));
    if (!escalation || !inputs)
        return {};
    for (const std::string &atom : record.request.escalation)
        if (Ref text = str(atom); !text || PyList_Append(escalation.get(), text.get()) < 0)
            return {};
    // The inputs are handed as texts, not as the raw bytes that go into the request's digest.
    for (const std::string &input : texts)
        if (Ref text = str(input); !text || PyList_Append(inputs.get(), text.get()) < 0)
            return {};
    const auto &d = record.digest.bytes();
    Ref digest = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(d.data()),
                                                      static_cast<Py_ssize_t>(d.size())));
    if (!digest)
        return {};
    // "N" passes the new strs' references to the dict, while "O" adds a reference to the lists and
    // digest, which their Refs still release; a null from any `str` makes Py_BuildValue return
    // null with that error set.
    return Ref::steal(Py_BuildValue(
        "{s:N,s:N,s:I,s:O,s:O,s:N,s:O}", "policy", str(record.request.policy).release(), "version",
        str(record.request.version).release(), "node", static_cast<unsigned>(record.request.node),
        "escalation", escalation.get(), "inputs", inputs.get(), "run",
        str(record.request.run).release(), "digest", digest.get()));
}

// A decision a person wrote on the run's store, read as an approver's answer.
ApprovalAnswer stored_answer(const ParkedApproval &decided) {
    ApprovalAnswer answer;
    // A decision without an identity is read as NOBODY's, and one without a decision as a refusal.
    answer.identity = decided.identity.value_or(std::string(NOBODY));
    answer.approved = decided.approved.value_or(false);
    answer.reason = decided.reason;
    if (!decided.signature)
        return answer;
    // Unlike `read_approval`, only lowercase hex is read here; an uppercase digit marks the
    // signature malformed.
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const std::string &hex = *decided.signature;
    std::string raw;
    answer.signature_malformed = hex.size() % 2 != 0;
    // "ab12" reads as bytes 0xab and 0x12; an even length makes `hex[i + 1]` always in range.
    for (std::size_t i = 0; !answer.signature_malformed && i < hex.size(); i += 2) {
        const int high = digit(hex[i]), low = digit(hex[i + 1]);
        // A bad digit marks the signature malformed; its pair is still pushed, and the loop ends
        // there.
        answer.signature_malformed = high < 0 || low < 0;
        raw.push_back(static_cast<char>(high * 16 + low));
    }
    // Set even when malformed; `judge_answer` copies only a well-formed one into the record.
    answer.signature = std::move(raw);
    return answer;
}

// The gate's time in whole milliseconds, none when no clock could count it.
std::optional<std::int64_t> parked_timeout(Duration timeout) {
    // A timeout no clock can count parks with no time limit.
    if (!clock_timeout(timeout))
        return std::nullopt;
    // Counted in 128 bits, so a huge timeout is detected above `int64` max and parks with no limit
    // instead of wrapping.
    const unsigned __int128 ms = timeout_millis(timeout);
    if (ms > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(ms);
}

} // namespace runner_detail

// Builds the request and its digest, answers it from the run's store or the dispatcher's approver,
// judges the answer against the policy, keeps the record and signs the evidence; with a store and
// no approver here, the run parks instead.
RunOp<Evidence> PythonRunner::approve(Duration timeout, std::span<const Condensate> inputs,
                                      RunId run, const PolicyRef &policy, const GrantSet &grants,
                                      NodeId node) {
    // Policies are looked up by the formatted reference, so version is part of the key.
    const auto found = policies_.find(ref_fmt(policy));
    if (found == policies_.end())
        co_return unexpected(runner_error(
            node, fmt::format("the run knows no registered policy for `{}`", ref_fmt(policy))));
    const GatePolicy &gate_policy = found->second;
    ApprovalRecord record;
    record.request.run = to_string(run);
    record.request.policy = gate_policy.name;
    record.request.version = gate_policy.version;
    record.request.node = node;
    for (const GrantAtom &atom : grants)
        record.request.escalation.push_back(atom.text());
    for (const Condensate &condensate : inputs)
        record.request.inputs.push_back(condensate.raw);
    // The digest covers run, policy, version, node, escalation and raw inputs, so a signature made
    // for one request fails on any other.
    auto digest = approval_request_digest(record.request);
    if (!digest)
        co_return unexpected(runner_error(
            node, fmt::format("the approval request cannot be encoded: {}", digest.error())));
    record.digest = *digest;
    const std::vector<std::string> texts = step_input_texts(inputs);

    // With a store, a decision a person wrote there (the run parked here before) answers first;
    // with none in the gate's time, the gate timed out while it waited.
    std::optional<ParkedApproval> parked;
    if (parking_) {
        // Looked up by run and digest, so only a decision on this exact request answers.
        auto found = stored_request(*parking_, record.request.run, record.digest);
        if (!found)
            co_return unexpected(runner_error(
                node, fmt::format("the run's store could not be asked for a decision on policy "
                                  "`{}`: {}",
                                  gate_policy.name, found.error())));
        parked = std::move(*found);
        // A parked request whose time lapsed stops the run as awaiting approval, with the flag
        // saying it timed out.
        if (parked && lapsed(*parked))
            co_return unexpected(
                RunError(RunError::AwaitingApproval{node, gate_policy.name, true}));
    }

    // The approver runs as a call the dispatcher starts (`approve(policy, request)`)
    // on a thread of its own; the gate gives up on it, cancelling its future, when its time
    // runs out or it is cancelled. None from the dispatcher: nobody here answers for the
    // policy.
    auto answer = std::make_shared<std::optional<expected<ApprovalAnswer, std::string>>>();
    CancelToken settled;
    auto call = std::make_shared<HostCall>(
        gate_policy.name,
        [answer, name = gate_policy.name](PyObject *future) -> expected<HostResult, std::string> {
            Ref value = Ref::steal(PyObject_CallMethod(future, "result", nullptr));
            if (!value)
                return unexpected(
                    fmt::format("the approver of policy `{}` raised {}", name, raised_text()));
            *answer = read_approval(value.get(), name);
            return HostResult{std::string(), std::nullopt};
        });
    std::optional<std::string> unanswered;
    bool started = false;
    bool nobody_here = false;
    // A parked decision answers without asking the dispatcher; a parked request still undecided
    // asks it again.
    if (parked && parked->decided_ms) {
        *answer = stored_answer(*parked);
    } else {
        GilSection gil;
        if (!gil)
            co_return unexpected(runner_error(node, std::string(EXITING)));
        Ref request = request_dict(record, texts);
        Ref name = request ? str(gate_policy.name) : Ref();
        Ref future;
        // A dispatcher without `approve` is treated like one that returned None: nobody here
        // answers.
        if (name && PyObject_HasAttrString(dispatcher_.get(), "approve") == 1)
            future = Ref::steal(
                PyObject_CallMethod(dispatcher_.get(), "approve", "OO", name.get(), request.get()));
        else if (name)
            future = Ref::borrow(Py_None);
        // Null means building the request dict, the name or the `approve` call raised.
        if (!future)
            unanswered = fmt::format("the approver of policy `{}` could not be started: {}",
                                     gate_policy.name, raised_text());
        else if (future.get() == Py_None)
            nobody_here = true;
        else if (auto attached = attach_future(std::move(future), gate_policy.name, settled, call);
                 !attached)
            unanswered = std::move(attached).error();
        else
            started = true;
    }
    // Without a store, nobody here is a failed gate; with one, the request is parked, and the run
    // stops awaiting a person, carrying the signed waiting evidence.
    if (nobody_here) {
        if (!parking_)
            unanswered = fmt::format("policy `{}` has no approver in this process; serve one "
                                     "with Dispatcher.add_approver, or give the run a ledger "
                                     "store so that it parks until a person decides",
                                     gate_policy.name);
        else if (auto kept = park_gate(record, texts, gate_policy, timeout, node); !kept)
            co_return unexpected(std::move(kept).error());
        else
            co_return unexpected(RunError(
                RunError::AwaitingApproval{node, gate_policy.name, false, *std::move(kept)}));
    }
    if (started) {
        CallResult done = co_await host_call(std::move(call), std::move(settled));
        if (!done)
            unanswered = std::move(done).error();
        else if (!*answer)
            unanswered =
                fmt::format("the approver of policy `{}` gave no answer", gate_policy.name);
        else if (!**answer)
            unanswered = (**answer).error();
    }
    Verdict verdict = Verdict::pass();
    // With no answer, the record names NOBODY and its reason is the failure, which fails the gate.
    if (unanswered) {
        record.identity = std::string(NOBODY);
        record.reason = *unanswered;
        verdict = Verdict::fail(*unanswered);
    } else {
        std::string why;
        // A refused, unknown, unsigned or unverified approval fails the gate with `why`.
        if (!judge_answer(***answer, gate_policy, record, why))
            verdict = Verdict::fail(std::move(why));
    }
    // The record goes where the run keeps its outputs, and the evidence, signed by the run, is
    // bound to its digest: the person's signature stands beside the run's.
    const std::string text = approval_record_text(record);
    const Digest kept = Digest::of(std::string_view(text));
    // Without `keep_output_`, the record is still digested and bound, but not stored.
    if (keep_output_) {
        Condensate condensate{SchemaId{std::string(APPROVAL_SCHEMA), 1},
                              Payload::inline_value(cbor::Value::null()),
                              kept,
                              0,
                              false,
                              SlicerId{std::string(APPROVAL_SCHEMA), 1}};
        if (auto stored = keep_output_(condensate, text); !stored)
            co_return unexpected(runner_error(
                node, fmt::format("the approval could not be kept: {}", stored.error())));
    }
    // Named after the policy and its major version; the human kind carries the answer's identity,
    // or NOBODY.
    auto evidence = assemble_evidence(
        std::move(verdict), CheckerId{gate_policy.name, gate_policy.major},
        std::span<const Digest>(&kept, 1), EvidenceKind::human(record.identity), signer_);
    if (!evidence)
        co_return unexpected(runner_error(
            node, fmt::format("the approval could not be signed: {}", evidence.error().message())));
    co_return *std::move(evidence);
}

expected<Evidence, RunError> PythonRunner::park_gate(const ApprovalRecord &record,
                                                     const std::vector<std::string> &texts,
                                                     const GatePolicy &policy, Duration timeout,
                                                     NodeId node) {
    // The parked request carries the policy's approvers and the timeout in milliseconds, or none
    // when it cannot be counted.
    const ParkedApproval request =
        parked_request_of(record, texts, policy.approvers, parked_timeout(timeout));
    auto kept = parking_->park_request(request);
    if (!kept)
        return unexpected(runner_error(
            node, fmt::format("the request for policy `{}` could not be kept in the run's store: "
                              "{}",
                              policy.name, kept.error())));
    // Kept by an earlier run of this gate and decided or lapsed since: the next resume reads
    // it; this one parks like the first. The run signs the request it made: a kept one that
    // differs from it stays unproved.
    const Digest bound = parked_request_digest(request);
    // A failing verdict with NOBODY as the human, which `approve` returns inside AwaitingApproval
    // while the run waits.
    auto evidence = assemble_evidence(
        Verdict::fail(fmt::format("waiting for a person's decision on policy `{}`", policy.name)),
        CheckerId{policy.name, policy.major}, std::span<const Digest>(&bound, 1),
        EvidenceKind::human(std::string(NOBODY)), signer_);
    if (!evidence)
        return unexpected(
            runner_error(node, fmt::format("the request for policy `{}` could not be signed: {}",
                                           policy.name, evidence.error().message())));
    return *std::move(evidence);
}

} // namespace qm::py
