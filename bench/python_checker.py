"""Checker.evidence_for from Python: µs per call, the whole checking path.

Each call converts its arguments, builds the proposal and condensate, derives the test key from
its seed, builds a single-thread run time, digests both records, calls the judge under the GIL,
signs the verdict and builds the result dict. Three judges: one answering True, one answering an
object with `verdict` and `reason`, and one that raises (its repr goes into the reason).

Run (after tools/setup.sh): .venv/bin/python bench/python_checker.py [CALLS [REPEATS]]
"""

import statistics
import sys
import time

from quillmarsh import _quillmarsh as qm

CALLS = 2000
REPEATS = 7


class Answer:
    verdict = "fail"
    reason = "too long"


def raising(_):
    raise ValueError("no")


JUDGES = {
    "True": lambda _: True,
    "verdict object": lambda _: Answer(),
    "raises": raising,
}


def per_call(checker, subject, calls):
    start = time.perf_counter()
    for _ in range(calls):
        checker.evidence_for(subject)
    return (time.perf_counter() - start) / calls * 1e6


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    for subject_size in (16, 4096):
        subject = "x" * subject_size
        for name, judge in JUDGES.items():
            checker = qm.Checker("bench", 1, judge)
            times = [per_call(checker, subject, calls) for _ in range(repeats)]
            print(
                f"evidence_for, {subject_size:>5} B subject, judge {name:<15}"
                f" median {statistics.median(times):7.1f} µs  min {min(times):7.1f} µs"
            )


if __name__ == "__main__":
    main()
