"""A served reasoner's turn that calls two process tools: what handing each call its own authority
costs a turn (each call's tool's requests read and filled from its arguments, narrowed to the
step's grants, its own capabilities minted, its worker chosen by tool and authority).

Each step of a `seq` is one turn whose stand-in reasoner answers at once with two `ToolCall`s:
one of a tool holding a secret (`secret:read:KEY`) and one of a tool holding nothing, both run in
pooled child interpreters. The figure is the time of an N-step run divided by N, the least and
the median over REPEATS rounds after one to warm up (on a loaded machine the least is what the
work itself costs, the rest being waits for a processor), and the same of the processor time
this process (the host, all its threads; not its children) spent a step. Run it with this build's interpreter
and with another's, alternately, to compare them: the goal is at most 10% over a build that
hands every call the step's whole authority.

Run (after tools/setup.sh): .venv/bin/python bench/per_call_turn.py [STEPS [REPEATS]]
"""

import os
import pathlib
import statistics
import sys
import tempfile
import time

STEPS = 200
REPEATS = 5

TOOLS = """
def keyed(text=""):
    return "k"


def plain(text=""):
    return "p"
"""


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    # The tools' module, in a working directory of its own outside /tmp (a view replaces /tmp).
    scratch = pathlib.Path(os.environ.get("QM_BENCH_DIR", pathlib.Path.home()))
    work = pathlib.Path(tempfile.mkdtemp(prefix="qm-per-call-", dir=scratch))
    (work / "qm_per_call_bench.py").write_text(TOOLS)
    os.chdir(work)
    sys.path.insert(0, str(work))
    import qm_per_call_bench as tools

    import quillmarsh
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    manifests = {
        "keyed": qm.ToolManifest("keyed", "1.0.0", ["secret:read:KEY"], isolation="process"),
        "plain": qm.ToolManifest("plain", "1.0.0", [], isolation="process"),
    }
    registry = qm.Registry()
    for manifest in manifests.values():
        registry.add_tool(manifest)
    registry.add_reasoner("served", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))

    def seq(n):
        b = qm.FlowBuilder("turns")
        ask = dict(
            reasoner="served", tools=["keyed", "plain"], check="mock", tokens=100, sources=[]
        )
        return b.finish(b.seq([b.step(**ask) for _ in range(n)]))

    calls = [quillmarsh.ToolCall("keyed", {}), quillmarsh.ToolCall("plain", {})]
    flow = seq(steps)

    def per_step(d):
        start, cpu = time.perf_counter(), time.process_time()
        report = qm.run_blocking(flow, registry, dispatcher=d)
        taken, used = time.perf_counter() - start, time.process_time() - cpu
        assert report["succeeded"], report["failure"]
        return taken / steps, used / steps

    rounds = []
    with Dispatcher(secrets={"KEY": "bench-secret-value"}) as d:
        for name, manifest in manifests.items():
            d.add_tool(manifest, getattr(tools, name))
        d.add_reasoner("served", lambda request: calls)
        for i in range(repeats + 1):
            taken = per_step(d)
            if i:
                rounds.append(taken)
    walls, cpus = [r[0] * 1e6 for r in rounds], [r[1] * 1e6 for r in rounds]
    print(
        f"two-call turn  wall least {min(walls):8.1f} median {statistics.median(walls):8.1f} us, "
        f"host cpu least {min(cpus):8.1f} median {statistics.median(cpus):8.1f} us a step"
    )


if __name__ == "__main__":
    main()
