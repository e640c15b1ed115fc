"""What the run tests share: the keys of a run's report, in order, a registry with one
priced reasoner, one tool and one checker, where an interpreter installs packages, which
cgroup controllers this host delegates to this process, and what a test does when this host
lacks something it needs."""

import os
import pathlib
import subprocess

import pytest

from quillmarsh import _quillmarsh as qm

RUN_REPORT_KEYS = [
    "flow",
    "run",
    "succeeded",
    "steps",
    "failure",
    "class",
    "spent",
    "evidence",
    "isolation",
    "branches",
    "interpreters",
    "output",
    "signer",
]


def priced_registry():
    """The tool `read_src` (fs:read:/src/**), the reasoner `drafter` priced at $3 / $15 per
    million tokens with a 4096-token maximum output, and the checker `lint`."""
    registry = qm.Registry()
    registry.add_tool(qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"]))
    registry.add_reasoner(
        "drafter",
        "1.0.0",
        usd_per_million_in="3",
        usd_per_million_out="15",
        as_of=(2025, 1, 1),
        max_output=4096,
    )
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def purelib(python):
    """The directory where the interpreter `python` installs pure-Python packages."""
    return subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()


def cgroup_leaf_parent(controller):
    """The directory where this process may make cgroup leaves of `controller` ("memory" or
    "pids"), as read on this host from /proc/self/cgroup: its directory in that controller's v1
    hierarchy, or its v2 directory when the subtree enables the controller; None when it may
    not write there."""
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if controller in controllers.split(","):
            here = pathlib.Path(f"/sys/fs/cgroup/{controller}{path}")
            return here if os.access(here, os.W_OK) else None
        if controllers == "":
            here = pathlib.Path(f"/sys/fs/cgroup{path}")
            enabled = (here / "cgroup.subtree_control").read_text().split()
            return here if controller in enabled and os.access(here, os.W_OK) else None
    return None


def unlimited_here():
    """The kinds of limit a run's report should list as not applied to its children on this
    host, in their order: memory and process count without a delegated cgroup controller (the
    address-space limit leaves out what a child holds in files), and cpu time always."""
    limited = {"memory": cgroup_leaf_parent("memory"), "process count": cgroup_leaf_parent("pids")}
    return [kind for kind, parent in limited.items() if parent is None] + ["cpu time"]


def skip_or_fail_in_ci(missing):
    """Ends the test for want of what `missing` names (bubblewrap, an interpreter, a user
    namespace): skipped, saying so; under CI=true, where anything missing means the set-up broke,
    failed, so that no test passes there without having run."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{missing} (CI=true: the set-up must provide it)")
    pytest.skip(missing)
