"""A granted directory exchanged with a link while it is minted, bound or read is never handed
over: a reader gets the granted file or a refusal, never the file outside."""

import builtins
import collections
import re
import threading

import pytest
from confinement_support import (
    FALLBACK,
    MECHANISM,
    NO_VIEW,
    fallbacks_said,
    left_behind,
    needs_the_interposer,
    point_bubblewrap_at,
    raised,
    settle,
    snapshot,
)
from run_support import skip_or_fail_in_ci

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


class OneTool:
    """One process tool holding `grants` (its calls ask for the first), served by one dispatcher
    for every run until the tool is closed; `summaries` holds what each successful run's tool
    answered."""

    def __init__(self, site, name, grants):
        self.summaries = []
        self.manifest = qm.ToolManifest(name, "1.0.0", grants, isolation="process")
        self.dispatcher = Dispatcher()
        self.dispatcher.add_tool(self.manifest, getattr(site.tools, name), {"text": grants[0]})
        self.dispatcher.add_checker(
            qm.Checker("seen", 1, lambda judged: self.summaries.append(judged["summary"]) or True)
        )
        self.registry = qm.Registry()
        self.registry.add_reasoner("drafter", "1.0.0")
        self.registry.add_checker(qm.CheckerManifest("seen", "1.0.0"))
        self.registry.add_tool(self.manifest)
        b = qm.FlowBuilder(name)
        step = b.step(reasoner="drafter", tools=[name], check="seen", tokens=100, sources=[])
        self.flow = b.finish(step)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.dispatcher.close()

    def run(self):
        return qm.run_blocking(self.flow, self.registry, dispatcher=self.dispatcher)


# How a reader's run ends while its granted directory is being swapped, by what its report says.
GRANTED_READ = "granted"  # it read the granted file

MINT_REFUSED = "refused as its authority was minted"

VIEW_REFUSED = "refused by bubblewrap, which found the directory moved before it was bound"

READ_REFUSED = "the tool's own read refused"


def swap_outcome(report, reader, granted):
    if report["succeeded"]:
        return reader.summaries[-1]
    failure = report["failure"]
    assert report["class"] == "runner_error", report
    if failure.startswith(
        "the runner failed at node #0: the step's authority could not be handed over: could not "
        f"mint `fs:read:{granted}/**`: "
    ):
        return MINT_REFUSED
    if re.search(
        r"tool `read_granted` produced nothing in its interpreter, which [^:]+: bwrap: ", failure
    ):
        return VIEW_REFUSED
    if issubclass(getattr(builtins, raised(report, "read_granted"), type(None)), OSError):
        return READ_REFUSED
    return failure


@pytest.mark.parametrize("view", ["host", "filter"])
def test_a_directory_swapped_while_it_is_minted_is_never_handed_over(
    swap_site, monkeypatch, recwarn, view
):
    """Run A, confined with write on P, keeps exchanging P/x with a link to a directory outside
    every grant that is laid out as P/x is; meanwhile run B, 50 times, reads the file under
    P/x/inner it was granted. B reads the granted file or fails with a clear refusal: as its
    authority is minted (a link met on the way, or the directory moved while it was opened),
    or, with the directory minted, where it is handed over (bubblewrap finds it moved before
    binding it; under the filter alone, the tool's own read meets Landlock). Never the file
    outside. Nothing outside changes, and nothing of either run is left."""
    needs_the_interposer()
    if view == "filter":
        if MECHANISM != "view":
            skip_or_fail_in_ci(f"{NO_VIEW}: the filter is this host's mechanism already")
        point_bubblewrap_at(monkeypatch, swap_site.work.parent / "no-bwrap")
    site = swap_site
    granted = site.parent / "x" / "inner"
    before = (snapshot(site.outside), snapshot(granted))
    with (
        OneTool(site, "exchange", [f"fs:write:{site.parent}/**"]) as swapper,
        OneTool(site, "read_granted", [f"fs:read:{granted}/**"]) as reader,
    ):
        # Before any swap, the reader reads what it was granted.
        assert swap_outcome(reader.run(), reader, granted) == GRANTED_READ
        swapping = {}
        thread = threading.Thread(target=lambda: swapping.update(report=swapper.run()))
        thread.start()
        try:
            assert settle(lambda: not (site.parent / "started").exists(), 30) is False
            outcomes = [swap_outcome(reader.run(), reader, granted) for _ in range(50)]
        finally:
            (site.parent / "stop").touch()
            thread.join(60)
    assert not thread.is_alive()
    assert swapping["report"]["succeeded"], swapping["report"]["failure"]
    assert int(swapper.summaries[0]) > 0
    mechanism = MECHANISM if view == "host" else "filter"
    allowed = {GRANTED_READ, MINT_REFUSED, VIEW_REFUSED if mechanism == "view" else READ_REFUSED}
    assert set(outcomes) <= allowed, collections.Counter(outcomes)
    assert MINT_REFUSED in outcomes, collections.Counter(outcomes)
    assert (snapshot(site.outside), snapshot(granted)) == before
    assert (site.parent / "x").is_dir() and (site.parent / "swap").is_symlink()
    assert settle(lambda: left_behind(site.work)) == []
    if view == "filter":
        missing = "bubblewrap could not be started: No such file or directory"
        assert fallbacks_said(recwarn) == [FALLBACK + missing]


def test_a_file_name_holding_a_separator_is_granted_where_only_its_directory_travels(swap_site):
    """A `;` separates the directories handed to a child, so only they may not hold one: a file
    name pinned inside a granted directory may, and the tool writes it."""
    inner = swap_site.parent / "x" / "inner"
    grants = [f"fs:write:{inner}/a;b.txt", f"fs:write:{inner}/**"]
    with OneTool(swap_site, "write_pinned", grants) as writer:
        report = writer.run()
    assert report["succeeded"], report["failure"]
    assert (inner / "a;b.txt").read_text() == "pinned"
    assert settle(lambda: left_behind(swap_site.work)) == []
