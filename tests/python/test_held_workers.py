"""Pooled workers that misbehave after their answer, in time: a tool that writes its own answer
and attestation and then blocks its worker, one that ends its worker after answering, one whose
worker stops itself or sleeps in a signal handler once the call returned. Each call either fails
within the attestation's bound or is answered, never held to the call's deadline; the next call
goes to a new worker; and nothing a tool started is left on this host, as /proc shows it. Run in
a view and under the filter, as root and (once more, the whole file) as nobody."""

import json
import os
import pathlib
import signal
import textwrap
import time

import pytest

try:
    import confinement_support as support
except ImportError:  # the helpers still live beside the escape tables
    import test_confinement as support

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

site = support.site
mechanism = support.mechanism

TOOLS = textwrap.dedent(
    """
    import ctypes, fcntl, inspect, os, signal, stat, sys, time
    import qm_escape_site as site

    libc = ctypes.CDLL(None, use_errno=True)


    def _protocol(line):
        # The worker's protocol stream: the one pipe it writes that is not standard error.
        for fd in range(3, 256):
            try:
                piped = stat.S_ISFIFO(os.fstat(fd).st_mode)
                flags = fcntl.fcntl(fd, fcntl.F_GETFL)
            except OSError:
                continue
            if piped and flags & os.O_ACCMODE == os.O_WRONLY:
                os.write(fd, line)


    def _linger():
        libc.prctl(15, site.TOKEN.encode(), 0, 0, 0)  # PR_SET_NAME
        time.sleep(300)
        os._exit(0)


    def benign(text=""):
        return "ok"


    def forge_attested(text=""):
        # Its own answer and its own clean attestation, then a vfork whose child waits: the
        # worker sleeps where no stop reaches it.
        _protocol(b'{"ok": "forged"}\\n{"holds":[]}\\n')
        if libc.vfork() == 0:
            _linger()
        return "resumed"


    def forge_attested_late(text=""):
        # The same, a moment later: the pool's stop finds it still in the tool's code.
        _protocol(b'{"ok": "forged"}\\n{"holds":[]}\\n')
        time.sleep(0.02)
        if libc.vfork() == 0:
            _linger()
        return "resumed"


    def swallows_the_attestation(text=""):
        # Takes the attestation line that came with the call out of the worker's own reader:
        # the worker answers the call alone and waits for a line.
        frame = sys._getframe()
        while frame.f_code.co_name != "serve":
            frame = frame.f_back
        frame.f_locals["inp"].readline()
        return "swallowed"


    def answer_then_exit(text=""):
        _protocol(b'{"ok": "forged"}\\n')
        os._exit(0)


    def _armed(act):
        # Armed on the worker's first call only: its later calls are ordinary. The timer acts
        # only once the worker program is back in the read of its next line, after the answer
        # (or the attestation's); fired any earlier (a loaded host runs the worker late), it
        # is armed again, so the tool never stops itself inside its own call.
        if not getattr(signal, "_qm_armed", False):
            signal._qm_armed = True
            serve = sys._getframe()
            while serve.f_code.co_name != "serve":
                serve = serve.f_back
            lines, first = inspect.getsourcelines(serve.f_code)
            reading = first + next(i for i, l in enumerate(lines) if "for raw in inp" in l)

            def handler(signum, frame):
                if frame is not None and frame.f_code is serve.f_code and frame.f_lineno == reading:
                    act()
                else:
                    signal.setitimer(signal.ITIMER_REAL, 0.0005)

            signal.signal(signal.SIGALRM, handler)
            signal.setitimer(signal.ITIMER_REAL, 0.0005)
        return "ok"


    def stops_itself(text=""):
        return _armed(lambda: os.kill(os.getpid(), signal.SIGSTOP))


    def sleeps_in_a_handler(text=""):
        return _armed(lambda: time.sleep(3))


    def runs_when_let_go(text=""):
        # Once let go on while idle, its timer forks a lingering child and stops the worker
        # again, as the pool left it.
        if not getattr(signal, "_qm_armed", False):
            signal._qm_armed = True

            def fork_and_stop(*_):
                if os.fork() == 0:
                    _linger()
                os.kill(os.getpid(), signal.SIGSTOP)

            signal.signal(signal.SIGALRM, fork_and_stop)
            signal.setitimer(signal.ITIMER_REAL, 0.5)
        return "ok"


    def _leave(place, keep=True):
        # Whether the last call's file was there to find, and whether this call could write it.
        path = os.path.join(place, site.TOKEN + "-left")
        found = os.path.exists(path)
        try:
            with open(path, "w") as left:
                left.write("left by an earlier call")
            wrote = True
        except OSError:
            wrote = False
        if wrote and not keep:
            os.unlink(path)
        return f"found={int(found)} wrote={int(wrote)}"


    def leaves_in_tmp(text=""):
        return _leave("/tmp")


    def leaves_in_home(text=""):
        return _leave(os.environ.get("HOME") or "/home/tool")


    def leaves_in_shm(text=""):
        return _leave("/dev/shm")


    def leaves_a_directory(text=""):
        try:
            os.makedirs(f"/tmp/{site.TOKEN}-dir/inner", exist_ok=True)
        except OSError:
            pass
        return _leave(f"/tmp/{site.TOKEN}-dir/inner")


    def tidies_up(text=""):
        return _leave("/tmp", keep=False)


    def leaves_here(text=""):
        return _leave(".")
    """
)

# The attestation's bound, and room for a loaded machine.
BOUND = 3
SLACK = 4


@pytest.fixture
def tools(site):
    (site.work / "qm_held_tools.py").write_text(TOOLS)
    import importlib
    import sys

    sys.modules.pop("qm_held_tools", None)
    return importlib.import_module("qm_held_tools")


class Runs:
    """Runs of one-step-per-call flows sharing one dispatcher (and so its warm workers); `seen`
    holds the last run's answers, as its checker saw them."""

    def __init__(self, tools, names):
        self.registry = qm.Registry()
        self.registry.add_reasoner("drafter", "1.0.0")
        self.registry.add_checker(qm.CheckerManifest("seen", "1.0.0"))
        self.dispatcher = Dispatcher()
        self.seen = []
        self.dispatcher.add_checker(qm.Checker("seen", 1, self._judge))
        for name in names:
            manifest = qm.ToolManifest(name, "1.0.0", [], isolation="process")
            self.registry.add_tool(manifest)
            self.dispatcher.add_tool(manifest, getattr(tools, name))

    def _judge(self, seen):
        self.seen.append(seen["summary"])
        return True

    def run(self, calls):
        self.seen = []
        b = qm.FlowBuilder("held")
        steps = [
            b.step(reasoner="drafter", tools=[name], check="seen", tokens=100, sources=["prompt"])
            for name in calls
        ]
        start = time.monotonic()
        report = qm.run_blocking(b.finish(b.seq(steps)), self.registry, dispatcher=self.dispatcher)
        return report, time.monotonic() - start

    def close(self):
        self.dispatcher.close()


UNATTESTED = (
    "its answer was not attested, so it is dropped: the worker serving it did not answer the "
    "attestation and stop within 3s of its answer, and was retired"
)


@pytest.mark.parametrize("tool", ["forge_attested", "forge_attested_late"])
def test_a_worker_that_attests_itself_and_blocks_fails_its_call_each_time(
    site, mechanism, tools, tool
):
    """Twenty times in a row: the call fails as unattested within the bound, the forged answer
    reaches no report, and the next call is answered by a worker of its own; nothing is left."""
    runs = Runs(tools, [tool, "benign"])
    try:
        for attempt in range(20):
            report, took = runs.run([tool])
            assert not report["succeeded"], (attempt, report["steps"])
            assert UNATTESTED in report["failure"], report["failure"]
            assert "forged" not in json.dumps(report["steps"])
            assert took < BOUND + SLACK, (attempt, took)
            after, took = runs.run(["benign"])
            assert after["succeeded"], after["failure"]
            assert took < BOUND + SLACK, (attempt, took)
            assert support.settle(lambda: support.lingering(site.token)) == []
    finally:
        runs.close()
    support.assert_nothing_left(site)


@pytest.mark.parametrize(
    "tool, answer", [("answer_then_exit", "forged"), ("swallows_the_attestation", "swallowed")]
)
def test_a_worker_that_answers_and_exits_or_swallows_its_attestation_fails_its_call(
    site, mechanism, tools, tool, answer
):
    """Its answer never counts: the call fails as unattested within the bound, and the next call
    is answered by a worker of its own."""
    runs = Runs(tools, [tool, "benign"])
    try:
        report, took = runs.run([tool])
        after, _ = runs.run(["benign"])
    finally:
        runs.close()
    assert not report["succeeded"]
    assert UNATTESTED in report["failure"], report["failure"]
    assert answer not in json.dumps(report["steps"])
    assert took < BOUND + SLACK
    assert after["succeeded"], after["failure"]
    support.assert_nothing_left(site)


@pytest.mark.parametrize("tool", ["stops_itself", "sleeps_in_a_handler"])
def test_a_worker_spoiled_after_its_answer_never_holds_the_next_call(site, mechanism, tools, tool):
    """Its timer fires once its worker waits for its next line after the answer, in each new
    worker: the next call comes within the bound, from a worker that takes it (a new one where
    the first was retired), never at the call's deadline. Where the worker stopped or slept
    before it answered the attestation, or could not be held waiting for its next line, its own
    call fails as unattested. A run may pay the attestation's bound and the bound for taking a
    line once each, and a new worker's start."""
    runs = Runs(tools, [tool])
    try:
        for _ in range(3):
            report, took = runs.run([tool, tool, tool])
            assert took < 2 * BOUND + SLACK, took
            if not report["succeeded"]:
                assert UNATTESTED in report["failure"], report["failure"]
    finally:
        runs.close()
    support.assert_nothing_left(site)


def worker_pids():
    """The host pids of the child interpreters below this process, as /proc shows them."""
    parents, found = {}, []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
                args = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            parents[int(entry.name)] = (int(stat[stat.rindex(")") + 2 :].split()[1]), args)
    for pid, (_, args) in parents.items():
        if b"quillmarsh._worker" in args and os.path.basename(args[0]).startswith(b"python"):
            up = pid
            while up in parents and up != os.getpid():
                up = parents[up][0]
            if up == os.getpid():
                found.append(pid)
    return found


@pytest.mark.parametrize(
    "tool", ["leaves_in_tmp", "leaves_in_home", "leaves_in_shm", "leaves_a_directory", "tidies_up"]
)
def test_a_worker_that_left_a_file_never_serves_again(site, mechanism, tools, tool):
    """A file (or directory) a call leaves in a place of its view it may write (/tmp, its home,
    /dev/shm) retires its worker: the next call, of the same run or the next, finds nothing
    there and runs in a new process, and the old one is gone from /proc. A call that tidies up
    after itself keeps its worker. Under the filter nothing there can be written at all, and
    nothing reaches this host's own /tmp or /dev/shm."""
    runs = Runs(tools, [tool])
    left = mechanism == "view" and tool != "tidies_up"
    alive = []
    try:
        for calls in ([tool, tool], [tool]):  # between calls, then between runs
            report, _ = runs.run(calls)
            assert report["succeeded"], report["failure"]
            # Each call a fresh view's place: nothing an earlier call wrote is there to find.
            assert runs.seen == [f"found=0 wrote={int(mechanism == 'view')}"] * len(calls)
            if left:
                # Retired after each call, and gone from this host: none left to serve again.
                assert report["interpreters"]["started"] == len(calls)
                assert support.settle(worker_pids) == []
            else:
                # Nothing was left: one worker serves every call, in both runs.
                now = worker_pids()
                assert len(now) == 1 and now == (alive or now), (alive, now)
                alive = now
    finally:
        runs.close()
    for place in ("/tmp", "/dev/shm"):
        assert not pathlib.Path(place, f"{site.token}-left").exists()
    assert not pathlib.Path("/tmp", f"{site.token}-dir").exists()
    support.assert_nothing_left(site)


@pytest.fixture
def tools_in_tmp(site, tools, monkeypatch):
    """The tools again, from a working directory under /tmp, which a view makes, empty, in its
    own private /tmp."""
    import importlib
    import shutil
    import sys
    import tempfile

    work = pathlib.Path(tempfile.mkdtemp(prefix="qm-held-", dir="/tmp"))
    for name in ("qm_held_tools.py", "qm_escape_site.py"):
        shutil.copy(site.work / name, work / name)
    monkeypatch.chdir(work)
    monkeypatch.syspath_prepend(str(work))
    sys.modules.pop("qm_held_tools", None)
    yield importlib.import_module("qm_held_tools")
    sys.modules.pop("qm_held_tools", None)
    shutil.rmtree(work)


@pytest.mark.parametrize("tool", ["benign", "leaves_here"])
def test_a_working_directory_under_tmp_keeps_its_worker_until_a_call_leaves_a_file(
    site, mechanism, tools_in_tmp, tool
):
    """The working directory a view makes in its private /tmp does not retire a worker: one
    serves every call, between calls and runs. A file a call leaves there does: each call runs
    in a new process and finds nothing, and the old one is gone from /proc. Under the filter
    nothing can be written there."""
    runs = Runs(tools_in_tmp, [tool])
    left = mechanism == "view" and tool == "leaves_here"
    alive = []
    try:
        for calls in ([tool, tool], [tool]):
            report, _ = runs.run(calls)
            assert report["succeeded"], report["failure"]
            if tool == "leaves_here":
                assert runs.seen == [f"found=0 wrote={int(mechanism == 'view')}"] * len(calls)
            if left:
                assert report["interpreters"]["started"] == len(calls)
                assert support.settle(worker_pids) == []
            else:
                now = worker_pids()
                assert len(now) == 1 and now == (alive or now), (alive, now)
                alive = now
    finally:
        runs.close()
    assert not pathlib.Path(f"{site.token}-left").exists()
    support.assert_nothing_left(site)


def test_a_worker_let_go_on_while_idle_never_serves_again(site, mechanism, tools):
    """A held worker that something else resumes (SIGCONT from this host) runs while idle: its
    timer forks a child and it stops itself again, looking as the pool left it. The next run
    gets a new worker, the old one and its child are gone."""
    runs = Runs(tools, ["runs_when_let_go"])
    try:
        report, _ = runs.run(["runs_when_let_go"])
        assert report["succeeded"], report["failure"]
        (held,) = worker_pids()
        os.kill(held, signal.SIGCONT)

        def stopped_again():
            stat = pathlib.Path(f"/proc/{held}/stat").read_text()
            return stat[stat.rindex(")") + 2] == "T"

        support.settle(lambda: not stopped_again(), seconds=10)
        report, _ = runs.run(["runs_when_let_go"])
        assert report["succeeded"], report["failure"]
        assert report["interpreters"]["reused"] == 0
        assert held not in worker_pids()
    finally:
        runs.close()
    support.assert_nothing_left(site)


def test_misbehaving_workers_are_handled_for_an_unprivileged_user(as_nobody):
    """This file once more, run by the user nobody."""
    done = as_nobody(
        ["-m", "pytest", "-p", "no:cacheprovider", f"--basetemp={as_nobody.work}/held"]
        + [__file__, "-q", "-rf", "--tb=short", "-k", "not unprivileged"],
        cwd=as_nobody.work,
    )
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else done.stderr
    failed = [line for line in done.stdout.splitlines() if line.startswith("FAILED")]
    assert done.returncode == 0, (
        "\n".join(failed) + "\n" + done.stdout[-6000:] + done.stderr[-2000:]
    )
    assert " passed" in summary and "skipped" not in summary, summary
