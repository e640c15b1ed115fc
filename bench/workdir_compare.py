"""A child's start against the size of its working directory.

A one-shot call (a tool with isolation "process" whose step holds a directory grant) starts a
fresh child interpreter in the working directory of the run. The child sees of that directory
only its code: the pool reads the modules once, into a pack its children's views copy, and binds
the packages. Here the working directory holds the tool's module and MODULES more modules
(1, 100, 1,000 and 5,000 in all); per call: the time of a CALLS-step `seq` of such calls less
that of a CALLS-step `seq` of tool-less steps, over CALLS, after a warm run. The goal: with 1,000
modules within 1.5 times the call with the tool's module alone. Each round measures every size
in turn, in an order that rotates; figures are the medians over the rounds, in ms. The mode the
calls ran in (the view, or the filter where no view can be built) is read from the reports.

Run (after tools/setup.sh): .venv/bin/python bench/workdir_compare.py [CALLS [ROUNDS]]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

SIZES = [1, 100, 1000, 5000]
CALLS = 20
ROUNDS = 5
GOAL = (1000, 1.5)  # modules, and the most times the call with the tool's module alone

TOOLS = """
def echo(text):
    return text
"""


def per_call(qm, dispatcher_type, tools, granted, calls):
    """Seconds per one-shot call in the current directory, and the filesystem confinement its
    run reported."""
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    grant = f"fs:read:{granted}/**"
    manifest = qm.ToolManifest("echo", "1.0.0", [grant], isolation="process")
    registry.add_tool(manifest)

    def flow(with_tool):
        b = qm.FlowBuilder("bench")
        steps = [
            b.step(
                reasoner="drafter",
                tools=["echo"] if with_tool else [],
                check="mock",
                tokens=10,
                sources=["prompt"],
            )
            for _ in range(calls)
        ]
        return b.finish(b.seq(steps))

    with_tool, without = flow(True), flow(False)
    with dispatcher_type() as dispatcher:
        dispatcher.add_tool(manifest, tools.echo, {"text": grant})
        report = qm.run_blocking(with_tool, registry, dispatcher=dispatcher)  # warm
        assert report["succeeded"], report["failure"]
        started = time.perf_counter()
        report = qm.run_blocking(with_tool, registry, dispatcher=dispatcher)
        middle = time.perf_counter()
        qm.run_blocking(without, registry, dispatcher=dispatcher)
        ended = time.perf_counter()
    assert report["succeeded"], report["failure"]
    return ((middle - started) - (ended - middle)) / calls, report["isolation"][0]["enforced"]["fs"]


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    # Outside /tmp: a view has a private /tmp of its own.
    scratch = tempfile.mkdtemp(prefix="qm-workdir-bench-", dir="/var/tmp")
    try:
        granted = os.path.join(scratch, "granted")
        os.mkdir(granted)
        dirs = {}
        for size in SIZES:
            work = os.path.join(scratch, f"work{size}")
            os.mkdir(work)
            with open(os.path.join(work, "qm_bench_workdir_tools.py"), "w") as f:
                f.write(TOOLS)
            for i in range(size - 1):
                with open(os.path.join(work, f"qm_bench_module_{i}.py"), "w") as f:
                    f.write(f"VALUE = {i}\n")
            dirs[size] = work
        sys.path.insert(0, dirs[SIZES[0]])
        import qm_bench_workdir_tools as tools

        seen = {size: [] for size in SIZES}
        modes = set()
        here = os.getcwd()
        for round_ in range(rounds):
            order = SIZES[round_ % len(SIZES) :] + SIZES[: round_ % len(SIZES)]
            for size in order:
                os.chdir(dirs[size])
                took, mode = per_call(qm, Dispatcher, tools, granted, calls)
                seen[size].append(took)
                modes.add(mode)
        os.chdir(here)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    mode = "view" if modes == {"interposed"} else "filter" if modes == {"none"} else str(modes)
    print(f"one-shot call by working-directory size ({mode}; medians of {rounds} rounds)")
    base = statistics.median(seen[SIZES[0]])
    for size in SIZES:
        median = statistics.median(seen[size])
        print(f"  {size:>5} modules: {median * 1e3:7.2f} ms  ({median / base:.2f}x)")
    modules, most = GOAL
    ratio = statistics.median(seen[modules]) / base
    print(
        f"goal: {modules} modules within {most}x: {ratio:.2f}x {'met' if ratio <= most else 'NOT met'}"
    )


if __name__ == "__main__":
    main()
