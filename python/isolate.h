// python/isolate.h: Python tools in child interpreters: the call records exchanged with the
// worker program (quillmarsh._worker) and the runner's lazily created pool of such workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/cbor.h"
#include "core/digest.h"
#include "core/isolation.h"
#include "core/json.h"
#include "core/result.h"

// The interpreter's object and method records, named here without the interpreter's headers,
// which the pool's code needs none of.
struct _object;
using PyObject = _object;
struct PyMethodDef;

namespace qm::sandbox {
class ToolOutput;
class WorkerPool;
class RunTally;
struct RunShare;
struct CommandSpec;
struct WorkerReply;
struct PoolConfig;
struct HostEnforcement;
struct Namespaces;
} // namespace qm::sandbox

namespace qm::py {

struct InterpreterSite;

// ---- call records ----

// One call for a child interpreter: the tool function is `qualname` in the module `module`,
// called with `args` (names to texts) as keyword arguments. The map orders names by their
// bytes, as the record writes them.
struct CallRequest {
    std::string module;
    std::string qualname;
    std::map<std::string, std::string> args;
    // Arguments that are lists of texts (a parameter annotated `list[str]`), written under
    // "lists" after `args` only when there are any.
    std::map<std::string, std::vector<std::string>> lists = {};
    // Every other argument (a number, a truth value, null, an object, a list that is not all
    // texts), as its JSON text, written under "values" after `lists` only when there are any.
    std::map<std::string, std::string> values = {};
    // The try of an agent, loop or repair the call serves: its number (from 1) and the reasons
    // the earlier tries were turned down, written under "attempt" only inside one.
    struct Try {
        std::uint32_t number = 1;
        std::vector<std::string> reasons;
        bool operator==(const Try &) const = default;
    };
    std::optional<Try> attempt = {};
    // The W3C trace context of the call's span, written under "traceparent" only when traced:
    // the child sets it as `TRACEPARENT` for the call.
    std::string traceparent = {};
    // The call's key (`current_call().key` in the child), written under "key" only when given.
    std::string key = {};
    bool operator==(const CallRequest &) const = default;
};

// What a tool said it spent on a model during its call (`quillmarsh.report_usage`).
struct Usage {
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    bool operator==(const Usage &) const = default;
};

// The "usage" member of a child's answer line, {"tokens_in": int, "tokens_out": int}: nothing
// when the line has none, or when it is not of that form (the answer itself is read by
// `read_answer`, which skips the member).
std::optional<Usage> read_answer_usage(std::string_view line);
// The items of an answer whose tool returned a list of str: its optional member "items", an
// array of strings; nothing when it has none, or it is not of that form.
std::optional<std::vector<std::string>> read_answer_items(std::string_view line);

// The exception a tool raised in its child: the type's name and the exception's text, and the
// last lines of its traceback when the child gave them (the optional member "trace", a string).
struct Failure {
    std::string type;
    std::string message;
    std::string trace;
    bool operator==(const Failure &) const = default;
};

// A child's answer: the rendered result, the failure, both or neither (how the host reads
// them is the caller's: a result wins over a failure).
struct Answer {
    std::optional<std::string> ok;
    std::optional<Failure> error;
    bool operator==(const Answer &) const = default;
};

// The request as compact JSON, keys in the order module, qualname, args:
// {"module":"m","qualname":"f","args":{"a":"1"}}. Texts that are not UTF-8 cannot be written.
[[nodiscard]] expected<std::string, json::JsonError> write_call_request(const CallRequest &request);

// Why an answer line is not an Answer: the text, then " at line {} column {}" where reading
// stopped ("missing field `message` at line 1 column 20").
struct AnswerError {
    std::string text;
    const std::string &message() const { return text; }
    bool operator==(const AnswerError &) const = default;
};

// Reads a child's answer line, trimmed of White_Space at both ends: one JSON value, an object
// {"ok": string|null, "error": {"type": string, "message": string}|null} (missing members
// count as null, other members are skipped) or the array [ok, error]; a Failure is likewise
// an object or the array [type, message]. At most 128 levels of nesting. The caller treats an
// empty line as no answer at all, before reading it.
[[nodiscard]] expected<Answer, AnswerError> read_answer(std::string_view line);

// ---- a call's arguments and outcome ----

// The arguments of a proposed call: every entry of a CBOR map whose key and value are both
// texts (others skipped), a name given twice keeping its last value; any other value gives no
// arguments. The same map is a host call's keyword arguments and a child call's `args`.
std::map<std::string, std::string> argument_map(const cbor::Value &args);
// The entries of the same map whose value is an array of texts: the list arguments.
std::map<std::string, std::vector<std::string>> argument_lists(const cbor::Value &args);
// The entries of the same map that are neither a text nor an array of texts, each as its JSON
// text: the arguments of other JSON types a reasoner may propose.
std::map<std::string, std::string> argument_values(const cbor::Value &args);
// A JSON value (what a proposed call's arguments hold) as compact JSON text.
std::string json_text(const cbor::Value &value);

// The result text of a child's reply to the call of `tool`, or the message the call fails
// with: stopped at its deadline, no answer line ("... interpreter, which ended with exit code 1:
// {its last line}"), an answer not in the agreed form, the tool's failure ("tool `t` raised
// ValueError: bad", then the last frames of its traceback on lines of their own), or neither a
// result nor a failure. A result wins over a failure.
[[nodiscard]] expected<std::string, std::string> result_of_reply(std::string_view tool,
                                                                 const sandbox::WorkerReply &reply);

// The attestation of a step from those of its calls, in call order: none without calls; a
// single call's unchanged; otherwise the weakest tier and, per effect class, the weakest
// confinement any call had, without a worker.
std::optional<Isolation> fold_attestations(std::span<const Isolation> calls);

// ---- the child-interpreter pool ----

// Every Python runner's pool has this many slots: at most four child-interpreter calls at
// once, pooled and one-shot alike, and at most four idle workers.
inline constexpr std::uint32_t INTERPRETER_POOL_SIZE = 4;

// ---- child interpreters kept between runs ----

// The run time on which kept workers live and are started, on a thread of its own that lasts as
// long as the process (a child's parent-death signal follows the thread that started it). A
// process forked from this one gets a new one on first use.
boost::asio::any_io_executor children_home();

// What decides what a pool's children run: the command, and every part of the configuration
// that reaches a child (its environment and limits, the interposer's arguments, which name the
// import roots and the links it makes, and the pinned code of the working directory, by the
// digest of its pack). Two runs whose configurations have the same identity may share workers.
Digest pinned_identity(const sandbox::CommandSpec &command, const sandbox::PoolConfig &config);

// The pooled workers one dispatcher keeps between its runs: the pool of the configuration its
// last run had, reused by a later run whose configuration has the same identity (its workers
// still kept per tool), else replaced, its idle workers ended. Safe from several threads.
class WarmInterpreters {
public:
    WarmInterpreters();
    ~WarmInterpreters(); // ends the idle workers
    WarmInterpreters(const WarmInterpreters &) = delete;
    WarmInterpreters &operator=(const WarmInterpreters &) = delete;

    // The kept pool when its identity is `pinned`, else one that `make` builds, kept from now
    // on.
    std::shared_ptr<sandbox::WorkerPool>
    pool_for(const Digest &pinned,
             const std::function<std::shared_ptr<sandbox::WorkerPool>()> &make);
    // Ends every idle worker; a later run starts afresh. Blocks while they are reaped.
    void close();

private:
    std::mutex lock_;
    std::optional<Digest> pinned_;
    std::shared_ptr<sandbox::WorkerPool> pool_;
    int pid_; // the process that started the workers: a forked one leaves them be
};

// The WarmInterpreters a dispatcher keeps (in its attribute `_interpreters`, made on first
// use); null when the dispatcher takes no attribute. With the GIL.
std::shared_ptr<WarmInterpreters> warm_interpreters_of(PyObject *dispatcher);

// `_end_interpreters(kept)`: ends the idle workers a dispatcher keeps (Dispatcher.close()).
extern PyMethodDef END_INTERPRETERS_DEF;

// The runner's child-interpreter pool: empty until the first call that needs it, which builds
// it from the interpreter and working directory that call found; every later call gets the
// same pool, whatever it found. Safe to use from several threads at once.
class InterpreterPool {
public:
    InterpreterPool();
    ~InterpreterPool();
    InterpreterPool(const InterpreterPool &) = delete;
    InterpreterPool &operator=(const InterpreterPool &) = delete;

    // The pool, created on first use as `interpreter -m quillmarsh._worker` in the site's
    // working directory with `interpreter_pool_config` (which probes the host). When several
    // first calls meet, one builds it and the others wait for it.
    std::shared_ptr<sandbox::WorkerPool> get(const InterpreterSite &site);

    // The pool if it was ever created.
    std::shared_ptr<sandbox::WorkerPool> created() const;

    // Takes the pool from `warm` (kept between the dispatcher's runs) instead of building one
    // for this run alone. Call it before the first `get`.
    void keep_between_runs(std::shared_ptr<WarmInterpreters> warm) { warm_ = std::move(warm); }
    bool kept() const { return warm_ != nullptr; }
    // What this run gives with each of its calls, and what they counted.
    sandbox::RunShare share() const;
    const sandbox::RunTally &tally() const { return *tally_; }

    // The pool's children show what they write in `output` (PoolConfig::output). Call it before
    // the first `get`.
    void show_output(std::shared_ptr<sandbox::ToolOutput> output) { output_ = std::move(output); }

    // Ends the pool's idle workers (each counted as retired, its job closed, killed and
    // reaped); nothing when the pool was never created. Workers busy in a call are left
    // alone, and the pool stays usable. Call it before the run time that started the workers
    // is destroyed. Never fails.
    void close_interpreters();

private:
    mutable std::once_flag once_;
    std::shared_ptr<sandbox::WorkerPool> pool_; // written once, under `once_`
    std::shared_ptr<sandbox::ToolOutput> output_;
    std::shared_ptr<WarmInterpreters> warm_;
    std::shared_ptr<sandbox::RunTally> tally_;
    std::atomic<bool> filled_{false};
};

} // namespace qm::py
