"""Runs that could wait for ever: a child made by fork() calling its parent's dispatcher, host
tools running sub-flows on their own dispatcher (with and without Ctrl-C), a standard error
nobody reads. Each host runs in a process of its own, bounded by a timeout, and is judged by
what it printed and how soon it ended."""

import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TOOLS = textwrap.dedent(
    """
    import sys

    def chatty(text):
        for i in range(5000):
            print(f"line {i} of a tool that says a great deal")
        return "said"
    """
)

# The host's common part: a registry, a dispatcher `d` (or one over a given executor), a flow
# of one step per tool, and a log of the run's INFO records in `said`.
COMMON = textwrap.dedent(
    """
    import concurrent.futures, logging, os, signal, sys, time
    sys.path.insert(0, os.getcwd())
    import quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    said = []
    logger = logging.getLogger("quillmarsh")
    logger.setLevel(logging.INFO)
    logger.addHandler(logging.Handler())
    logger.handlers[0].emit = lambda record: said.append(record.getMessage())

    def serve(d, name, fn, isolation="inproc"):
        manifest = qm.ToolManifest(name, "1.0.0", [], isolation=isolation)
        registry.add_tool(manifest)
        d.add_tool(manifest, fn)

    def step(b, tool):
        return b.step(reasoner="drafter", tools=[tool], check="mock", tokens=100,
                      sources=["prompt"])

    def flow(name, tools, par=False):
        b = qm.FlowBuilder(name)
        steps = [step(b, tool) for tool in tools]
        return b.finish(steps[0] if len(steps) == 1 else b.par(steps) if par else b.seq(steps))

    def interrupted(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    """
)

FORK = textwrap.dedent(
    """
    import multiprocessing
    d = Dispatcher()
    serve(d, "shout", lambda text: text.upper())
    shout = flow("shout", ["shout"])
    # A host call in the parent first: its pool has a thread, idle, when the children are made.
    assert qm.run_blocking(shout, registry, "parent", dispatcher=d)["output"] == ["PARENT"]

    def child_run(word):
        return qm.run_blocking(shout, registry, word, dispatcher=d)["output"][0]

    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(pool.map(child_run, ["a", "b", "c", "d"]), flush=True)
    print(qm.run_blocking(shout, registry, "again", dispatcher=d)["output"], flush=True)
    """
)

# Eight host tools in a `par`, each running a sub-flow on the same dispatcher (eight threads).
NESTED = textwrap.dedent(
    """
    given = sys.argv[1] == "given"
    d = Dispatcher(concurrent.futures.ThreadPoolExecutor(8)) if given else Dispatcher()
    inner_sleeps = sys.argv[2] == "interrupt"
    serve(d, "inner", lambda text: time.sleep(20) if inner_sleeps else "inner")
    inner = flow("inner", ["inner"])
    import threading
    all_started = threading.Barrier(8, action=lambda: print("started", flush=True))

    def outer(text):
        all_started.wait(timeout=10)  # every thread of the pool holds an outer call
        return qm.run_blocking(inner, registry, dispatcher=d)["output"][0]

    outers = []
    for i in range(8):
        serve(d, f"outer{i}", outer)
        outers.append(f"outer{i}")
    serve(d, "quick", lambda text: "quick")
    try:
        report = qm.run_blocking(flow("outer", outers, par=True), registry, dispatcher=d)
        print("outer", report["succeeded"], report["output"], report["failure"], flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    time.sleep(1.5)  # the nested runs wind down meanwhile
    cancelled = [m for m in said if m.startswith("run ") and "of flow `inner` was cancelled" in m]
    print("nested runs cancelled", len(cancelled), flush=True)
    report = qm.run_blocking(flow("quick", ["quick"]), registry, dispatcher=d)
    print("later run", report["output"], flush=True)
    os._exit(0)  # the inner tools' threads may still sleep; the process need not wait for them
    """
)

# Four child tools print 5,000 lines each into a standard error that nobody reads; then a host
# tool sleeps, and says so on standard output.
UNREAD = textwrap.dedent(
    """
    import qm_no_hang_tools as tools
    d = Dispatcher()
    for i in range(4):
        serve(d, f"chatty{i}", tools.chatty, isolation="process")

    def sleeper(text):
        print("sleeping", flush=True)
        time.sleep(20)
        return "woke"

    serve(d, "sleeper", sleeper)
    chatter = flow("chatter", [f"chatty{i}" for i in range(4)], par=True)
    began = time.monotonic()
    report = qm.run_blocking(chatter, registry, dispatcher=d)
    print("chatter", report["succeeded"], round(time.monotonic() - began, 1), flush=True)
    try:
        qm.run_blocking(flow("sleeper", ["chatty0", "sleeper"]), registry, dispatcher=d)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    os._exit(0)
    """
)

SCRIPTS = {"fork": FORK, "nested": NESTED, "unread": UNREAD}


def start_host(tmp_path, scenario, *args, stderr=subprocess.PIPE):
    (tmp_path / "qm_no_hang_tools.py").write_text(TOOLS)
    script = tmp_path / f"host_{scenario}.py"
    script.write_text(COMMON + SCRIPTS[scenario])
    return subprocess.Popen(
        [sys.executable, str(script), *args],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=stderr,
        text=True,
        start_new_session=True,  # so that its children (a fork's pool) end with it
        env={**os.environ, "PYTHONWARNINGS": "ignore"},
    )


def kill(host):
    """Ends the host and every process of its session."""
    os.killpg(host.pid, signal.SIGKILL)


def read_until(host, wanted, timeout):
    """The lines the host printed up to one starting with `wanted`; fails after `timeout`.
    Reads the descriptor itself, so that no wait blocks past the timeout."""
    lines, pending = [], b""
    deadline = time.monotonic() + timeout
    fd = host.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(fd, 65536) if ready else b""
        if not chunk:
            break
        *done, pending = (pending + chunk).split(b"\n")
        for line in done:
            lines.append(line.decode().strip())
            if lines[-1].startswith(wanted):
                return lines
    kill(host)
    pytest.fail(f"the host did not say {wanted!r} within {timeout} s; it said {lines}")


def finish(host, timeout=30):
    try:
        out, _ = host.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill(host)
        out, _ = host.communicate()
        pytest.fail(f"the host hung; it said {out!r}")
    return [line for line in out.splitlines() if line != "started"]


def test_a_forked_child_runs_host_tools_on_its_parents_dispatcher(tmp_path):
    host = start_host(tmp_path, "fork")
    assert finish(host, timeout=30) == ["['A', 'B', 'C', 'D']", "['AGAIN']"]
    assert host.returncode == 0


@pytest.mark.parametrize("interrupt", [False, True])
def test_host_tools_running_sub_flows_on_their_own_dispatcher_never_starve_it(tmp_path, interrupt):
    host = start_host(tmp_path, "nested", "own", "interrupt" if interrupt else "run")
    if interrupt:
        read_until(host, "started", timeout=30)
        time.sleep(0.3)  # the nested runs are under way
        sent = time.monotonic()
        host.send_signal(signal.SIGINT)
        lines = finish(host)
        assert time.monotonic() - sent < 10
        assert lines == ["interrupted", "nested runs cancelled 8", "later run ['quick']"]
    else:
        lines = finish(host)
        assert lines[0] == f"outer True {['inner'] * 8} None", lines
        assert lines[1:] == ["nested runs cancelled 0", "later run ['quick']"]


def test_a_sub_flow_on_a_given_executor_is_refused_at_once_saying_how_to_run_it(tmp_path):
    host = start_host(tmp_path, "nested", "given", "run")
    lines = finish(host)
    assert lines[0].startswith("outer False [] "), lines
    assert "RuntimeError: a tool of this dispatcher starts a run on the same dispatcher" in lines[0]
    assert "`FlowBuilder.sub`" in lines[0]
    assert lines[1:] == ["nested runs cancelled 0", "later run ['quick']"]


def test_a_standard_error_nobody_reads_holds_up_neither_the_run_nor_ctrl_c(tmp_path):
    # Nobody reads the host's standard error: a pipe that fills after 64 KiB.
    host = start_host(tmp_path, "unread")
    lines = read_until(host, "sleeping", timeout=60)
    assert lines[0].startswith("chatter True "), lines
    assert float(lines[0].split()[-1]) < 30
    sent = time.monotonic()
    host.send_signal(signal.SIGINT)
    # Standard error is still not read: only once the host has ended.
    assert read_until(host, "interrupted", timeout=20) == ["interrupted"]
    assert time.monotonic() - sent < 5
    assert host.wait(timeout=20) == 0
    # What standard error took is whole lines.
    taken = host.stderr.read().splitlines()
    host.stderr.close()
    assert taken and all(
        re.fullmatch(r"\[chatty\d\] line \d+ of a tool that says a great deal", line)
        or re.fullmatch(r"\[(chatty\d|quillmarsh)\] \(?\d+ (more )?lines .* not shown.*", line)
        for line in taken
    ), taken[-3:]
