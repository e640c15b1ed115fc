"""Ctrl-C during run_blocking: a host running a flow in a process of its own is sent SIGINT from
outside while a tool sleeps, and is looked at from outside: how soon KeyboardInterrupt came, which
processes it left below it (read in /proc on the host), and whether a later run in the same
process still succeeds."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

TOOLS = textwrap.dedent(
    """
    import time

    def sleeper(text):
        time.sleep(20)
        return "woke"

    def quick(text):
        return "quick"
    """
)

# The host: a flow of one step whose tool sleeps 20 s (in the host interpreter or in a child
# one), then a flow whose tool answers at once. It says when the first run has started, and how
# soon after SIGINT the interrupt reached it; then it waits for its standard input to close, so
# that what it left below it can be looked at while it lives.
HOST = textwrap.dedent(
    """
    import logging, os, signal, sys, time
    sys.path.insert(0, os.getcwd())
    import quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher
    import qm_interrupt_tools as tools

    isolation = sys.argv[1]
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    d = Dispatcher()
    for name in ("sleeper", "quick"):
        manifest = qm.ToolManifest(name, "1.0.0", [], isolation=isolation)
        registry.add_tool(manifest)
        d.add_tool(manifest, getattr(tools, name))

    def flow(tool):
        b = qm.FlowBuilder(tool)
        return b.finish(
            b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt"])
        )

    signalled = []
    said = []  # what the run's log said last
    logger = logging.getLogger("quillmarsh")
    logger.setLevel(logging.INFO)
    logger.addHandler(logging.Handler())
    logger.handlers[0].emit = lambda record: said.append(record.getMessage())

    def interrupted(*_):
        signalled.append(time.monotonic())
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    print("started", flush=True)
    try:
        qm.run_blocking(flow("sleeper"), registry, dispatcher=d)
        print("not interrupted", flush=True)
    except KeyboardInterrupt:
        print("interrupted after", time.monotonic() - signalled[0], flush=True)
        print(said[-1].split(" ", 2)[2], flush=True)
    sys.stdin.read()  # the test looks at this process's descendants meanwhile
    report = qm.run_blocking(flow("quick"), registry, dispatcher=d)
    print("later run", report["succeeded"], report["failure"], flush=True)
    os._exit(0)  # the host tool's thread still sleeps; the process need not wait for it
    """
)


def descendants(pid):
    """Every process below `pid`, read from /proc on the host."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parents[int(entry.name)] = int(stat.rsplit(")", 1)[1].split()[1])
    below, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - below
        below |= frontier
    return sorted(below)


def settle(look, seconds=2.0):
    """`look()` once it gives something empty, or what it gives when `seconds` have passed."""
    until = time.monotonic() + seconds
    while (found := look()) and time.monotonic() < until:
        time.sleep(0.02)
    return found


@pytest.fixture
def host(tmp_path):
    (tmp_path / "qm_interrupt_tools.py").write_text(TOOLS)
    (tmp_path / "host.py").write_text(HOST)
    return tmp_path


def start_host(where, isolation):
    return subprocess.Popen(
        [sys.executable, "host.py", isolation],
        cwd=where,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )


@pytest.mark.parametrize("isolation", ["inproc", "process"])
def test_ctrl_c_cancels_a_run_whose_tool_sleeps(host, isolation):
    proc = start_host(host, isolation)
    try:
        assert proc.stdout.readline() == "started\n"
        time.sleep(1.0)  # the tool has started sleeping (a child starts within this)
        if isolation == "process":
            assert descendants(proc.pid), "the child interpreter should be running by now"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        said = proc.stdout.readline()
        assert said.startswith("interrupted after"), said
        # KeyboardInterrupt within 3 s of the signal, as the host measured it and as seen here.
        assert float(said.split()[-1]) < 3.0
        assert time.monotonic() - sent < 3.0
        # It was cancelled, and wound down before it was given up on.
        assert proc.stdout.readline() == "of flow `sleeper` was cancelled and has wound down\n"
        # Nothing left below the host: the child interpreter (and its wrappers) ended.
        assert settle(lambda: descendants(proc.pid)) == []
        proc.stdin.close()
        assert proc.stdout.readline() == "later run True None\n"
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()


def test_a_second_ctrl_c_ends_the_wait_at_once(tmp_path):
    """A run whose wind-down hangs (a checker that takes 5 s on the engine's own thread, where a
    dispatcher without `judge` has it called, so the run cannot leave it) is waited for after the
    first SIGINT; the second ends that wait at once with KeyboardInterrupt, whose context is the
    first."""
    script = textwrap.dedent(
        """
        import os, signal, threading, time
        import quillmarsh as qm
        from quillmarsh.dispatch import Dispatcher

        tool = qm.ToolManifest("t", "1.0.0", [], isolation="inproc")
        registry = qm.Registry()
        registry.add_tool(tool)
        registry.add_reasoner("drafter", "1.0.0")
        registry.add_checker(qm.CheckerManifest("slow", "1.0.0"))
        judging = threading.Event()

        def slow(item):
            judging.set()
            time.sleep(5)  # a judge holds its thread, whatever the run is told
            return True

        class OnTheEnginesThread:
            # A dispatcher without `judge`: its judges run on the engine's thread.
            def __init__(self, inner):
                self.inner = inner

            def __getattr__(self, name):
                if name == "judge":
                    raise AttributeError(name)
                return getattr(self.inner, name)

        d = OnTheEnginesThread(Dispatcher())
        d.add_tool(tool, lambda text: "x")
        d.add_checker(qm.Checker("slow", 1, slow))
        b = qm.FlowBuilder("f")
        flow = b.finish(
            b.step(reasoner="drafter", tools=["t"], check="slow", tokens=100, sources=["prompt"])
        )

        def interrupt():
            judging.wait()
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        started = time.monotonic()
        try:
            qm.run_blocking(flow, registry, dispatcher=d)
        except KeyboardInterrupt as raised:
            print(type(raised.__context__).__name__, round(time.monotonic() - started, 1))
        os._exit(0)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    context, seconds = done.stdout.split()
    assert context == "KeyboardInterrupt"
    # The judge started at once; the second SIGINT came 0.5 s later, well before the wind-down's
    # own second had passed.
    assert float(seconds) < 1.0


def test_ctrl_c_cancels_a_run_without_tools(tmp_path):
    """A run without a dispatcher never waits for anything, and its steps follow each other
    without a pause: a Ctrl-C 0.3 s into 300,000 of them still cancels it at once."""
    script = textwrap.dedent(
        """
        import logging, os, signal, threading, time
        import quillmarsh as qm

        registry = qm.Registry()
        registry.add_tool(qm.ToolManifest("t", "1.0.0", []))
        registry.add_reasoner("drafter", "1.0.0")
        registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
        b = qm.FlowBuilder("long")
        steps = [
            b.step(reasoner="drafter", tools=["t"], check="lint", tokens=10, sources=["x"])
            for _ in range(300000)
        ]
        flow = b.finish(b.seq(steps))
        said = []

        def emit(record):
            said.append(record.getMessage())
            if said[-1].endswith("started"):  # the run has started: interrupt it soon
                threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()

        logger = logging.getLogger("quillmarsh")
        logger.setLevel(logging.INFO)
        logger.addHandler(logging.Handler())
        logger.handlers[0].emit = emit
        signal.signal(signal.SIGINT, signal.default_int_handler)
        started = time.monotonic()
        try:
            qm.run_blocking(flow, registry)
            print("not interrupted")
        except KeyboardInterrupt:
            print(round(time.monotonic() - started, 1), said[-1].split(" ", 2)[2])
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    seconds, said = done.stdout.strip().split(" ", 1)
    assert float(seconds) < 3.0
    assert said == "of flow `long` was cancelled and has wound down"
