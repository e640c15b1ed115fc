"""Process tools over many runs: what a dispatcher that keeps its pooled workers between runs
saves, measured side by side in one run of this script.

- kept: RUNS runs of a one-step flow whose tool runs in a child interpreter, through one
  dispatcher; the interpreters started over all of them (the reports' `interpreters.started`),
  and the time per run. Beside it the same runs each through a dispatcher of its own, closed
  after the run (every run starts its worker, as when the pool lived for one run).
- at once: AT_ONCE runs started together from as many threads through one dispatcher, each a
  two-step flow of two process tools, against the same flow with both tools in this interpreter;
  the wall time of the whole batch, the median of ROUNDS batches taken in turn, and its ratio;
  and the interpreters each batch of process tools started (the warm-up batch first).

Run (after tools/setup.sh): .venv/bin/python bench/warm_runs.py [RUNS [AT_ONCE [ROUNDS]]]
"""

import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = """
def first(text=""):
    return "first:" + text[:20]

def second(text=""):
    return "second:" + text[:20]
"""


def registry(isolation):
    reg = qm.Registry()
    reg.add_reasoner("drafter", "1.0.0")
    reg.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    manifests = [
        qm.ToolManifest(name, "1.0.0", [], isolation=isolation) for name in ("first", "second")
    ]
    for manifest in manifests:
        reg.add_tool(manifest)
    return reg, manifests


def flow(steps):
    b = qm.FlowBuilder("warm")
    return b.finish(
        b.seq(
            [
                b.step(
                    reasoner="drafter", tools=[name], check="mock", tokens=100, sources=["prompt"]
                )
                for name in steps
            ]
        )
    )


def dispatcher_for(manifests, module):
    d = Dispatcher(max_workers=32)
    for manifest in manifests:
        d.add_tool(manifest, getattr(module, manifest.name))
    return d


def kept(runs, module):
    reg, manifests = registry("process")
    one = flow(["first"])
    d = dispatcher_for(manifests, module)
    started = 0
    begin = time.perf_counter()
    for _ in range(runs):
        report = qm.run_blocking(one, reg, dispatcher=d)
        assert report["succeeded"], report["failure"]
        started += report["interpreters"]["started"]
    took = time.perf_counter() - begin
    d.close()
    fresh_started = 0
    begin = time.perf_counter()
    for _ in range(runs):
        with dispatcher_for(manifests, module) as d:
            report = qm.run_blocking(one, reg, dispatcher=d)
        assert report["succeeded"], report["failure"]
        fresh_started += report["interpreters"]["started"]
    fresh_took = time.perf_counter() - begin
    return started, took / runs, fresh_started, fresh_took / runs


def batch(at_once, reg, two, d, started=None):
    failures = []

    def one():
        report = qm.run_blocking(two, reg, dispatcher=d)
        if not report["succeeded"]:
            failures.append(report["failure"])
        if started is not None:
            started.append(report["interpreters"]["started"])

    threads = [threading.Thread(target=one) for _ in range(at_once)]
    begin = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures[0]
    return time.perf_counter() - begin


def at_once(at_once, rounds, module):
    two = flow(["first", "second"])
    child_reg, child_manifests = registry("process")
    host_reg, host_manifests = registry("inproc")
    child_d = dispatcher_for(child_manifests, module)
    host_d = dispatcher_for(host_manifests, module)
    # Warm: the workers start in the first batch, and no later batch should start any.
    starts = [[]]
    batch(at_once, child_reg, two, child_d, starts[-1])
    batch(at_once, host_reg, two, host_d)
    child, host = [], []
    for _ in range(rounds):
        starts.append([])
        child.append(batch(at_once, child_reg, two, child_d, starts[-1]))
        host.append(batch(at_once, host_reg, two, host_d))
    child_d.close()
    host_d.close()
    return statistics.median(child), statistics.median(host), [sum(s) for s in starts]


def main(argv):
    runs = int(argv[1]) if len(argv) > 1 else 200
    together = int(argv[2]) if len(argv) > 2 else 20
    rounds = int(argv[3]) if len(argv) > 3 else 9
    # The tools' module in a working directory of its own, outside /tmp.
    work = pathlib.Path(tempfile.mkdtemp(prefix="qm-warm-bench-", dir="/var/tmp"))
    (work / "qm_warm_bench_tools.py").write_text(TOOLS)
    os.chdir(work)
    sys.path.insert(0, str(work))
    import qm_warm_bench_tools as module

    started, per_run, fresh_started, fresh_per_run = kept(runs, module)
    print(
        f"{runs} one-step runs, one dispatcher: {started} interpreters started, "
        f"{per_run * 1e3:.2f} ms a run"
    )
    print(
        f"{runs} one-step runs, a dispatcher each: {fresh_started} interpreters started, "
        f"{fresh_per_run * 1e3:.2f} ms a run"
    )
    child, host, starts = at_once(together, rounds, module)
    print(f"{together} two-step runs at once: interpreters started by each batch: {starts}")
    print(
        f"{together} two-step runs at once: process tools {child * 1e3:.1f} ms, host tools "
        f"{host * 1e3:.1f} ms, ratio {child / host:.2f}"
    )


if __name__ == "__main__":
    main(sys.argv)
