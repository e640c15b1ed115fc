"""A quorum's tally under a dispatcher is the engine's own: bound to the outcome digests of the
branches that agreed and signed with the run's key, checked here with cbor2, blake3 and pynacl
from the store's bytes."""

import pytest
from ledger_support import evidence_payload

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

cbor2 = pytest.importorskip("cbor2")
blake3 = pytest.importorskip("blake3")
nacl_signing = pytest.importorskip("nacl.signing")

ANSWER = qm.ToolManifest("answer", "1.0.0", [], isolation="inproc")
DISSENT = qm.ToolManifest("dissent", "1.0.0", [], isolation="inproc")


def voting(tools, k):
    b = qm.FlowBuilder("vote")
    branches = [
        b.step(reasoner="drafter", tools=[tool], check="ok", tokens=100, sources=["prompt"])
        for tool in tools
    ]
    return b.finish(b.quorum(branches, k=k))


def run_vote(tmp_path, tools, k):
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("ok", "1.0.0"))
    registry.add_tool(ANSWER)
    registry.add_tool(DISSENT)
    db = str(tmp_path / "runs.db")
    with Dispatcher() as d:
        d.add_tool(ANSWER, lambda text: "42")
        d.add_tool(DISSENT, lambda text: "41")
        d.add_checker(qm.Checker("ok", 1, lambda judged: True))
        report = qm.run_blocking(voting(tools, k), registry, "?", dispatcher=d, ledger=db)
    tallies = [
        r["entry"]
        for r in quillmarsh.Ledger(db).records(report["run"])
        if r["kind"] == "note" and r["entry"].get("event") == "Tallied"
    ]
    return report, db, tallies


@pytest.mark.parametrize(
    "tools, k, passed",
    [
        (["answer", "answer", "dissent"], 2, True),
        (["answer", "dissent", "dissent"], 3, False),
    ],
)
def test_the_tally_is_signed_and_bound_to_what_agreed(tmp_path, tools, k, passed):
    report, db, (tally,) = run_vote(tmp_path, tools, k)
    assert report["succeeded"] is passed
    row = next(row for row in report["evidence"] if row["checker"] == "quorum")
    assert row["signed"] and row["verdict"] == ("pass" if passed else "fail")
    import sqlite3

    (data,) = [
        d
        for (d,) in sqlite3.connect(db).execute(
            "SELECT bytes FROM entries WHERE run = ? AND kind = 'note'", (report["run"],)
        )
        if cbor2.loads(d).get("event") == "Tallied"
    ]
    evidence = cbor2.loads(data)["evidence"]
    nacl_signing.VerifyKey(bytes.fromhex(report["signer"])).verify(
        evidence_payload(evidence), evidence["signature"]
    )
    winner = "41" if tools.count("dissent") >= 2 else "42"
    assert evidence["inputs"] == [blake3.blake3(winner.encode()).digest()]
    assert evidence["kind"] == {"quorum": {"n": len(tools), "k": k}}
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
