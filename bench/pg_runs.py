"""Runs kept in a PostgreSQL ledger store: runs per second of 8 processes each writing 3-step
runs into one database, against the same runs kept in memory, and the commits and connections
the server counts per run.

A server of its own is started for the measure (Debian's `postgresql`: initdb and pg_ctl in a
scratch directory, reached over its Unix socket, `fsync=on` and the default
`synchronous_commit=on`, so that every commit waits for the disk). Each process runs a seq of
three steps that call an echo tool through a dispatcher and a checker, back to back, for a
fixed number of runs after a few warm-up runs; the figure is the runs of all processes over the
wall time from the first start to the last end. The commits per run are the server's
`xact_commit` for the database over the runs measured; the connections per run are the backends
the server started (its `log_connections` lines) over them.

Run (after tools/setup.sh): .venv/bin/python bench/pg_runs.py [RUNS_PER_PROCESS [PROCESSES]]
"""

import glob
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

RUNS = 200
PROCESSES = 8
NOBODY = 65534

WORKER = r"""
import sys, time
import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

url, runs = sys.argv[1], int(sys.argv[2])
echo = qm.ToolManifest("echo", "1.0.0", [], isolation="inproc")
registry = qm.Registry()
registry.add_tool(echo)
registry.add_reasoner("drafter", "1.0.0")
registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
b = qm.FlowBuilder("echoes")
nodes = [
    b.step(reasoner="drafter", tools=["echo"], check="lint", tokens=100,
           sources=["prompt" if i == 0 else "condensate"])
    for i in range(3)
]
flow = b.finish(b.seq(nodes))
ledger = None if url == "-" else url
with Dispatcher() as d:
    d.add_tool(echo, lambda text: f"echo({text})")
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    for i in range(3):
        assert qm.run_blocking(flow, registry, "warm", dispatcher=d, ledger=ledger)["succeeded"]
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.perf_counter()
    for i in range(runs):
        report = qm.run_blocking(flow, registry, f"x{i}", dispatcher=d, ledger=ledger)
        assert report["succeeded"], report["failure"]
    print(time.perf_counter() - start, flush=True)
"""


def start_server():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        sys.exit("no PostgreSQL server to measure against (Debian: postgresql)")
    bindir = pathlib.Path(found[-1]).parent
    home = pathlib.Path(tempfile.mkdtemp(prefix="qm-pg-bench-", dir="/var/tmp"))
    os.chmod(home, 0o755)
    as_user = []
    if os.geteuid() == 0:
        os.chown(home, NOBODY, NOBODY)
        as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(home)}

    def run(*args):
        return subprocess.run(
            [*as_user, *args], env=env, capture_output=True, text=True, check=False, cwd=home
        )

    made = run(str(bindir / "initdb"), "-D", str(home / "data"), "-U", "qm", "--auth=trust")
    if made.returncode != 0:
        sys.exit(f"initdb failed: {made.stderr}")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    options = (
        f"-k {home} -p {port} -c listen_addresses='' -c fsync=on -c log_connections=on "
        "-c max_connections=200"
    )
    started = run(
        str(bindir / "pg_ctl"), "-D", str(home / "data"), "-o", options, "-l",
        str(home / "log"), "-w", "start",
    )  # fmt: skip
    if started.returncode != 0:
        sys.exit(f"the server did not start: {started.stderr}")

    def stop():
        run(str(bindir / "pg_ctl"), "-D", str(home / "data"), "-m", "immediate", "stop")
        shutil.rmtree(home, ignore_errors=True)

    return home, port, stop


def psql(url, sql):
    done = subprocess.run(
        ["psql", "-X", "-At", "-d", url, "-c", sql], capture_output=True, text=True, check=True
    )
    return done.stdout.strip()


def measure(url, runs, processes):
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", WORKER, url, str(runs)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(processes)
    ]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    start = time.perf_counter()
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    for p in procs:
        p.stdout.readline()
        assert p.wait(timeout=600) == 0
    return runs * processes / (time.perf_counter() - start)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else RUNS
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else PROCESSES
    home, port, stop = start_server()
    try:
        base = f"postgresql:///postgres?host={home}&port={port}&user=qm"
        psql(base, "CREATE DATABASE runs")
        url = f"postgresql:///runs?host={home}&port={port}&user=qm"
        memory = measure("-", runs, processes)
        commits = "SELECT xact_commit FROM pg_stat_database WHERE datname = 'runs'"
        # Warm the schema, then count from a quiet start.
        measure(url, 1, 1)
        time.sleep(1)  # the statistics are sent at most once a second
        log = home / "log"
        connections = log.read_text().count("connection authorized")
        before = int(psql(url, commits))
        stored = measure(url, runs, processes)
        time.sleep(1.5)
        after = int(psql(url, commits))
        opened = log.read_text().count("connection authorized") - connections
        total = runs * processes
        # The warm-up runs (3 a process) and the two psql calls are counted too.
        counted = total + 3 * processes
        print(f"{processes} processes x {runs} 3-step runs")
        print(f"  in memory:  {memory:8.0f} runs/s")
        print(f"  PostgreSQL: {stored:8.0f} runs/s ({stored / memory:.3f} of memory)")
        print(f"  commits per run: {(after - before - 2) / counted:.2f}")
        print(f"  connections per run: {(opened - 2) / counted:.3f}")
    finally:
        stop()


if __name__ == "__main__":
    main()
