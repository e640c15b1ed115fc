"""A `seconds` budget is elapsed time from the node's start, its parallel branches counted once;
when it runs out the node is stopped there. A host call the engine gives up on (its deadline, a
lost race, Ctrl-C) sees `stop_requested()`, whether a tool's, a served reasoner's, a router's or
a judge's; a process tool's child is killed. Checked from the
outside: the clock, /proc, a process that is sent SIGINT."""

import asyncio
import concurrent.futures
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def registry(isolation):
    registry = qm.Registry()
    registry.add_tool(qm.ToolManifest("nap", "1.0.0", [], isolation=isolation))
    registry.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation=isolation))
    # A flow with a budget needs its reasoners priced.
    registry.add_reasoner(
        "drafter",
        usd_per_million_in="1",
        usd_per_million_out="1",
        as_of=(2025, 1, 1),
        max_output=100,
    )
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def served(module, isolation, *executor):
    d = Dispatcher(*executor)
    for name in ["nap", "echo"]:
        d.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation=isolation), getattr(module, name))
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def step(b, tool="nap"):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt"])


def timed(run):
    started = time.monotonic()
    outcome = run()
    return outcome, time.monotonic() - started


def left_behind(work):
    """The processes other than this one whose working directory is `work`: a tool's worker
    and whatever runs it."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if os.readlink(entry / "cwd") == str(work):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def test_parallel_branches_count_their_time_once(user_tools):
    b = qm.FlowBuilder("three_naps", seconds=3)
    flow = b.finish(b.par([step(b), step(b), step(b)]))
    with served(user_tools, "inproc") as d:
        report, took = timed(lambda: qm.run_blocking(flow, registry("inproc"), "1.2", dispatcher=d))
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["slept"] * 3
    assert took < 3
    # What the run spent in time is what passed, not the branches' sum.
    assert 1200 <= report["spent"]["wall"] < 3000


@pytest.mark.parametrize("pool", ["own", "given"])
@pytest.mark.parametrize("scope", ["flow", "node"])
def test_a_host_tool_past_its_seconds_is_told_to_stop_and_the_node_fails_at_once(
    user_tools, scope, pool
):
    """On the dispatcher's own pool, or on an executor it was given."""
    b = qm.FlowBuilder("long", seconds=1 if scope == "flow" else None)
    nap = step(b)
    if scope == "node":
        b.set_budget(nap, seconds=1)
    flow = b.finish(b.seq([nap]))
    user_tools.STOPPED.clear()
    given = [concurrent.futures.ThreadPoolExecutor(2)] if pool == "given" else []
    with served(user_tools, "inproc", *given) as d:
        with pytest.raises(qm.BudgetExceeded) as caught:
            timed(
                lambda: qm.run_blocking(flow, registry("inproc"), "10", dispatcher=d, strict=True)
            )
        took = time.monotonic()
        # The tool saw the stop while the run was ending or just after.
        while not user_tools.STOPPED and time.monotonic() < took + 1:
            time.sleep(0.01)
    for executor in given:
        executor.shutdown()
    error = caught.value
    assert (error.failure_class, error.unit, error.limit) == ("budget_exceeded", "wall", 1000)
    assert 1000 <= error.spent < 1500
    assert user_tools.STOPPED == ["nap"]


def test_a_host_tool_past_its_seconds_fails_within_a_second_and_a_half(user_tools):
    b = qm.FlowBuilder("long", seconds=1)
    flow = b.finish(step(b))
    with served(user_tools, "inproc") as d:
        report, took = timed(lambda: qm.run_blocking(flow, registry("inproc"), "10", dispatcher=d))
    assert report["class"] == "budget_exceeded"
    assert took < 1.5


def test_a_process_tool_past_its_seconds_is_killed(user_tools, tmp_path):
    b = qm.FlowBuilder("long", seconds=1)
    flow = b.finish(step(b))
    work = os.path.realpath(tmp_path)
    seen = []

    def watch():
        # The tool's child, seen while it runs: proof that the check after the run looks at
        # the right processes.
        until = time.monotonic() + 5
        while not seen and time.monotonic() < until:
            seen.extend(left_behind(work))
            time.sleep(0.02)

    watcher = threading.Thread(target=watch)
    with served(user_tools, "process") as d:
        watcher.start()
        report, took = timed(lambda: qm.run_blocking(flow, registry("process"), "10", dispatcher=d))
        watcher.join()
        assert report["class"] == "budget_exceeded", report["failure"]
        assert took < 1.5
        assert seen, "the tool's child was never seen running"
        gone_by = time.monotonic() + 0.5
        while (still := [pid for pid in seen if os.path.exists(f"/proc/{pid}")]) and (
            time.monotonic() < gone_by
        ):
            time.sleep(0.01)
        assert still == []


def test_a_race_branch_that_lost_is_told_to_stop(user_tools):
    b = qm.FlowBuilder("raced")
    flow = b.finish(b.race([step(b, "echo"), step(b, "nap")], accept="lint"))
    user_tools.STOPPED.clear()
    with served(user_tools, "inproc") as d:
        report = qm.run_blocking(flow, registry("inproc"), "10", dispatcher=d)
        until = time.monotonic() + 2
        while not user_tools.STOPPED and time.monotonic() < until:
            time.sleep(0.01)
    assert report["output"] == ["echo(10)"]
    assert user_tools.STOPPED == ["nap"]


def test_outside_a_call_nothing_is_stopped_and_there_is_no_call():
    assert quillmarsh.stop_requested() is False
    with pytest.raises(RuntimeError, match="outside a call the engine runs"):
        quillmarsh.current_call()


def test_current_call_is_the_call_and_its_stopped_an_event(user_tools):
    seen = []

    def look(text: str) -> str:
        call = quillmarsh.current_call()
        seen.append((call.name, type(call.stopped), call.stopped.is_set()))
        return text

    registry = qm.Registry()
    registry.add_tool(qm.ToolManifest("look", "1.0.0", [], isolation="inproc"))
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    b = qm.FlowBuilder("looked")
    flow = b.finish(step(b, "look"))
    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("look", "1.0.0", [], isolation="inproc"), look)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        assert qm.run_blocking(flow, registry, "x", dispatcher=d)["succeeded"]
    assert seen == [("look", threading.Event, False)]


# A program that runs a flow whose host tool naps `argv[2]` seconds (looking for a stop unless
# `argv[3]` is "deaf"), with `with Dispatcher()`, and says when the tool has started.
CTRL_C = """
import sys, time
sys.path.insert(0, sys.argv[1])
import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

def nap(text: str) -> str:
    print("started", flush=True)
    until = time.monotonic() + float(text)
    while time.monotonic() < until:
        if sys.argv[3] != "deaf" and qm.stop_requested():
            return "stopped"
        time.sleep(0.02)
    return "slept"

manifest = qm.ToolManifest("nap", "1.0.0", [], isolation="inproc")
registry = qm.Registry()
registry.add_tool(manifest)
registry.add_reasoner("drafter")
registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
b = qm.FlowBuilder("napping")
flow = b.finish(b.step(reasoner="drafter", tools=["nap"], check="lint", tokens=10, sources=["prompt"]))
with Dispatcher() as d:
    d.add_tool(manifest, nap)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    qm.run_blocking(flow, registry, sys.argv[2], dispatcher=d)
"""


def interrupted_once_started(command):
    """Runs `command`, sends it SIGINT once it prints "started", and waits for it: its standard
    error and the seconds from the signal to its end."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        child.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        _, err = child.communicate(timeout=10)
        return err, time.monotonic() - interrupted
    finally:
        child.kill()


@pytest.mark.parametrize("tool", ["polling", "deaf"])
def test_ctrl_c_during_a_long_host_tool_exits_within_about_a_second(tool):
    err, took = interrupted_once_started(
        [sys.executable, "-c", CTRL_C, str(pathlib.Path(__file__).parent), "5", tool]
    )
    assert "KeyboardInterrupt" in err
    # A tool that looks at stop_requested() returns at once; one that does not is waited for a
    # second and left, which a warning says once.
    if tool == "polling":
        assert took < 1.5, err
        assert "RuntimeWarning" not in err
    else:
        assert took < 2.5, err
        assert err.count("RuntimeWarning") == 1
        assert "host call(s) (`nap`) still ran 1s after the interrupt" in err


# ---- served reasoners, routers and judges run as calls too -----------------------------------

# Where the waiting call sits: a step's served reasoner, a route's router, a step's checker, a
# repair's verifier; and the name it runs under.
DECIDERS = {"reasoner": "drafter", "router": "pick", "check": "slow", "verifier": "slow"}


def deciding(where, seconds=None):
    """A flow whose decision `where` is served by `waiter`, a function that waits (up to 30 s)
    for its call to be stopped: the flow, its registry and a dispatcher serving it, and what the
    waiter saw (its call's name, and whether the call was stopped when the wait ended)."""
    registry = qm.Registry()
    manifest = qm.ToolManifest("echo", "1.0.0", [], isolation="inproc")
    registry.add_tool(manifest)
    for reasoner in ("drafter", "pick"):
        registry.add_reasoner(
            reasoner,
            usd_per_million_in="1",
            usd_per_million_out="1",
            as_of=(2025, 1, 1),
            max_output=100,
        )
    for checker in ("lint", "slow"):
        registry.add_checker(qm.CheckerManifest(checker, "1.0.0"))
    seen = []
    waiting = threading.Event()

    def waiter(argument):
        call = quillmarsh.current_call()
        waiting.set()
        call.stopped.wait(30)
        seen.append((call.name, quillmarsh.stop_requested()))
        return {"router": "a", "reasoner": "answered"}.get(where, True)

    d = Dispatcher()
    d.add_tool(manifest, lambda text: text)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    b = qm.FlowBuilder(f"waits_in_{where}", seconds=seconds)
    check = "slow" if where == "check" else "lint"
    step = b.step(reasoner="drafter", tools=["echo"], check=check, tokens=100, sources=["prompt"])
    if where == "router":
        d.add_router("pick", waiter)
        root = b.route(router="pick", arms=[("a", step)])
        b.set_budget(root, tokens=10_000)  # a budget bounds what the router may spend
    elif where == "check":
        d.add_checker(qm.Checker("slow", 1, waiter))
        root = step
    elif where == "reasoner":
        d.add_reasoner("drafter", waiter)
        root = step
    else:
        d.add_checker(qm.Checker("slow", 1, waiter))
        root = b.repair(step, verifier="slow", k=1)
    return b.finish(root), registry, d, seen, waiting


@pytest.mark.parametrize("where", DECIDERS)
def test_a_reasoner_router_or_judge_past_its_seconds_is_told_to_stop(where):
    flow, registry, d, seen, _ = deciding(where, seconds=1)
    started = time.monotonic()
    with d:
        report = qm.run_blocking(flow, registry, "x", dispatcher=d)
        ended = time.monotonic()
    closed = time.monotonic()
    assert report["class"] == "budget_exceeded", report["failure"]
    # The run ends at its deadline, and the dispatcher closes once the call has seen the stop,
    # not after the call's own 30 s.
    assert ended - started < 5 and closed - started < 6
    assert seen == [(DECIDERS[where], True)]


@pytest.mark.parametrize("where", DECIDERS)
def test_a_reasoner_router_or_judge_is_told_to_stop_when_its_run_task_is_cancelled(where):
    flow, registry, d, seen, waiting = deciding(where)

    async def main():
        task = asyncio.create_task(quillmarsh.run(flow, registry, dispatcher=d))
        until = time.monotonic() + 30
        while not waiting.is_set():
            assert not task.done() and time.monotonic() < until, "the call never started"
            await asyncio.sleep(0.01)
        cancelled = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return cancelled

    with d:
        cancelled = asyncio.run(main())
    assert time.monotonic() - cancelled < 5
    assert seen == [(DECIDERS[where], True)]


@pytest.mark.parametrize("where", DECIDERS)
def test_a_reasoner_router_or_judge_that_ends_on_its_own_was_never_stopped(where):
    flow, registry, d, seen, _ = deciding(where)
    d._checkers.pop("slow", None)
    d._routers.pop("pick", None)
    d._reasoners.pop("drafter", None)

    def quick(argument):
        call = quillmarsh.current_call()
        seen.append((call.name, quillmarsh.stop_requested(), call.stopped.is_set()))
        return {"router": "a", "reasoner": "answered"}.get(where, True)

    if where == "router":
        d.add_router("pick", quick)
    elif where == "reasoner":
        d.add_reasoner("drafter", quick)
    else:
        d.add_checker(qm.Checker("slow", 1, quick))
    with d:
        report = qm.run_blocking(flow, registry, "x", dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert seen == [(DECIDERS[where], False, False)]


# A program whose router or checker (`argv[1]`) waits up to 30 s to be told to stop, run with
# `with Dispatcher()`, saying when it has started to wait.
CTRL_C_DECIDING = """
import sys
import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

def waiter(argument):
    print("started", flush=True)
    qm.current_call().stopped.wait(30)
    return "a" if sys.argv[1] == "router" else True

manifest = qm.ToolManifest("echo", "1.0.0", [], isolation="inproc")
registry = qm.Registry()
registry.add_tool(manifest)
registry.add_reasoner("drafter")
registry.add_reasoner("pick")
registry.add_checker(qm.CheckerManifest("slow", "1.0.0"))
b = qm.FlowBuilder("waiting")
step = b.step(reasoner="drafter", tools=["echo"], check="slow", tokens=10, sources=["prompt"])
with Dispatcher() as d:
    d.add_tool(manifest, lambda text: text)
    if sys.argv[1] == "router":
        d.add_router("pick", waiter)
        d.add_checker(qm.Checker("slow", 1, lambda judged: True))
        flow = b.finish(b.route(router="pick", arms=[("a", step)]))
    else:
        d.add_checker(qm.Checker("slow", 1, waiter))
        flow = b.finish(step)
    qm.run_blocking(flow, registry, "x", dispatcher=d)
"""


@pytest.mark.parametrize("where", ["router", "check"])
def test_ctrl_c_while_a_router_or_judge_waits_exits_within_about_a_second(where):
    err, took = interrupted_once_started([sys.executable, "-c", CTRL_C_DECIDING, where])
    assert "KeyboardInterrupt" in err
    # The waiting call saw the stop and returned: nothing was left running.
    assert took < 1.5, err
    assert "RuntimeWarning" not in err
