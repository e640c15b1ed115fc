"""Ledger chains from the engine, read back with cbor2 and re-hashed with the blake3 package."""

import subprocess

import cbor2
import pytest

blake3 = pytest.importorskip("blake3")

ENTRY_KEYS = ["run", "seq", "cost", "prev", "step", "grant", "journal", "evidence"]


def chain(probe, n):
    out = subprocess.run(
        [probe("ledger_probe"), str(n)], check=True, capture_output=True, text=True
    )
    return [tuple(bytes.fromhex(part) for part in line.split()) for line in out.stdout.splitlines()]


def test_chain_links_by_blake3_of_canonical_bytes(probe):
    entries = chain(probe, 7)
    assert len(entries) == 7
    for i, (raw, digest) in enumerate(entries):
        assert blake3.blake3(raw).digest() == digest
        entry = cbor2.loads(raw)
        assert entry["seq"] == i
        # Canonical: re-encoding with sorted keys gives the same bytes.
        assert cbor2.dumps(entry, canonical=True) == raw
        if i == 0:
            assert entry["prev"] == bytes(32)
            assert list(entry) == ENTRY_KEYS + ["isolation"]
            assert entry["isolation"]["worker"] == {"served": 4, "generation": 1 << 33}
        else:
            assert entry["prev"] == entries[i - 1][1]
            assert entry["run"] == cbor2.loads(entries[0][0])["run"]
            assert list(entry) == ENTRY_KEYS  # `next` leaves isolation to the caller
            assert entry["cost"]["usd"] == ("1.50" if i % 2 else "-0.000001")
            assert entry["evidence"]["kind"] == {"quorum": {"k": 2, "n": 3}}
            assert entry["evidence"]["signature"] == bytes(64)
            assert (entry["journal"] is None) == (i % 3 != 0)
            assert [a["domain"] for a in entry["grant"]["requested"]] == ["fs", "net"]
