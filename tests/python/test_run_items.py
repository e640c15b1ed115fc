"""A step whose tool returns a list of str hands on one condensate per item, in order: a
`map_dyn` over such a producer runs one worker per item, within its `max_fanout`, and any other
next step admits the items as a list; any other result is handed on whole, as one text."""

import pytest

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

ROADS = ["host", "process"]
TOOLS = ["listing", "mixed", "joined", "echo"]


def registry():
    registry = qm.Registry()
    for name in TOOLS:
        registry.add_tool(qm.ToolManifest(name, "1.0.0", []))
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def served(module, road):
    isolation = "inproc" if road == "host" else "process"
    d = Dispatcher()
    for name in TOOLS:
        d.add_tool(qm.ToolManifest(name, "1.0.0", [], isolation=isolation), getattr(module, name))
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def step(b, tool):
    return b.step(
        reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt", "condensate"]
    )


def fanned(producer="listing", max_fanout=3, join="all"):
    b = qm.FlowBuilder("fanned")
    root = b.map_dyn(
        producer=step(b, producer), worker=step(b, "echo"), max_fanout=max_fanout, join=join
    )
    return b.finish(root)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("count", [0, 1, 3, 4])
def test_map_dyn_runs_one_worker_per_item_within_its_fanout(user_tools, road, count):
    items = [f"file{i}.py" for i in range(count)]
    with served(user_tools, road) as d:
        report = qm.run_blocking(fanned(), registry(), ",".join(items), dispatcher=d)
    if count > 3:
        assert report["class"] == "fanout_exceeded"
        assert report["failure"] == (
            "the producer at node #2 yielded 4 item(s), and the fan-out is capped at 3"
        )
        return
    assert report["succeeded"], report["failure"]
    # Each worker was handed exactly one item; they finish in any order.
    assert sorted(report["output"]) == [f"echo({item})" for item in items]
    assert report["steps"] == 1 + count


@pytest.mark.parametrize("road", ROADS)
def test_the_next_step_admits_the_items_as_a_list_in_order(user_tools, road):
    b = qm.FlowBuilder("listed")
    root = b.seq([step(b, "listing"), step(b, "joined")])
    with served(user_tools, road) as d:
        report = qm.run_blocking(b.finish(root), registry(), "c,a,b", dispatcher=d)
        assert report["output"] == ["c|a|b"]
        # A producer alone hands on its items as the run's output.
        b = qm.FlowBuilder("items")
        report = qm.run_blocking(b.finish(step(b, "listing")), registry(), "c,a", dispatcher=d)
        assert report["output"] == ["c", "a"]


@pytest.mark.parametrize("road", ROADS)
def test_any_other_result_is_handed_on_whole(user_tools, road):
    """A list holding anything but str is one text, as any result is: one worker."""
    with served(user_tools, road) as d:
        report = qm.run_blocking(fanned("mixed"), registry(), "x", dispatcher=d)
    assert report["output"] == ["echo(['x', 1])"]


def test_without_a_dispatcher_a_step_hands_on_one_condensate():
    report = qm.run_blocking(fanned(), registry(), "a,b,c")
    assert report["succeeded"] and report["steps"] == 2
