"""Served reasoners: a step's calls proposed by the user's function, checked against the step's
grants before any runs, in every kind that runs a step (step, agent, loop_, repair), with tools
in this interpreter and in child ones; what each turn is told of the earlier ones; and what a
reasoner, a router and a judge spend, charged against the budgets."""

import ast
import functools
import json
import logging
import subprocess
import sys
import textwrap
import threading
import time
import types
from decimal import Decimal

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher, _PoolState

ROADS = ["host", "process"]
KINDS = ["step", "agent", "loop", "repair"]

TOOLS = """
import os
import pathlib

import quillmarsh


def ls(path: str) -> str:
    return " ".join(sorted(os.listdir(path)))


def read(path: str) -> str:
    return pathlib.Path(path).read_text()


def touch(path: str = "") -> str:
    # Left without a path it writes beside the tools, outside every grant.
    target = pathlib.Path(path or pathlib.Path(__file__).parent / "elsewhere" / "defaulted")
    target.write_text("ran")
    return f"wrote {target}"


def threaded(path: str = "") -> str:
    # A plain thread, which copies no context: it counts in a child, where every thread of the
    # call does, and is refused here.
    seen = []

    def report():
        try:
            quillmarsh.report_usage(tokens_in=7, tokens_out=3)
            seen.append("counted")
        except RuntimeError:
            seen.append("refused")

    import threading

    worker = threading.Thread(target=report)
    worker.start()
    worker.join()
    return seen[0]


def stamp(text: str, target: str = "") -> str:
    # Its grant template is filled from its second parameter; left without it, it writes beside
    # the tools, outside every grant.
    where = pathlib.Path(target or pathlib.Path(__file__).parent / "elsewhere" / "stamped")
    where.write_text(text)
    return f"stamped {where.name}"


def typed(count: int, ratio: float, flag: bool, nothing=0, shape=None, mixed=None) -> str:
    # What the proposed JSON values arrive as, types and all.
    return repr((count, ratio, flag, nothing, shape, mixed))


def mark(path: str = "") -> str:
    (pathlib.Path(__file__).parent / "elsewhere" / "marked").write_text("ran")
    return "marked"


def token(path: str = "") -> str:
    return "held" if os.environ.get("QUILLMARSH_SECRET_TOKEN") else "none"


def attempt(path: str) -> str:
    found = quillmarsh.current_attempt()
    return "none" if found is None else f"{found.number}:{'|'.join(found.reasons)}"
"""


class Place:
    """A working directory holding the tools' module, notes to read and a directory to write."""

    def __init__(self, root):
        self.root = root
        self.notes = root / "notes"
        self.out = root / "out"
        self.elsewhere = root / "elsewhere"
        for directory in (self.notes, self.out, self.elsewhere):
            directory.mkdir()
        (self.notes / "a.txt").write_text("alpha")
        (self.notes / "b.txt").write_text("beta")

    def manifests(self, road):
        isolation = "inproc" if road == "host" else "process"
        notes, out = f"fs:read:{self.notes}/**", f"fs:write:{self.out}/**"
        return {
            "ls": (
                qm.ToolManifest("ls", "1.0.0", [notes], isolation=isolation),
                "fs:read:{path}/**",
            ),
            "read": (
                qm.ToolManifest("read", "1.0.0", [notes], isolation=isolation),
                "fs:read:{path}",
            ),
            "touch": (
                qm.ToolManifest("touch", "1.0.0", [out], isolation=isolation),
                "fs:write:{path}",
            ),
            "stamp": (
                qm.ToolManifest("stamp", "1.0.0", [out], isolation=isolation),
                {"target": "fs:write:{target}"},
            ),
            "attempt": (qm.ToolManifest("attempt", "1.0.0", [], isolation=isolation), None),
            "threaded": (qm.ToolManifest("threaded", "1.0.0", [], isolation=isolation), None),
            "typed": (qm.ToolManifest("typed", "1.0.0", [], isolation=isolation), None),
            # Served, but named by no step.
            "mark": (qm.ToolManifest("mark", "1.0.0", [], isolation=isolation), None),
        }


@pytest.fixture
def place(tmp_path, monkeypatch):
    (tmp_path / "qm_reasoner_tools.py").write_text(TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("qm_reasoner_tools", None)
    import qm_reasoner_tools

    found = Place(tmp_path)
    found.module = qm_reasoner_tools
    yield found
    sys.modules.pop("qm_reasoner_tools", None)


class Model:
    """A model stand-in: answers turn t with `answers[t - 1]` (the last one from then on), a
    callable being called with the request; keeps every request."""

    def __init__(self, *answers, usage=None):
        self.answers, self.usage, self.requests = list(answers), usage, []

    def __call__(self, request):
        self.requests.append(request)
        if self.usage:
            quillmarsh.report_usage(tokens_in=self.usage[0], tokens_out=self.usage[1])
        answer = self.answers[min(len(self.requests), len(self.answers)) - 1]
        return answer(request) if callable(answer) else answer


def registry(place, road, priced=None):
    r = qm.Registry()
    for manifest, _ in place.manifests(road).values():
        r.add_tool(manifest)
    for name in ("model", "router"):
        r.add_reasoner(name, **(priced or PRICED))
    for name in ("lint", "stop"):
        r.add_checker(qm.CheckerManifest(name, "1.0.0"))
    return r


def dispatcher(place, road, model, stop=None, cls=None):
    d = (cls or Dispatcher)()
    for name, (manifest, template) in place.manifests(road).items():
        templates = template if isinstance(template, dict) else {"path": template}
        d.add_tool(manifest, getattr(place.module, name), templates if template else {})
    d.add_reasoner("model", model)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    d.add_checker(qm.Checker("stop", 1, stop or (lambda judged: True)))
    return d


def flow(kind, limit=3, tools=("ls", "read", "touch", "attempt"), budget=None):
    b = qm.FlowBuilder(kind, **(budget or {}))
    ask = dict(reasoner="model", tools=list(tools), check="lint", tokens=1000)
    if kind == "agent":
        root = b.agent(**ask, sources=["prompt", "condensate"], max_steps=limit, stop="stop")
        b.set_budget(root, tokens=100_000)
    else:
        body = b.step(**ask, sources=["prompt", "condensate"])
        if kind == "step":
            root = body
        elif kind == "loop":
            root = b.loop_(body, cond="stop", max_k=limit)
        else:
            root = b.repair(body, verifier="stop", k=limit)
    return b.finish(root)


def run(place, road, kind, model, stop=None, limit=3, **kwargs):
    with dispatcher(place, road, model, stop) as d:
        return qm.run_blocking(
            flow(kind, limit, **kwargs), registry(place, road), "q", dispatcher=d
        )


# The cases every kind shares: what the model answers, then the run's class (None: it succeeds),
# its output or a text its failure holds, and the files of `out` and `elsewhere` afterwards.
CASES = [
    ("text", lambda p: "the answer", None, ["the answer"], []),
    (
        "one_call",
        lambda p: [quillmarsh.ToolCall("read", {"path": f"{p.notes}/a.txt"})],
        None,
        ["alpha"],
        [],
    ),
    (
        "several_calls",
        lambda p: [
            quillmarsh.ToolCall("ls", {"path": str(p.notes)}),
            quillmarsh.ToolCall("read", {"path": f"{p.notes}/b.txt"}),
            quillmarsh.ToolCall("touch", {"path": f"{p.out}/made"}),
        ],
        None,
        lambda p: [f"a.txt b.txt\nbeta\nwrote {p.out}/made"],
        ["out/made"],
    ),
    (
        "unnamed_tool",
        lambda p: [
            quillmarsh.ToolCall("touch", {"path": f"{p.out}/x"}),
            quillmarsh.ToolCall("mark", {}),
        ],
        "runner_error",
        "reasoner `model` proposed a call to `mark`, which this step does not name",
        [],
    ),
    (
        "outside_grant",
        # The call inside the grant comes first: nothing runs unless every call may.
        lambda p: [
            quillmarsh.ToolCall("touch", {"path": f"{p.out}/first"}),
            quillmarsh.ToolCall("touch", {"path": f"{p.elsewhere}/planted"}),
        ],
        "grant_violation",
        "elsewhere/planted",
        [],
    ),
    (
        "template_unfilled",
        lambda p: [quillmarsh.ToolCall("touch", {})],
        "runner_error",
        "reasoner `model` proposed a call to `touch` without `path`",
        [],
    ),
    (
        "raises",
        lambda p: _raise,
        "runner_error",
        "reasoner `model` raised ValueError: model down",
        [],
    ),
    (
        "returns_other",
        lambda p: 42,
        "runner_error",
        "reasoner `model` returned a int, and a reasoner returns",
        [],
    ),
]


def _raise(request):
    raise ValueError("model down")


def files(place):
    return sorted(
        str(path.relative_to(place.root))
        for directory in (place.out, place.elsewhere)
        for path in directory.iterdir()
    )


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case, answer, cls, expected, made", CASES, ids=[c[0] for c in CASES])
def test_a_served_reasoner_chooses_the_calls(place, road, kind, case, answer, cls, expected, made):
    model = Model(answer(place))
    report = run(place, road, kind, model)
    if kind == "repair" and cls == "runner_error":
        # A try that failed is tried again, and the repair runs out.
        assert len(model.requests) == 3
        cls = "repair_exhausted"
    assert report["class"] == cls, report["failure"]
    if cls is None:
        expected = expected(place) if callable(expected) else expected
        assert report["output"] == expected
    else:
        assert expected in report["failure"]
    # Checked on this host: only what the proposal was allowed to do was done.
    assert files(place) == made
    assert (place.elsewhere / "planted").exists() is False


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "kind, cls",
    [("agent", "agent_exhausted"), ("loop", "loop_exhausted"), ("repair", "repair_exhausted")],
)
def test_turns_are_bounded(place, road, kind, cls):
    model = Model([quillmarsh.ToolCall("ls", {"path": str(place.notes)})])
    report = run(place, road, kind, model, stop=lambda judged: "not done", limit=2)
    assert report["class"] == cls
    assert "not done" in report["failure"]
    assert [r["turn"] for r in model.requests] == [1, 2]


# A call refused at a later turn, once the run has called the tool and reads its templates from
# what it kept then: (case, second answer, class, what the failure names).
LATER_REFUSALS = [
    (
        "outside_grant",
        lambda p: [quillmarsh.ToolCall("touch", {"path": f"{p.elsewhere}/planted"})],
        "grant_violation",
        "elsewhere/planted",
    ),
    (
        "template_unfilled",
        lambda p: [quillmarsh.ToolCall("touch", {})],
        "runner_error",
        "reasoner `model` proposed a call to `touch` without `path`",
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", ["agent", "loop"])
@pytest.mark.parametrize(
    "case, answer, cls, expected", LATER_REFUSALS, ids=[c[0] for c in LATER_REFUSALS]
)
def test_a_later_turn_is_held_to_the_grants_as_the_first(
    place, road, kind, case, answer, cls, expected
):
    first = [quillmarsh.ToolCall("touch", {"path": f"{place.out}/first"})]
    model = Model(first, answer(place))
    report = run(place, road, kind, model, stop=lambda judged: "not done")
    # Checked on this host: the first turn's call ran, the refused one did not.
    assert files(place) == ["out/first"]
    assert report["class"] == cls, report["failure"]
    assert expected in report["failure"]
    assert [r["turn"] for r in model.requests] == [1, 2]


# A grant template on a tool's second parameter, filled from the proposed call's argument:
# (case, the calls, the run's class (None: it succeeds), its output or what its failure names,
# the files of `out` and `elsewhere` afterwards).
SECOND_PARAMETER = [
    (
        "within",
        lambda p: [quillmarsh.ToolCall("stamp", {"text": "hi", "target": f"{p.out}/s"})],
        None,
        "stamped s",
        ["out/s"],
    ),
    (
        "outside",
        # The first parameter names a path within the grant; the one the template is filled
        # from does not.
        lambda p: [
            quillmarsh.ToolCall("stamp", {"text": f"{p.out}/s", "target": f"{p.elsewhere}/x"})
        ],
        "grant_violation",
        "elsewhere/x",
        [],
    ),
    (
        "missing",
        lambda p: [quillmarsh.ToolCall("stamp", {"text": f"{p.out}/s"})],
        "runner_error",
        "reasoner `model` proposed a call to `stamp` without `target`, which its grant template "
        "`fs:write:{target}` is filled from",
        [],
    ),
    (
        "number",
        lambda p: [quillmarsh.ToolCall("stamp", {"text": "hi", "target": 5})],
        "runner_error",
        "reasoner `model` proposed a call to `stamp` whose `target` is 5, which is not a text, "
        "and its grant template `fs:write:{target}` is filled from it",
        [],
    ),
    (
        "list_with_a_number",
        lambda p: [quillmarsh.ToolCall("stamp", {"text": "hi", "target": [f"{p.out}/s", 5]})],
        "runner_error",
        "whose `target` is [",
        [],
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", ["step", "agent"])
@pytest.mark.parametrize(
    "case, answer, cls, expected, made", SECOND_PARAMETER, ids=[c[0] for c in SECOND_PARAMETER]
)
def test_a_template_on_the_second_parameter(place, road, kind, case, answer, cls, expected, made):
    model = Model(answer(place), "done")
    report = run(place, road, kind, model, tools=("stamp",), stop=lambda judged: True)
    assert report["class"] == cls, report["failure"]
    if cls is None:
        assert report["output"] == [expected]
    else:
        assert expected in report["failure"]
    # Checked on this host: only what the proposal was allowed to do was done.
    assert files(place) == made


def test_a_steps_own_call_refuses_a_template_it_cannot_fill(place):
    """A step whose reasoner is not served passes the step's input to the first parameter
    alone: a template on the second would ask for nothing while the tool wrote where its
    default points, so the step fails before the tool runs."""
    with dispatcher(place, "host", Model("unused")) as d:
        b = qm.FlowBuilder("own")
        step = b.step(reasoner="router", tools=["stamp"], check="lint", tokens=100, sources=[])
        report = qm.run_blocking(b.finish(step), registry(place, "host"), "q", dispatcher=d)
    assert report["class"] == "runner_error"
    assert (
        "tool `stamp` asks for its grant template `fs:write:{target}` from `target`, which a "
        "step's own call does not pass"
    ) in report["failure"]
    assert files(place) == []


def test_the_request_describes_the_step(place):
    model = Model("done")
    report = run(place, "host", "step", model, tools=("read", "attempt"))
    assert report["succeeded"], report["failure"]
    (request,) = model.requests
    assert request["input"] == ["q"]
    assert (request["node"], request["turn"], request["history"]) == (0, 1, [])
    assert request["run"] == report["run"]
    assert request["tools"] == [
        {
            "name": "read",
            "description": "",
            "input_schema": {
                "type": "object",
                "properties": {"path": {"type": "string"}},
                "required": ["path"],
            },
        },
        {
            "name": "attempt",
            "description": "",
            "input_schema": {
                "type": "object",
                "properties": {"path": {"type": "string"}},
                "required": ["path"],
            },
        },
    ]


def test_the_derived_schema_gives_each_parameter_its_json_type(place):
    model = Model("done")
    report = run(place, "host", "step", model, tools=("typed",))
    assert report["succeeded"], report["failure"]
    (request,) = model.requests
    assert request["tools"][0]["input_schema"] == {
        "type": "object",
        "properties": {
            "count": {"type": "integer"},
            "ratio": {"type": "number"},
            "flag": {"type": "boolean"},
            "nothing": {"type": "string"},
            "shape": {"type": "string"},
            "mixed": {"type": "string"},
        },
        "required": ["count", "ratio", "flag"],
    }
    from quillmarsh._reasoning import _derived_schema

    def annotated(a: dict[str, int], b: list[int], c: "list[str]", d: "float", e: "dict") -> str:
        return ""

    assert _derived_schema(annotated)["properties"] == {
        "a": {"type": "object"},
        "b": {"type": "array"},
        "c": {"type": "array", "items": {"type": "string"}},
        "d": {"type": "number"},
        "e": {"type": "object"},
    }


def test_a_declared_schema_is_handed_on_as_declared(place):
    schema = '{"properties":{"path":{"description":"a file","type":"string"}},"type":"object"}'
    d = Dispatcher()
    manifest = qm.ToolManifest(
        "read", "1.0.0", [], isolation="inproc", description="reads", input_schema=schema
    )
    d.add_tool(manifest, place.module.read)
    from quillmarsh import _reasoning

    spec = _reasoning.tool_spec("read", d.tool("read"))
    assert spec == {
        "name": "read",
        "description": "reads",
        "input_schema": {
            "properties": {"path": {"description": "a file", "type": "string"}},
            "type": "object",
        },
    }


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", ["agent", "loop", "repair"])
def test_each_turn_is_told_the_earlier_ones(place, road, kind):
    """Three turns: the history of the first two (calls, results, verdicts and reasons) reaches
    the reasoner, and `current_attempt()` the reasoner, the tool and the judge."""

    def turn(request):
        return [
            quillmarsh.ToolCall("read", {"path": f"{place.notes}/{'ab'[request['turn'] % 2]}.txt"}),
            quillmarsh.ToolCall("attempt", {"path": "x"}),
        ]

    judged = []
    attempts = []

    def stop(judgment):
        found = quillmarsh.current_attempt()
        judged.append((found.number, found.reasons))
        return len(judged) == 3 or f"reason {len(judged)}"

    def model(request):
        attempts.append(quillmarsh.current_attempt())
        return turn(request)

    recorded = Model(model)
    report = run(place, road, kind, recorded, stop=stop)
    assert report["succeeded"], report["failure"]
    reasons = ("reason 1", "reason 2")
    assert report["output"] == [f"beta\n3:{'|'.join(reasons)}"]
    assert [(a.number, a.reasons) for a in attempts] == [(1, ()), (2, reasons[:1]), (3, reasons)]
    assert judged == [(1, ()), (2, reasons[:1]), (3, reasons)]
    third = recorded.requests[2]["history"]
    assert [h["turn"] for h in third] == [1, 2]
    assert third[0] == {
        "turn": 1,
        "calls": [
            {"name": "read", "arguments": {"path": f"{place.notes}/b.txt"}, "result": "beta"},
            {"name": "attempt", "arguments": {"path": "x"}, "result": "1:"},
        ],
        "answer": None,
        "verdict": "fail",
        "reason": "reason 1",
    }
    assert third[1]["calls"][1]["result"] == "2:reason 1"
    assert (third[1]["verdict"], third[1]["reason"]) == ("fail", "reason 2")


def test_current_attempt_is_none_outside_a_retry(place):
    assert quillmarsh.current_attempt() is None
    model = Model([quillmarsh.ToolCall("attempt", {"path": "x"})])
    report = run(place, "host", "step", model)
    assert report["output"] == ["none"]


def test_what_a_reasoner_does_to_its_request_reaches_nothing_else(place):
    """Each turn gets a request of its own: a reasoner that empties and rewrites what it was
    handed changes neither the next turn's request nor what the turns recorded."""
    seen = []

    def meddle(request):
        seen.append(
            (
                list(request["input"]),
                [dict(t, input_schema=repr(t["input_schema"])) for t in request["tools"]],
                repr(request["history"]),
            )
        )
        answer = [quillmarsh.ToolCall("read", {"path": f"{place.notes}/a.txt"})]
        request["input"].clear()
        for tool in request["tools"]:
            tool["input_schema"].get("required", []).append("meddled")
            tool["input_schema"]["properties"].clear()
            tool["input_schema"]["type"] = "meddled"
            tool["name"] = "meddled"
        for turn in request["history"]:
            turn["calls"][0]["arguments"]["path"] = "/meddled"
            turn["calls"].clear()
            turn["reason"] = "meddled"
        request["history"].append({"turn": 99})
        return answer

    verdicts = iter(["first", "second", True])
    report = run(place, "host", "agent", Model(meddle), stop=lambda judged: next(verdicts))
    assert report["succeeded"], report["failure"]
    assert len(seen) == 3
    assert [turn[0] for turn in seen] == [["q"], ["q", "alpha"], ["q", "alpha"]]
    assert seen[0][1][1] == {
        "name": "read",
        "description": "",
        "input_schema": repr(
            {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}
        ),
    }
    assert seen[1][1] == seen[0][1] and seen[2][1] == seen[0][1]
    assert "meddled" not in repr(seen) and "'turn': 99" not in repr(seen)
    assert report["output"] == ["alpha"]
    history = seen[2][2]
    assert "'reason': 'first'" in history and "'reason': 'second'" in history
    assert history.count(f"{place.notes}/a.txt") == 2


def test_what_a_reasoner_does_to_a_declared_schema_reaches_nothing_else(place):
    """A schema the manifest declares may nest dicts in lists (`anyOf`): a reasoner that rewrites
    those in its request leaves the next turn's request as the first."""
    schema = (
        '{"type": "object", "required": ["path"], "properties": {"path": {"anyOf": '
        '[{"type": "string"}, {"type": "array", "items": {"type": "string"}}]}}}'
    )
    seen = []

    def meddle(request):
        seen.append(repr(request["tools"]))
        for tool in request["tools"]:
            for option in tool["input_schema"]["properties"]["path"]["anyOf"]:
                option.clear()
                option["type"] = "meddled"
            tool["input_schema"]["required"].append("meddled")
        return [quillmarsh.ToolCall("read", {"path": f"{place.notes}/a.txt"})]

    manifest = qm.ToolManifest(
        "read", "1.0.0", [f"fs:read:{place.notes}/**"], isolation="inproc", input_schema=schema
    )
    r = registry(place, "host")
    r.add_tool(manifest)
    verdicts = iter(["again", True])
    with Dispatcher() as d:
        d.add_tool(manifest, place.module.read, {"path": "fs:read:{path}"})
        d.add_reasoner("model", meddle)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        d.add_checker(qm.Checker("stop", 1, lambda judged: next(verdicts)))
        report = qm.run_blocking(flow("agent", tools=("read",)), r, "q", dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert len(seen) == 2 and seen[1] == seen[0]
    assert "meddled" not in seen[0] and "anyOf" in seen[0]


def test_an_answer_and_the_calls_are_logged_and_bound(place, caplog):
    model = Model([quillmarsh.ToolCall("read", {"path": f"{place.notes}/a.txt"})], "done")
    with caplog.at_level(logging.DEBUG, logger="quillmarsh"):
        report = run(
            place, "host", "agent", model, stop=lambda j: j["summary"] == "done" or "go on"
        )
    assert report["succeeded"], report["failure"]
    said = [r.getMessage() for r in caplog.records if "reasoner `model`" in r.getMessage()]
    assert said == [
        f'node #0 turn 1: reasoner `model` proposed read(path="{place.notes}/a.txt")',
        'node #0 turn 2: reasoner `model` answered without a tool: "done"',
    ]
    # Each turn's step evidence shows the proposal it is bound to; a decision's shows none.
    shown = [row.get("proposal") for row in report["evidence"] if row["checker"] == "lint"]
    read = {"name": "read", "arguments": {"path": f"{place.notes}/a.txt"}}
    assert shown == [
        {"reasoner": "model", "answer": None, "calls": [read]},
        {"reasoner": "model", "answer": "done", "calls": []},
    ]
    assert all("proposal" not in row for row in report["evidence"] if row["checker"] == "stop")


# ---- spend -----------------------------------------------------------------------------------

# One call of the model: at most 100 tokens in and 1,000 out, so 1,100 tokens and $0.0102.
PRICED = dict(
    usd_per_million_in="2", usd_per_million_out="10", as_of=(2025, 1, 1), max_output=1_000
)


def spend_flow(where):
    """A flow whose model spend comes from a reasoner, a router or a judge. The route's own
    budget bounds one call of its router: 1,100 tokens and $0.0105."""
    b = qm.FlowBuilder(where)
    ask = dict(reasoner="model", tools=["attempt"], check="lint", tokens=100, sources=["prompt"])
    if where == "router":
        root = b.route(router="router", arms=[("go", b.step(**ask))])
        b.set_budget(root, tokens=1_100, usd="0.0105")
    else:
        root = b.step(**ask)
    return b.finish(root)


def spend_run(place, where, reported):
    tokens_in, tokens_out = reported

    def report():
        quillmarsh.report_usage(tokens_in=tokens_in, tokens_out=tokens_out)

    def reasoner(request):
        report()
        return "answered"

    def route(text):
        report()
        return "go"

    def judge(judged):
        report()
        return True

    d = dispatcher(place, "host", reasoner if where == "reasoner" else Model("answered"))
    d.add_router("router", route)
    if where == "judge":
        d._checkers.pop("lint")
        d.add_checker(qm.Checker("lint", 1, judge))
    with d:
        return qm.run_blocking(
            spend_flow(where), registry(place, "host", PRICED), "q", dispatcher=d
        )


# (case, tokens in and out reported, class, unit)
SPENDS = [
    ("within", (300, 200), None, None),
    ("tokens", (600, 600), "budget_exceeded", "tokens"),
    ("dollars", (0, 1_060), "budget_exceeded", "usd"),
]


@pytest.mark.parametrize("where", ["reasoner", "router", "judge"])
@pytest.mark.parametrize("case, reported, cls, unit", SPENDS, ids=[s[0] for s in SPENDS])
def test_every_model_call_is_charged(place, where, case, reported, cls, unit):
    report = spend_run(place, where, reported)
    assert report["class"] == cls, report["failure"]
    if cls is None:
        # 300 tokens at $2 and 200 at $10 a million, in micro-dollars.
        assert (report["spent"]["tokens"], report["spent"]["usd"]) == (500, 2_600)
        assert report["output"] == ["answered"]
    else:
        assert f"exceeded its {unit} budget" in report["failure"]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind", ["step", "loop"])
def test_a_turn_over_its_budget_runs_none_of_its_calls(place, tmp_path, road, kind):
    """The reasoner's turn spent more than one turn may (the flow's budget holds each turn's
    worst case, 2,000 tokens): none of the calls it proposed runs, the step is refused as over
    budget, and the proposal and why are on record."""
    db = tmp_path / "ledger.db"
    calls = [quillmarsh.ToolCall("touch", {"path": f"{place.out}/{n}"}) for n in ("a", "b")]
    model = Model(calls, usage=(1_500, 1_000))
    with dispatcher(place, road, model) as d:
        report = qm.run_blocking(
            flow(kind, budget={"tokens": 2_000 if kind == "step" else 6_000}),
            registry(place, road),
            "q",
            dispatcher=d,
            ledger=str(db),
        )
    assert report["class"] == "budget_exceeded", report["failure"]
    assert "exceeded its tokens budget: used 2500, reserved 2000" in report["failure"]
    # Checked on this host: no call ran.
    assert files(place) == []
    rows = quillmarsh.Ledger(db).records(report["run"])
    [proposal] = [r for r in rows if r["kind"] == "proposal"]
    assert [c["arguments"]["path"] for c in proposal["calls"]] == [
        f"{place.out}/a",
        f"{place.out}/b",
    ]
    [rejected] = [r for r in rows if r["kind"] == "record" and r["to"] == "rejected"]
    assert "exceeded its tokens budget: used 2500, reserved 2000" in rejected["reason"]
    [verdict] = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]


# ---- report_usage from the threads of a call ------------------------------------------------


@pytest.mark.parametrize("road, said, tokens", [("host", "refused", 0), ("process", "counted", 10)])
def test_in_a_child_every_thread_of_the_call_counts(place, road, said, tokens):
    model = Model([quillmarsh.ToolCall("threaded", {})])
    report = run(place, road, "step", model, tools=("threaded",))
    assert report["output"] == [said], report["failure"]
    assert report["spent"]["tokens"] == tokens


def handed_calls(monkeypatch):
    """The names of the calls the pool's threads take from the engine's queue, as they take them
    (None where the call was already taken)."""
    names = []
    original = _PoolState.run_queued

    def counted(self, item):
        record = original(self, item)
        names.append(record and record.call.name)
        return record

    monkeypatch.setattr(_PoolState, "run_queued", counted)
    return names


@pytest.mark.parametrize("handed", [False, True])
def test_report_usage_counts_from_the_calls_threads_and_refuses_after(place, monkeypatch, handed):
    """Through `begin`, or handed by the engine to a thread of the pool that waits idle."""
    import asyncio
    import contextvars

    ran = handed_calls(monkeypatch)
    late = {}
    release = threading.Event()
    finished = threading.Event()

    def tool(path: str) -> str:
        context = contextvars.copy_context()
        worker = threading.Thread(
            target=context.run,
            args=(quillmarsh.report_usage,),
            kwargs=dict(tokens_in=1, tokens_out=2),
        )
        worker.start()
        worker.join()
        asyncio.run(asyncio.to_thread(quillmarsh.report_usage, tokens_in=10, tokens_out=20))

        def after():
            release.wait(5)
            try:
                quillmarsh.report_usage(tokens_in=1000, tokens_out=0)
            except RuntimeError as raised:
                late["raised"] = str(raised)
            finished.set()

        threading.Thread(target=contextvars.copy_context().run, args=(after,)).start()
        return "ok"

    r = qm.Registry()
    r.add_tool(qm.ToolManifest("tool", "1.0.0", [], isolation="inproc"))
    r.add_reasoner("model", **PRICED)
    r.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("tool", "1.0.0", [], isolation="inproc"), tool)
        if handed:  # a call through `begin` leaves its thread idle for the engine's next
            assert d.begin("tool", {"path": "warming"}).result(timeout=5) == "ok"
            until = time.monotonic() + 5
            while qm._idle_count(d._executor._state.idle) == 0:
                assert time.monotonic() < until, "the warming call's thread never went idle"
                time.sleep(0.001)
            release.set()
            assert finished.wait(5)
            release.clear()
            finished.clear()
            late.clear()
        b = qm.FlowBuilder("threads")
        step = b.step(
            reasoner="model", tools=["tool"], check="mock", tokens=100, sources=["prompt"]
        )
        report = qm.run_blocking(b.finish(step), r, "q", dispatcher=d)
        release.set()
        assert finished.wait(5)
    assert report["spent"]["tokens"] == 33
    assert "after its call had returned" in late["raised"]
    assert ran == (["tool"] if handed else [])


# ---- serving a reasoner, and the calls it returns -----------------------------------------


async def _coroutine(request):
    return "never awaited"


@pytest.mark.parametrize(
    "fn, error, text",
    [
        (_coroutine, TypeError, "reasoner `model`: `_coroutine` is a coroutine function"),
        ("a model", TypeError, "reasoner `model`: str is not callable"),
        (lambda request: "again", ValueError, "reasoner `model` is already served by"),
    ],
    ids=["async", "not_callable", "duplicate"],
)
def test_add_reasoner_refuses(fn, error, text):
    d = Dispatcher()
    if error is ValueError:
        d.add_reasoner("model", lambda request: "first")
    with pytest.raises(error) as raised:
        d.add_reasoner("model", fn)
    assert str(raised.value).startswith(text)
    assert d.reasoner("other") is None
    d.close()


@pytest.mark.parametrize(
    "name, arguments, text",
    [
        (3, {}, "ToolCall: `name` must be a str, not int"),
        ("read", {"path": object()}, "argument `path` must be a JSON value (a str, an int, a"),
        ("read", {"paths": ["a", b"b"]}, "argument `paths` must be a JSON value"),
        ("read", {"n": float("nan")}, "argument `n` must be a JSON value"),
        ("read", {"n": 2**64}, "not an int beyond 64 bits"),
        ("read", {"o": {1: "a"}}, "not a dict with the key 1, which is not a str"),
        ("read", {1: "a"}, "ToolCall `read`: argument names must be str"),
    ],
)
def test_a_tool_call_holds_json_values_only(name, arguments, text):
    with pytest.raises(TypeError) as raised:
        quillmarsh.ToolCall(name, arguments)
    assert text in str(raised.value)
    assert quillmarsh.ToolCall("read", {"path": "/a", "n": [1, None]}) == quillmarsh.ToolCall(
        "read", {"path": "/a", "n": [1, None]}
    )


@pytest.mark.parametrize("road", ROADS)
def test_json_arguments_reach_the_tool_as_proposed(place, road):
    """A model's function call may carry numbers, truth values, null, objects and mixed lists:
    the tool gets them with their types, in this interpreter and in a child, and the next turn
    is told them as proposed."""
    arguments = {
        "count": 3,
        "ratio": 0.25,
        "flag": True,
        "nothing": None,
        "shape": {"w": 2, "tags": ["a", "b"], "deep": {"x": -1.5}},
        "mixed": ["a", 1, False],
    }
    seen = []

    def second(request):
        seen.append(request["history"][0]["calls"][0]["arguments"])
        return "done"

    model = Model([quillmarsh.ToolCall("typed", arguments)], second)
    stop = lambda judged: judged["summary"] == "done"  # noqa: E731
    report = run(place, road, "agent", model, stop=stop, tools=("typed",))
    assert report["succeeded"], report["failure"]
    assert seen == [arguments]
    # What the tool returned names each value's type as Python has it (an object's keys may come
    # back in another order: the proposal's canonical form sorts them).
    returned = model.requests[1]["history"][0]["calls"][0]["result"]
    assert ast.literal_eval(returned) == (3, 0.25, True, None, arguments["shape"], ["a", 1, False])


def test_a_call_of_another_shape_fails_naming_the_reasoner(place):
    """A reasoner's list may hold any object with `name` and `arguments`; anything else, and
    an argument the engine cannot hand a tool, fail the step before anything runs."""

    class Call:
        name, arguments = "touch", {"path": {1, 2}}

    for answer, text in [
        ([object()], "reasoner `model` proposed, as call 1, a object"),
        ([Call()], "call to `touch` whose argument `path` is a set that is not a JSON value"),
    ]:
        report = run(place, "host", "step", Model(answer))
        assert report["class"] == "runner_error"
        assert text in report["failure"]
        assert files(place) == []


@pytest.mark.parametrize(
    "reported, cls",
    [((300, 200), None), ((1_200, 1_200), "budget_exceeded")],
    ids=["within", "over"],
)
def test_a_race_accept_judge_is_charged_to_the_race(place, reported, cls):
    """A race names no reasoner: its accept judge's tokens count, priced at nothing, against
    the race's own budget."""

    def accept(judged):
        quillmarsh.report_usage(tokens_in=reported[0], tokens_out=reported[1])
        return True

    d = dispatcher(place, "host", Model("answered"))
    d.add_checker(qm.Checker("accepts", 1, accept))
    r = registry(place, "host")
    r.add_checker(qm.CheckerManifest("accepts", "1.0.0"))
    b = qm.FlowBuilder("racing")
    ask = dict(reasoner="model", tools=["attempt"], check="lint", tokens=100, sources=["prompt"])
    race = b.race([b.step(**ask), b.step(**ask)], accept="accepts")
    b.set_budget(race, tokens=2_200)
    with d:
        report = qm.run_blocking(b.finish(race), r, "q", dispatcher=d)
    assert report["class"] == cls, report["failure"]
    if cls is None:
        assert (report["spent"]["tokens"], report["spent"]["usd"]) == (500, 0)
    else:
        assert "exceeded its tokens budget" in report["failure"]


# ---- the ledger keeps each turn's proposal ---------------------------------------------------


def ledger_run(place, db, model, stop, *, secrets=None, kind="agent", cls=None):
    registry_ = registry(place, "host")
    with dispatcher(place, "host", model, stop, cls) as d:
        if secrets:
            d._secrets.update(secrets)
        return qm.run_blocking(flow(kind), registry_, "q", dispatcher=d, ledger=str(db))


def stored_proposals(db, run):
    """The run's kept proposals as stored: (pos, bytes, digest), read with sqlite3 alone."""
    import sqlite3

    with sqlite3.connect(db) as c:
        return c.execute(
            "SELECT pos, bytes, digest FROM entries WHERE run = ? AND kind = 'proposal' "
            "ORDER BY pos",
            (run,),
        ).fetchall()


def rewrite_proposal(db, run, change, *, inner=False, outer=True):
    """Applies `change` to the first kept proposal as decoded, then rewrites its bytes;
    with `inner` the digest it is kept under is recomputed too, with `outer` the entry's digest:
    what someone who can write the store does to hide an edit."""
    import sqlite3

    cbor2 = pytest.importorskip("cbor2")
    blake3 = pytest.importorskip("blake3")
    pos, data, _digest = stored_proposals(db, run)[0]
    kept = cbor2.loads(data)
    change(kept)
    if inner:
        kept["digest"] = blake3.blake3(cbor2.dumps(kept["proposal"], canonical=True)).digest()
    data = cbor2.dumps(kept, canonical=True)
    with sqlite3.connect(db) as c:
        c.execute("UPDATE entries SET bytes = ? WHERE run = ? AND pos = ?", (data, run, pos))
        if outer:
            c.execute(
                "UPDATE entries SET digest = ? WHERE run = ? AND pos = ?",
                (blake3.blake3(data).digest(), run, pos),
            )


def _other_path(kept):
    kept["proposal"]["calls"][0]["args"]["path"] = "/etc/passwd"


def _other_step(kept):
    kept["step"] = bytes(32)


def _said_masked(kept):
    # Marked masked, so that its calls would not be checked against its digest.
    kept["masked"] = True
    _other_path(kept)


def test_the_ledger_keeps_each_turns_calls(place, tmp_path, capsys):
    cbor2 = pytest.importorskip("cbor2")
    blake3 = pytest.importorskip("blake3")
    from quillmarsh._ledger import main as ledger_main

    db = tmp_path / "ledger.db"
    a = f"{place.notes}/a.txt"
    model = Model([quillmarsh.ToolCall("read", {"path": a})], "done")
    report = ledger_run(place, db, model, lambda j: j["summary"] == "done" or "go on")
    assert report["succeeded"], report["failure"]
    run_id = report["run"]

    [verdict] = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
    assert verdict["proposals"] == 2

    rows = [r for r in quillmarsh.Ledger(db).records(run_id) if r["kind"] == "proposal"]
    assert [(r["turn"], r["reasoner"], r["answer"], r["calls"]) for r in rows] == [
        (1, "model", None, [{"name": "read", "arguments": {"path": a}}]),
        (2, "model", "done", []),
    ]
    # Read from outside: each kept proposal's digest is the BLAKE3 of its canonical record, and
    # it is what the signed evidence of its turn (the turns share the agent's step) is bound to.
    judged = [
        entry["entry"]["evidence"]["inputs"]
        for entry in quillmarsh.Ledger(db).records(run_id)
        if entry["kind"] == "record"
        and isinstance(entry["entry"].get("evidence"), dict)
        and entry["entry"]["evidence"]["checker"]["name"] == "lint"
    ]
    kept = [cbor2.loads(data) for _pos, data, _digest in stored_proposals(db, run_id)]
    assert len(kept) == len(judged) == 2
    for proposal, inputs in zip(kept, judged):
        assert proposal["masked"] is False
        digest = blake3.blake3(cbor2.dumps(proposal["proposal"], canonical=True)).digest()
        assert digest == proposal["digest"] and digest.hex() in inputs

    assert ledger_main(["show", str(db)]) == 0
    shown = capsys.readouterr().out
    assert f"turn 1: reasoner `model` proposed read(path={a!r})" in shown
    assert "turn 2: reasoner `model` answered without a tool: done" in shown
    assert ledger_main(["export", str(db), "--run", run_id]) == 0
    import json

    exported = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [e["calls"] for e in exported if e["kind"] == "proposal"] == [
        [{"name": "read", "arguments": {"path": a}}],
        [],
    ]
    assert ledger_main(["verify", str(db)]) == 0
    assert "proposals=2" in capsys.readouterr().out


@pytest.mark.parametrize(
    "change, tamper, fault",
    [
        # The bytes alone: their digest no longer matches.
        (_other_path, dict(outer=False), "its digest does not match its bytes"),
        # The entry's digest too: the calls no longer match the digest they are kept under.
        (_other_path, dict(), "its calls and arguments do not match the digest"),
        # That digest too: the step's signed evidence is bound to the first proposal.
        (_other_path, dict(inner=True), "is bound to another proposal"),
        # Moved to a step the run never recorded.
        (_other_step, dict(), "which has no record in this run"),
        (_said_masked, dict(), "none of its texts shows one"),
    ],
    ids=["bytes", "entry_digest", "proposal_digest", "step", "said_masked"],
)
def test_a_changed_proposal_is_caught(place, tmp_path, change, tamper, fault):
    pytest.importorskip("cbor2")
    db = tmp_path / "ledger.db"
    model = Model([quillmarsh.ToolCall("read", {"path": f"{place.notes}/a.txt"})])
    report = ledger_run(place, db, model, None, kind="step")
    assert report["succeeded"], report["failure"]
    rewrite_proposal(db, report["run"], change, **tamper)
    [verdict] = quillmarsh.verify_ledger(db)
    assert not verdict["verified"]
    assert "proposal at entry" in verdict["fault"] and fault in verdict["fault"]


def test_a_refused_proposal_is_kept(place, tmp_path):
    db = tmp_path / "ledger.db"
    planted = f"{place.elsewhere}/planted"
    model = Model([quillmarsh.ToolCall("touch", {"path": planted})])
    report = ledger_run(place, db, model, None, kind="step")
    assert report["class"] == "grant_violation"
    [row] = [r for r in quillmarsh.Ledger(db).records(report["run"]) if r["kind"] == "proposal"]
    assert row["calls"] == [{"name": "touch", "arguments": {"path": planted}}]
    [verdict] = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]


SECRET = "s3cr3t-7f2a"

# Each kind of proposal the engine refuses before any of its calls runs, kept with its calls
# (what could be read of them, a secret masked) and why: (case, answer, calls kept, reason).
REFUSED = [
    (
        "unnamed_tool",
        lambda p: [
            quillmarsh.ToolCall("touch", {"path": f"{p.out}/x"}),
            quillmarsh.ToolCall("mark", {"path": SECRET}),
        ],
        lambda p: [
            {"name": "touch", "arguments": {"path": f"{p.out}/x"}},
            {"name": "mark", "arguments": {"path": "***"}},
        ],
        "reasoner `model` proposed a call to `mark`, which this step does not name",
    ),
    (
        "template_unfilled",
        lambda p: [quillmarsh.ToolCall("touch", {"note": SECRET})],
        lambda p: [{"name": "touch", "arguments": {"note": "***"}}],
        "reasoner `model` proposed a call to `touch` without `path`",
    ),
    (
        "template_not_text",
        lambda p: [quillmarsh.ToolCall("touch", {"path": {"to": SECRET}})],
        lambda p: [{"name": "touch", "arguments": {"path": {"to": "***"}}}],
        'whose `path` is {"to":"***"}, which is not a text',
    ),
    (
        "unreadable",
        lambda p: [types.SimpleNamespace(name="touch", arguments={"path": {SECRET}})],
        lambda p: [],
        "reasoner `model` proposed, as call 1, a call to `touch` whose argument `path` is a set",
    ),
]


@pytest.mark.parametrize("way", ["handed", "asked", "at_once"])
@pytest.mark.parametrize("case, answer, calls, reason", REFUSED, ids=[c[0] for c in REFUSED])
def test_every_refused_proposal_is_on_record(
    place, tmp_path, capsys, case, answer, calls, reason, way
):
    """However the reasoner is called (see `WAYS`)."""
    from quillmarsh._ledger import main as ledger_main

    db = tmp_path / "ledger.db"
    model = Model(answer(place))
    report = ledger_run(
        place, db, model, None, secrets={"TOKEN": SECRET}, kind="step", cls=WAYS[way]
    )
    assert report["class"] == "runner_error"
    assert reason in report["failure"]
    assert files(place) == []
    [row] = [r for r in quillmarsh.Ledger(db).records(report["run"]) if r["kind"] == "proposal"]
    assert row["calls"] == calls(place)
    assert reason in row["refused"] and SECRET not in row["refused"]
    # Read from outside: nothing the store holds shows the secret.
    assert all(
        SECRET.encode() not in path.read_bytes()
        for path in tmp_path.rglob("*")
        if path.is_file() and path.name.startswith(db.name)
    )
    [verdict] = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
    assert verdict["proposals"] == 1
    assert ledger_main(["show", str(db)]) == 0
    [shown] = [line for line in capsys.readouterr().out.splitlines() if "refused: " in line]
    assert reason in shown
    assert ledger_main(["export", str(db), "--run", report["run"]]) == 0
    [exported] = [
        e for e in map(json.loads, capsys.readouterr().out.splitlines()) if e["kind"] == "proposal"
    ]
    assert reason in exported["refused"] and exported["calls"] == calls(place)


HOSTILE = "evil\x1b]0;owned\x07\x1b[2J\u202etxt.exe\x9b"


@pytest.mark.parametrize("strict", [False, True])
def test_a_hostile_name_is_escaped_in_every_refusal(place, tmp_path, strict):
    """A tool name, argument name or value a model made up reaches the person reading the
    failure with its terminal controls escaped: in the report, the strict RunnerError and the
    reason kept on record."""
    db = tmp_path / "ledger.db"
    answers = [
        [quillmarsh.ToolCall(HOSTILE, {})],
        [types.SimpleNamespace(name="touch", arguments={HOSTILE: {1}})],
        [quillmarsh.ToolCall("touch", {"path": [HOSTILE, 5]})],
        # An atom outside the step's grant, which the grant violation quotes.
        [quillmarsh.ToolCall("touch", {"path": f"{place.elsewhere}/{HOSTILE}"})],
    ]
    for answer in answers:
        model = Model(answer)
        with dispatcher(place, "host", model) as d:
            go = functools.partial(
                qm.run_blocking, flow("step"), registry(place, "host"), "q", dispatcher=d
            )
            if strict:
                with pytest.raises((quillmarsh.RunnerError, quillmarsh.GrantViolation)) as raised:
                    go(strict=True)
                failure = str(raised.value)
            else:
                report = go(ledger=str(db))
                assert report["class"] in ("runner_error", "grant_violation"), report["failure"]
                failure = report["failure"]
        assert failure, answer
        for control in ("\x1b", "\x07", "\x9b", "\u202e"):
            assert control not in failure
        assert "\\x1b" in failure or "\\u202e" in failure
    if not strict:
        rows = [
            r
            for run in quillmarsh.Ledger(db).runs()
            for r in quillmarsh.Ledger(db).records(run["run"])
        ]
        refused = [r["refused"] for r in rows if r["kind"] == "proposal" and r["refused"]]
        rejected = [r["reason"] for r in rows if r["kind"] == "record" and r["to"] == "rejected"]
        assert len(refused) == 3 and len(rejected) == len(answers)
        for reason in refused + rejected:
            assert "\x1b" not in reason and "\u202e" not in reason, reason


class Asking(Dispatcher):
    """Has the engine ask it for every reasoner call."""

    def ask(self, name, request):
        return super().ask(name, request)


class WithoutAsk(Dispatcher):
    """Has no `ask`: the engine calls its reasoners on its own thread."""

    @property
    def ask(self):
        raise AttributeError("ask")


WAYS = {"handed": Dispatcher, "asked": Asking, "at_once": WithoutAsk}


@pytest.mark.parametrize(
    "grants, served",
    [
        # A secret the step may read, served from a function.
        (["secret:read:TOKEN"], lambda value: lambda: value),
        # A secret the dispatcher holds that the step may not read.
        ([], lambda value: value),
    ],
    ids=["held_by_the_step", "held_by_the_dispatcher"],
)
@pytest.mark.parametrize("way", ["handed", "asked", "at_once"])
def test_a_secret_in_a_proposal_is_masked_where_kept(
    place, tmp_path, monkeypatch, grants, served, way
):
    """However the reasoner is called: handed to an idle pool thread, through `ask`, or on the
    engine's thread by a dispatcher without `ask`."""
    db = tmp_path / "ledger.db"
    secret = "s3cr3t-7f2a"
    model = Model([quillmarsh.ToolCall("attempt", {"path": f"token={secret}"})])
    manifest = qm.ToolManifest("attempt", "1.0.0", grants, isolation="inproc")
    registry_ = registry(place, "host")
    registry_.add_tool(manifest)
    handed = handed_calls(monkeypatch)
    with WAYS[way](secrets={"TOKEN": served(secret)}) as d:
        d.add_tool(manifest, place.module.attempt)
        d.add_reasoner("model", model)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        if way == "handed":  # a thread of the pool waits idle for the reasoner's call
            assert d.begin("attempt", {"path": "warm"}).result(timeout=30) == "none"
            until = time.monotonic() + 30
            while qm._idle_count(d._executor._state.idle) == 0:
                assert time.monotonic() < until, "the warming call's thread never went idle"
                time.sleep(0.001)
        report = qm.run_blocking(
            flow("step", tools=("attempt",)), registry_, "q", dispatcher=d, ledger=str(db)
        )
    assert report["succeeded"], report["failure"]
    assert ("model" in handed) == (way == "handed")
    # Nothing the store holds shows the secret, read from outside (its log files and its runs'
    # logs too).
    stored = [
        path
        for path in tmp_path.rglob("*")
        if path.is_file() and path.relative_to(tmp_path).parts[0].startswith(db.name)
    ]
    assert db in stored
    assert all(secret.encode() not in path.read_bytes() for path in stored)
    [row] = [r for r in quillmarsh.Ledger(db).records(report["run"]) if r["kind"] == "proposal"]
    assert row["masked"] is True
    assert row["calls"] == [{"name": "attempt", "arguments": {"path": "token=***"}}]
    [verdict] = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]


def test_a_proposed_call_holds_what_its_manifest_declares(place):
    # The secret a child tool's manifest declares is asked for by the reasoner's call as by the
    # step's own: the child is handed it.
    manifest = qm.ToolManifest("token", "1.0.0", ["secret:read:TOKEN"], isolation="process")
    registry_ = registry(place, "process")
    registry_.add_tool(manifest)
    with Dispatcher(secrets={"TOKEN": "s3cr3t-7f2a"}) as d:
        d.add_tool(manifest, place.module.token)
        d.add_reasoner("model", Model([quillmarsh.ToolCall("token", {})]))
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        report = qm.run_blocking(flow("step", tools=("token",)), registry_, "q", dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["held"]


# Eight branches whose steps each ask a served reasoner at once, run after run: the reasoner's
# function is handed to the pool's threads from each branch's thread while the others run it.
# Run in its own interpreter, so that a reference count lost between threads (a freed function
# called) fails this test rather than the session.
PARALLEL_TURNS = """
import gc
import sys

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def echo(text: str) -> str:
    return text


tool = qm.ToolManifest("echo", "1.0.0", ["fs:read:/data/**"], isolation="inproc")
registry = qm.Registry()
registry.add_tool(tool)
registry.add_reasoner("model", "1.0.0")
registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
b = qm.FlowBuilder("parallel_turns")
ask = dict(reasoner="model", tools=["echo"], check="mock", tokens=100, sources=["prompt"])
flow = b.finish(b.par([b.seq([b.step(**ask) for _ in range(60)]) for _ in range(8)]))
calls = [quillmarsh.ToolCall("echo", {"text": "/data/a"})]


def model(request):
    return calls


with Dispatcher(max_workers=8) as d:
    d.add_tool(tool, echo, {"text": "fs:read:{text}"})
    d.add_reasoner("model", model)
    held = sys.getrefcount(model)
    outputs = set()
    for run in range(20):
        report = qm.run_blocking(flow, registry, "/data/a", dispatcher=d)
        assert report["succeeded"], report["failure"]
        outputs.update(report["output"])
# Once the pool's threads have ended, nothing of the runs holds the function.
gc.collect()
print(sorted(outputs), sys.getrefcount(model) - held)
"""


def in_an_interpreter_of_its_own(source):
    """The exit status, output and error output of `source` run in a fresh interpreter."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    return done.returncode, done.stdout, done.stderr


def test_parallel_turns_hold_their_reasoner_safely():
    assert in_an_interpreter_of_its_own(PARALLEL_TURNS) == (0, "['/data/a'] 0\n", "")


# A reasoner's argument whose reading empties the arguments that hold it, the last holder of the
# list but the engine's own reading. Run in its own interpreter: read after it was freed, it
# could take the host down with it.
EMPTIED_WHILE_READ = """
import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def echo(text: list[str]) -> str:
    return " ".join(text)


tool = qm.ToolManifest("echo", "1.0.0", ["fs:read:/data/**"], isolation="inproc")
registry = qm.Registry()
registry.add_tool(tool)
registry.add_reasoner("model", "1.0.0")
registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
b = qm.FlowBuilder("emptied")
ask = dict(reasoner="model", tools=["echo"], check="mock", tokens=100, sources=["prompt"])
flow = b.finish(b.seq([b.step(**ask) for _ in range(20)]))


class Emptying(list):
    def __len__(self):
        self.holder.clear()
        del self.holder
        return list.__len__(self)


def model(request):
    items = Emptying(["/data/a", "/data/b"])
    call = quillmarsh.ToolCall("echo", {"text": items})
    items.holder = call.arguments
    return [call]


with Dispatcher() as d:
    d.add_tool(tool, echo, {"text": "fs:read:{text}"})
    d.add_reasoner("model", model)
    report = qm.run_blocking(flow, registry, "/data/a", dispatcher=d)
print(report["succeeded"], report["output"], report["failure"])
"""


def test_an_argument_that_empties_its_arguments_is_read_whole():
    expected = (0, "True ['/data/a /data/b'] None\n", "")
    assert in_an_interpreter_of_its_own(EMPTIED_WHILE_READ) == expected


class AskedFor(Dispatcher):
    """Counts the engine's look-ups of each reasoner; the first `failing` of them raise."""

    def __init__(self, failing=0):
        super().__init__()
        self.failing, self.asked = failing, []

    def reasoner(self, name):
        self.asked.append(name)
        if len(self.asked) <= self.failing:
            raise LookupError(f"no answer yet for {name}")
        return super().reasoner(name)


@pytest.mark.parametrize(
    "failing, succeeds, asked",
    [
        (0, True, 1),  # asked once a run, however many steps name it
        (1, True, 2),  # a look-up that raised is not kept: the step asks again
        (9, False, 2),  # one that keeps raising fails the step with its error
    ],
)
def test_a_reasoner_is_looked_up_once_a_run_and_a_failed_look_up_is_not_kept(
    place, failing, succeeds, asked
):
    model = Model([])
    b = qm.FlowBuilder("two")
    ask = dict(reasoner="model", tools=["ls"], check="lint", tokens=1000)
    two = b.finish(b.seq([b.step(**ask, sources=["prompt"]), b.step(**ask, sources=["prompt"])]))
    with AskedFor(failing) as d:
        manifest, template = place.manifests("host")["ls"]
        d.add_tool(manifest, place.module.ls, {"path": template} if template else {})
        d.add_reasoner("model", model)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        report = qm.run_blocking(two, registry(place, "host"), "q", dispatcher=d)
    assert report["succeeded"] == succeeds, report["failure"]
    if not succeeds:
        assert "no answer yet for model" in report["failure"]
    assert d.asked == ["model"] * asked
