"""run_blocking from Python: the latency of a one-step run, the cost of one step in a long `seq`,
and side by side the same chain of do-nothing nodes in the Python agent-graph library langgraph.

- one-step latency: a whole `run_blocking` call of a one-step flow (the kept compile, ledger,
  runner, executor, the kept run time, the report).
- both with default settings (a `seq` runs on one worker thread; QUILLMARSH_WORKER_THREADS when
  it is set) and, in a child process, on run times of one worker per processor
  (QUILLMARSH_WORKER_THREADS=`nproc`), the default before run times were sized to the flow.
- per step: (time of an N-step `seq` - time of a one-step flow) / (N - 1), so the run time's
  construction is not spread over the steps. Every step is the whole lifecycle against the mock
  runner: seven chained ledger records, budget reserve and charge, four runner calls.
- langgraph: a `StateGraph` of N nodes chained START -> n0 -> ... -> END, each returning {},
  compiled once and invoked; time per node = invoke time / N. langgraph is never a dependency of
  the package: it is read from a separate environment (build/bench-venv, made by
  `bash bench/bench_venv.sh`), and the comparison is skipped when that is absent.

Run (after tools/setup.sh): .venv/bin/python bench/run_compare.py [STEPS [REPEATS]]
"""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

STEPS = 1000
REPEATS = 7
ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH_PYTHON = ROOT / "build" / "bench-venv" / "bin" / "python"

LANGGRAPH = """
import json, sys, time
from typing import TypedDict
from langgraph.graph import END, START, StateGraph

class State(TypedDict):
    n: int

def nothing(state):
    return {}

steps, repeats = int(sys.argv[1]), int(sys.argv[2])
graph = StateGraph(State)
names = [f"n{i}" for i in range(steps)]
for name in names:
    graph.add_node(name, nothing)
graph.add_edge(START, names[0])
for a, b in zip(names, names[1:]):
    graph.add_edge(a, b)
graph.add_edge(names[-1], END)
app = graph.compile()
config = {"recursion_limit": steps + 10}
app.invoke({"n": 0}, config)
times, cpu = [], []
for _ in range(repeats):
    start, start_cpu = time.perf_counter(), time.process_time()
    app.invoke({"n": 0}, config)
    times.append(time.perf_counter() - start)
    cpu.append(time.process_time() - start_cpu)
import importlib.metadata
print(json.dumps({"times": times, "cpu": cpu, "version": importlib.metadata.version("langgraph")}))
"""


def seq_flow(qm, steps):
    b = qm.FlowBuilder(f"seq{steps}")
    nodes = [
        b.step(reasoner="drafter", tools=[], check="lint", tokens=100, sources=["prompt"])
        for _ in range(steps)
    ]
    return b.finish(b.seq(nodes))


def registry_for(qm):
    registry = qm.Registry()
    registry.add_reasoner(
        "drafter",
        "1.0.0",
        usd_per_million_in="3",
        usd_per_million_out="15",
        as_of=(2025, 1, 1),
        max_output=4096,
    )
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def timed(qm, flow, registry, repeats):
    """Median wall time and median CPU time of the process (every thread) per call."""
    qm.run_blocking(flow, registry)  # warm
    wall, cpu = [], []
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        report = qm.run_blocking(flow, registry)
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
        assert report["succeeded"], report["failure"]
    return statistics.median(wall), statistics.median(cpu)


def langgraph_times(steps, repeats):
    if os.environ.get("QM_BENCH_PYTHON"):
        python = pathlib.Path(os.environ["QM_BENCH_PYTHON"])
    else:
        python = BENCH_PYTHON
    if not python.exists():
        return None, f"no benchmark environment at {python} (bash bench/bench_venv.sh makes it)"
    done = subprocess.run(
        [str(python), "-c", LANGGRAPH, str(steps), str(repeats)],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        return None, "langgraph did not run: " + done.stderr.strip().splitlines()[-1]
    return json.loads(done.stdout), None


def measure(steps, repeats):
    """{"one": (wall, cpu), "step": (wall, cpu)} of run_blocking in this process."""
    from quillmarsh import _quillmarsh as qm

    registry = registry_for(qm)
    one = timed(qm, seq_flow(qm, 1), registry, repeats * 5)
    many = timed(qm, seq_flow(qm, steps), registry, repeats)
    span = max(steps - 1, 1)
    return {"one": one, "step": tuple((m - o) / span for m, o in zip(many, one))}


def measure_on_every_processor(steps, repeats):
    """The same in a child process whose run times have one worker thread per processor."""
    env = dict(os.environ, QUILLMARSH_WORKER_THREADS=str(os.cpu_count()))
    done = subprocess.run(
        [sys.executable, __file__, str(steps), str(repeats), "--measure"],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    )
    return json.loads(done.stdout)


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    if sys.argv[3:] == ["--measure"]:
        print(json.dumps(measure(steps, repeats)))
        return

    workers = os.environ.get("QUILLMARSH_WORKER_THREADS")
    label = f"{workers} workers" if workers else "default settings (1 worker for a seq)"
    rows = [(label, measure(steps, repeats))]
    if not workers:
        rows.append((f"{os.cpu_count()} workers", measure_on_every_processor(steps, repeats)))
    for label, got in rows:
        (one, one_cpu), (step, step_cpu) = got["one"], got["step"]
        print(
            f"run_blocking on {label}: one-step flow {one * 1e6:.0f} µs per call "
            f"({one_cpu * 1e6:.0f} µs CPU); {steps}-step seq {step * 1e6:.1f} µs per step "
            f"({step_cpu * 1e6:.1f} µs CPU), 7 ledger records each"
        )
    lg, why = langgraph_times(steps, repeats)
    if lg is None:
        print(f"langgraph comparison skipped: {why}")
        return
    node = statistics.median(lg["times"]) / steps
    node_cpu = statistics.median(lg["cpu"]) / steps
    print(
        f"langgraph {lg['version']}, {steps} chained do-nothing nodes: "
        f"{node * 1e6:.1f} µs per node ({node_cpu * 1e6:.1f} µs CPU)"
    )
    for label, got in rows:
        step, step_cpu = got["step"]
        print(
            f"ratio on {label}: {node / step:.1f}x less time per step here "
            f"({node_cpu / step_cpu:.1f}x less CPU; goal: 25x)"
        )


if __name__ == "__main__":
    main()
