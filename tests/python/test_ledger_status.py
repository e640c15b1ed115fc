"""A run's status in a SQLite store: a host killed mid-run leaves an abandoned run, a run going on
in another process is unfinished, a finished one finished; an owner that stops renewing its
lease, rows written by hand for every kind of owner, and a forked child, which owns none of its
parent's runs."""

import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import pytest
from ledger_status_support import (
    BOUND,
    HERE,
    OWNER_CASE_IDS,
    SHORT_LEASE,
    cli,
    owner_cases,
    process_start,
    start_blocked_host,
    the_run,
    wait_for_renewal,
    wait_for_status,
    zombie,
)
from ledger_support import echo_dispatcher, echo_flow, registry

import quillmarsh
from quillmarsh import _quillmarsh as qm


def run_here(store, input_="here"):
    with echo_dispatcher() as d:
        report = qm.run_blocking(echo_flow(1), registry(), input_, dispatcher=d, ledger=store)
    assert report["succeeded"], report["failure"]
    return report


def test_a_killed_host_leaves_an_abandoned_run_and_a_live_one_is_unfinished(tmp_path):
    db = tmp_path / "runs.db"
    # A lease far longer than the test: what finds the run abandoned is its owner's death.
    proc = start_blocked_host(db, tmp_path, env={"QUILLMARSH_LEDGER_LEASE": "600"})
    try:
        going = the_run(db)
        assert going["status"] == "unfinished" and not going["finished"]
        assert going["owner"]["pid"] == proc.pid
        assert going["owner"]["host"] == socket.gethostname()
        assert going["owner"]["start"].startswith(f"{process_start(proc.pid)}@")
        assert going["lease_ms"] > going["started_ms"]
        [verdict] = quillmarsh.verify_ledger(db)
        assert verdict["status"] == "unfinished" and verdict["verified"], verdict
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()

    # On this host the owner's death is seen at once, its lease still running.
    dead = wait_for_status(db, "abandoned")
    assert dead["lease_ms"] > time.time() * 1000
    [verdict] = quillmarsh.verify_ledger(db)
    assert (verdict["status"], verdict["verified"], verdict["finished"]) == (
        "abandoned",
        True,
        False,
    )
    done = cli("ledger", "verify", str(db))
    assert done.stdout.splitlines()[0].endswith(" abandoned verified"), done.stdout
    shown = cli("ledger", "show", str(db))
    assert f"{dead['run']} flow `echoes` abandoned" in shown.stdout, shown.stdout

    # The next writer moves the killed run's log in; the run stays abandoned, the new one is
    # finished.
    report = run_here(db)
    assert the_run(db)["status"] == "abandoned"
    assert the_run(db, "here")["status"] == "finished"
    assert {r["run"]: r["status"] for r in quillmarsh.verify_ledger(db)} == {
        dead["run"]: "abandoned",
        report["run"]: "finished",
    }
    assert not any(p.suffix == ".log" for p in (tmp_path / "runs.db-runs").iterdir())


def test_an_owner_that_stops_renewing_its_lease_is_abandoned_while_it_lives(tmp_path):
    db = tmp_path / "runs.db"
    proc = start_blocked_host(db, tmp_path, env=SHORT_LEASE)
    try:
        first = the_run(db)
        # Renewed every third of the lease, it goes on well past its first lease.
        later = wait_for_renewal(db, first)
        assert later["status"] == "unfinished", later
        # Stopped, it is alive and renews nothing: its lease lapses.
        os.kill(proc.pid, signal.SIGSTOP)
        stopped = wait_for_status(db, "abandoned")
        assert os.path.exists(f"/proc/{proc.pid}") and stopped["owner"]["pid"] == proc.pid
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


LOCK_HOLDER = """
import sqlite3, sys
c = sqlite3.connect(sys.argv[1], isolation_level=None)
c.execute("BEGIN IMMEDIATE")
print("held", flush=True)
sys.stdin.readline()
c.execute("ROLLBACK")
"""


def test_a_run_whose_end_could_not_be_written_is_abandoned_once_its_lease_lapses(
    tmp_path, monkeypatch
):
    db = tmp_path / "runs.db"
    run_here(db, "first")
    monkeypatch.setenv("QUILLMARSH_LEDGER_BUSY_TIMEOUT", "0.2")
    for name, value in SHORT_LEASE.items():
        monkeypatch.setenv(name, value)
    holder = []

    def tool(text):
        # Another process holds the store's write lock from this step on: the run's end cannot
        # be written.
        holder.append(
            subprocess.Popen(
                [sys.executable, "-c", LOCK_HOLDER, str(db)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
        )
        assert holder[0].stdout.readline() == "held\n"
        return text

    try:
        with echo_dispatcher(tool) as d:
            report = qm.run_blocking(echo_flow(1), registry(), "blocked", dispatcher=d, ledger=db)
        assert not report["succeeded"] and "could not record the run's end" in report["failure"]
        # Its owner, this process, lives on and renews it no more: it is abandoned once its
        # lease lapses.
        dead = wait_for_status(db, "abandoned")
        assert dead["owner"]["pid"] == os.getpid() and dead["ended_ms"] is None
    finally:
        for proc in holder:
            proc.communicate("\n", timeout=BOUND)


def test_a_bad_lease_setting_is_refused_before_anything_runs(tmp_path, monkeypatch):
    monkeypatch.setenv("QUILLMARSH_LEDGER_LEASE", "0.1")
    with echo_dispatcher() as d, pytest.raises(RuntimeError, match="QUILLMARSH_LEDGER_LEASE"):
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=tmp_path / "r.db")


def write_row(db, source, run, host, pid, start, lease_in, ended):
    """A copy of run `source`'s row under the id `run`, with this owner and lease."""
    now = int(time.time() * 1000)
    with sqlite3.connect(db) as c:
        c.execute(
            "INSERT INTO runs (run, flow, flow_digest, input, nodes, signer, key_id, started_ms, "
            "ended_ms, owner_host, owner_pid, owner_start, lease_ms) SELECT ?, flow, flow_digest, "
            "?, nodes, signer, key_id, started_ms, ?, ?, ?, ?, ? FROM runs WHERE run = ?",
            (run, run, now if ended else None, host, pid, start, now + lease_in, source),
        )


@pytest.mark.parametrize("case", [*OWNER_CASE_IDS, "zombie"])
def test_each_kind_of_owner_reads_as_its_status(tmp_path, case):
    db = tmp_path / "runs.db"
    source = run_here(db)["run"]
    me = quillmarsh.Ledger(db).run(source)["owner"]
    assert me["pid"] == os.getpid() and me["host"] == socket.gethostname()
    child = None
    if case == "zombie":
        child, ticks = zombie()
        row = (socket.gethostname(), child.pid, f"{ticks}@{me['start'].partition('@')[2]}")
        row = (case, *row, 60_000, False, "abandoned")
    else:
        [row] = [c for c in owner_cases(me) if c[0] == case]
    try:
        _case, host, pid, start, lease_in, ended, status = row
        run = f"run:{case}"
        write_row(db, source, run, host, pid, start, lease_in, ended)
        assert quillmarsh.Ledger(db).run(run)["status"] == status
        [verdict] = quillmarsh.verify_ledger(db, run=run)
        assert verdict["status"] == status
        shown = cli("ledger", "show", str(db), "--run", run)
        assert shown.returncode == 0 and f"{run} flow `echoes` " in shown.stdout
        if status != "finished":
            assert f"{run} flow `echoes` {status}" in shown.stdout
    finally:
        if child:
            child.wait()


FORKING_HOST = """
import os, sys, threading, time
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

store, other, ready = sys.argv[1], sys.argv[2], sys.argv[3]
reached = threading.Event()

def block(text):
    reached.set()
    threading.Event().wait()

with echo_dispatcher(block) as d:
    threading.Thread(
        target=qm.run_blocking,
        args=(echo_flow(2), registry(), "blocked"),
        kwargs={{"dispatcher": d, "ledger": store}},
        daemon=True,
    ).start()
    reached.wait()
    # The parent's run is going on and its lease held: the child starts a run of its own (so
    # that it has leases to renew) and outlives the parent's stop.
    pid = os.fork()
    if pid == 0:
        with echo_dispatcher(lambda text: time.sleep(30) or text) as child_d:
            qm.run_blocking(echo_flow(1), registry(), "child", dispatcher=child_d, ledger=other)
        os._exit(0)
    with open(ready, "w") as f:
        f.write(str(pid))
    threading.Event().wait()
"""


def test_a_forked_child_owns_none_of_its_parents_runs(tmp_path):
    db, other, ready = tmp_path / "runs.db", tmp_path / "child.db", tmp_path / "forked"
    script = tmp_path / "forking_host.py"
    script.write_text(FORKING_HOST.format(here=HERE))
    proc = subprocess.Popen(
        [sys.executable, str(script), str(db), str(other), str(ready)],
        stderr=subprocess.PIPE,
        env={**os.environ, **SHORT_LEASE},
    )
    child = None
    try:
        deadline = time.monotonic() + BOUND
        while not ready.exists() or not ready.read_text():
            assert proc.poll() is None, proc.stderr.read().decode()
            assert time.monotonic() < deadline
            time.sleep(0.01)
        child = int(ready.read_text())
        # The child's run is its own: its owner is the child, not the parent it was forked from.
        mine = wait_for_status(other, "unfinished", "child")
        assert mine["owner"]["pid"] == child
        assert mine["owner"]["start"] != the_run(db)["owner"]["start"]
        # The child renews its own run's lease.
        renewed = wait_for_renewal(other, mine, "child")
        assert renewed["status"] == "unfinished", renewed
        # The parent stops renewing; the child, alive and renewing its own run's lease, renews
        # nothing of its parent's.
        os.kill(proc.pid, signal.SIGSTOP)
        parents = wait_for_status(db, "abandoned")
        assert parents["owner"]["pid"] == proc.pid
        assert the_run(other, "child")["status"] == "unfinished"
    finally:
        for pid in (child, proc.pid):
            if pid:
                os.kill(pid, signal.SIGKILL)
        proc.wait()
