"""The examples run as the README says (`.venv/bin/python examples/...`), and the first one ends
its tour with a successful run whose report it prints."""

import json
import pathlib
import subprocess
import sys

import pytest
from run_support import RUN_REPORT_KEYS

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def run_example(path):
    return subprocess.run(
        [sys.executable, str(path.relative_to(ROOT))],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(path):
    done = run_example(path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def test_the_first_example_prints_the_report_of_its_run():
    out = run_example(ROOT / "examples" / "plan_a_flow.py").stdout
    start = out.index("the run's report:\n\n") + len("the run's report:\n\n")
    report = json.JSONDecoder().raw_decode(out[start:])[0]
    assert list(report) == RUN_REPORT_KEYS
    assert report["succeeded"] is True, report["failure"]
    assert report["steps"] == len(report["evidence"]) > 0


def test_the_readme_example_runs(tmp_path):
    text = (ROOT / "README.md").read_text()
    [code] = [
        block.split("\n", 1)[1] for block in text.split("```")[1::2] if block.startswith("python")
    ]
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,  # it saves review.qm where it runs
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == (
        "True 1 {'tokens': 0, 'usd': 0, 'wall': 0, 'calls': 1} pass"
    )
