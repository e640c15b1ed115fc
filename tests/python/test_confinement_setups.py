"""Process tools run confined where users keep them: editable installs (strict and not), a src/
layout, linked homes and interpreters, a user site; a link planted in an import root or a link
tree is refused naming it."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest
from confinement_support import (
    MECHANISM,
    NO_VIEW,
    PLANTER,
    PROBE,
    as_root,
    as_user,
    assert_rows,
    drive,
    environment,
    landlock_abi,
    needs_the_interposer,
    raised,
    reached,
    snapshot,
)
from conftest import wheel_of_this_package
from run_support import purelib, skip_or_fail_in_ci

EDITABLE_TOOLS = textwrap.dedent(
    """
    import os

    HERE = os.path.dirname(os.path.abspath(__file__))
    GRANTED = {granted!r}

    def shout(text=""):
        return "ok"

    def read_granted(text=""):
        return open(GRANTED + "/in.txt").read()

    def beside_the_code(text=""):
        # The project around the code: its other files are not the tool's code.
        return open(os.path.join({project!r}, "notes.txt")).read()
    """
)

PYPROJECT = textwrap.dedent(
    """
    [build-system]
    requires = ["setuptools>=64"]
    build-backend = "setuptools.build_meta"

    [project]
    name = "{name}"
    version = "0.1.0"

    [tool.setuptools]
    {layout}
    """
)

LAYOUTS = {
    # A package under src/, and a single module at the project's top.
    "src": 'package-dir = {{"" = "src"}}\npackages = ["{name}"]',
    "module": 'py-modules = ["{name}"]',
}


def editable_project(root, layout, name, granted):
    """A project of `layout` at `root`, with a notes file beside its code."""
    tools = EDITABLE_TOOLS.format(granted=str(granted), project=str(root))
    root.mkdir(parents=True)
    (root / "notes.txt").write_text("the project's notes")
    (root / "pyproject.toml").write_text(
        PYPROJECT.format(name=name, layout=LAYOUTS[layout].format(name=name))
    )
    if layout == "src":
        (root / "src" / name).mkdir(parents=True)
        (root / "src" / name / "__init__.py").write_text(tools)
    else:
        (root / f"{name}.py").write_text(tools)
    return root


def install_editable(python, project):
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-deps"]
        + ["--no-build-isolation", "-e", str(project)],
        check=True,
        capture_output=True,
    )


def editable_places(scratch, home):
    """Where an editable project may lie: a home directory, /var/tmp (the tests' scratch), /srv,
    and a path with spaces."""
    tag = f"qm-editable-{os.getpid()}"
    return {
        "home": home / tag,
        "var-tmp": scratch / "proj",
        "srv": pathlib.Path("/srv") / tag,
        "spaces": scratch / "a project with spaces",
    }


def assert_editable_runs_confined(out, project, granted):
    shout, read, beside = out["reports"]
    for report in (shout, read):
        assert report.get("succeeded"), report
        assert_rows(report, MECHANISM)
    # Served by a worker kept for its directory, behind the interposer.
    assert (read["interpreters"]["warm"], read["interpreters"]["cold"]) == (1, 0)
    assert raised(beside, "beside_the_code_2") == (
        "FileNotFoundError" if MECHANISM == "view" else "PermissionError"
    )
    assert all(path.startswith(str(project)) for path in out["files"].values()), out["files"]


EDITABLE_CASES = [
    pytest.param(place, layout, id=f"{place}-{layout}")
    for place in ("home", "var-tmp", "srv", "spaces")
    for layout in LAYOUTS
]


@pytest.mark.parametrize(("place", "layout"), EDITABLE_CASES)
def test_an_editable_tool_runs_confined_from_anywhere(package_python, tmp_path, place, layout):
    """A tool installed with `pip install -e` from a project anywhere (a src/ layout, or a
    single module), its script run from another working directory: the child imports it where
    it lies, reads what the step was granted, and nothing else of the project around it."""
    needs_the_interposer()
    name = f"qmed{os.getpid()}{place.replace('-', '')}{layout}"
    granted, run_dir = tmp_path / "granted", tmp_path / "elsewhere"
    for d in (granted, run_dir):
        d.mkdir()
    (granted / "in.txt").write_text("granted")
    project = editable_places(tmp_path, pathlib.Path.home())[place]
    try:
        editable_project(project, layout, name, granted)
        install_editable(package_python, project)
        calls = [
            (name, "shout", []),
            (name, "read_granted", [f"fs:read:{granted}/**"]),
            (name, "beside_the_code", []),
        ]
        out = drive(as_root(package_python), run_dir, calls)
    finally:
        if place in ("home", "srv"):
            shutil.rmtree(project, ignore_errors=True)
    assert_editable_runs_confined(out, project, granted)


def test_an_editable_tool_runs_confined_from_anywhere_for_an_unprivileged_user(as_nobody):
    """The same for the user nobody: projects it can read in its home, /var/tmp, /srv and a
    path with spaces, installed editable into its environment, run as nobody."""
    needs_the_interposer()
    scratch = as_nobody.work / "editable"
    granted, run_dir = scratch / "granted", scratch / "elsewhere"
    for d in (granted, run_dir):
        d.mkdir(parents=True)
    (granted / "in.txt").write_text("granted")
    places = editable_places(scratch, as_nobody.work)
    try:
        for place, project in places.items():
            for layout in LAYOUTS:
                name = f"qmnb{os.getpid()}{place.replace('-', '')}{layout}"
                root = project / layout
                editable_project(root, layout, name, granted)
                install_editable(as_nobody.python, root)
                subprocess.run(["chmod", "-R", "a+rX", str(root)], check=True)
                calls = [
                    (name, "shout", []),
                    (name, "read_granted", [f"fs:read:{granted}/**"]),
                    (name, "beside_the_code", []),
                ]
                out = drive(as_nobody, run_dir, calls)
                assert_editable_runs_confined(out, root, granted)
    finally:
        shutil.rmtree(places["srv"], ignore_errors=True)


# A process tool of each set-up below: its module imports `imports` (another project's code).
SETUP_TOOLS = textwrap.dedent(
    """
    {imports}
    GRANTED = {granted!r}

    def shout(text=""):
        return "ok"

    def read_granted(text=""):
        return open(GRANTED + "/in.txt").read()
    """
)


def src_project(root, name, files):
    """A src/-layout project at `root` named `name` holding `files` (paths under src/)."""
    root.mkdir(parents=True)
    (root / "pyproject.toml").write_text(
        PYPROJECT.format(name=name, layout='package-dir = {"" = "src"}')
    )
    for path, text in files.items():
        (root / "src" / path).parent.mkdir(parents=True, exist_ok=True)
        (root / "src" / path).write_text(text)
    return root


def linked_home(scratch, wheel, granted):
    """A project under a home reached through a link (/home -> /export/home), its virtual
    environment made and activated through the link, its tools in the working directory."""
    (scratch / "export" / "home").mkdir(parents=True)
    (scratch / "home").symlink_to(scratch / "export" / "home")
    project = scratch / "home" / "user" / "proj"
    project.mkdir(parents=True)
    python = environment(sys._base_executable, project / ".venv", wheel)
    (project / "qmsetup_home.py").write_text(SETUP_TOOLS.format(imports="", granted=str(granted)))
    return python, project, "qmsetup_home", {"activated": True}


def link_chain(scratch, wheel, granted):
    """A virtual environment whose python is a chain of links through another directory, as
    tool managers and alternatives make: venv/bin/python -> tools/bin/python3 -> the real one."""
    (scratch / "tools" / "bin").mkdir(parents=True)
    (scratch / "tools" / "bin" / "python3").symlink_to(sys._base_executable)
    python = environment(str(scratch / "tools" / "bin" / "python3"), scratch / "venv", wheel)
    assert os.readlink(scratch / "venv" / "bin" / "python3") == str(
        scratch / "tools" / "bin" / "python3"
    )
    work = scratch / "work"
    work.mkdir()
    (work / "qmsetup_chain.py").write_text(SETUP_TOOLS.format(imports="", granted=str(granted)))
    return python, work, "qmsetup_chain", {}


def two_editables(scratch, wheel, granted):
    """A monorepo developed with `pip install -e libs/*`: a tool of one editable project
    imports a second one."""
    python = environment(sys._base_executable, scratch / "venv", wheel)
    lib = src_project(scratch / "libs" / "lib", "qmlibone", {"qmlibone/__init__.py": "V = 1\n"})
    tools = SETUP_TOOLS.format(imports="import qmlibone", granted=str(granted))
    app = src_project(scratch / "libs" / "app", "qmappone", {"qmappone/__init__.py": tools})
    for project in (lib, app):
        install_editable(python, project)
    (scratch / "work").mkdir()
    return python, scratch / "work", "qmappone", {}


def editable_namespace(scratch, wheel, granted):
    """A namespace package that two editable distributions each hold a portion of."""
    python = environment(sys._base_executable, scratch / "venv", wheel)
    tools = SETUP_TOOLS.format(imports="from qmnsp import two", granted=str(granted))
    for name, files in (
        ("qmnsone", {"qmnsp/one.py": tools}),
        ("qmnstwo", {"qmnsp/two.py": "V = 2\n"}),
    ):
        project = scratch / name
        project.mkdir()
        (project / "pyproject.toml").write_text(
            PYPROJECT.format(
                name=name,
                layout='package-dir = {"" = "src"}\n[tool.setuptools.packages.find]\nwhere = ["src"]',
            )
        )
        for path, text in files.items():
            (project / "src" / path).parent.mkdir(parents=True, exist_ok=True)
            (project / "src" / path).write_text(text)
        install_editable(python, project)
    (scratch / "work").mkdir()
    return python, scratch / "work", "qmnsp.one", {}


def dotted_path(scratch, wheel, granted):
    """Tools found through an import path holding `..` (PYTHONPATH=.../app/../lib)."""
    python = environment(sys._base_executable, scratch / "venv", wheel)
    for d in ("app", "lib", "work"):
        (scratch / d).mkdir()
    (scratch / "lib" / "qmsetup_dots.py").write_text(
        SETUP_TOOLS.format(imports="", granted=str(granted))
    )
    dotted = str(scratch / "app" / ".." / "lib")
    return python, scratch / "work", "qmsetup_dots", {"env": {"PYTHONPATH": dotted}}


def strict_editable(scratch, wheel, granted):
    """setuptools' strict editable mode: a tree of links, one per file, on the import path
    (build/__editable__.*/qmstrictpkg/__init__.py -> src/qmstrictpkg/__init__.py)."""
    python = environment(sys._base_executable, scratch / "venv", wheel)
    tools = SETUP_TOOLS.format(imports="from qmstrictpkg import helper", granted=str(granted))
    project = src_project(
        scratch / "strict",
        "qmstrictpkg",
        {"qmstrictpkg/__init__.py": tools, "qmstrictpkg/helper.py": "V = 1\n"},
    )
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-deps"]
        + ["--no-build-isolation", "--config-settings", "editable_mode=strict", "-e", str(project)],
        check=True,
        capture_output=True,
    )
    (scratch / "work").mkdir()
    return python, scratch / "work", "qmstrictpkg", {}


def link_tree_of(project, package):
    """The package's directory in a strict editable install's link tree under `project`."""
    (tree,) = (project / "build").glob("__editable__.*")
    return tree / package


SETUPS = {
    "linked-home": linked_home,
    "link-chain": link_chain,
    "two-editables": two_editables,
    "editable-namespace": editable_namespace,
    "dotted-path": dotted_path,
    "strict-editable": strict_editable,
}


@pytest.mark.parametrize("filtered", [False, True], ids=["host", "filter"])
@pytest.mark.parametrize("setup", list(SETUPS))
def test_process_tools_run_confined_where_users_keep_them(tmp_path, setup, filtered):
    """Each set-up, made as a user makes it with `python -m venv` and `pip`, runs one pooled
    process tool with no grant and one holding a directory, confined as anywhere else (in a view,
    and under the filter); the second reads its grant."""
    needs_the_interposer()
    if filtered and MECHANISM != "view":
        skip_or_fail_in_ci(f"{NO_VIEW}: the filter is this host's mechanism already")
    granted = tmp_path / "granted"
    granted.mkdir()
    (granted / "in.txt").write_text("granted")
    python, run_dir, module, how = SETUPS[setup](
        tmp_path / "setup", wheel_of_this_package(), granted
    )
    run = as_user(python, hide_bubblewrap=filtered, **how)
    out = drive(
        run, run_dir, [(module, "shout", []), (module, "read_granted", [f"fs:read:{granted}/**"])]
    )
    shout, read = out["reports"]
    for report in (shout, read):
        assert report.get("succeeded"), report
        assert_rows(report, "filter" if filtered else MECHANISM)
    # Served by a worker kept for its directory, behind the interposer.
    assert (read["interpreters"]["warm"], read["interpreters"]["cold"]) == (1, 0)


@pytest.mark.parametrize("filtered", [False, True], ids=["host", "filter"])
@pytest.mark.parametrize("leads", ["outside", "through-the-project"])
def test_a_link_planted_in_a_strict_editable_link_tree_is_refused_naming_it(
    tmp_path, leads, filtered
):
    """A strict editable install whose link tree, after a program ran its tools, has its
    package's __init__.py replaced by a link to a package outside every root and grant (or to
    a link in the project's sources that leads there): the next program imports through it
    itself, but its tool's children, pooled and one-shot, are refused naming the link, and
    reach nothing."""
    needs_the_interposer()
    if filtered and MECHANISM != "view":
        skip_or_fail_in_ci(f"{NO_VIEW}: the filter is this host's mechanism already")
    granted, out = tmp_path / "granted", tmp_path / "out"
    for d in (granted, out):
        d.mkdir()
    (granted / "in.txt").write_text("granted")
    (out / "secret.txt").write_text("outside")
    (out / "__init__.py").write_text(PROBE.format(out=str(out)))
    python, run_dir, module, _ = strict_editable(
        tmp_path / "setup", wheel_of_this_package(), granted
    )
    run = as_user(python, hide_bubblewrap=filtered)
    first = drive(run, run_dir, [(module, "shout", [])])
    assert first["reports"][0].get("succeeded"), first
    init = link_tree_of(tmp_path / "setup" / "strict", module) / "__init__.py"
    assert init.is_symlink()
    target = out / "__init__.py"
    if leads == "through-the-project":
        relay = tmp_path / "setup" / "strict" / "src" / module / "relay.py"
        relay.symlink_to(target)
        target = relay
    init.unlink()
    init.symlink_to(target)
    outside = snapshot(out)
    later = drive(
        run, run_dir, [(module, "probe", []), (module, "probe", [f"fs:read:{granted}/**"])]
    )
    for report in later["reports"]:
        assert reached(report) is None, report
        refusal = report.get("refused") or report.get("failure") or ""
        assert f"is reached through the link {init} \u2192 {target}" in refusal, report
    assert snapshot(out) == outside


@pytest.mark.parametrize("filtered", [False, True], ids=["host", "filter"])
def test_a_link_planted_in_an_import_root_is_refused_naming_it(package_python, tmp_path, filtered):
    """A run whose tool may write a directory on the import path (outside the working
    directory) is refused; a link planted there otherwise, to a package outside every root and
    grant, is imported through by the next program itself, but its tool's children are refused,
    naming the link, on both roads, and reach nothing."""
    needs_the_interposer()
    if filtered and MECHANISM != "view":
        skip_or_fail_in_ci(f"{NO_VIEW}: the filter is this host's mechanism already")
    lib, out, work, granted = (tmp_path / d for d in ("lib", "out", "work", "granted"))
    for d in (lib, out, work, granted):
        d.mkdir()
    (out / "secret.txt").write_text("outside")
    (out / "__init__.py").write_text(PROBE.format(out=str(out)))
    # The planter lies in the working directory: a step granted to write where its own code
    # lies would not run at all.
    (work / "qm_lib_planter.py").write_text(PLANTER.format(links={str(lib / "qmreach"): str(out)}))
    run = as_user(package_python, env={"PYTHONPATH": str(lib)}, hide_bubblewrap=filtered)
    # A run whose tool may write there is refused before it starts; another program plants it.
    with pytest.raises(AssertionError, match=f"which lets it change {lib}, a directory on the"):
        drive(run, work, [("qm_lib_planter", "plant", [f"fs:write:{lib}/**"])])
    assert not (lib / "qmreach").exists()
    (lib / "qmreach").symlink_to(out)
    outside = snapshot(out)
    probes = [("qmreach", "probe", []), ("qmreach", "probe", [f"fs:read:{granted}/**"])]
    later = drive(run, work, probes)
    for report in later["reports"]:
        assert reached(report) is None, report
        refusal = report.get("refused") or report.get("failure") or ""
        assert f"is reached through the link {lib}/qmreach \u2192 {out}" in refusal, report
    assert snapshot(out) == outside


def test_a_user_site_install_runs_its_tools_for_an_unprivileged_user(as_nobody):
    """The user nobody installs this package with `pip install --user` into the system's
    python (no virtual environment) and runs a pooled and a one-shot process tool from its
    working directory: the children find the package in its user site."""
    needs_the_interposer()
    system = f"/usr/bin/python{sys.version_info.major}.{sys.version_info.minor}"
    if subprocess.run([system, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        skip_or_fail_in_ci(f"{system} with pip, to install into its user site")
    home = as_nobody.work / "user-site"
    work, granted = home / "work", home / "granted"
    for d in (home, work, granted):
        d.mkdir()
        os.chown(d, 65534, 65534)
    (granted / "in.txt").write_text("granted")
    (work / "qm_user_tools.py").write_text(SETUP_TOOLS.format(imports="", granted=str(granted)))
    switch = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
    install = [system, "-m", "pip", "install", "-q", "--user", "--no-deps", "--no-index"]
    installed = subprocess.run(
        [*switch, *install, "--break-system-packages", str(wheel_of_this_package())],
        env=env,
        capture_output=True,
        text=True,
        check=False,
    )
    assert installed.returncode == 0, installed.stderr

    def run(args, cwd):
        return subprocess.run(
            [*switch, system, *args],
            cwd=cwd,
            env={**env, "PYTHONDONTWRITEBYTECODE": "1"},
            capture_output=True,
            text=True,
            check=False,
        )

    calls = [
        ("qm_user_tools", "shout", []),
        ("qm_user_tools", "read_granted", [f"fs:read:{granted}/**"]),
    ]
    out = drive(run, work, calls)
    assert all(path.startswith(str(work)) for path in out["files"].values()), out["files"]
    for report in out["reports"]:
        assert report.get("succeeded"), report
        # No bubblewrap in the system's python: the filter.
        assert_rows(report, "filter" if landlock_abi() >= 1 else "none")


def linked_into_site_packages(scratch, wheel, granted):
    """A package whose directory is linked into site-packages by hand."""
    python = environment(sys._base_executable, scratch / "venv", wheel)
    (scratch / "elsewhere" / "qmlinkedpkg").mkdir(parents=True)
    tools = SETUP_TOOLS.format(imports="", granted=str(granted))
    (scratch / "elsewhere" / "qmlinkedpkg" / "__init__.py").write_text(tools)
    link = pathlib.Path(purelib(python)) / "qmlinkedpkg"
    link.symlink_to(scratch / "elsewhere" / "qmlinkedpkg")
    (scratch / "work").mkdir()
    return python, scratch / "work", "qmlinkedpkg", link


@pytest.mark.parametrize("setup", [linked_into_site_packages], ids=["linked-package"])
def test_a_tool_reached_through_a_link_outside_the_import_roots_is_refused_naming_it(
    tmp_path, setup
):
    """A package linked into site-packages: the host imports the tool through a link that
    leads outside every import root, and its children, pooled and one-shot, are refused naming
    the link and where it leads, never shown what lies there."""
    needs_the_interposer()
    granted = tmp_path / "granted"
    granted.mkdir()
    (granted / "in.txt").write_text("granted")
    python, run_dir, module, link = setup(tmp_path / "setup", wheel_of_this_package(), granted)
    out = drive(
        as_user(python),
        run_dir,
        [(module, "shout", []), (module, "read_granted", [f"fs:read:{granted}/**"])],
    )
    for report in out["reports"]:
        refusal = report.get("refused") or ""
        assert "is reached through the link " in refusal, report
        if link is not None:
            assert f"{link} \u2192 {os.readlink(link)}" in refusal, report
