"""Runs per second of one process: THREADS threads each calling `run_blocking` back to back on a
one-step flow whose tool runs in a pooled child interpreter, all through one dispatcher (goal:
5,000 runs/s from 8 threads on 8 cores). Measured in turns, ROUNDS times, in one run of this
script:

- process: the tool in a pooled child interpreter (the figure the goal is about);
- process, site read afresh: the same, with the site directories' `.pth` files listed and read
  again for every run, as every run did before they were kept between runs;
- in this interpreter: the same flow with the tool run in this interpreter, for scale.

Each figure is the median over the rounds, printed with the load average when it was taken.
SPINNERS processes (none by default) spin in pure Python throughout, to measure beside busy cores.

Run (after tools/setup.sh): .venv/bin/python bench/thread_runs.py [SECONDS [THREADS [ROUNDS [SPINNERS]]]]
"""

import multiprocessing
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import warm_runs  # noqa: E402
from quillmarsh import _pinned  # noqa: E402
from quillmarsh import _quillmarsh as qm  # noqa: E402


def spin():
    while True:
        pass


def runs_per_second(seconds, threads, flow, reg, dispatcher):
    counts = [0] * threads
    failures = []
    stop = time.perf_counter() + seconds

    def loop(i):
        n = 0
        while time.perf_counter() < stop:
            report = qm.run_blocking(flow, reg, dispatcher=dispatcher)
            if not report["succeeded"]:
                failures.append(report["failure"])
                return
            n += 1
        counts[i] = n

    workers = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
    begin = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures, failures[0]
    return sum(counts) / (time.perf_counter() - begin)


def main(argv):
    seconds = float(argv[1]) if len(argv) > 1 else 3.0
    threads = int(argv[2]) if len(argv) > 2 else 8
    rounds = int(argv[3]) if len(argv) > 3 else 5
    spinners = int(argv[4]) if len(argv) > 4 else 0
    # The tools' module in a working directory of its own, outside /tmp.
    work = pathlib.Path(tempfile.mkdtemp(prefix="qm-thread-runs-", dir="/var/tmp"))
    (work / "qm_warm_bench_tools.py").write_text(warm_runs.TOOLS)
    os.chdir(work)
    sys.path.insert(0, str(work))
    import qm_warm_bench_tools as module

    one = warm_runs.flow(["first"])
    child_reg, child_manifests = warm_runs.registry("process")
    host_reg, host_manifests = warm_runs.registry("inproc")
    child_d = warm_runs.dispatcher_for(child_manifests, module)
    host_d = warm_runs.dispatcher_for(host_manifests, module)
    settle = _pinned._PTH_SETTLE_NS

    def afresh():
        _pinned._PTH_SETTLE_NS = 1 << 80  # no look is ever kept
        _pinned._pth_kept.clear()
        try:
            return runs_per_second(seconds, threads, one, child_reg, child_d)
        finally:
            _pinned._PTH_SETTLE_NS = settle

    sides = {
        "process": lambda: runs_per_second(seconds, threads, one, child_reg, child_d),
        "process, site read afresh": afresh,
        "in this interpreter": lambda: runs_per_second(seconds, threads, one, host_reg, host_d),
    }
    spinning = [multiprocessing.Process(target=spin, daemon=True) for _ in range(spinners)]
    for process in spinning:
        process.start()
    try:
        # Warm: every worker a thread can need is started before anything is timed.
        runs_per_second(min(seconds, 1.0), threads, one, child_reg, child_d)
        figures = {name: [] for name in sides}
        loads = []
        for _ in range(rounds):
            loads.append(os.getloadavg()[0])
            for name, side in sides.items():
                figures[name].append(side())
    finally:
        for process in spinning:
            process.terminate()
        child_d.close()
        host_d.close()
    print(
        f"{threads} threads, {spinners} spinning processes, load average "
        f"{min(loads):.1f} to {max(loads):.1f} over {rounds} rounds of {seconds:g} s a side"
    )
    for name, values in figures.items():
        print(f"  {name:>26}: {statistics.median(values):8.0f} runs/s (median of {len(values)})")
    base = statistics.median(figures["process, site read afresh"])
    print(f"  kept site / read afresh: {statistics.median(figures['process']) / base:.2f}x")


if __name__ == "__main__":
    main(sys.argv)
