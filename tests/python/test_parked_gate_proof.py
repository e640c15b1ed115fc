"""A parked gate's request as the store keeps it is proved by the run's own ledger: edits made
directly on the store's bytes (an approver's key swapped and a decision signed with the new one,
an approver added, the escalation, texts, policy or time changed, the run's note of the request
removed or rewritten unsigned) are faults `verify` names at that gate, the run page places on
the run's note, the list's badge shows, and `approve` refuses to decide on; the run beside it
still verifies, and no resume makes a changed request proved. Digests are recomputed here with
cbor2 and blake3, signatures made with pynacl."""

import json
import sqlite3
import time

import pytest
from test_approval import dispatcher_with, release_registry
from test_parked_gate import approve_cli, park, stored

import quillmarsh
from quillmarsh import _keys
from quillmarsh._serve import run_detail

cbor2 = pytest.importorskip("cbor2")
blake3 = pytest.importorskip("blake3")
nacl_signing = pytest.importorskip("nacl.signing")

REQUEST_TAG = "quillmarsh.approval-request.v1"
PARKED_TAG = "quillmarsh.parked-request.v1"
CHANGED = "the request of gate #2 kept in the store is not the one the run made"


def request_digest(row):
    """What an approver signs, from the row's own fields."""
    detail = json.loads(row["detail"])
    items = [
        REQUEST_TAG,
        row["run"],
        row["policy"],
        row["version"],
        row["node"],
        detail["escalation"],
        [bytes.fromhex(d) for d in detail["inputs"]],
    ]
    return blake3.blake3(cbor2.dumps(items, canonical=True)).hexdigest()


def bound_digest(row):
    """What the run's note binds the kept request by."""
    items = [
        PARKED_TAG,
        row["run"],
        row["request"],
        row["node"],
        row["policy"],
        row["version"],
        row["detail"],
        row["approvers"],
        row["timeout_ms"],
    ]
    return blake3.blake3(cbor2.dumps(items, canonical=True)).digest()


def request_row(db, run):
    with sqlite3.connect(db) as conn:
        conn.row_factory = sqlite3.Row
        return dict(conn.execute("SELECT * FROM approvals WHERE run = ?", (run,)).fetchone())


def rewrite(db, run, **fields):
    with sqlite3.connect(db) as conn:
        sets = ", ".join(f"{k} = ?" for k in fields)
        conn.execute(f"UPDATE approvals SET {sets} WHERE run = ?", (*fields.values(), run))


def sign_as(db, run, keys, who, identity):
    """A decision written straight into the row: `identity` approves, signed with `who`'s key
    over the row's request digest."""
    row = request_row(db, run)
    seed = _keys.seed_of(keys[who][0])
    signature = nacl_signing.SigningKey(seed).sign(bytes.fromhex(row["request"])).signature
    rewrite(
        db, run, identity=identity, approved=1, signature=signature.hex(),
        decided_ms=int(time.time() * 1000),
    )  # fmt: skip


def with_detail(db, run, change):
    row = request_row(db, run)
    detail = json.loads(row["detail"])
    change(detail)
    rewrite(db, run, detail=json.dumps(detail))


def redigest(db, run):
    """The request's digest made that of its edited contents, as a careful forger would."""
    rewrite(db, run, request=request_digest(request_row(db, run)))


def swap_key(db, run, keys):
    rewrite(db, run, approvers=json.dumps({"alice": keys["mallory"][1]}))
    sign_as(db, run, keys, "mallory", "alice")


def add_approver(db, run, keys):
    rewrite(
        db, run, approvers=json.dumps({"alice": keys["alice"][1], "mallory": keys["mallory"][1]})
    )
    sign_as(db, run, keys, "mallory", "mallory")


def widen(db, run, keys):
    with_detail(db, run, lambda d: d["escalation"].append("net:connect:*.example.com:443"))
    redigest(db, run)


def widen_digest_kept(db, run, keys):
    with_detail(db, run, lambda d: d["escalation"].append("net:connect:*.example.com:443"))


def other_texts(db, run, keys):
    with_detail(db, run, lambda d: d.update(texts=["ship it, and the database too"]))


def other_policy(db, run, keys):
    rewrite(db, run, policy="release-lite")
    redigest(db, run)


def no_time_bound(db, run, keys):
    rewrite(db, run, timeout_ms=None)


def note_removed(db, run, keys):
    """The run's note of the request, its last entry, removed: nothing after it to miss it."""
    swap_key(db, run, keys)
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM entries WHERE run = ? AND kind = 'note'", (run,))


def note_rewritten_unsigned(db, run, keys):
    """The run's note rewritten to bind the changed request, its evidence made unsigned (which
    no key stands behind), its digest recomputed: its place and log head stay true."""
    swap_key(db, run, keys)
    with sqlite3.connect(db) as conn:
        ((pos, raw),) = conn.execute(
            "SELECT pos, bytes FROM entries WHERE run = ? AND kind = 'note'", (run,)
        ).fetchall()
        note = cbor2.loads(raw)
        assert note["event"] == "Parked"
        note["evidence"]["inputs"] = [bound_digest(request_row(db, run))]
        note["evidence"]["signature"] = bytes(64)
        forged = cbor2.dumps(note, canonical=True)
        conn.execute(
            "UPDATE entries SET bytes = ?, digest = ? WHERE run = ? AND pos = ?",
            (forged, blake3.blake3(forged).digest(), run, pos),
        )


EDITS = {
    "alice's key swapped for mallory's, her approval signed with it": swap_key,
    "mallory added as an approver, her approval signed": add_approver,
    "the escalation widened, the digest recomputed": widen,
    "the escalation widened, the digest kept": widen_digest_kept,
    "the texts shown changed": other_texts,
    "the policy renamed, the digest recomputed": other_policy,
    "the gate's time bound removed": no_time_bound,
    "the run's note of it removed": note_removed,
    "the run's note rewritten unsigned to bind the change": note_rewritten_unsigned,
}


@pytest.mark.parametrize("case", list(EDITS))
def test_verify_finds_a_request_changed_in_the_store(keys, tmp_path, case):
    db = tmp_path / "runs.db"
    victim, _ = park(keys, db)
    beside, _ = park(keys, db)
    verdicts = {v["run"]: v for v in quillmarsh.verify_ledger(db)}
    assert all(v["verified"] for v in verdicts.values()), verdicts
    # The note binds exactly the row the run kept (an independent recomputation).
    (note,) = [r for r in quillmarsh.Ledger(db).records(victim["run"]) if r["kind"] == "note"]
    assert note["entry"]["event"] == "Parked"
    assert note["entry"]["evidence"]["inputs"] == [
        bound_digest(request_row(db, victim["run"])).hex()
    ]

    EDITS[case](db, victim["run"], keys)

    verdicts = {v["run"]: v for v in quillmarsh.verify_ledger(db)}
    assert verdicts[beside["run"]]["verified"], verdicts[beside["run"]]["fault"]
    hit = verdicts[victim["run"]]
    assert not hit["verified"]
    assert any(CHANGED in f for f in hit["faults"]), hit["faults"]


def test_the_run_page_places_the_fault_on_the_runs_note(keys, tmp_path):
    """The page's verdict (its badge) fails, and the fault is placed on the note the run wrote
    as it parked, which the verdict marks."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    assert run_detail(str(db), report["run"])["verify"]["verified"]
    swap_key(db, report["run"], keys)
    shown = run_detail(str(db), report["run"])
    (note,) = [e for e in shown["entries"] if e["kind"] == "note"]
    assert not shown["verify"]["verified"]
    placed = [f for f in shown["verify"]["faults"] if CHANGED in f["text"]]
    assert [f["pos"] for f in placed] == [note["pos"]]
    (verdict,) = quillmarsh.verify_ledger(db)
    assert note["pos"] in verdict["faulty_entries"]


REFUSED = {
    "alice's key swapped for mallory's": (
        lambda db, run, keys: rewrite(db, run, approvers=json.dumps({"alice": keys["mallory"][1]})),
        "mallory",
    ),
    "the escalation widened, the digest kept": (widen_digest_kept, "alice"),
    "the escalation widened, the digest recomputed": (widen, "alice"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_approve_refuses_a_request_changed_in_the_store(keys, tmp_path, case):
    edit, signer = REFUSED[case]
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    edit(db, report["run"], keys)
    done = approve_cli(db, report["run"], "--key", str(keys[signer][0]), "--as", "alice")
    assert done.returncode == 1, done.stdout
    assert "the run's ledger does not prove it" in done.stderr, done.stderr
    assert stored(db, "SELECT decided_ms, identity FROM approvals") == [(None, None)]


def test_on_postgresql_a_request_changed_in_the_store_is_a_fault(keys):
    """The same proof on a PostgreSQL store: alice's key swapped for mallory's there is a fault
    of that run's gate, and `approve` with mallory's key refuses; the run beside it verifies."""
    from pg_support import Server, psql

    server = Server()
    try:
        url = server.database()
        victim, _ = park(keys, url)
        beside, _ = park(keys, url)
        swapped = json.dumps({"alice": keys["mallory"][1]})
        psql(url, f"UPDATE approvals SET approvers = '{swapped}' WHERE run = '{victim['run']}'")
        verdicts = {v["run"]: v for v in quillmarsh.verify_ledger(url)}
        assert verdicts[beside["run"]]["verified"], verdicts[beside["run"]]["fault"]
        assert any(CHANGED in f for f in verdicts[victim["run"]]["faults"])
        refused = approve_cli(url, victim["run"], "--key", str(keys["mallory"][0]), "--as", "alice")
        assert refused.returncode == 1 and "does not prove it" in refused.stderr, refused.stderr
        assert psql(url, "SELECT count(*) FROM approvals WHERE decided_ms IS NOT NULL") == [["0"]]
    finally:
        server.stop()


def without_notes(db, run):
    """The run's entries as an engine that wrote no note kept them: the notes gone, every later
    entry moved up, its place, log head and digest made again as the engine chains them."""
    with sqlite3.connect(db) as conn:
        conn.execute("DELETE FROM entries WHERE run = ? AND kind = 'note'", (run,))
        rows = conn.execute(
            "SELECT pos, kind, seq, node, detail, bytes FROM entries WHERE run = ? ORDER BY pos",
            (run,),
        ).fetchall()
        conn.execute("DELETE FROM entries WHERE run = ?", (run,))
        head = blake3.blake3(run.encode()).digest()
        for pos, (_, kind, seq, node, detail, raw) in enumerate(rows):
            entry = cbor2.loads(raw)
            if kind != "record":
                entry["pos"], entry["prev"] = pos, head
                raw = cbor2.dumps(entry, canonical=True)
            digest = blake3.blake3(raw).digest()
            conn.execute(
                "INSERT INTO entries VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                (run, pos, kind, seq, node, detail, raw, digest),
            )
            link = [head, pos, kind, seq, node, detail, digest]
            head = blake3.blake3(cbor2.dumps(link, canonical=True)).digest()


@pytest.mark.skipif(
    not hasattr(quillmarsh, "resume"), reason="quillmarsh.resume is not in this build"
)
def test_a_request_kept_without_a_note_is_unproved_until_the_run_parks_again(keys, tmp_path):
    """A store whose run parked without a note (as an older engine kept it) reads and verifies
    with a fault naming the gate, and `approve` refuses; resumed with nobody here, the run parks
    again, binds the request it made, and alice can decide."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    without_notes(db, report["run"])
    (verdict,) = quillmarsh.verify_ledger(db)
    unbound = (
        f"{CHANGED}: no signed note of the run binds it: it was changed or added in the store, or "
        "kept by an engine that did not bind its requests"
    )
    assert verdict["faults"] == [unbound]
    alice = ("--key", str(keys["alice"][0]), "--as", "alice")
    refused = approve_cli(db, report["run"], *alice)
    assert refused.returncode == 1 and "does not prove it" in refused.stderr, refused.stderr
    with dispatcher_with(None, []) as d:
        again = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    assert again["class"] == "awaiting_approval", again["failure"]
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["faults"]
    done = approve_cli(db, report["run"], *alice)
    assert done.returncode == 0, done.stderr


@pytest.mark.skipif(
    not hasattr(quillmarsh, "resume"), reason="quillmarsh.resume is not in this build"
)
def test_parking_again_binds_the_request_the_run_makes_not_the_one_the_store_holds(keys, tmp_path):
    """A request kept without a note, then changed: parked again, the run binds its own
    request, and the changed one the store gave back stays a fault."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    without_notes(db, report["run"])
    rewrite(db, report["run"], approvers=json.dumps({"alice": keys["mallory"][1]}))
    with dispatcher_with(None, []) as d:
        again = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    assert again["class"] == "awaiting_approval", again["failure"]
    (note,) = [r for r in quillmarsh.Ledger(db).records(report["run"]) if r["kind"] == "note"]
    assert note["entry"]["event"] == "Parked"
    (verdict,) = quillmarsh.verify_ledger(db)
    changed = (
        f"note at entry {note['pos']}: {CHANGED}: it is not the request the run's signed note at "
        "the gate binds: its approvers, texts, policy or time were changed in the store"
    )
    assert verdict["faults"] == [changed]


def test_the_list_badge_turns_to_fault_when_a_request_is_changed(keys, tmp_path):
    """The served list's badge, from the verifier at work in the background: a waiting run
    whose request was changed in the store is never shown verified afterwards."""
    import threading

    from test_ledger_serve import badges, wait_for_badges

    from quillmarsh._serve import make_server

    db = tmp_path / "runs.db"
    victim, _ = park(keys, db)
    beside, _ = park(keys, db)
    served = make_server(str(db), "127.0.0.1", 0)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{served.server_address[1]}"
    try:
        both = {victim["run"]: "verified", beside["run"]: "verified"}
        assert wait_for_badges(url, both) == both
        rewrite(db, victim["run"], approvers=json.dumps({"alice": keys["mallory"][1]}))
        assert badges(url)[victim["run"]] in ("unchecked", "fault")
        want = {victim["run"]: "fault", beside["run"]: "verified"}
        assert wait_for_badges(url, want) == want
    finally:
        served.shutdown()
        served.runs.stop()
        served.server_close()


@pytest.mark.skipif(
    not hasattr(quillmarsh, "resume"), reason="quillmarsh.resume is not in this build"
)
@pytest.mark.parametrize("decided", [False, True], ids=["undecided", "mallory-signed"])
def test_a_resume_does_not_launder_a_changed_request(keys, tmp_path, decided):
    """Resumed after alice's key was swapped in the store: undecided, the run parks again and
    binds the request it makes, not the changed one the store gave back; with mallory's
    signature as alice's, the gate denies. Either way the changed request stays a fault."""
    db = tmp_path / "runs.db"
    report, _ = park(keys, db)
    if decided:
        swap_key(db, report["run"], keys)
    else:
        rewrite(db, report["run"], approvers=json.dumps({"alice": keys["mallory"][1]}))
    ran = []
    with dispatcher_with(None, ran) as d:
        resumed = quillmarsh.resume(
            report["run"], release_registry(keys), ledger=str(db), dispatcher=d
        )
    if decided:
        assert resumed["succeeded"] and ran == ["hold"], resumed["failure"]
    else:
        assert resumed["class"] == "awaiting_approval", resumed["failure"]
        refused = approve_cli(db, report["run"], "--key", str(keys["mallory"][0]), "--as", "alice")
        assert refused.returncode == 1 and "does not prove it" in refused.stderr, refused.stderr
    (verdict,) = quillmarsh.verify_ledger(db)
    assert any(CHANGED in f for f in verdict["faults"]), verdict["faults"]
