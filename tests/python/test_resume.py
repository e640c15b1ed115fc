"""`quillmarsh.resume`: a run whose host was killed goes on in a new process from what its store
holds. Hosts are killed with SIGKILL at random points of a six-step run (host and process tools,
a `map_dyn` and a `par`) and resumed in another process; what each host tool did is read from a
file it wrote outside the engine, and the store by the verifier and by sqlite3."""

import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time
import uuid

import cbor2
import pytest
import resume_support as rs

import quillmarsh
from quillmarsh import _quillmarsh as qm

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "resume_host.py")


def host(what, store, name, *, seen, impure=(), retry=False, hold=None, pause=0.0):
    """The host program, started: (what, store, name) as resume_host.py takes them."""
    env = dict(os.environ, QM_RESUME_SEEN=str(seen), QM_RESUME_PAUSE=str(pause))
    env.pop("QM_RESUME_HOLD", None)
    if hold:
        env["QM_RESUME_HOLD"] = hold
    args = [sys.executable, HOST, what, str(store), name, ",".join(impure)]
    if retry:
        args.append("retry")
    return subprocess.Popen(args, cwd=HERE, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def answer(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    assert out, err.decode()[-3000:]
    return json.loads(out.decode().splitlines()[-1])


def calls_seen(seen):
    """Each host tool call written down: (tool, key)."""
    if not os.path.exists(seen):
        return []
    return [tuple(line.split("|")[:2]) for line in open(seen).read().splitlines()]


def step_states(store, run):
    """Each step's record states in order (a step run again after a resume shows twice)."""
    states = {}
    for entry in quillmarsh.Ledger(store).records(run):
        if entry["kind"] == "record":
            states.setdefault(entry["entry"]["step"], []).append(entry["to"])
    return states


def wait_for(seen, tool, proc, timeout=60):
    """Waits until the host's tool `tool` has begun (it writes itself down first)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if any(t == tool for t, _ in calls_seen(seen)):
            return
        assert proc.poll() is None, proc.stderr.read().decode()[-3000:]
        time.sleep(0.02)
    raise AssertionError(f"tool {tool} never began")


def kill(proc):
    os.kill(proc.pid, signal.SIGKILL)
    proc.communicate()


def the_run(store, name):
    [run] = [r for r in quillmarsh.Ledger(store).runs() if r["input"] == name]
    return run


@pytest.fixture(scope="module")
def reference():
    """The output of the flow run once without interruption."""
    with rs.dispatcher() as d:
        report = qm.run_blocking(rs.six_steps(), rs.registry(), "ref", dispatcher=d)
    assert report["succeeded"], report["failure"]
    return report["output"]


def expected_output(reference, name):
    return [text.replace("REF", name.upper()).replace("ref", name) for text in reference]


# The PostgreSQL server of test_ledger_postgres, started once for this module.
@pytest.fixture(scope="module")
def pg_server():
    import pg_support

    server = pg_support.Server("fsync=on")
    yield server
    server.stop()


def store_of(kind, tmp_path, request):
    if kind == "sqlite":
        return str(tmp_path / "runs.db")
    server = request.getfixturevalue("pg_server")
    import pg_support

    name = "qm_" + uuid.uuid4().hex[:12]
    pg_support.psql(server.url(), f"CREATE DATABASE {name}")
    return server.url(name)


@pytest.mark.parametrize(("kind", "hosts"), [("sqlite", 50), ("postgres", 20)])
def test_hosts_killed_at_random_points_go_on_in_a_new_process(
    kind, hosts, tmp_path, request, reference
):
    store = store_of(kind, tmp_path, request)
    rng = random.Random(1216)
    resumed = 0
    for i in range(hosts):
        name, seen = f"h{i}", tmp_path / f"seen{i}.txt"
        proc = host("run", store, name, seen=seen, pause=0.15)
        # Killed at a random point of the run: from its first tool call on, whatever the time
        # the host took to start.
        wait_for(seen, "fetch", proc)
        time.sleep(rng.uniform(0, 1.0))
        if proc.poll() is not None:  # it ended before it was killed
            assert answer(proc)["output"] == expected_output(reference, name)
            continue
        kill(proc)
        runs = [r for r in quillmarsh.Ledger(store).runs() if r["input"] == name]
        if not runs or runs[0]["status"] == "finished":
            continue  # killed before its start was kept, or after its end
        run = runs[0]["run"]
        assert runs[0]["status"] == "abandoned"
        before = step_states(store, run)
        committed = {s for s, states in before.items() if "committed" in states}
        in_doubt = {
            s for s, states in before.items() if "executing" in states and s not in committed
        }
        calls_before = calls_seen(seen)

        report = answer(host("resume", store, run, seen=seen))
        assert report["succeeded"], report
        assert report["run"] == run
        assert report["output"] == expected_output(reference, name)
        resumed += 1

        # Every committed step ran once: one `executing` record, and, for a host tool, one call
        # written down; a step in doubt ran again (its tools are pure), every other step once.
        after = step_states(store, run)
        for step, states in after.items():
            runs_of_step = states.count("executing")
            if step in committed:
                assert runs_of_step == 1, (step, states)
            elif step in in_doubt:
                assert runs_of_step == 2, (step, states)
            else:
                assert runs_of_step == 1, (step, states)
            assert states[-1] == "committed", (step, states)
        calls_after = calls_seen(seen)
        doubtful_keys = {f"{run}/{s}/0" for s in in_doubt}
        for call in set(calls_after):
            count = calls_after.count(call)
            if call[1] in doubtful_keys:
                assert count <= 2, call
            else:
                assert count == 1, (call, calls_before, calls_after)
        entries = kept_once(store, run)
        [result] = quillmarsh.verify_ledger(store, run=run)
        assert result["verified"] and result["finished"], result["faults"]
        kinds = [e["kind"] for e in entries]
        assert kinds.count("resume") == 1 and kinds[-1] == "end"
    assert resumed >= hosts // 3, f"only {resumed} of {hosts} hosts were killed mid-run"


def kept_once(store, run):
    """The run's entries, once checked that nothing the run had kept before it was resumed was
    kept again: each scope settled once, each note once."""
    entries = quillmarsh.Ledger(store).records(run)
    owners = [e["entry"]["owner"] for e in entries if e["kind"] == "settlement"]
    assert len(owners) == len(set(owners)), owners
    notes = [
        json.dumps(
            {k: v for k, v in e["entry"].items() if k not in ("pos", "prev")},
            sort_keys=True,
            default=str,
        )
        for e in entries
        if e["kind"] == "note"
    ]
    assert len(notes) == len(set(notes)), notes
    return entries


def killed_in(tool, tmp_path, store=None, impure=()):
    """A run whose host was killed while its tool `tool` ran: (store, run, seen, the key of the
    call written down)."""
    store = store or str(tmp_path / "runs.db")
    seen = tmp_path / "seen.txt"
    proc = host("run", store, "held", seen=seen, impure=impure, hold=tool)
    wait_for(seen, tool, proc)
    kill(proc)
    run = the_run(store, "held")["run"]
    [key] = [k for t, k in calls_seen(seen) if t == tool]
    return store, run, seen, key


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_call_of_a_tool_not_declared_pure_is_in_doubt_until_retried(
    kind, tmp_path, request, reference
):
    store = store_of(kind, tmp_path, request)
    store, run, seen, key = killed_in("left", tmp_path, store, impure=("left",))
    assert key.startswith(run + "/")
    refused = answer(host("resume", store, run, seen=seen, impure=("left",)))
    assert refused["raised"] == "InDoubt"
    assert refused["tool"] == "left" and refused["call"] == key
    nodes = {n["node"]: n for n in the_run(store, "held")["nodes"]}
    assert nodes[refused["node"]]["tools"] == ["left"]
    assert "retry_in_doubt=True" in refused["message"] and "left" in refused["message"]
    # Refused before anything was taken over: the run is as its host left it.
    assert the_run(store, "held")["status"] == "abandoned"
    assert [t for t, _ in calls_seen(seen)].count("left") == 1

    report = answer(host("resume", store, run, seen=seen, impure=("left",), retry=True))
    assert report["succeeded"] and report["output"] == expected_output(reference, "held")
    # The call ran again under the same key, so the tool could act once.
    lefts = [k for t, k in calls_seen(seen) if t == "left"]
    assert lefts == [key, key]
    assert quillmarsh.verify_ledger(store, run=run)[0]["verified"]


def test_a_pure_tool_in_doubt_runs_again_with_the_same_key(tmp_path, reference):
    store, run, seen, key = killed_in("join", tmp_path)
    report = answer(host("resume", store, run, seen=seen))
    assert report["succeeded"] and report["output"] == expected_output(reference, "held")
    assert [k for t, k in calls_seen(seen) if t == "join"] == [key, key]
    # The steps before it ran once, and what they kept was not kept again.
    assert [t for t, _ in calls_seen(seen)].count("fetch") == 1
    kept_once(store, run)


def test_a_run_whose_owner_lives_is_refused_naming_it(tmp_path):
    store, seen = str(tmp_path / "runs.db"), tmp_path / "seen.txt"
    proc = host("run", store, "alive", seen=seen, hold="left")
    try:
        wait_for(seen, "left", proc)
        run = the_run(store, "alive")["run"]
        with rs.dispatcher() as d, pytest.raises(RuntimeError) as refused:
            quillmarsh.resume(run, rs.registry(), ledger=store, dispatcher=d)
        assert f"process {proc.pid}" in str(refused.value)
        assert "still running" in str(refused.value)
        assert the_run(store, "alive")["owner"]["pid"] == proc.pid
    finally:
        kill(proc)


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_two_processes_resuming_one_run_one_wins(kind, tmp_path, request, reference):
    store, run, seen, _key = killed_in("left", tmp_path, store_of(kind, tmp_path, request))
    racers = [host("resume", store, run, seen=seen, pause=0.1) for _ in range(4)]
    answers = [answer(p) for p in racers]
    won = [a for a in answers if "succeeded" in a]
    lost = [a for a in answers if "raised" in a]
    assert len(won) == 1 and len(lost) == 3, answers
    assert won[0]["output"] == expected_output(reference, "held")
    for a in lost:
        assert a["raised"] == "RuntimeError"
        assert any(
            words in a["message"]
            for words in ("taken over by another process", "still running", "has ended")
        ), a
    entries = quillmarsh.Ledger(store).records(run)
    assert [e["kind"] for e in entries].count("resume") == 1
    assert [t for t, _ in calls_seen(seen)].count("left") == 2
    assert quillmarsh.verify_ledger(store, run=run)[0]["verified"]


@pytest.mark.parametrize(
    ("change", "named"),
    [
        (
            lambda r: r.add_tool(rs.manifest("upper", pure=False)),
            "tool `upper`: its `pure` was true, now false",
        ),
        (
            lambda r: r.add_tool(
                qm.ToolManifest("left", "1.0.0", ["fs:read:/srv/**"], isolation="inproc")
            ),
            'tool `left`: its `grants` was [], now ["fs:read:/srv/**"]',
        ),
        (
            lambda r: r.add_tool(qm.ToolManifest("fetch", "1.0.0", [], isolation="process")),
            'tool `fetch`: its `isolation` was "inproc", now "process"',
        ),
    ],
)
def test_a_changed_manifest_is_refused_naming_what_changed(tmp_path, change, named):
    store, run, _seen, _key = killed_in("left", tmp_path)
    registry = rs.registry()
    change(registry)
    with rs.dispatcher() as d, pytest.raises(ValueError) as refused:
        quillmarsh.resume(run, registry, ledger=store, dispatcher=d)
    assert named in str(refused.value)
    assert the_run(store, "held")["status"] == "abandoned"


def test_what_cannot_be_resumed_is_refused(tmp_path):
    store = str(tmp_path / "runs.db")
    with rs.dispatcher() as d:
        report = qm.run_blocking(rs.six_steps(), rs.registry(), "done", dispatcher=d, ledger=store)
        with pytest.raises(RuntimeError, match="has ended \\(succeeded\\): there is nothing"):
            quillmarsh.resume(report["run"], rs.registry(), ledger=store, dispatcher=d)
        with pytest.raises(RuntimeError, match="holds no run `run:nope`"):
            quillmarsh.resume("run:nope", rs.registry(), ledger=store, dispatcher=d)
        with pytest.raises(TypeError, match="`ledger` must be"):
            quillmarsh.resume(report["run"], rs.registry(), ledger=3, dispatcher=d)


def test_resume_async_goes_on_with_a_run(tmp_path, reference):
    import asyncio

    store, run, _seen, _key = killed_in("left", tmp_path)

    async def go():
        with rs.dispatcher() as d:
            return await quillmarsh.resume_async(run, rs.registry(), ledger=store, dispatcher=d)

    report = asyncio.run(go())
    assert report["succeeded"] and report["run"] == run
    assert report["output"] == expected_output(reference, "held")


def resume_row(store, run):
    with sqlite3.connect(store) as c:
        return c.execute(
            "SELECT pos, bytes FROM entries WHERE run = ? AND kind = 'resume'", (run,)
        ).fetchone()


def test_a_forged_second_signer_does_not_verify(tmp_path):
    nacl_signing = pytest.importorskip("nacl.signing")
    blake3 = pytest.importorskip("blake3")
    store, run, seen, _key = killed_in("left", tmp_path)
    report = answer(host("resume", store, run, seen=seen))
    assert report["succeeded"]
    [result] = quillmarsh.verify_ledger(store, run=run)
    assert result["verified"], result["faults"]
    first = quillmarsh.Ledger(store).runs()[0]["signer"]
    assert report["signer"] != first  # both signers: the row names the first, the resume the second

    # With the key given, every signer of the run must be it.
    [keyed] = quillmarsh.verify_ledger(store, run=run, key=first)
    assert not keyed["verified"]
    assert any("the run goes on signed by key" in f for f in keyed["faults"])

    # An insider puts a key of their own in the resume entry, signed with it.
    pos, raw = resume_row(store, run)
    body = cbor2.loads(raw)
    forger = nacl_signing.SigningKey.generate()
    body["signer"] = forger.verify_key.encode().hex()
    del body["signature"]
    body["signature"] = forger.sign(cbor2.dumps(body, canonical=True)).signature
    forged = cbor2.dumps(body, canonical=True)
    with sqlite3.connect(store) as c:
        c.execute(
            "UPDATE entries SET bytes = ?, digest = ? WHERE run = ? AND pos = ?",
            (forged, blake3.blake3(forged).digest(), run, pos),
        )
    [result] = quillmarsh.verify_ledger(store, run=run)
    assert not result["verified"]
    assert any("does not verify with the run's key" in f for f in result["faults"]), result[
        "faults"
    ]


def test_the_store_keeps_what_a_run_needs_to_go_on(tmp_path):
    """The flow's bytes and its tools' manifests, in their own table, beside the run."""
    store = str(tmp_path / "runs.db")
    flow = rs.six_steps()
    with rs.dispatcher() as d:
        report = qm.run_blocking(flow, rs.registry(), "kept", dispatcher=d, ledger=store)
    with sqlite3.connect(store) as c:
        [(saved, manifests)] = c.execute(
            "SELECT flow, manifests FROM run_flows WHERE run = ?", (report["run"],)
        ).fetchall()
    assert saved == flow.to_bytes()
    tools = json.loads(manifests)
    assert sorted(tools) == ["fetch", "join", "left", "right", "split", "upper"]
    assert tools["upper"] == [
        {
            "version": "1.0.0",
            "grants": [],
            "pure": True,
            "journalled": False,
            "isolation": "process",
            "gil_bound": False,
            "description": "",
            "input_schema": tools["upper"][0]["input_schema"],
        }
    ]


def test_a_store_made_before_gains_the_table_in_place(tmp_path):
    store = str(tmp_path / "runs.db")
    # Made by another process, which this one never had open.
    assert answer(host("run", store, "one", seen=tmp_path / "seen.txt"))["succeeded"]
    with sqlite3.connect(store) as c:
        c.execute("DROP TABLE run_flows")
    quillmarsh.Ledger(store).runs()  # a reader reads it as it is
    with rs.dispatcher() as d:
        report = qm.run_blocking(rs.six_steps(), rs.registry(), "two", dispatcher=d, ledger=store)
    with sqlite3.connect(store) as c:
        assert c.execute("SELECT count(*) FROM run_flows").fetchone()[0] == 1
    assert report["succeeded"]
    assert all(r["verified"] for r in quillmarsh.verify_ledger(store))


def test_a_run_whose_writer_still_holds_its_log_is_not_taken_over(tmp_path):
    """A row that reads as abandoned (an owner on another host whose lease lapsed) while a
    process still writes the run's log: the take-over is refused before the row changes."""
    store, seen = str(tmp_path / "runs.db"), tmp_path / "seen.txt"
    proc = host("run", store, "held", seen=seen, hold="left")
    try:
        wait_for(seen, "left", proc)
        run = the_run(store, "held")["run"]
        with sqlite3.connect(store) as c:
            c.execute(
                "UPDATE runs SET owner_host = 'elsewhere', lease_ms = 0 WHERE run = ?", (run,)
            )
        assert the_run(store, "held")["status"] == "abandoned"
        with rs.dispatcher() as d, pytest.raises(RuntimeError, match="taken over by another"):
            quillmarsh.resume(run, rs.registry(), ledger=store, dispatcher=d)
        row = the_run(store, "held")
        assert (row["owner"]["host"], row["owner"]["pid"]) == ("elsewhere", proc.pid)
        assert [e["kind"] for e in quillmarsh.Ledger(store).records(run)].count("resume") == 0
    finally:
        kill(proc)


def test_a_process_whose_run_was_taken_over_stops_it_and_writes_no_end(tmp_path):
    """The owner's lease renewal notices that another process took its run over (here its row
    changed as a take-over changes it): the run is stopped, and its end left to the new owner."""
    store, seen = str(tmp_path / "runs.db"), tmp_path / "seen.txt"
    env = dict(os.environ, QM_RESUME_SEEN=str(seen), QM_RESUME_HOLD="left")
    env["QUILLMARSH_LEDGER_LEASE"] = "0.3"
    proc = subprocess.Popen(
        [sys.executable, HOST, "run", store, "lost", ""],
        cwd=HERE,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        wait_for(seen, "left", proc)
        run = the_run(store, "lost")["run"]
        with sqlite3.connect(store) as c:
            c.execute("UPDATE runs SET owner_pid = owner_pid + 100000 WHERE run = ?", (run,))
        report = answer(proc, timeout=60)
    finally:
        if proc.poll() is None:
            kill(proc)
    assert report["succeeded"] is False
    assert "another process took the run over" in report["failure"]
    row = the_run(store, "lost")
    assert row["ended_ms"] is None and row["outcome"] is None
    assert [e["kind"] for e in quillmarsh.Ledger(store).records(run)].count("end") == 0


@pytest.mark.parametrize("isolation", ["inproc", "process"])
def test_a_calls_key_names_the_run_the_step_and_the_call(isolation):
    manifest = qm.ToolManifest("key_of_call", "1.0.0", [], isolation=isolation)
    registry = qm.Registry()
    registry.add_tool(manifest)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    b = qm.FlowBuilder("keys")
    flow = b.finish(
        b.step(
            reasoner="drafter", tools=["key_of_call"], check="lint", tokens=500, sources=["prompt"]
        )
    )
    with rs.dispatcher() as d:
        d.add_tool(manifest, rs.key_of_call)
        report = qm.run_blocking(flow, registry, "x", dispatcher=d)
    [key] = report["output"]
    run, step, index = key.split("/")
    assert run == report["run"] and index == "0"
    assert step == report["evidence"][0]["step"].removeprefix("step:")
    assert len(step) == 64


def test_a_resumed_run_killed_again_goes_on_again(tmp_path, reference):
    store, run, seen, _key = killed_in("left", tmp_path)
    again = host("resume", store, run, seen=seen, hold="join")
    wait_for(seen, "join", again)
    kill(again)
    assert the_run(store, "held")["status"] == "abandoned"
    report = answer(host("resume", store, run, seen=seen))
    assert report["succeeded"] and report["output"] == expected_output(reference, "held")
    tools = [t for t, _ in calls_seen(seen)]
    assert (tools.count("fetch"), tools.count("left"), tools.count("join")) == (1, 2, 2)
    entries = kept_once(store, run)
    assert [e["kind"] for e in entries].count("resume") == 2
    [result] = quillmarsh.verify_ledger(store, run=run)
    assert result["verified"] and result["finished"], result["faults"]
