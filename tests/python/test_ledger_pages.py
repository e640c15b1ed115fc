"""`Ledger.runs_page`: the run list a page at a time, on SQLite and on PostgreSQL: every page
newest first, filtered by flow, status and outcome, walked by cursor and by offset, with its
total; a run whose status is judged from its owner's lease; the refusals of what it cannot
read."""

import sqlite3
import subprocess
import sys

import pytest
from pg_support import Server, psql

from quillmarsh import Ledger
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def shout(text: str) -> str:
    return text.upper()


def failing(text: str) -> str:
    raise ValueError("no such city")


def registry():
    r = qm.Registry()
    for name in ("shout", "failing"):
        r.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation="inproc"))
    r.add_reasoner("drafter", "1.0.0")
    r.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return r


def flow(name, tool):
    b = qm.FlowBuilder(name)
    return b.finish(
        b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt"])
    )


# Twelve runs: three flows, one of which fails.
PLAN = ["alpha", "beta", "alpha", "broken", "alpha", "beta"] * 2


def fill(store):
    flows = {"alpha": flow("alpha", "shout"), "beta": flow("beta", "shout")}
    flows["broken"] = flow("broken", "failing")
    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("shout", "1.0.0", [], isolation="inproc"), shout)
        d.add_tool(qm.ToolManifest("failing", "1.0.0", [], isolation="inproc"), failing)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        for name in PLAN:
            qm.run_blocking(flows[name], registry(), "hello", dispatcher=d, ledger=store)


@pytest.fixture(scope="module")
def postgres():
    server = Server()
    yield server
    server.stop()


@pytest.fixture(scope="module", params=["sqlite", "postgres"])
def store(request, tmp_path_factory):
    """A store of PLAN's runs; the last one made abandoned (its end unwritten, its owner on
    another host, its lease lapsed)."""
    if request.param == "sqlite":
        where = str(tmp_path_factory.mktemp("pages") / "runs.db")
    else:
        where = request.getfixturevalue("postgres").database()
    fill(where)
    last = max(Ledger(where).runs(), key=lambda r: (r["started_ms"], r["run"]))["run"]
    abandon = (
        "UPDATE runs SET ended_ms = NULL, outcome = NULL, failure_class = NULL, "
        f"owner_host = 'gone-host', lease_ms = 0 WHERE run = '{last}'"
    )
    if request.param == "sqlite":
        with sqlite3.connect(where) as db:
            db.execute(abandon)
        db.close()
    else:
        psql(where, abandon)
    return where


def newest_first(runs):
    return [r["run"] for r in sorted(runs, key=lambda r: (r["started_ms"], r["run"]), reverse=True)]


def walk(ledger, by_cursor, **filters):
    """Every run the filters list, five at a time; the totals each page gave."""
    listed, totals, cursor, offset = [], set(), None, 0
    while True:
        page = ledger.runs_page(
            limit=5, cursor=cursor, offset=0 if by_cursor else offset, **filters
        )
        assert len(page["runs"]) <= 5
        listed += [r["run"] for r in page["runs"]]
        totals.add(page["total"])
        if page["next"] is None:
            return listed, totals
        cursor, offset = (page["next"] if by_cursor else None), offset + 5


FILTERS = [
    {},
    {"flow": "alpha"},
    {"outcome": "failed"},
    {"flow": "beta", "outcome": "succeeded"},
    {"status": "finished"},
    {"status": "abandoned"},
    {"status": "unfinished"},
    {"status": "waiting"},
    {"flow": "alpha", "status": "finished", "outcome": "succeeded"},
]


@pytest.mark.parametrize(
    "filters", FILTERS, ids=lambda f: ",".join(f"{k}={v}" for k, v in f.items()) or "all"
)
def test_every_page_holds_the_matching_runs_newest_first(store, filters):
    ledger = Ledger(store)
    everything = ledger.runs()
    want = newest_first(
        r for r in everything if all(r[key] == value for key, value in filters.items())
    )
    for by_cursor in (True, False):
        assert walk(ledger, by_cursor, **filters) == (want, {len(want)})


def test_a_page_holds_what_runs_gives_and_verifies_on_request(store):
    ledger = Ledger(store)
    by_run = {r["run"]: r for r in ledger.runs()}
    page = ledger.runs_page(limit=3)
    assert len(page["runs"]) == 3 and page["total"] == len(PLAN)
    for row in page["runs"]:
        assert "verified" not in row
        assert row == {
            k: v
            for k, v in by_run[row["run"]].items()
            if k not in ("verified", "faults", "unproved")
        }
    checked = ledger.runs_page(limit=3, verify=True)["runs"]
    assert [r["verified"] for r in checked] == [by_run[r["run"]]["verified"] for r in checked]
    assert qm._ledger_page(store, flows=True, limit=1)["flows"] == ["alpha", "beta", "broken"]
    abandoned = ledger.runs_page(status="abandoned")["runs"]
    assert [r["status"] for r in abandoned] == ["abandoned"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"status": "lost"}, "`status` must be one of"),
        ({"cursor": "yesterday"}, "`cursor` must be a page's `next`"),
        ({"cursor": "12.run:x;DROP TABLE runs"}, None),
        ({"limit": 0}, "`limit` must be from 1 to 1000"),
        ({"limit": 1001}, "`limit` must be from 1 to 1000"),
        ({"offset": -1}, "offset must be a whole number"),
    ],
)
def test_what_a_page_refuses(store, arguments, message):
    ledger = Ledger(store)
    if message is None:  # a cursor is a value, never a part of the query
        assert ledger.runs_page(**arguments)["runs"] == []
        assert len(ledger.runs()) == len(PLAN)
        return
    with pytest.raises(ValueError, match=message):
        ledger.runs_page(**arguments)


def test_entries_read_plain_are_what_json_is_made_of(store):
    """The engine's own hex form of a decoded entry equals the Python conversion it replaced."""
    from quillmarsh._ledger import _plain

    ledger = Ledger(store)
    for row in ledger.runs_page(limit=4)["runs"]:
        raw, _ = qm._ledger_entries(store, row["run"])
        plain, _ = qm._ledger_entries(store, row["run"], plain=True)
        assert [e["entry"] for e in plain] == [_plain(e["entry"]) for e in raw]
        assert any(isinstance(e["entry"], dict) for e in plain)


INDEXES = {"runs_by_start", "runs_by_flow", "runs_by_outcome", "runs_open"}


def test_a_postgresql_store_made_before_the_indexes_gains_them(postgres):
    """A store of an earlier engine has none of the run list's indexes; the first process of
    this engine to open it makes them, and its runs read as before."""
    url = postgres.database()
    fill(url)
    indexes = "SELECT indexname FROM pg_indexes WHERE tablename = 'runs'"
    assert INDEXES <= {name for [name] in psql(url, indexes)}
    for name in INDEXES:
        psql(url, f"DROP INDEX {name}")
    assert not INDEXES & {name for [name] in psql(url, indexes)}
    count = "import sys, quillmarsh; print(quillmarsh.Ledger(sys.argv[1]).runs_page()['total'])"

    def count_in_a_new_process(where):
        opened = subprocess.run(
            [sys.executable, "-c", count, where],
            capture_output=True,
            text=True,
            timeout=120,
            check=False,
        )
        assert opened.returncode == 0, opened.stderr
        return int(opened.stdout)

    # A role that may read the store but not make anything in it reads it without the indexes.
    reader = "reader_" + url.split("/")[3].split("?")[0]
    psql(url, f"CREATE ROLE {reader} LOGIN")
    psql(url, f"GRANT SELECT ON ALL TABLES IN SCHEMA public TO {reader}")
    psql(url, f"REVOKE CREATE ON SCHEMA public FROM PUBLIC, {reader}")
    assert count_in_a_new_process(url.replace("user=qm", f"user={reader}")) == len(PLAN)
    assert not INDEXES & {name for [name] in psql(url, indexes)}
    # Its owner's engine makes them.
    assert count_in_a_new_process(url) == len(PLAN)
    assert INDEXES <= {name for [name] in psql(url, indexes)}


def test_a_runs_page_is_read_and_verified_in_one_read(store):
    """The run page's single read gives the row, the entries and the verdict of one state of the
    run, on either store; a run the store does not hold gives none."""
    from quillmarsh._serve import run_detail

    ledger = Ledger(store)
    [newest] = ledger.runs_page(status="finished", limit=1)["runs"]
    entries, _outputs, row, verdict = qm._ledger_entries(
        store, newest["run"], plain=True, verify=True
    )
    assert row["run"] == newest["run"] and verdict["verified"] and verdict["faults"] == []
    assert (
        verdict["fingerprint"]
        == qm._ledger_verify(store, run=newest["run"], fingerprint=True)[0]["fingerprint"]
    )
    assert len(entries) == len(ledger.records(newest["run"]))
    detail = run_detail(store, newest["run"])
    assert detail["run"]["verification"] == "verified" and detail["steps"]
    assert qm._ledger_entries(store, "run:0000000000000000000000NONE", verify=True)[2:] == (
        None,
        None,
    )
    assert run_detail(store, "run:0000000000000000000000NONE") is None
