"""quillmarsh.stream and run_blocking's on_event: a run watched as it goes, its steps and its
combinators' decisions as events, then its report; leaving the loop early cancels the run and
leaves no child process behind (looked for in /proc)."""

import asyncio
import contextlib
import pathlib
import sys
import textwrap
import threading
import time

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = textwrap.dedent(
    """
    import time

    def sleeper(text):
        time.sleep(20)
        return "woke"
    """
)


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A module of tools the children can import (their working directory is the host's)."""
    (tmp_path / "qm_stream_tools.py").write_text(TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("qm_stream_tools", None)
    import qm_stream_tools

    yield qm_stream_tools
    sys.modules.pop("qm_stream_tools", None)


def watched_flow():
    """A route to a repair whose verifier passes its second attempt, then a par of two steps:
    the flow, its registry and its dispatcher."""
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    for name in ("lint", "verify"):
        registry.add_checker(qm.CheckerManifest(name, "1.0.0"))
    d = Dispatcher()
    tools = {
        "draft": lambda text: "draft",
        "left": lambda text: text.upper(),
        "right": lambda text: text.lower(),
    }
    for name, fn in tools.items():
        manifest = qm.ToolManifest(name, "1.0.0", [], isolation="inproc")
        registry.add_tool(manifest)
        d.add_tool(manifest, fn)
    registry.add_reasoner("pick", "1.0.0")
    d.add_router("pick", lambda text: "write")
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    verdicts = iter(["too short", True])
    d.add_checker(qm.Checker("verify", 1, lambda judged: next(verdicts)))
    b = qm.FlowBuilder("watched")

    def step(tool, sources=("prompt", "condensate")):
        return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=sources)

    routed = b.route(
        router="pick", arms=[("write", b.repair(step("draft"), verifier="verify", k=3))]
    )
    root = b.seq([routed, b.par([step("left", ["condensate"]), step("right", ["condensate"])])])
    return b.finish(root), registry, d


def summary(event):
    """The parts of an event that do not change from run to run."""
    if event["event"] == "step":
        return ("step", event["kind"], tuple(event["tools"]), event["verdict"], event["output"])
    if event["event"] == "decision":
        facts = {k: v for k, v in event.items() if k not in ("event", "run", "node", "kind")}
        return ("decision", event["kind"], tuple(sorted(facts.items())))
    return ("report", event["report"]["succeeded"])


EXPECTED = [
    ("decision", "route", (("label", "write"),)),
    ("step", "step", ("draft",), "pass", "draft"),
    ("decision", "repair", (("attempt", 1), ("k", 3), ("passed", False))),
    ("step", "step", ("draft",), "pass", "draft"),
    ("decision", "repair", (("attempt", 2), ("k", 3), ("passed", True))),
    # The par's two branches, in the order they ended.
    {("step", "step", ("left",), "pass", "DRAFT"), ("step", "step", ("right",), "pass", "draft")},
    ("report", True),
]


def check_sequence(events):
    seen = [summary(event) for event in events]
    assert seen[:5] == EXPECTED[:5], seen
    assert set(seen[5:7]) == EXPECTED[5], seen
    assert seen[7:] == EXPECTED[6:], seen
    report = events[-1]["report"]
    assert events[0]["run"] == report["run"] and sorted(report["output"]) == ["DRAFT", "draft"]
    steps = [event for event in events if event["event"] == "step"]
    # What was spent so far grows step by step, as the steps end.
    assert [event["spent"]["steps"] for event in steps] == [1, 2, 3, 4]
    assert all(event["committed"] and event["reason"] is None for event in steps)


def test_stream_yields_steps_and_decisions_as_they_happen_then_the_report():
    flow, registry, d = watched_flow()

    async def watch():
        return [event async for event in quillmarsh.stream(flow, registry, dispatcher=d)]

    with d:
        check_sequence(asyncio.run(watch()))


def test_on_event_sees_the_same_events_on_the_callers_thread():
    flow, registry, d = watched_flow()
    events, threads = [], set()

    def on_event(event):
        events.append(event)
        threads.add(threading.get_ident())

    with d:
        report = qm.run_blocking(flow, registry, dispatcher=d, on_event=on_event)
    check_sequence(events)
    assert events[-1]["report"] is report
    assert threads == {threading.get_ident()}


def children():
    """This process's child processes, from every thread's list in /proc."""
    found = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        with contextlib.suppress(OSError):
            found += (task / "children").read_text().split()
    return found


@pytest.mark.parametrize("closing", ["aclosing", "dropped"])
def test_leaving_the_loop_early_cancels_the_run_and_leaves_no_child(tools, closing, caplog):
    """The routed step's child tool sleeps 20 s; the loop is left at the route's decision, once
    the child runs, and the child is gone within seconds; the run's end is logged."""
    caplog.set_level("INFO", logger="quillmarsh")
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_reasoner("pick", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    manifest = qm.ToolManifest("sleeper", "1.0.0", [], isolation="process")
    registry.add_tool(manifest)
    d = Dispatcher()
    d.add_tool(manifest, tools.sleeper)
    d.add_router("pick", lambda text: "sleep")
    b = qm.FlowBuilder("sleepy")
    sleep = b.step(
        reasoner="drafter", tools=["sleeper"], check="mock", tokens=100, sources=["prompt"]
    )
    flow = b.finish(b.route(router="pick", arms=[("sleep", sleep)]))

    async def child_started():
        until = time.monotonic() + 10
        while not children() and time.monotonic() < until:
            await asyncio.sleep(0.02)
        assert children(), "the child interpreter should be running by now"

    async def watch():
        events = quillmarsh.stream(flow, registry, dispatcher=d)
        if closing == "aclosing":
            async with contextlib.aclosing(events):
                async for event in events:
                    await child_started()
                    break
        else:
            async for event in events:
                await child_started()
                break
            del events
        until = time.monotonic() + 5
        while children() and time.monotonic() < until:
            await asyncio.sleep(0.05)
        return event

    with d:
        first = asyncio.run(watch())
        assert (first["event"], first["kind"]) == ("decision", "route")
        assert children() == []
    ended = [r.getMessage() for r in caplog.records if "was cancelled" in r.getMessage()]
    assert len(ended) == 1 and "of flow `sleepy`" in ended[0], ended


def test_on_event_that_raises_cancels_the_run_and_raises(tools):
    flow, registry, d = watched_flow()

    def on_event(event):
        if event["event"] == "step":
            raise LookupError("seen enough")

    with d, pytest.raises(LookupError, match="seen enough"):
        qm.run_blocking(flow, registry, dispatcher=d, on_event=on_event)
    with pytest.raises(TypeError, match="`on_event` must be a callable"):
        qm.run_blocking(flow, registry, dispatcher=d, on_event="print")


def test_a_strict_stream_of_a_failed_run_raises_after_its_events():
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    manifest = qm.ToolManifest("boom", "1.0.0", [], isolation="inproc")
    registry.add_tool(manifest)
    d = Dispatcher()
    d.add_tool(manifest, lambda text: 1 / 0)
    b = qm.FlowBuilder("boom")
    flow = b.finish(
        b.step(reasoner="drafter", tools=["boom"], check="mock", tokens=100, sources=["prompt"])
    )
    seen = []

    async def watch():
        async for event in quillmarsh.stream(flow, registry, dispatcher=d, strict=True):
            seen.append(event["event"])

    with d, pytest.raises(qm.ProviderError, match="ZeroDivisionError"):
        asyncio.run(watch())
    assert "report" not in seen
