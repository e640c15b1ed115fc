"""What the ledger store tests share: a flow of steps that echo their input through a checker,
a dispatcher serving it, and an independent reading of a SQLite store (the sqlite3 module,
cbor2, the blake3 package and pynacl) that never asks the engine."""

import sqlite3

import cbor2
import pytest

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

blake3 = pytest.importorskip("blake3")
nacl_signing = pytest.importorskip("nacl.signing")

ECHO = qm.ToolManifest("echo", "1.0.0", [], isolation="inproc")


def registry():
    registry = qm.Registry()
    registry.add_tool(ECHO)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def echo_flow(steps=3, name="echoes"):
    b = qm.FlowBuilder(name)
    nodes = [
        b.step(
            reasoner="drafter",
            tools=["echo"],
            check="lint",
            tokens=100,
            sources=["prompt" if i == 0 else "condensate"],
        )
        for i in range(steps)
    ]
    return b.finish(b.seq(nodes) if steps > 1 else nodes[0])


def echo_dispatcher(tool=None, **kwargs):
    d = Dispatcher(**kwargs)
    d.add_tool(ECHO, tool or (lambda text: f"echo({text})"))
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def rows(db, sql, *args):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


def records(db, run):
    """The run's records as stored, in chain order: (pos, seq, bytes, digest)."""
    return rows(
        db,
        "SELECT pos, seq, bytes, digest FROM entries WHERE run = ? AND kind = 'record' "
        "ORDER BY seq",
        run,
    )


def evidence_payload(evidence):
    """The signed bytes of an evidence map, rebuilt by hand."""
    return cbor2.dumps(
        [
            evidence["verdict"],
            evidence["checker"],
            evidence["inputs"],
            evidence["key"],
            evidence["kind"],
        ],
        canonical=True,
    )


def check_independently(db, run, signer):
    """Checks the run's chain, digests and signatures without the engine: every digest is the
    BLAKE3 of its bytes, every record's prev the digest of the one before, every signed
    evidence verifies with `signer` over its payload rebuilt by hand. Returns the decoded
    entries."""
    entries = []
    prev = bytes(32)
    key = nacl_signing.VerifyKey(bytes.fromhex(signer))
    for i, (_pos, seq, data, digest) in enumerate(records(db, run)):
        assert seq == i
        assert blake3.blake3(data).digest() == digest
        entry = cbor2.loads(data)
        assert cbor2.dumps(entry, canonical=True) == data
        assert entry["seq"] == i and entry["prev"] == prev
        assert "run:" + entry["run"] == run
        evidence = entry["evidence"]
        if evidence and any(evidence["signature"]):
            key.verify(evidence_payload(evidence), evidence["signature"])
        prev = digest
        entries.append(entry)
    return entries


def rechain(db, run, change):
    """Applies `change(entry)` to each decoded record in chain order (it returns True when it
    changed the entry), then rewrites every record from the first changed one on with its prev
    recomputed and its digest: what someone who can write the store does to hide an edit."""
    prev = bytes(32)
    touched = False
    with sqlite3.connect(db) as c:
        for pos, _seq, data, _digest in records(db, run):
            entry = cbor2.loads(data)
            touched = change(entry) or touched
            if touched:
                entry["prev"] = prev
                data = cbor2.dumps(entry, canonical=True)
                c.execute(
                    "UPDATE entries SET bytes = ?, digest = ? WHERE run = ? AND pos = ?",
                    (data, blake3.blake3(data).digest(), run, pos),
                )
            prev = blake3.blake3(data).digest()
    assert touched
