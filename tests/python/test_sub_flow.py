"""Flows that call flows: `Registry.add_flow` and `FlowBuilder.sub`. A sub-flow runs under the
authority its `sub` lends it: a callee reaching beyond it does not compile, and a process tool
in it is confined to the grants lent (seen from the host, in the files it could reach); a
callee keeps its own budget."""

import sys
import textwrap
import time

import pytest
from run_support import skip_or_fail_in_ci

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

PEEK = textwrap.dedent(
    """
    import os

    DATA = {data!r}


    def peek(text=""):
        # Reads what it was lent, then tries what it was not, and says what it saw.
        lent = open(DATA + "/pub/in.txt").read()
        try:
            seen = "read " + open(DATA + "/secret.txt").read()
        except OSError as error:
            seen = "refused " + type(error).__name__
        return lent + "|" + seen
    """
)


@pytest.fixture
def peek_site(tmp_path, monkeypatch):
    """A data directory with a lent part and a secret beside it, and the module
    `qm_peek_tools` importable here and in child interpreters."""
    data, code = tmp_path / "data", tmp_path / "code"
    (data / "pub").mkdir(parents=True)
    code.mkdir()
    (data / "pub" / "in.txt").write_text("public words")
    (data / "secret.txt").write_text("the launch codes")
    (code / "qm_peek_tools.py").write_text(PEEK.format(data=str(data)))
    monkeypatch.chdir(code)
    monkeypatch.syspath_prepend(str(code))
    sys.modules.pop("qm_peek_tools", None)
    import qm_peek_tools

    yield data, qm_peek_tools
    sys.modules.pop("qm_peek_tools", None)


def helper_flow(tool="peek", seconds=None):
    b = qm.FlowBuilder("helper")
    step = b.step(reasoner="drafter", tools=[tool], check="ok", tokens=100, sources=["prompt"])
    if seconds is not None:
        b.set_budget(step, seconds=seconds)
    return b.finish(step)


def base_registry(*tools):
    registry = qm.Registry()
    registry.add_reasoner(
        "drafter",
        "1.0.0",
        usd_per_million_in="1",
        usd_per_million_out="1",
        as_of=(2026, 1, 1),
        max_output=100,
    )
    registry.add_checker(qm.CheckerManifest("ok", "1.0.0"))
    for tool in tools:
        registry.add_tool(tool)
    return registry


def calling(lent, *, seconds=None):
    """A flow that calls `helper` lending `lent`, then upper-cases what it returned."""
    b = qm.FlowBuilder("caller")
    # The caller's step is #0 and the sub node #1; the callee's one step is #0 of its own flow.
    after = b.step(
        reasoner="drafter", tools=["shout"], check="ok", tokens=100, sources=["condensate"]
    )
    sub = b.sub("helper", attenuate=lent)
    root = b.seq([sub, after])
    if seconds is not None:
        b.set_budget(root, seconds=seconds)
    return b.finish(root)


SHOUT = qm.ToolManifest("shout", "1.0.0", [], isolation="inproc")


def test_a_process_tool_in_a_sub_flow_holds_only_what_was_lent(peek_site):
    """The callee's process tool reads the part it was lent; the secret beside it, which the
    tool tries to open itself, stays closed to it."""
    data, tools = peek_site
    db = str(data.parent / "runs.db")
    lent = f"fs:read:{data}/pub/**"
    peek = qm.ToolManifest("peek", "1.0.0", [lent], isolation="process")
    registry = base_registry(peek, SHOUT)
    registry.add_flow(helper_flow())
    with Dispatcher() as d:
        d.add_tool(peek, tools.peek, {"text": lent})
        d.add_tool(SHOUT, lambda text: text.upper())
        d.add_checker(qm.Checker("ok", 1, lambda judged: True))
        report = qm.run_blocking(calling([lent]), registry, "go", dispatcher=d, ledger=db)
    assert report["succeeded"], report["failure"]
    # Both steps are in the report and the ledger: the callee's under the sub node (#1), the
    # caller's own at #0.
    assert [row["node"] for row in report["evidence"]] == [1, 0]
    committed = [
        r["node"]
        for r in quillmarsh.Ledger(db).records(report["run"])
        if r["kind"] == "record" and r["to"] == "committed"
    ]
    assert committed == [1, 0]
    (verdict,) = quillmarsh.verify_ledger(db)
    assert verdict["verified"], verdict["fault"]
    (said,) = report["output"]
    if "LAUNCH CODES" in said:
        skip_or_fail_in_ci("this host does not confine process tools' file reads")
    assert said.startswith("PUBLIC WORDS|REFUSED ")


def test_a_callee_reaching_beyond_what_is_lent_does_not_compile(peek_site):
    data, _ = peek_site
    peek = qm.ToolManifest("peek", "1.0.0", [f"fs:read:{data}/**"], isolation="process")
    registry = base_registry(peek, SHOUT)
    registry.add_flow(helper_flow())
    with pytest.raises(qm.CompileError, match="E0301") as refused:
        calling([f"fs:read:{data}/pub/**"]).plan(registry)
    assert "reaches beyond the authority it was lent" in str(refused.value)


def nap(text):
    """Sleeps `text` seconds, or until told to stop."""
    until = time.monotonic() + float(text)
    while time.monotonic() < until:
        if quillmarsh.stop_requested():
            return "stopped"
        time.sleep(0.02)
    return "slept"


def test_a_sub_flow_keeps_its_own_budget():
    """The callee's own budget of one second holds inside a caller that gave itself a minute:
    the run fails over the callee's limit."""
    napping = qm.ToolManifest("nap", "1.0.0", [], isolation="inproc")
    registry = base_registry(napping, SHOUT)
    registry.add_flow(helper_flow("nap", seconds=1))
    with Dispatcher() as d:
        d.add_tool(napping, nap)
        d.add_tool(SHOUT, lambda text: text.upper())
        d.add_checker(qm.Checker("ok", 1, lambda judged: True))
        with pytest.raises(qm.BudgetExceeded) as caught:
            qm.run_blocking(calling([], seconds=60), registry, "5", dispatcher=d, strict=True)
    error = caught.value
    assert (error.failure_class, error.unit, error.limit) == ("budget_exceeded", "wall", 1000)


def test_an_unregistered_flow_and_a_flow_calling_itself_are_refused():
    registry = base_registry(SHOUT)
    with pytest.raises(qm.CompileError, match="E0101"):
        calling([]).plan(registry)
    b = qm.FlowBuilder("helper")
    registry.add_flow(b.finish(b.sub("helper", attenuate=[])))
    with pytest.raises(qm.CompileError, match="E0104"):
        calling([]).plan(registry)


def test_add_flow_checks_its_arguments():
    registry = qm.Registry()
    with pytest.raises(TypeError, match="Flow"):
        registry.add_flow("helper")
    with pytest.raises(ValueError, match="semantic version"):
        registry.add_flow(helper_flow(), "one")
