"""The `.qm` file of a flow with every node kind, decoded by cbor2 and hashed by blake3."""

import subprocess

import blake3
import cbor2
import pytest

KINDS = {
    "step",
    "seq",
    "par",
    "route",
    "repair",
    "gate",
    "sub",
    "agent",
    "map_dyn",
    "quorum",
    "race",
    "loop",
    "recover",
}
UNBOUNDED = {"usd": None, "wall": None, "calls": None, "tokens": None}


def key_order(key):
    encoded = cbor2.dumps(key)
    return (len(encoded), encoded)


def assert_canonical_maps(value, path="$"):
    """Every map's keys stand in the order of their encoded bytes, shorter first."""
    if isinstance(value, dict):
        keys = list(value)
        assert keys == sorted(keys, key=key_order), f"{path}: {keys}"
        for k, v in value.items():
            assert_canonical_maps(v, f"{path}.{k}")
    elif isinstance(value, list):
        for i, v in enumerate(value):
            assert_canonical_maps(v, f"{path}[{i}]")


def reverse_maps(value):
    if isinstance(value, dict):
        return {k: reverse_maps(v) for k, v in reversed(list(value.items()))}
    if isinstance(value, list):
        return [reverse_maps(v) for v in value]
    return value


@pytest.fixture(scope="module")
def written(probe, tmp_path_factory):
    path = tmp_path_factory.mktemp("ir") / "rich.qm"
    result = subprocess.run(
        [probe("ir_probe"), "write", str(path)], capture_output=True, text=True, timeout=30
    )
    assert result.returncode == 0, result.stderr
    return path.read_bytes(), result.stdout.strip()


def load(probe, data: bytes) -> subprocess.CompletedProcess:
    return subprocess.run([probe("ir_probe"), "load"], input=data, capture_output=True, timeout=30)


def test_header_and_canonical_document(written):
    data, _ = written
    assert data[:10] == b"QLLMARSH\x01\x00"
    assert data[10:23] == bytes.fromhex("A2 62 69 72 63 31 2E 34 64 66 6C 6F 77")
    document = cbor2.loads(data[10:])
    assert list(document) == ["ir", "flow"]
    assert document["ir"] == "1.4"
    assert_canonical_maps(document)
    assert cbor2.dumps(document, canonical=True) == data[10:]


def test_digest_is_blake3_of_the_flow_map(written):
    data, digest = written
    flow = cbor2.loads(data[10:])["flow"]
    assert blake3.blake3(cbor2.dumps(flow, canonical=True)).hexdigest() == digest


def test_prescribed_values(written):
    data, _ = written
    flow = cbor2.loads(data[10:])["flow"]
    assert list(flow) == ["name", "root", "nodes", "budget", "profiles"]
    assert flow["name"] == 'rich "flow"'
    assert flow["root"] == 15
    assert flow["profiles"] == ["a", "b", "c"]
    assert flow["budget"] == {
        "usd": "12.50",
        "wall": {"secs": 90, "nanos": 500000000},
        "calls": 50,
        "tokens": 100000,
    }
    nodes = flow["nodes"]
    assert len(nodes) == 16
    for node in nodes:
        assert list(node) == ["kind", "span", "budget", "grants", "declared_grants"]
        assert len(node["kind"]) == 1
    assert {next(iter(n["kind"])) for n in nodes} == KINDS

    first = nodes[0]
    assert first["span"] == {"file": "flows.py", "line": 12, "column": 5}
    assert first["declared_grants"] == []
    assert first["budget"] == {"usd": None, "wall": None, "calls": 0, "tokens": None}
    assert [(g["domain"], g["action"], g["resource"]) for g in first["grants"]] == [
        ("fs", "read", "/src/**"),
        ("net", "get", "api"),
        ("time", "now", ""),
    ]
    step = first["kind"]["step"]
    assert list(step) == ["ctx", "check", "tools", "reasoner", "fallbacks"]
    assert step["reasoner"] == {"name": "mock", "version": "^1.2"}
    assert step["ctx"] == {"budget": 1000, "sources": ["prompt", "evidence", {"other": "web"}]}
    assert step["tools"] == [
        {"name": "read_src", "version": None},
        {"name": "read_src", "version": ">=2"},
    ]
    assert step["fallbacks"] == [{"name": "backup", "version": None}]

    second = nodes[1]
    assert second["span"] is None and second["declared_grants"] is None
    assert second["budget"] == UNBOUNDED and second["grants"] == []

    assert nodes[3]["kind"] == {"par": {"join": "all", "branches": [0, 1]}}
    assert nodes[5]["kind"] == {
        "repair": {"k": 3, "body": 4, "verifier": {"name": "mock", "version": None}}
    }
    assert nodes[6]["kind"] == {"quorum": {"k": 2, "n": 3, "branches": [0, 1, 2]}}
    assert nodes[8]["kind"] == {
        "map_dyn": {"join": "first", "worker": 1, "producer": 0, "max_fanout": 8}
    }
    assert list(nodes[10]["kind"]["agent"]) == ["step", "stop", "max_steps"]
    assert nodes[11]["kind"] == {
        "sub": {
            "flow": {"name": "inner", "version": None},
            "attenuate": [{"action": "read", "domain": "fs", "resource": "/src/**"}],
        }
    }
    assert nodes[12]["kind"]["gate"]["timeout"] == {"secs": 600, "nanos": 0}
    assert list(nodes[12]["kind"]["gate"]) == ["body", "policy", "on_deny", "timeout"]
    assert nodes[13]["kind"] == {
        "route": {
            "arms": [{"then": 5, "when": {"any_of": []}}],
            "router": {"name": "router", "version": "1.0.0"},
            "default": None,
        }
    }
    assert nodes[14]["declared_grants"] == [{"action": "read", "domain": "fs", "resource": "**"}]
    assert nodes[15]["kind"] == {"recover": {"on": "tool_failure", "body": 14, "fallback": 2}}


def test_loading_ignores_key_order_stamp_and_unknown_keys(probe, written):
    data, digest = written
    document = cbor2.loads(data[10:])
    flow = reverse_maps(document["flow"])
    flow["added_in_a_newer_minor"] = {"x": [1, 2]}
    shuffled = b"QLLMARSH\x01\x00" + cbor2.dumps({"flow": flow, "ir": "1.9"})
    result = load(probe, shuffled)
    assert result.returncode == 0, result.stderr.decode()
    first_line, _, rewritten = result.stdout.partition(b"\n")
    assert first_line.decode() == f"ok {digest}"
    assert rewritten == data


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "truncated .qm file: a header needs 10 bytes, found 0"),
        (
            b"%PDF-1.7\x01\x00",
            'not a .qm file: expected it to start with "QLLMARSH", found "%PDF-1.7"',
        ),
        (
            b"QLLMARSH\x02\x00",
            "this .qm file uses container format version 2, but this build reads "
            "version 1; upgrade quillmarsh to read it",
        ),
        (
            b"QLLMARSH\x01\x00" + cbor2.dumps({"ir": "2.0"}),
            "this flow was written against IR version 2.0, but this build reads IR version 1.4; major "
            "versions are not compatible and are not migrated automatically",
        ),
        (
            b"QLLMARSH\x01\x00" + cbor2.dumps({"ir": "1.4"}),
            'could not decode canonical CBOR: Custom("missing field `flow`")',
        ),
    ],
)
def test_damaged_files(probe, data, message):
    result = load(probe, data)
    assert result.returncode == 1
    assert result.stderr.decode().strip() == message
