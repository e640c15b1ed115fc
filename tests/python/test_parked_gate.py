"""Gates a person decides on from another process: a run with no approver here and a ledger
store parks (report, exception, the store's row and request), `python -m quillmarsh approve`
(the right key, a wrong key, a stranger, a denial, a second decision, an unknown run, a run not
waiting, a lapsed gate), what `ledger serve` shows of a waiting run, and, with `resume`, the
whole road: parked -> approved -> resumed, checked on the store's bytes and with pynacl."""

import json
import sqlite3
import subprocess
import sys
import threading
import urllib.request

import pytest
from test_approval import dispatcher_with, gated_notes, release_flow, release_registry

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh._serve import make_server

nacl_signing = pytest.importorskip("nacl.signing")
nacl_exceptions = pytest.importorskip("nacl.exceptions")
blake3 = pytest.importorskip("blake3")

needs_resume = pytest.mark.skipif(
    not hasattr(quillmarsh, "resume"), reason="quillmarsh.resume is not in this build"
)


def park(keys, db, seconds=30, strict=False):
    """Runs the release flow with nobody here to approve; returns the report and what ran."""
    ran = []
    with dispatcher_with(None, ran) as d:
        report = qm.run_blocking(
            release_flow(seconds),
            release_registry(keys),
            "ship it",
            dispatcher=d,
            ledger=str(db),
            strict=strict,
        )
    return report, ran


def approve_cli(db, run, *args):
    return subprocess.run(
        [sys.executable, "-m", "quillmarsh", "approve", str(db), run, *args],
        capture_output=True,
        text=True,
        timeout=120,
    )


def stored(db, sql, *params):
    with sqlite3.connect(db) as conn:
        return conn.execute(sql, params).fetchall()


def test_a_gate_with_nobody_here_parks_the_run_in_its_store(keys, tmp_path):
    """The report says the run waits; nothing of the gate's children ran; the row reads
    "waiting" with its lease given up, and the request in the store is the one an approver
    would be shown, with the policy's keys and the gate's time."""
    db = tmp_path / "runs.db"
    report, ran = park(keys, db)
    assert (report["succeeded"], report["class"]) == (False, "awaiting_approval")
    assert "python -m quillmarsh approve" in report["failure"]
    assert ran == []
    (row,) = quillmarsh.Ledger(db).runs()
    assert (row["status"], row["ended_ms"], row["lease_ms"]) == ("waiting", None, 0)
    ((detail, approvers, timeout, decided, digest),) = stored(
        db,
        "SELECT detail, approvers, timeout_ms, decided_ms, request FROM approvals WHERE run = ?",
        report["run"],
    )
    assert json.loads(approvers) == {"alice": keys["alice"][1]}
    assert (timeout, decided) == (30_000, None)
    detail = json.loads(detail)
    assert detail["escalation"] == ["net:connect:prod.example.com:443"]
    assert detail["texts"] == ["ship it"]
    assert detail["inputs"] == [blake3.blake3(b"ship it").hexdigest()]
    assert len(bytes.fromhex(digest)) == 32
    # Nothing renews a parked run's lease: it stays given up.
    assert quillmarsh.Ledger(db).runs()[0]["lease_ms"] == 0


def test_strict_raises_awaiting_approval(keys, tmp_path):
    with pytest.raises(qm.AwaitingApproval) as raised:
        park(keys, tmp_path / "runs.db", strict=True)
    assert raised.value.failure_class == "awaiting_approval"
    assert isinstance(raised.value, qm.QuillMarshError)


def test_approve_writes_alices_signed_decision_once(keys, tmp_path):
    """The command shows the request and writes alice's approval, signed over the request's
    digest with her key (checked with pynacl); a second decision is refused."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    done = approve_cli(db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice")
    assert done.returncode == 0, done.stderr
    assert "gate #2 for policy `release`" in done.stdout
    assert "net:connect:prod.example.com:443" in done.stdout and "input 0: ship it" in done.stdout
    ((identity, approved, signature, digest),) = stored(
        db, "SELECT identity, approved, signature, request FROM approvals"
    )
    assert (identity, approved) == ("alice", 1)
    nacl_signing.VerifyKey(bytes.fromhex(keys["alice"][1])).verify(
        bytes.fromhex(digest), bytes.fromhex(signature)
    )
    again = approve_cli(db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice")
    assert again.returncode == 1 and "decided already" in again.stderr
    assert stored(db, "SELECT count(*), sum(approved) FROM approvals") == [(1, 1)]


REFUSALS = {
    "alice's name, mallory's key": ("mallory", "alice", "this key is not among its approvers"),
    "an identity the policy does not name": ("mallory", "mallory", "not among the approvers"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_a_key_not_among_the_approvers_is_refused(keys, tmp_path, case):
    key, identity, said = REFUSALS[case]
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    done = approve_cli(db, report["run"], "--key", str(keys[key][0]), "--as", identity)
    assert done.returncode == 1 and said in done.stderr, done.stderr
    assert stored(db, "SELECT decided_ms, identity FROM approvals") == [(None, None)]


CHANGED = {
    "the denial made an approval": "UPDATE approvals SET approved = 1",
    "another identity": "UPDATE approvals SET identity = 'mallory'",
    "the signature": "UPDATE approvals SET signature = replace(signature, substr(signature, 1, 2), "
    "CASE substr(signature, 1, 2) WHEN '00' THEN '01' ELSE '00' END)",
}


@pytest.mark.parametrize("case", list(CHANGED))
def test_verify_finds_a_decision_changed_in_the_store(keys, tmp_path, case):
    """`verify` checks each decision written on a run's gate with the key the request names;
    a decision changed in the store afterwards is a fault naming the gate."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    done = approve_cli(
        db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice", "--deny",
        "--reason", "not on a Friday",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
    with sqlite3.connect(db) as conn:
        conn.execute(CHANGED[case])
    (verdict,) = quillmarsh.verify_ledger(db)
    assert not verdict["verified"]
    assert "the decision on the request of gate #2 does not verify" in verdict["fault"]


def test_a_denial_keeps_the_reason_and_cannot_be_turned_into_an_approval(keys, tmp_path):
    """A denial is signed over another message than the request's digest: flipped to an
    approval in the store, alice's signature does not verify as one."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    done = approve_cli(
        db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice", "--deny",
        "--reason", "not on a Friday",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert "denied by alice" in done.stdout
    ((approved, reason, signature, digest),) = stored(
        db, "SELECT approved, reason, signature, request FROM approvals"
    )
    assert (approved, reason) == (0, "not on a Friday")
    with pytest.raises(nacl_exceptions.BadSignatureError):
        nacl_signing.VerifyKey(bytes.fromhex(keys["alice"][1])).verify(
            bytes.fromhex(digest), bytes.fromhex(signature)
        )


def test_what_the_command_refuses_to_decide(keys, tmp_path):
    """An unknown run, a finished run, a gate the run does not wait at, and usage errors."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    alice = ("--key", str(keys["alice"][0]), "--as", "alice")
    unknown = approve_cli(db, "run:01ARZ3NDEKTSV4RRFFQ69G5FAV", *alice)
    assert unknown.returncode == 1 and "holds no run" in unknown.stderr
    with dispatcher_with(None, []) as d:
        finished = qm.run_blocking(
            _plain_flow(),
            release_registry(keys),
            "x",
            dispatcher=d,
            ledger=str(db),
        )
    assert finished["succeeded"], finished["failure"]
    not_waiting = approve_cli(db, finished["run"], *alice)
    assert not_waiting.returncode == 1 and "is not waiting" in not_waiting.stderr
    assert "it is finished" in not_waiting.stderr
    wrong_gate = approve_cli(db, report["run"], *alice, "--node", "7")
    assert wrong_gate.returncode == 1 and "no gate #7" in wrong_gate.stderr
    assert approve_cli(db, report["run"], "--as", "alice").returncode == 64
    assert approve_cli(db, report["run"], *alice, "--reason", "no --deny").returncode == 64
    no_key = approve_cli(db, report["run"], "--key", str(tmp_path / "none.key"), "--as", "alice")
    assert no_key.returncode == 1 and "cannot read the key" in no_key.stderr
    missing = approve_cli(tmp_path / "nowhere.db", report["run"], *alice)
    assert missing.returncode == 2 and not (tmp_path / "nowhere.db").exists()
    assert stored(db, "SELECT decided_ms FROM approvals") == [(None,)]


def _plain_flow():
    b = qm.FlowBuilder("plain")
    return b.finish(
        b.step(reasoner="drafter", tools=["hold"], check="ok", tokens=100, sources=["prompt"])
    )


def test_a_decision_after_the_gates_time_is_refused(keys, tmp_path):
    """The gate's seconds run by the store's clock from the request, also while no process
    runs: past them the command refuses, and says the run goes on with the denial."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db, seconds=5)
    # As if the request had been made a minute ago, its process long gone.
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE approvals SET requested_ms = requested_ms - 60000")
    done = approve_cli(db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice")
    assert done.returncode == 1 and "ran out before a decision" in done.stderr, done.stderr
    assert "(run out: it is denied)" in done.stdout


def test_serve_shows_the_request_and_the_command_that_approves_it(keys, tmp_path):
    db = tmp_path / "my runs.db"
    report, _ = park(keys, db)
    served = make_server(str(db), "127.0.0.1", 0)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{served.server_address[1]}/api/runs/{report['run']}"
        with urllib.request.urlopen(url) as answer:
            detail = json.loads(answer.read())
    finally:
        served.shutdown()
        served.runs.stop()
        served.server_close()
    waiting = detail["waiting"]
    assert "gate #2 for policy `release`" in waiting["request"]
    assert "net:connect:prod.example.com:443" in waiting["request"]
    assert waiting["command"] == (
        f"python -m quillmarsh approve '{db}' {report['run']} --key KEYFILE --as IDENTITY"
    )


def test_a_waiting_run_shows_its_request_and_command_in_a_browser(keys, tmp_path):
    from test_ledger_serve import chromium, open_page

    executable, sync_playwright = chromium()
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    served = make_server(str(db), "127.0.0.1", 0)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{served.server_address[1]}"
    try:
        with sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=executable, args=["--no-sandbox"])
            try:
                page = open_page(browser, url, [])
                page.goto(f"{url}/runs/{report['run']}")
                page.wait_for_selector("body[data-ready=yes]")
                shown = page.locator("section.waiting").inner_text()
            finally:
                browser.close()
    finally:
        served.shutdown()
        served.runs.stop()
        served.server_close()
    assert "Waiting for approval" in shown
    assert "net:connect:prod.example.com:443" in shown
    assert f"python -m quillmarsh approve {db} {report['run']} --key KEYFILE" in shown


@needs_resume
def test_parked_approved_resumed_runs_the_body_and_verifies(keys, tmp_path):
    """The whole road: parked, approved from the command line, resumed: the body runs, the
    evidence names alice, her signature is kept beside the run's, and verify passes; with the
    kept approval changed in the store, verify fails."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    done = approve_cli(db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice")
    assert done.returncode == 0, done.stderr
    ran = []
    with dispatcher_with(None, ran) as d:
        resumed = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    assert resumed["succeeded"], resumed["failure"]
    assert resumed["run"] == report["run"] and ran == ["deploy"]
    row = next(r for r in resumed["evidence"] if r["checker"] == "release")
    assert (row["identity"], row["verdict"], row["signed"]) == ("alice", "pass", True)
    (note,) = gated_notes(str(db), report["run"])
    assert note["fields"] == {"policy": "release", "approved": True, "timed_out": False}
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
    with sqlite3.connect(db) as conn:
        conn.execute(
            "UPDATE condensates SET text = replace(text, '\"alice\"', '\"mallory\"') "
            "WHERE text LIKE '%\"identity\"%'"
        )
    (verdict,) = quillmarsh.verify_ledger(db)
    assert not verdict["verified"]


@needs_resume
def test_parked_denied_resumed_runs_on_deny(keys, tmp_path):
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    done = approve_cli(
        db, report["run"], "--key", str(keys["alice"][0]), "--as", "alice", "--deny",
        "--reason", "not on a Friday",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    ran = []
    with dispatcher_with(None, ran) as d:
        resumed = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    assert resumed["succeeded"], resumed["failure"]
    assert ran == ["hold"]
    (note,) = gated_notes(str(db), report["run"])
    assert note["detail"] == "refused by alice: not on a Friday"


@needs_resume
def test_the_gates_time_runs_out_while_the_process_is_down(keys, tmp_path):
    """Parked with five seconds, resumed (in effect) a minute later with no decision: `on_deny`
    runs and `Gated` says the gate timed out."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db, seconds=5)
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE approvals SET requested_ms = requested_ms - 60000")
    ran = []
    with dispatcher_with(None, ran) as d:
        resumed = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    assert resumed["succeeded"], resumed["failure"]
    assert ran == ["hold"]
    (note,) = gated_notes(str(db), report["run"])
    assert note["fields"] == {"policy": "release", "approved": False, "timed_out": True}
    assert note["detail"] == "nobody answered within 5000ms"


@needs_resume
def test_resumed_before_anyone_decides_it_parks_again(keys, tmp_path):
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    with dispatcher_with(None, []) as d:
        again = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    assert again["class"] == "awaiting_approval"
    assert quillmarsh.Ledger(db).runs()[0]["status"] == "waiting"
    assert stored(db, "SELECT count(*) FROM approvals") == [(1,)]


def test_a_store_made_before_gates_could_park_gains_their_table(keys, tmp_path):
    """A SQLite store without the table of requests (as an older engine made it) reads as
    before, and a run that parks in it makes the table."""
    db = tmp_path / "runs.db"
    with dispatcher_with(None, []) as d:
        plain = qm.run_blocking(
            _plain_flow(), release_registry(keys), "x", dispatcher=d, ledger=str(db)
        )
    with sqlite3.connect(db) as conn:
        conn.execute("DROP TABLE approvals")
    assert qm._ledger_requests(str(db), plain["run"]) == []
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
    report, _ = park(keys, db)
    assert quillmarsh.Ledger(db).runs()[-1]["status"] == "waiting"
    assert len(qm._ledger_requests(str(db), report["run"])) == 1


PARK_IN = """
import sys
sys.path.insert(0, {tests!r})
from test_approval import dispatcher_with, release_flow, release_registry
from quillmarsh import _quillmarsh as qm
keys = {{"alice": (None, {alice!r})}}
with dispatcher_with(None, []) as d:
    report = qm.run_blocking(release_flow(), release_registry(keys), "ship it", dispatcher=d,
                             ledger={url!r})
print(report["class"], report["run"])
"""


def test_on_postgresql_a_run_parks_and_alice_decides_once(keys):
    """The same road on a PostgreSQL store, whose table of requests is made by the first process
    that opens a store without it (here a store whose table was dropped)."""
    from pg_support import Server, psql

    server = Server()
    try:
        url = server.database()
        with dispatcher_with(None, []) as d:
            qm.run_blocking(_plain_flow(), release_registry(keys), "x", dispatcher=d, ledger=url)
        psql(url, "DROP TABLE approvals")
        import pathlib

        parked = subprocess.run(
            [
                sys.executable,
                "-c",
                PARK_IN.format(
                    tests=str(pathlib.Path(__file__).parent), alice=keys["alice"][1], url=url
                ),
            ],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert parked.returncode == 0, parked.stderr
        klass, run = parked.stdout.split()
        assert klass == "awaiting_approval"
        (row,) = [r for r in quillmarsh.Ledger(url).runs() if r["run"] == run]
        assert (row["status"], row["lease_ms"]) == ("waiting", 0)
        wrong = approve_cli(url, run, "--key", str(keys["mallory"][0]), "--as", "alice")
        assert wrong.returncode == 1 and "not among its approvers" in wrong.stderr
        done = approve_cli(url, run, "--key", str(keys["alice"][0]), "--as", "alice")
        assert done.returncode == 0, done.stderr
        again = approve_cli(url, run, "--key", str(keys["alice"][0]), "--as", "alice")
        assert again.returncode == 1 and "decided already" in again.stderr
        assert psql(url, "SELECT identity, approved FROM approvals") == [["alice", "1"]]
    finally:
        server.stop()


def test_a_parked_gate_is_no_failure_to_recover_from_or_repair(keys, tmp_path):
    """A gate under `recover(on="any")` or inside a `repair` parks the run: neither the
    fallback nor a second attempt runs."""
    b = qm.FlowBuilder("guarded")
    body = b.step(reasoner="drafter", tools=["deploy"], check="ok", tokens=100, sources=["prompt"])
    deny = b.step(reasoner="drafter", tools=["hold"], check="ok", tokens=100, sources=["prompt"])
    fallback = b.step(
        reasoner="drafter", tools=["hold"], check="ok", tokens=100, sources=["prompt"]
    )
    gate = b.gate(policy="release", body=body, on_deny=deny, seconds=30)
    root = b.seq([b.recover(b.repair(gate, verifier="ok", k=3), on="any", fallback=fallback)])
    ran = []
    with dispatcher_with(None, ran) as d:
        report = qm.run_blocking(
            b.finish(root), release_registry(keys), "x", dispatcher=d, ledger=str(tmp_path / "r.db")
        )
    assert report["class"] == "awaiting_approval", report["failure"]
    assert ran == []
    assert len(qm._ledger_requests(str(tmp_path / "r.db"), report["run"])) == 1
