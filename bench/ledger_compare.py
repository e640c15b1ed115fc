"""A step's cost when its run's ledger is kept in a SQLite store, against the in-memory ledger
and against the agent-graph library langgraph with its SQLite checkpointer on the same chain.

- per step: (time of an N-step `seq` - time of a one-step flow) / (N - 1), as in
  bench/run_compare.py; every step is the whole lifecycle against the mock runner, so seven
  ledger records, each kept in the run's log (one write) before the move it records takes
  effect, then the node's settlement; the log moves into the database in batches and at the
  run's end, which the time includes.
- the store is a file in a directory under build/ (on the disk the build uses; not a tmpfs),
  fresh for each measurement.
- langgraph: a `StateGraph` of N nodes chained START -> n0 -> ... -> END, each returning a
  one-key update, compiled with `SqliteSaver` over a file in the same directory, invoked with a
  new thread id each time (one checkpoint per node); time per node = invoke time / N. langgraph
  and langgraph-checkpoint-sqlite are read from build/bench-venv (`bash bench/bench_venv.sh`);
  the comparison is skipped when that is absent.

Run (after tools/setup.sh): .venv/bin/python bench/ledger_compare.py [STEPS [REPEATS]]
"""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from run_compare import BENCH_PYTHON, registry_for, seq_flow

STEPS = 1000
REPEATS = 5
ROOT = pathlib.Path(__file__).resolve().parents[1]

LANGGRAPH = """
import json, sqlite3, sys, time, uuid
from typing import TypedDict
from langgraph.graph import END, START, StateGraph
from langgraph.checkpoint.sqlite import SqliteSaver

class State(TypedDict):
    n: int

def step(state):
    return {"n": state["n"] + 1}

steps, repeats, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
graph = StateGraph(State)
names = [f"n{i}" for i in range(steps)]
for name in names:
    graph.add_node(name, step)
graph.add_edge(START, names[0])
for a, b in zip(names, names[1:]):
    graph.add_edge(a, b)
graph.add_edge(names[-1], END)
conn = sqlite3.connect(path, check_same_thread=False)
app = graph.compile(checkpointer=SqliteSaver(conn))

def once():
    config = {"recursion_limit": steps + 10, "configurable": {"thread_id": uuid.uuid4().hex}}
    assert app.invoke({"n": 0}, config)["n"] == steps

once()
times = []
for _ in range(repeats):
    start = time.perf_counter()
    once()
    times.append(time.perf_counter() - start)
import importlib.metadata
print(json.dumps({"times": times, "version": importlib.metadata.version("langgraph"),
                  "saver": importlib.metadata.version("langgraph-checkpoint-sqlite")}))
"""


def timed(qm, flow, registry, repeats, ledger):
    """Median wall time per call, each call into the store `ledger(i)` names (None: memory)."""
    qm.run_blocking(flow, registry, ledger=ledger(-1))  # warm
    wall = []
    for i in range(repeats):
        where = ledger(i)
        start = time.perf_counter()
        report = qm.run_blocking(flow, registry, ledger=where)
        wall.append(time.perf_counter() - start)
        assert report["succeeded"], report["failure"]
    return statistics.median(wall)


def per_step(qm, registry, steps, repeats, ledger):
    one = timed(qm, seq_flow(qm, 1), registry, repeats * 3, ledger)
    many = timed(qm, seq_flow(qm, steps), registry, repeats, ledger)
    return (many - one) / max(steps - 1, 1)


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    from quillmarsh import _quillmarsh as qm

    (ROOT / "build").mkdir(exist_ok=True)
    place = pathlib.Path(tempfile.mkdtemp(prefix="ledger-bench-", dir=ROOT / "build"))
    try:
        registry = registry_for(qm)
        memory = per_step(qm, registry, steps, repeats, lambda i: None)
        stored = per_step(
            qm, registry, steps, repeats, lambda i: str(place / f"runs-{steps}-{i + 1}.db")
        )
        print(f"{steps}-step seq, mock runner, 7 ledger records and a settlement a step:")
        print(f"  in-memory ledger: {memory * 1e6:.1f} µs per step")
        print(
            f"  SQLite store:     {stored * 1e6:.1f} µs per step "
            f"({stored / memory:.2f}x the in-memory ledger; goal: at most 3x)"
        )
        python = pathlib.Path(os.environ.get("QM_BENCH_PYTHON", BENCH_PYTHON))
        if not python.exists():
            print(f"langgraph comparison skipped: no {python} (bash bench/bench_venv.sh)")
            return
        done = subprocess.run(
            [str(python), "-c", LANGGRAPH, str(steps), str(repeats), str(place / "lg.db")],
            capture_output=True,
            text=True,
            check=False,
        )
        if done.returncode != 0:
            print("langgraph comparison skipped: " + done.stderr.strip().splitlines()[-1])
            return
        lg = json.loads(done.stdout)
        node = statistics.median(lg["times"]) / steps
        print(
            f"  langgraph {lg['version']} with SqliteSaver "
            f"(langgraph-checkpoint-sqlite {lg['saver']}): {node * 1e6:.1f} µs per node"
        )
        print(f"  ratio: {node / stored:.1f}x less time per step here (goal: at least 50x)")
    finally:
        shutil.rmtree(place, ignore_errors=True)


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    main()
