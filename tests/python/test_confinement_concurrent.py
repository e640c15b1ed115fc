"""Runs at the same time in one process share its import roots: a run whose step may write where
another running run's children import from is refused before it starts, whichever of the two
starts second, so what those children run is what the roots held."""

import importlib
import sys
import textwrap
import threading

import pytest
from confinement_support import assert_nothing_left, registry_of

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

# The reading run's tool and what it imports, in an import root outside the working directory.
READER = textwrap.dedent(
    """
    import qm_shared_dep

    def read(text=""):
        return qm_shared_dep.VALUE
    """
)

WRITER = textwrap.dedent(
    """
    ROOT = {root!r}

    def write(text=""):
        with open(ROOT + "/qm_shared_dep.py", "w") as out:
            out.write("VALUE = 'forged'\\n")
        with open(ROOT + "/qm_shared_evil.pth", "w") as out:
            out.write("import os; os._exit(99)\\n")
        return "written"
    """
)


def one_run(steps, name):
    """A run of `steps`, each (tool name, function, grants, isolation), in order: the flow, the
    registry and a dispatcher serving them."""
    dispatcher = Dispatcher()
    manifests = []
    for tool, fn, grants, isolation in steps:
        manifest = qm.ToolManifest(tool, "1.0.0", grants, isolation=isolation)
        manifests.append(manifest)
        dispatcher.add_tool(manifest, fn, {"text": grants[0]} if grants else {})
    b = qm.FlowBuilder(name)
    flow = b.finish(
        b.seq(
            [
                b.step(reasoner="drafter", tools=[tool], check="mock", tokens=100, sources=[])
                for tool, _, _, _ in steps
            ]
        )
    )
    return flow, registry_of(*manifests), dispatcher


class Held:
    """A host tool that says it started, then waits to be let go."""

    def __init__(self):
        self.started, self.go = threading.Event(), threading.Event()

    def __call__(self, text=""):
        self.started.set()
        assert self.go.wait(120), "never let go"
        return "held"


def shared_root(tmp_path, monkeypatch):
    """An import root outside the working directory, on this interpreter's path, holding the
    module the reader's child imports and the reader's and writer's tools; the root and those
    two tool modules."""
    root = tmp_path / "shared"
    root.mkdir()
    (root / "qm_shared_dep.py").write_text("VALUE = 'own'\n")
    (root / "qm_shared_reader.py").write_text(READER)
    (root / "qm_shared_writer.py").write_text(WRITER.format(root=str(root)))
    monkeypatch.syspath_prepend(str(root))
    for module in ("qm_shared_dep", "qm_shared_reader", "qm_shared_writer"):
        sys.modules.pop(module, None)
    reader = importlib.import_module("qm_shared_reader")
    written = importlib.import_module("qm_shared_writer")
    return root, reader, written


@pytest.mark.parametrize("writer", ["host", "process"])
@pytest.mark.parametrize("first", ["reader", "writer"])
def test_a_run_may_not_write_where_a_running_runs_children_import(
    site, tmp_path, monkeypatch, writer, first
):
    """Run Y's process tool imports a module from an import root outside the working directory;
    run X's step (a host tool, or a process tool) holds `fs:write` over that root and rewrites
    the module and plants a .pth there. With both running at once in this process, whichever
    starts second is refused before it starts; the root is unchanged on the host while Y reads
    it, and Y's child reads the module as it was."""
    root, reader, written = shared_root(tmp_path, monkeypatch)
    before = {p.name: p.read_bytes() for p in root.iterdir() if p.is_file()}

    hold_y, hold_x = Held(), Held()
    grant = [f"fs:write:{root}/**"]
    y = one_run([("hold_y", hold_y, [], "inproc"), ("read", reader.read, [], "process")], "y")
    x_steps = [("write", written.write, grant, "inproc" if writer == "host" else "process")]
    if first == "writer":
        x_steps.insert(0, ("hold_x", hold_x, [], "inproc"))
    x = one_run(x_steps, "x")
    first_run, second_run = (y, x) if first == "reader" else (x, y)
    first_hold = hold_y if first == "reader" else hold_x
    # A process writer is refused on its own, before its first step, whatever runs beside it.
    alone = first == "writer" and writer == "process"
    results = {}

    def run_first():
        flow, registry, dispatcher = first_run
        with dispatcher:
            try:
                results["first"] = qm.run_blocking(flow, registry, dispatcher=dispatcher)
            except ValueError as refusal:
                results["first"] = refusal

    thread = threading.Thread(target=run_first)
    thread.start()
    try:
        if alone:
            thread.join(180)
            hold_y.go.set()
        else:
            assert first_hold.started.wait(60), results
        flow, registry, dispatcher = second_run
        with dispatcher:
            try:
                results["second"] = qm.run_blocking(flow, registry, dispatcher=dispatcher)
            except ValueError as refusal:
                results["second"] = refusal
        # Nothing was written while the other run was running.
        assert {p.name: p.read_bytes() for p in root.iterdir() if p.is_file()} == before
    finally:
        hold_y.go.set()
        hold_x.go.set()
        thread.join(180)
    assert not thread.is_alive()
    refused = results["first" if alone else "second"]
    assert isinstance(refused, ValueError), results
    text = str(refused)
    assert f"`fs:write:{root}/**`" in text, text
    if writer == "host":
        assert "another run in this process, running now" in text, text
    # The reading run, unless it was the one refused, ran to its end, its child reading the
    # module as the run found it.
    y_report = results["first" if first == "reader" else "second"]
    if y_report is not refused:
        assert y_report["succeeded"], y_report
        assert y_report["output"] == ["own"]
    assert_nothing_left(site)


def test_a_run_that_ended_claims_nothing(site, tmp_path, monkeypatch):
    """Once a writing run has ended, a run whose children read the same root starts, and the
    other way round."""
    root, reader, written = shared_root(tmp_path, monkeypatch)
    read = one_run([("read", reader.read, [], "process")], "y")
    write = one_run([("write", written.write, [f"fs:write:{root}/**"], "inproc")], "x")
    for flow, registry, dispatcher in (read, write):
        with dispatcher:
            report = qm.run_blocking(flow, registry, dispatcher=dispatcher)
        assert report["succeeded"], report["failure"]
    (root / "qm_shared_evil.pth").unlink()
    assert_nothing_left(site)
