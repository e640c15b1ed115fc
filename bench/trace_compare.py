"""The cost of tracing a run as OpenTelemetry spans (quillmarsh.telemetry.instrument): the time
per step of a `seq`, untraced and traced into the SDK's in-memory exporter, side by side.

Two kinds of step, each timed as a slope between an N/4-step and an N-step `seq` (so the run's
set-up is not spread over its steps):
- mock: a step of the scripted mock runner (no dispatcher): the lifecycle alone; traced, it makes
  one span (a step node's span is its step's);
- host: a step whose tool is a Python function run in this interpreter through a `Dispatcher`;
  traced, two spans (its step's and the tool call's), and the call runs with its span current;
- process: the same tool with isolation "process", served by the pooled child interpreter;
  traced, two spans, and the child is handed the call's context (`TRACEPARENT`). A quarter of
  STEPS steps.
In each round the untraced and the traced run alternate; the figures are medians over the rounds
and the ratio is the median of the rounds' ratios (goal: traced at most 2x). Run under an
interpreter whose package has no `quillmarsh.telemetry` (an older build), only the untraced
figures are given, for the "no change when untraced" comparison.

Run (after tools/setup.sh): .venv/bin/python bench/trace_compare.py [STEPS [REPEATS]]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

STEPS = 400
REPEATS = 9


def echo(text):
    return text


TOOLS = """
def echo(text):
    return text
"""


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    try:
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

        from quillmarsh import telemetry
    except ImportError as missing:
        telemetry = None
        print(f"untraced figures only ({missing})")

    workdir = tempfile.mkdtemp(prefix="qm-bench-trace-")
    with open(os.path.join(workdir, "qm_trace_bench_tools.py"), "w") as out:
        out.write(TOOLS)
    os.chdir(workdir)
    sys.path.insert(0, workdir)
    import qm_trace_bench_tools

    host = qm.ToolManifest("host", "1.0.0", [], isolation="inproc")
    child = qm.ToolManifest("child", "1.0.0", [], isolation="process")
    registry = qm.Registry()
    registry.add_tool(host)
    registry.add_tool(child)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    dispatcher = Dispatcher()
    dispatcher.add_tool(host, echo)
    dispatcher.add_tool(child, qm_trace_bench_tools.echo)

    def seq(count, tools):
        b = qm.FlowBuilder("traced")
        nodes = [
            b.step(reasoner="drafter", tools=tools, check="mock", tokens=100, sources=["prompt"])
            for _ in range(count)
        ]
        return b.finish(b.seq(nodes))

    exporter = None
    if telemetry is not None:
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))

    def per_step(kind, traced):
        tools = {"mock": [], "host": ["host"], "process": ["child"]}[kind]
        count = steps // 4 if kind == "process" else steps
        small, large = seq(count // 4, tools), seq(count, tools)
        kwargs = {"dispatcher": dispatcher} if tools else {}
        if traced:
            telemetry.instrument(provider)
        try:
            times = []
            for flow in (small, large):
                start = time.perf_counter()
                report = qm.run_blocking(flow, registry, "q", **kwargs)
                times.append(time.perf_counter() - start)
                assert report["class"] is None, report
        finally:
            if traced:
                telemetry.uninstrument()
                exporter.clear()
        return (times[1] - times[0]) / (count - count // 4)

    modes = [False, True] if telemetry is not None else [False]
    with dispatcher:
        for kind in ("mock", "host", "process"):
            for traced in modes:  # warm-up: the kept compile, the pool's threads
                per_step(kind, traced)
            rounds = [[per_step(kind, traced) for traced in modes] for _ in range(repeats)]
            untraced = statistics.median(r[0] for r in rounds)
            line = f"{kind:7} untraced {untraced * 1e6:7.1f} us/step"
            if telemetry is not None:
                traced = statistics.median(r[1] for r in rounds)
                ratio = statistics.median(r[1] / r[0] for r in rounds)
                line += f"   traced {traced * 1e6:7.1f} us/step   ratio {ratio:4.2f}x"
            print(line, flush=True)


if __name__ == "__main__":
    here = os.getcwd()
    try:
        main()
    finally:
        os.chdir(here)
        for stale in [p for p in sys.path if os.path.basename(p).startswith("qm-bench-trace-")]:
            shutil.rmtree(stale, ignore_errors=True)
