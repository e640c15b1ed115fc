"""A served checker's judge and a served router as calls the engine can stop: what running them
on the dispatcher's pool (through `Dispatcher.judge` and `Dispatcher.route`, as `current_call()`)
costs per step against calling them on the engine's own thread (a dispatcher without those two
methods, where neither can be told to stop).

- judge: the time per step of a `seq` of host-tool steps whose checker the dispatcher serves,
  through the pool and on the engine's thread; the difference is what a judge's call costs.
- router: the time per route of a `seq` of routes, each sending a tool-less step down its arm.

Each of REPEATS rounds (after one to warm up) measures both roads in turn, so that they compare
the same minutes of a shared machine's load; figures are the medians over the rounds.

Run (after tools/setup.sh): .venv/bin/python bench/decision_calls.py [STEPS [REPEATS]]
"""

import statistics
import sys
import time
import warnings

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

STEPS = 200
REPEATS = 7


class OnTheEnginesThread:
    """A dispatcher as the engine sees it, without `judge` and `route`: the engine then calls
    judges and routers on its own thread."""

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, name):
        if name in ("judge", "route"):
            raise AttributeError(name)
        return getattr(self._inner, name)


def setup(steps):
    registry = qm.Registry()
    manifest = qm.ToolManifest("echo", "1.0.0", [], isolation="inproc")
    registry.add_tool(manifest)
    registry.add_reasoner("drafter")
    registry.add_reasoner("pick")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    d = Dispatcher()
    d.add_tool(manifest, lambda text: text)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    d.add_router("pick", lambda text: "on")

    def step(b):
        return b.step(
            reasoner="drafter", tools=["echo"], check="lint", tokens=100, sources=["prompt"]
        )

    b = qm.FlowBuilder("judged")
    judged = b.finish(b.seq([step(b) for _ in range(steps)]))
    b = qm.FlowBuilder("routed")
    routes = []
    for _ in range(steps):
        quiet = b.step(reasoner="drafter", tools=[], check="mock", tokens=100, sources=["prompt"])
        routes.append(b.route(router="pick", arms=[("on", quiet)]))
    routed = b.finish(b.seq(routes))
    return registry, d, judged, routed


def per_step(flow, registry, dispatcher, steps):
    started = time.perf_counter()
    report = qm.run_blocking(flow, registry, "x", dispatcher=dispatcher)
    took = time.perf_counter() - started
    assert report["succeeded"], report["failure"]
    return took / steps * 1e6


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    # The routed steps' checker is the engine's mock, which a run warns of once.
    warnings.simplefilter("ignore", RuntimeWarning)
    registry, d, judged, routed = setup(steps)
    engine = OnTheEnginesThread(d)
    rows = {
        "judge": (judged, []),
        "router": (routed, []),
    }
    with d:
        for round_ in range(repeats + 1):
            for flow, figures in rows.values():
                pool = per_step(flow, registry, d, steps)
                here = per_step(flow, registry, engine, steps)
                if round_:  # the first round warms up
                    figures.append((pool, here))
    print(f"{steps} steps a run, median of {repeats} rounds (µs per step)")
    for name, (_, figures) in rows.items():
        pool = statistics.median(f[0] for f in figures)
        here = statistics.median(f[1] for f in figures)
        print(
            f"{name:7} on the pool {pool:8.1f}   on the engine's thread {here:8.1f}   "
            f"difference {pool - here:+8.1f}"
        )


if __name__ == "__main__":
    main()
