"""What the run tests share: the keys of a run's report, in order, a registry with one
priced reasoner, one tool and one checker, and where an interpreter installs packages."""

import subprocess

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
    "interpreters",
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
