"""Short runs kept in one SQLite store, one after another, against the same runs in memory: what
a sequence of runs pays for its store, now that a process keeps the store open between its runs.

- per run: RUNS one-step runs in a loop (a Python tool in this interpreter and a checker, through
  one dispatcher, as an application's runs are), timed as a whole and divided by RUNS; the
  in-memory loop and the store loop taken in turn, ROUNDS times, the median of each. Each round's
  store is a fresh file in a directory under build/ (the disk the build uses, not a tmpfs), and
  its first run (which makes the store) is outside the time.
- also the same loops with the mock runner alone (no dispatcher): the engine's own floor.

Run (after tools/setup.sh): .venv/bin/python bench/short_runs.py [RUNS [ROUNDS]]
"""

import pathlib
import shutil
import statistics
import sys
import tempfile
import time

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

RUNS = 300
ROUNDS = 5
ROOT = pathlib.Path(__file__).resolve().parents[1]
ECHO = qm.ToolManifest("echo", "1.0.0", [], isolation="inproc")


def registry():
    reg = qm.Registry()
    reg.add_tool(ECHO)
    reg.add_reasoner("drafter", "1.0.0")
    reg.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return reg


def flow(tools):
    b = qm.FlowBuilder("short")
    return b.finish(
        b.step(reasoner="drafter", tools=tools, check="lint", tokens=100, sources=["prompt"])
    )


def loop(runs, one):
    start = time.perf_counter()
    for _ in range(runs):
        one()
    return (time.perf_counter() - start) / runs


def measure(runs, rounds, folder, dispatched):
    reg = registry()
    short = flow(["echo"] if dispatched else [])
    memory, stored = [], []
    with Dispatcher() as d:
        d.add_tool(ECHO, lambda text: text.upper())
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        kwargs = {"dispatcher": d} if dispatched else {}

        def one(**more):
            report = qm.run_blocking(short, reg, "hello", **kwargs, **more)
            assert report["succeeded"], report["failure"]

        one()  # warm
        for i in range(rounds):
            store = folder / f"short{int(dispatched)}-{i}.db"
            one(ledger=store)  # makes the store, outside the time
            memory.append(loop(runs, one))
            stored.append(loop(runs, lambda store=store: one(ledger=store)))
    return statistics.median(memory), statistics.median(stored)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else RUNS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    (ROOT / "build").mkdir(exist_ok=True)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="short-runs-", dir=ROOT / "build"))
    try:
        print(f"{runs} one-step runs in a loop, median of {rounds} rounds")
        print(f"{'':<28}{'in memory':>12}{'SQLite store':>14}{'ratio':>8}{'store runs/s':>14}")
        for name, dispatched in (("Python tool and checker", True), ("mock runner", False)):
            memory, stored = measure(runs, rounds, folder, dispatched)
            print(
                f"{name:<28}{memory * 1e3:>9.3f} ms{stored * 1e3:>11.3f} ms"
                f"{stored / memory:>7.2f}x{1 / stored:>14.0f}"
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
