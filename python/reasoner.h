// python/reasoner.h: a served reasoner's side of a step: its answer read into tool calls and a
// proposal, the turns of an agent, loop or repair kept for the next turn's request, and the
// attempt a call is told of.
#pragma once

#include "python/interpreter.h"
#include "python/py.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/proposal.h"
#include "core/result.h"
#include "runtime/runner.h"

namespace qm::py {

// The intent kind of a proposal a served reasoner made.
inline constexpr std::string_view REASONER_KIND = "python.reasoner";

// What a reasoner answered: the step's answer text when it calls no tool, else the calls it
// proposes (each `args` a CBOR map from a name to a text or an array of texts, in the order
// given; a name given twice keeps its last value).
struct ReasonerAnswer {
    std::optional<std::string> text;
    std::vector<ToolCall> calls;
};

// Reads what the reasoner `name` returned: a str, or a list or tuple of objects with `name`
// (a str) and `arguments` (a mapping from str to a str or a list of str), such as
// `quillmarsh.ToolCall`. The message naming the reasoner otherwise. Needs the GIL; leaves no
// Python error set.
expected<ReasonerAnswer, std::string> read_reasoner_answer(PyObject *value, std::string_view name);

// The proposal of a reasoner's answer: origin {`model` (the reasoner's reference), no sampling,
// BLAKE3 of the kind}, intent {REASONER_KIND, {"node": id, "turn": n, "answer": the text or
// null}}, then the calls and the atoms their filled templates request.
Proposal reasoner_proposal(std::string model, NodeId node, std::uint32_t turn,
                           ReasonerAnswer answer, GrantSet requests);

// The answer of a reasoner's proposal that calls no tool; nothing for any other proposal.
std::optional<std::string> proposal_answer(const Proposal &proposal);

// One turn of an agent, loop or repair as the runner saw it: each call with its result, and
// the answer a reasoner gave without calling a tool.
struct TurnRecord {
    std::uint32_t number = 1;
    std::vector<ToolCall> calls;
    std::vector<std::string> results;
    std::optional<std::string> answer;
};

// The turns of each invocation of an agent, loop or repair (`Attempt::series`), kept for the
// run. Safe to use from any thread; its lock is held for one record or one copy.
class TurnHistory {
public:
    // Adds what one step of `attempt`'s try did (a try of a loop or repair may hold several).
    void record(const Attempt &attempt, const Proposal &proposal,
                std::span<const std::string> results);
    // The tries before `attempt`'s, oldest first, each with the steps' calls joined.
    std::vector<TurnRecord> before(const Attempt &attempt) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<Digest, std::vector<TurnRecord>> turns_;
};

// The request's `history`: a dict per earlier turn {"turn", "calls" [{"name", "arguments",
// "result"}], "answer", "verdict", "reason"}, the verdict and reason being how the turn ended.
// Null with the Python error set. Needs the GIL.
[[nodiscard]] Ref history_list(std::span<const TurnRecord> turns, const Attempt &attempt);

// `quillmarsh._usage.Attempt(number, reasons)` for `attempt`, or None when it is null. Null with
// the Python error set. Needs the GIL.
[[nodiscard]] Ref attempt_object(const Attempt *attempt);

// The arguments of a proposed call as a Python dict (texts, lists of texts). Null with the
// Python error set. Needs the GIL.
[[nodiscard]] Ref arguments_dict(const cbor::Value &args);

// The module `quillmarsh._reasoning`; null with no error set where the package cannot be
// imported (an embedding that loads the extension alone, whose calls then go unmetered), null
// with the error set when importing it failed otherwise. Needs the GIL.
[[nodiscard]] Ref reasoning_module();

// `fn(argument)` metered (`quillmarsh._reasoning.call_metered`, with `attempt` for
// `current_attempt()`), its reported tokens added to `usage`; where the package cannot be
// imported, the plain call. The answer, or null with the error set. Needs the GIL.
[[nodiscard]] Ref call_metered(PyObject *fn, PyObject *argument, const Attempt *attempt,
                               std::uint64_t &tokens_in, std::uint64_t &tokens_out);

// "read(path='/a'), ls()": a proposal's calls, for the log.
std::string calls_text(std::span<const ToolCall> calls);

} // namespace qm::py
