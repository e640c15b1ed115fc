"""Pooled workers kept by a dispatcher between its runs: reused by a later run whose code is the
same, for the same tool only; fresh where the code changed; retired as between calls where a
run left anything in them; ended by close() and at interpreter exit; and never more children
alive in this process than its bound, however many runs start them at once. Every process is
looked for on this host, in /proc."""

import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = textwrap.dedent(
    """
    import os, time

    def pid(text=""):
        return str(os.getpid())

    def other_pid(text=""):
        return str(os.getpid())

    def version(text=""):
        return "v1"

    # Drawn as the worker imports this module: another worker draws another.
    WORKER = os.urandom(8).hex()

    def outside(text=""):
        try:
            from qm_warm_late import VALUE
        except ImportError:
            from qm_warm_outside import VALUE
        return f"{WORKER}:{VALUE}"

    def leave_a_child(text=""):
        if os.fork() == 0:
            time.sleep(300)
            os._exit(0)
        return str(os.getpid())
    """
)


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A working directory holding the tools' module, outside /tmp."""
    assert not tmp_path.resolve().is_relative_to("/tmp"), f"{tmp_path} lies under /tmp"
    (tmp_path / "qm_warm_tools.py").write_text(TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    sys.modules.pop("qm_warm_tools", None)
    yield tmp_path
    sys.modules.pop("qm_warm_tools", None)


def workers():
    """The pids of the child interpreters below this process, as /proc shows them."""
    parents = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        parents[int(entry.name)] = (int(stat[stat.rindex(")") + 2 :].split()[1]), args)
    found = []
    for pid, (_, args) in parents.items():
        if b"quillmarsh._worker" not in args or not os.path.basename(args[0]).startswith(b"python"):
            continue
        up = pid
        while up in parents and up != os.getpid():
            up = parents[up][0]
        if up == os.getpid():
            found.append(pid)
    return found


def settle(look, seconds=5):
    deadline = time.monotonic() + seconds
    while (found := look()) and time.monotonic() < deadline:
        time.sleep(0.01)
    return found


class Served:
    """A dispatcher serving process tools of a module by name, and runs of one step per call
    through it; each run's answers, as the checker saw them."""

    def __init__(self, module, names, dispatcher=None):
        self.registry = qm.Registry()
        self.registry.add_reasoner("drafter", "1.0.0")
        self.registry.add_checker(qm.CheckerManifest("seen", "1.0.0"))
        self.dispatcher = dispatcher or Dispatcher()
        self.seen = []
        self.dispatcher.add_checker(qm.Checker("seen", 1, self._judge))
        for name in names:
            manifest = qm.ToolManifest(name, "1.0.0", [], isolation="process")
            self.registry.add_tool(manifest)
            self.dispatcher.add_tool(manifest, getattr(module, name))

    def _judge(self, seen):
        self.seen.append(seen["summary"])
        return True

    def run(self, calls):
        self.seen = []
        b = qm.FlowBuilder("warm")
        steps = [
            b.step(reasoner="drafter", tools=[name], check="seen", tokens=100, sources=["prompt"])
            for name in calls
        ]
        report = qm.run_blocking(b.finish(b.seq(steps)), self.registry, dispatcher=self.dispatcher)
        assert report["succeeded"], report["failure"]
        return report, list(self.seen)


def counts(report):
    got = report["interpreters"]
    return got["started"], got["reused"], got["warm"]


def test_a_dispatcher_keeps_its_workers_between_runs(work):
    import qm_warm_tools

    served = Served(qm_warm_tools, ["pid"])
    first, (pid,) = served.run(["pid"])
    assert counts(first) == (1, 0, 1)
    kept = workers()
    assert len(kept) == 1
    for _ in range(4):
        later, seen = served.run(["pid"])
        assert seen == [pid]
        assert counts(later) == (0, 1, 1)
        assert later["interpreters"]["retired"] == 0
        assert workers() == kept
    served.dispatcher.close()
    assert settle(workers) == []
    # A run after close() starts afresh.
    after, _ = served.run(["pid"])
    assert counts(after) == (1, 0, 1)
    assert len(workers()) == 1 and workers() != kept
    served.dispatcher.close()
    assert settle(workers) == []


def test_a_worker_serves_one_tool_and_one_dispatcher(work):
    import qm_warm_tools

    served = Served(qm_warm_tools, ["pid", "other_pid"])
    first, _ = served.run(["pid", "other_pid"])
    assert counts(first) == (2, 0, 2)
    kept = workers()
    assert len(kept) == 2
    later, _ = served.run(["other_pid", "pid", "other_pid"])
    assert counts(later) == (0, 3, 3)
    assert workers() == kept
    rows = first["isolation"] + later["isolation"]
    # Each tool's calls on its own worker: the generation its pool gave it, first call first.
    assert [row["worker"] for row in rows] == [
        {"generation": 1, "served": 0},
        {"generation": 2, "served": 0},
        {"generation": 2, "served": 1},
        {"generation": 1, "served": 1},
        {"generation": 2, "served": 2},
    ]
    # Another dispatcher's runs never take them.
    elsewhere = Served(qm_warm_tools, ["pid"])
    other, _ = elsewhere.run(["pid"])
    assert counts(other) == (1, 0, 1)
    assert len(workers()) == 3
    for done in (served, elsewhere):
        done.dispatcher.close()
    assert settle(workers) == []


@pytest.mark.parametrize(
    "change",
    ["rewritten", "package-added"],
)
def test_code_changed_between_runs_reaches_the_next_run(work, change):
    import qm_warm_tools

    served = Served(qm_warm_tools, ["version"])
    _, seen = served.run(["version"])
    assert seen == ["v1"]
    if change == "rewritten":
        (work / "qm_warm_tools.py").write_text(TOOLS.replace('"v1"', '"v2"'))
        expected = "v2"
    else:
        (work / "qm_warm_helper").mkdir()
        (work / "qm_warm_helper" / "__init__.py").write_text("VERSION = 'from the package'\n")
        (work / "qm_warm_tools.py").write_text(
            TOOLS.replace('return "v1"', "import qm_warm_helper; return qm_warm_helper.VERSION")
        )
        expected = "from the package"
    report, seen = served.run(["version"])
    assert seen == [expected]
    assert counts(report) == (1, 0, 1)
    # The code is the same again from now on: the new worker is reused.
    report, seen = served.run(["version"])
    assert seen == [expected] and counts(report) == (0, 1, 1)
    served.dispatcher.close()
    assert settle(workers) == []


@pytest.mark.parametrize(
    "change, expected",
    [
        ("rewritten", ["v2", "one"]),
        ("package-added", ["from the package", "one"]),
        ("outside-package-filled", ["v1", "late"]),
        ("outside-directory-linked", ["v1", "two"]),
    ],
)
def test_a_change_after_runs_settled_reaches_the_next_run(
    work, tmp_path_factory, monkeypatch, change, expected
):
    """What the runs' children are built from has stayed the same for a while and runs have
    reused it; then the working directory's code changes, an empty directory in a directory on
    the import path outside it becomes a package, or that directory is swapped for a link to
    another: the next run's workers are fresh and run what is there now."""
    outside = tmp_path_factory.mktemp("outside")
    (outside / "qm_warm_outside.py").write_text("VALUE = 'one'\n")
    (outside / "qm_warm_late").mkdir()
    monkeypatch.syspath_prepend(str(outside))
    import qm_warm_tools

    served = Served(qm_warm_tools, ["version", "outside"])
    time.sleep(0.5)  # nothing changed in the last moments
    for _ in range(3):
        _, seen = served.run(["version", "outside"])
    assert seen[0] == "v1" and seen[1].endswith(":one")
    before = seen[1].split(":")[0]
    if change == "rewritten":
        (work / "qm_warm_tools.py").write_text(TOOLS.replace('"v1"', '"v2"'))
    elif change == "package-added":
        (work / "qm_warm_helper").mkdir()
        (work / "qm_warm_helper" / "__init__.py").write_text("VERSION = 'from the package'\n")
        (work / "qm_warm_tools.py").write_text(
            TOOLS.replace('return "v1"', "import qm_warm_helper; return qm_warm_helper.VERSION")
        )
    elif change == "outside-package-filled":
        (outside / "qm_warm_late" / "__init__.py").write_text("VALUE = 'late'\n")
    else:
        other = tmp_path_factory.mktemp("other")
        (other / "qm_warm_outside.py").write_text("VALUE = 'two'\n")
        outside.rename(outside.with_name(outside.name + "-old"))
        outside.symlink_to(other)
    _, seen = served.run(["version", "outside"])
    worker, value = seen[1].split(":")
    assert [seen[0], value] == expected
    assert worker != before
    served.dispatcher.close()
    assert settle(workers) == []


def test_a_directory_swapped_for_a_link_after_runs_settled_is_refused(
    work, tmp_path_factory, monkeypatch
):
    """Runs whose step may write in a data directory have run alike for a while; then a
    directory on the import path is swapped for a link into the data directory: the next run is
    refused before it starts, naming the grant and where the link leads."""
    outside = tmp_path_factory.mktemp("outside")
    data = tmp_path_factory.mktemp("data")
    (outside / "qm_warm_outside.py").write_text("VALUE = 'one'\n")
    monkeypatch.syspath_prepend(str(outside))
    import qm_warm_tools

    grant = f"fs:write:{data}/**"
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    manifest = qm.ToolManifest("outside", "1.0.0", [grant], isolation="process")
    registry.add_tool(manifest)
    dispatcher = Dispatcher()
    dispatcher.add_tool(manifest, qm_warm_tools.outside, {"text": grant})
    b = qm.FlowBuilder("settled")
    flow = b.finish(
        b.step(reasoner="drafter", tools=["outside"], check="mock", tokens=100, sources=[])
    )
    time.sleep(0.5)  # nothing changed in the last moments
    for _ in range(3):
        report = qm.run_blocking(flow, registry, dispatcher=dispatcher)
        assert report["succeeded"], report["failure"]
    (data / "lib").mkdir()
    (data / "lib" / "qm_warm_outside.py").write_text("VALUE = 'two'\n")
    outside.rename(outside.with_name(outside.name + "-old"))
    outside.symlink_to(data / "lib")
    with pytest.raises(ValueError) as refused:
        qm.run_blocking(flow, registry, dispatcher=dispatcher)
    assert str(refused.value).startswith(
        f"step #0 holds `{grant}`, which lets it change {data}/lib, a directory on the import path"
    ), str(refused.value)
    dispatcher.close()
    assert settle(workers) == []


def test_a_worker_that_left_something_is_not_kept_for_the_next_run(work):
    import qm_warm_tools

    served = Served(qm_warm_tools, ["leave_a_child"])
    first, _ = served.run(["leave_a_child"])
    assert first["interpreters"]["retired"] == 1
    assert settle(workers) == []
    later, _ = served.run(["leave_a_child"])
    assert counts(later) == (1, 0, 1) and later["interpreters"]["retired"] == 1
    served.dispatcher.close()
    assert settle(workers) == []


EXITING = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher
    import qm_warm_tools

    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    manifest = qm.ToolManifest("pid", "1.0.0", [], isolation="process")
    registry.add_tool(manifest)
    dispatcher = Dispatcher()  # never closed
    dispatcher.add_tool(manifest, qm_warm_tools.pid)
    b = qm.FlowBuilder("exiting")
    step = b.step(reasoner="drafter", tools=["pid"], check="mock", tokens=100, sources=[])
    report = qm.run_blocking(b.finish(step), registry, dispatcher=dispatcher)
    assert report["succeeded"], report["failure"]
    print(report["isolation"][0]["worker"] is not None, flush=True)
    """
)


def test_interpreter_exit_leaves_no_worker(work):
    """A dispatcher never closed: its kept worker ends with the interpreter."""
    script = work / "exiting.py"
    script.write_text(EXITING)
    before = set(all_workers())
    done = subprocess.run(
        [sys.executable, str(script), str(work)],
        cwd=work,
        capture_output=True,
        text=True,
        check=False,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "True"
    assert settle(lambda: [p for p in all_workers() if p not in before]) == []


def all_workers():
    """Every child interpreter on this host whose working directory is the test's."""
    found = []
    here = os.getcwd()
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                args = (entry / "cmdline").read_bytes()
                if b"quillmarsh._worker" in args and os.readlink(entry / "cwd") == here:
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def test_runs_from_many_threads_share_one_bound_on_children(work):
    """Twenty threads, each with a dispatcher of its own running flows of two process tools:
    never more child interpreters alive below this process than twice the bound (idle workers,
    held stopped, take no place of a running call)."""
    import qm_warm_tools

    bound = max(len(os.sched_getaffinity(0)), 4)
    if os.environ.get("QUILLMARSH_MAX_CHILDREN"):
        bound = int(os.environ["QUILLMARSH_MAX_CHILDREN"])
    most = 0
    stop = threading.Event()

    def watch():
        nonlocal most
        while not stop.is_set():
            most = max(most, len(workers()))

    errors = []

    def runs():
        try:
            served = Served(qm_warm_tools, ["pid", "other_pid"])
            for _ in range(3):
                served.run(["pid", "other_pid"])
            served.dispatcher.close()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=runs) for _ in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    watcher.join()
    assert errors == []
    assert 2 <= most <= 2 * bound, most
    assert settle(workers) == []


def test_runs_at_once_over_two_tools_never_wait_beside_an_idle_worker(work):
    """Twenty runs at once through one dispatcher, each calling two process tools in turn: no
    call waits for a place while an idle worker holds one (the pool's own count), and once the
    first batches started the workers, each tool keeps its own: a batch starts none, as a batch
    of one tool's runs would not."""
    import qm_warm_tools

    served = Served(qm_warm_tools, ["pid", "other_pid"])
    flow_steps = ["pid", "other_pid"]

    def batch():
        reports, errors = [], []

        def one():
            try:
                reports.append(served.run(flow_steps)[0])
            except BaseException as error:  # noqa: BLE001 - reported below
                errors.append(error)

        threads = [threading.Thread(target=one) for _ in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        return [report["interpreters"] for report in reports]

    batches = [batch() for _ in range(5)]
    assert [sum(got["idle_waits"] for got in each) for each in batches] == [0] * 5
    started = [sum(got["started"] for got in each) for each in batches]
    assert started[0] >= 2 and started[-2:] == [0, 0], started
    assert len(workers()) <= 2 * qm.concurrent_children()
    served.dispatcher.close()
    assert settle(workers) == []
