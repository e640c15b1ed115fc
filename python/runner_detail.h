// python/runner_detail.h: what the files of PythonRunner's operations share.
#pragma once

#include "python/runner.h"
#include "python/telemetry.h"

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
namespace runner_detail {

using boost::asio::awaitable;

constexpr std::string_view EXITING = "the Python interpreter is exiting, so no Python code can run";

// How long the run-time thread that started a host call waits for it in place, without the GIL
// and relaxing its processor, before it suspends the step. A short tool settles within it, and
// the step goes on on that thread; suspended, it would be woken on one the run time picks, a
// hand-off that costs more than such a call (see bench/notes/python_runner.md).
constexpr std::chrono::microseconds HOST_CALL_SPIN{30};
// The same for a served reasoner's call handed to a pool thread, which also makes the request
// there and reads the answer: longer than the shortest host calls, and short beside any model's.
constexpr std::chrono::microseconds REASONER_CALL_SPIN{100};

// Every failure of this runner: its text with the served secrets masked, as it is made (it
// becomes a rejection's reason, the run's failure, the report's and the store's, a log record).
RunError runner_error(NodeId node, std::string message);
// The text of the exception now raised, taken out of the interpreter.
std::string raised_text();
Ref attr(PyObject *o, const char *name);
// `dispatcher.tool(name)`; null with the Python error set.
Ref tool_object(PyObject *dispatcher, const std::string &name);

// ---- a step's own call (runner_propose.cpp) ----

PythonRunner::SignatureCache &shared_signatures();
[[nodiscard]] bool read_tool(PyObject *object, PythonRunner::SignatureCache &cache,
                             PythonRunner::ToolReading &out);
[[nodiscard]] bool read_requests(PyObject *object,
                                 std::vector<std::pair<std::string, std::string>> &templates,
                                 std::vector<std::string> &declared);
expected<void, std::string>
filled_requests(std::span<const std::pair<std::string, std::string>> templates,
                std::span<const std::string> declared, const std::string &tool,
                const std::map<std::string, std::vector<std::string>> &args,
                const std::string *reasoner, std::vector<std::string> &grants,
                const std::map<std::string, std::string> *non_text);
expected<void, std::string>
call_requests(PyObject *dispatcher, const std::string &tool,
              const std::map<std::string, std::vector<std::string>> &args,
              const std::string *reasoner, std::vector<std::string> &grants,
              const std::map<std::string, std::string> *non_text = nullptr);
[[nodiscard]] bool served_secrets(PyObject *dispatcher, const GrantSet &authority,
                                  std::map<std::string, std::string> &out);
std::vector<std::string> secret_values(PyObject *dispatcher, const GrantSet &grants);
std::map<std::string, std::vector<std::string>> argument_texts(const cbor::Value &args);
std::map<std::string, std::string> non_text_arguments(const cbor::Value &args);

// ---- the call hand-off (runner_call.cpp) ----

std::optional<Usage> host_call_usage(PyObject *future);
expected<HostResult, std::string> finish_host_call(PyObject *future, const std::string &tool);
void wait_in_place(const CancelToken &settled, std::chrono::microseconds spin);
Ref call_within(const Attempt *attempt, PyObject *dispatcher, const char *method, PyObject *name,
                PyObject *argument);

// ---- decisions (runner_decide.cpp) ----

expected<std::optional<Checker>, std::string> served_checker(PyObject *dispatcher,
                                                             const std::string &name);

} // namespace runner_detail

using namespace runner_detail;

struct PythonRunner::ToolReading {
    std::optional<std::string> bound;
    bool listed = false;                                        // `bound` takes a list
    std::vector<std::pair<std::string, std::string>> templates; // (parameter, template)
    std::vector<std::string> declared; // the manifest's net: and secret: atoms, as declared
};

// One host call's awaitable, shared by its Waker and the task waiting on it. Whichever ends the
// call takes the awaitable out, under the GIL, and calls its `cancel` once (on a settled future
// it does nothing; whatever it raises is dropped):
// - the Waker, called as the future settles, on the settling thread and under the GIL it holds
//   there: it reads the result first, so the woken task goes on without the GIL, which that
//   thread may still hold;
// - the waiting task, when it is abandoned before that, or wakes with no result (a Waker
//   dropped uncalled): it reads the result itself.

class HostCall {
public:
    // How a settled future's result is read: its text, or the message the call fails with.
    // Called under the GIL.
    using Finish = std::function<expected<HostResult, std::string>(PyObject *future)>;

    explicit HostCall(std::string tool) : tool_(std::move(tool)) {}
    HostCall(std::string tool, Finish finish)
        : tool_(std::move(tool)), finish_(std::move(finish)) {}

    void hold(SharedRef future) { future_ = std::move(future); }
    // Drops the awaitable without cancelling it. Needs the GIL.
    void drop() { SharedRef dropped = take(); }

    // Reads the settled call's result and ends the call. Needs the GIL.
    void collect() {
        SharedRef future = take();
        if (!future.get())
            return;
        outcome_ = finish_ ? finish_(future.get()) : finish_host_call(future.get(), tool_);
        usage_ = host_call_usage(future.get());
        cancel(future.get());
    }

    // Ends a call nobody collected, taking the GIL only then. Never fails.
    void abandon() {
        if (taken_.load(std::memory_order_acquire))
            return;
        GilSection gil;
        if (!gil)
            return; // the exiting process keeps the reference
        if (SharedRef future = take(); future.get())
            cancel(future.get());
    }

    // What `collect` read; nothing before it ran. Read by the waiting task once the Waker has
    // fired, which happens after the write.
    std::optional<expected<HostResult, std::string>> &outcome() { return outcome_; }
    // What the tool reported spending, read with the outcome.
    const std::optional<Usage> &usage() const { return usage_; }

private:
    SharedRef take() {
        taken_.store(true, std::memory_order_release);
        return std::move(future_);
    }

    static void cancel(PyObject *future) {
        if (Ref done = Ref::steal(PyObject_CallMethod(future, "cancel", nullptr)); !done)
            PyErr_Clear();
    }

    std::string tool_;
    Finish finish_;
    SharedRef future_;               // under the GIL
    std::atomic<bool> taken_{false}; // set as the awaitable is taken out
    std::optional<expected<HostResult, std::string>> outcome_;
    std::optional<Usage> usage_;
};

namespace runner_detail {

expected<void, std::string> attach_future(Ref future, const std::string &tool,
                                          const CancelToken &settled,
                                          const std::shared_ptr<HostCall> &call);

} // namespace runner_detail

} // namespace qm::py
