"""A confined child tool is an ordinary Python process: a home, a user name, /tmp and /dev/shm, as
on any host, in a view and under the filter."""

import pytest
from confinement_support import (
    BOTH,
    MECHANISM,
    NO_VIEW,
    assert_nothing_left,
    assert_rows,
    needs_the_interposer,
    raised,
    road_grants,
)
from run_support import skip_or_fail_in_ci

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


def summaries_of(site, tool, grants):
    """Runs the process tool `tool` once holding `grants` (its call asks for the first); the
    report and what the tool answered (None when it failed)."""
    seen = []
    manifest = qm.ToolManifest(tool, "1.0.0", grants, isolation="process")
    with Dispatcher() as dispatcher:
        dispatcher.add_tool(
            manifest, getattr(site.tools, tool), {"text": grants[0]} if grants else {}
        )
        dispatcher.add_checker(qm.Checker("seen", 1, lambda j: seen.append(j["summary"]) or True))
        registry = qm.Registry()
        registry.add_reasoner("drafter", "1.0.0")
        registry.add_checker(qm.CheckerManifest("seen", "1.0.0"))
        registry.add_tool(manifest)
        b = qm.FlowBuilder(tool)
        step = b.step(reasoner="drafter", tools=[tool], check="seen", tokens=100, sources=[])
        report = qm.run_blocking(b.finish(step), registry, dispatcher=dispatcher)
    return report, (seen[-1] if report["succeeded"] else None)


# What a view's one user is (uid 0 of its user namespace): its home, name and `~`.
VIEW_USER = ["/home/tool", "tool", "/home/tool"]


@pytest.mark.parametrize("road", BOTH)
def test_a_child_tool_is_an_ordinary_python_process(site, mechanism, road):
    """In a view, a tool runs a multiprocessing pool (POSIX semaphores in a private /dev/shm),
    finds its home, its user's name and `~`, and keeps a file at home. Under the filter alone,
    the same fails with a message that names the filter as the cause."""
    report, said = summaries_of(site, "ordinary", road_grants(site, road))
    if mechanism == "view":
        assert report["succeeded"], report["failure"]
        assert_rows(report, mechanism)
        assert said.split("|") == ["[1, 4, 9]", *VIEW_USER, "kept at home"]
    else:
        assert raised(report, "ordinary") == "PermissionError", report["failure"]
        assert "process tools run under a filter over this host's files here" in report["failure"]
        assert "/dev/shm is closed to them" in report["failure"]
        report, _ = summaries_of(site, "home_directory", road_grants(site, road))
        assert raised(report, "home_directory") == "RuntimeError", report["failure"]
        assert "they have no home directory and no user name" in report["failure"]
    assert_nothing_left(site)


def test_a_views_user_database_names_its_one_user(site):
    """The view's /etc/passwd and /etc/group are its own: its user (named `tool`, and `root`
    after it) and the overflow ids, nothing of the host's."""
    needs_the_interposer()
    if MECHANISM != "view":
        skip_or_fail_in_ci(f"{NO_VIEW}: only a view has a user database of its own")
    report, said = summaries_of(site, "user_database", [])
    assert report["succeeded"], report["failure"]
    assert said == (
        "tool:0:/home/tool,root:0:/home/tool,nobody:65534:/nonexistent|tool:0,root:0,nogroup:65534"
        "|0,tool"
    )
