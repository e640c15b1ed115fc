"""run_blocking over the decision and retry kinds with the mock runner, which takes a route's
first label and lets every verifier and condition pass at once: each kind runs its child once."""

import pytest

from quillmarsh import _quillmarsh as qm


@pytest.fixture(scope="module")
def registry():
    registry = qm.Registry()
    registry.add_tool(qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"]))
    for name in ["drafter", "classifier"]:
        registry.add_reasoner(
            name,
            usd_per_million_in="3",
            usd_per_million_out="15",
            as_of=(2025, 1, 1),
            max_output=4096,
        )
    for name in ["lint", "tests_pass", "converged", "done"]:
        registry.add_checker(qm.CheckerManifest(name, "1.0.0"))
    return registry


COMMON = {"reasoner": "drafter", "check": "lint", "tokens": 100, "sources": ["prompt"]}


def test_route_repair_and_loop_each_run_one_step(registry):
    b = qm.FlowBuilder("decisions")
    routed_to, other, repaired, looped = (b.step(tools=[], **COMMON) for _ in range(4))
    route = b.route(router="classifier", arms=[("first", routed_to), (["second"], other)])
    repair = b.repair(repaired, verifier="tests_pass", k=2)
    loop = b.loop_(looped, cond="converged", max_k=3)
    flow = b.finish(b.seq([route, repair, loop]))

    report = qm.run_blocking(flow, registry, strict=True)
    assert (report["succeeded"], report["class"], report["steps"]) == (True, None, 3)
    rows = report["evidence"]
    assert [row["node"] for row in rows] == [routed_to, repaired, looped]
    assert len({row["step"] for row in rows}) == 3


def test_an_agent_turn_is_a_step_of_the_agent_node(registry):
    b = qm.FlowBuilder("explorer")
    agent = b.agent(max_steps=2, stop="done", tools=["read_src"], **COMMON)
    b.set_budget(agent, tokens=100_000)
    report = qm.run_blocking(b.finish(agent), registry, strict=True)
    assert (report["succeeded"], report["class"], report["steps"]) == (True, None, 1)
    assert [row["node"] for row in report["evidence"]] == [agent]
