"""The combinator list and the parity of the Python builder with the native reference flow."""

import re

import blake3
import cbor2
import pytest

from quillmarsh import _quillmarsh as qm


def reference_builder(**change):
    """The reference flow authored node by node; `change` alters one detail of it."""
    b = qm.FlowBuilder(
        "reference", tokens=100000, calls=50, profiles=change.get("profiles", ["A", "B"])
    )
    step = dict(
        reasoner="mock", check="mock", tokens=1000, sources=["prompt"], fallbacks=["backup"]
    )
    b.step(**{**step, "tools": ["read_src"], "tokens": change.get("step_tokens", 1000)})
    b.step(tools=["write_out"], **step)
    b.step(tools=["audit"], **step)
    b.par([0, 1])
    b.seq([3, 2])
    b.repair(4, verifier="mock", k=3)
    b.quorum([0, 1, 2], k=2)
    b.race([0, 1], accept="mock")
    b.map_dyn(producer=0, worker=1, max_fanout=8, join=change.get("join", "first"))
    b.loop_(2, cond="converged", max_k=5)
    b.agent(
        reasoner="mock",
        tools=["read_src"],
        check="mock",
        tokens=1000,
        sources=["prompt"],
        max_steps=10,
        stop="done",
        fallbacks=["backup"],
    )
    b.sub("inner", attenuate=["fs:read:/src/**"])
    b.gate(policy="approval", body=11, on_deny=2, seconds=change.get("seconds", 600))
    b.route(
        router="classifier",
        arms=change.get("arms", [("fix", 5), (["check", "verify"], 6)]),
        default=7,
    )
    b.seq([8, 9, 10, 12, 13])
    b.set_budget(14, tokens=50000)
    if not change.get("no_cap"):
        b.set_cap(14, ["fs:read:**"])
    b.recover(14, on="bound_exhausted", fallback=2)
    return b


def test_combinators():
    names = qm.combinators()
    assert names == [
        "step",
        "seq",
        "par",
        "route",
        "repair",
        "quorum",
        "race",
        "map_dyn",
        "agent",
        "sub",
        "gate",
        "loop",
        "recover",
    ]
    for name in names:
        assert callable(getattr(qm.FlowBuilder, "loop_" if name == "loop" else name))
    names.append("extra")
    assert len(qm.combinators()) == 13


def test_reference_digest_is_stable_hex():
    digest = qm.reference_flow_digest()
    assert re.fullmatch("[0-9a-f]{64}", digest)
    assert qm.reference_flow_digest() == digest


def ref(name):
    return {"name": name, "version": None}


def node(kind, budget_tokens=None, cap=None):
    return {
        "kind": kind,
        "grants": [],
        "declared_grants": cap,
        "span": None,
        "budget": {"tokens": budget_tokens, "usd": None, "wall": None, "calls": None},
    }


def reference_step(tool):
    return {
        "reasoner": ref("mock"),
        "tools": [ref(tool)],
        "check": ref("mock"),
        "ctx": {"budget": 1000, "sources": ["prompt"]},
        "fallbacks": [ref("backup")],
    }


def atom(domain, action, resource):
    return {"domain": domain, "action": action, "resource": resource}


# The reference flow written out field by field, as its flow map.
REFERENCE_MAP = {
    "name": "reference",
    "root": 15,
    "budget": {"tokens": 100000, "usd": None, "wall": None, "calls": 50},
    "profiles": ["a", "b"],
    "nodes": [
        node({"step": reference_step("read_src")}),
        node({"step": reference_step("write_out")}),
        node({"step": reference_step("audit")}),
        node({"par": {"branches": [0, 1], "join": "all"}}),
        node({"seq": {"children": [3, 2]}}),
        node({"repair": {"body": 4, "verifier": ref("mock"), "k": 3}}),
        node({"quorum": {"branches": [0, 1, 2], "n": 3, "k": 2}}),
        node({"race": {"branches": [0, 1], "accept": ref("mock")}}),
        node({"map_dyn": {"producer": 0, "worker": 1, "max_fanout": 8, "join": "first"}}),
        node({"loop": {"body": 2, "cond": ref("converged"), "max_k": 5}}),
        node({"agent": {"step": reference_step("read_src"), "max_steps": 10, "stop": ref("done")}}),
        node({"sub": {"flow": ref("inner"), "attenuate": [atom("fs", "read", "/src/**")]}}),
        node(
            {
                "gate": {
                    "policy": ref("approval"),
                    "body": 11,
                    "on_deny": 2,
                    "timeout": {"secs": 600, "nanos": 0},
                }
            }
        ),
        node(
            {
                "route": {
                    "router": ref("classifier"),
                    "arms": [
                        {"when": {"label": "fix"}, "then": 5},
                        {"when": {"any_of": ["check", "verify"]}, "then": 6},
                    ],
                    "default": 7,
                }
            }
        ),
        node(
            {"seq": {"children": [8, 9, 10, 12, 13]}},
            budget_tokens=50000,
            cap=[atom("fs", "read", "**")],
        ),
        node({"recover": {"body": 14, "on": "bound_exhausted", "fallback": 2}}),
    ],
}


def test_native_digest_is_the_digest_of_the_reference_structure(tmp_path):
    canonical = cbor2.dumps(REFERENCE_MAP, canonical=True)
    assert blake3.blake3(canonical).hexdigest() == qm.reference_flow_digest()
    path = tmp_path / "ref.qm"
    reference_builder().finish(15).save(str(path))
    assert cbor2.loads(path.read_bytes()[10:])["flow"] == REFERENCE_MAP


def test_python_authored_flow_has_the_native_digest():
    flow = reference_builder().finish(15)
    assert flow.digest() == qm.reference_flow_digest()


@pytest.mark.parametrize(
    "change",
    [
        {"profiles": ["A"]},
        {"join": "all"},
        {"seconds": 601},
        {"arms": [(["check", "verify"], 6), ("fix", 5)]},
        {"arms": [(["fix"], 5), (["check", "verify"], 6)]},
        {"no_cap": True},
        {"step_tokens": 1001},
    ],
)
def test_any_difference_changes_the_digest(change):
    assert reference_builder(**change).finish(15).digest() != qm.reference_flow_digest()
