"""The Python runner from run_blocking: what a tool call costs on top of a step, in the host and
in a pooled child interpreter, against the standard library doing the same call, and whether
eight host calls of a `par` overlap.

- host call: the time per step of a `seq` whose steps each call one host tool, less that of the
  same `seq` whose steps call nothing, against `ThreadPoolExecutor.submit(f).result()` of the
  same function on a pool of the same size (goal: at most 2x). The host call is the whole road:
  the proposal read from the tool's signature and templates, the dispatcher's `begin`, the
  pool thread's run of the tool, where the waker reads its result and calls `cancel`, and the
  run time's wait for it. Every call runs on the dispatcher's own pool, however brief the tool;
  the same figure through a dispatcher given a `ThreadPoolExecutor` of 8 is reported beside it.
- child call: the same difference for a tool with isolation "process" served by the pooled
  worker, against `multiprocessing.Pool(1).apply(f)` on a pool started before timing (goal: no
  slower). Per-call figures are slopes between an N/4-step and an N-step `seq`, so what a run
  pays once (its run time, the start of its worker) is reported apart.
- one-shot call: a tool with isolation "process" whose step holds a directory grant runs in a
  fresh process per call (the interposer's start and confinement included where it is on): the
  time per step of a `seq` of such steps, less that of tool-less steps.
- overlap: a `par` of 8 steps each calling a host tool that sleeps S seconds, against one such
  step: the wall time of the eight should stay near one's.

Each of REPEATS rounds (after one to warm up) measures every figure and the standard library's
beside it in turn, so that a ratio compares the same minutes of a shared machine's load; figures
and ratios are the medians over the rounds.

Run (after tools/setup.sh): .venv/bin/python bench/python_runner.py [CALLS [REPEATS]]
"""

import concurrent.futures
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import time

CALLS = 500
REPEATS = 5
NAP = 0.1

TOOLS = """
def echo(text):
    return text
"""


def registry_for(qm, manifests):
    registry = qm.Registry()
    for manifest in manifests:
        registry.add_tool(manifest)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    return registry


def step(b, tools):
    return b.step(reasoner="drafter", tools=tools, check="mock", tokens=100, sources=["prompt"])


def seq_flow(qm, steps, tools):
    b = qm.FlowBuilder("calls")
    return b.finish(b.seq([step(b, tools) for _ in range(steps)]))


def run_time(qm, flow, registry, dispatcher):
    start = time.perf_counter()
    report = qm.run_blocking(flow, registry, dispatcher=dispatcher)
    elapsed = time.perf_counter() - start
    assert report["succeeded"], report["failure"]
    return elapsed


def calls_time(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def echo(text):
    return text


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    workdir = tempfile.mkdtemp(prefix="qm-bench-runner-")
    with open(os.path.join(workdir, "qm_bench_tools.py"), "w") as out:
        out.write(TOOLS)
    os.chdir(workdir)
    sys.path.insert(0, workdir)
    import qm_bench_tools

    granted = os.path.join(workdir, "granted")
    os.mkdir(granted)
    host = qm.ToolManifest("host", "1.0.0", [], isolation="inproc")
    child = qm.ToolManifest("child", "1.0.0", [], isolation="process")
    oneshot = qm.ToolManifest("oneshot", "1.0.0", [f"fs:read:{granted}/**"], isolation="process")
    nap = qm.ToolManifest("nap", "1.0.0", [], isolation="inproc")
    registry = registry_for(qm, [host, child, oneshot, nap])
    # Per call: the slope between a short and a long seq, so that what every run pays once (the
    # run time, a child interpreter's start) is not spread over the calls.
    short = max(calls // 4, 1)
    span = max(calls - short, 1)
    seqs = {
        (tools, n): seq_flow(qm, n, list(tools))
        for tools in ((), ("host",), ("child",))
        for n in (short, calls)
    }
    # A one-shot call starts a process each time: a short seq suffices.
    fresh = max(calls // 25, 2)
    one_shots = seq_flow(qm, fresh, ["oneshot"])
    b = qm.FlowBuilder("one")
    one = b.finish(step(b, ["nap"]))
    b = qm.FlowBuilder("eight")
    eight = b.finish(b.par([step(b, ["nap"]) for _ in range(8)]))

    # Each round measures every figure and the standard library's beside it in turn, so that a
    # ratio compares the same minutes of a shared machine's load; the figures are the medians
    # over the rounds.
    rounds = []
    with (
        Dispatcher(max_workers=8) as d,
        concurrent.futures.ThreadPoolExecutor(8) as pool,
        Dispatcher(concurrent.futures.ThreadPoolExecutor(8)) as given,
        multiprocessing.get_context("fork").Pool(1) as procs,
    ):
        d.add_tool(host, echo)
        given.add_tool(host, echo)
        d.add_tool(child, qm_bench_tools.echo)
        # The step asks for the directory (a template without a placeholder), so it holds it.
        d.add_tool(oneshot, qm_bench_tools.echo, {"text": f"fs:read:{granted}/**"})
        d.add_tool(nap, lambda text: time.sleep(NAP) or text)

        def submit():
            pool.submit(echo, "").result()

        def apply():
            procs.apply(qm_bench_tools.echo, ("",))

        for _ in range(repeats + 1):  # the first round warms up
            took = {key: run_time(qm, flow, registry, d) for key, flow in seqs.items()}
            for n in (short, calls):
                took[("given", n)] = run_time(qm, seqs[(("host",), n)], registry, given)
            took["oneshot"] = run_time(qm, one_shots, registry, d) / fresh
            took["submit"] = calls_time(submit, calls)
            took["apply"] = calls_time(apply, calls)
            took["one"] = run_time(qm, one, registry, d)
            took["eight"] = run_time(qm, eight, registry, d)
            rounds.append(took)
    rounds = rounds[1:]

    def per_call(took, tools):
        return (took[(tools, calls)] - took[(tools, short)]) / span

    def median(figure):
        return statistics.median(figure(took) for took in rounds)

    bare = median(lambda took: per_call(took, ()))
    host_call = median(lambda took: per_call(took, ("host",)) - per_call(took, ()))
    child_call = median(lambda took: per_call(took, ("child",)) - per_call(took, ()))
    child_start = median(
        lambda took: (
            took[(("child",), short)]
            - took[((), short)]
            - short * (per_call(took, ("child",)) - per_call(took, ()))
        )
    )
    submit, apply = median(lambda took: took["submit"]), median(lambda took: took["apply"])
    host_ratio = median(
        lambda took: (per_call(took, ("host",)) - per_call(took, ())) / took["submit"]
    )
    pooled_call = median(lambda took: per_call(took, "given") - per_call(took, ()))
    pooled_ratio = median(
        lambda took: (per_call(took, "given") - per_call(took, ())) / took["submit"]
    )
    child_ratio = median(
        lambda took: (per_call(took, ("child",)) - per_call(took, ())) / took["apply"]
    )
    one_shot = median(lambda took: took["oneshot"] - per_call(took, ()))
    one, eight = median(lambda took: took["one"]), median(lambda took: took["eight"])

    print(f"steps without tools: {bare * 1e6:.0f} µs per step")
    print(
        f"host tool call: {host_call * 1e6:.1f} µs on top of its step; "
        f"ThreadPoolExecutor.submit(f).result(): {submit * 1e6:.1f} µs "
        f"(in each round {host_ratio:.2f}x, goal at most 2x)"
    )
    print(
        f"host tool call through a given ThreadPoolExecutor: "
        f"{pooled_call * 1e6:.1f} µs (in each round {pooled_ratio:.2f}x)"
    )
    print(
        f"pooled child call: {child_call * 1e6:.1f} µs on top of its step; "
        f"multiprocessing.Pool.apply: {apply * 1e6:.1f} µs "
        f"(in each round {child_ratio:.2f}x, goal at most 1x); the run's first child call also "
        f"starts the worker: {child_start * 1e3:.1f} ms"
    )
    print(f"one-shot child call: {one_shot * 1e3:.1f} ms on top of its step")
    print(
        f"8 host calls of {NAP * 1e3:.0f} ms in a par: {eight * 1e3:.0f} ms wall; "
        f"one such step: {one * 1e3:.0f} ms ({eight / one:.2f}x of one)"
    )


if __name__ == "__main__":
    here = os.getcwd()
    try:
        main()
    finally:
        os.chdir(here)
        for stale in [p for p in sys.path if os.path.basename(p).startswith("qm-bench-runner-")]:
            shutil.rmtree(stale, ignore_errors=True)
