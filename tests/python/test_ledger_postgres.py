"""Runs kept in a PostgreSQL ledger store, against a real server this module starts (Debian's
`postgresql`: initdb and pg_ctl as an unprivileged user in a directory of its own, reached over
its Unix socket): the tamper table, made with psql, and four processes writing at once."""

import glob
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import cbor2
import pytest
from ledger_status_support import (
    OWNER_CASE_IDS,
    SHORT_LEASE,
    cli,
    owner_cases,
    start_blocked_host,
    the_run,
    wait_for_renewal,
    wait_for_status,
)
from ledger_support import (
    blake3,
    echo_dispatcher,
    echo_flow,
    evidence_payload,
    nacl_signing,
    registry,
)
from run_support import skip_or_fail_in_ci

import quillmarsh
from quillmarsh import _quillmarsh as qm

NOBODY = 65534
SCRATCH = os.environ.get("QM_TEST_TMP", "/var/tmp")
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def server():
    """A PostgreSQL server of its own: (its socket directory, port, bin directory)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        skip_or_fail_in_ci("no PostgreSQL server to test against (Debian: postgresql)")
    bindir = pathlib.Path(found[-1]).parent
    home = pathlib.Path(tempfile.mkdtemp(prefix="qm-pg-", dir=SCRATCH))
    os.chmod(home, 0o755)
    as_user = []
    if os.geteuid() == 0:
        # The server refuses to run as root.
        os.chown(home, NOBODY, NOBODY)
        as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": str(home)}

    def run(*args):
        return subprocess.run(
            [*as_user, *args], env=env, capture_output=True, text=True, check=False, cwd=home
        )

    made = run(str(bindir / "initdb"), "-D", str(home / "data"), "-U", "qm", "--auth=trust")
    if made.returncode != 0:
        skip_or_fail_in_ci(f"initdb could not make a cluster: {made.stderr.strip()}")
    port = free_port()
    options = f"-k {home} -p {port} -c listen_addresses='' -c fsync=on"
    started = run(
        str(bindir / "pg_ctl"), "-D", str(home / "data"), "-o", options, "-l",
        str(home / "log"), "-w", "start",
    )  # fmt: skip
    if started.returncode != 0:
        log = (home / "log").read_text() if (home / "log").exists() else ""
        skip_or_fail_in_ci(f"the PostgreSQL server did not start: {started.stderr} {log}")
    yield home, port, bindir
    run(str(bindir / "pg_ctl"), "-D", str(home / "data"), "-m", "immediate", "stop")
    shutil.rmtree(home, ignore_errors=True)


def psql(url, sql):
    done = subprocess.run(
        ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", sql],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    return [line.split("|") for line in done.stdout.splitlines()]


@pytest.fixture
def database(server):
    """The URL of a new, empty database on the server."""
    home, port, _bindir = server
    name = "qm_" + uuid.uuid4().hex[:12]
    base = f"postgresql:///postgres?host={home}&port={port}&user=qm"
    psql(base, f"CREATE DATABASE {name}")
    return f"postgresql:///{name}?host={home}&port={port}&user=qm"


@pytest.fixture
def stored(database):
    with echo_dispatcher() as d:
        report = qm.run_blocking(echo_flow(3), registry(), "hello", dispatcher=d, ledger=database)
    assert report["succeeded"], report["failure"]
    return database, report


def pg_records(url, run):
    return [
        (int(pos), int(seq), bytes.fromhex(data))
        for pos, seq, data in psql(
            url,
            f"SELECT pos, seq, encode(bytes, 'hex') FROM entries WHERE run = '{run}' "
            "AND kind = 'record' ORDER BY seq",
        )
    ]


def pg_rechain(url, run, change):
    prev, touched = bytes(32), False
    for pos, _seq, data in pg_records(url, run):
        entry = cbor2.loads(data)
        touched = change(entry) or touched
        if touched:
            entry["prev"] = prev
            data = cbor2.dumps(entry, canonical=True)
            psql(
                url,
                f"UPDATE entries SET bytes = '\\x{data.hex()}', digest = "
                f"'\\x{blake3.blake3(data).digest().hex()}' WHERE run = '{run}' AND pos = {pos}",
            )
        prev = blake3.blake3(data).digest()
    assert touched


def flip_verdict(entry):
    evidence = entry["evidence"]
    if evidence and any(evidence["signature"]) and evidence["verdict"] == "pass":
        evidence["verdict"] = {"fail": "flipped"}
        return True
    return False


def other_signer(entry):
    evidence = entry["evidence"]
    if not (evidence and any(evidence["signature"])):
        return False
    other = nacl_signing.SigningKey(bytes(range(32)))
    evidence["signature"] = other.sign(evidence_payload(evidence)).signature
    return True


TAMPERS = [
    (
        "one_byte",
        "UPDATE entries SET bytes = set_byte(bytes, 40, get_byte(bytes, 40) # 1) "
        "WHERE run = '{run}' AND seq = 2",
        "record 2 (entry 2): its digest does not match its bytes",
    ),
    (
        "record_deleted",
        "DELETE FROM entries WHERE run = '{run}' AND seq = 2",
        "record 2 is missing",
    ),
    (
        "records_swapped",
        "UPDATE entries SET pos = -1 WHERE run = '{run}' AND seq = 2; "
        "UPDATE entries SET pos = 2 WHERE run = '{run}' AND seq = 3; "
        "UPDATE entries SET pos = 3 WHERE run = '{run}' AND seq = 2",
        "record 3 (entry 2) is out of order",
    ),
    ("verdict_flipped", flip_verdict, "does not verify with the run's key"),
    ("other_signer", other_signer, "does not verify with the run's key"),
    (
        "output_changed",
        "UPDATE condensates SET text = text || '!' WHERE run = '{run}'",
        "its text does not match the digest its condensate holds",
    ),
    (
        "tail_cut",
        "DELETE FROM entries WHERE run = '{run}' AND pos >= 9; UPDATE runs SET ended_ms = NULL, "
        "outcome = NULL WHERE run = '{run}'",
        None,
    ),
]


@pytest.mark.parametrize("case, tamper, fault", TAMPERS, ids=[t[0] for t in TAMPERS])
def test_verify_names_the_first_tampered_entry(stored, case, tamper, fault):
    url, report = stored
    run = report["run"]
    [clean] = quillmarsh.verify_ledger(url)
    assert clean["verified"] and clean["finished"]
    if callable(tamper):
        pg_rechain(url, run, tamper)
    else:
        psql(url, tamper.format(run=run))
    [result] = quillmarsh.verify_ledger(url, run=run)
    done = subprocess.run(
        [sys.executable, "-m", "quillmarsh", "ledger", "verify", url],
        capture_output=True,
        text=True,
        check=False,
    )
    if fault is None:
        assert result["verified"] and not result["finished"]
        assert result["status"] == "abandoned"  # its lease ended with the run
        assert done.returncode == 0 and " abandoned verified" in done.stdout
        return
    assert not result["verified"] and fault in result["fault"], result["fault"]
    assert done.returncode == 1 and done.stdout.startswith(f"{run} ")


WRITER = """
import sys
sys.path.insert(0, {here!r})
from ledger_support import echo_dispatcher, echo_flow, registry
from quillmarsh import _quillmarsh as qm

url, name = sys.argv[1], sys.argv[2]
with echo_dispatcher() as d:
    for i in range(10):
        report = qm.run_blocking(echo_flow(2), registry(), f"{{name}}-{{i}}", dispatcher=d,
                                 ledger=url)
        assert report["succeeded"], report["failure"]
        print(report["run"], report["signer"])
"""


def test_four_processes_write_into_one_database_at_once(database, tmp_path):
    script = tmp_path / "writer.py"
    script.write_text(WRITER.format(here=HERE))
    procs = [
        subprocess.Popen(
            [sys.executable, str(script), database, f"p{i}"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for i in range(4)
    ]
    written = {}
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        written.update(line.split() for line in out.splitlines())
    assert len(written) == 40
    results = quillmarsh.verify_ledger(database)
    assert sorted(r["run"] for r in results) == sorted(written)
    assert all(r["verified"] and r["finished"] for r in results)
    ledger = quillmarsh.Ledger(database)
    assert {r["run"]: r["signer"] for r in ledger.runs()} == written


def test_a_server_gone_fails_the_run_clearly(server):
    home, port, _bindir = server
    url = f"postgresql://qm:sekrit@/nowhere?host={home}&port={port + 1}&password=sekrit2"
    with echo_dispatcher() as d, pytest.raises(RuntimeError, match="could not reach") as raised:
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=url)
    # The password is never shown.
    assert "sekrit" not in str(raised.value) and "***" in str(raised.value)
    done = subprocess.run(
        [sys.executable, "-m", "quillmarsh", "ledger", "verify", url],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 2 and "sekrit" not in done.stderr


def test_an_unknown_schema_version_is_refused(stored):
    url, _report = stored
    psql(url, "UPDATE quillmarsh_schema SET version = 7")
    with echo_dispatcher() as d, pytest.raises(RuntimeError, match="schema version 7"):
        qm.run_blocking(echo_flow(1), registry(), "x", dispatcher=d, ledger=url)
    assert psql(url, "SELECT version FROM quillmarsh_schema") == [["7"]]


def test_the_store_reads_back_what_sqlite_would(stored):
    url, report = stored
    ledger = quillmarsh.Ledger(url)
    [kept] = ledger.runs()
    assert kept["run"] == report["run"] and kept["output"] == report["output"]
    outputs = [r["output"] for r in ledger.records(report["run"]) if r.get("to") == "committed"]
    assert outputs == ["echo(hello)", "echo(echo(hello))", "echo(echo(echo(hello)))"]


def test_a_served_reasoners_proposals_are_kept_and_verified(database):
    with echo_dispatcher() as d:
        d.add_reasoner("drafter", lambda request: [quillmarsh.ToolCall("echo", {"text": "hi"})])
        report = qm.run_blocking(echo_flow(2), registry(), "hello", dispatcher=d, ledger=database)
    assert report["succeeded"], report["failure"]
    kept = [
        r for r in quillmarsh.Ledger(database).records(report["run"]) if r["kind"] == "proposal"
    ]
    assert [r["calls"] for r in kept] == [[{"name": "echo", "arguments": {"text": "hi"}}]] * 2
    [verdict] = quillmarsh.verify_ledger(database)
    assert verdict["verified"] and verdict["proposals"] == 2, verdict["fault"]


def test_a_killed_host_leaves_an_abandoned_run_and_a_live_one_is_unfinished(database, tmp_path):
    # A lease far longer than the test: what finds the run abandoned is its owner's death.
    proc = start_blocked_host(database, tmp_path, env={"QUILLMARSH_LEDGER_LEASE": "600"})
    try:
        going = the_run(database)
        assert going["status"] == "unfinished" and going["owner"]["pid"] == proc.pid
        [verdict] = quillmarsh.verify_ledger(database)
        assert verdict["status"] == "unfinished"
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    dead = wait_for_status(database, "abandoned")
    assert dead["lease_ms"] > time.time() * 1000
    done = cli("ledger", "verify", database)
    assert done.stdout.splitlines()[0].endswith(" abandoned verified"), done.stdout


def test_an_owner_that_stops_renewing_its_lease_is_abandoned(database, tmp_path):
    proc = start_blocked_host(database, tmp_path, env=SHORT_LEASE)
    try:
        later = wait_for_renewal(database, the_run(database))
        assert later["status"] == "unfinished"
        os.kill(proc.pid, signal.SIGSTOP)
        assert wait_for_status(database, "abandoned")["owner"]["pid"] == proc.pid
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


@pytest.mark.parametrize("case", OWNER_CASE_IDS)
def test_each_kind_of_owner_reads_as_its_status(stored, case):
    url, report = stored
    me = quillmarsh.Ledger(url).run(report["run"])["owner"]
    [(_case, host, pid, start, lease_in, ended, status)] = [
        c for c in owner_cases(me) if c[0] == case
    ]
    run = f"run:{case}"
    # The lease from the server's clock, as the engine writes it.
    clock = "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)"
    psql(
        url,
        "INSERT INTO runs (run, flow, flow_digest, input, nodes, signer, key_id, started_ms, "
        f"ended_ms, owner_host, owner_pid, owner_start, lease_ms) SELECT '{run}', flow, "
        f"flow_digest, input, nodes, signer, key_id, started_ms, "
        f"{clock if ended else 'NULL'}, '{host}', {pid}, '{start}', {clock} + {lease_in} "
        f"FROM runs WHERE run = '{report['run']}'",
    )
    assert quillmarsh.Ledger(url).run(run)["status"] == status
    [verdict] = quillmarsh.verify_ledger(url, run=run)
    assert verdict["status"] == status
