"""run_blocking from Python: the latency of a one-step run, the cost of one step in a long `seq`,
and side by side the same chain of do-nothing nodes in the Python agent-graph library langgraph.

- one-step latency: a whole `run_blocking` call of a one-step flow (compile, ledger, runner,
  executor, the run time built for the call and its threads started and joined, the report).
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


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    from quillmarsh import _quillmarsh as qm

    registry = registry_for(qm)
    one, one_cpu = timed(qm, seq_flow(qm, 1), registry, repeats * 5)
    many, many_cpu = timed(qm, seq_flow(qm, steps), registry, repeats)
    span = max(steps - 1, 1)
    per_step, per_step_cpu = (many - one) / span, (many_cpu - one_cpu) / span
    print(f"run_blocking, one-step flow: {one * 1e6:.0f} µs per call ({one_cpu * 1e6:.0f} µs CPU)")
    print(
        f"run_blocking, {steps}-step seq: {many * 1e3:.2f} ms; per step "
        f"{per_step * 1e6:.1f} µs ({per_step_cpu * 1e6:.1f} µs CPU), 7 ledger records each"
    )
    got, why = langgraph_times(steps, repeats)
    if got is None:
        print(f"langgraph comparison skipped: {why}")
        return
    per_node = statistics.median(got["times"]) / steps
    per_node_cpu = statistics.median(got["cpu"]) / steps
    print(
        f"langgraph {got['version']}, {steps} chained do-nothing nodes: "
        f"{per_node * 1e6:.1f} µs per node ({per_node_cpu * 1e6:.1f} µs CPU)"
    )
    print(
        f"ratio: {per_node / per_step:.1f}x less time per step here "
        f"({per_node_cpu / per_step_cpu:.1f}x less CPU; goal: 20x)"
    )


if __name__ == "__main__":
    main()
