"""A child's start, and the memory its working directory's code takes, against the size of that
directory.

A one-shot call (a tool with isolation "process" whose step holds a directory grant) starts a
fresh child interpreter in the working directory of the run. The pool reads the directory's code
once, when the run starts its first child, into one sealed memfd (sandbox/code_dir.h) that every
child of the run gets and imports the directory's code from. Here the working directory holds
the tool's module and more code: nothing else ("empty"), 1,000 modules over 100 packages, 500
packages, and 5,000 modules over 500 packages. Per call: the time of a CALLS-step `seq` of such
calls less that of a CALLS-step `seq` of tool-less steps, over CALLS, after a warm run. Each round
measures every layout in turn, in an order that rotates; figures are the medians over the
rounds, in ms. The goals: 1,000 modules within 1.5x of empty, 5,000 within 2x, 500 packages
within 2x.

Then the memory: a directory holding MIB MiB of modules, and a run of four pooled workers held
at once (four tools in `par`) and one one-shot call, against the same run in an empty directory
and against a run of one pooled worker; the system's shared memory (Shmem in /proc/meminfo, where
a memfd's pages count) read by a host tool while the workers are held. The goal: the code's
memory grows with the code, not with the number of children.

Run (after tools/setup.sh): .venv/bin/python bench/workdir_compare.py [CALLS [ROUNDS]]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

CALLS = 20
ROUNDS = 5
# layout name: (packages, modules in each); the tool's module is always there besides.
LAYOUTS = {
    "empty": (0, 0),
    "1,000 modules / 100 packages": (100, 10),
    "500 packages": (500, 0),
    "5,000 modules / 500 packages": (500, 10),
}
GOALS = {
    "1,000 modules / 100 packages": 1.5,
    "500 packages": 2.0,
    "5,000 modules / 500 packages": 2.0,
}
MIB = 60

TOOLS = """
def echo(text):
    return text
"""


def registry_of(qm, manifests):
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    for manifest in manifests:
        registry.add_tool(manifest)
    return registry


def per_call(qm, dispatcher_type, tools, granted, calls):
    """Seconds per one-shot call in the current directory, and the filesystem confinement its
    run reported."""
    grant = f"fs:read:{granted}/**"
    manifest = qm.ToolManifest("echo", "1.0.0", [grant], isolation="process")
    registry = registry_of(qm, [manifest])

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


def shmem_kib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("Shmem:"):
                return int(line.split()[1])
    return 0


def held_memory(qm, dispatcher_type, tools, granted, workers):
    """Shmem (KiB) while `workers` pooled workers are held and a one-shot call has run, read by a
    host tool at the end of the run."""
    grant = f"fs:read:{granted}/**"
    seen = []

    def look(text=""):
        seen.append(shmem_kib())
        return "looked"

    pooled = [qm.ToolManifest(f"p{i}", "1.0.0", [], isolation="process") for i in range(workers)]
    one_shot = qm.ToolManifest("o", "1.0.0", [grant], isolation="process")
    host = qm.ToolManifest("look", "1.0.0", [], isolation="inproc")
    b = qm.FlowBuilder("memory")

    def step(name):
        return b.step(reasoner="drafter", tools=[name], check="mock", tokens=10, sources=["p"])

    held = b.par([step(m.name) for m in pooled]) if workers > 1 else step(pooled[0].name)
    root = b.seq([held, step("o"), step("look")])
    with dispatcher_type() as dispatcher:
        for manifest in pooled:
            dispatcher.add_tool(manifest, tools.echo)
        dispatcher.add_tool(one_shot, tools.echo, {"text": grant})
        dispatcher.add_tool(host, look)
        report = qm.run_blocking(
            b.finish(root), registry_of(qm, [*pooled, one_shot, host]), dispatcher=dispatcher
        )
    assert report["succeeded"], report["failure"]
    return seen[0]


def make(root, name, packages, modules, big_mib=0):
    work = os.path.join(root, name)
    os.mkdir(work)
    with open(os.path.join(work, "qm_bench_workdir_tools.py"), "w") as f:
        f.write(TOOLS)
    for p in range(packages):
        package = os.path.join(work, f"qm_bench_pkg_{p}")
        os.mkdir(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        for m in range(modules):
            with open(os.path.join(package, f"mod_{m}.py"), "w") as f:
                f.write(f"VALUE = {m}\n")
    for i in range(big_mib):
        with open(os.path.join(work, f"qm_bench_big_{i}.py"), "w") as f:
            f.write("DATA = '" + "x" * ((1 << 20) - 12) + "'\n")
    return work


def report_times(seen, modes, rounds):
    mode = "view" if modes == {"interposed"} else "filter" if modes == {"none"} else str(modes)
    print(f"one-shot call by working directory ({mode}; medians of {rounds} rounds)")
    base = statistics.median(seen["empty"])
    for layout in LAYOUTS:
        median = statistics.median(seen[layout])
        goal = GOALS.get(layout)
        verdict = ""
        if goal:
            verdict = f"  goal {goal}x: {'met' if median / base <= goal else 'NOT met'}"
        print(f"  {layout:>30}: {median * 1e3:7.2f} ms  ({median / base:.2f}x){verdict}")


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    # Outside /tmp: a view has a private /tmp of its own.
    scratch = tempfile.mkdtemp(prefix="qm-workdir-bench-", dir="/var/tmp")
    here = os.getcwd()
    try:
        granted = os.path.join(scratch, "granted")
        os.mkdir(granted)
        dirs = {
            layout: make(scratch, f"work{i}", *shape)
            for i, (layout, shape) in enumerate(LAYOUTS.items())
        }
        sys.path.insert(0, dirs["empty"])
        import qm_bench_workdir_tools as tools

        seen = {layout: [] for layout in LAYOUTS}
        modes = set()
        names = list(LAYOUTS)
        for round_ in range(rounds):
            for layout in names[round_ % len(names) :] + names[: round_ % len(names)]:
                os.chdir(dirs[layout])
                took, mode = per_call(qm, Dispatcher, tools, granted, calls)
                seen[layout].append(took)
                modes.add(mode)

        report_times(seen, modes, rounds)
        big = make(scratch, "big", 0, 0, MIB)
        memory = {}
        for name, directory, workers in (
            ("empty, 4 held + 1 one-shot", dirs["empty"], 4),
            (f"{MIB} MiB, 1 held + 1 one-shot", big, 1),
            (f"{MIB} MiB, 4 held + 1 one-shot", big, 4),
        ):
            os.chdir(directory)
            memory[name] = statistics.median(
                held_memory(qm, Dispatcher, tools, granted, workers) for _ in range(rounds)
            )
    finally:
        os.chdir(here)
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"shared memory while the workers are held (medians of {rounds} runs)")
    empty = memory["empty, 4 held + 1 one-shot"]
    for name, kib in memory.items():
        print(f"  {name:>30}: {kib / 1024:8.1f} MiB  (+{(kib - empty) / 1024:.1f} MiB over empty)")


if __name__ == "__main__":
    main()
