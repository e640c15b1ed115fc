"""`recover(on=...)` against every way a node fails, as the guide's table maps the failure
classes to the classes `on` names; and the exception a strict run raises for each failure."""

import pytest

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = {
    "fine": (lambda: "fine", {}),
    "other": (lambda: "other", {}),
    "fallback": (lambda: "fallback", {}),
    "too_long": (lambda: "too long", {}),
    "boom": (lambda: (_ for _ in ()).throw(ValueError("broken")), {}),
    "locate": (lambda: "/etc", {}),
    "read": (lambda path: "read", {"path": "fs:read:{path}/**"}),
    "many": (lambda: ["a", "b", "c"], {}),
    "spend": (lambda: qm.report_usage(tokens_in=10_000, tokens_out=0) or "spent", {}),
}
GRANTS = {"read": ["fs:read:/src/**"]}


def registry():
    registry = qm.Registry()
    for name in TOOLS:
        registry.add_tool(qm.ToolManifest(name, "1.0.0", GRANTS.get(name, [])))
    registry.add_reasoner("pick")
    registry.add_reasoner(
        "drafter",
        usd_per_million_in="1",
        usd_per_million_out="1",
        as_of=(2025, 1, 1),
        max_output=10,
    )
    for name in ["lint", "never"]:
        registry.add_checker(qm.CheckerManifest(name, "1.0.0"))
    return registry


def dispatcher():
    d = Dispatcher()
    for name, (fn, templates) in TOOLS.items():
        d.add_tool(
            qm.ToolManifest(name, "1.0.0", GRANTS.get(name, []), isolation="inproc"), fn, templates
        )
    d.add_checker(
        qm.Checker("lint", 1, lambda judged: judged["summary"] != "too long" or "too long")
    )
    d.add_checker(qm.Checker("never", 1, lambda judged: "not good enough"))
    d.add_router("pick", lambda text: "nowhere")
    return d


def step(b, tool, sources=("prompt",)):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=list(sources))


# Each way a node fails: how to build the failing node, and the failure class it ends with.
def check(b):
    return step(b, "too_long")


def grant(b):
    return b.seq([step(b, "locate"), step(b, "read", sources=["condensate"])])


def tool(b):
    return step(b, "boom")


def repair_rejected(b):
    return b.repair(step(b, "fine"), verifier="never", k=2)


def repair_failing(b):
    return b.repair(step(b, "boom"), verifier="lint", k=2)


def loop(b):
    return b.loop_(step(b, "fine"), cond="never", max_k=2)


def fanout(b):
    return b.map_dyn(producer=step(b, "many"), worker=step(b, "fine"), max_fanout=2)


def race(b):
    return b.race([step(b, "fine"), step(b, "fine")], accept="never")


def agent(b):
    turns = b.agent(
        reasoner="drafter",
        tools=["fine"],
        check="lint",
        tokens=100,
        sources=["prompt"],
        max_steps=2,
        stop="never",
    )
    b.set_budget(turns, tokens=10_000, calls=10, seconds=60)
    return turns


def quorum(b):
    # Three different answers: no two agree.
    return b.quorum([step(b, "fine"), step(b, "other"), step(b, "too_long")], k=2)


def first(b):
    return b.par([step(b, "boom"), step(b, "boom")], join="first")


def budget(b):
    # The tool reports more model spend than the plan's bound for one call of the step.
    return step(b, "spend")


def route(b):
    return b.route(router="pick", arms=[("somewhere", step(b, "fine"))])


WAYS = {
    check: ("evidence_rejected", qm.EvidenceRejected),
    grant: ("grant_violation", qm.GrantViolation),
    tool: ("runner_error", qm.RunnerError),
    repair_rejected: ("repair_exhausted", qm.RepairExhausted),
    repair_failing: ("repair_exhausted", qm.RepairExhausted),
    loop: ("loop_exhausted", qm.LoopExhausted),
    fanout: ("fanout_exceeded", qm.FanoutExceeded),
    race: ("race_lost", qm.RaceLost),
    agent: ("agent_exhausted", qm.AgentExhausted),
    quorum: ("quorum_not_reached", qm.QuorumNotReached),
    first: ("all_branches_failed", qm.AllBranchesFailed),
    budget: ("budget_exceeded", qm.BudgetExceeded),
    route: ("unmatched_route", qm.UnmatchedRoute),
}

# The guide's table: the failure classes each `on` catches.
CATCHES = {
    "budget_exceeded": {"budget_exceeded"},
    "grant_denied": {"grant_violation"},
    "tool_failure": {"runner_error", "panicked", "sandbox_error", "provider_error"},
    "evidence_rejected": {"evidence_rejected", "quorum_not_reached", "race_lost"},
    "bound_exhausted": {"repair_exhausted", "loop_exhausted", "agent_exhausted", "fanout_exceeded"},
    "any": {cls for cls, _ in WAYS.values()},
}


def flow(way, on=None):
    b = qm.FlowBuilder(way.__name__)
    failing = way(b)
    if on is not None:
        failing = b.recover(failing, on=on, fallback=step(b, "fallback"))
    return b.finish(failing)


@pytest.mark.parametrize("way", WAYS, ids=lambda way: way.__name__)
def test_each_class_of_recover_catches_what_the_guide_says(way):
    failure_class, _ = WAYS[way]
    with dispatcher() as d:
        failed = qm.run_blocking(flow(way), registry(), "q", dispatcher=d)
        assert (failed["succeeded"], failed["class"]) == (False, failure_class), failed["failure"]
        for on, caught in CATCHES.items():
            report = qm.run_blocking(flow(way, on), registry(), "q", dispatcher=d)
            if failure_class in caught:
                assert report["output"] == ["fallback"], (on, report["failure"])
            else:
                assert report["class"] == failure_class, on


@pytest.mark.parametrize("way", WAYS, ids=lambda way: way.__name__)
def test_a_strict_run_raises_the_type_of_its_failure_class(way):
    failure_class, raised = WAYS[way]
    with dispatcher() as d, pytest.raises(qm.QuillMarshError) as caught:
        qm.run_blocking(flow(way), registry(), "q", dispatcher=d, strict=True)
    assert type(caught.value) is raised
    assert caught.value.failure_class == failure_class


# Each failure class, the type a strict run raises for it, and that type's base.
TYPES = [
    ("grant_violation", "GrantViolation", "QuillMarshError"),
    ("budget_exceeded", "BudgetExceeded", "QuillMarshError"),
    ("evidence_rejected", "EvidenceRejected", "QuillMarshError"),
    ("quorum_not_reached", "QuorumNotReached", "EvidenceRejected"),
    ("race_lost", "RaceLost", "EvidenceRejected"),
    ("disjointness_unproven", "DisjointnessUnproven", "QuillMarshError"),
    ("sandbox_error", "SandboxError", "QuillMarshError"),
    ("provider_error", "ProviderError", "QuillMarshError"),
    ("runner_error", "RunnerError", "ProviderError"),
    ("panicked", "Panicked", "ProviderError"),
    ("repair_exhausted", "RepairExhausted", "BoundExhausted"),
    ("loop_exhausted", "LoopExhausted", "BoundExhausted"),
    ("agent_exhausted", "AgentExhausted", "BoundExhausted"),
    ("fanout_exceeded", "FanoutExceeded", "BoundExhausted"),
    ("cancelled", "Cancelled", "QuillMarshError"),
    ("unmatched_route", "UnmatchedRoute", "QuillMarshError"),
    ("all_branches_failed", "AllBranchesFailed", "QuillMarshError"),
    ("illegal_transition", "IllegalTransition", "QuillMarshError"),
    ("ledger_chain_broken", "LedgerChainBroken", "QuillMarshError"),
    ("canonical_error", "CanonicalError", "QuillMarshError"),
    ("context_over_budget", "ContextOverBudget", "QuillMarshError"),
    ("unknown_node", "UnknownNode", "QuillMarshError"),
    ("awaiting_approval", "AwaitingApproval", "QuillMarshError"),
]


@pytest.mark.parametrize("failure_class, name, base", TYPES)
def test_every_failure_class_has_a_type_of_its_own(failure_class, name, base):
    kind = getattr(qm, name)
    assert kind.__bases__ == (getattr(qm, base),)
    assert (kind.__module__, kind.__name__) == ("quillmarsh._quillmarsh", name)
    assert issubclass(kind, qm.QuillMarshError)
    assert kind.__doc__


def test_the_types_cover_every_failure_class_and_the_guide_names_each():
    import pathlib
    import typing

    from quillmarsh.typing import FailureClass

    guide = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "python-api.md").read_text()
    # One literal of many texts, or a union of one-text literals: the texts either way.
    classes = [
        text for arg in typing.get_args(FailureClass) for text in typing.get_args(arg) or [arg]
    ]
    assert sorted(cls for cls, _, _ in TYPES) == sorted(classes)
    for failure_class, name, _ in TYPES:
        assert f"`{failure_class}`" in guide, failure_class
        assert f"`{name}`" in guide, name
