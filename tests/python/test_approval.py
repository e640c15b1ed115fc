"""Gates a person answers: `Registry.add_policy` with the approvers' public keys, an approver
served in this process (`Dispatcher.add_approver`), `sign_approval`, what counts as a denial,
the gate's timeout, and what the report and the ledger keep of the person's answer, checked
with pynacl, cbor2 and blake3 rather than the engine."""

import sqlite3
import threading

import pytest

import quillmarsh
from quillmarsh import _keys
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

cbor2 = pytest.importorskip("cbor2")
blake3 = pytest.importorskip("blake3")
nacl_signing = pytest.importorskip("nacl.signing")

DEPLOY = qm.ToolManifest(
    "deploy", "1.0.0", ["net:connect:prod.example.com:443"], isolation="inproc"
)
HOLD = qm.ToolManifest("hold", "1.0.0", [], isolation="inproc")


def release_registry(keys, approvers=None):
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("ok", "1.0.0"))
    registry.add_tool(DEPLOY)
    registry.add_tool(HOLD)
    registry.add_policy(
        "release", approvers=approvers if approvers is not None else {"alice": keys["alice"][1]}
    )
    return registry


def release_flow(seconds=30):
    """A gate on `release` whose body deploys and whose denial holds, under a cap that grants
    nothing: the deploy's authority is reached only through the gate."""
    b = qm.FlowBuilder("ship")
    body = b.step(reasoner="drafter", tools=["deploy"], check="ok", tokens=100, sources=["prompt"])
    deny = b.step(reasoner="drafter", tools=["hold"], check="ok", tokens=100, sources=["prompt"])
    root = b.seq([b.gate(policy="release", body=body, on_deny=deny, seconds=seconds)])
    b.set_cap(root, [])
    return b.finish(root)


def dispatcher_with(approver, ran):
    """Tools that say on the host which of them ran, and `approver` for `release`."""
    d = Dispatcher()
    d.add_tool(DEPLOY, lambda text: ran.append("deploy") or "deployed")
    d.add_tool(HOLD, lambda text: ran.append("hold") or "held")
    d.add_checker(qm.Checker("ok", 1, lambda judged: True))
    if approver is not None:
        d.add_approver("release", approver)
    return d


def gate_row(report):
    return next(row for row in report["evidence"] if row["checker"] == "release")


def gated_notes(db, run):
    return [
        r["entry"]
        for r in quillmarsh.Ledger(db).records(run)
        if r["kind"] == "note" and r["entry"].get("event") == "Gated"
    ]


def test_a_signed_approval_runs_the_body_with_the_escalation(keys, tmp_path):
    """The approver is asked for the escalation the body receives, signs the request's digest
    with alice's key, and the body runs; the evidence names alice, the digest and the signature
    check out without the engine, and the ledger verifies."""
    asked, ran = [], []

    def alice(request):
        asked.append(request)
        return quillmarsh.Approval(
            "alice", True, signature=quillmarsh.sign_approval(keys["alice"][0], request)
        )

    db = str(tmp_path / "runs.db")
    with dispatcher_with(alice, ran) as d:
        report = qm.run_blocking(
            release_flow(), release_registry(keys), "ship it", dispatcher=d, ledger=db
        )
    assert report["succeeded"], report["failure"]
    assert ran == ["deploy"] and report["output"] == ["deployed"]
    (request,) = asked
    assert (request.policy, request.version, request.node) == ("release", "1.0.0", 2)
    assert request.escalation == ("net:connect:prod.example.com:443",)
    assert request.inputs == ("ship it",) and request.run == report["run"]
    # The digest, rebuilt by hand: BLAKE3 of the canonical CBOR of the request.
    rebuilt = cbor2.dumps(
        [
            "quillmarsh.approval-request.v1",
            request.run,
            "release",
            "1.0.0",
            2,
            ["net:connect:prod.example.com:443"],
            [blake3.blake3(b"ship it").digest()],
        ],
        canonical=True,
    )
    assert blake3.blake3(rebuilt).digest() == request.digest
    row = gate_row(report)
    assert (row["identity"], row["verdict"], row["signed"]) == ("alice", "pass", True)
    # The ledger keeps alice's signature, bound by the run's signed evidence; it verifies with
    # her public key as the policy names it.
    (kept,) = [
        t
        for (t,) in sqlite3.connect(db).execute("SELECT text FROM condensates")
        if '"identity"' in t
    ]
    import json

    record = json.loads(kept)
    assert (record["identity"], record["key"], record["counted"]) == (
        "alice",
        keys["alice"][1],
        True,
    )
    nacl_signing.VerifyKey(bytes.fromhex(keys["alice"][1])).verify(
        request.digest, bytes.fromhex(record["signature"])
    )
    (note,) = gated_notes(db, report["run"])
    assert note["fields"] == {"policy": "release", "approved": True, "timed_out": False}
    assert note["detail"] == "approved by alice"
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]


def signed_by(who):
    def approver(keys):
        return lambda request: quillmarsh.Approval(
            who, True, signature=quillmarsh.sign_approval(keys[who][0], request)
        )

    return approver


def alice_signing_as(key_of):
    return lambda keys: (
        lambda request: quillmarsh.Approval(
            "alice", True, signature=quillmarsh.sign_approval(keys[key_of][0], request)
        )
    )


def raising(keys):
    def approver(request):
        raise RuntimeError("the pager is down")

    return approver


DENIALS = {
    "unsigned": (
        lambda keys: lambda request: quillmarsh.Approval("alice", True),
        "alice",
        "carries no signature",
    ),
    "signed with another key": (alice_signing_as("mallory"), "alice", "does not verify"),
    "signature over another digest": (
        lambda keys: (
            lambda request: quillmarsh.Approval(
                "alice",
                True,
                signature=qm._sign_digest(_keys.read_seed(keys["alice"][0]), bytes(32)),
            )
        ),
        "alice",
        "does not verify",
    ),
    "short signature": (
        lambda keys: lambda request: quillmarsh.Approval("alice", True, signature="ab" * 10),
        "alice",
        "not 64 bytes",
    ),
    "an identity not among the approvers": (
        signed_by("mallory"),
        "mallory",
        "not among the approvers",
    ),
    "refused": (
        lambda keys: lambda request: quillmarsh.Approval("alice", False, reason="not on a Friday"),
        "alice",
        "not on a Friday",
    ),
    "not an Approval": (lambda keys: lambda request: True, "nobody", "not a quillmarsh.Approval"),
    "the approver raises": (raising, "nobody", "the pager is down"),
}


@pytest.mark.parametrize("case", list(DENIALS))
def test_what_is_not_a_signed_approval_is_a_denial(keys, tmp_path, case):
    """Each runs `on_deny`, never the body; the gate's evidence names who answered (or nobody)
    and the reason, and the ledger still verifies."""
    make, identity, reason = DENIALS[case]
    ran = []
    db = str(tmp_path / "runs.db")
    with dispatcher_with(make(keys), ran) as d:
        report = qm.run_blocking(
            release_flow(), release_registry(keys), "ship it", dispatcher=d, ledger=db
        )
    assert report["succeeded"], report["failure"]
    assert ran == ["hold"]
    row = gate_row(report)
    assert row["identity"] == identity and row["verdict"] == "fail" and row["signed"]
    assert reason in row["reason"]
    (note,) = gated_notes(db, report["run"])
    assert note["fields"] == {"policy": "release", "approved": False, "timed_out": False}
    assert note["detail"].startswith(f"refused by {identity}: ") and reason in note["detail"]
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]


def test_no_approver_here_and_no_store_to_park_in_is_a_denial(keys):
    """Without an approver in this process and without a ledger store the run cannot wait for
    a person elsewhere: `on_deny` runs, the evidence says nobody answered and why. (With a
    store it parks: test_parked_gate.py.)"""
    ran = []
    with dispatcher_with(None, ran) as d:
        report = qm.run_blocking(release_flow(), release_registry(keys), "ship it", dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert ran == ["hold"]
    row = gate_row(report)
    assert (row["identity"], row["verdict"]) == ("nobody", "fail")
    assert "no approver in this process" in row["reason"]
    assert "give the run a ledger store" in row["reason"]


def test_nobody_answering_in_time_runs_on_deny(keys, tmp_path):
    """An approver still deciding when the gate's seconds run out: `on_deny` runs and the note
    says the gate timed out, without evidence."""
    release = threading.Event()
    ran = []
    db = str(tmp_path / "runs.db")

    def slow(request):
        release.wait(30)
        return quillmarsh.Approval(
            "alice", True, signature=quillmarsh.sign_approval(keys["alice"][0], request)
        )

    try:
        with dispatcher_with(slow, ran) as d:
            report = qm.run_blocking(
                release_flow(seconds=1), release_registry(keys), "ship it", dispatcher=d, ledger=db
            )
    finally:
        release.set()
    assert report["succeeded"], report["failure"]
    assert ran == ["hold"]
    (note,) = gated_notes(db, report["run"])
    assert note["fields"] == {"policy": "release", "approved": False, "timed_out": True}
    assert note["detail"] == "nobody answered within 1000ms"
    assert not any(row["checker"] == "release" for row in report["evidence"])


def test_verify_refuses_an_approval_the_store_does_not_back(keys, tmp_path):
    """Someone who can write the store removes the kept approval: the gate's signed evidence
    says alice approved, and verify names the missing signature."""
    ran = []
    db = str(tmp_path / "runs.db")
    with dispatcher_with(signed_by("alice")(keys), ran) as d:
        report = qm.run_blocking(
            release_flow(), release_registry(keys), "ship it", dispatcher=d, ledger=db
        )
    assert ran == ["deploy"]
    with sqlite3.connect(db) as c:
        c.execute("DELETE FROM condensates WHERE text LIKE '%\"identity\"%'")
    (verdict,) = quillmarsh.verify_ledger(db)
    assert not verdict["verified"]
    assert "alice approved, and no signed approval by alice is kept" in verdict["fault"]


def test_add_policy_checks_its_approvers(keys):
    registry = qm.Registry()
    with pytest.raises(TypeError, match="approvers"):
        registry.add_policy("release")
    with pytest.raises(ValueError, match="64 hex digits"):
        registry.add_policy("release", approvers={"alice": "abc"})
    with pytest.raises(ValueError, match="identity"):
        registry.add_policy("release", approvers={"": keys["alice"][1]})
    with pytest.raises(TypeError, match="mapping"):
        registry.add_policy("release", approvers=[keys["alice"][1]])
    with pytest.raises(ValueError, match="semantic version"):
        registry.add_policy("release", "one", approvers={"alice": keys["alice"][1]})


def test_a_policy_nobody_may_approve_does_not_compile(keys):
    """With no approvers no person signs the policy: the gate is refused with E0105."""
    with pytest.raises(qm.CompileError, match="E0105"):
        release_flow().plan(release_registry(keys, approvers={}))
    plan = release_flow().plan(release_registry(keys))
    assert "gate #2 may widen to" in plan.explain()
    # Without the gate, the deploy under the same cap does not compile.
    b = qm.FlowBuilder("ship")
    root = b.seq(
        [b.step(reasoner="drafter", tools=["deploy"], check="ok", tokens=100, sources=["prompt"])]
    )
    b.set_cap(root, [])
    with pytest.raises(qm.CompileError, match="E0301"):
        b.finish(root).plan(release_registry(keys))


def test_add_approver_refuses_what_cannot_answer():
    d = Dispatcher()
    d.add_approver("release", lambda request: None)
    with pytest.raises(ValueError, match="already has an approver"):
        d.add_approver("release", lambda request: None)
    with pytest.raises(TypeError, match="not callable"):
        d.add_approver("other", 3)

    async def later(request):
        return None

    with pytest.raises(TypeError, match="coroutine"):
        d.add_approver("other", later)
    d.close()


def test_sign_approval_takes_a_request():
    with pytest.raises(TypeError, match="ApprovalRequest"):
        quillmarsh.sign_approval(bytes(32), "ship it")


def test_a_gate_inside_a_called_flow_asks_the_same_way(keys, tmp_path):
    """The callee's gate is approved by alice; its answer is written under the caller's sub
    node, and the ledger verifies."""
    registry = release_registry(keys)
    registry.add_flow(release_flow())
    b = qm.FlowBuilder("caller")
    b.step(reasoner="drafter", tools=["hold"], check="ok", tokens=100, sources=["prompt"])
    sub = b.sub("ship", attenuate=[])
    ran = []
    db = str(tmp_path / "runs.db")
    with dispatcher_with(signed_by("alice")(keys), ran) as d:
        report = qm.run_blocking(b.finish(sub), registry, "ship it", dispatcher=d, ledger=db)
    assert report["succeeded"], report["failure"]
    assert ran == ["deploy"]
    row = gate_row(report)
    assert (row["node"], row["identity"], row["verdict"]) == (1, "alice", "pass")
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
