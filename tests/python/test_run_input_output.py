"""A run's input and output through run_blocking with a dispatcher: the input reaches the steps
that admit the `prompt` source, the report's `output` holds what the root hands on, and a tool
whose input parameter is annotated `list[str]` receives every admitted text."""

import typing

import pytest

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = ["echo", "upper", "merge", "spend"]


def registry():
    registry = qm.Registry()
    for name in [*TOOLS, "read_all", "typed"]:
        registry.add_tool(qm.ToolManifest(name, "1.0.0", ["fs:read:/notes/**"]))
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def dispatcher(module, road):
    """Every tool of `module`, in this interpreter ("host") or in child ones ("process")."""
    isolation = "inproc" if road == "host" else "process"
    d = Dispatcher()
    for name in TOOLS:
        d.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation=isolation), getattr(module, name))
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def step(b, tool, sources=("condensate",), tokens=200):
    return b.step(
        reasoner="drafter", tools=[tool], check="lint", tokens=tokens, sources=list(sources)
    )


ROADS = ["host", "process"]


def shapes():
    """(name, build(b) -> root, the output for the input "q", whether its order is fixed)."""

    def seq(b):
        return b.seq([step(b, "echo", ["prompt"]), step(b, "upper")])

    def par(b):
        return b.par([step(b, "echo", ["prompt"]), step(b, "upper", ["prompt"])])

    def fanned(b):
        producer = b.par([step(b, "echo", ["prompt"]), step(b, "upper", ["prompt"])])
        return b.map_dyn(producer=producer, worker=step(b, "echo"), max_fanout=4)

    def merged(b):
        branches = b.par([step(b, "echo", ["prompt"]), step(b, "upper", ["prompt"])])
        return b.seq([branches, step(b, "merge")])

    def unprompted(b):
        # A step that does not admit `prompt` sees no input.
        return b.seq([step(b, "echo", ["condensate"]), step(b, "upper")])

    return [
        ("seq", seq, ["ECHO(Q)"]),
        ("par", par, ["Q", "echo(q)"]),
        ("map_dyn", fanned, ["echo(Q)", "echo(echo(q))"]),
        ("merge_after_par", merged, ["Q+echo(q)"]),
        ("unprompted", unprompted, ["ECHO()"]),
    ]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name, build, output", shapes(), ids=[s[0] for s in shapes()])
def test_input_goes_in_and_output_comes_out(user_tools, road, name, build, output):
    b = qm.FlowBuilder(name)
    flow = b.finish(build(b))
    with dispatcher(user_tools, road) as d:
        report = qm.run_blocking(flow, registry(), "q", dispatcher=d)
        assert report["succeeded"], report["failure"]
        # Branches hand on in the order they finished: compare as sets where that may vary.
        assert sorted(report["output"]) == output
        assert list(report)[-2:] == ["output", "signer"]
        tiers = {row["tier"] for row in report["isolation"]}
        assert tiers == {"inproc" if road == "host" else "process"}
        by_keyword = qm.run_blocking(flow, registry(), input="q", dispatcher=d)
        assert sorted(by_keyword["output"]) == output


def test_without_input_the_steps_see_nothing_and_a_failed_run_hands_on_nothing(user_tools):
    b = qm.FlowBuilder("nothing")
    flow = b.finish(step(b, "echo", ["prompt"]))
    with dispatcher(user_tools, "host") as d:
        assert qm.run_blocking(flow, registry(), dispatcher=d)["output"] == ["echo()"]
        assert qm.run_blocking(flow, registry(), None, dispatcher=d)["output"] == ["echo()"]
        d.add_checker(qm.Checker("lint", 1, lambda judged: "refused"))
        failed = qm.run_blocking(flow, registry(), "q", dispatcher=d)
    assert (failed["succeeded"], failed["class"], failed["output"]) == (
        False,
        "evidence_rejected",
        [],
    )


def test_the_output_is_cut_as_condensates_are_and_the_input_fits_or_stays_out(user_tools):
    with dispatcher(user_tools, "host") as d:
        b = qm.FlowBuilder("cut")
        flow = b.finish(step(b, "echo", ["prompt"], tokens=8))
        # The input (1 character) fits; the output "echo(q)" is cut to 8 characters whole.
        assert qm.run_blocking(flow, registry(), "q", dispatcher=d)["output"] == ["echo(q)"]
        # A 9-character input does not fit 8 tokens: the step is handed no input.
        long = qm.run_blocking(flow, registry(), "123456789", dispatcher=d)
        assert long["output"] == ["echo()"]
        b = qm.FlowBuilder("short")
        flow = b.finish(step(b, "echo", ["prompt"], tokens=5))
        assert qm.run_blocking(flow, registry(), "q", dispatcher=d)["output"] == ["echo("]


@pytest.mark.parametrize(
    "annotation",
    [list[str], typing.List[str], "list[str]"],  # noqa: UP006 - the older spelling is accepted too
    ids=["builtin", "typing", "text"],
)
def test_a_list_parameter_receives_every_admitted_text_in_order(annotation):
    seen = []

    def typed(texts):
        seen.append(texts)
        return ",".join(texts)

    typed.__annotations__ = {"texts": annotation}
    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("typed", "1.0.0", [], isolation="inproc"), typed)
        d.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation="inproc"), lambda t: f"<{t}>")
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        b = qm.FlowBuilder("listed")
        first = step(b, "echo", ["prompt"])
        both = b.step(
            reasoner="drafter",
            tools=["typed"],
            check="lint",
            tokens=200,
            sources=["prompt", "condensate"],
        )
        # The root's input and the step's are different lists: the seq hands the second step
        # only the first step's condensate.
        report = qm.run_blocking(b.finish(b.seq([first, both])), registry(), "q", dispatcher=d)
        assert report["output"] == ["<q>"]
        b = qm.FlowBuilder("direct")
        report = qm.run_blocking(
            b.finish(step(b, "typed", ["prompt"])), registry(), "q", dispatcher=d
        )
        assert report["output"] == ["q"]
    assert seen == [["<q>"], ["q"]]


@pytest.mark.parametrize(
    "second, refused", [("/notes/b", False), ("/etc/passwd", True), ("/notes/../etc", True)]
)
def test_a_list_parameters_template_asks_for_every_text(second, refused):
    """Each text a list parameter receives fills its template: one text outside the grants
    refuses the step, even when the first is inside them, and the tool never runs."""
    read = []

    def read_all(paths: list[str]) -> str:
        read.extend(paths)
        return ",".join(sorted(paths))

    with Dispatcher() as d:
        d.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation="inproc"), lambda t: "/notes/a")
        d.add_tool(qm.ToolManifest("upper", "1.0.0", [], isolation="inproc"), lambda t: second)
        d.add_tool(
            qm.ToolManifest("read_all", "1.0.0", ["fs:read:/notes/**"], isolation="inproc"),
            read_all,
            {"paths": "fs:read:{paths}"},
        )
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        b = qm.FlowBuilder("reading")
        branches = b.par([step(b, "echo", ["prompt"]), step(b, "upper", ["prompt"])])
        flow = b.finish(b.seq([branches, step(b, "read_all")]))
        report = qm.run_blocking(flow, registry(), "q", dispatcher=d)
    if refused:
        assert report["class"] == "grant_violation", report["failure"]
        assert read == []
    else:
        assert report["output"] == ["/notes/a,/notes/b"]
        assert sorted(read) == ["/notes/a", "/notes/b"]
