"""Tools called in turn through run_blocking: how many child interpreters a run starts, and its
wall time, for each pattern of calls (one pooled call a step, in a `seq`, on the pool of four
idle places that every run has). Each start is a new child (in the interposer's view where the
host builds one) and a new interpreter, so the starts are most of a pattern's time.

| pattern | calls | at most |
|---|---|---|
| a, b, c, d, e, e, e, e | 8 | 5 |
| hot t0 between 12 cold tools (t0, t1, t0, t2, ..., t12, t0) | 25 | 13 |
| a, b, c, d, then (d, e) x 6 | 16 | 6 |
| a cycle of 8 tools, twice | 16 | 16 |
| 4 tools round robin x 4 | 16 | 4 |
| t1 t4 t0 t2 t0 t2 t1 t0 t3 t4 t3, x 8 (two alternating gaps) | 88 | 5 |

Each of REPEATS rounds runs every pattern once; the figures are the medians over the rounds (the
starts do not vary from round to round). The tools' working directory is made in the home
directory, outside /tmp, which a child's view replaces with a private one.

Run (after tools/setup.sh): .venv/bin/python bench/pool_patterns.py [REPEATS | --quick]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

REPEATS = 5

PATTERNS = [
    ("a b c d e e e e", [0, 1, 2, 3, 4, 4, 4, 4], 5),
    ("hot t0 between 12 cold", [0] + [t for cold in range(1, 13) for t in (cold, 0)], 13),
    ("a b c d (d e)x6", [0, 1, 2, 3] + [3, 4] * 6, 6),
    ("cycle of 8, twice", list(range(8)) * 2, 16),
    ("4 round robin x4", list(range(4)) * 4, 4),
    ("alternating gaps x8", [1, 4, 0, 2, 0, 2, 1, 0, 3, 4, 3] * 8, 5),
]


def run_pattern(qm, Dispatcher, tools, calls):
    """One run of `calls`: its wall time in seconds and the workers it started."""
    manifests = [qm.ToolManifest(f"t{i}", "1.0.0", [], isolation="process") for i in range(13)]
    registry = qm.Registry()
    for manifest in manifests:
        registry.add_tool(manifest)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    with Dispatcher() as dispatcher:
        for i, manifest in enumerate(manifests):
            dispatcher.add_tool(manifest, getattr(tools, f"t{i}"))
        b = qm.FlowBuilder("turns")
        steps = [
            b.step(reasoner="drafter", tools=[f"t{c}"], check="mock", tokens=100, sources=[])
            for c in calls
        ]
        flow = b.finish(b.seq(steps))
        start = time.perf_counter()
        report = qm.run_blocking(flow, registry, dispatcher=dispatcher)
        wall = time.perf_counter() - start
    if not report["succeeded"]:
        raise RuntimeError(report["failure"])
    return wall, report["interpreters"]["started"]


def main(argv):
    quick = "--quick" in argv
    repeats = 1 if quick else int(argv[1]) if len(argv) > 1 else REPEATS
    patterns = PATTERNS[:1] if quick else PATTERNS
    home = os.path.expanduser("~")
    workdir = tempfile.mkdtemp(
        prefix="qm-bench-patterns-", dir=home if os.access(home, os.W_OK) else None
    )
    here = os.getcwd()
    try:
        with open(os.path.join(workdir, "qm_pattern_tools.py"), "w") as f:
            f.write("".join(f"def t{i}():\n    return 't{i}'\n" for i in range(13)))
        os.chdir(workdir)
        sys.path.insert(0, workdir)
        import qm_pattern_tools

        from quillmarsh import _quillmarsh as qm
        from quillmarsh.dispatch import Dispatcher

        walls = {name: [] for name, _, _ in patterns}
        starts = {name: [] for name, _, _ in patterns}
        for _ in range(repeats):
            for name, calls, _ in patterns:
                wall, started = run_pattern(qm, Dispatcher, qm_pattern_tools, calls)
                walls[name].append(wall)
                starts[name].append(started)
        print(f"{'pattern':<26} {'calls':>5} {'at most':>7} {'started':>7} {'wall ms':>9}")
        for name, calls, at_most in patterns:
            print(
                f"{name:<26} {len(calls):>5} {at_most:>7} {statistics.median(starts[name]):>7g}"
                f" {statistics.median(walls[name]) * 1e3:>9.0f}"
            )
    finally:
        os.chdir(here)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
