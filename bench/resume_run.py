"""The cost of resuming a long run: a 1,000-step seq of a host tool in a SQLite ledger store,
whose host kills itself (SIGKILL) as step 901 begins, then resumed in a new process.

In that new process, after a warm-up run: the time of the 100 remaining steps run as a run of
their own (a 100-step seq of the same tool into the same store), the time of reading the killed
run's entries and outputs from the store (`_ledger_entries`, the reader the resume's own
checks use), and the time of `quillmarsh.resume` of the killed run, which replays the 900
committed steps from the store and carries out the 100 others. The goal: the resume takes at
most the 100 steps plus twice the read. Each round uses a store of its own; the figures are
each round's, and their medians.

Run (after tools/setup.sh): .venv/bin/python bench/resume_run.py [STEPS [ROUNDS]]
(the host dies as step STEPS * 9 // 10 + 1 begins).
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

STEPS = 1000
ROUNDS = 5

COMMON = r"""
import os, signal, sys, time
import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOL = qm.ToolManifest("work", "1.0.0", [], isolation="inproc")

def registry():
    r = qm.Registry()
    r.add_tool(TOOL)
    r.add_reasoner("drafter", "1.0.0")
    r.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return r

def flow(steps, name):
    b = qm.FlowBuilder(name)
    nodes = [b.step(reasoner="drafter", tools=["work"], check="lint", tokens=100,
                    sources=["prompt" if i == 0 else "condensate"]) for i in range(steps)]
    return b.finish(b.seq(nodes))

calls = 0
die_at = int(os.environ.get("QM_DIE_AT", "0"))

def work(text):
    global calls
    calls += 1
    if calls == die_at:
        os.kill(os.getpid(), signal.SIGKILL)
    return text[:40] + "."

def dispatcher():
    d = Dispatcher()
    d.add_tool(TOOL, work)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d
"""

HOST = (
    COMMON
    + r"""
store, steps = sys.argv[1], int(sys.argv[2])
with dispatcher() as d:
    qm.run_blocking(flow(steps, "long"), registry(), "go", dispatcher=d, ledger=store)
"""
)

RESUMER = (
    COMMON
    + r"""
import json

store, steps, run = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rest = steps - steps * 9 // 10
with dispatcher() as d:
    qm.run_blocking(flow(10, "warm"), registry(), "warm", dispatcher=d, ledger=store)
    started = time.perf_counter()
    qm.run_blocking(flow(rest, "rest"), registry(), "rest", dispatcher=d, ledger=store)
    remaining = time.perf_counter() - started
    started = time.perf_counter()
    qm._ledger_entries(store, run)
    read = time.perf_counter() - started
    started = time.perf_counter()
    report = quillmarsh.resume(run, registry(), ledger=store, dispatcher=d)
    resumed = time.perf_counter() - started
assert report["succeeded"], report["failure"]
[result] = quillmarsh.verify_ledger(store, run=run)
assert result["verified"], result["faults"]
print(json.dumps({"remaining": remaining, "read": read, "resume": resumed}))
"""
)


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    figures = []
    with tempfile.TemporaryDirectory(prefix="qm-resume-bench-", dir="/var/tmp") as scratch:
        for i in range(rounds):
            store = str(pathlib.Path(scratch) / f"runs{i}.db")
            env = dict(os.environ, QM_DIE_AT=str(steps * 9 // 10 + 1))
            died = subprocess.run([sys.executable, "-c", HOST, store, str(steps)], env=env)
            assert died.returncode == -9, died
            import quillmarsh

            [run] = [r["run"] for r in quillmarsh.Ledger(store).runs() if r["flow"] == "long"]
            env.pop("QM_DIE_AT")
            done = subprocess.run(
                [sys.executable, "-c", RESUMER, store, str(steps), run],
                env=env,
                capture_output=True,
                text=True,
                check=False,
            )
            assert done.returncode == 0, done.stderr
            figure = json.loads(done.stdout.splitlines()[-1])
            figure["goal"] = figure["remaining"] + 2 * figure["read"]
            figures.append(figure)
            print(
                f"round {i}: resume {figure['resume'] * 1e3:.1f} ms; the {steps - steps * 9 // 10} "
                f"remaining steps {figure['remaining'] * 1e3:.1f} ms, reading the store "
                f"{figure['read'] * 1e3:.1f} ms, goal {figure['goal'] * 1e3:.1f} ms: "
                f"{figure['resume'] / figure['goal']:.2f} of it"
            )
    ratio = statistics.median(f["resume"] / f["goal"] for f in figures)
    print(f"median: the resume takes {ratio:.2f} of the goal (at most 1 meets it)")


if __name__ == "__main__":
    main()
