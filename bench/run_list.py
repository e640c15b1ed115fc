"""The run list of a big store, and a long run's page, through `ledger serve`.

- A SQLite store of RUNS runs: one-step runs of three flows (one of them failing), run back to
  back in this process through `run_blocking` with a dispatcher (a host tool and a served
  checker, whose evidence is signed), a handful of them abandoned
  (their end unwritten, their owner's lease lapsed), and one run of STEPS steps (a `seq` of
  STEPS such steps).
- `python -m quillmarsh ledger serve STORE` started in a process of its own; the times of
  `GET /api/runs` as a browser asks for it: the first page just after the server started, then
  ROUNDS more of each kind (the first page; filtered by flow, by outcome and by status; the
  deepest page by number; a page by cursor), and of `GET /api/runs/RUN` for the long run.
- With Chromium and playwright, the time from a page's navigation to the page drawn (the
  script's `data-ready`) for the list and for the long run's page, ROUNDS each.

Goals: the list's first page under 300 ms; the long run's page under 1 s. Medians are printed,
with the load (`uptime`) before and after.

Run (after tools/setup.sh): .venv/bin/python bench/run_list.py [RUNS [STEPS [ROUNDS]]]
"""

import json
import os
import pathlib
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

RUNS = 100_000
STEPS = 1000
ROUNDS = 5
SCRATCH = os.environ.get("QM_TEST_TMP", "/var/tmp")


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


def step(b, tool):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt"])


def flows():
    made = {}
    for name, tool in (("alpha", "shout"), ("beta", "shout"), ("broken", "failing")):
        b = qm.FlowBuilder(name)
        made[name] = b.finish(step(b, tool))
    b = qm.FlowBuilder("long")
    made["long"] = b.finish(b.seq([step(b, "shout") for _ in range(STEPS)]))
    return made


def fill(store, runs):
    """RUNS one-step runs and the long run; the long run's id."""
    made, reg = flows(), registry()
    names = ["alpha", "beta", "alpha", "broken"]
    began = time.perf_counter()
    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("shout", "1.0.0", [], isolation="inproc"), shout)
        d.add_tool(qm.ToolManifest("failing", "1.0.0", [], isolation="inproc"), failing)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))  # evidence signed, as served
        for i in range(runs):
            qm.run_blocking(made[names[i % 4]], reg, "hello", dispatcher=d, ledger=store)
            if i and i % 10_000 == 0:
                rate = i / (time.perf_counter() - began)
                print(f"  {i} runs kept, {rate:.0f} runs/s", flush=True)
        long_run = qm.run_blocking(made["long"], reg, "hello", dispatcher=d, ledger=store)["run"]
    print(f"store filled: {runs} runs in {time.perf_counter() - began:.0f} s", flush=True)
    # A few runs abandoned: their end removed, their owner elsewhere with its lease lapsed.
    with sqlite3.connect(store) as db:
        db.execute(
            "UPDATE runs SET ended_ms = NULL, outcome = NULL, failure_class = NULL, "
            "owner_host = 'gone-host', lease_ms = 0 WHERE rowid % 997 = 1 AND flow != 'long'"
        )
    db.close()
    return long_run


def timed_get(url):
    began = time.perf_counter()
    with urllib.request.urlopen(url, timeout=60) as answer:
        body = answer.read()
    return (time.perf_counter() - began) * 1000, json.loads(body)


def serve(store):
    server = subprocess.Popen(
        [sys.executable, "-m", "quillmarsh", "ledger", "serve", str(store), "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    line = server.stdout.readline()
    return server, line.rsplit(" at ", 1)[1].strip().rstrip("/")


def median_ms(times):
    return f"{statistics.median(times):.1f} ms (min {min(times):.1f}, max {max(times):.1f})"


def browser_times(url, long_run, rounds):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        chromium = None
    if chromium is None:
        print("browser: skipped (no chromium or no playwright)")
        return
    with sync_playwright() as driver:
        browser = driver.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        page = browser.new_page(viewport={"width": 1200, "height": 900})
        for name, path in (
            ("list, first page", "/"),
            (f"run of {STEPS} steps", f"/runs/{long_run}"),
        ):
            times, drawn = [], []
            for _ in range(rounds + 1):
                began = time.perf_counter()
                page.goto(url + path)
                page.wait_for_selector("body[data-ready=yes]", timeout=60_000)
                times.append((time.perf_counter() - began) * 1000)
                # The page's own clock: from the navigation's start to the script's mark, drawn.
                drawn.append(page.evaluate("performance.getEntriesByName('drawn')[0].startTime"))
            print(f"browser {name} (the page's clock, navigation to drawn): {median_ms(drawn[1:])}")
            print(f"browser {name} (playwright's wall time): {median_ms(times[1:])}")
        browser.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else RUNS
    global STEPS
    STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else STEPS
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else ROUNDS
    print(f"load before: {os.getloadavg()}")
    home = pathlib.Path(tempfile.mkdtemp(prefix="qm-run-list-", dir=SCRATCH))
    server = None
    try:
        store = home / "runs.db"
        long_run = fill(store, runs)
        server, url = serve(store)
        first, page = timed_get(url + "/api/runs")
        assert page["total"] == runs + 1 and len(page["runs"]) == min(50, runs + 1), page["total"]
        print(f"first page just after start: {first:.1f} ms")
        deepest = page["pages"]
        kinds = {
            "first page": "",
            "flow=beta": "?flow=beta",
            "outcome=failed": "?outcome=failed",
            "status=abandoned": "?status=abandoned",
            "status=finished": "?status=finished",
            f"page {deepest} (the last)": f"?page={deepest}",
        }
        if page["next"]:
            kinds["by cursor"] = "?" + urllib.parse.urlencode({"cursor": page["next"]})
        for name, query in kinds.items():
            times = [timed_get(url + "/api/runs" + query)[0] for _ in range(rounds)]
            print(f"GET /api/runs {name}: {median_ms(times)}")
        times = []
        for _ in range(rounds):
            took, detail = timed_get(url + f"/api/runs/{long_run}")
            times.append(took)
        assert len(detail["steps"]) == STEPS and detail["verify"]["verified"], detail["verify"]
        print(f"GET /api/runs/RUN, {STEPS} steps: {median_ms(times)}")
        browser_times(url, long_run, rounds)
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=30)
        shutil.rmtree(home, ignore_errors=True)
    print(f"load after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
