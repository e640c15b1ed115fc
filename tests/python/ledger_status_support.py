"""What the run status tests share: a host process whose run blocks in a tool until it is killed,
a bounded wait for a run's status, and the table of runs' rows written by hand (owner and lease)
with the status a reader must give each."""

import os
import pathlib
import re
import socket
import subprocess
import sys
import time

import quillmarsh

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs a two-step flow into the store argv[1]; its first tool call creates argv[2] and blocks.
BLOCKED_HOST = """
import sys, threading
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

store, ready = sys.argv[1], sys.argv[2]

def tool(text):
    open(ready, "w").close()
    threading.Event().wait()

with echo_dispatcher(tool) as d:
    qm.run_blocking(echo_flow(2), registry(), "blocked", dispatcher=d, ledger=store)
"""

# Generous: a status is expected within seconds; the bound only keeps a broken build from hanging.
BOUND = 60


def start_blocked_host(store, scratch, env=None):
    """A host process whose run is blocked in its first tool call, once it is."""
    scratch = pathlib.Path(scratch)
    script, ready = scratch / "blocked_host.py", scratch / "blocked.ready"
    script.write_text(BLOCKED_HOST.format(here=HERE))
    proc = subprocess.Popen(
        [sys.executable, str(script), str(store), str(ready)],
        stderr=subprocess.PIPE,
        env={**os.environ, **(env or {})},
    )
    deadline = time.monotonic() + BOUND
    while not ready.exists():
        assert proc.poll() is None, proc.stderr.read().decode()
        assert time.monotonic() < deadline, "the host's run never reached its tool"
        time.sleep(0.01)
    return proc


def the_run(store, input_="blocked"):
    [run] = [r for r in quillmarsh.Ledger(store).runs() if r["input"] == input_]
    return run


def wait_for_status(store, want, input_="blocked"):
    """The run once its status is `want` (waiting for the store and the run to be made); fails
    past BOUND seconds."""
    deadline = time.monotonic() + BOUND
    while True:
        try:
            run = the_run(store, input_)
        except (OSError, ValueError) as missing:  # not made yet, or the run not begun
            run = missing
        if isinstance(run, dict) and run["status"] == want:
            return run
        assert time.monotonic() < deadline, (want, run)
        time.sleep(0.05)


# The lease of the tests that watch leases being renewed and lapsing: short, yet many times a
# renewal round (a third of it), so that a loaded machine does not let it lapse by chance.
SHORT_LEASE = {"QUILLMARSH_LEDGER_LEASE": "2"}


def wait_for_renewal(store, run, input_="blocked"):
    """The run once its lease has been renewed past twice its length from `run`'s (a row read
    earlier): renewed several times over. Fails past BOUND seconds."""
    deadline = time.monotonic() + BOUND
    while True:
        now = the_run(store, input_)
        if now["lease_ms"] >= run["lease_ms"] + 4000:
            return now
        assert time.monotonic() < deadline, ("never renewed", run, now)
        time.sleep(0.05)


def cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "quillmarsh", *args], capture_output=True, text=True, check=False
    )


def process_start(pid):
    """A process's start in clock ticks after the boot, from /proc/PID/stat."""
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2 :].split()[19])


def dead_pid():
    """A pid no process has now (a child started and reaped)."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def zombie():
    """A child that has exited and is not reaped yet: its pid and start (keep the Popen alive and
    wait() it after use)."""
    child = subprocess.Popen(["true"])
    start = process_start(child.pid)
    deadline = time.monotonic() + BOUND
    while re.search(r"\) Z ", pathlib.Path(f"/proc/{child.pid}/stat").read_text()) is None:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return child, start


def owner_cases(me):
    """(case, host, pid, start, lease from now in ms, ended, status): runs' rows as a writer may
    leave them, given `me`, this process's owner as a run it began records it."""
    ticks, _, space = me["start"].partition("@")
    here = socket.gethostname()
    other_boot = "00000000-0000-0000-0000-000000000000/1"
    return [
        ("finished", "elsewhere", 1, "1@x/1", -60_000, True, "finished"),
        ("other_host_lease_running", "elsewhere", me["pid"], me["start"], 60_000, False,
         "unfinished"),
        ("other_host_lease_lapsed", "elsewhere", me["pid"], me["start"], -1_000, False,
         "abandoned"),
        ("owner_alive", here, me["pid"], me["start"], 60_000, False, "unfinished"),
        ("owner_alive_lease_lapsed", here, me["pid"], me["start"], -1_000, False, "abandoned"),
        ("owner_dead", here, dead_pid(), f"{ticks}@{space}", 60_000, False, "abandoned"),
        ("pid_reused", here, me["pid"], f"{int(ticks) + 1}@{space}", 60_000, False, "abandoned"),
        ("other_boot", here, dead_pid(), f"{ticks}@{other_boot}", 60_000, False, "unfinished"),
        ("start_unknown", here, dead_pid(), "", 60_000, False, "unfinished"),
    ]  # fmt: skip


OWNER_CASE_IDS = [
    "finished",
    "other_host_lease_running",
    "other_host_lease_lapsed",
    "owner_alive",
    "owner_alive_lease_lapsed",
    "owner_dead",
    "pid_reused",
    "other_boot",
    "start_unknown",
]
