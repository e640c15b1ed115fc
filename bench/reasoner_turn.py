"""A served reasoner's turn against a plain step: what the engine adds around one proposal.

- plain step: the time per step of a `seq` whose steps each call one host tool, the call read
  from the tool's signature and templates as without a served reasoner;
- reasoner turn: the same `seq` with the steps' reasoner served by a stand-in that answers at
  once with one `ToolCall` of the same tool: the request built (the tool described, its schema
  derived from the signature), the reasoner run on the dispatcher's pool and waited for, its
  answer read, the call's template filled from its arguments, then the same tool call.

The goal: a turn within 1.5x of a plain step. Figures are slopes between an N/4-step and an
N-step `seq` (what a run pays once is left out), measured in turn in each of REPEATS rounds (after
one to warm up) so that the ratio compares the same minutes of a shared machine's load; the
medians over the rounds are printed.

Run (after tools/setup.sh): .venv/bin/python bench/reasoner_turn.py [STEPS [REPEATS]]
"""

import statistics
import sys
import time

STEPS = 400
REPEATS = 5


def echo(text: str) -> str:
    return text


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else STEPS
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else REPEATS
    import quillmarsh
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    tool = qm.ToolManifest("echo", "1.0.0", ["fs:read:/data/**"], isolation="inproc")
    registry = qm.Registry()
    registry.add_tool(tool)
    for name in ("plain", "served"):
        registry.add_reasoner(name, "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))

    def seq(reasoner, n):
        b = qm.FlowBuilder("turns")
        ask = dict(
            reasoner=reasoner,
            tools=["echo"],
            check="mock",
            tokens=100,
            sources=["prompt", "condensate"],
        )
        return b.finish(b.seq([b.step(**ask) for _ in range(n)]))

    call = [quillmarsh.ToolCall("echo", {"text": "/data/a"})]
    short = max(steps // 4, 1)
    span = max(steps - short, 1)
    flows = {(r, n): seq(r, n) for r in ("plain", "served") for n in (short, steps)}

    def per_step(d, reasoner):
        times = {}
        for n in (short, steps):
            start = time.perf_counter()
            report = qm.run_blocking(flows[(reasoner, n)], registry, "/data/a", dispatcher=d)
            times[n] = time.perf_counter() - start
            assert report["succeeded"], report["failure"]
        return (times[steps] - times[short]) / span

    rounds = []
    with Dispatcher() as d:
        d.add_tool(tool, echo, {"text": "fs:read:{text}"})
        d.add_reasoner("served", lambda request: call)
        for i in range(repeats + 1):
            plain = per_step(d, "plain")
            served = per_step(d, "served")
            if i:
                rounds.append((plain, served))
    plain = statistics.median(r[0] for r in rounds)
    served = statistics.median(r[1] for r in rounds)
    ratio = statistics.median(r[1] / r[0] for r in rounds)
    print(f"plain step     {plain * 1e6:8.1f} us a step")
    print(f"reasoner turn  {served * 1e6:8.1f} us a step")
    print(f"ratio          {ratio:8.2f}x  (goal: at most 1.5x)")


if __name__ == "__main__":
    main()
