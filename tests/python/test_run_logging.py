"""A run's progress on the "quillmarsh" logger: its start and end at INFO, each step's end at
DEBUG; nothing printed when the program configured no logging."""

import logging
import subprocess
import sys
import textwrap

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def three_steps(check="lint"):
    """A flow of three steps in a row, the middle one calling two tools; its registry and a
    dispatcher serving the tools (the checker `strict` fails every step)."""
    registry = qm.Registry()
    d = Dispatcher()
    for name in ("fetch", "parse", "store"):
        manifest = qm.ToolManifest(name, "1.0.0", [], isolation="inproc")
        registry.add_tool(manifest)
        d.add_tool(manifest, lambda text, name=name: name)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest(check, "1.0.0"))
    d.add_checker(qm.Checker(check, 1, lambda item: check != "strict"))
    b = qm.FlowBuilder("three")

    def step(*tools):
        return b.step(reasoner="drafter", tools=list(tools), check=check, tokens=100, sources=["x"])

    return b.finish(b.seq([step("fetch"), step("fetch", "parse"), step("store")])), registry, d


def test_a_three_step_run_logs_its_start_each_step_and_its_end(caplog):
    flow, registry, d = three_steps()
    caplog.set_level(logging.DEBUG, logger="quillmarsh")
    with d:
        report = qm.run_blocking(flow, registry, dispatcher=d)
    assert report["succeeded"], report["failure"]
    records = [r for r in caplog.records if r.name == "quillmarsh"]
    assert [r.levelname for r in records] == ["INFO", "DEBUG", "DEBUG", "DEBUG", "INFO"]
    start, *steps, end = records

    assert (start.flow, start.run) == ("three", report["run"])
    assert start.getMessage() == f"run {report['run']} of flow `three` started"

    # One record per step as it ends, in the order they ended: node, tools, verdict, wall time.
    assert [(r.node, r.tools, r.verdict, r.committed) for r in steps] == [
        (0, ["fetch"], "pass", True),
        (1, ["fetch", "parse"], "pass", True),
        (2, ["store"], "pass", True),
    ]
    for r in steps:
        assert r.run == report["run"] and r.step.startswith("step:")
        assert isinstance(r.wall_ms, int) and r.wall_ms >= 0
        assert r.getMessage() == (
            f"step at node #{r.node} committed: tools {', '.join(r.tools)}, verdict pass, "
            f"{r.wall_ms} ms ({r.step})"
        )

    assert (end.run, end.succeeded, end.steps, getattr(end, "class")) == (
        report["run"],
        True,
        3,
        None,
    )
    assert end.getMessage().startswith(
        f"run {report['run']} of flow `three` succeeded: 3 steps, spent "
    )
    assert "3 calls" in end.getMessage()


def test_a_failed_run_logs_its_class_and_its_rejected_step(caplog):
    flow, registry, d = three_steps(check="strict")
    caplog.set_level(logging.DEBUG, logger="quillmarsh")
    with d:
        report = qm.run_blocking(flow, registry, dispatcher=d)
    assert not report["succeeded"]
    records = [r for r in caplog.records if r.name == "quillmarsh"]
    rejected = [r for r in records if r.levelname == "DEBUG"]
    assert [(r.node, r.verdict, r.committed) for r in rejected] == [(0, "fail", False)]
    assert " rejected (" in rejected[0].getMessage()
    end = records[-1]
    assert (end.levelname, end.succeeded, getattr(end, "class")) == ("INFO", False, report["class"])
    assert f"failed ({report['class']}): {report['failure']}" in end.getMessage()


def test_at_info_no_step_is_logged(caplog):
    flow, registry, d = three_steps()
    caplog.set_level(logging.INFO, logger="quillmarsh")
    with d:
        qm.run_blocking(flow, registry, dispatcher=d)
    levels = [r.levelname for r in caplog.records if r.name == "quillmarsh"]
    assert levels == ["INFO", "INFO"]


def test_nothing_is_printed_without_a_logging_configuration(tmp_path):
    script = textwrap.dedent(
        """
        import quillmarsh as qm
        from quillmarsh.dispatch import Dispatcher
        tool = qm.ToolManifest("t", "1.0.0", [], isolation="inproc")
        registry = qm.Registry()
        registry.add_tool(tool)
        registry.add_reasoner("drafter", "1.0.0")
        registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
        b = qm.FlowBuilder("quiet")
        flow = b.finish(
            b.step(reasoner="drafter", tools=["t"], check="lint", tokens=100, sources=["x"])
        )
        with Dispatcher() as d:
            d.add_tool(tool, lambda text: "x")
            d.add_checker(qm.Checker("lint", 1, lambda item: True))
            print(qm.run_blocking(flow, registry, dispatcher=d)["succeeded"])
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")
