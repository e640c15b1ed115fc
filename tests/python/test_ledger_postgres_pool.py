"""How runs use a PostgreSQL store's server, against real servers (pg_support): the connections a
process keeps and replaces, what is durable before each call a run makes, a stalled server
(SIGSTOP) under a time budget and under Ctrl-C, a forked child writing the same store, and a
server with no free connection."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest
from ledger_support import echo_dispatcher, echo_flow, registry
from pg_support import Server, psql

import quillmarsh
from quillmarsh import _quillmarsh as qm

HERE = os.path.dirname(os.path.abspath(__file__))
# The longest any child of these tests may take; a hang fails the test instead of holding it.
CHILD_TIMEOUT = 120


@pytest.fixture(scope="module")
def server():
    started = Server()
    yield started
    started.stop()


@pytest.fixture
def database(server):
    return server.database()


def run_echo(url, steps=3, text="hello"):
    with echo_dispatcher() as d:
        report = qm.run_blocking(echo_flow(steps), registry(), text, dispatcher=d, ledger=url)
    assert report["succeeded"], report["failure"]
    return report


def all_verified(url, count):
    results = quillmarsh.verify_ledger(url)
    assert len(results) == count
    assert all(r["verified"] and r["finished"] for r in results), results


def child(script, *args, env=None):
    """A Python child running `script` (with this folder importable), its pipes open."""
    return subprocess.Popen(
        [sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r})\n" + script, *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, **(env or {})},
    )


def test_a_process_keeps_one_connection_across_runs(server, database):
    before = server.connections_made()
    reports = [run_echo(database, text=f"run {i}") for i in range(5)]
    assert server.connections_made() - before == 1
    all_verified(database, 5)
    assert {r["run"] for r in quillmarsh.Ledger(database).runs()} == {r["run"] for r in reports}


def test_a_lost_connection_is_replaced(server, database):
    run_echo(database)
    ended = psql(
        server.url(),
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        f"WHERE datname = '{database.split('/')[3].split('?')[0]}'",
    )
    assert ended == [["t"]]
    run_echo(database)
    all_verified(database, 2)


@pytest.mark.parametrize("served", [False, True], ids=["own_proposals", "served_reasoner"])
def test_what_a_run_wrote_is_durable_before_each_call_that_acts_outside(database, served):
    # What another connection sees of the run when each call begins: the moves before it, all
    # of them committed.
    seen = []

    def moves():
        rows = psql(database, "SELECT detail FROM entries WHERE kind = 'record' ORDER BY pos")
        return [json.loads(detail)["to"] for [detail] in rows]

    def reasoner(request):
        seen.append(("reasoner", moves()))
        return [quillmarsh.ToolCall("echo", {"text": "hi"})]

    def tool(text):
        seen.append(("tool", moves()))
        return f"echo({text})"

    def checker(judged):
        seen.append(("checker", moves()))
        return True

    with echo_dispatcher(tool) as d:
        d.add_checker(qm.Checker("lint", 1, checker))
        if served:
            d.add_reasoner("drafter", reasoner)
        report = qm.run_blocking(echo_flow(2), registry(), "hi", dispatcher=d, ledger=database)
    assert report["succeeded"], report["failure"]
    step = [("tool", "executing"), ("checker", "condensed")]
    if served:
        step.insert(0, ("reasoner", "admitted"))
    assert [(call, shown[-1]) for call, shown in seen] == step * 2
    # Each call saw every move of the steps before it.
    second = seen[len(step)][1]
    assert second.count("committed") == 1 and second.count("checked") == 1
    all_verified(database, 1)


STALLED = """
import json, os, signal, sys, time
from ledger_support import ECHO, echo_dispatcher
from pg_support import signal_cluster
from quillmarsh import _quillmarsh as qm

def registry():
    # Priced, as a flow with a budget asks.
    registry = qm.Registry()
    registry.add_tool(ECHO)
    registry.add_reasoner("drafter", usd_per_million_in="3", usd_per_million_out="15",
                          as_of=(2025, 1, 1), max_output=4096)
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry

url, when, home = sys.argv[1], sys.argv[2], sys.argv[3]
interrupted_at = []

def on_interrupt(signum, frame):
    interrupted_at.append(time.monotonic())
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_interrupt)

def stall(text):
    if when == "during":
        signal_cluster(home, signal.SIGSTOP)
        print("stalled", flush=True)
    return text

def flow(seconds=None):
    b = qm.FlowBuilder("slow", seconds=seconds)
    nodes = [
        b.step(reasoner="drafter", tools=["echo"], check="lint", tokens=100,
               sources=["prompt" if i == 0 else "condensate"])
        for i in range(3)
    ]
    return b.finish(b.seq(nodes))

with echo_dispatcher(stall) as d:
    when, first = "", when
    assert qm.run_blocking(flow(), registry(), "warm", dispatcher=d, ledger=url)["succeeded"]
    when = first
    print("warm", flush=True)
    seconds = int(sys.stdin.readline())
    started = time.monotonic()
    try:
        report = qm.run_blocking(flow(seconds or None), registry(), "x", dispatcher=d, ledger=url)
        ended = {"succeeded": report["succeeded"], "failure": report["failure"]}
    except KeyboardInterrupt:
        ended = {"interrupted": time.monotonic() - interrupted_at[0]}
    except RuntimeError as e:
        ended = {"succeeded": False, "failure": str(e)}
    ended["elapsed"] = time.monotonic() - started
    print(json.dumps(ended), flush=True)
    sys.stdin.readline()  # the server is resumed
    when = ""
    report = qm.run_blocking(flow(), registry(), "after", dispatcher=d, ledger=url)
    print(json.dumps({"after": report["succeeded"], "failure": report["failure"]}), flush=True)
"""

STALLS = [
    # when the server stalls, how the run is ended: its time budget (seconds) or Ctrl-C (0)
    ("before", 3),
    ("during", 3),
    ("before", 0),
    ("during", 0),
]


@pytest.mark.parametrize("when, seconds", STALLS, ids=[f"{w}-{s or 'ctrl_c'}" for w, s in STALLS])
def test_a_stalled_server_ends_the_run_by_its_budget_or_ctrl_c(when, seconds):
    stalled = Server()
    try:
        url = stalled.database()
        proc = child(STALLED, url, when, str(stalled.home))
        timer = subprocess.Popen(["sleep", str(CHILD_TIMEOUT)])
        try:
            assert proc.stdout.readline().strip() == "warm", proc.stderr.read()
            if when == "before":
                stalled.stall()
            proc.stdin.write(f"{seconds}\n")
            proc.stdin.flush()
            if when == "during":
                assert proc.stdout.readline().strip() == "stalled"
            if not seconds:
                # A wait on the stalled server is under way (the barrier or the open's read).
                subprocess.run(["sleep", "0.5"], check=True)
                proc.send_signal(signal.SIGINT)
            ended = json.loads(proc.stdout.readline())
            if not seconds:
                # Longer than the run may take to wind down once cancelled: what it could not
                # write meanwhile is never written later.
                subprocess.run(["sleep", "2"], check=True)
            stalled.resume()
            proc.stdin.write("resumed\n")
            proc.stdin.flush()
            after = json.loads(proc.stdout.readline())
            assert proc.wait(timeout=CHILD_TIMEOUT) == 0, proc.stderr.read()
        finally:
            stalled.resume()
            timer.kill()
            proc.kill()
        if seconds:
            # Ended by its budget (a margin for the grace given to its end's write), naming
            # the store.
            assert not ended["succeeded"] and ended["elapsed"] < seconds + 3, ended
            assert "PostgreSQL ledger store" in ended["failure"] or (
                "ledger store postgresql://" in ended["failure"]
            ), ended
        else:
            assert ended["interrupted"] < 2, ended
        # The store works again once the server does, and holds no broken run: the stalled
        # run is missing (stalled before it began) or unfinished, what it kept proved.
        assert after["after"], after
        results = quillmarsh.verify_ledger(url)
        assert all(r["verified"] for r in results), results
        assert len(results) == (2 if when == "before" else 3)
        assert sum(r["finished"] for r in results) == 2
    finally:
        stalled.stop()


FORKED = """
import os, sys
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

url = sys.argv[1]

def runs(name, count):
    with echo_dispatcher() as d:
        for i in range(count):
            report = qm.run_blocking(echo_flow(2), registry(), f"{name}-{i}", dispatcher=d,
                                     ledger=url)
            assert report["succeeded"], report["failure"]
            # One write a line: the parent's and the child's lines never run together.
            os.write(1, (report["run"] + "\\n").encode())

runs("parent", 1)  # the parent keeps a connection from here on
pid = os.fork()
if pid == 0:
    try:
        runs("child", 8)
    except BaseException as e:
        print("child failed:", e, file=sys.stderr, flush=True)
        os._exit(1)
    os._exit(0)
runs("parent", 8)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_writes_the_same_store_beside_its_parent(database):
    proc = child(FORKED, database)
    out, err = proc.communicate(timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, err
    written = out.split()
    assert len(written) == 17
    all_verified(database, 17)


QUEUED = """
import sys
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

url = sys.argv[1]
try:
    with echo_dispatcher() as d:
        for i in range(3):
            report = qm.run_blocking(echo_flow(2), registry(), f"{i}", dispatcher=d, ledger=url)
            assert report["succeeded"], report["failure"]
except RuntimeError as e:
    print(e)
    sys.exit(3)
"""


@pytest.fixture
def full_server():
    # Three connections in all, none kept for superusers (which the tests' user is); a server
    # of each test's own, as this process keeps the connections it made.
    started = Server("max_connections=3", "superuser_reserved_connections=0")
    yield started
    started.stop()


def hold_every_connection(server, url):
    """Three sessions that take the server's every connection (nothing else connects until
    all three are in)."""
    before = server.connections_made()
    holders = [
        subprocess.Popen(
            ["psql", "-X", "-d", url, "-c", "SELECT pg_sleep(60)"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        for _ in range(3)
    ]
    for _ in range(300):
        if server.connections_made() >= before + 3:
            break
        subprocess.run(["sleep", "0.1"], check=True)
    assert all(holder.poll() is None for holder in holders)
    return holders


def let_go(holders):
    for holder in holders:
        holder.kill()
        holder.wait()


def test_a_full_server_queues_runs(full_server):
    url = full_server.database()
    holders = hold_every_connection(full_server, url)
    refused = full_server.log.read_text().count("too many clients")
    # Six processes, one connection each, started while the server is full: they wait, and
    # then take the three connections in turn.
    env = {"QUILLMARSH_LEDGER_PG_CONNECTIONS": "1", "QUILLMARSH_LEDGER_BUSY_TIMEOUT": "100"}
    try:
        procs = [child(QUEUED, url, env=env) for _ in range(6)]
        for _ in range(200):  # until each was refused at least once
            if full_server.log.read_text().count("too many clients") >= refused + 6:
                break
            subprocess.run(["sleep", "0.1"], check=True)
    finally:
        let_go(holders)
    for proc in procs:
        out, err = proc.communicate(timeout=CHILD_TIMEOUT)
        assert proc.returncode == 0, out + err
    all_verified(url, 18)


def test_a_server_full_past_the_bound_refuses_the_run_clearly(full_server):
    url = full_server.database()
    holders = hold_every_connection(full_server, url)
    try:
        proc = child(QUEUED, url, env={"QUILLMARSH_LEDGER_BUSY_TIMEOUT": "1"})
        out, err = proc.communicate(timeout=CHILD_TIMEOUT)
    finally:
        let_go(holders)
    assert proc.returncode == 3, out + err
    assert "could not reach the PostgreSQL ledger store" in out
    assert "had no free connection within 1 s" in out and "too many clients" in out


def test_the_settings_are_checked(database):
    script = textwrap.dedent("""
        import sys
        from ledger_support import echo_dispatcher, echo_flow, registry
        from quillmarsh import _quillmarsh as qm
        try:
            with echo_dispatcher() as d:
                qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=sys.argv[1])
        except RuntimeError as e:
            print(e)
    """)
    for variable, value in [
        ("QUILLMARSH_LEDGER_PG_TIMEOUT", "soon"),
        ("QUILLMARSH_LEDGER_PG_TIMEOUT", "0"),
        ("QUILLMARSH_LEDGER_BUSY_TIMEOUT", "-1"),
        ("QUILLMARSH_LEDGER_PG_CONNECTIONS", "0"),
    ]:
        proc = child(script, database, env={variable: value})
        out, _err = proc.communicate(timeout=CHILD_TIMEOUT)
        assert f"{variable} is `{value}`" in out
