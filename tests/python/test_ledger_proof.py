"""What `verify_ledger` proves of a stored run, in SQLite and PostgreSQL alike: a fan-out run
(a host tool returning a list, a `map_dyn` over it, a served reasoner's proposals, a note)
verifies under every join policy; its chain, log heads and signed end record read the same
without the engine (sqlite3 or psql, cbor2, the blake3 package, pynacl); and every change an
insider with write access makes (each column of the run's row, a record's state move or reason,
a settlement's amounts, a note, a proposal, the last entries, a row inserted) is a fault naming
the run, listed with every other fault, and marked by `ledger show`."""

import json
import sqlite3
import subprocess
import sys

import cbor2
import pytest
from ledger_support import ECHO, blake3, echo_dispatcher, nacl_signing, registry
from test_ledger_postgres import database, server  # noqa: F401 (fixtures)

import quillmarsh
from quillmarsh import _quillmarsh as qm

ITEMS = qm.ToolManifest("items", "1.0.0", [], isolation="inproc")
FIELDS = [
    "class", "ended_ms", "failure", "flow", "flow_digest", "input", "key_id", "nodes",
    "outcome", "output", "signer", "spent", "started_ms",
]  # fmt: skip


class SqliteStore:
    """A SQLite store read and written with the sqlite3 module."""

    def __init__(self, path):
        self.where = str(path)

    def rows(self, sql, *args):
        with sqlite3.connect(self.where) as c:
            return c.execute(sql, args).fetchall()

    def execute(self, sql, *args):
        with sqlite3.connect(self.where) as c:
            c.execute(sql, args)


class PgStore:
    """A PostgreSQL store read and written with psql; `?` parameters become literals."""

    def __init__(self, url):
        self.where = url

    @staticmethod
    def literal(value):
        if value is None:
            return "NULL"
        if isinstance(value, bytes):
            return f"'\\x{value.hex()}'::bytea"
        if isinstance(value, int):
            return str(value)
        return "'" + str(value).replace("'", "''") + "'"

    def psql(self, sql, args):
        parts = sql.split("?")
        assert len(parts) == len(args) + 1
        text = parts[0] + "".join(self.literal(a) + p for a, p in zip(args, parts[1:]))
        done = subprocess.run(
            ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-F", "\x1f", "-R", "\x1e"]
            + ["-d", self.where, "-c", text],
            capture_output=True,
            text=True,
            check=False,
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    def rows(self, sql, *args):
        out = self.psql(sql, args).removesuffix("\n")  # psql ends its output with a newline
        return [
            tuple(bytes.fromhex(v[2:]) if v.startswith("\\x") else v for v in row.split("\x1f"))
            for row in out.split("\x1e")
            if row
        ]

    def execute(self, sql, *args):
        self.psql(sql, args)


def entries(store, run):
    """The run's entries as stored, by place: dicts of every column, `entry` decoded."""
    out = []
    for pos, kind, seq, node, detail, data, digest in store.rows(
        "SELECT pos, kind, seq, node, detail, bytes, digest FROM entries WHERE run = ? "
        "ORDER BY pos",
        run,
    ):
        seq = None if seq in (None, "") else int(seq)
        out.append(
            {
                "pos": int(pos), "kind": kind, "seq": seq, "node": int(node), "detail": detail,
                "bytes": data, "digest": digest, "entry": cbor2.loads(data),
            }
        )  # fmt: skip
    return out


def run_row(store, run):
    columns = [
        "flow", "flow_digest", "input", "nodes", "signer", "key_id", "started_ms", "ended_ms",
        "outcome", "failure_class", "failure", "spent", "output",
    ]  # fmt: skip
    [row] = store.rows(f"SELECT {', '.join(columns)} FROM runs WHERE run = ?", run)
    row = dict(zip(columns, (None if v == "" else v for v in row)))
    for key in ("started_ms", "ended_ms"):
        row[key] = None if row[key] is None else int(row[key])
    return row


def log_link(head, e):
    """The run's log head after entry `e`, computed here: BLAKE3 of the canonical CBOR array
    [head before, pos, kind, seq or null, node, detail, digest]."""
    item = [head, e["pos"], e["kind"], e["seq"], e["node"], e["detail"], e["digest"]]
    return blake3.blake3(cbor2.dumps(item, canonical=True)).digest()


def digest_of(text):
    return None if text is None else blake3.blake3(text.encode()).digest()


def check_without_the_engine(store, run, signer):
    """Every rule the verifier checks, checked here from the raw rows: the record chain, every
    other entry's place and log head, the kept outputs (a list as its JSON array, digested as
    its CBOR array), and the end record against the row, signed by `signer`."""
    rows = entries(store, run)
    head, prev, seq = blake3.blake3(run.encode()).digest(), bytes(32), 0
    for e in rows:
        assert blake3.blake3(e["bytes"]).digest() == e["digest"]
        assert cbor2.dumps(e["entry"], canonical=True) == e["bytes"]
        if e["kind"] == "record":
            assert (e["entry"]["seq"], e["entry"]["prev"]) == (seq, prev)
            prev, seq = e["digest"], seq + 1
        else:
            assert (e["entry"]["pos"], e["entry"]["prev"]) == (e["pos"], head)
        head = log_link(head, e)
    [*_, end] = rows
    assert end["kind"] == "end"
    kept = end["entry"]
    row = run_row(store, run)
    assert (kept["run"], kept["records"], kept["head"]) == (run, seq, prev)
    for key in ("flow", "flow_digest", "signer", "key_id", "started_ms", "ended_ms", "outcome"):
        assert kept[key] == row[key], key
    assert kept["spent"] == row["spent"] and kept["class"] == row["failure_class"]
    for key in ("input", "nodes", "failure", "output"):
        assert kept[key] == digest_of(row[key]), key
    payload = cbor2.dumps({k: v for k, v in kept.items() if k != "signature"}, canonical=True)
    nacl_signing.VerifyKey(bytes.fromhex(signer)).verify(payload, kept["signature"])
    for _digest, record, text in store.rows(
        "SELECT digest, record, text FROM condensates WHERE run = ?", run
    ):
        raw = cbor2.loads(record)["raw"]
        if blake3.blake3(text.encode()).digest() != raw:
            items = json.loads(text)
            assert blake3.blake3(cbor2.dumps(items, canonical=True)).digest() == raw
    return rows


def fan_out(store, join="all", items=("q-1", "two\nlines", "x")):
    """A map_dyn run kept in `store`: `items` lists (a served reasoner proposes the call) and
    each item is echoed by a worker, under `join`."""
    reg = registry()
    reg.add_tool(ITEMS)
    reg.add_reasoner("lister", "1.0.0")
    b = qm.FlowBuilder("fan")
    producer = b.step(
        reasoner="lister", tools=["items"], check="lint", tokens=100, sources=["prompt"]
    )
    worker = b.step(
        reasoner="drafter", tools=["echo"], check="lint", tokens=100, sources=["condensate"]
    )
    flow = b.finish(b.map_dyn(producer=producer, worker=worker, max_fanout=8, join=join))
    with echo_dispatcher() as d:
        d.add_tool(ITEMS, lambda text: list(items))
        d.add_reasoner("lister", lambda request: [quillmarsh.ToolCall("items", {"text": "q"})])
        report = qm.run_blocking(flow, reg, "hello", dispatcher=d, ledger=store.where)
    assert report["succeeded"], report["failure"]
    return report


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite":
        return SqliteStore(tmp_path / "runs.db")
    return PgStore(request.getfixturevalue("database"))


def cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "quillmarsh", "ledger", *args],
        capture_output=True,
        text=True,
        check=False,
    )


@pytest.mark.parametrize("join", ["all", "all_settled", "first"])
def test_a_fan_out_run_verifies_under_every_join(store, join):
    report = fan_out(store, join)
    run = report["run"]
    [result] = quillmarsh.verify_ledger(store.where)
    assert result["verified"] and result["faults"] == [], result["faults"]
    assert result["finished"] and result["notes"] == 1 and result["proposals"] == 1
    assert result["unproved"] == []
    rows = check_without_the_engine(store, run, report["signer"])
    # The list is kept as the list, an item holding a newline and all.
    texts = [t for (t,) in store.rows("SELECT text FROM condensates WHERE run = ?", run)]
    assert json.dumps(["q-1", "two\nlines", "x"], ensure_ascii=False) in [
        json.dumps(json.loads(t), ensure_ascii=False) for t in texts if t.startswith("[")
    ]
    assert rows[-1]["entry"]["outcome"] == "succeeded"
    [kept] = quillmarsh.Ledger(store.where).runs()
    assert kept["verified"] and kept["unproved"] == [] and kept["output"] == report["output"]
    assert cli("verify", store.where).returncode == 0


def rewrite(store, run, pos, change):
    """Applies `change(entry, row)` to the decoded entry at `pos` (and its row's detail), then
    stores it with its digest recomputed: what someone who can write the store does."""
    [e] = [e for e in entries(store, run) if e["pos"] == pos]
    detail = json.loads(e["detail"])
    change(e["entry"], detail)
    data = cbor2.dumps(e["entry"], canonical=True)
    store.execute(
        "UPDATE entries SET bytes = ?, digest = ?, detail = ? WHERE run = ? AND pos = ?",
        data,
        blake3.blake3(data).digest(),
        json.dumps(detail, separators=(",", ":"), sort_keys=True),
        run,
        pos,
    )


def first(store, run, kind, test=lambda e: True):
    return next(e["pos"] for e in entries(store, run) if e["kind"] == kind and test(e))


def remove(store, run, pos):
    """Deletes the entry at `pos` and moves every later one a place down."""
    later = [e["pos"] for e in entries(store, run) if e["pos"] > pos]
    store.execute("DELETE FROM entries WHERE run = ? AND pos = ?", run, pos)
    for p in later:
        store.execute("UPDATE entries SET pos = ? WHERE run = ? AND pos = ?", p - 1, run, p)


def rechain_after(store, run, removed):
    """Removes the entry at `removed`, then rewrites every later entry with its place and log
    head made right again (the record chain is untouched): all a writer without the run's key
    can do. Only the end record's signature is left as it was."""
    remove(store, run, removed)
    head = blake3.blake3(run.encode()).digest()
    for e in entries(store, run):
        if e["kind"] != "record" and (e["entry"]["pos"], e["entry"]["prev"]) != (e["pos"], head):
            e["entry"]["pos"], e["entry"]["prev"] = e["pos"], head
            e["bytes"] = cbor2.dumps(e["entry"], canonical=True)
            e["digest"] = blake3.blake3(e["bytes"]).digest()
            store.execute(
                "UPDATE entries SET bytes = ?, digest = ? WHERE run = ? AND pos = ?",
                e["bytes"], e["digest"], run, e["pos"],
            )  # fmt: skip
        head = log_link(head, e)


def set_column(column, value):
    def tamper(store, run):
        old = run_row(store, run)[column]
        new = value(old) if callable(value) else value
        store.execute(f"UPDATE runs SET {column} = ? WHERE run = ?", new, run)

    return tamper


OTHER_KEY = nacl_signing.SigningKey(bytes(range(32))).verify_key.encode().hex()
# (case, tamper(store, run), words one of the faults holds, the field `show` marks or None)
ROW = [
    ("flow", "forged", "flow"),
    ("flow_digest", "0" * 64, "flow_digest"),
    ("input", "forged input", "input"),
    ("nodes", "[]", "nodes"),
    ("signer", OTHER_KEY, "signer"),
    ("key_id", "other", "key_id"),
    ("started_ms", lambda v: v - 1000, "started_ms"),
    ("ended_ms", lambda v: v + 1000, "ended_ms"),
    ("outcome", "failed", "outcome"),
    ("failure_class", "runtime", "class"),
    ("failure", "forged failure", "failure"),
    ("spent", '{"calls":1,"tokens":0,"usd":0,"wall":0}', "spent"),
    ("output", '["forged"]', "output"),
]
TAMPERS = [
    (f"row_{column}", set_column(column, value), f"the run's row: its `{field}`", field)
    for column, value, field in ROW
] + [
    (
        "record_move",
        lambda s, r: rewrite(
            s, r, first(s, r, "record", lambda e: '"to":"committed"' in e["detail"]),
            lambda entry, detail: detail.update(to="failed"),
        ),
        "was changed, removed or inserted",
        None,
    ),
    (
        "record_reason",
        lambda s, r: rewrite(
            s, r, first(s, r, "record"), lambda entry, detail: detail.update(reason="forged")
        ),
        "was changed, removed or inserted",
        None,
    ),
    (
        "settlement_amounts",
        lambda s, r: rewrite(
            s, r, first(s, r, "settlement"),
            lambda entry, detail: (
                entry["actual"].update(calls=99), detail["actual"].update(calls=99)
            ),
        ),
        "was changed, removed or inserted",
        None,
    ),
    (
        "note",
        lambda s, r: rewrite(
            s, r, first(s, r, "note"), lambda entry, detail: entry.update(detail="forged")
        ),
        "was changed, removed or inserted",
        None,
    ),
    (
        "proposal",
        lambda s, r: rewrite(
            s, r, first(s, r, "proposal"),
            lambda entry, detail: entry["proposal"]["calls"][0]["args"].update(text="rm -rf"),
        ),
        "its calls and arguments do not match the digest",
        None,
    ),
    ("note_removed", lambda s, r: remove(s, r, first(s, r, "note")), "not its place", None),
    (
        "proposal_removed_and_rechained",
        lambda s, r: rechain_after(s, r, first(s, r, "proposal")),
        "its signature does not verify with the run's key",
        "outcome",
    ),
    (
        "last_entries_deleted",
        lambda s, r: s.execute(
            "DELETE FROM entries WHERE run = ? AND pos >= ?", r, len(entries(s, r)) - 3
        ),
        "its row says it ended, and it has no end record",
        "outcome",
    ),
    (
        "records_before_the_end_deleted",
        lambda s, r: [
            remove(s, r, [e["pos"] for e in entries(s, r) if e["kind"] == "record"][-1])
            for _ in range(2)
        ],
        "its records were cut short",
        None,
    ),
    (
        "row_inserted",
        lambda s, r: s.execute(
            "INSERT INTO entries (run, pos, kind, seq, node, detail, bytes, digest) "
            "SELECT run, ?, kind, seq, node, detail, bytes, digest FROM entries "
            "WHERE run = ? AND pos = ?",
            len(entries(s, r)), r, first(s, r, "settlement"),
        ),
        "comes after the run's end record",
        None,
    ),
]  # fmt: skip


@pytest.mark.parametrize("case, tamper, words, field", TAMPERS, ids=[t[0] for t in TAMPERS])
def test_every_change_to_what_a_reader_shows_is_a_fault_naming_the_run(
    store, case, tamper, words, field
):
    report = fan_out(store)
    run = report["run"]
    # A second run, left alone, goes on verifying.
    fan_out(store)
    tamper(store, run)
    results = {r["run"]: r for r in quillmarsh.verify_ledger(store.where)}
    result = results.pop(run)
    [other] = results.values()
    assert other["verified"], other["faults"]
    assert not result["verified"]
    assert any(words in f for f in result["faults"]), result["faults"]
    assert result["fault"] == result["faults"][0]
    if field:
        assert field in result["unproved"]

    done = cli("verify", store.where)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith(run + " "))
    printed = [lines[at].split(" FAULT: ", 1)[1]] + [
        line.removeprefix("  FAULT: ") for line in lines[at + 1 : at + len(result["faults"])]
    ]
    assert printed == result["faults"]

    shown = cli("show", store.where, "--run", run)
    assert shown.returncode == 0, shown.stderr
    for fault in result["faults"]:
        assert f"  FAULT: {fault}" in shown.stdout
    if field:
        marks = next(line for line in shown.stdout.splitlines() if "UNPROVED:" in line)
        assert field in marks or "no sound end record" in marks
    [row] = [r for r in quillmarsh.Ledger(store.where).runs() if r["run"] == run]
    assert not row["verified"] and row["faults"] == result["faults"]
    if case == "record_move":
        # The changed record is among those the broken head covers: its move is marked.
        assert "committed [UNPROVED]" in shown.stdout or "failed [UNPROVED]" in shown.stdout
    named = set(result["faulty_entries"])
    proved = {r["pos"]: r["proved"] for r in quillmarsh.Ledger(store.where).records(run)}
    assert {pos for pos, ok in proved.items() if not ok} == named & set(proved)


def test_every_fault_of_a_run_is_listed(store):
    report = fan_out(store)
    run = report["run"]
    set_column("outcome", "failed")(store, run)
    set_column("spent", "{}")(store, run)
    rewrite(
        store, run, first(store, run, "settlement"),
        lambda entry, detail: entry["actual"].update(calls=99),
    )  # fmt: skip
    [result] = quillmarsh.verify_ledger(store.where)
    faults = result["faults"]
    assert any("`outcome`" in f for f in faults) and any("`spent`" in f for f in faults)
    assert any("was changed, removed or inserted" in f for f in faults), faults
    assert result["unproved"] == ["outcome", "spent"]


def test_a_run_without_an_end_record_proves_nothing_of_its_row(store):
    """A row inserted by hand, without entries: unfinished and unproved, or a fault when it says
    it ended."""
    report = fan_out(store)
    for run, ended in (("run:01J00000000000000000000001", None), ("run:01J00000000000000000000002", 5)):  # fmt: skip
        store.execute(
            "INSERT INTO runs (run, flow, flow_digest, input, nodes, signer, key_id, started_ms, "
            "ended_ms, outcome) VALUES (?, 'fake', '', NULL, '[]', '', '', 1, ?, ?)",
            run, ended, None if ended is None else "succeeded",
        )  # fmt: skip
    results = {r["run"]: r for r in quillmarsh.verify_ledger(store.where)}
    assert results[report["run"]]["verified"]
    quiet = results["run:01J00000000000000000000001"]
    assert quiet["verified"] and not quiet["finished"] and quiet["unproved"] == FIELDS
    loud = results["run:01J00000000000000000000002"]
    assert not loud["verified"] and "it has no end record" in loud["fault"]
    shown = cli("show", store.where, "--run", "run:01J00000000000000000000001").stdout
    assert "UNPROVED: the run's row, which no sound end record proves" in shown


def test_a_store_of_schema_version_1_is_refused_naming_it(tmp_path):
    store = SqliteStore(tmp_path / "runs.db")
    fan_out(store)
    store.execute("UPDATE quillmarsh_schema SET version = 1")
    b = qm.FlowBuilder("one")
    flow = b.finish(
        b.step(reasoner="drafter", tools=[ECHO.name], check="lint", tokens=100, sources=["prompt"])
    )
    with echo_dispatcher() as d, pytest.raises(RuntimeError, match="has schema version 1,"):
        qm.run_blocking(flow, registry(), "x", dispatcher=d, ledger=store.where)
    done = cli("verify", store.where)
    assert done.returncode == 2 and "schema version 1," in done.stderr
