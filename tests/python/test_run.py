"""run_blocking: its arguments, the report of a run, strict runs, and what a run leaves behind."""

import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from run_support import RUN_REPORT_KEYS, priced_registry

from quillmarsh import _quillmarsh as qm

EVIDENCE_KEYS = [
    "node",
    "step",
    "checker",
    "version",
    "verdict",
    "reason",
    "permits_commit",
    "signed",
]


def seq_flow(n, name="review", **budget):
    b = qm.FlowBuilder(name, **budget)
    steps = [
        b.step(reasoner="drafter", tools=[], check="lint", tokens=100, sources=["prompt"])
        for _ in range(n)
    ]
    return b.finish(b.seq(steps))


@pytest.fixture(scope="module")
def registry():
    return priced_registry()


# ---- a successful run ---------------------------------------------------------------------


def test_report_of_a_successful_run(registry):
    flow = seq_flow(3)
    report = qm.run_blocking(flow, registry)
    assert list(report) == RUN_REPORT_KEYS
    assert re.fullmatch(r"run:[0-9A-HJKMNP-TV-Z]{26}", report["run"])
    assert {k: report[k] for k in RUN_REPORT_KEYS if k not in ("run", "evidence")} == {
        "flow": "review",
        "succeeded": True,
        "steps": 3,
        "failure": None,
        "class": None,
        "spent": {"tokens": 0, "usd": 0, "wall": 0, "calls": 3},
        "isolation": [],
        "branches": [],
        "interpreters": None,
        "output": [],
        "signer": None,
    }
    assert list(report["spent"]) == ["tokens", "usd", "wall", "calls"]
    rows = report["evidence"]
    assert [row["node"] for row in rows] == [0, 1, 2]
    for row in rows:
        assert list(row) == EVIDENCE_KEYS
        assert re.fullmatch(r"step:[0-9a-f]{64}", row["step"])
        # Without a dispatcher the mock runner checks, and signs nothing.
        assert {k: row[k] for k in EVIDENCE_KEYS[2:]} == {
            "checker": "mock",
            "version": 1,
            "verdict": "pass",
            "reason": None,
            "permits_commit": True,
            "signed": False,
        }
    assert len({row["step"] for row in rows}) == 3


def test_every_run_has_its_own_id(registry):
    flow = seq_flow(1)
    runs = {qm.run_blocking(flow, registry)["run"] for _ in range(20)}
    assert len(runs) == 20


@pytest.mark.parametrize("extra", [{}, {"strict": True}, {"strict": False}])
@pytest.mark.parametrize("given", [None, "a question", ""])
def test_the_mock_reads_no_input_and_strict_changes_nothing_on_success(registry, extra, given):
    flow = seq_flow(2)
    report = qm.run_blocking(flow, registry, given, **extra)
    plain = qm.run_blocking(flow, registry)
    assert {k: v for k, v in report.items() if k not in ("run", "evidence")} == {
        k: v for k, v in plain.items() if k not in ("run", "evidence")
    }
    assert report["output"] == []


@pytest.mark.parametrize("road", ["mock", "dispatcher"])
@pytest.mark.parametrize(
    "given, named", [(object(), "object"), ({"x": 1}, "dict"), (b"q", "bytes"), (3, "int")]
)
def test_an_input_that_is_not_a_str_is_refused_on_both_roads(registry, road, given, named):
    from quillmarsh.dispatch import Dispatcher

    extra = {"dispatcher": Dispatcher()} if road == "dispatcher" else {}
    message = re.escape(
        f"`input` must be a str (the run's question or prompt) or None, not {named}"
    )
    with pytest.raises(TypeError, match=message):
        qm.run_blocking(seq_flow(1), registry, given, **extra)
    with pytest.raises(TypeError, match=message):
        qm.run_blocking(seq_flow(1), registry, input=given, **extra)


# ---- arguments ----------------------------------------------------------------------------


def test_signature_and_docstring():
    assert qm.run_blocking.__text_signature__ == (
        "(flow, registry, input=None, *, strict=False, dispatcher=None, ledger=None, on_event=None)"
    )
    doc = qm.run_blocking.__doc__
    assert doc.startswith("Compile and run, blocking until it finishes.\n\n")
    assert "\n\n# Errors\n\n`CompileError` if the flow does not compile." in doc
    # The caller takes the GIL back between its waits, not only for the report.
    assert "between its waits of 50 ms" in doc and "retaken only" not in doc
    bound = os.environ.get("QUILLMARSH_MAX_CHILDREN")
    assert qm.concurrent_children() == (
        int(bound) if bound else max(len(os.sched_getaffinity(0)), 4)
    )
    with pytest.raises(TypeError):
        qm.concurrent_children(1)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda f, r: qm.run_blocking("flow", r), "'flow'"),
        (lambda f, r: qm.run_blocking(f, None), "'registry'"),
        (lambda f, r: qm.run_blocking(f, r, strict=1), "'strict'"),
        (lambda f, r: qm.run_blocking(f, r, None, True), None),
        (lambda f, r: qm.run_blocking(f), None),
        (lambda f, r: qm.run_blocking(f, r, colour=1), None),
    ],
)
def test_argument_errors(registry, call, match):
    with pytest.raises(TypeError, match=match):
        call(seq_flow(1), registry)


def test_a_flow_that_does_not_compile(registry):
    flow = seq_flow(3, name="tight", calls=1)
    with pytest.raises(qm.CompileError) as raised:
        qm.run_blocking(flow, registry)
    assert raised.value.flow == "tight"
    assert [d["code"] for d in raised.value.diagnostics] == ["E0606"]
    with pytest.raises(qm.CompileError):
        qm.run_blocking(flow, registry, strict=True)


# ---- threads --------------------------------------------------------------------------------


def test_other_threads_run_during_a_run(registry):
    flow = seq_flow(300)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = len(ticks)
        for _ in range(3):
            qm.run_blocking(flow, registry)
        assert len(ticks) > before
    finally:
        stop.set()
        ticker.join()


def test_concurrent_runs_share_nothing(registry):
    flow = seq_flow(20)
    reports = [None] * 8

    def one(i):
        reports[i] = qm.run_blocking(flow, registry)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r["succeeded"] and r["steps"] == 20 for r in reports)
    assert len({r["run"] for r in reports}) == 8


def test_runs_from_many_threads_see_every_change_of_their_registry():
    # Compiles are kept by the flow and the registry's state: a run (or a plan) after a change
    # compiles afresh, whichever thread changed the registry, while the flow is the same object.
    b = qm.FlowBuilder("priced")
    flow = b.finish(
        b.step(reasoner="drafter", tools=[], check="lint", tokens=1000, sources=["prompt"])
    )

    def priced(registry, price):
        registry.add_reasoner(
            "drafter",
            "1.0.0",
            usd_per_million_in=str(price),
            usd_per_million_out=str(price),
            as_of=(2025, 1, 1),
            max_output=1000,
        )
        return registry

    def fresh(price):
        registry = priced(qm.Registry(), price)
        registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
        return registry

    failures = []

    def work(thread):
        try:
            for i in range(1, 21):
                registry = priced(qm.Registry(), i)
                with pytest.raises(qm.CompileError, match="lint"):
                    qm.run_blocking(flow, registry)  # no checker `lint` yet
                registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
                assert qm.run_blocking(flow, registry)["succeeded"]
                before = flow.plan(registry).cost_ceiling
                for price in (i + 100 * thread, i + 1000):
                    priced(registry, price)  # the same name and version: replaced
                    now = flow.plan(registry).cost_ceiling
                    assert now == flow.plan(fresh(price)).cost_ceiling != before
                    assert qm.run_blocking(flow, registry)["succeeded"]
                    before = now
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(1, 9)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_dispatcher_without_its_methods_fails_the_run(registry):
    report = qm.run_blocking(seq_flow(1), registry, dispatcher=object())
    assert report["class"] == "runner_error"
    assert report["failure"].endswith("AttributeError: 'object' object has no attribute 'checker'")
    assert qm.run_blocking(seq_flow(1), registry, dispatcher=None)["succeeded"]


def test_the_registry_is_borrowed_for_the_whole_run(registry):
    # While a run is under way in another thread, the registry it compiled against cannot be
    # changed; once the run is over it can.
    reg = priced_registry()
    flow = seq_flow(20000)
    worker = threading.Thread(target=qm.run_blocking, args=(flow, reg))
    refused = []
    added = 0
    worker.start()
    try:
        while worker.is_alive() and not refused:
            try:
                reg.add_checker(qm.CheckerManifest(f"c{added}", "1.0.0"))
                added += 1
            except RuntimeError as error:
                refused.append(str(error))
    finally:
        worker.join()
    assert refused == ["Already borrowed"]
    reg.add_checker(qm.CheckerManifest("after", "1.0.0"))


# ---- what a run leaves behind -------------------------------------------------------------


def process_state():
    with open("/proc/self/statm") as statm:
        rss_pages = int(statm.read().split()[1])
    return {
        "rss": rss_pages * os.sysconf("SC_PAGE_SIZE"),
        "python threads": threading.active_count(),
        "os threads": len(os.listdir("/proc/self/task")),
        "fds": len(os.listdir("/proc/self/fd")),
    }


def test_a_thousand_runs_leak_nothing(registry):
    flow = seq_flow(2)
    for _ in range(100):  # the allocator's and the interpreter's own first growth
        qm.run_blocking(flow, registry)
    before = process_state()
    for _ in range(1000):
        report = qm.run_blocking(flow, registry)
    after = process_state()
    assert report["succeeded"]
    # The last run's thread lets go of the run a moment after its caller has the report, and a
    # thread an earlier test left idle may end meanwhile: what counts is that nothing grows.
    keys = ("python threads", "os threads", "fds")
    deadline = time.monotonic() + 2
    while any(after[k] > before[k] for k in keys) and time.monotonic() < deadline:
        time.sleep(0.01)
        after = process_state()
    for key in keys:
        assert after[key] <= before[key], key
    # A run keeps about 15 KB of journal and report; a thousand kept would be 15 MB.
    assert after["rss"] - before["rss"] < 4 * 1024 * 1024


def test_a_report_holds_no_reference_to_the_run(registry):
    flow = seq_flow(1)
    refs = sys.getrefcount(flow), sys.getrefcount(registry)
    marker = "".join(["a ", "question"])  # a str of its own, not an interned one
    marker_refs = sys.getrefcount(marker)
    for _ in range(50):
        qm.run_blocking(flow, registry, marker, strict=True)
    assert (sys.getrefcount(flow), sys.getrefcount(registry)) == refs
    assert sys.getrefcount(marker) == marker_refs


# ---- interpreter exit and interrupts ------------------------------------------------------

PRELUDE = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    from run_support import priced_registry
    from test_run import seq_flow
    from quillmarsh import _quillmarsh as qm
    registry = priced_registry()
    """
)


def run_script(body, timeout=60, **env):
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        check=False,
        cwd=os.path.dirname(__file__),  # this module, and not the source tree's package
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, **env),
    )


def test_a_forked_child_runs_flows_of_its_own():
    # A run leaves a thread (and a wider flow its run time's threads) kept for the next one; a
    # child made by fork() has no such thread, and its runs start their own.
    done = run_script(
        """
        flow = seq_flow(3)
        b = qm.FlowBuilder("wide")
        wide = b.finish(b.par([b.step(reasoner="drafter", tools=[], check="lint", tokens=100,
                                      sources=["prompt"]) for _ in range(3)]))
        assert qm.run_blocking(flow, registry)["succeeded"]
        assert qm.run_blocking(wide, registry)["succeeded"]  # its run time's threads are kept
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a child that hangs ends rather than outlive the test
            reports = [qm.run_blocking(f, registry) for f in (flow, wide) for _ in range(3)]
            os._exit(0 if all(r["succeeded"] for r in reports) else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """,
        timeout=30,
    )
    assert (done.returncode, done.stdout) == (0, "0\n"), done.stderr


@pytest.mark.parametrize("delay", [0.0, 0.01, 0.05])
def test_a_daemon_thread_running_at_exit_does_not_crash_the_process(delay):
    done = run_script(
        f"""
        flow = seq_flow(3000)

        def forever():
            while True:
                qm.run_blocking(flow, registry)

        for _ in range(2):
            threading.Thread(target=forever, daemon=True).start()
        time.sleep({delay})
        print("exiting")
        """
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")


def test_a_signal_handler_runs_while_a_run_goes_on():
    # A signal arrives while the main thread waits for the run: its handler (which raises
    # nothing) runs during the run, as it would during any blocking call, and the run is not cut
    # short: its journal is whole, every step committed.
    done = run_script(
        """
        flow = seq_flow(20000)
        seen = []
        signal.signal(signal.SIGUSR1, lambda *_: seen.append(time.monotonic()))
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        started = time.monotonic()
        report = qm.run_blocking(flow, registry)
        returned = time.monotonic()
        assert report["succeeded"] and report["steps"] == 20000, report["failure"]
        assert len(seen) == 1 and started + 0.05 <= seen[0] < returned, (seen, started, returned)
        print("handled before the run's end by", returned - seen[0])
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("handled before the run's end by")


@pytest.mark.parametrize("workers", ["1", "2"])
def test_an_interrupt_does_not_reach_the_python_tools_of_a_run(workers):
    # The main thread, where Python runs signal handlers, runs none of the dispatcher's tools and
    # checkers: the interrupt neither fails a step nor is swallowed by one. It cancels the run,
    # which stops before its 300 steps, and is raised from run_blocking.
    done = run_script(
        """
        from quillmarsh.dispatch import Dispatcher
        tool = qm.ToolManifest("pause", "1.0.0", [], isolation="inproc")
        registry.add_tool(tool)
        calls = []
        seen = []

        def pause():
            try:
                calls.append(time.sleep(0.001))
            except BaseException as raised:
                seen.append(raised)
                raise
            return "done"

        d = Dispatcher()
        d.add_tool(tool, pause)
        d.add_checker(qm.Checker("lint", 1, lambda item: True))
        b = qm.FlowBuilder("paused")
        steps = [
            b.step(reasoner="drafter", tools=["pause"], check="lint", tokens=100, sources=["prompt"])
            for _ in range(300)
        ]
        flow = b.finish(b.seq(steps))
        # Python leaves SIGINT ignored when it started ignored (a background job's child).
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            with d:
                report = qm.run_blocking(flow, registry, dispatcher=d)
            for _ in range(1000):
                pass
            print("not interrupted:", report["failure"])
        except KeyboardInterrupt:
            print("interrupted:", 0 < len(calls) < 300, seen)
        """,
        QUILLMARSH_WORKER_THREADS=workers,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "interrupted: True []\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the script as another user")
def test_a_run_time_whose_threads_cannot_start_runs_nothing():
    # Run as nobody, whose process count is at its limit, a run time of four workers cannot
    # start its three threads: the call raises before the flow runs, rather than running it on
    # fewer threads and reporting the refused thread as a failure of the finished run.
    done = run_script(
        """
        import resource
        flow = seq_flow(50)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
        try:
            qm.run_blocking(flow, registry)
        except ValueError as e:
            print(e)
        print(threading.active_count(), len(os.listdir("/proc/self/task")))
        """,
        QUILLMARSH_WORKER_THREADS="4",
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "could not start a runtime: Resource temporarily unavailable\n1 1\n"


@pytest.mark.parametrize(("workers", "started"), [("1", 0), ("3", 3)])
def test_the_worker_count_comes_from_the_environment(workers, started):
    # With three, the calling thread only waits: the run's own thread is one of the run time's
    # workers, and the others are started for the run. With one, the run calls no Python code,
    # so the calling thread runs it itself and starts no thread.
    done = run_script(
        """
        flow = seq_flow(5000)
        before = len(os.listdir("/proc/self/task"))
        seen = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                seen.append(len(os.listdir("/proc/self/task")))

        watcher = threading.Thread(target=watch)
        watcher.start()
        qm.run_blocking(flow, registry)
        stop.set()
        watcher.join()
        print(max(seen) - before - 1)
        """,
        QUILLMARSH_WORKER_THREADS=workers,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{started}\n"


def test_ctrl_c_stops_a_run_the_calling_thread_runs_itself():
    # A run that calls no Python code runs on the calling thread, in the slices of its wait. A
    # Ctrl-C is seen between two slices: the run is cancelled and winds down there, no thread is
    # left behind, and the next run in the process succeeds. The interrupt is sent from another
    # thread once the calling thread is inside the run; should the run end first (a machine so
    # loaded that the sender was not scheduled in time), the attempt is made again.
    done = run_script(
        """
        import logging
        flow = seq_flow(20000)
        assert qm.run_blocking(flow, registry)["succeeded"]  # compiled, and the compile kept
        said = []
        logger = logging.getLogger("quillmarsh")
        logger.setLevel(logging.INFO)
        logger.addHandler(logging.Handler())
        logger.handlers[0].emit = lambda record: said.append(record.getMessage())
        main = threading.main_thread().ident
        before = set(os.listdir("/proc/self/task"))

        def run_once():
            return qm.run_blocking(flow, registry)

        def interrupt():
            while True:
                frame = sys._current_frames().get(main)
                if frame is not None and frame.f_code is run_once.__code__:
                    break
                time.sleep(0.0005)
            os.kill(os.getpid(), signal.SIGINT)

        outcome = "never interrupted"
        for _ in range(5):
            sender = threading.Thread(target=interrupt)
            sender.start()
            try:
                try:
                    run_once()
                finally:
                    sender.join()
                time.sleep(0.2)  # a late interrupt lands here
            except KeyboardInterrupt:
                if said and said[-1].endswith("was cancelled and has wound down"):
                    outcome = said[-1].split(" ", 2)[2]
                    break
        print(outcome)
        print(len(set(os.listdir("/proc/self/task")) - before))
        print(qm.run_blocking(seq_flow(3), registry)["succeeded"])
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "of flow `review` was cancelled and has wound down\n0\nTrue\n"


@pytest.mark.parametrize("width", [1, 2, 3])
def test_a_run_gets_the_threads_its_widest_parallelism_needs_and_the_next_run_reuses_them(width):
    # A flow without parallel branches runs on the calling thread (it calls no Python code); a
    # `par` of `width` long branches on that many threads. The next runs start no thread: the
    # run time is kept.
    done = run_script(
        """
        width = WIDTH
        b = qm.FlowBuilder("wide")
        branches = [
            b.seq([
                b.step(reasoner="drafter", tools=[], check="lint", tokens=100, sources=["prompt"])
                for _ in range(300)
            ])
            for _ in range(width)
        ]
        flow = b.finish(b.par(branches) if width > 1 else branches[0])

        def started_during_a_run():
            # The threads seen during the run that were not there before it, by their ids (a
            # count alone drops when a thread of an earlier run ends meanwhile), the watcher
            # aside.
            before = set(os.listdir("/proc/self/task"))
            seen = set()
            stop = threading.Event()

            def watch():
                while not stop.is_set():
                    seen.update(os.listdir("/proc/self/task"))

            watcher = threading.Thread(target=watch)
            watcher.start()
            assert qm.run_blocking(flow, registry)["succeeded"]
            stop.set()
            watcher.join()
            return len(seen - before - {str(watcher.native_id)})

        print(started_during_a_run(), max(started_during_a_run() for _ in range(3)))
        """.replace("WIDTH", str(width)),
    )
    assert done.returncode == 0, done.stderr
    started = 0 if width == 1 else min(width, os.cpu_count())
    assert done.stdout == f"{started} 0\n"
