"""The package's types: its stubs match the built module (mypy's stubtest), the package, the
examples and the guide's code pass mypy in strict mode, which reports a deliberate mistake, and
the typed dicts name the keys the engine writes, in its order.

Both tools run on the installed package, from a directory outside the source tree."""

import json
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest
from test_docs import code_blocks

import quillmarsh as qm
from quillmarsh import typing as qt
from quillmarsh.dispatch import Dispatcher

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Kept between runs: a cold check takes far longer than a warm one.
CACHE = ROOT / "build" / "mypy-cache"

MISTAKES = textwrap.dedent(
    """
    import quillmarsh as qm

    b = qm.FlowBuilder("typed", tokens="many")
    report = qm.run_blocking(b.finish(0), qm.Registry())
    print(report["succeded"])
    """
)


def tool(tmp_path, *args):
    done = subprocess.run(
        [sys.executable, "-m", *args],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    if "No module named mypy" in done.stderr:
        pytest.fail("mypy is not installed here: run tools/setup.sh")
    return done


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """One strict mypy run over the examples, the guide and a file of mistakes: each line of its
    report, by the file it is about."""
    where = tmp_path_factory.mktemp("typing")
    guide = ROOT / "docs" / "python-api.md"
    blocks = code_blocks(guide.read_text(encoding="utf-8"))
    # The blocks run in order in one namespace, so they are checked as one module.
    (where / "guide.py").write_text("\n".join(source for _, source, _ in blocks))
    (where / "mistakes.py").write_text(MISTAKES)
    done = tool(
        where,
        "mypy",
        "--strict",
        "--cache-dir",
        str(CACHE),
        str(ROOT / "examples"),
        "guide.py",
        "mistakes.py",
    )
    found: dict[str, list[str]] = {}
    for line in done.stdout.splitlines():
        file = re.match(r"([^:]+):\d+: ", line)
        if file:
            found.setdefault(pathlib.Path(file.group(1)).name, []).append(line)
    return done, found


def test_the_stubs_match_the_built_module_and_the_package_passes_strict_mypy(tmp_path):
    done = tool(tmp_path, "mypy.stubtest", "--mypy-config-file", "/dev/null", "quillmarsh")
    assert done.returncode == 0, done.stdout + done.stderr
    done = tool(tmp_path, "mypy", "--strict", "--cache-dir", str(CACHE), "-p", "quillmarsh")
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_examples_and_the_guide_pass_strict_mypy(checked):
    done, found = checked
    assert "error: " not in done.stderr, done.stderr
    assert set(found) == {"mistakes.py"}, done.stdout


def test_a_type_mistake_is_reported(checked):
    done, found = checked
    assert done.returncode == 1
    errors = [line for line in found["mistakes.py"] if ": error: " in line]
    assert [re.sub(r"\s+\[[a-z-]+\]$", "", line) for line in errors] == [
        'mistakes.py:4: error: Argument "tokens" to "FlowBuilder" has incompatible type "str"; '
        'expected "int | None"',
        'mistakes.py:6: error: TypedDict "RunReport" has no key "succeded"',
    ]


def test_the_typed_dicts_name_the_keys_the_engine_writes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    judged = []
    registry = qm.Registry()
    child = qm.ToolManifest("child", "1.0.0", [], isolation="process")
    registry.add_tool(child)
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    b = qm.FlowBuilder("typed")
    step = b.step(reasoner="drafter", tools=["child"], check="lint", tokens=10, sources=[])
    with Dispatcher() as d:
        d.add_tool(child, json.dumps)  # a pooled worker's call: every row is filled
        d.add_checker(qm.Checker("lint", 1, lambda seen: judged.append(seen) or True))
        report = qm.run_blocking(b.finish(step), registry, dispatcher=d)
    assert report["succeeded"], report["failure"]
    [evidence], [isolation] = report["evidence"], report["isolation"]
    [seen] = judged
    b = qm.FlowBuilder("typo")
    b.step(reasoner="writr", tools=[], check="lint", tokens=10, sources=[])
    with pytest.raises(qm.CompileError) as failed:
        b.finish(0).plan(registry)
    written = [
        (qt.RunReport, report),
        (qt.Spent, report["spent"]),
        (qt.EvidenceRow, evidence),
        (qt.IsolationRow, isolation),
        (qt.Enforced, isolation["enforced"]),
        (qt.PooledWorker, isolation["worker"]),
        (qt.Interpreters, report["interpreters"]),
        (qt.Evidence, qm.Checker("lint", 1, bool).evidence_for("x")),
        (qt.Diagnostic, failed.value.diagnostics[0]),
    ]
    # Keys a row holds only where they apply (a served reasoner's proposal, the person who
    # answered a gate).
    optional = {"proposal", "identity"}
    for typed, value in written:
        named = [key for key in typed.__annotations__ if key in value or key not in optional]
        assert list(value) == named, typed.__name__
    # A judge sees `stored` only for output stored rather than inline, before `digest`.
    assert [*seen][:-1] + ["stored", "digest"] == list(qt.JudgeInput.__annotations__)
