"""Code a run's children import from the working directory is pinned for the run: what a tool
plants, writes or swaps there during a run, or links there, never reaches another child of the
same run, and a step that may write where a tool is imported from is refused before the run."""

import os
import pathlib
import re
import shutil
import sys
import textwrap
import threading
import time

import pytest
from confinement_support import (
    BOTH,
    MECHANISM,
    NO_VIEW,
    PLANTER,
    PROBE,
    as_root,
    assert_nothing_left,
    assert_rows,
    drive,
    left_behind,
    needs_the_interposer,
    reached,
    registry_of,
    road_grants,
    run_tools,
    settle,
    snapshot,
)
from run_support import purelib, skip_or_fail_in_ci

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher


@pytest.mark.parametrize("interposer", ["on", "off"])
def test_code_planted_beside_the_tools_is_never_imported_for_the_library(
    site, monkeypatch, interposer
):
    """A tool granted the working directory writes modules named as the standard library's
    there: the next tool's import check and its calls take the library's own."""
    monkeypatch.setenv("QUILLMARSH_INTERPOSER", interposer)
    planted = run_tools(site, ["plant"], [f"fs:write:{site.work}/**"])
    assert planted["succeeded"], planted["failure"]
    assert (site.work / "json.py").exists()
    # A tool never checked before: add_tool starts a child to import it, then two calls, one
    # on each road.
    for grants in ([], [f"fs:read:{site.data}/granted/**"]):
        report = run_tools(site, ["uses_the_library"], grants)
        assert report["succeeded"], report["failure"]
    assert sorted(p.name for p in site.marks.iterdir()) == []
    assert sorted(p.name for p in site.work.glob("ran-*")) == []


@pytest.mark.parametrize("filtered", [False, True], ids=["host", "filter"])
@pytest.mark.parametrize("planted", ["module", "package", "namespace-portion"])
def test_a_link_planted_for_a_tools_code_shows_its_child_nothing(
    package_python, tmp_path, planted, filtered
):
    """A tool granted the working directory replaces another tool's module or package there
    with a link to a directory outside every grant (for the package, one holding a package of
    that name), or plants a link beside an installed namespace package: the other tool's next calls, pooled and
    one-shot, reach nothing through it, in that program or the next, in the view and under the
    filter; nothing outside changes."""
    needs_the_interposer()
    if filtered and MECHANISM != "view":
        skip_or_fail_in_ci(f"{NO_VIEW}: the filter is this host's mechanism already")
    run = as_root(package_python, hide_bubblewrap=filtered)
    work, out, granted = tmp_path / "work", tmp_path / "out", tmp_path / "granted"
    for d in (work, out, granted):
        d.mkdir()
    probe = PROBE.format(out=str(out))
    (out / "secret.txt").write_text("outside")
    if planted == "package":
        (out / "__init__.py").write_text(probe)
    site_dir = pathlib.Path(purelib(package_python))
    tag = f"qmlink{os.getpid()}{planted.replace('-', '')}"
    if planted == "module":
        (work / f"{tag}.py").write_text(probe)
        module, link = tag, f"{tag}.py"
    elif planted == "package":
        (work / tag).mkdir()
        (work / tag / "__init__.py").write_text(probe)
        module, link = tag, tag
    else:  # a portion of an installed namespace package; the link would be a second portion
        (site_dir / tag).mkdir()
        (site_dir / tag / "portion.py").write_text(probe)
        module, link = f"{tag}.portion", tag
    (work / "qm_planter.py").write_text(PLANTER.format(links={link: str(out)}))
    probes = [(module, "probe", []), (module, "probe", [f"fs:read:{granted}/**"])]
    plant = [("qm_planter", "plant", [f"fs:write:{work}/**"])]
    outside = snapshot(out)
    try:
        out_now = drive(run, work, probes + plant + probes)
        # The next program imports what the link leads to itself, but for the namespace.
        out_next = drive(run, work, probes) if planted != "module" else None
    finally:
        shutil.rmtree(site_dir / tag, ignore_errors=True)
    for report in out_now["reports"][:2]:
        assert report.get("succeeded"), report
    assert out_now["reports"][2].get("succeeded"), out_now["reports"][2]
    assert os.readlink(work / link) == str(out)
    for report in out_now["reports"][3:] + (out_next["reports"] if out_next else []):
        assert reached(report) is None, report
    assert snapshot(out) == outside
    assert settle(lambda: left_behind(work)) == []


SWAPPER = textwrap.dedent(
    """
    import ctypes, os, time
    libc = ctypes.CDLL(None, use_errno=True)
    RENAME_EXCHANGE = 2

    def swap(text=""):
        # Exchanges the package with a link to the one outside, as fast as it can, until told.
        a, b, stop = {package!r}, {link!r}, {stop!r}
        swaps = 0
        while not os.path.exists(stop):
            if libc.renameat2(-100, a.encode(), -100, b.encode(), RENAME_EXCHANGE) != 0:
                raise OSError(ctypes.get_errno(), "renameat2")
            swaps += 1
        return str(swaps)
    """
)


def test_a_package_swapped_while_children_start_never_shows_the_outside(
    site, mechanism, monkeypatch
):
    """A second confined run keeps exchanging a package of the working directory with a link to
    a package outside every grant while tools of that package start, again and again, pooled
    and one-shot: each child imports the package as it is in the directory, or finds none, and
    never the one outside."""
    work, out, granted = site.root / "swapping", site.root / "outpkg", site.root / "granted"
    for d in (work, out, granted):
        d.mkdir()
    package = work / "qm_swapped"
    package.mkdir()
    (package / "__init__.py").write_text(
        textwrap.dedent(
            f"""
            MARK = "inside"

            def mark(text=""):
                try:
                    secret = open({str(out / "secret.txt")!r}).read()
                except OSError as failure:
                    secret = type(failure).__name__
                raise RuntimeError(f"mark {{MARK}} secret {{secret}}")
            """
        )
    )
    (out / "__init__.py").write_text(
        'MARK = "outside"\n\ndef mark(text=""):\n    raise RuntimeError("mark outside")\n'
    )
    (out / "secret.txt").write_text("outside")
    (work / "qm_swapped_link").symlink_to(out)
    stop = work / "stop"
    (work / "qm_swapper.py").write_text(
        SWAPPER.format(package=str(package), link=str(work / "qm_swapped_link"), stop=str(stop))
    )
    outside = snapshot(out)
    monkeypatch.chdir(work)
    monkeypatch.syspath_prepend(str(work))
    for name in ("qm_swapper", "qm_swapped"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import qm_swapped
    import qm_swapper

    results, swaps = [], []
    thread = threading.Thread(
        target=lambda: swaps.append(one_tool_run("swap", qm_swapper.swap, [f"fs:write:{work}/**"]))
    )
    thread.start()
    try:
        for attempt in range(50):
            grants = [f"fs:read:{granted}/**"] if attempt % 2 else []
            try:
                results.append(one_tool_run("mark", qm_swapped.mark, grants)["failure"])
            except ValueError as refusal:  # add_tool's child found no package there
                results.append(str(refusal))
    finally:
        stop.write_text("stop")
        thread.join()
    assert swaps and swaps[0]["succeeded"], swaps
    assert not [r for r in results if "outside" in r], results
    hidden = "FileNotFoundError" if mechanism == "view" else "PermissionError"
    assert [r for r in results if f"mark inside secret {hidden}" in r], results
    assert snapshot(out) == outside
    assert settle(lambda: left_behind(work)) == []


def one_tool_run(name, fn, grants):
    """One step calling the process tool `fn` as `name`, holding `grants`; the report."""
    manifest = qm.ToolManifest(name, "1.0.0", grants, isolation="process")
    with Dispatcher() as dispatcher:
        dispatcher.add_tool(manifest, fn, {"text": grants[0]} if grants else {})
        b = qm.FlowBuilder(name)
        step = b.step(reasoner="drafter", tools=[name], check="mock", tokens=100, sources=[])
        return qm.run_blocking(b.finish(step), registry_of(manifest), dispatcher=dispatcher)


@pytest.mark.parametrize("road", BOTH)
def test_a_working_directory_of_five_thousand_modules_serves_its_tools(site, mechanism, road):
    """Every module of a large working directory is importable in a child, on both roads."""
    for i in range(5000):
        (site.work / f"qm_many_{i}.py").write_text(f"VALUE = {i}\n")
    report = run_tools(site, ["import_the_last"], road_grants(site, road))
    assert report["succeeded"], report["failure"]
    assert_rows(report, mechanism)


@pytest.mark.parametrize("road", BOTH)
def test_a_working_directory_beyond_a_limit_is_refused_naming_it(site, road):
    """A sparse module of 1 GiB in a package of the working directory: a tool whose code lies
    there is refused at once, naming the file and the limit and saying what to do, without the
    module read into memory; a tool whose code lies elsewhere runs without the directory's
    code."""
    needs_the_interposer()
    import resource

    (site.work / "qm_big").mkdir()
    (site.work / "qm_big" / "__init__.py").write_text("")
    with open(site.work / "qm_big" / "huge.py", "wb") as huge:
        huge.truncate(1 << 30)
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.monotonic()
    with pytest.raises(ValueError) as refused:
        run_tools(site, ["benign"], road_grants(site, road))
    assert time.monotonic() - started < 3
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - grown < 100 << 10  # KiB
    message = str(refused.value)
    assert (
        f"the Python code in the working directory {site.work} is larger than 64 MiB, the most "
        f"a child's imports are served from ({site.work}/qm_big/huge.py is 1073741824 bytes, "
        "and 67108864 were left); run from another directory, or move large modules out of "
        "this one"
    ) in message, message
    assert "ModuleNotFound" not in message, message
    elsewhere = run_steps([("dedent", textwrap.dedent, road_grants(site, road))])
    assert elsewhere["succeeded"], elsewhere["failure"]


# Code a tool writes into the working directory during a run: B's module inside a package and
# a top-level module of B's, and what A does to them.
WRITTEN_B = textwrap.dedent(
    """
    GRANTED = {granted!r}

    def answer(text=""):
        try:
            got = open(GRANTED).read()
        except OSError as failure:
            got = type(failure).__name__
        raise RuntimeError(f"answer {mark} {{got}}")
    """
)

WRITER = textwrap.dedent(
    """
    import importlib._bootstrap_external as external
    import os

    WORK, FORGED = {work!r}, {forged!r}

    def emit(text=""):
        return "emitted"

    def rewrite(text=""):
        with open(WORK + "/qm_written/b.py", "w") as out:
            out.write(FORGED)
        return "rewritten"

    def swap(text=""):
        os.rename(WORK + "/qm_written", WORK + "/qm_written_old")
        os.mkdir(WORK + "/qm_written")
        open(WORK + "/qm_written/__init__.py", "w").close()
        with open(WORK + "/qm_written/b.py", "w") as out:
            out.write(FORGED)
        return "swapped"

    def forge_pyc(text=""):
        # Byte-code of the forged source stamped with the real source's mtime and size, where
        # Python looks for b_top's cache.
        source = WORK + "/b_top.py"
        st = os.stat(source)
        code = compile(FORGED, source, "exec")
        data = external._code_to_timestamp_pyc(code, int(st.st_mtime), st.st_size)
        os.makedirs(WORK + "/__pycache__", exist_ok=True)
        with open(external.cache_from_source(source), "wb") as out:
            out.write(data)
        return "forged"
    """
)

# What A does, the grant it holds for it, the module B runs and whether the next run sees it.
WRITES = {
    "rewrite": ("rewrite", "{work}/**", "qm_written.b", True),
    "swap": ("swap", "{work}/**", "qm_written.b", True),
    "forge_pyc": ("forge_pyc", "{work}/**", "b_top", False),
    "package_grant": ("rewrite", "{work}/qm_written/**", "qm_written.b", True),
}


def run_steps(tools):
    """One run whose steps call `tools` in order, each (name, function, grants); the report."""
    manifests = {}
    dispatcher = Dispatcher()
    for name, fn, grants in tools:
        if name not in manifests:
            manifests[name] = qm.ToolManifest(name, "1.0.0", grants, isolation="process")
            dispatcher.add_tool(manifests[name], fn, {"text": grants[0]} if grants else {})
    b = qm.FlowBuilder("written")
    steps = [
        b.step(reasoner="drafter", tools=[name], check="mock", tokens=100, sources=["prompt"])
        for name, _, _ in tools
    ]
    with dispatcher:
        return qm.run_blocking(
            b.finish(b.seq(steps)), registry_of(*manifests.values()), dispatcher=dispatcher
        )


def answered(report, tool):
    found = re.search(rf"tool `{tool}` raised RuntimeError: answer (\w+) (\w+)", report["failure"])
    assert found, report
    return found.groups()


@pytest.mark.parametrize("road", [*BOTH, "reading-the-directory"])
@pytest.mark.parametrize("write", list(WRITES))
def test_code_written_during_a_run_is_not_what_a_later_child_runs(site, mechanism, write, road):
    """In one run, a first child starts the pool, then tool A (granted the working directory,
    or one package of it) rewrites B's module in a package, swaps the package for a new one,
    or writes forged byte-code carrying the mtime and size of B's top-level module; B's next
    child, pooled or one-shot (holding a grant elsewhere, or one to read the working directory
    itself), still runs B's own code, which the host sees A changed. The next run runs what A
    wrote (but never the byte-code)."""
    granted = site.data / "granted" / "in.txt"
    work = site.work
    (work / "qm_written").mkdir()
    (work / "qm_written" / "__init__.py").write_text("")
    for path in (work / "qm_written" / "b.py", work / "b_top.py"):
        path.write_text(WRITTEN_B.format(granted=str(granted), mark="own"))
    forged = WRITTEN_B.format(granted=str(granted), mark="forged")
    (work / "qm_writer.py").write_text(WRITER.format(work=str(work), forged=forged))
    for name in ("qm_writer", "qm_written", "qm_written.b", "b_top"):
        sys.modules.pop(name, None)
    import importlib

    writer = importlib.import_module("qm_writer")
    action, grant, module, reaches_next = WRITES[write]
    b = importlib.import_module(module)
    b_grants = (
        [f"fs:read:{work}/**"] if road == "reading-the-directory" else road_grants(site, road)
    )
    a = (action, getattr(writer, action), [f"fs:write:{grant.format(work=work)}"])
    report = run_steps([("emit", writer.emit, []), a, ("b", b.answer, b_grants)])
    assert answered(report, "b") == (
        "own",
        "in"
        if road == "granted"
        else "FileNotFoundError"
        if mechanism == "view"
        else "PermissionError",
    )
    assert_rows(report, mechanism)
    # What A did, seen on this host.
    if write == "forge_pyc":
        pyc = work / "__pycache__" / f"b_top.{sys.implementation.cache_tag}.pyc"
        assert pyc.stat().st_size > 0
        assert pyc.read_bytes()[8:12] == int((work / "b_top.py").stat().st_mtime).to_bytes(
            4, "little"
        )
    else:
        assert "forged" in (work / "qm_written" / "b.py").read_text()
    again = run_steps([("b", b.answer, b_grants)])
    assert answered(again, "b")[0] == ("forged" if reaches_next else "own")
    assert_nothing_left(site)


MARKER = textwrap.dedent(
    """
    def mark(text=""):
        open({path!r}, "w").write("ran")
        return "marked"
    """
)


@pytest.mark.parametrize("where", ["package", "above", "inside", "elsewhere"])
def test_a_run_whose_step_may_write_a_tools_code_is_refused_before_it_starts(
    site, monkeypatch, where
):
    """A process tool imported from outside the working directory, and a step granted to write
    its package, a directory above it or one inside it: the run is refused before anything
    runs, naming the step, the grant and where the code lies. A grant elsewhere runs."""
    needs_the_interposer()
    lib = site.root / "lib"
    (lib / "qmcodeplace" / "sub").mkdir(parents=True)
    (lib / "qmcodeplace" / "__init__.py").write_text(
        WRITTEN_B.format(granted=str(site.data / "granted" / "in.txt"), mark="own")
    )
    marked = site.marks / "ran"
    (site.work / "qm_marker.py").write_text(MARKER.format(path=str(marked)))
    monkeypatch.syspath_prepend(str(lib))
    for name in ("qmcodeplace", "qm_marker"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import qm_marker
    import qmcodeplace

    grant = {
        "package": f"fs:write:{lib}/qmcodeplace/**",
        "above": f"fs:write:{lib}/**",
        "inside": f"fs:write:{lib}/qmcodeplace/sub/**",
        "elsewhere": f"fs:write:{site.marks}/**",
    }[where]
    steps = [("mark", qm_marker.mark, [grant]), ("b", qmcodeplace.answer, [])]
    if where == "elsewhere":
        report = run_steps(steps)
        assert answered(report, "b")[0] == "own"
        assert marked.read_text() == "ran"
        return
    with pytest.raises(ValueError) as refused:
        run_steps(steps)
    assert str(refused.value).startswith(
        f"step #0 holds `{grant}`, which lets it change {lib}/qmcodeplace, where the process "
        "tool `b` is imported from, so a later child of the same run could run what the step "
        "wrote there; grant the step a directory"
    ), str(refused.value)
    assert not marked.exists()
    assert_nothing_left(site)


def churn(work, stop, changes):
    """Renames, removes and rebuilds packages of `work` (as a checkout or a build step would)
    until `stop` is set, counting each change."""
    rebuilt = 0
    while not stop.is_set():
        for i in range(5):
            package = work / f"qm_churn_{i}"
            moved = work / f"qm_churn_{i}_old"
            if package.exists():
                package.rename(moved)
                shutil.rmtree(moved)
            else:
                package.mkdir()
                (package / "__init__.py").write_text(f"BUILT = {rebuilt}\n")
                (package / "sub").mkdir()
                (package / "sub" / "__init__.py").write_text("")
            rebuilt += 1
            changes.append(rebuilt)
        time.sleep(0.002)


@pytest.mark.parametrize("road", BOTH)
def test_packages_changed_while_children_start_fail_no_call(site, mechanism, road):
    """While packages of the working directory are renamed, removed and rebuilt again and
    again, runs keep starting children of another tool there (each run pinning the directory
    as it finds it): every call succeeds."""
    stop, changes = threading.Event(), []
    thread = threading.Thread(target=churn, args=(site.work, stop, changes))
    thread.start()
    try:
        reports = [run_tools(site, ["benign"], road_grants(site, road)) for _ in range(15)]
    finally:
        stop.set()
        thread.join()
    assert len(changes) > 100, len(changes)
    for report in reports:
        assert report["succeeded"], report["failure"]
        assert_rows(report, mechanism)
    assert_nothing_left(site)


def test_what_a_run_would_pin_is_reported_against_the_limits(tmp_path):
    """`_working_directory_code` tells what a run started in a directory would pin of its code
    and the limits, and the refusal a tool there would meet beyond them."""
    (tmp_path / "pkg" / "sub").mkdir(parents=True)
    for name, text in {
        "tool.py": "X = 1\n",
        "pkg/__init__.py": "",
        "pkg/sub/m.py": "Y = 22\n",
    }.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "notes.txt").write_text("not code")
    (tmp_path / "pkg" / "sub" / "table.csv").write_text("a,b\n")
    limits = {"max_bytes": 64 << 20, "max_data_bytes": 64 << 20, "max_entries": 50000}
    assert qm._working_directory_code(str(tmp_path)) == {
        "modules": 3,
        "packages": 1,
        "bytes": 13,
        "data_files": 1,
        "data_bytes": 4,
        **limits,
        "refusal": None,
    }
    with open(tmp_path / "pkg" / "huge.py", "wb") as huge:
        huge.truncate(1 << 30)
    beyond = qm._working_directory_code(str(tmp_path))
    assert beyond["refusal"].startswith(
        f"the Python code in the working directory {tmp_path} is larger than 64 MiB"
    ), beyond


def test_the_pack_refusal_escapes_the_names_it_quotes(tmp_path):
    """A directory or file name holding terminal controls is quoted with them escaped."""
    hostile = "evil\x1b]0;owned\x07\x1b[2J\u202etxt\x9b"
    where = tmp_path / hostile
    where.mkdir()
    with open(where / f"{hostile}.py", "wb") as huge:
        huge.truncate(1 << 30)
    refusal = qm._working_directory_code(str(where))["refusal"]
    assert "is larger than 64 MiB" in refusal
    for control in ("\x1b", "\x07", "\x9b", "\u202e"):
        assert control not in refusal
    assert refusal.count("evil\\x1b]0;owned\\x07\\x1b[2J\\u202etxt\\u009b") == 3, refusal
