"""Flow.plan and Plan: compiling against a registry, CompileError contents, the report."""

import json

import cbor2
import pytest

from quillmarsh import _quillmarsh as qm


def registry():
    r = qm.Registry()
    r.add_tool(qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"]))
    r.add_reasoner("mock")
    r.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    return r


def one_step(reasoner="mock", tool="read_src", name="f"):
    b = qm.FlowBuilder(name)
    b.step(reasoner=reasoner, tools=[tool], check="mock", tokens=100, sources=["prompt"])
    return b.finish(0)


def test_plan_and_report():
    plan = one_step().plan(registry=registry())
    assert repr(plan) == "Plan(flow='f')"
    text = plan.explain()
    assert plan.explain("text") == plan.explain(format="text") == text
    report = json.loads(plan.explain("json"))
    assert plan.explain("json").startswith("{\n  ")  # indented
    assert report["registry"] == {
        "tools": 0,
        "reasoners": 0,
        "checkers": 0,
        "policies": 0,
        "flows": 0,
    }
    assert report["digest"] == one_step().digest()


ONE_STEP_REPORT = """\
flow f (1 nodes)
  digest {digest}
  registry 0 checkers, 0 flows, 0 policies, 0 reasoners, 0 tools

grant tree
  #0 step \u2014 fs:read:/src/**

disjointness
  no concurrent node, so nothing to prove

escalation
  none: no node in this flow may widen authority

cost
  unbounded
  unbounded: node 0: reasoner `mock` declares no cost model
  not every reasoner declares a price

conformance
  no profile claimed

determinism
  #0 a model call reasoner `mock` \u2014 journalled

isolation
  read_src runs process
  weakest tier: process (not virtualising)
  portable: no tool pins this flow to its host
"""


def test_explain_renders_the_plan_report():
    flow = one_step()
    plan = flow.plan(registry())
    assert plan.explain() == ONE_STEP_REPORT.format(digest=flow.digest())
    report = json.loads(plan.explain("json"))
    assert list(report) == [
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
    assert report["grants"] == [
        {
            "node": 0,
            "depth": 0,
            "kind": "step",
            "span": None,
            "grants": ["fs:read:/src/**"],
            "cap": None,
            "envelope": None,
            "cost": None,
        }
    ]
    assert report["cost"]["unbounded"] == ["node 0: reasoner `mock` declares no cost model"]
    assert report["isolation"] == {
        "tools": {"read_src": "process"},
        "weakest": "process",
        "virtualising": False,
        "pinned_to_a_host": False,
    }


def test_plan_keeps_its_own_copy():
    r = registry()
    plan = one_step().plan(r)
    before = plan.explain("json")
    r.add_tool(qm.ToolManifest("other", "1.0.0", []))
    assert plan.explain("json") == before


def test_cost_ceiling_is_none_when_unbounded():
    assert one_step().plan(registry()).cost_ceiling is None


def test_cost_ceiling_is_the_dollar_amount_of_the_bound():
    r = qm.Registry()
    r.add_tool(qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"]))
    r.add_reasoner(
        "mock",
        usd_per_million_in="3.00",
        usd_per_million_out="15",
        as_of=(2024, 1, 1),
        max_output=1000,
    )
    r.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    # 100 context tokens at $3 per million and 1000 output tokens at $15 per million.
    plan = one_step().plan(r)
    assert plan.cost_ceiling == "0.0153"
    assert "$0.0153" in plan.explain()


@pytest.mark.parametrize("format", ["TEXT", "Json", "", "text "])
def test_explain_refuses_other_formats(format):
    plan = one_step().plan(registry())
    with pytest.raises(ValueError) as info:
        plan.explain(format)
    assert str(info.value) == f"`{format}` is not a format; it is text or json"


def test_explain_argument_errors():
    plan = one_step().plan(registry())
    with pytest.raises(TypeError, match="'format'"):
        plan.explain(None)
    with pytest.raises(TypeError):
        plan.explain("text", "json")


def test_compile_error_carries_every_error_as_a_dict():
    flow = one_step(reasoner="nobody", tool="nothing", name="broken")
    with pytest.raises(qm.CompileError) as info:
        flow.plan(registry())
    error = info.value
    assert error.flow == "broken"
    assert len(error.diagnostics) == 2
    for diagnostic in error.diagnostics:
        assert list(diagnostic) == ["code", "severity", "message", "node"]
        assert diagnostic["code"] == "E0101"
        assert diagnostic["severity"] == "error"
        assert diagnostic["node"] == 0
    message = str(error)
    assert error.args == (message,)
    assert message.count("error[E0101]: ") == 2
    for diagnostic in error.diagnostics:
        assert f"error[E0101]: {diagnostic['message']}\n  --> node #0" in message
    assert isinstance(error, qm.QuillMarshError)


def test_diagnostic_without_a_node(tmp_path):
    path = tmp_path / "f.qm"
    one_step().save(str(path))
    document = cbor2.loads(path.read_bytes()[10:])
    document["flow"]["root"] = 7
    path.write_bytes(path.read_bytes()[:10] + cbor2.dumps(document, canonical=True))
    with pytest.raises(qm.CompileError) as info:
        qm.Flow.load(str(path)).plan(registry())
    assert [d["node"] for d in info.value.diagnostics] == [None]


def test_plan_argument_errors():
    with pytest.raises(TypeError, match="'registry' must be Registry"):
        one_step().plan(object())
    with pytest.raises(TypeError):
        one_step().plan()


def test_plan_is_not_constructible():
    with pytest.raises(TypeError):
        qm.Plan()
    assert qm.Plan.explain.__text_signature__ == '($self, format="text")'
    assert qm.Flow.plan.__text_signature__ == "($self, registry)"
