"""Many small runs: runs per second of a 5-step flow from one thread against the agent-graph
library langgraph's 5-node graph, and how long an event loop waits while 120 runs are gathered
in it.

- runs per second: `run_blocking` of a `seq` of five mock steps, default settings (no
  QUILLMARSH_WORKER_THREADS), called back to back from one thread; against `invoke` of a
  compiled langgraph `StateGraph` of five do-nothing nodes chained START -> n0 -> ... -> END, in a
  process of its own kept alive between rounds (langgraph is read from build/bench-venv, made by
  `bash bench/bench_venv.sh`; the comparison is skipped without it). Each round times both, one
  after the other, so that a ratio compares the same minutes of a shared machine (goal: 10x).
- gathered runs: RUNS `quillmarsh.run` tasks gathered in one event loop beside a task that sleeps
  10 ms in a loop; the longest the ticker waited between two of its wake-ups (goal: at most
  100 ms), for a flow of five mock steps and for five steps that each call a host tool through
  one dispatcher.

Run (after tools/setup.sh): .venv/bin/python bench/many_runs.py [RUNS_PER_ROUND [ROUNDS [GATHERED]]]
"""

import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

RUNS = 2000
ROUNDS = 5
GATHERED = 120
ROOT = pathlib.Path(__file__).resolve().parents[1]
BENCH_PYTHON = ROOT / "build" / "bench-venv" / "bin" / "python"

LANGGRAPH = """
import sys, time
from typing import TypedDict
from langgraph.graph import END, START, StateGraph

class State(TypedDict):
    n: int

def nothing(state):
    return {}

graph = StateGraph(State)
names = [f"n{i}" for i in range(5)]
for name in names:
    graph.add_node(name, nothing)
graph.add_edge(START, names[0])
for a, b in zip(names, names[1:]):
    graph.add_edge(a, b)
graph.add_edge(names[-1], END)
app = graph.compile()
for _ in range(50):
    app.invoke({"n": 0})
import importlib.metadata
print(importlib.metadata.version("langgraph"), flush=True)
for line in sys.stdin:
    count = int(line)
    start = time.perf_counter()
    for _ in range(count):
        app.invoke({"n": 0})
    print(time.perf_counter() - start, flush=True)
"""


def echo(text: str) -> str:
    return text


def world():
    from quillmarsh import _quillmarsh as qm

    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    registry.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation="inproc"))

    def flow(tools):
        b = qm.FlowBuilder("five")
        steps = [
            b.step(reasoner="drafter", tools=tools, check="mock", tokens=100, sources=["prompt"])
            for _ in range(5)
        ]
        return b.finish(b.seq(steps))

    return qm, registry, flow([]), flow(["echo"])


def langgraph_process():
    python = pathlib.Path(os.environ.get("QM_BENCH_PYTHON", BENCH_PYTHON))
    if not python.exists():
        return None, f"no benchmark environment at {python} (bash bench/bench_venv.sh makes it)"
    process = subprocess.Popen(
        [str(python), "-c", LANGGRAPH],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    version = process.stdout.readline().strip()
    if not version:
        process.wait()
        return None, "langgraph did not start"
    return (process, version), None


def langgraph_rate(process, count):
    process.stdin.write(f"{count}\n")
    process.stdin.flush()
    return count / float(process.stdout.readline())


def engine_rate(qm, flow, registry, count):
    start = time.perf_counter()
    for _ in range(count):
        qm.run_blocking(flow, registry)
    return count / (time.perf_counter() - start)


async def gathered_gap(quillmarsh, flow, registry, runs, dispatcher=None):
    """(longest wait of a 10 ms ticker, wall time) while `runs` runs are gathered."""
    stop = asyncio.Event()
    gaps = []

    async def ticker():
        last = time.perf_counter()
        while not stop.is_set():
            await asyncio.sleep(0.01)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticking = asyncio.create_task(ticker())
    await asyncio.sleep(0.05)
    start = time.perf_counter()
    reports = await asyncio.gather(
        *(quillmarsh.run(flow, registry, "q", dispatcher=dispatcher) for _ in range(runs))
    )
    wall = time.perf_counter() - start
    stop.set()
    await ticking
    assert all(r["succeeded"] for r in reports), reports[0]["failure"]
    return max(gaps), wall


def main():
    per_round = int(sys.argv[1]) if len(sys.argv) > 1 else RUNS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    gathered = int(sys.argv[3]) if len(sys.argv) > 3 else GATHERED

    import quillmarsh
    from quillmarsh.dispatch import Dispatcher

    qm, registry, mock_flow, tool_flow = world()
    engine_rate(qm, mock_flow, registry, max(per_round // 10, 1))  # warm
    lg, why = langgraph_process()
    engine, graph = [], []
    for _ in range(rounds):
        engine.append(engine_rate(qm, mock_flow, registry, per_round))
        if lg:
            graph.append(langgraph_rate(lg[0], per_round))
    print(
        f"run_blocking, 5 mock steps, one thread, default settings: "
        f"{statistics.median(engine):,.0f} runs/s (rounds: "
        + ", ".join(f"{r:,.0f}" for r in engine)
        + ")"
    )
    if lg:
        lg[0].stdin.close()
        lg[0].wait()
        ratios = [e / g for e, g in zip(engine, graph)]
        print(
            f"langgraph {lg[1]}, 5 do-nothing nodes: {statistics.median(graph):,.0f} runs/s; "
            f"ratio {statistics.median(ratios):.1f}x (rounds: "
            + ", ".join(f"{r:.1f}" for r in ratios)
            + "; goal: 10x)"
        )
    else:
        print(f"langgraph comparison skipped: {why}")

    with Dispatcher() as dispatcher:
        dispatcher.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation="inproc"), echo)
        cases = [("5 mock steps", mock_flow, None), ("5 host tool calls", tool_flow, dispatcher)]
        for label, flow, served in cases:
            gaps = [
                asyncio.run(gathered_gap(quillmarsh, flow, registry, gathered, served))
                for _ in range(rounds)
            ]
            print(
                f"{gathered} runs gathered ({label}): a 10 ms ticker waited at most "
                + ", ".join(f"{g * 1e3:.0f}" for g, _ in gaps)
                + f" ms (goal: 100 ms); all runs done in "
                + ", ".join(f"{w * 1e3:.0f}" for _, w in gaps)
                + " ms"
            )
    print(json.dumps({"threads": len(os.listdir("/proc/self/task"))}))


if __name__ == "__main__":
    main()
