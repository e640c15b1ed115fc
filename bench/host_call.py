"""A host tool call on top of its step against `ThreadPoolExecutor.submit(f).result()`: the
host-call figure of python_runner.py alone, without its child and one-shot figures (which take
minutes a round), so that many rounds fit in the minutes another build is measured in.

The time per step of a `seq` whose steps each call one host tool (a warm `Dispatcher` of 8
threads, which hands each call to its idle thread), less that of the same `seq` whose steps
call nothing, each a slope between an N/4-step and an N-step `seq`; beside it, in each round,
`ThreadPoolExecutor(8).submit(f).result()` of the same function N times. The figures are the
medians over the rounds; the ratio is the median of the rounds' ratios (goal: at most 1x).

Run (after tools/setup.sh): .venv/bin/python bench/host_call.py [CALLS [REPEATS]]
"""

import concurrent.futures
import statistics
import sys
import time

CALLS = 1000
REPEATS = 25


def echo(text):
    return text


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    host = qm.ToolManifest("host", "1.0.0", [], isolation="inproc")
    registry = qm.Registry()
    registry.add_tool(host)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))

    def seq(steps, tools):
        b = qm.FlowBuilder("calls")
        return b.finish(
            b.seq(
                [
                    b.step(
                        reasoner="drafter",
                        tools=tools,
                        check="mock",
                        tokens=100,
                        sources=["prompt"],
                    )
                    for _ in range(steps)
                ]
            )
        )

    short = max(calls // 4, 1)
    span = max(calls - short, 1)
    seqs = {(tools, n): seq(n, list(tools)) for tools in ((), ("host",)) for n in (short, calls)}
    rounds = []
    with Dispatcher(max_workers=8) as d, concurrent.futures.ThreadPoolExecutor(8) as pool:
        d.add_tool(host, echo)
        for _ in range(repeats + 1):  # the first round warms up
            took = {}
            for key, flow in seqs.items():
                start = time.perf_counter()
                report = qm.run_blocking(flow, registry, dispatcher=d)
                took[key] = time.perf_counter() - start
                assert report["succeeded"], report["failure"]
            start = time.perf_counter()
            for _ in range(calls):
                pool.submit(echo, "").result()
            took["submit"] = (time.perf_counter() - start) / calls
            rounds.append(took)
    rounds = rounds[1:]

    def per_call(took, tools):
        return (took[(tools, calls)] - took[(tools, short)]) / span

    def median(figure):
        return statistics.median(figure(took) for took in rounds)

    bare = median(lambda took: per_call(took, ()))
    host_call = median(lambda took: per_call(took, ("host",)) - per_call(took, ()))
    submit = median(lambda took: took["submit"])
    ratio = median(lambda took: (per_call(took, ("host",)) - per_call(took, ())) / took["submit"])
    print(
        f"steps without tools {bare * 1e6:.1f} µs; host tool call {host_call * 1e6:.1f} µs on top "
        f"of its step; ThreadPoolExecutor.submit(f).result() {submit * 1e6:.1f} µs (in each round "
        f"{ratio:.2f}x, goal at most 1x)"
    )


if __name__ == "__main__":
    main()
