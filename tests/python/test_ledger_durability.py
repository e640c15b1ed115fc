"""A ledger store under attack in time and space: hosts killed with SIGKILL at random moments,
a store on a read-only filesystem, a store on a full one, a store another connection keeps
locked. What a tool saw happen is checked
against the store afterwards; the store is read by the engine's verifier and by sqlite3."""

import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest
from ledger_support import echo_dispatcher, echo_flow, registry, rows
from run_support import skip_or_fail_in_ci

import quillmarsh
from quillmarsh import _quillmarsh as qm

HERE = os.path.dirname(os.path.abspath(__file__))

HOST = """
import os, random, sys, time
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

db, seen, name = sys.argv[1], sys.argv[2], sys.argv[3]

def tool(text):
    # What this call saw: its step is executing. Made durable before the tool goes on.
    fd = os.open(seen, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    os.write(fd, (text + "\\n").encode())
    os.fsync(fd)
    os.close(fd)
    time.sleep(random.uniform(0, 0.02))
    # "DEPTH|INPUT": how many steps echoed before the next, and the run's input.
    depth, _, given = text.partition("|") if "|" in text else ("0", "", text)
    return f"{{int(depth) + 1}}|{{given}}"

with echo_dispatcher(tool) as d:
    i = 0
    while True:
        # Every other run long enough for batches of its log to move into the database while
        # it runs.
        steps = 3 if i % 2 == 0 else 30
        qm.run_blocking(echo_flow(steps), registry(), f"{{name}}-{{i}}", dispatcher=d, ledger=db)
        i += 1
"""


def depth_and_input(text):
    """What a host's tool was given: the run's input at the first step, else "DEPTH|INPUT"."""
    if "|" not in text:
        return 0, text
    depth, _, name = text.partition("|")
    return int(depth), name


def test_hosts_killed_at_random_moments_leave_every_record_of_what_took_effect(tmp_path):
    db, seen = tmp_path / "runs.db", tmp_path / "seen.txt"
    script = tmp_path / "host.py"
    script.write_text(HOST.format(here=HERE))
    rng = random.Random(44)
    for host in range(8):
        proc = subprocess.Popen(
            [sys.executable, str(script), str(db), str(seen), f"h{host}"],
            stderr=subprocess.PIPE,
        )
        time.sleep(rng.uniform(0.3, 1.2))
        assert proc.poll() is None, proc.stderr.read().decode()
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()

    ledger = quillmarsh.Ledger(db)
    runs = {r["input"]: r for r in ledger.runs()}
    results = quillmarsh.verify_ledger(db)
    assert results and all(r["verified"] for r in results), [r["fault"] for r in results]
    unfinished = [r for r in results if not r["finished"]]
    assert unfinished, "no host was killed in the middle of a run"
    for r in unfinished:
        assert runs_by_id(runs)[r["run"]]["outcome"] is None

    # Every call a tool saw had its step's `executing` record in the store before it began.
    executing = {}
    for text in seen.read_text().splitlines():
        depth, name = depth_and_input(text)
        run = runs[name]["run"]
        if run not in executing:
            executing[run] = {
                rec["node"] for rec in ledger.records(run) if rec.get("to") == "executing"
            }
        assert depth in executing[run], (text, run)

    # The killed runs' records wait in their logs beside the store until a writer opens it (the
    # next host, or this run) and moves them into the database, where sqlite3 alone finds every
    # one; the store still verifies.
    logs = db.parent / (db.name + "-runs")
    with echo_dispatcher() as d:
        assert qm.run_blocking(echo_flow(1), registry(), "after", dispatcher=d, ledger=db)[
            "succeeded"
        ]
    assert not any(p.suffix == ".log" for p in logs.iterdir())
    for r in unfinished:
        count = rows(db, "SELECT count(*) FROM entries WHERE run = ?", r["run"])[0][0]
        assert count == r["records"] + r["settlements"] + r["notes"], r
    assert all(r["verified"] for r in quillmarsh.verify_ledger(db))


def runs_by_id(runs):
    return {r["run"]: r for r in runs.values()}


def in_a_small_filesystem(tmp_path, script, size="160k", then=None):
    """Runs `script` with Python in a mount namespace of its own where `tmp_path/mnt` is a
    tmpfs of `size`; `then`, a shell command, runs after it there. Skipped without the means."""
    if not shutil.which("unshare"):
        skip_or_fail_in_ci("no unshare to mount a small filesystem (util-linux)")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    (tmp_path / "script.py").write_text(script)
    shell = (
        f"mount -t tmpfs -o size={size} tmpfs {mnt} || exit 97; "
        f"{sys.executable} {tmp_path / 'script.py'} {mnt} first"
    )
    if then:
        shell += f" && {then} && {sys.executable} {tmp_path / 'script.py'} {mnt} second"
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", shell],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode == 97 or "unshare failed" in done.stderr:
        skip_or_fail_in_ci(f"cannot mount a tmpfs in a mount namespace here: {done.stderr}")
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


WRITER = """
import json, sys
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
import quillmarsh
from quillmarsh import _quillmarsh as qm

mnt, phase = sys.argv[1], sys.argv[2]
db = mnt + "/runs.db"
big = "x" * 24_000
with echo_dispatcher(lambda text: big) as d:
    if phase == "first" and {fill}:
        for i in range(100):
            report = qm.run_blocking(echo_flow(3), registry(), "q", dispatcher=d, ledger=db)
            if not report["succeeded"]:
                break
        kept = quillmarsh.Ledger(db).records(report["run"])
        print(json.dumps({{"report": report, "kept": sum(r["kind"] == "record" for r in kept),
                          "committed": [r["node"] for r in kept if r.get("to") == "committed"],
                          "results": quillmarsh.verify_ledger(db)}}))
    elif phase == "first":
        report = qm.run_blocking(echo_flow(1), registry(), "q", dispatcher=d, ledger=db)
        print(json.dumps({{"report": report}}))
    else:
        try:
            qm.run_blocking(echo_flow(1), registry(), "q", dispatcher=d, ledger=db)
            print(json.dumps({{"raised": None}}))
        except RuntimeError as error:
            print(json.dumps({{"raised": str(error)}}))
"""


def test_a_store_on_a_full_filesystem_fails_the_run_clearly(tmp_path):
    [out] = in_a_small_filesystem(tmp_path, WRITER.format(here=HERE, fill=True))
    report = out["report"]
    assert not report["succeeded"]
    # The store names itself and what is wrong: at a record kept in the run's log, or at the
    # run's end, when what the log holds is moved into the database.
    failure = report["failure"]
    assert "ledger store" in failure and "full" in failure, failure
    assert "could not keep" in failure or "could not record the run's end" in failure, failure
    # Nothing is reported that its store does not hold: every record the report counts is kept.
    assert out["kept"] == report["steps"]
    # Every step the report says committed has its `committed` record in the store.
    committed = [row["step"] for row in report["evidence"]]
    assert len(out["committed"]) == len(committed)
    assert all(r["verified"] for r in out["results"]), [r["faults"] for r in out["results"]]


def test_a_store_on_a_read_only_filesystem_refuses_the_run(tmp_path):
    first, second = in_a_small_filesystem(
        tmp_path,
        WRITER.format(here=HERE, fill=False),
        size="4m",
        then=f"mount -o remount,ro {tmp_path / 'mnt'}",
    )
    assert first["report"]["succeeded"]
    assert second["raised"] is not None and "ledger store" in second["raised"]
    assert (
        "readonly" in second["raised"]
        or "read-only" in second["raised"]
        or ("unable to open" in second["raised"])
    )


LOCK_HOLDER = """
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
print("held", flush=True)
sys.stdin.read()
c.execute("ROLLBACK")
"""


class WriteLock:
    """Another connection holding the store's write lock (BEGIN IMMEDIATE) until released: one
    of Python's sqlite3 module in this process, or another process."""

    def __init__(self, db, where):
        self.db, self.where, self.holder = db, where, None

    def take(self):
        if self.holder is not None:
            return
        if self.where == "this process":
            self.holder = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
            self.holder.execute("BEGIN IMMEDIATE")
        else:
            self.holder = subprocess.Popen(
                [sys.executable, "-c", LOCK_HOLDER, str(self.db)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            assert self.holder.stdout.readline() == "held\n"

    def release(self):
        if self.where == "this process":
            self.holder.execute("ROLLBACK")
            self.holder.close()
        else:
            self.holder.communicate("", timeout=60)
            assert self.holder.returncode == 0


@pytest.mark.parametrize("where", ["this process", "another process"])
@pytest.mark.parametrize(
    "when", ["before the run", "while a step runs", "while a long run's batches move"]
)
def test_a_write_lock_held_past_the_busy_timeout_fails_the_run_clearly(
    tmp_path, monkeypatch, where, when
):
    db = tmp_path / "runs.db"
    with echo_dispatcher() as d:
        assert qm.run_blocking(echo_flow(1), registry(), "first", dispatcher=d, ledger=db)[
            "succeeded"
        ]
    monkeypatch.setenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT", "0.5")
    lock = WriteLock(db, where)
    # A long run has batches of its log moved into the database while it runs: the lock is
    # taken halfway, after some have moved, and the next cannot move.
    steps, calls = (40, []) if when == "while a long run's batches move" else (3, [None] * 20)

    def tool(text):
        calls.append(text)
        if len(calls) > 20:
            lock.take()  # the records of this step's later moves now wait for the lock
        return f"echo({text})"

    if when == "before the run":
        lock.take()
    try:
        with echo_dispatcher(tool) as d:
            try:
                report = qm.run_blocking(echo_flow(steps), registry(), "x", dispatcher=d, ledger=db)
                assert not report["succeeded"]
                failure = report["failure"]
            except RuntimeError as error:
                failure = str(error)
    finally:
        lock.release()
    assert "ledger store" in failure and "locked" in failure, failure
    assert "busy timeout of 0.5 s" in failure, failure
    if steps == 40:
        # Refused when a record or an output was to be kept, not only at the run's end.
        assert "could not keep" in failure, failure

    # Nothing was corrupted: the store is whole and every run in it verifies.
    assert rows(db, "PRAGMA integrity_check") == [("ok",)]
    results = quillmarsh.verify_ledger(db)
    assert all(r["verified"] for r in results), results
    # Once the lock is released, a run goes through.
    with echo_dispatcher() as d:
        report = qm.run_blocking(echo_flow(3), registry(), "after", dispatcher=d, ledger=db)
    assert report["succeeded"], report["failure"]
    results = quillmarsh.verify_ledger(db)
    assert all(r["verified"] for r in results) and results[-1]["finished"], results


def test_python_sqlite3_keeps_its_write_lock_while_the_engine_opens_and_closes_the_store(
    tmp_path, monkeypatch
):
    """Python's sqlite3 takes per-process record locks, which the kernel drops when the process
    closes any descriptor of the file: the engine's own SQLite opening and closing the store (a
    run's connection, a refused run's, a reader's) must leave them in place. While Python holds
    the write lock, every run is kept out; what Python then writes in its transaction commits
    beside the engine's runs, and the store stays whole."""
    db = tmp_path / "runs.db"
    with echo_dispatcher() as d:
        assert qm.run_blocking(echo_flow(2), registry(), "first", dispatcher=d, ledger=db)[
            "succeeded"
        ]
    monkeypatch.setenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT", "0.2")
    holder = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
    try:
        holder.execute("BEGIN IMMEDIATE")
        before = holder.execute("SELECT count(*) FROM entries").fetchone()[0]
        outcomes = []
        for i in range(4):
            # Each run opens the store and, refused or not, closes it again; a reading
            # closes its own connection too.
            assert quillmarsh.Ledger(db).runs()
            with echo_dispatcher() as d:
                try:
                    report = qm.run_blocking(
                        echo_flow(2), registry(), f"held-{i}", dispatcher=d, ledger=db
                    )
                    outcomes.append("succeeded" if report["succeeded"] else report["failure"])
                except RuntimeError as error:
                    outcomes.append(str(error))
        for outcome in outcomes:
            assert "ledger store" in outcome and "locked" in outcome, outcomes
        # Still the only writer: nothing the engine kept came in under the lock.
        assert holder.execute("SELECT count(*) FROM entries").fetchone()[0] == before
        holder.execute("CREATE TABLE python_side (x)")
        holder.execute("INSERT INTO python_side VALUES (1)")
        holder.execute("COMMIT")
    finally:
        holder.close()
    assert rows(db, "PRAGMA integrity_check") == [("ok",)]
    assert rows(db, "SELECT x FROM python_side") == [(1,)]
    with echo_dispatcher() as d:
        report = qm.run_blocking(echo_flow(2), registry(), "after", dispatcher=d, ledger=db)
    assert report["succeeded"], report["failure"]
    results = quillmarsh.verify_ledger(db)
    assert all(r["verified"] for r in results) and results[-1]["finished"], results
    assert rows(db, "PRAGMA integrity_check") == [("ok",)]


def test_python_sqlite3_keeps_its_snapshot_while_the_engine_writes_and_closes_the_store(tmp_path):
    """A read transaction of Python's sqlite3 keeps seeing the store as it began, whole, while
    the engine's runs write to it and close their connections (whose last one would otherwise
    checkpoint the log into the database under the reader)."""
    db = tmp_path / "runs.db"
    with echo_dispatcher() as d:
        assert qm.run_blocking(echo_flow(2), registry(), "first", dispatcher=d, ledger=db)[
            "succeeded"
        ]
    reader = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
    try:
        reader.execute("BEGIN")
        seen = reader.execute(
            "SELECT run, pos, seq, digest FROM entries ORDER BY run, seq"
        ).fetchall()
        for i in range(4):
            assert quillmarsh.Ledger(db).runs()
            with echo_dispatcher() as d:
                report = qm.run_blocking(
                    echo_flow(30), registry(), f"w{i}", dispatcher=d, ledger=db
                )
            assert report["succeeded"], report["failure"]
        again = reader.execute("SELECT run, pos, seq, digest FROM entries ORDER BY run, seq")
        assert again.fetchall() == seen
        assert reader.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        reader.execute("COMMIT")
    finally:
        reader.close()
    assert rows(db, "PRAGMA integrity_check") == [("ok",)]
    results = quillmarsh.verify_ledger(db)
    assert len(results) == 5 and all(r["verified"] and r["finished"] for r in results), results


def test_a_batch_that_cannot_move_after_the_last_record_fails_the_run_at_its_end(
    tmp_path, monkeypatch
):
    """The run's log moves into the database in batches of 128 frames (entries and outputs) on
    a thread of its own. A run whose 128th frame is its last has that batch moved after every
    record was kept: when the lock is held then, the run's end finds the batch unmoved and fails
    the run with the reason, and records it as failed once the lock is free."""
    db = tmp_path / "runs.db"

    # Read through the engine: Python's own SQLite is kept out of this process's view of the
    # store here, as the lock is another process's.
    def frames(run):
        # The end record is not one: it goes into the database with the row's end.
        entries, outputs = qm._ledger_entries(str(db), run)
        return len([e for e in entries if e["kind"] != "end"]) + len(outputs)

    def run(steps):
        with echo_dispatcher() as d:
            return qm.run_blocking(echo_flow(steps), registry(), "q", dispatcher=d, ledger=db)

    two, three = frames(run(2)["run"]), frames(run(3)["run"])
    steps = 2 + -(-(128 - two) // (three - two))  # the fewest steps with 128 frames or more
    assert frames(run(steps)["run"]) == 128, "no step count puts a batch at the run's last frame"

    monkeypatch.setenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT", "1")
    lock = WriteLock(db, "another process")
    calls = []

    def tool(text):
        calls.append(text)
        if len(calls) == steps:  # the last step: the rest of its records are kept in the log
            lock.take()
            threading.Timer(1.5, lock.release).start()  # after the batch failed, before the end
        return f"echo({text})"

    with echo_dispatcher(tool) as d:
        report = qm.run_blocking(echo_flow(steps), registry(), "late", dispatcher=d, ledger=db)
    failure = report["failure"]
    assert not report["succeeded"], report
    assert "could not keep the run's entries" in failure, failure
    assert "busy timeout of 1 s" in failure, failure

    # The end moved the batch with the rest and recorded the failure.
    [stored] = [r for r in quillmarsh.Ledger(db).runs() if r["run"] == report["run"]]
    assert stored["finished"] and stored["outcome"] == "failed", stored
    assert stored["failure"] == failure
    [result] = quillmarsh.verify_ledger(db, run=report["run"])
    assert result["verified"], result
    # The ended run's log is removed by the store's own thread, soon after the run's end.
    logs = db.parent / (db.name + "-runs")
    deadline = time.monotonic() + 30
    while any(p.suffix == ".log" for p in logs.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not any(p.suffix == ".log" for p in logs.iterdir())
    assert frames(report["run"]) == 128  # every one, read from the database's tables alone


CUTTER = """
import json, os, sys
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
import quillmarsh
from quillmarsh import _quillmarsh as qm

db = sys.argv[1]
logs = db + "-runs"
calls = []

def tool(text):
    # The third call cuts its run's log short, as anyone who may write the file could.
    calls.append(text)
    if len(calls) == 3:
        for name in os.listdir(logs):
            if name.endswith(".log"):
                os.truncate(os.path.join(logs, name), 0)
    return text

with echo_dispatcher(tool) as d:
    report = qm.run_blocking(echo_flow(6), registry(), "cut", dispatcher=d, ledger=db)
    kept = quillmarsh.Ledger(db).records(report["run"])
    after = qm.run_blocking(echo_flow(1), registry(), "after", dispatcher=d, ledger=db)
print(json.dumps({{"report": report, "calls": len(calls), "after": after["succeeded"],
                  "kept": [[r["node"], r["to"]] for r in kept if r["kind"] == "record"]}}))
"""


def host_said(tmp_path, script, db):
    """Runs `script` (a template of `here`) as a host of its own on `db` and returns the JSON it
    printed, once it exited cleanly."""
    path = tmp_path / "host.py"
    path.write_text(script.format(here=HERE))
    done = subprocess.run(
        [sys.executable, str(path), str(db)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, (done.returncode, done.stderr)
    return json.loads(done.stdout)


def test_a_log_cut_short_under_its_writer_fails_the_run_and_spares_the_host(tmp_path):
    """The run's log is written through a shared mapping of the file: cut short under the writer,
    a copy past its new end faults. The host lives on, the run fails naming its log, and what it
    kept before reaches the database at its end."""
    db = tmp_path / "runs.db"
    out = host_said(tmp_path, CUTTER, db)
    report = out["report"]
    assert not report["succeeded"], report
    assert "ledger store" in report["failure"] and "cut short" in report["failure"], report
    # Three calls in the cut run, one in the next run, which keeps its own log whole.
    assert out["calls"] == 4 and out["after"]
    # The third step's call ran: its `executing` record was kept; nothing after the cut is
    # reported as done, and every record the database holds verifies.
    assert [2, "executing"] in out["kept"]
    assert not any(node > 2 for node, _ in out["kept"]), out["kept"]
    assert all(r["verified"] for r in quillmarsh.verify_ledger(db)), quillmarsh.verify_ledger(db)


REUSER = """
import json, os, sys
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

db = sys.argv[1]
runs = []
with echo_dispatcher() as d:
    for steps in (40, 3, 40, 40):
        report = qm.run_blocking(echo_flow(steps), registry(), "again", dispatcher=d, ledger=db)
        assert report["succeeded"], report["failure"]
        runs.append(report["run"])
spares = [n for n in os.listdir(db + "-runs") if n.endswith(".spare")]
print(json.dumps({{"runs": runs, "spares": len(spares)}}))
"""


def test_runs_of_one_process_reuse_ended_logs_and_leave_no_file_behind(tmp_path):
    """An ended run's log is zeroed and kept for the process's next run: each run's records are
    its own and verify, and once the process has exited the folder of logs holds nothing."""
    db = tmp_path / "runs.db"
    out = host_said(tmp_path, REUSER, db)
    assert out["spares"] <= 2, out
    assert list((db.parent / (db.name + "-runs")).iterdir()) == []
    results = {r["run"]: r for r in quillmarsh.verify_ledger(db)}
    assert set(results) == set(out["runs"])
    assert all(r["verified"] and r["finished"] for r in results.values()), results
    ledger = quillmarsh.Ledger(db)
    for run, steps in zip(out["runs"], (40, 3, 40, 40)):
        records = [r for r in ledger.records(run) if r["kind"] == "record"]
        assert len({r["node"] for r in records}) == steps, (run, steps)


SELF_KILLER = """
import os, signal, sys
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

db, seen = sys.argv[1], sys.argv[2]
calls = 0

def tool(text):
    global calls
    calls += 1
    with open(seen, "a") as f:
        f.write(text + "\\n")
    if calls == 5:
        os.kill(os.getpid(), signal.SIGKILL)
    return text

with echo_dispatcher(tool) as d:
    qm.run_blocking(echo_flow(30), registry(), "synced", dispatcher=d, ledger=db)
"""


def log_frames_end(data):
    """Where the last whole frame of a run log ends (its frames: a 4-byte magic, the payload's
    length, the payload, a 4-byte check)."""
    at = 0
    while data[at : at + 4] == b"QMLC" and at + 8 <= len(data):
        size = int.from_bytes(data[at + 4 : at + 8], "little")
        if at + 8 + size + 4 > len(data):
            break
        at += 8 + size + 4
    return at


def test_a_host_killed_under_full_sync_leaves_a_log_of_whole_frames_read_in_by_the_next(
    tmp_path, monkeypatch
):
    """Under QUILLMARSH_LEDGER_SYNC=full each frame is written and synced to the disk, never only
    copied into a mapping of a file grown ahead: a killed host's log holds its frames and nothing
    after them, and the next writer moves it in."""
    db, seen = tmp_path / "runs.db", tmp_path / "seen.txt"
    script = tmp_path / "killer.py"
    script.write_text(SELF_KILLER.format(here=HERE))
    env = dict(os.environ, QUILLMARSH_LEDGER_SYNC="full")
    done = subprocess.run(
        [sys.executable, str(script), str(db), str(seen)],
        env=env,
        capture_output=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == -signal.SIGKILL, done.stderr
    [log] = [p for p in (db.parent / (db.name + "-runs")).iterdir() if p.suffix == ".log"]
    data = log.read_bytes()
    assert log_frames_end(data) == len(data) > 0

    monkeypatch.setenv("QUILLMARSH_LEDGER_SYNC", "full")
    with echo_dispatcher() as d:
        assert qm.run_blocking(echo_flow(1), registry(), "after", dispatcher=d, ledger=db)[
            "succeeded"
        ]
    assert not log.exists()
    [run] = [r for r in quillmarsh.Ledger(db).runs() if r["input"] == "synced"]
    executing = {
        rec["node"]
        for rec in quillmarsh.Ledger(db).records(run["run"])
        if rec.get("to") == "executing"
    }
    assert len(seen.read_text().splitlines()) == 5
    assert executing >= set(range(5)), executing
    assert all(r["verified"] for r in quillmarsh.verify_ledger(db))


LONG_HOST = """
import os, sys, time
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

db, seen = sys.argv[1], sys.argv[2]

def tool(text):
    fd = os.open(seen, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    os.write(fd, (text + "\\n").encode())
    os.fsync(fd)
    os.close(fd)
    depth, _, given = text.partition("|") if "|" in text else ("0", "", text)
    return f"{{int(depth) + 1}}|{{given}}"

with echo_dispatcher(tool) as d:
    qm.run_blocking(echo_flow(5000), registry(), "long", dispatcher=d, ledger=db)
"""


@pytest.mark.parametrize("steps_before_kill", [40, 700])
def test_a_long_run_killed_leaves_every_record_its_log_took(tmp_path, steps_before_kill):
    # The run's log grows chunk by chunk under its mapping while the store's mover moves its
    # batches; a host killed with frames in any chunk leaves every one of them.
    db, seen = tmp_path / "runs.db", tmp_path / "seen.txt"
    script = tmp_path / "host.py"
    script.write_text(LONG_HOST.format(here=HERE))
    proc = subprocess.Popen([sys.executable, str(script), str(db), str(seen)])
    try:
        deadline = time.monotonic() + 120
        while not seen.exists() or seen.read_text().count("\n") < steps_before_kill:
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.005)
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()

    with echo_dispatcher() as d:
        assert qm.run_blocking(echo_flow(1), registry(), "after", dispatcher=d, ledger=db)[
            "succeeded"
        ]
    ledger = quillmarsh.Ledger(db)
    run = {r["input"]: r for r in ledger.runs()}["long"]["run"]
    executing = {rec["node"] for rec in ledger.records(run) if rec.get("to") == "executing"}
    depths = [depth_and_input(text)[0] for text in seen.read_text().splitlines()]
    assert len(depths) >= steps_before_kill
    assert set(depths) <= executing
    results = {r["run"]: r for r in quillmarsh.verify_ledger(db)}
    assert results[run]["verified"], results[run]["fault"]
    assert not results[run]["finished"]
    count = rows(db, "SELECT count(*) FROM entries WHERE run = ?", run)[0][0]
    assert count == results[run]["records"] + results[run]["settlements"] + results[run]["notes"]
