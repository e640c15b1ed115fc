"""The plan report's JSON form read back by Python's `json` module.

The probe prints the report of a fixture flow (a one-step flow, and one that uses every node
kind). Python parses it, checks the keys of every record in their order and the types of the
values, and then writes the parsed document again with its own indented writer: the bytes must be
the same, since both write two-space indentation, ": " after keys, "[]" and "{}" for empty
containers, the short escapes and \\u00xx for the other control characters, and every other
character as it is.
"""

import json
import subprocess

import pytest

REPORT_KEYS = [
    "flow",
    "digest",
    "nodes",
    "grants",
    "disjointness",
    "escalations",
    "cost",
    "conformance",
    "determinism",
    "isolation",
    "warnings",
    "registry",
]
ROW_KEYS = ["node", "depth", "kind", "span", "grants", "cap", "envelope", "cost"]
FIGURE_KEYS = ["tokens", "usd", "calls"]


def report(probe, fixture: str, form: str) -> bytes:
    result = subprocess.run([probe("report_probe"), fixture, form], capture_output=True, check=True)
    return result.stdout


def ordered(pairs):
    """Keeps every object as its list of pairs, so that key order and duplicates show."""
    return pairs


def check_figures(figures):
    assert [k for k, _ in figures] == FIGURE_KEYS
    values = dict(figures)
    assert isinstance(values["tokens"], int)
    assert isinstance(values["usd"], str)
    assert isinstance(values["calls"], int)


@pytest.mark.parametrize("fixture", ["small", "every_kind"])
def test_json_parses_and_round_trips(probe, fixture):
    raw = report(probe, fixture, "json")
    assert not raw.endswith(b"\n")
    text = raw.decode("utf-8")
    document = json.loads(text)
    assert json.dumps(document, indent=2, ensure_ascii=False) == text

    pairs = json.loads(text, object_pairs_hook=ordered)
    assert [k for k, _ in pairs] == REPORT_KEYS
    top = dict(pairs)
    assert len(top["digest"]) == 64
    assert all(c in "0123456789abcdef" for c in top["digest"])
    for row in top["grants"]:
        assert [k for k, _ in row] == ROW_KEYS
        if dict(row)["cost"] is not None:
            check_figures(dict(row)["cost"])
    cost = dict(top["cost"])
    assert [k for k, _ in top["cost"]] == ["ceiling", "heaviest", "unbounded", "fully_priced"]
    check_figures(cost["ceiling"])
    node, figures = cost["heaviest"]
    assert isinstance(node, int)
    check_figures(figures)
    assert [k for k, _ in top["isolation"]] == [
        "tools",
        "weakest",
        "virtualising",
        "pinned_to_a_host",
    ]
    assert [k for k, _ in top["registry"]] == [
        "checkers",
        "flows",
        "policies",
        "reasoners",
        "tools",
    ]


def test_every_kind_contents(probe):
    document = json.loads(report(probe, "every_kind", "json"))
    assert document["nodes"] == 20
    # Node 19 is unreachable: twenty nodes, nineteen rows.
    assert len(document["grants"]) == 19
    depths = {row["node"]: row["depth"] for row in document["grants"]}
    assert depths[18] == 0 and depths[2] == 1 and depths[6] == 3
    assert document["cost"]["ceiling"] == {"tokens": 102000, "usd": "0.7840", "calls": 22}
    assert document["disjointness"][0]["proved"] == [[0, 1]]
    assert document["isolation"]["tools"] == {"fetch": "process", "shell": "inproc"}
    envelope = {row["node"]: row["envelope"] for row in document["grants"]}[11]
    assert "\u2014" in envelope
    warning = document["warnings"][1]
    assert warning == 'warning[E0604]: a "quoted"\tand\\escaped warning\n  --> the flow\n'


def test_text_form_matches_the_json(probe):
    text = report(probe, "every_kind", "text").decode("utf-8")
    document = json.loads(report(probe, "every_kind", "json"))
    lines = text.split("\n")
    assert lines[0] == f"flow {document['flow']} ({document['nodes']} nodes)"
    assert lines[1] == f"  digest {document['digest']}"
    rows = [line for line in lines if " \u2014 " in line and line.lstrip().startswith("#")]
    grant_rows = rows[: len(document["grants"])]
    for line, row in zip(grant_rows, document["grants"]):
        indent = "  " * (row["depth"] + 1)
        assert line.startswith(f"{indent}#{row['node']} {row['kind']} \u2014 ")
    assert "    #0 \u2225 #1" in lines
