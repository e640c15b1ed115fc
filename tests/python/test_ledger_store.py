"""Runs kept in a SQLite ledger store, read back and verified: `run_blocking(..., ledger=...)`,
`quillmarsh.Ledger`, `verify_ledger` and `python -m quillmarsh ledger`. Every store is also read
without the engine (sqlite3, cbor2, blake3, pynacl), and every tamper is made with those."""

import json
import os
import sqlite3
import subprocess
import sys
import threading

import pytest
from ledger_support import (
    check_independently,
    echo_dispatcher,
    echo_flow,
    evidence_payload,
    nacl_signing,
    rechain,
    records,
    registry,
    rows,
)

import quillmarsh
from quillmarsh import _quillmarsh as qm


def cli(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "quillmarsh", *args],
        capture_output=True,
        text=True,
        check=False,
        env={**os.environ, **(env or {})},
    )


@pytest.fixture
def stored(tmp_path):
    """A store holding one run of three echo steps, and the run's report."""
    db = tmp_path / "runs.db"
    with echo_dispatcher() as d:
        report = qm.run_blocking(echo_flow(3), registry(), "hello", dispatcher=d, ledger=db)
    assert report["succeeded"], report["failure"]
    return db, report


def test_a_run_kept_in_sqlite_verifies_shows_and_exports(stored):
    db, report = stored
    run = report["run"]
    # Read without the engine: the chain, the digests and every signature hold.
    entries = check_independently(db, run, report["signer"])
    signed = [e for e in entries if e["evidence"] and any(e["evidence"]["signature"])]
    assert len(signed) == 3

    [result] = quillmarsh.verify_ledger(db)
    assert result["verified"] and result["fault"] is None
    assert (result["run"], result["finished"], result["outcome"]) == (run, True, "succeeded")
    assert result["records"] == len(entries) and result["signatures"] == 3

    done = cli("ledger", "verify", str(db))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"{run} flow=echoes records={len(entries)} settlements={result['settlements']} "
        f"notes=0 signatures=3 finished verified",
        "1 of 1 runs verified",
    ]

    ledger = quillmarsh.Ledger(db)
    [kept] = ledger.runs()
    assert kept["flow"] == "echoes" and kept["input"] == "hello"
    assert kept["spent"] == report["spent"] and kept["output"] == report["output"]
    assert kept["signer"] == report["signer"] and kept["key_id"] == "quillmarsh-py"
    assert [n["kind"] for n in kept["nodes"]] == ["step", "step", "step", "seq"]

    # The evidence rows read back equal the report's, and each step's output is there.
    listed = ledger.records(run)
    evidence = [
        {
            "node": r["node"],
            "step": r["step"],
            "checker": r["entry"]["evidence"]["checker"]["name"],
            "version": r["entry"]["evidence"]["checker"]["version"],
            "verdict": r["entry"]["evidence"]["verdict"],
            "reason": None,
            "permits_commit": True,
            "signed": True,
        }
        for r in listed
        if r["kind"] == "record" and r["entry"]["evidence"]
    ]
    assert evidence == report["evidence"]
    outputs = [r["output"] for r in listed if r["kind"] == "record" and r["to"] == "committed"]
    assert outputs == ["echo(hello)", "echo(echo(hello))", "echo(echo(echo(hello)))"]

    shown = cli("ledger", "show", str(db), "--run", run)
    assert shown.returncode == 0, shown.stderr
    for text in outputs:
        assert f"output {text}\n" in shown.stdout
    assert "moves: admitted -> proposed -> authorized -> executing -> condensed" in shown.stdout
    assert "node #2 step tools echo" in shown.stdout

    exported = cli("ledger", "export", str(db), "--run", run)
    assert exported.returncode == 0, exported.stderr
    lines = [json.loads(line) for line in exported.stdout.splitlines()]
    assert [line["pos"] for line in lines] == list(range(len(lines)))
    assert [line["entry"]["seq"] for line in lines if line["kind"] == "record"] == list(
        range(len(entries))
    )
    assert lines[-1]["kind"] == "end" and lines[-2]["kind"] == "settlement"
    assert all(line["proved"] for line in lines)


def test_the_report_names_the_signer_and_each_run_signs_with_a_fresh_key():
    signers = set()
    for _ in range(2):
        with echo_dispatcher() as d:
            report = qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d)
        assert list(report)[-1] == "signer"
        signers.add(report["signer"])
    assert len(signers) == 2 and all(len(s) == 64 for s in signers)
    # A run without a dispatcher signs nothing.
    assert qm.run_blocking(echo_flow(1), registry())["signer"] is None


def first_with_evidence(entry):
    return entry["evidence"] is not None and any(entry["evidence"]["signature"])


def flip_verdict(entry):
    if first_with_evidence(entry) and entry["evidence"]["verdict"] == "pass":
        entry["evidence"]["verdict"] = {"fail": "flipped"}
        return True
    return False


def other_signer(entry):
    if not first_with_evidence(entry):
        return False
    other = nacl_signing.SigningKey(bytes(range(32)))
    entry["evidence"]["signature"] = other.sign(evidence_payload(entry["evidence"])).signature
    return True


def change_a_byte(db, run):
    _pos, seq, data, _digest = records(db, run)[2]
    changed = bytearray(data)
    changed[len(changed) // 2] ^= 0x01
    with sqlite3.connect(db) as c:
        c.execute(
            "UPDATE entries SET bytes = ? WHERE run = ? AND seq = ?", (bytes(changed), run, seq)
        )


def delete_a_record(db, run):
    with sqlite3.connect(db) as c:
        c.execute("DELETE FROM entries WHERE run = ? AND kind = 'record' AND seq = 2", (run,))


def swap_positions(db, run):
    with sqlite3.connect(db) as c:
        [(a,)] = c.execute("SELECT pos FROM entries WHERE run = ? AND seq = 2", (run,)).fetchall()
        [(b,)] = c.execute("SELECT pos FROM entries WHERE run = ? AND seq = 3", (run,)).fetchall()
        c.execute("UPDATE entries SET pos = -1 WHERE run = ? AND pos = ?", (run, a))
        c.execute("UPDATE entries SET pos = ? WHERE run = ? AND pos = ?", (a, run, b))
        c.execute("UPDATE entries SET pos = ? WHERE run = ? AND pos = -1", (b, run))


def change_an_output(db, run):
    with sqlite3.connect(db) as c:
        c.execute("UPDATE condensates SET text = text || '!' WHERE run = ?", (run,))


def cut_the_tail(db, run):
    with sqlite3.connect(db) as c:
        c.execute("DELETE FROM entries WHERE run = ? AND pos >= 9", (run,))
        c.execute(
            "UPDATE runs SET ended_ms = NULL, outcome = NULL, spent = NULL, output = NULL "
            "WHERE run = ?",
            (run,),
        )


# (case, tamper(db, run), the fault's words; None: verified)
TAMPERS = [
    ("one_byte", change_a_byte, "record 2 (entry 2): its digest does not match its bytes"),
    ("record_deleted", delete_a_record, "record 2 is missing: record 3 (entry 3) follows record 1"),
    ("records_swapped", swap_positions, "record 3 (entry 2) is out of order"),
    (
        "verdict_flipped",
        lambda db, run: rechain(db, run, flip_verdict),
        "the signature of its evidence from lint@1 does not verify with the run's key",
    ),
    (
        "other_signer",
        lambda db, run: rechain(db, run, other_signer),
        "the signature of its evidence from lint@1 does not verify with the run's key",
    ),
    ("output_changed", change_an_output, "its text does not match the digest its condensate"),
    ("tail_cut", cut_the_tail, None),
]


@pytest.mark.parametrize("case, tamper, fault", TAMPERS, ids=[t[0] for t in TAMPERS])
def test_verify_names_the_first_tampered_entry(stored, case, tamper, fault):
    db, report = stored
    run = report["run"]
    tamper(db, run)
    [result] = quillmarsh.verify_ledger(db, run=run)
    done = cli("ledger", "verify", str(db))
    line, *more, _summary = done.stdout.splitlines()
    assert line.startswith(run + " ")
    # Every fault is printed, the first on the run's line.
    assert [f"  FAULT: {f}" for f in result["faults"][1:]] == more
    if fault is None:
        # The tail is gone: the run reads as not finished (abandoned: its lease ended with the
        # run), and what is left verifies.
        assert result["verified"] and not result["finished"]
        assert result["status"] == "abandoned"
        assert result["records"] == 9 - result["settlements"] - result["notes"]
        assert done.returncode == 0 and line.endswith(" abandoned verified")
        return
    assert not result["verified"]
    assert fault in result["fault"], result["fault"]
    assert done.returncode == 1
    assert f"FAULT: {result['fault']}" in line


def test_verify_with_a_key_and_the_cli_exit_codes(stored, tmp_path):
    db, report = stored
    assert cli("ledger", "verify", str(db), "--key", report["signer"]).returncode == 0
    other = nacl_signing.SigningKey(bytes(32)).verify_key.encode().hex()
    done = cli("ledger", "verify", str(db), "--key", other)
    assert done.returncode == 1
    assert f"FAULT: it is signed by key {report['signer']}, not by the key given" in done.stdout
    # A run the store does not hold is a fault; a store that cannot be read is exit 2.
    missing = cli("ledger", "verify", str(db), "--run", "run:01J00000000000000000000000")
    assert missing.returncode == 1 and "the store holds no such run" in missing.stdout
    unreadable = cli("ledger", "verify", str(tmp_path / "absent.db"))
    assert unreadable.returncode == 2 and "no ledger store at" in unreadable.stderr
    (tmp_path / "junk.db").write_bytes(b"not a database at all" * 100)
    assert cli("ledger", "verify", str(tmp_path / "junk.db")).returncode == 2
    assert cli("ledger", "frobnicate", str(db)).returncode == 64
    assert cli("ledger", "export", str(db)).returncode == 64


def test_an_unknown_schema_version_is_refused_and_left_as_it_is(stored):
    db, _report = stored
    with sqlite3.connect(db) as c:
        c.execute("UPDATE quillmarsh_schema SET version = 99")
    with echo_dispatcher() as d, pytest.raises(RuntimeError, match="schema version 99"):
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=db)
    done = cli("ledger", "verify", str(db))
    assert done.returncode == 2 and "schema version 99" in done.stderr
    assert rows(db, "SELECT version FROM quillmarsh_schema") == [(99,)]
    assert len(rows(db, "SELECT run FROM runs")) == 1


def test_the_ledger_argument_and_the_environment_variable(tmp_path, monkeypatch):
    with echo_dispatcher() as d:
        with pytest.raises(TypeError, match="`ledger` must be the path of a SQLite database"):
            qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=42)
        monkeypatch.setenv("QUILLMARSH_LEDGER", str(tmp_path / "from_env.db"))
        report = qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d)
    [kept] = quillmarsh.Ledger(tmp_path / "from_env.db").runs()
    assert kept["run"] == report["run"]


def test_eight_threads_of_fifty_runs_share_one_file(tmp_path):
    db = tmp_path / "shared.db"
    reports, failures = [], []

    def worker():
        with echo_dispatcher() as d:
            for i in range(50):
                # Some long enough for batches of their logs to move in while they run.
                steps = 2 if i % 10 else 20
                try:
                    reports.append(
                        qm.run_blocking(echo_flow(steps), registry(), "t", dispatcher=d, ledger=db)
                    )
                except Exception as error:  # noqa: BLE001 - collected and asserted below
                    failures.append(error)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert all(r["succeeded"] for r in reports) and len(reports) == 400
    results = quillmarsh.verify_ledger(db)
    assert sorted(r["run"] for r in results) == sorted(r["run"] for r in reports)
    assert all(r["verified"] and r["finished"] for r in results)
    for report in reports[::50]:
        check_independently(db, report["run"], report["signer"])


def test_a_failed_run_keeps_its_end_and_spend(tmp_path):
    db = tmp_path / "runs.db"

    def refuse(text):
        raise ValueError("no")

    with echo_dispatcher(refuse) as d:
        report = qm.run_blocking(echo_flow(2), registry(), "x", dispatcher=d, ledger=db)
    assert not report["succeeded"]
    [kept] = quillmarsh.Ledger(db).runs()
    assert (kept["outcome"], kept["class"], kept["failure"]) == (
        "failed",
        report["class"],
        report["failure"],
    )
    assert kept["spent"] == report["spent"]
    [result] = quillmarsh.verify_ledger(db)
    assert result["verified"] and result["finished"]
    assert result["records"] == report["steps"]


def test_what_a_store_holds_cannot_drive_the_terminal(tmp_path):
    """A tool's output and a checker's reason come back from a store escaped: no escape sequence,
    bidi override or line break of theirs reaches the terminal through `show` or `verify`."""
    db = tmp_path / "runs.db"
    hostile = "ok\x1b[2J\x1b]0;owned\x07\u202egnp.exe\nsecond line"
    with echo_dispatcher(lambda text: hostile) as d:
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=db)
    shown = cli("ledger", "show", str(db))
    assert shown.returncode == 0, shown.stderr
    for raw in ("\x1b", "\x07", "\u202e"):
        assert raw not in shown.stdout
    assert "output ok\\x1b[2J\\x1b]0;owned\\x07\\u202egnp.exe…\n" in shown.stdout
    with sqlite3.connect(db) as c:
        c.execute("UPDATE runs SET flow = 'f\x1b[31m'")
    done = cli("ledger", "verify", str(db))
    assert "\x1b" not in done.stdout and "flow=f\\x1b[31m" in done.stdout


EXITING = """
import ctypes, sys
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

with echo_dispatcher() as d:
    report = qm.run_blocking(echo_flow(30), registry(), "last", dispatcher=d, ledger=sys.argv[1])
print(report["run"], flush=True)
ctypes.CDLL(None).exit(0)  # at once, as C does: no interpreter teardown to wait behind
"""


def test_a_process_that_exits_after_a_long_run_leaves_it_in_the_database_file(tmp_path):
    """A long run's store is closed on a thread of its own after the run; the process waits for
    it when it exits, so that the database file alone holds the run (its write-ahead log was
    copied in and removed)."""
    db = tmp_path / "runs.db"
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(
        [sys.executable, "-c", EXITING.format(here=here), str(db)],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    run = done.stdout.strip()
    assert not (tmp_path / "runs.db-wal").exists()
    alone = tmp_path / "alone" / "runs.db"
    alone.parent.mkdir()
    alone.write_bytes(db.read_bytes())
    [(count,)] = rows(alone, "SELECT count(*) FROM entries WHERE run = ?", run)
    [result] = quillmarsh.verify_ledger(alone)
    assert result["verified"] and result["finished"], result
    # Its entries, and its end record.
    assert count == result["records"] + result["settlements"] + result["notes"] + 1 > 128
