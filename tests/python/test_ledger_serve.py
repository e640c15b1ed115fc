"""`ledger serve`: the read-only web page over a ledger store, through HTTP and in headless
Chromium: the list of runs, a run's page with its graph, timeline and steps, a tampered run's
fault placed on its record, hostile text shown as text, no request leaving the server's origin,
and the refusals (a store it cannot read, a remote address without the flag, another Host, any
method that could write)."""

import http.client
import json
import shutil
import sqlite3
import subprocess
import sys
import threading
import urllib.parse
import urllib.request

import pytest
from run_support import skip_or_fail_in_ci

from quillmarsh import _quillmarsh as qm
from quillmarsh import _serve as serve
from quillmarsh._serve import make_server
from quillmarsh.dispatch import Dispatcher

HOSTILE = '<script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2">'


def shout(text: str) -> str:
    return text.upper()


def echo_hostile(text: str) -> str:
    return HOSTILE


def failing(text: str) -> str:
    raise ValueError("no such city")


def items(text: str) -> list[str]:
    return ["a", "b", "c"]


TOOLS = {"shout": shout, "hostile": echo_hostile, "failing": failing, "items": items}


def registry():
    r = qm.Registry()
    for name in TOOLS:
        r.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation="inproc"))
    r.add_reasoner("drafter", "1.0.0")
    r.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return r


def step(b, tool, sources=("prompt",)):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=list(sources))


def flows():
    b = qm.FlowBuilder("two_steps")
    plain = b.finish(b.seq([step(b, "shout"), step(b, "shout", ["condensate"])]))
    b = qm.FlowBuilder("hostile")
    hostile = b.finish(step(b, "hostile"))
    b = qm.FlowBuilder("failing")
    failed = b.finish(b.seq([step(b, "shout"), step(b, "failing", ["condensate"])]))
    b = qm.FlowBuilder("fan_out")
    listed = step(b, "items")
    worker = step(b, "shout", ["condensate"])
    fanned = b.finish(b.map_dyn(producer=listed, worker=worker, max_fanout=4))
    return {"plain": plain, "hostile": hostile, "failed": failed, "fanned": fanned}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A store holding a run of each flow (a tampered copy of the plain one among them); the
    run ids by name."""
    path = tmp_path_factory.mktemp("serve") / "runs.db"
    runs = {}
    with Dispatcher() as d:
        for name, fn in TOOLS.items():
            d.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation="inproc"), fn)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        for name, flow in list(flows().items()) + [("tampered", flows()["plain"])]:
            runs[name] = qm.run_blocking(flow, registry(), "hello", dispatcher=d, ledger=path)[
                "run"
            ]
    # An insider rewrites a record's stored bytes: the digest no longer matches them.
    db = sqlite3.connect(path)
    [(pos,)] = db.execute(
        "SELECT pos FROM entries WHERE run = ? AND kind = 'record' ORDER BY pos LIMIT 1 OFFSET 2",
        (runs["tampered"],),
    ).fetchall()
    db.execute(
        "UPDATE entries SET bytes = CAST(bytes || X'00' AS BLOB) WHERE run = ? AND pos = ?",
        (runs["tampered"], pos),
    )
    db.commit()
    db.close()
    runs["tampered_pos"] = pos
    return path, runs


@pytest.fixture(scope="module")
def server(store):
    path, _ = store
    served = make_server(path, "127.0.0.1", 0)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{served.server_address[1]}", served
    served.shutdown()
    served.runs.stop()
    served.server_close()


def get(url, path, **headers):
    with urllib.request.urlopen(urllib.request.Request(url + path, headers=headers)) as answer:
        return answer.status, dict(answer.headers), answer.read()


def test_the_api_lists_runs_newest_first_and_filters_them(server, store):
    url, _ = server
    _, runs = store
    status, headers, body = get(url, "/api/runs")
    assert status == 200 and headers["Content-Type"].startswith("application/json")
    listed = json.loads(body)
    assert [r["run"] for r in listed["runs"]] == [
        runs[n] for n in ("tampered", "fanned", "failed", "hostile", "plain")
    ]
    assert listed["total"] == 5 and listed["pages"] == 1
    by_run = {r["run"]: r for r in listed["runs"]}
    assert by_run[runs["failed"]]["outcome"] == "failed"
    assert by_run[runs["plain"]]["status"] == "finished"
    failed = json.loads(get(url, "/api/runs?outcome=failed")[2])
    assert [r["run"] for r in failed["runs"]] == [runs["failed"]]
    fanned = json.loads(get(url, "/api/runs?flow=fan_out")[2])
    assert [r["run"] for r in fanned["runs"]] == [runs["fanned"]]


def test_the_api_shows_a_run_and_places_its_fault(server, store):
    url, _ = server
    _, runs = store
    plain = json.loads(get(url, f"/api/runs/{runs['plain']}")[2])
    assert plain["verify"]["verified"] and plain["run"]["verification"] == "verified"
    assert [s["outcome"] for s in plain["steps"]] == ["committed", "committed"]
    assert {n["kind"] for n in plain["nodes"]} == {"step", "seq"}
    [seq] = [n for n in plain["nodes"] if n["kind"] == "seq"]
    assert len(seq["children"]) == 2
    assert plain["steps"][1]["output"] == "HELLO"
    tampered = json.loads(get(url, f"/api/runs/{runs['tampered']}")[2])
    assert not tampered["verify"]["verified"]
    assert runs["tampered_pos"] in [f["pos"] for f in tampered["verify"]["faults"]]
    status = http.client.HTTPConnection(url.removeprefix("http://"))
    status.request("GET", "/api/runs/run:0000000000000000000000NONE")
    assert status.getresponse().status == 404


def test_the_api_pages_by_number_and_by_cursor(server, store, monkeypatch):
    url, _ = server
    _, runs = store
    monkeypatch.setattr(serve, "PAGE_SIZE", 2)
    newest = [runs[n] for n in ("tampered", "fanned", "failed", "hostile", "plain")]
    by_number = []
    for number in (1, 2, 3):
        page = json.loads(get(url, f"/api/runs?page={number}")[2])
        assert (page["page"], page["pages"], page["total"]) == (number, 3, 5)
        assert (page["next"] is None) == (number == 3)
        by_number += [r["run"] for r in page["runs"]]
    assert by_number == newest
    by_cursor, query = [], ""
    while True:
        page = json.loads(get(url, f"/api/runs{query}")[2])
        assert page["total"] == 5 and len(page["runs"]) <= 2
        by_cursor += [r["run"] for r in page["runs"]]
        if page["next"] is None:
            break
        query = "?" + urllib.parse.urlencode({"cursor": page["next"]})
    assert by_cursor == newest
    # The filters hold on every page, and page past the last is empty.
    shouted = json.loads(get(url, "/api/runs?flow=two_steps&status=finished&page=1")[2])
    assert [r["run"] for r in shouted["runs"]] == [runs["tampered"], runs["plain"]]
    assert json.loads(get(url, "/api/runs?page=9")[2])["runs"] == []
    assert json.loads(get(url, "/api/runs?status=waiting")[2])["total"] == 0


@pytest.mark.parametrize(
    "method, path, headers, code",
    [
        ("POST", "/api/runs", {}, 405),
        ("PUT", "/runs/x", {}, 405),
        ("DELETE", "/api/runs", {}, 405),
        ("GET", "/api/runs", {"Host": "attacker.example"}, 421),
        ("GET", "/api/runs?status=gone", {}, 400),
        ("GET", "/api/runs?page=0", {}, 400),
        ("GET", "/api/runs?page=99999999999999999999999", {}, 400),
        ("GET", "/api/runs?page=%D9%A3", {}, 400),
        ("GET", "/api/runs?cursor=yesterday", {}, 400),
        ("GET", "/api/runs?page=1&cursor=1.run:x", {}, 400),
        ("GET", "/static/../_serve.py", {}, 404),
        ("GET", "/elsewhere", {}, 404),
    ],
)
def test_what_the_server_refuses(server, store, method, path, headers, code):
    url, _ = server
    path_db, _ = store
    before = path_db.stat().st_mtime_ns, path_db.stat().st_size
    connection = http.client.HTTPConnection(url.removeprefix("http://"))
    connection.request(method, path, headers=headers)
    assert connection.getresponse().status == code
    assert (path_db.stat().st_mtime_ns, path_db.stat().st_size) == before


def test_every_answer_forbids_other_origins(server):
    url, _ = server
    for path in ("/", "/api/runs", "/static/app.js"):
        _, headers, _ = get(url, path)
        policy = headers["Content-Security-Policy"]
        assert "default-src 'none'" in policy and "script-src 'self'" in policy
        assert headers["X-Content-Type-Options"] == "nosniff"


def serve_command(*args):
    return subprocess.run(
        [sys.executable, "-m", "quillmarsh", "ledger", "serve", *args],
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_a_store_it_cannot_read_and_a_remote_address_are_refused(tmp_path, store):
    path, _ = store
    missing = serve_command(str(tmp_path / "none" / "runs.db"), "--port", "0")
    assert missing.returncode == 2
    assert "cannot serve" in missing.stderr
    remote = serve_command(str(path), "--host", "0.0.0.0", "--port", "0")
    assert remote.returncode == 64
    assert "is not a loopback address" in remote.stderr and "--allow-remote" in remote.stderr


# ---- in a real browser ----


def chromium():
    found = shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        skip_or_fail_in_ci("no Chromium to drive the page in (Debian: chromium)")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        skip_or_fail_in_ci("no playwright to drive Chromium with (pip install playwright)")
    return found, sync_playwright


@pytest.fixture(scope="module")
def browser():
    executable, sync_playwright = chromium()
    with sync_playwright() as driver:
        launched = driver.chromium.launch(executable_path=executable, args=["--no-sandbox"])
        yield launched
        launched.close()


def open_page(browser, address, outside):
    page = browser.new_page(viewport={"width": 1200, "height": 900})
    page.on("request", lambda r: None if r.url.startswith(address) else outside.append(r.url))
    return page


def test_the_list_and_a_run_render_in_a_browser(browser, server, store, tmp_path):
    url, _ = server
    _, runs = store
    outside = []
    page = open_page(browser, url, outside)
    page.goto(url + "/")
    page.wait_for_selector("body[data-ready=yes]")
    rows = page.locator("table.runs tbody tr")
    assert rows.count() == 5
    assert page.locator(f"tr[data-run='{runs['tampered']}'] .badge").inner_text() == "fault"
    page.click(f"a[href='/runs/{runs['plain'].replace(':', '%3A')}']")
    page.wait_for_selector("body[data-ready=yes]")
    assert page.locator("svg.graph g.node").count() == 3
    assert page.locator("svg.graph g.node.ok").count() == 3
    assert page.locator("svg.timeline rect.bar").count() == 2
    assert page.locator("section.step").count() == 2
    # The picture holds the graph and the timeline, not an empty page.
    shot = tmp_path / "run.png"
    page.locator("svg.graph").screenshot(path=str(shot))
    assert shot.stat().st_size > 2000
    assert outside == []


def test_a_failed_and_a_tampered_run_show_where(browser, server, store):
    url, _ = server
    _, runs = store
    page = open_page(browser, url, [])
    page.goto(f"{url}/runs/{runs['failed']}")
    page.wait_for_selector("body[data-ready=yes]")
    assert page.locator("svg.graph g.node.bad").count() >= 1
    assert "no such city" in page.locator("main").inner_text()
    page.goto(f"{url}/runs/{runs['tampered']}")
    page.wait_for_selector("body[data-ready=yes]")
    marked = page.locator(f"#entry-{runs['tampered_pos']}")
    assert "fault" in (marked.get_attribute("class") or "")
    assert "FAULT" in marked.inner_text()
    assert page.locator("section.verify.fault").count() == 1


def test_hostile_text_is_shown_as_text(browser, server, store):
    url, _ = server
    _, runs = store
    outside = []
    page = open_page(browser, url, outside)
    page.goto(f"{url}/runs/{runs['hostile']}")
    page.wait_for_selector("body[data-ready=yes]")
    assert page.evaluate("window.__pwned") is None
    assert HOSTILE in page.locator("section.step pre.output").inner_text()
    assert page.locator("main img").count() == 0 and page.locator("main script").count() == 0
    assert outside == []


def badges(url):
    return {r["run"]: r["verification"] for r in json.loads(get(url, "/api/runs")[2])["runs"]}


def wait_for_badges(url, want):
    """The list's badges once they are `want` (the verifier works in the background); the last
    ones read when they never are."""
    for _ in range(600):
        found = badges(url)
        if found == want:
            return found
        threading.Event().wait(0.05)
    return found


@pytest.mark.parametrize(
    "tamper",
    [
        "UPDATE entries SET bytes = CAST(bytes || X'00' AS BLOB) WHERE run = ? AND pos = 1",
        "UPDATE runs SET outcome = 'failed' WHERE run = ?",
        "UPDATE condensates SET text = text || '!' WHERE run = ?",
    ],
    ids=["entry", "row", "output"],
)
def test_a_run_changed_after_it_was_verified_is_never_shown_verified(tmp_path, tamper):
    path = tmp_path / "runs.db"
    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("shout", "1.0.0", [], isolation="inproc"), shout)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        kept, changed = (
            qm.run_blocking(flows()["plain"], registry(), "hello", dispatcher=d, ledger=path)["run"]
            for _ in range(2)
        )
    served = make_server(path, "127.0.0.1", 0)
    threading.Thread(target=served.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{served.server_address[1]}"
    try:
        both = {kept: "verified", changed: "verified"}
        assert wait_for_badges(url, both) == both
        with sqlite3.connect(path) as db:
            assert db.execute(tamper, (changed,)).rowcount >= 1
        db.close()
        # At once, before the verifier has looked again: the changed run's verdict is not shown.
        assert badges(url) in ({kept: "verified", changed: v} for v in ("unchecked", "fault"))
        want = {kept: "verified", changed: "fault"}
        assert wait_for_badges(url, want) == want
        detail = json.loads(get(url, f"/api/runs/{changed}")[2])
        assert detail["run"]["verification"] == "fault" and not detail["verify"]["verified"]
    finally:
        served.shutdown()
        served.runs.stop()
        served.server_close()


@pytest.mark.parametrize("path", ["/", "/?flow=two_steps&status=finished", "/runs/{plain}"])
def test_the_page_asks_for_its_data_once(browser, server, store, path):
    """The page's preload starts the data's request before the script loads, and the script takes
    that answer: the server is asked once."""
    url, _ = server
    _, runs = store
    page = open_page(browser, url, [])
    asked = []
    page.on("request", lambda r: asked.append(r.url) if "/api/" in r.url else None)
    page.goto(url + path.format(plain=runs["plain"]))
    page.wait_for_selector("body[data-ready=yes]")
    page.evaluate("() => new Promise(r => setTimeout(r, 200))")
    assert len(asked) == 1, asked
    started_by = page.evaluate(
        "performance.getEntriesByType('resource').filter(e => e.name.includes('/api/'))"
        ".map(e => e.initiatorType)"
    )
    assert started_by == ["link"]
    page.close()
