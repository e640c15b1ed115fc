"""Runs whose process tool holds a directory grant, through one dispatcher: runs per second of a
3-step flow whose tool reads a granted directory (the same directory every run, as a project's
is), beside the same flow whose tool holds no grant, measured in turn in one run of this script.
Each side's figure is the median of ROUNDS rounds of RUNS runs one after another; the
interpreters each side started over all of them are printed too.

Run (after tools/setup.sh): .venv/bin/python bench/granted_runs.py [RUNS [ROUNDS]]
Run the same with another build's interpreter for its figures (its venv's python).
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time
import warnings

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = """
import os

def listing(path=""):
    return ",".join(sorted(os.listdir(path)))

def plain(path=""):
    return "plain"
"""


class Side:
    """One dispatcher serving one tool, and a 3-step flow calling it with one directory."""

    def __init__(self, name, fn, data, granted):
        grants = [f"fs:read:{data}/**"] if granted else []
        manifest = qm.ToolManifest(name, "1.0.0", grants, isolation="process")
        self.registry = qm.Registry()
        self.registry.add_reasoner("chooser", "1.0.0")
        self.registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
        self.registry.add_tool(manifest)
        self.dispatcher = Dispatcher()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.dispatcher.add_tool(manifest, fn, {"path": "fs:read:{path}/**"} if granted else {})
        call = qm.ToolCall(name, {"path": str(data)})
        self.dispatcher.add_reasoner("chooser", lambda request: [call])
        b = qm.FlowBuilder("granted")
        self.flow = b.finish(
            b.seq(
                [
                    b.step(reasoner="chooser", tools=[name], check="mock", tokens=4000, sources=[])
                    for _ in range(3)
                ]
            )
        )
        self.started = 0

    def runs(self, n):
        begin = time.perf_counter()
        for _ in range(n):
            report = qm.run_blocking(self.flow, self.registry, dispatcher=self.dispatcher)
            assert report["succeeded"], report["failure"]
            self.started += report["interpreters"]["started"]
        return n / (time.perf_counter() - begin)


def main(argv):
    runs = int(argv[1]) if len(argv) > 1 else 50
    rounds = int(argv[2]) if len(argv) > 2 else 5
    # The tools' module and the data in a directory of their own, outside /tmp.
    root = pathlib.Path(tempfile.mkdtemp(prefix="qm-granted-bench-", dir="/var/tmp"))
    (root / "work").mkdir()
    (root / "work" / "qm_granted_bench_tools.py").write_text(TOOLS)
    data = root / "data"
    data.mkdir()
    for name in ("a.txt", "b.txt"):
        (data / name).write_text(name)
    os.chdir(root / "work")
    sys.path.insert(0, str(root / "work"))
    import qm_granted_bench_tools as tools

    granted = Side("listing", tools.listing, data, True)
    plain = Side("plain", tools.plain, data, False)
    granted.runs(1)
    plain.runs(1)
    rates = {"granted": [], "plain": []}
    for _ in range(rounds):
        rates["granted"].append(granted.runs(runs))
        rates["plain"].append(plain.runs(runs))
    granted.dispatcher.close()
    plain.dispatcher.close()
    g, p = statistics.median(rates["granted"]), statistics.median(rates["plain"])
    print(
        f"3-step runs, {runs} a round, median of {rounds}: directory grant {g:.1f} runs/s "
        f"({granted.started} interpreters started), no grant {p:.1f} runs/s "
        f"({plain.started} started), time ratio {p / g:.2f}"
    )


if __name__ == "__main__":
    main(sys.argv)
