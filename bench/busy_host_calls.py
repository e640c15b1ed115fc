"""Host tool calls while every core is busy with other work: each run's time per call against
`ThreadPoolExecutor.submit(f).result()` measured in the same minutes.

SPINNERS processes (the machine's core count by default) spin in pure Python for the whole
measurement; meanwhile ROUNDS rounds each time a STEPS-step `seq` whose steps call one host tool,
the same `seq` whose steps call nothing, and STEPS `submit(f).result()` calls of the same
function on an 8-thread pool. A round's host call is the difference of its two runs, a step
apart. A hand-off that gives its processor back to the scheduler (a yield) waits behind the
spinning processes for a whole slice; one that sleeps on the kernel is woken ahead of them.
Prints, per call: the pool's median, the host call's median, 90th percentile and worst over the
rounds with their ratios to the pool, and how many rounds had a run over 5x the pool's median
(goal: every round at most 2x the pool in the same minutes).

Run (after tools/setup.sh): .venv/bin/python bench/busy_host_calls.py [STEPS [ROUNDS [SPINNERS]]]
"""

import concurrent.futures
import multiprocessing
import os
import statistics
import sys
import time

STEPS = 200
RUNS = 60


def echo(text):
    return text


def spin(until):
    while time.monotonic() < until:
        pass


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else RUNS
    spinners = int(sys.argv[3]) if len(sys.argv) > 3 else os.cpu_count()
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    host = qm.ToolManifest("host", "1.0.0", [], isolation="inproc")
    registry = qm.Registry()
    registry.add_tool(host)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))

    def seq(tools):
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

    calling, bare = seq(["host"]), seq([])
    call_times, step_times, pool_times = [], [], []
    with Dispatcher(max_workers=8) as d, concurrent.futures.ThreadPoolExecutor(8) as pool:
        d.add_tool(host, echo)
        qm.run_blocking(calling, registry, dispatcher=d)  # warm up
        # Bounded: the spinners end by themselves even if this process is killed.
        until = time.monotonic() + 600
        context = multiprocessing.get_context("spawn")
        busy = [context.Process(target=spin, args=(until,), daemon=True) for _ in range(spinners)]
        for process in busy:
            process.start()
        time.sleep(0.5)
        try:
            for _ in range(runs):
                took = {}
                for name, flow in (("calling", calling), ("bare", bare)):
                    start = time.perf_counter()
                    report = qm.run_blocking(flow, registry, dispatcher=d)
                    took[name] = (time.perf_counter() - start) / steps
                    assert report["succeeded"], report["failure"]
                call_times.append(took["calling"] - took["bare"])
                step_times.append(took["calling"])
                start = time.perf_counter()
                for _ in range(steps):
                    pool.submit(echo, "").result()
                pool_times.append((time.perf_counter() - start) / steps)
        finally:
            for process in busy:
                process.terminate()
                process.join()
    base = statistics.median(pool_times)
    ordered = sorted(call_times)
    p90 = ordered[int(len(ordered) * 0.9) - 1] if len(ordered) >= 10 else ordered[-1]
    slow = sum(t > 5 * base for t in step_times)
    print(
        f"{spinners} spinning processes; submit(f).result() {base * 1e6:.1f} µs; a host call on "
        f"top of its step: median {statistics.median(call_times) * 1e6:.1f} µs "
        f"({statistics.median(call_times) / base:.2f}x), 90th percentile {p90 * 1e6:.1f} µs "
        f"({p90 / base:.2f}x), worst {ordered[-1] * 1e6:.1f} µs ({ordered[-1] / base:.2f}x); "
        f"{slow} of {len(call_times)} runs with host calls over 5x the pool (the step included)"
    )


if __name__ == "__main__":
    main()
