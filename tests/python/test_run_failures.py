"""Runs that fail, from Python: the report of a failed run, and the exception a strict run raises
for each failure class a dispatcher's tools and checkers can bring about."""

import re

import pytest
from run_support import RUN_REPORT_KEYS

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

LOCATE = qm.ToolManifest("locate", "1.0.0", [], isolation="inproc")
READ = qm.ToolManifest("read", "1.0.0", ["fs:read:/src/**"], isolation="inproc")
BOOM = qm.ToolManifest("boom", "1.0.0", [], isolation="inproc")


def judge(item):
    return True if item["summary"] != "too long" else "it is too long"


def broken():
    raise ValueError("broken")


def registry():
    registry = qm.Registry()
    for manifest in (LOCATE, READ, BOOM):
        registry.add_tool(manifest)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def step(b, tool, sources=("prompt",)):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=200, sources=sources)


def two_steps(case):
    """A dispatcher and a flow whose first step passes and whose second fails as `case` says."""
    d = Dispatcher()
    d.add_checker(qm.Checker("lint", 2, judge))
    b = qm.FlowBuilder(case)
    first = step(b, "locate")
    if case == "check":
        d.add_tool(LOCATE, lambda: "fine")
        d.add_tool(READ, lambda: "too long")
        second = step(b, "read")
    elif case == "grant":
        # The second step's input is the first one's output, which names a path outside its grant.
        d.add_tool(LOCATE, lambda: "/etc")
        d.add_tool(READ, lambda path: "read", {"path": "fs:read:{path}/**"})
        second = step(b, "read", sources=["condensate"])
    else:
        d.add_tool(LOCATE, lambda: "fine")
        d.add_tool(BOOM, broken)
        second = step(b, "boom")
    return d, b.finish(b.seq([first, second]))


def test_a_budget_stop_after_three_calls_reports_what_the_three_spent():
    registry = qm.Registry()
    registry.add_tool(LOCATE)
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    # A step of 200 tokens in and at most 1,000 out: at most 1,200 tokens a call.
    registry.add_reasoner(
        "drafter",
        usd_per_million_in="2",
        usd_per_million_out="10",
        as_of=(2025, 1, 1),
        max_output=1_000,
    )
    b = qm.FlowBuilder("spending", tokens=4_800)
    flow = b.finish(
        b.seq([step(b, "locate", ["prompt" if i == 0 else "condensate"]) for i in range(4)])
    )
    calls = []

    def locate(text):
        calls.append(text)
        # The third call reports one token more than a call may spend: the run stops there.
        quillmarsh.report_usage(tokens_in=100, tokens_out=1_101 if len(calls) == 3 else 600)
        return "found"

    with Dispatcher() as d:
        d.add_tool(LOCATE, locate)
        d.add_checker(qm.Checker("lint", 2, judge))
        report = qm.run_blocking(flow, registry, "q", dispatcher=d)
    assert (report["succeeded"], report["class"], len(calls)) == (False, "budget_exceeded", 3)
    assert report["spent"] == {
        "tokens": 700 + 700 + 1_201,
        "usd": 2 * (200 + 6_000) + (200 + 11_010),
        "wall": report["spent"]["wall"],
        "calls": 3,
    }


def test_report_of_a_failed_run():
    d, flow = two_steps("check")
    with d:
        report = qm.run_blocking(flow, registry(), dispatcher=d)
    assert list(report) == RUN_REPORT_KEYS
    assert report["succeeded"] is False
    assert report["class"] == "evidence_rejected"
    assert re.fullmatch(r"step step:[0-9a-f]{64} was refused: it is too long", report["failure"])
    # A failed run reports what it spent up to its failure, with the keys of a success.
    assert list(report["spent"]) == ["tokens", "usd", "wall", "calls"]
    assert report["spent"]["calls"] == 2
    # Every lifecycle move of both steps is a record: more than the two steps.
    assert report["steps"] > 2
    assert report["interpreters"] is None
    # Only a commit carries evidence: the first step's, signed by the run's key.
    [row] = report["evidence"]
    assert list(row) == [
        "node",
        "step",
        "checker",
        "version",
        "verdict",
        "reason",
        "permits_commit",
        "signed",
    ]
    assert {k: v for k, v in row.items() if k != "step"} == {
        "node": 0,
        "checker": "lint",
        "version": 2,
        "verdict": "pass",
        "reason": None,
        "permits_commit": True,
        "signed": True,
    }
    # Both steps ran their tool in this interpreter, and said so.
    assert [r["node"] for r in report["isolation"]] == [0, 1]
    for r in report["isolation"]:
        assert list(r) == [
            "node",
            "step",
            "tier",
            "enforced",
            "virtualising",
            "enforces_nothing",
            "worker",
            "connections",
            "calls",
        ]
        assert r["tier"] == "inproc"
        assert list(r["enforced"]) == ["fs", "net", "proc", "env", "secret"]
        assert (r["virtualising"], r["enforces_nothing"], r["worker"]) == (False, True, None)


@pytest.mark.parametrize(
    "case, raised, failure_class, attributes",
    [
        (
            "check",
            qm.EvidenceRejected,
            "evidence_rejected",
            {"checker": None, "verdict": None, "reason": "it is too long"},
        ),
        (
            "grant",
            qm.GrantViolation,
            "grant_violation",
            {"requested": ["fs:read:/etc/**"], "permitted": ["fs:read:/src/**"]},
        ),
        (
            "tool",
            qm.RunnerError,
            "runner_error",
            {"provider": None, "detail": "tool `boom` raised ValueError: broken"},
        ),
    ],
)
def test_a_strict_run_raises_the_exception_of_its_class(case, raised, failure_class, attributes):
    d, flow = two_steps(case)
    with d:
        report = qm.run_blocking(flow, registry(), dispatcher=d)
        with pytest.raises(raised) as caught:
            qm.run_blocking(flow, registry(), dispatcher=d, strict=True)
    error = caught.value
    assert type(error) is raised
    # Step ids derive from the plan and the node, so the same failure reads the same.
    assert error.args == (report["failure"],)
    assert list(vars(error)) == ["failure_class", "run", "steps", *attributes]
    assert error.failure_class == failure_class == report["class"]
    assert re.fullmatch(r"run:[0-9A-HJKMNP-TV-Z]{26}", error.run) and error.run != report["run"]
    # The same flow writes the same records each time.
    assert error.steps == report["steps"]
    assert {name: getattr(error, name) for name in attributes} == attributes


def test_a_grant_violation_names_its_node_and_tool_then_the_step():
    d, flow = two_steps("grant")
    with d:
        report = qm.run_blocking(flow, registry(), dispatcher=d)
    assert re.fullmatch(
        r"step at node #1 \(tool `read`\) requested fs:read:/etc/\*\*, which exceeds its grant "
        r"\(step step:[0-9a-f]{64}\)",
        report["failure"],
    ), report["failure"]


def test_a_dispatcher_that_cannot_answer_is_a_provider_error():
    b = qm.FlowBuilder("lost")
    flow = b.finish(step(b, "locate"))
    with pytest.raises(qm.ProviderError) as caught:
        qm.run_blocking(flow, registry(), dispatcher=object(), strict=True)
    assert caught.value.failure_class == "runner_error"
    assert caught.value.detail == "AttributeError: 'object' object has no attribute 'tool'"
