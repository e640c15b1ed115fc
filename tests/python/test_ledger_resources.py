"""What a SQLite store costs a process: its descriptors are let go once no run and no reader uses
it (300 stores under a limit of 256 descriptors), and runs started together on a new store wait
for each other rather than being refused. Each case runs in a process of its own."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import quillmarsh as qm

HERE = os.path.dirname(os.path.abspath(__file__))

MANY_STORES = textwrap.dedent(
    """
    import json, os, resource, sys, time
    sys.path.insert(0, {here!r})
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    folder = sys.argv[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    open_now = lambda: len(os.listdir("/proc/self/fd"))
    flow, reg = echo_flow(2), registry()
    with echo_dispatcher() as d:
        qm.run_blocking(flow, reg, "x", dispatcher=d)  # the engine's own start, no store
        before = open_now()
        most = 0
        for i in range(300):
            store = f"{{folder}}/runs{{i}}.db"
            report = qm.run_blocking(flow, reg, "x", dispatcher=d, ledger=store)
            assert report["succeeded"], report["failure"]
            [run] = qm.Ledger(store).runs()
            qm.Ledger(store).records(run["run"])
            [verdict] = qm.verify_ledger(store)
            assert verdict["verified"], verdict["fault"]
            most = max(most, open_now() - before)
    # Unused stores are closed after a short while.
    deadline = time.monotonic() + 30
    while open_now() - before > 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    print(json.dumps({{"most": most, "left": open_now() - before}}))
    """
)


def test_three_hundred_stores_under_a_limit_of_256_descriptors(tmp_path):
    script = tmp_path / "stores.py"
    script.write_text(MANY_STORES.format(here=HERE))
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    counts = json.loads(done.stdout.splitlines()[-1])
    # A few stores kept open between runs (each its database, log and index), and the two spare
    # run logs a process keeps; then only the spares.
    assert counts["most"] <= 100, counts
    assert counts["left"] <= 2, counts


TOGETHER = textwrap.dedent(
    """
    import os, sys, threading, time
    sys.path.insert(0, {here!r})
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    go, stores = sys.argv[1], sys.argv[2:]
    flow, reg = echo_flow(1), registry()
    failures = []

    def one(store, d):
        try:
            report = qm.run_blocking(flow, reg, "x", dispatcher=d, ledger=store)
            if not report["succeeded"]:
                failures.append(report["failure"])
        except Exception as error:
            failures.append(str(error))

    # Made before the start, so that the runs start together.
    dispatchers = [echo_dispatcher() for _ in range(THREADS)]

    open(f"{{go}}.{{os.getpid()}}", "w").close()  # ready
    for i, store in enumerate(stores):
        while not os.path.exists(f"{{go}}{{i}}"):
            time.sleep(0.0005)
        threads = [threading.Thread(target=one, args=(store, d)) for d in dispatchers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for d in dispatchers:
        d.close()
    print(failures)
    """
)
PROCESSES, THREADS, STORES = 32, 2, 4


def test_sixty_four_runs_started_at_once_on_a_new_store_all_run(tmp_path):
    # Processes, since a process's runs share its connection: each new store is made by 32 at
    # once, two runs each, and SQLite answers some of them at once that it is locked.
    stores = [str(tmp_path / f"new{i}.db") for i in range(STORES)]
    go = str(tmp_path / "go")
    script = tmp_path / "together.py"
    script.write_text(TOGETHER.format(here=HERE).replace("THREADS", str(THREADS)))
    processes = [
        subprocess.Popen(
            [sys.executable, str(script), go, *stores],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(PROCESSES)
    ]
    # Every process ready and waiting before any starts; then one store at a time.
    deadline = time.monotonic() + 120
    while len([n for n in os.listdir(tmp_path) if n.startswith("go.")]) < PROCESSES:
        assert time.monotonic() < deadline and all(p.poll() is None for p in processes)
        time.sleep(0.01)
    for i in range(STORES):
        open(f"{go}{i}", "w").close()
        time.sleep(0.2)
    for process in processes:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err[-3000:]
        assert out.strip() == "[]", out
    for store in stores:
        results = qm.verify_ledger(store)
        assert len(results) == PROCESSES * THREADS
        assert all(r["verified"] and r["finished"] for r in results)


HELD_READ = textwrap.dedent(
    """
    import os, sqlite3, subprocess, sys, time
    sys.path.insert(0, {here!r})
    from ledger_support import echo_dispatcher, echo_flow, registry
    import quillmarsh as qm

    store = sys.argv[1]
    with echo_dispatcher() as d:
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=store)
    # This process's other SQLite holds a read transaction on the store ...
    mine = sqlite3.connect(store, isolation_level=None)
    mine.execute("BEGIN")
    mine.execute("SELECT count(*) FROM runs").fetchall()
    # ... while the engine runs on it and then closes it, unused.
    with echo_dispatcher() as d:
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=store)
    time.sleep(4)
    # Another process cannot copy the write-ahead log over the reader's snapshot: the reader's
    # locks are still there.
    check = (
        "import sqlite3, sys; "
        "print(sqlite3.connect(sys.argv[1]).execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchone()[0])"
    )
    busy = subprocess.run([sys.executable, "-c", check, store], capture_output=True, text=True)
    print(busy.stdout.strip())
    """
)


def test_closing_an_unused_store_leaves_the_other_sqlites_locks_in_the_process(tmp_path):
    script = tmp_path / "held.py"
    script.write_text(HELD_READ.format(here=HERE))
    done = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "runs.db")],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "1"  # busy: the checkpoint could not pass the reader


@pytest.mark.parametrize("made_again", ["by the next run", "by another process"])
def test_a_store_removed_between_runs_keeps_the_next_run_in_the_new_file(tmp_path, made_again):
    # In a process of its own, so that the store is one it keeps open between runs.
    code = textwrap.dedent(
        f"""
        import os, shutil, subprocess, sys
        sys.path.insert(0, {HERE!r})
        from ledger_support import echo_dispatcher, echo_flow, registry
        import quillmarsh as qm

        store = {str(tmp_path / "runs.db")!r}
        with echo_dispatcher() as d:
            qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=store)
            for extra in ("", "-wal", "-shm"):
                os.remove(store + extra)
            shutil.rmtree(store + "-runs")
            if {made_again == "by another process"}:
                subprocess.run([sys.executable, "-c", sys.argv[1], store], check=True)
            report = qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=store)
        print(report["run"])
        """
    )
    another = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {HERE!r})
        from ledger_support import echo_dispatcher, echo_flow, registry
        import quillmarsh as qm

        with echo_dispatcher() as d:
            qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=sys.argv[1])
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", code, another],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    kept = qm.verify_ledger(tmp_path / "runs.db")
    assert done.stdout.strip() in [r["run"] for r in kept]
    assert len(kept) == (2 if made_again == "by another process" else 1)
    assert all(r["verified"] for r in kept)
