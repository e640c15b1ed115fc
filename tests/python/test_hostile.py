"""Planning flows built to exhaust the planner: each ends at once, with a readable outcome."""

import json

import pytest

from quillmarsh import _quillmarsh as qm


def registry():
    r = qm.Registry()
    r.add_tool(qm.ToolManifest("read", "1.0.0", ["fs:read:/src/**"]))
    r.add_tool(qm.ToolManifest("write", "1.0.0", ["fs:write:/out/**"]))
    r.add_reasoner("mock")
    r.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    return r


def step(b, tool):
    return b.step(reasoner="mock", tools=[tool], check="mock", tokens=100, sources=["prompt"])


def repeated_par(tool, count=2000):
    b = qm.FlowBuilder("wide")
    s = step(b, tool)
    return b.finish(b.par([s] * count))


def test_a_par_repeating_a_writing_step_reports_a_bounded_error():
    with pytest.raises(qm.CompileError) as info:
        repeated_par("write").plan(registry())
    diagnostics = info.value.diagnostics
    assert len(diagnostics) == 33
    assert diagnostics[0]["message"] == "branches #0 and #0 of par #1 can interfere"
    assert diagnostics[-1]["message"] == (
        "1998968 more pair(s) of branches of par #1 can interfere or cannot be proved not to "
        "interfere"
    )
    assert len(str(info.value)) < 20_000


def test_a_par_repeating_a_reading_step_lists_a_bounded_number_of_pairs():
    plan = repeated_par("read").plan(registry())
    text = plan.explain()
    assert "  #1 over 2000 branch(es): 1999000 pair(s) proved unable to interfere\n" in text
    assert "    \u2026 1998744 more pair(s)\n" in text
    row = json.loads(plan.explain("json"))["disjointness"][0]
    assert len(row["proved"]) == 256
    assert row["unlisted"] == 1998744


def test_a_deep_chain_explains_in_proportion():
    b = qm.FlowBuilder("deep")
    node = step(b, "read")
    for _ in range(10_000):
        node = b.seq([node])
    text = b.finish(node).plan(registry()).explain()
    assert len(text) < 2_000_000
    assert "[10000] #0 step \u2014 fs:read:/src/**\n" in text


def test_nested_caps_of_many_wildcard_atoms():
    cap = [f"fs:read:/d{i}/*/f" for i in range(3000)] + ["fs:read:/src/**"]
    b = qm.FlowBuilder("caps")
    s = step(b, "read")
    b.set_cap(s, cap)
    root = b.seq([s])
    b.set_cap(root, cap)
    plan = b.finish(root).plan(registry())
    report = json.loads(plan.explain("json"))
    assert [len(row["cap"]) for row in report["grants"]] == [3001, 3001]
