// python/runner.cpp: PythonRunner's making, what it keeps of tools, and the run's start checks.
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

// The key a run signs with: the one given, or else its own, from the operating system's random
// source; the seed is wiped once the key holds it. Called holding the GIL (a runner is made
// with it, as it borrows its dispatcher), which is let go while the key is derived: a scalar
// multiplication, tens of microseconds that every run would otherwise hold it for.
LocalKey run_signing_key(std::optional<std::array<std::uint8_t, 32>> given) {
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    if (given)
        seed = *given;
    else
        randombytes_buf(seed.data(), seed.size());
    std::optional<NoGil> released(std::in_place);
    LocalKey key = LocalKey::from_seed(RUNNER_KEY_ID, seed);
    released.reset();
    sodium_memzero(seed.data(), seed.size());
    if (given)
        sodium_memzero(given->data(), given->size());
    return key;
}

// Every failure of this runner: its text with the served secrets masked, as it is made (it
// becomes a rejection's reason, the run's failure, the report's and the store's, a log record).
RunError runner_error(NodeId node, std::string message) {
    return RunError(RunError::RunnerError{node, mask_secrets(message)});
}

// The text of the exception now raised, taken out of the interpreter.
std::string raised_text() {
    Ref exception = take_exception();
    if (!exception)
        return "SystemError: a call failed without raising";
    return exception_text(exception.get());
}

Ref attr(PyObject *o, const char *name) {
    return Ref::steal(PyObject_GetAttrString(o, name));
}

// `dispatcher.tool(name)`; null with the Python error set.
Ref tool_object(PyObject *dispatcher, const std::string &name) {
    Ref text = str(name);
    if (!text)
        return {};
    return Ref::steal(PyObject_CallMethod(dispatcher, "tool", "O", text.get()));
}

} // namespace runner_detail

PythonRunner::PythonRunner(PyObject *dispatcher, std::optional<std::array<std::uint8_t, 32>> seed)
    : mock_(MockScript{}), signer_(run_signing_key(std::move(seed))),
      dispatcher_(SharedRef::borrow(dispatcher)), output_texts_("output texts"),
      step_proposals_("step proposals"), output_items_("output items"), handed_on_("handed on"),
      signatures_(&shared_signatures()), reasoned_("reasoned proposals") {
    // Pooled workers outlive the run where the dispatcher keeps them (made with the GIL, held
    // here).
    if (auto warm = warm_interpreters_of(dispatcher))
        worker_pool_.keep_between_runs(std::move(warm));
    host_threads_ = host_threads_of(dispatcher);
    if (host_threads_)
        reasoner_threads_ = host_threads_of(dispatcher, "_reasoner_threads");
}

PythonRunner::~PythonRunner() = default;

void PythonRunner::fmt(std::string &sink) const {
    sink += "PythonRunner { .. }";
}

expected<void, std::string> PythonRunner::add_usage(CostRecord &spent, const Usage &usage,
                                                    const ReasonerRef *reasoner) const {
    if (usage.tokens_in == 0 && usage.tokens_out == 0)
        return {};
    CostRecord more;
    more.tokens_in = usage.tokens_in;
    more.tokens_out = usage.tokens_out;
    if (reasoner) {
        auto usd = price_of(*reasoner, usage);
        if (!usd)
            return unexpected(std::move(usd).error());
        more.usd = *usd;
    }
    add_spend(spent, more);
    return {};
}

bool PythonRunner::unserved_checker(const std::string &checker) {
    std::lock_guard hold(host_tools_lock_);
    return unserved_checkers_.contains(checker);
}

KeptFunction PythonRunner::kept_host_tool(const std::string &tool) {
    std::lock_guard hold(host_tools_lock_);
    auto found = host_tools_.find(tool);
    return found == host_tools_.end() ? nullptr : found->second;
}

KeptFunction PythonRunner::keep_host_tool(const std::string &tool, PyObject *object) {
    Ref fn = attr(object, "fn");
    if (!fn)
        return nullptr;
    auto kept = std::make_shared<const SharedRef>(SharedRef::borrow(fn.get()));
    // The proposal's reading of the same object, so that a step's proposal and its call follow
    // one lookup. One that cannot be read is not kept: proposals then read the tool as before,
    // and fail as they did.
    auto reading = std::make_shared<ToolReading>();
    if (!read_tool(object, *signatures_, *reading)) {
        PyErr_Clear();
        reading.reset();
    }
    std::lock_guard hold(host_tools_lock_);
    auto [at, added] = host_tools_.try_emplace(tool, std::move(kept));
    if (added && reading)
        readings_.try_emplace(tool, std::move(reading));
    return at->second;
}

void PythonRunner::keep_reading(const std::string &tool, PyObject *object) {
    auto reading = std::make_shared<ToolReading>();
    if (!read_tool(object, *signatures_, *reading)) {
        PyErr_Clear();
        return;
    }
    std::lock_guard hold(host_tools_lock_);
    readings_.try_emplace(tool, std::move(reading));
}

std::shared_ptr<const PythonRunner::ToolReading>
PythonRunner::kept_reading(const std::string &tool) {
    std::lock_guard hold(host_tools_lock_);
    auto found = readings_.find(tool);
    return found == readings_.end() ? nullptr : found->second;
}

void PythonRunner::look_up_early(const std::set<std::string> &tools,
                                 const std::set<std::string> &checkers,
                                 const std::set<std::string> &reasoners) {
    // An answer is kept for the run's steps; a dispatcher that raises is asked again by the
    // step, which fails with its error.
    for (const std::string &reasoner : reasoners)
        (void)served_reasoner(reasoner);
    for (const std::string &checker : checkers) {
        auto served = served_checker(dispatcher_.get(), checker);
        if (served && !*served) {
            std::lock_guard hold(host_tools_lock_);
            unserved_checkers_.insert(checker);
        }
    }
    if (!host_threads_) {
        PyErr_Clear();
        return;
    }
    for (const std::string &tool : tools) {
        if (kept_host_tool(tool))
            continue;
        Ref object = tool_object(dispatcher_.get(), tool);
        Ref manifest = object ? attr(object.get(), "manifest") : Ref();
        Ref isolation = manifest ? attr(manifest.get(), "isolation") : Ref();
        std::string text;
        if (isolation && text_of(isolation.get(), "isolation", text)) {
            if (text == "process")
                keep_reading(tool, object.get());
            else
                keep_host_tool(tool, object.get());
        }
        PyErr_Clear();
    }
}

void PythonRunner::close_interpreters() {
    worker_pool_.close_interpreters();
}

void PythonRunner::show_output(std::shared_ptr<sandbox::ToolOutput> output) {
    worker_pool_.show_output(std::move(output));
}

std::optional<InterpreterStats> PythonRunner::interpreter_stats() const {
    auto pool = worker_pool_.created();
    if (!pool)
        return std::nullopt;
    // Kept between runs, the pool counts every run's calls: this run's are its own tally.
    const sandbox::PoolStats stats =
        worker_pool_.kept() ? worker_pool_.tally().stats() : pool->stats();
    InterpreterStats out{std::max<std::uint64_t>(pool->size(), 1),
                         stats.warm,
                         stats.cold,
                         stats.started,
                         stats.retired,
                         worker_pool_.kept() ? worker_pool_.tally().reused() : 0,
                         stats.idle_waits,
                         {}};
    const auto &host = pool->config().host;
    for (auto kind : {sandbox::LimitKind::WallClock, sandbox::LimitKind::Memory,
                      sandbox::LimitKind::ProcessCount, sandbox::LimitKind::CpuTime})
        if (!host.applies(kind))
            out.unlimited.emplace_back(sandbox::display_text(kind));
    return out;
}

} // namespace qm::py
