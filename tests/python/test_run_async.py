"""quillmarsh.run: run_blocking awaited from an asyncio event loop, which goes on serving its
other tasks; runs awaited together; a run cancelled with its task."""

import asyncio
import logging
import pathlib
import re
import sys
import textwrap
import time

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = textwrap.dedent(
    """
    import time

    def nap(text):
        time.sleep(1.0)
        return "rested"

    def sleeper(text):
        print("sleeping", flush=True)
        time.sleep(20)
        return "woke"
    """
)


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A module of tools the children can import (their working directory is the host's)."""
    (tmp_path / "qm_async_tools.py").write_text(TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("qm_async_tools", None)
    import qm_async_tools

    yield qm_async_tools
    sys.modules.pop("qm_async_tools", None)


def one_step(tool, fn, isolation):
    manifest = qm.ToolManifest(tool, "1.0.0", [], isolation=isolation)
    registry = qm.Registry()
    registry.add_tool(manifest)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    d = Dispatcher()
    d.add_tool(manifest, fn)
    b = qm.FlowBuilder(tool)
    step = b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt"])
    return b.finish(step), registry, d


def children():
    """This process's child processes, from every thread's list in /proc."""
    found = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            found += (task / "children").read_text().split()
        except OSError:
            pass
    return found


async def ticking(stop):
    """How many times the loop ran this task, every 10 ms, until `stop` is set."""
    ticks = 0
    while not stop.is_set():
        await asyncio.sleep(0.01)
        ticks += 1
    return ticks


def test_two_runs_gathered_take_about_as_long_as_one_while_the_loop_serves(tools):
    """Each run's tool naps 1 s in a child interpreter; together they take about 1 s, not 2,
    and a task ticking every 10 ms meanwhile ticks about a hundred times."""
    flow, registry, d = one_step("nap", tools.nap, "process")

    async def main():
        stop = asyncio.Event()
        ticker = asyncio.create_task(ticking(stop))
        started = time.monotonic()
        reports = await asyncio.gather(
            quillmarsh.run(flow, registry, dispatcher=d),
            quillmarsh.run(flow, registry, dispatcher=d),
        )
        took = time.monotonic() - started
        stop.set()
        return reports, took, await ticker

    reports, took, ticks = asyncio.run(main())
    assert [r["succeeded"] for r in reports] == [True, True], [r["failure"] for r in reports]
    assert reports[0]["run"] != reports[1]["run"]
    assert 1.0 <= took < 1.9
    assert ticks > 40


def test_the_report_is_run_blockings(tools):
    flow, registry, d = one_step("nap", tools.nap, "inproc")
    blocking = qm.run_blocking(flow, registry, dispatcher=d)
    awaited = asyncio.run(quillmarsh.run(flow, registry, None, dispatcher=d))
    assert list(awaited) == list(blocking)
    for key in ("flow", "succeeded", "steps", "failure", "class", "interpreters"):
        assert awaited[key] == blocking[key], key


def test_a_compile_error_and_a_strict_failure_are_raised_as_run_blocking_raises_them(tools):
    flow, registry, d = one_step("nap", tools.nap, "inproc")
    b = qm.FlowBuilder("unknown")
    unknown = b.finish(
        b.step(reasoner="drafter", tools=["nobody"], check="lint", tokens=100, sources=["x"])
    )
    with pytest.raises(qm.CompileError):
        asyncio.run(quillmarsh.run(unknown, registry, dispatcher=d))

    def broken(text):
        raise ValueError("broken")

    flow, registry, d = one_step("broken", broken, "inproc")
    with pytest.raises(qm.ProviderError, match="tool `broken` raised ValueError: broken"):
        asyncio.run(quillmarsh.run(flow, registry, strict=True, dispatcher=d))


@pytest.mark.parametrize("isolation", ["process", "inproc"])
def test_cancelling_the_task_cancels_the_run(tools, isolation, caplog):
    """Cancelled while its tool sleeps 20 s, the task raises CancelledError within 3 s, and no
    child process is left; the run's end is logged as run_blocking logs it; the loop then runs
    another run to its end."""
    caplog.set_level(logging.INFO, logger="quillmarsh")
    flow, registry, d = one_step("sleeper", tools.sleeper, isolation)
    quick, quick_registry, quick_d = one_step("quick", lambda text: "quick", "inproc")

    async def main():
        task = asyncio.create_task(quillmarsh.run(flow, registry, dispatcher=d))
        await asyncio.sleep(1.0)  # the tool is asleep by now
        if isolation == "process":
            assert children(), "the child interpreter should be running by now"
        cancelled = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        took = time.monotonic() - cancelled
        later = await quillmarsh.run(quick, quick_registry, dispatcher=quick_d)
        return took, later

    took, later = asyncio.run(main())
    assert took < 3.0
    ends = [r.getMessage() for r in caplog.records if "of flow `sleeper`" in r.getMessage()]
    assert len(ends) == 2 and ends[0].endswith("started"), ends
    assert re.fullmatch(
        r"run run:\w{26} of flow `sleeper` was cancelled and (has wound down|is no longer waited "
        r"for; it goes on winding down)",
        ends[1],
    ), ends
    until = time.monotonic() + 2
    while children() and time.monotonic() < until:
        time.sleep(0.02)
    assert children() == []
    assert later["succeeded"], later["failure"]


def test_a_cancelled_run_ends_as_a_callers_cancellation_ends_it(tools):
    """Cancelled while its child tool sleeps, the started run ends within the wind-down with the
    class `cancelled`, its records written."""
    flow, registry, d = one_step("sleeper", tools.sleeper, "process")

    async def main():
        started = qm._start_run(flow, registry, dispatcher=d)
        await asyncio.sleep(0.5)
        started.cancel()
        until = time.monotonic() + 3
        while not started.show() and time.monotonic() < until:
            await asyncio.sleep(0.01)
        return started.report()

    report = asyncio.run(main())
    assert (report["succeeded"], report["class"]) == (False, "cancelled"), report["failure"]
    assert report["steps"] > 0


def test_a_started_run_dropped_unawaited_is_cancelled(tools):
    """A run whose awaiting coroutine is gone (its `_Run` dropped) is not left running: its child
    interpreter is ended."""
    flow, registry, d = one_step("sleeper", tools.sleeper, "process")
    started = qm._start_run(flow, registry, dispatcher=d)
    until = time.monotonic() + 5
    while not children() and time.monotonic() < until:
        time.sleep(0.02)
    assert children(), "the child interpreter should be running by now"
    del started
    until = time.monotonic() + 3
    while children() and time.monotonic() < until:
        time.sleep(0.02)
    assert children() == []


def test_run_is_typed_and_documented():
    import inspect

    assert inspect.iscoroutinefunction(quillmarsh.run)
    assert "run_blocking" in quillmarsh.run.__doc__
    assert list(inspect.signature(quillmarsh.run).parameters) == [
        "flow",
        "registry",
        "input",
        "strict",
        "dispatcher",
        "ledger",
    ]
    assert "run" in quillmarsh.__all__
