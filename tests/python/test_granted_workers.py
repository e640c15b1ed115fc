"""Pooled workers kept for directory grants: a call holding `fs` grants is served by a worker
started for exactly those directories and kept by the dispatcher for later calls and runs holding
the same; other grants get a worker of their own, which reaches nothing of the first one's (as
the child itself finds); and what a call leaves behind retires its worker, as between any pooled
calls. Processes are looked at on this host, in /proc."""

import sys
import textwrap
import warnings

import pytest
from confinement_support import needs_the_interposer
from test_warm_workers import settle, workers

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = textwrap.dedent(
    """
    import os, threading, time

    # Drawn as the worker imports this module: another worker draws another.
    WORKER = os.urandom(8).hex()

    def _can(path):
        try:
            os.listdir(path)
            return "yes"
        except OSError:
            return "no"

    def look(path=""):
        here = os.path.dirname(path)
        return f"{WORKER} a={_can(here + '/a')} b={_can(here + '/b')}"

    def leave_a_thread(path=""):
        threading.Thread(target=time.sleep, args=(300,), daemon=True).start()
        return WORKER
    """
)


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A working directory holding the tools' module, and two data directories, outside /tmp."""
    assert not tmp_path.resolve().is_relative_to("/tmp"), f"{tmp_path} lies under /tmp"
    needs_the_interposer()
    (tmp_path / "work").mkdir()
    (tmp_path / "work" / "qm_granted_tools.py").write_text(TOOLS)
    for name in ("a", "b"):
        (tmp_path / "data" / name).mkdir(parents=True)
        (tmp_path / "data" / name / "in.txt").write_text(name)
    monkeypatch.chdir(tmp_path / "work")
    monkeypatch.syspath_prepend(str(tmp_path / "work"))
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    sys.modules.pop("qm_granted_tools", None)
    yield tmp_path / "data"
    sys.modules.pop("qm_granted_tools", None)


class Granted:
    """One dispatcher serving the tools with a directory grant filled from each call's `path`,
    and runs of one call each through it."""

    def __init__(self, data):
        import qm_granted_tools

        self.registry = qm.Registry()
        self.registry.add_reasoner("chooser", "1.0.0")
        self.registry.add_checker(qm.CheckerManifest("seen", "1.0.0"))
        self.dispatcher = Dispatcher()
        self.seen = []
        self.dispatcher.add_checker(qm.Checker("seen", 1, self._judge))
        self.call = None
        self.dispatcher.add_reasoner("chooser", lambda request: [self.call])
        self.names = ["look", "leave_a_thread"]
        for name in self.names:
            manifest = qm.ToolManifest(name, "1.0.0", [f"fs:read:{data}/**"], isolation="process")
            self.registry.add_tool(manifest)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self.dispatcher.add_tool(
                    manifest, getattr(qm_granted_tools, name), {"path": "fs:read:{path}/**"}
                )

    def _judge(self, seen):
        self.seen.append(seen["summary"])
        return True

    def run(self, tool, path):
        self.seen = []
        self.call = qm.ToolCall(tool, {"path": str(path)})
        b = qm.FlowBuilder("granted")
        step = b.step(reasoner="chooser", tools=self.names, check="seen", tokens=4000, sources=[])
        report = qm.run_blocking(b.finish(step), self.registry, dispatcher=self.dispatcher)
        assert report["succeeded"], report["failure"]
        (answer,) = self.seen
        got = report["interpreters"]
        return answer, (got["started"], got["reused"], got["warm"], got["cold"], got["retired"])


def test_a_worker_kept_for_its_directories_serves_those_alone(work):
    served = Granted(work)
    try:
        first, counts = served.run("look", work / "a")
        worker_a = first.split()[0]
        # Started for a's grant; it reads a, and nothing of b's.
        assert first == f"{worker_a} a=yes b=no"
        assert counts == (1, 0, 1, 0, 0)
        (host_a,) = workers()
        # Later runs holding the same grant reuse it.
        for _ in range(3):
            again, counts = served.run("look", work / "a")
            assert again == first
            assert counts == (0, 1, 1, 0, 0)
        # Another grant: a worker of its own, reading b and nothing of a's.
        other, counts = served.run("look", work / "b")
        worker_b = other.split()[0]
        assert worker_b != worker_a
        assert other == f"{worker_b} a=no b=yes"
        assert counts == (1, 0, 1, 0, 0)
        # Both kept, each for its own grant.
        assert served.run("look", work / "a")[0] == first
        assert served.run("look", work / "b")[0] == other
        assert host_a in workers() and len(workers()) == 2
    finally:
        served.dispatcher.close()
    assert settle(workers) == []


def test_a_worker_kept_for_directories_that_left_a_thread_is_retired(work):
    served = Granted(work)
    try:
        left, counts = served.run("leave_a_thread", work / "a")
        assert counts[0] == 1 and counts[4] == 1  # started, and retired after its call
        # Ended on the host, and the next call of the same grant gets a fresh worker.
        assert settle(workers) == []
        again, counts = served.run("leave_a_thread", work / "a")
        assert again != left
        assert counts[0] == 1
    finally:
        served.dispatcher.close()
    assert settle(workers) == []
