"""One SQLite store written by a process and the children it forks, at once, in every way Python
forks (os.fork, a fork ProcessPoolExecutor, multiprocessing pools of each start method, a fork
during a run on another thread, Celery's prefork pool): every run is there, verifies, and the
database passes SQLite's own integrity check. Each case runs in a process of its own, so that a
crash cannot take the test run down."""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import pytest
from run_support import skip_or_fail_in_ci

import quillmarsh as qm

HERE = os.path.dirname(os.path.abspath(__file__))
PER = 8  # runs each writer keeps
WORKERS = 3

SCRIPT = textwrap.dedent(
    """
    import concurrent.futures, json, multiprocessing, os, sqlite3, sys, threading
    sys.path.insert(0, {here!r})
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    PER, WORKERS = {per}, {workers}


    def runs(store, n):
        with echo_dispatcher() as d:
            flow, reg = echo_flow(2), registry()
            return [
                qm.run_blocking(flow, reg, "x", dispatcher=d, ledger=store)["run"]
                for _ in range(n)
            ]


    def forked(store):
        kids = []
        for _ in range(WORKERS):
            pid = os.fork()
            if pid == 0:
                try:
                    code = 0 if len(runs(store, PER)) == PER else 1
                except BaseException as error:
                    print("child:", error, file=sys.stderr)
                    code = 1
                os._exit(code)
            kids.append(pid)
        for pid in kids:
            _, status = os.waitpid(pid, 0)
            assert status == 0, f"a forked writer ended with status {{status}}"


    def pooled(store, how):
        if how == "executor":
            context = multiprocessing.get_context("fork")
            with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=context) as pool:
                done = list(pool.map(runs, [store] * WORKERS, [PER] * WORKERS))
        else:
            with multiprocessing.get_context(how).Pool(WORKERS) as pool:
                done = pool.starmap(runs, [(store, PER)] * WORKERS)
        assert [len(d) for d in done] == [PER] * WORKERS


    if __name__ == "__main__":
        store, how, before = sys.argv[1:4]
        started = 0
        if before == "wrote":
            started += len(runs(store, 3))
        elif before == "read":
            assert len(qm.Ledger(store).runs()) == 1
            qm.Ledger(store).records(qm.Ledger(store).runs()[0]["run"])
        elif before == "verified":
            assert all(r["verified"] for r in qm.verify_ledger(store))
        elif before == "held":
            # The process's other SQLite holds a read transaction on the store all along, so
            # the engine keeps its descriptors of the store's files open across the fork.
            started += len(runs(store, 3))
            held = sqlite3.connect(store, isolation_level=None)
            held.execute("BEGIN")
            held.execute("SELECT count(*) FROM runs").fetchall()
        # One run without a store first: what a run imports is imported before the fork. (A
        # child forked while another thread holds a module's import lock waits for it for good,
        # whatever the engine does.)
        with echo_dispatcher() as d:
            qm.run_blocking(echo_flow(2), registry(), "x", dispatcher=d)
        # The parent keeps runs on a thread while its children are forked and write.
        mine = []
        writer = threading.Thread(target=lambda: mine.extend(runs(store, PER)))
        writer.start()
        if how == "os.fork":
            forked(store)
        else:
            pooled(store, how)
        writer.join()
        assert len(mine) == PER
        print(json.dumps({{"started": started + PER * (WORKERS + 1)}}))
    """
)


def seed(store):
    """A store holding one run, kept by a process of its own."""
    code = (
        f"import sys; sys.path.insert(0, {HERE!r})\n"
        "from ledger_support import echo_dispatcher, echo_flow, registry\n"
        "from quillmarsh import _quillmarsh as qm\n"
        "with echo_dispatcher() as d:\n"
        f"    qm.run_blocking(echo_flow(2), registry(), 'x', dispatcher=d, ledger={store!r})\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def check_store(store, expected):
    """Every run is there, finished and verified, and SQLite finds the database whole."""
    results = qm.verify_ledger(store)
    assert len(results) == expected
    faults = [(r["run"], r["fault"]) for r in results if not (r["verified"] and r["finished"])]
    assert faults == []
    with sqlite3.connect(store) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert db.execute("SELECT count(*) FROM runs").fetchone() == (expected,)


@pytest.mark.parametrize("before", ["wrote", "read", "verified", "held"])
@pytest.mark.parametrize("how", ["os.fork", "executor", "fork", "spawn", "forkserver"])
def test_a_parent_and_its_children_write_one_store_at_once(tmp_path, how, before):
    store = str(tmp_path / "runs.db")
    script = tmp_path / "writers.py"
    script.write_text(SCRIPT.format(here=HERE, per=PER, workers=WORKERS))
    seeded = 0
    if before not in ("wrote", "held"):
        seed(store)
        seeded = 1
    done = subprocess.run(
        [sys.executable, str(script), store, how, before],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    started = json.loads(done.stdout.splitlines()[-1])["started"]
    check_store(store, seeded + started)


DURING = textwrap.dedent(
    """
    import os, sys, threading, time
    sys.path.insert(0, {here!r})
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    store = sys.argv[1]
    inside = threading.Event()

    def slow(text):
        inside.set()
        time.sleep(0.3)
        return text

    def long_run():
        with echo_dispatcher(tool=slow) as d:
            qm.run_blocking(echo_flow(6), registry(), "x", dispatcher=d, ledger=store)

    with echo_dispatcher() as d:
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=store)
    thread = threading.Thread(target=long_run)
    thread.start()
    inside.wait()
    kids = []
    for _ in range(2):
        pid = os.fork()  # the parent's run is between two of its records
        if pid == 0:
            try:
                with echo_dispatcher() as d:
                    for _ in range(5):
                        qm.run_blocking(echo_flow(3), registry(), "x", dispatcher=d, ledger=store)
                code = 0
            except BaseException as error:
                print("child:", error, file=sys.stderr)
                code = 1
            os._exit(code)
        kids.append(pid)
    for pid in kids:
        assert os.waitpid(pid, 0)[1] == 0
    thread.join()
    print("ok")
    """
)


def test_a_fork_during_a_run_on_another_thread_leaves_that_run_whole(tmp_path):
    store = str(tmp_path / "runs.db")
    script = tmp_path / "during.py"
    script.write_text(DURING.format(here=HERE))
    done = subprocess.run(
        [sys.executable, str(script), store],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]
    # The parent's long run among them, whole: its children were copies of it mid-run.
    check_store(store, 1 + 1 + 2 * 5)


CELERY_APP = textwrap.dedent(
    """
    import os, sys
    sys.path.insert(0, {here!r})
    from celery import Celery
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    folder = os.environ["QM_CELERY_DIR"]
    STORE = folder + "/runs.db"
    app = Celery("qm_fork_app")
    app.conf.update(
        broker_url="filesystem://",
        broker_transport_options={{
            "data_folder_in": folder + "/queue",
            "data_folder_out": folder + "/queue",
            "control_folder": folder + "/control",
        }},
        result_backend="file://" + folder + "/results",
    )


    def runs(n):
        with echo_dispatcher() as d:
            return [
                qm.run_blocking(echo_flow(2), registry(), "x", dispatcher=d, ledger=STORE)["run"]
                for _ in range(n)
            ]


    # The worker's main process writes the store before it forks its pool.
    if os.environ.get("QM_CELERY_MAIN") == "1":
        runs(2)


    @app.task
    def keep(n):
        return runs(n)
    """
)


def test_celery_prefork_workers_share_a_store_their_parent_wrote(tmp_path):
    try:
        import celery  # noqa: F401
    except ImportError:
        skip_or_fail_in_ci("celery is not installed")
    for part in ("queue", "results", "control"):
        (tmp_path / part).mkdir()
    (tmp_path / "qm_fork_app.py").write_text(CELERY_APP.format(here=HERE))
    env = {**os.environ, "QM_CELERY_DIR": str(tmp_path), "QM_CELERY_MAIN": "1"}
    worker = subprocess.Popen(
        [sys.executable, "-m", "celery", "-A", "qm_fork_app", "worker", "-P", "prefork"]
        + ["-c", "3", "--loglevel=WARNING", "--without-heartbeat", "--without-gossip"],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    os.environ["QM_CELERY_DIR"] = str(tmp_path)
    sys.path.insert(0, str(tmp_path))
    try:
        import qm_fork_app as app

        pending = [app.keep.delay(4) for _ in range(9)]
        kept = [run for task in pending for run in task.get(timeout=240)]
        assert len(set(kept)) == 36
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("qm_fork_app", None)
        del os.environ["QM_CELERY_DIR"]
        worker.send_signal(signal.SIGTERM)
        try:
            worker.wait(timeout=60)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.wait()
        worker.stderr.close()
    check_store(str(tmp_path / "runs.db"), 2 + 36)


KILLED = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    sys.path.insert(0, {here!r})
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    store = sys.argv[1]
    inside = threading.Event()

    def stuck(text):
        inside.set()
        time.sleep(120)
        return text

    def long_run():
        with echo_dispatcher(tool=stuck) as d:
            qm.run_blocking(echo_flow(3), registry(), "x", dispatcher=d, ledger=store)

    threading.Thread(target=long_run, daemon=True).start()
    inside.wait()
    child = os.fork()  # a copy of the process mid-run, which lives on
    if child == 0:
        quiet = os.open(os.devnull, os.O_WRONLY)  # the test reads the parent's output to its end
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        time.sleep(120)
        os._exit(0)
    print(child, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)  # the host of the run dies
    """
)


def test_a_run_whose_host_died_is_moved_in_though_a_child_forked_mid_run_lives(tmp_path):
    """The child lets go of its parent's run log: the log of the parent's run is free to be
    moved into the database by the next writer once the parent is gone."""
    store = str(tmp_path / "runs.db")
    script = tmp_path / "killed.py"
    script.write_text(KILLED.format(here=HERE))
    done = subprocess.run(
        [sys.executable, str(script), store],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    child = int(done.stdout.split()[0])
    try:
        assert done.returncode == -signal.SIGKILL, done.stderr[-3000:]
        seed(store)  # the next writer moves in the logs nobody holds
        logs = [n for n in os.listdir(store + "-runs") if n.endswith(".log")]
        assert logs == []
        with sqlite3.connect(store) as db:
            [(dead,)] = db.execute("SELECT run FROM runs WHERE ended_ms IS NULL").fetchall()
            [(kept,)] = db.execute("SELECT count(*) FROM entries WHERE run = ?", (dead,))
        assert kept > 0
    finally:
        os.kill(child, signal.SIGKILL)
