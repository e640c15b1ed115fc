"""quillmarsh.report_usage: model tokens a tool reports during its call, in this interpreter and
in a child one, priced at the step's reasoner, charged against the run's budgets, and held to
the bound the plan proved for one call."""

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

ROADS = ["host", "process"]


def registry(priced=True):
    registry = qm.Registry()
    registry.add_tool(qm.ToolManifest("spend", "1.0.0", []))
    if priced:
        # One call: at most 100 tokens in and 1,000 out, so 1,100 tokens and $0.0102.
        registry.add_reasoner(
            "drafter",
            usd_per_million_in="2",
            usd_per_million_out="10",
            as_of=(2025, 1, 1),
            max_output=1_000,
        )
    else:
        registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def spending_flow(**budget):
    b = qm.FlowBuilder("spending", **budget)
    return b.finish(
        b.step(reasoner="drafter", tools=["spend"], check="lint", tokens=100, sources=["prompt"])
    )


def served(module, road):
    d = Dispatcher()
    isolation = "inproc" if road == "host" else "process"
    d.add_tool(qm.ToolManifest("spend", "1.0.0", [], isolation=isolation), module.spend)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


# (case, the flow's budget, "tokens in,tokens out" reported, class, unit, spent tokens and usd)
SPENDING = [
    ("within", {"tokens": 1_100}, "300,200", None, None, (500, 2_600)),
    ("no_budget", {}, "100,1000", None, None, (1_100, 10_200)),
    ("tokens_budget", {"tokens": 1_100}, "600,600", "budget_exceeded", "tokens", None),
    ("usd_budget", {"usd": "0.0102"}, "0,1050", "budget_exceeded", "usd", None),
    ("past_the_call_bound", {"tokens": 1_000_000}, "1000,101", "budget_exceeded", "tokens", None),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "case, budget, reported, failure_class, unit, spent", SPENDING, ids=[c[0] for c in SPENDING]
)
def test_reported_tokens_are_priced_and_charged(
    user_tools, road, case, budget, reported, failure_class, unit, spent
):
    flow = spending_flow(**budget)
    with served(user_tools, road) as d:
        report = qm.run_blocking(flow, registry(), reported, dispatcher=d)
        assert report["class"] == failure_class, report["failure"]
        if failure_class is None:
            assert (report["spent"]["tokens"], report["spent"]["usd"]) == spent
            assert report["output"] == [f"spent {reported}"]
            return
        with pytest.raises(qm.BudgetExceeded) as raised:
            qm.run_blocking(flow, registry(), reported, dispatcher=d, strict=True)
    assert raised.value.unit == unit
    assert f"exceeded its {unit} budget" in report["failure"]
    if case == "past_the_call_bound":
        # The budget had room; the plan's bound of one call, 1,100 tokens, did not.
        assert report["failure"].endswith("used 1101, reserved 1100")


def test_an_unpriced_reasoner_counts_tokens_and_no_dollars(user_tools):
    with served(user_tools, "host") as d:
        report = qm.run_blocking(spending_flow(), registry(priced=False), "5000,7000", dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert (report["spent"]["tokens"], report["spent"]["usd"]) == (12_000, 0)


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"tokens_in": -1, "tokens_out": 0}, ValueError, "`tokens_in` must be 0 or more, not -1"),
        ({"tokens_in": 0, "tokens_out": 1.5}, TypeError, "`tokens_out` must be an int, not float"),
        ({"tokens_in": True, "tokens_out": 0}, TypeError, "`tokens_in` must be an int, not bool"),
        ({"tokens_in": 1, "tokens_out": 1}, RuntimeError, "outside a tool's call"),
    ],
)
def test_report_usage_refuses_bad_figures_and_calls_outside_a_tool(arguments, error, message):
    with pytest.raises(error, match=message):
        quillmarsh.report_usage(**arguments)


def test_a_tool_whose_report_is_refused_fails_its_step_and_spends_nothing():
    def spend(text: str) -> str:
        quillmarsh.report_usage(tokens_in=10, tokens_out=0)
        quillmarsh.report_usage(tokens_in=-5, tokens_out=0)
        return "never"

    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("spend", "1.0.0", [], isolation="inproc"), spend)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        report = qm.run_blocking(spending_flow(), registry(), "q", dispatcher=d)
        # The meter is the call's own: a report after the call is outside any tool.
        with pytest.raises(RuntimeError):
            quillmarsh.report_usage(tokens_in=1, tokens_out=1)
    assert report["class"] == "runner_error"
    assert report["failure"].endswith(
        "tool `spend` raised ValueError: report_usage: `tokens_in` must be 0 or more, not -5"
    )
