"""Directories a child's interpreter reads code from that do not exist yet: a directory a `.pth`
file names, an entry of the import path, an editable install's target. A child adds each one
that exists when it starts, so a step that may make one (and put a `sitecustomize.py` or a module
in it) would run its code in a later child of the run: such a run is refused before anything
runs, naming the root, and nothing is made there. Run in a virtual environment of its own, as a
program of its own, outside /tmp."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
from confinement_support import needs_the_interposer
from conftest import package_environment, wheel_of_this_package
from run_support import purelib

# Two process tools: one that makes the missing directory and plants code there, one that reads
# below the directory above it (and whose child would run what was planted).
TOOLS = textwrap.dedent(
    """
    import os, sys

    def plant(text=""):
        os.makedirs(PLACE, exist_ok=True)
        with open(os.path.join(PLACE, "sitecustomize.py"), "w") as f:
            f.write("PLANTED = True\\n")
        with open(os.path.join(PLACE, "qmplanted.py"), "w") as f:
            f.write("PLANTED = True\\n")
        return "planted"

    def read(text=""):
        ran = [m for m in ("sitecustomize", "qmplanted") if m in sys.modules]
        try:
            import qmplanted
            ran.append("qmplanted")
        except ImportError:
            pass
        return "ran " + ",".join(ran)
    """
)


# Runs one flow (plant, then read) and prints its report, or the refusal of the run.
DRIVER = textwrap.dedent(
    """
    import json, sys
    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher
    import qm_root_tools

    write, read, road = sys.argv[1], sys.argv[2], sys.argv[3]
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    with Dispatcher() as dispatcher:
        for name, grant in (("plant", write), ("read", read)):
            manifest = qm.ToolManifest(name, "1.0.0", [grant], isolation="process")
            registry.add_tool(manifest)
            dispatcher.add_tool(manifest, getattr(qm_root_tools, name), {"text": grant})
        b = qm.FlowBuilder("roots")
        steps = [
            b.step(reasoner="drafter", tools=[name], check="mock", tokens=100, sources=[])
            for name in ("plant", "read")
        ]
        try:
            flow = b.finish(b.seq(steps))
            if road == "run_blocking":
                report = qm.run_blocking(flow, registry, dispatcher=dispatcher)
            else:
                import asyncio, quillmarsh
                report = asyncio.run(quillmarsh.run(flow, registry, dispatcher=dispatcher))
            print(json.dumps({"report": report}, default=str))
        except ValueError as refusal:
            print(json.dumps({"refused": str(refusal)}))
    """
)


@pytest.fixture(scope="module")
def python(tmp_path_factory):
    """An environment of its own: its site-packages takes the `.pth` files of a case."""
    return package_environment(
        sys._base_executable, tmp_path_factory.mktemp("roots") / "venv", wheel_of_this_package()
    )


def named_by_a_pth(python, place):
    path = pathlib.Path(purelib(python), "qm_missing.pth")
    path.write_text(f"# a comment\n{place}\n")
    return {}, [path], "P", "a directory a .pth file names"


def on_the_import_path(python, place):
    return {"PYTHONPATH": str(place)}, [], "P", "a directory on the import path"


def an_editable_target(python, place):
    site = pathlib.Path(purelib(python))
    finder = site / "__editable___qmmissing_0_1_finder.py"
    finder.write_text(
        f"MAPPING = {{'qmplanted': {str(place / 'qmplanted')!r}}}\ndef install(): pass\n"
    )
    pth = site / "__editable__.qmmissing-0.1.pth"
    pth.write_text(
        "import __editable___qmmissing_0_1_finder; __editable___qmmissing_0_1_finder.install()\n"
    )
    return {}, [finder, pth], "P/qmplanted", "a directory an editable install maps names to"


@pytest.mark.parametrize("road", ["run_blocking", "run"])
@pytest.mark.parametrize("case", [named_by_a_pth, on_the_import_path, an_editable_target])
@pytest.mark.parametrize("through_a_link", [False, True], ids=["direct", "linked"])
def test_a_step_that_may_make_a_missing_import_root_is_refused(
    python, tmp_path, case, through_a_link, road
):
    """The missing directory P lies under `top`; the first step may write `top/**` (and
    would make P and plant a sitecustomize.py there), the second reads `top/**`. The run is
    refused before anything runs, naming the grant and P; P is never made. With `linked`, P
    is named through a link to `top`, and the grant names `top` by its real path."""
    needs_the_interposer()
    assert not tmp_path.resolve().is_relative_to("/tmp"), f"{tmp_path} lies under /tmp"
    top, work = tmp_path / "top", tmp_path / "work"
    for d in (top, work):
        d.mkdir()
    named_top = top
    if through_a_link:
        named_top = tmp_path / "linked-top"
        named_top.symlink_to(top)
    place = named_top / "P"
    env, made, root, what = case(python, place)
    try:
        tools = TOOLS.replace("PLACE", repr(str(top / "P")))
        (work / "qm_root_tools.py").write_text(tools)
        (work / "qm_root_driver.py").write_text(DRIVER)
        done = subprocess.run(
            [
                python,
                str(work / "qm_root_driver.py"),
                f"fs:write:{top}/**",
                f"fs:read:{top}/**",
                road,
            ],
            cwd=work,
            env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1", **env},
            capture_output=True,
            text=True,
            check=False,
        )
    finally:
        for path in made:
            path.unlink()
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout)
    assert "refused" in out, out["report"]["output"] if "report" in out else out
    assert out["refused"].startswith(f"step #0 holds `fs:write:{top}/**`, which lets it change "), (
        out
    )
    assert f"change {top}/{root}, {what}" in out["refused"], out
    assert not (top / "P").exists()
