"""Authoring a 10,000-node flow from Python, then digest, save, load and plan; µs per node.

The flow: 3,333 blocks of two steps and a `par` over them, under one root `seq` (10,000 nodes).
bench/ir_authoring_bench.cpp builds the same flow natively; the difference between the two
authoring figures is the cost of the Python layer.

The flow declares a budget, so every reasoner it calls is priced (the fallback `backup` at the
same price as `r`, as an equivalent fallback is); `plan` then runs every pass of the compiler.

Run (after tools/setup.sh): .venv/bin/python bench/python_authoring.py [BLOCKS [REPEATS]]
"""

import os
import sys
import statistics
import tempfile
import time

from quillmarsh import _quillmarsh as qm

BLOCKS = 3333
REPEATS = 7


def author(blocks: int, name: str = "bench"):
    b = qm.FlowBuilder(name, tokens=1_000_000_000, calls=100_000, profiles=["A"])
    pars = []
    for i in range(blocks):
        tool = f"t{i % 7}"
        left = b.step(
            reasoner="r", tools=[tool], check="c", tokens=1000, sources=["prompt", "condensate"]
        )
        right = b.step(
            reasoner="r",
            tools=[tool, "shared"],
            check="c",
            tokens=1000,
            sources=["prompt"],
            fallbacks=["backup"],
        )
        pars.append(b.par([left, right]))
    root = b.seq(pars)
    return b, root


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main(blocks: int = BLOCKS, repeats: int = REPEATS):
    figures = {name: [] for name in ["author", "finish", "digest", "save", "load", "plan"]}
    nodes = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.qm")
        for _ in range(repeats):
            t, (builder, root) = timed(lambda: author(blocks))
            figures["author"].append(t)
            t, flow = timed(lambda: builder.finish(root))
            figures["finish"].append(t)
            nodes = len(flow)
            t, digest = timed(flow.digest)
            figures["digest"].append(t)
            t, _ = timed(lambda: flow.save(path))
            figures["save"].append(t)
            t, loaded = timed(lambda: qm.Flow.load(path))
            figures["load"].append(t)
            assert loaded.digest() == digest
            registry = bench_registry()
            t, plan = timed(lambda: flow.plan(registry))
            figures["plan"].append(t)
        size = os.path.getsize(path) if os.path.exists(path) else 0
    print(f"{nodes} nodes, .qm file {size} bytes, digest {digest}")
    for name, runs in figures.items():
        if runs:
            median = statistics.median(runs)
            print(f"{name:7} {median * 1e3:9.2f} ms  {median * 1e6 / nodes:7.3f} µs/node")


def bench_registry():
    registry = qm.Registry()
    for name in [f"t{i}" for i in range(7)] + ["shared"]:
        registry.add_tool(qm.ToolManifest(name, "1.0.0", [f"fs:read:/data/{name}/**"]))
    price = dict(
        usd_per_million_in="3", usd_per_million_out="15", as_of=(2025, 1, 15), max_output=4096
    )
    registry.add_reasoner("r", **price)
    registry.add_reasoner("backup", **price)
    registry.add_checker(qm.CheckerManifest("c", "1.0.0"))
    return registry


if __name__ == "__main__":
    main(*(int(arg) for arg in sys.argv[1:3]))
