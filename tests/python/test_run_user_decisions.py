"""The decisions of repair, loop_, agent, race and route made by the user's checkers and routers
through a dispatcher, one table per kind, with tools in this interpreter and in child ones; and
the mock's decisions, unchanged, without a dispatcher."""

import re
import warnings

import pytest

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

ROADS = ["host", "process"]


def registry():
    registry = qm.Registry()
    for name in ["echo", "upper"]:
        registry.add_tool(qm.ToolManifest(name, "1.0.0", []))
    for name in ["drafter", "classify"]:
        registry.add_reasoner(
            name,
            usd_per_million_in="1",
            usd_per_million_out="1",
            as_of=(2025, 1, 1),
            max_output=100,
        )
    for name in ["lint", "judge"]:
        registry.add_checker(qm.CheckerManifest(name, "1.0.0"))
    return registry


class Judge:
    """A judge that passes from its `passes_at`-th call on (never when None), or raises; it
    keeps the summaries it was shown."""

    def __init__(self, passes_at, raises=False):
        self.passes_at, self.raises, self.seen = passes_at, raises, []

    def __call__(self, judged):
        self.seen.append(judged["summary"])
        if self.raises:
            raise ValueError("judge broke")
        if self.passes_at is not None and len(self.seen) >= self.passes_at:
            return True
        return f"not yet ({len(self.seen)})"


def served(module, road, judge=None):
    isolation = "inproc" if road == "host" else "process"
    d = Dispatcher()
    for name in ["echo", "upper"]:
        d.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation=isolation), getattr(module, name))
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    if judge is not None:
        d.add_checker(qm.Checker("judge", 1, judge))
    return d


def step(b, tool="echo", sources=("prompt", "condensate")):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=list(sources))


def decision_rows(report):
    return [
        (row["checker"], row["verdict"], row["signed"])
        for row in report["evidence"]
        if row["checker"] == "judge"
    ]


# (passes_at, raises, limit, succeeded, tries, class, last reason)
RETRIES = [
    ("first", 1, False, 3, True, 1, None, None),
    ("third", 3, False, 3, True, 3, None, None),
    ("never", None, False, 3, False, 3, "exhausted", "not yet (3)"),
    ("limit_one", None, False, 1, False, 1, "exhausted", "not yet (1)"),
    (
        "raises",
        None,
        True,
        2,
        False,
        2,
        "exhausted",
        "the checker raised ValueError('judge broke')",
    ),
]
EXHAUSTED = {"repair": "repair_exhausted", "loop": "loop_exhausted", "agent": "agent_exhausted"}


def retry_flow(kind, limit):
    b = qm.FlowBuilder(kind)
    if kind == "repair":
        root = b.repair(step(b), verifier="judge", k=limit)
    elif kind == "loop":
        root = b.loop_(step(b), cond="judge", max_k=limit)
    else:
        root = b.agent(
            reasoner="drafter",
            tools=["echo"],
            check="lint",
            tokens=100,
            sources=["prompt", "condensate"],
            max_steps=limit,
            stop="judge",
        )
        b.set_budget(root, tokens=100_000)
    return b.finish(root)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", ["repair", "loop", "agent"])
@pytest.mark.parametrize(
    "case, passes_at, raises, limit, succeeded, tries, failure, last",
    RETRIES,
    ids=[row[0] for row in RETRIES],
)
def test_retries_until_the_users_checker_passes(
    user_tools, road, kind, case, passes_at, raises, limit, succeeded, tries, failure, last
):
    judge = Judge(passes_at, raises)
    with served(user_tools, road, judge) as d:
        report = qm.run_blocking(retry_flow(kind, limit), registry(), "q", dispatcher=d)
    assert report["succeeded"] is succeeded, report["failure"]
    # The body ran once per judgement, each a step of its own.
    assert len(judge.seen) == tries
    rows = decision_rows(report)
    verdicts = [
        "pass" if succeeded and i == tries - 1 else ("inconclusive" if raises else "fail")
        for i in range(tries)
    ]
    assert rows == [("judge", v, True) for v in verdicts]
    if succeeded:
        assert report["steps"] == tries
        assert len(report["output"]) == 1
        return
    assert report["class"] == EXHAUSTED[kind]
    assert report["output"] == []
    assert last in report["failure"]
    if kind == "repair":
        # The repair node and its verifier are named, never an attempt's step.
        assert report["failure"].startswith("repair at node #1 under the verifier `judge` ")
        assert "step:" not in report["failure"]


def test_evidence_rows_follow_the_journal(user_tools):
    """A repair's rows alternate its body's check and its verifier's verdict, attempt by
    attempt, as the journal wrote them."""
    with served(user_tools, "host", Judge(2)) as d:
        report = qm.run_blocking(retry_flow("repair", 3), registry(), "q", dispatcher=d)
    rows = [(row["checker"], row["verdict"]) for row in report["evidence"]]
    assert rows == [("lint", "pass"), ("judge", "fail"), ("lint", "pass"), ("judge", "pass")]


def test_a_loop_and_an_agent_show_each_try_the_previous_output(user_tools):
    """The judge sees each iteration's output, and the next iteration's tool its input, the
    node's input followed by the previous output (which the tool, taking the first, ignores)."""
    judge = Judge(2)
    with served(user_tools, "host", judge) as d:
        report = qm.run_blocking(retry_flow("loop", 3), registry(), "q", dispatcher=d)
    assert report["output"] == ["echo(q)"]
    assert judge.seen == ["echo(q)", "echo(q)"]


@pytest.mark.parametrize("kind", ["repair", "loop", "agent"])
def test_without_a_dispatcher_the_mock_passes_at_once(kind):
    report = qm.run_blocking(retry_flow(kind, 3), registry(), "q")
    assert (report["succeeded"], report["steps"], report["output"]) == (True, 1, [])
    assert all(row["checker"] != "judge" for row in report["evidence"])


# ---- race ----------------------------------------------------------------------------------

RACES = [
    # (case, judge that accepts a summary, raises, succeeded, outputs allowed)
    ("any", lambda s: True, False, True, [["echo(q)"], ["Q"]]),
    ("only_upper", lambda s: s == "Q" or "lowercase", False, True, [["Q"]]),
    ("none", lambda s: "never", False, False, None),
    ("raises", None, True, False, None),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "case, accepts, raises, succeeded, allowed", RACES, ids=[r[0] for r in RACES]
)
def test_a_race_takes_the_first_branch_the_users_checker_accepts(
    user_tools, road, case, accepts, raises, succeeded, allowed
):
    seen = []

    def judge(judged):
        seen.append(judged["summary"])
        if raises:
            raise ValueError("judge broke")
        return accepts(judged["summary"])

    with served(user_tools, road, judge) as d:
        b = qm.FlowBuilder("racing")
        flow = b.finish(b.race([step(b, "echo"), step(b, "upper")], accept="judge"))
        report = qm.run_blocking(flow, registry(), "q", dispatcher=d)
    assert report["succeeded"] is succeeded, report["failure"]
    if succeeded:
        assert report["output"] in allowed
        assert decision_rows(report)[-1:] == [("judge", "pass", True)]
    else:
        assert report["class"] == "race_lost"
        assert sorted(seen) == ["Q", "echo(q)"]
        # Every verdict is evidence, a rejected branch's too.
        verdict = "inconclusive" if raises else "fail"
        assert decision_rows(report) == [("judge", verdict, True)] * 2


def test_without_a_dispatcher_the_race_takes_the_first_to_finish():
    b = qm.FlowBuilder("racing")
    flow = b.finish(b.race([step(b, "echo"), step(b, "upper")], accept="judge"))
    report = qm.run_blocking(flow, registry(), "q")
    assert (report["succeeded"], report["output"]) == (True, [])


# ---- route ---------------------------------------------------------------------------------


def route_flow(default):
    b = qm.FlowBuilder("routing")
    left, right, fallback = step(b, "echo"), step(b, "upper"), step(b, "echo", ["condensate"])
    b.set_budget(left, tokens=1_000)
    root = b.route(
        router="classify",
        arms=[("left", left), (["right", "upper"], right)],
        default=fallback if default else None,
    )
    b.set_budget(root, tokens=10_000)
    return b.finish(root)


ROUTES = [
    # (case, router, default, class, output or failure text)
    ("first_arm", lambda text: "left", False, None, ["echo(q)"]),
    ("second_arm", lambda text: "upper", False, None, ["Q"]),
    ("by_input", lambda text: "right" if text == "q" else "left", False, None, ["Q"]),
    ("default", lambda text: "elsewhere", True, None, ["echo()"]),
    (
        "unmatched",
        lambda text: "elsewhere",
        False,
        "unmatched_route",
        'produced "elsewhere", which no arm matches and there is no default; the arms hold '
        '"left", "right", "upper"',
    ),
    (
        "raises",
        lambda text: 1 / 0,
        True,
        "runner_error",
        "router `classify` raised ZeroDivisionError: division by zero",
    ),
    (
        "not_a_str",
        lambda text: 3,
        True,
        "runner_error",
        "router `classify` returned int, and a router returns its label as a str",
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "case, router, default, failure_class, expected", ROUTES, ids=[r[0] for r in ROUTES]
)
def test_a_route_runs_the_arm_the_users_router_names(
    user_tools, road, case, router, default, failure_class, expected
):
    seen = []

    def routed(text):
        seen.append(text)
        return router(text)

    with served(user_tools, road) as d:
        d.add_router("classify", routed)
        report = qm.run_blocking(route_flow(default), registry(), "q", dispatcher=d)
    assert seen == ["q"]
    assert report["class"] == failure_class, report["failure"]
    if failure_class is None:
        assert report["output"] == expected
    else:
        assert expected in report["failure"]
        assert report["steps"] <= 1 and report["output"] == []


def test_without_a_dispatcher_or_a_router_the_first_arm_runs(user_tools):
    assert qm.run_blocking(route_flow(False), registry(), "q")["succeeded"]
    with served(user_tools, "host") as d, pytest.warns(RuntimeWarning, match="router `classify`"):
        report = qm.run_blocking(route_flow(False), registry(), "q", dispatcher=d)
    assert report["output"] == ["echo(q)"]


def test_add_router_refuses_a_name_served_twice_and_a_coroutine_function():
    d = Dispatcher()
    assert d.router("r") is None
    fn = d.add_router("r", str.upper)
    assert fn is str.upper and d.router("r") is str.upper
    with pytest.raises(ValueError, match="router `r` is already served"):
        d.add_router("r", str.lower)

    async def later(text: str) -> str:
        return text

    with pytest.raises(TypeError, match="router `s`: `.*later` is a coroutine function"):
        d.add_router("s", later)
    assert d.router("s") is None
    d.close()


# ---- names the dispatcher does not serve ---------------------------------------------------


def test_a_run_says_once_which_checkers_and_routers_are_not_served(user_tools):
    b = qm.FlowBuilder("misspelt")
    left = step(b)
    b.set_budget(left, tokens=1_000)
    routed = b.route(router="classify", arms=[("left", left)])
    b.set_budget(routed, tokens=10_000)
    body = b.repair(b.seq([routed, step(b)]), verifier="judge", k=2)
    flow = b.finish(b.loop_(body, cond="judge", max_k=2))
    with served(user_tools, "host") as d:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            report = qm.run_blocking(flow, registry(), "q", dispatcher=d)
        assert report["succeeded"], report["failure"]
        said = [str(w.message) for w in caught if w.category is RuntimeWarning]
        expected = (
            "checker `judge`, router `classify` are not served: the mock passes them (flow "
            "`misspelt` names them, and its dispatcher serves none of them: add them with "
            "`add_checker` or `add_router`, or correct the names)"
        )
        assert said == [expected]
        d.add_checker(qm.Checker("judge", 1, lambda judged: True))
        d.add_router("classify", lambda text: "left")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert qm.run_blocking(flow, registry(), "q", dispatcher=d)["succeeded"]
        # Under a filter that makes warnings errors, the run does not start.
        b = qm.FlowBuilder("typo")
        typo = b.finish(b.repair(step(b), verifier="jugde", k=1))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning, match=re.escape("checker `jugde` is not served")):
                qm.run_blocking(typo, registry_with("jugde"), "q", dispatcher=d)


def registry_with(*checkers):
    r = registry()
    for name in checkers:
        r.add_checker(qm.CheckerManifest(name, "1.0.0"))
    return r


def test_a_dispatcher_without_router_leaves_routes_to_the_mock_and_says_so(user_tools):
    """`router` is optional on a dispatcher: one that has none serves no router."""

    class Plain:
        def __init__(self, inner):
            self.inner = inner

        def tool(self, name):
            return self.inner.tool(name)

        def checker(self, name):
            return self.inner.checker(name)

        def begin(self, name, kwargs):
            return self.inner.begin(name, kwargs)

    with served(user_tools, "host") as d:
        d.add_router("classify", lambda text: "right")
        with pytest.warns(RuntimeWarning, match=re.escape("router `classify` is not served")):
            report = qm.run_blocking(route_flow(False), registry(), "q", dispatcher=Plain(d))
    assert report["output"] == ["echo(q)"]
