// python/judge.h: the judge call: a Python checker's callable judging a step's proposal and
// condensate, and how its answer becomes a verdict.
#pragma once

#include "python/interpreter.h"
#include "python/py.h"

#include "python/isolate.h"

#include "check/run.h"
#include "runtime/runner.h"

namespace qm::py {

// While one lives, the Python judges this thread calls (synchronously, through `run_checker`)
// are metered: `quillmarsh.report_usage` counts there, adding to `usage`, and
// `quillmarsh.current_attempt()` gives `attempt`. Scopes nest; the innermost counts.
class MeteredJudging {
public:
    explicit MeteredJudging(const Attempt *attempt);
    ~MeteredJudging();
    MeteredJudging(const MeteredJudging &) = delete;
    MeteredJudging &operator=(const MeteredJudging &) = delete;

    const Attempt *attempt;
    Usage usage;

private:
    MeteredJudging *outer_;
};

// A Judge around a Python callable. It may be called, copied into a run and dropped on any
// thread: the call takes the GIL for its whole duration (other Python threads wait meanwhile),
// and the reference to the callable is released under the GIL.
class PythonJudge final : public Judge {
public:
    // Takes a new reference to `callable`; the caller holds the GIL.
    explicit PythonJudge(PyObject *callable) : callable_(SharedRef::borrow(callable)) {}

    // Never fails: whatever goes wrong while judging is an Inconclusive verdict with its reason.
    // No further inputs are added.
    Judgement judge(const Checker &checker, const Proposal &proposal,
                    const Condensate &condensate) const override;

    // The callable, borrowed: alive as long as this judge is.
    PyObject *callable() const { return callable_.get(); }

private:
    SharedRef callable_;
};

// The dict a judge receives, keys in order: "intent", "schema", "tokens", "lossy", "slicer",
// "summary", then "stored" for a stored payload, then "digest". Null with a Python error set on
// failure. Needs the GIL.
[[nodiscard]] Ref judge_dict(const Proposal &proposal, const Condensate &condensate);

// The verdict of a judge's answer (the rules of the answer table; exceptions raised while
// reading it are swallowed). Needs the GIL.
[[nodiscard]] Verdict verdict_of_answer(PyObject *answer);

// The verdict of a judge whose call raised `exception` (null when it could not be fetched).
[[nodiscard]] Verdict verdict_of_raise(PyObject *exception);

// Calls `callable` with the judge dict and maps what happens to a verdict. Needs the GIL; leaves
// no Python error set.
[[nodiscard]] Verdict call_judge(PyObject *callable, const Proposal &proposal,
                                 const Condensate &condensate);

} // namespace qm::py
