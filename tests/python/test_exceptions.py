"""The exception hierarchy: eight types, their names, modules, bases and docstrings, and their
instances crossing pickle, copy and process pools with what they carry."""

import copy
import pathlib
import pickle
import subprocess
import sys

import pytest

from quillmarsh import _quillmarsh as qm

SUBCLASSES = [
    "GrantViolation",
    "BudgetExceeded",
    "EvidenceRejected",
    "DisjointnessUnproven",
    "SandboxError",
    "ProviderError",
    "CompileError",
]


def test_base_type():
    base = qm.QuillMarshError
    assert base.__bases__ == (Exception,)
    assert (base.__module__, base.__name__, base.__qualname__) == (
        "quillmarsh._quillmarsh",
        "QuillMarshError",
        "QuillMarshError",
    )
    assert base.__doc__.startswith("Base of every error the engine raises.\n\n")


@pytest.mark.parametrize("name", SUBCLASSES)
def test_subclasses(name):
    cls = getattr(qm, name)
    assert cls.__bases__ == (qm.QuillMarshError,)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == (
        "quillmarsh._quillmarsh",
        name,
        name,
    )
    error = cls("boom")
    assert error.args == ("boom",) and str(error) == "boom"
    with pytest.raises(qm.QuillMarshError):
        raise error


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "QuillMarshError",
            'Base of every error the engine raises.\n\nCatch this to mean "anything '
            'QuillMarsh refused" without also catching bugs in the calling code.',
        ),
        (
            "GrantViolation",
            "A step asked for authority it was not granted (Law I).\n\n"
            "Carries `requested` and `permitted` as lists of grant atoms.",
        ),
        (
            "BudgetExceeded",
            "A run spent past a declared budget.\n\nCarries `unit`, `limit`, and `spent`.",
        ),
        (
            "EvidenceRejected",
            "A checker's verdict did not permit the commit.\n\n"
            "Carries `checker`, `verdict`, and `reason`.",
        ),
        (
            "DisjointnessUnproven",
            "Two parallel branches could not be proved to touch disjoint resources.\n\n"
            "Carries `left`, `right`, and `overlap`.",
        ),
        (
            "SandboxError",
            "The sandbox refused, or could not enforce, a capability.\n\n"
            "Carries `tier` and `detail`.",
        ),
        (
            "ProviderError",
            "A reasoner or tool provider failed.\n\nCarries `provider` and `detail`.",
        ),
        (
            "CompileError",
            "A flow did not compile.\n\nCarries `diagnostics`: one dict per diagnostic, "
            "with `code`, `severity`, `message`, and `node`. Nothing ran.",
        ),
    ],
)
def test_docstrings(name, doc):
    assert getattr(qm, name).__doc__ == doc


def test_types_are_created_once_per_process():
    import importlib.util

    spec = importlib.util.find_spec("quillmarsh._quillmarsh")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not qm
    assert second.__all__ == qm.__all__
    for name in ["QuillMarshError", *SUBCLASSES, "FlowBuilder", "Flow"]:
        assert getattr(second, name) is getattr(qm, name)


# Each type with the attributes a failed run or compile sets on it.
CARRIED = {
    "QuillMarshError": {"failure_class": "cancelled", "run": "run:01", "steps": 3},
    "GrantViolation": {
        "failure_class": "grant_violation",
        "run": "run:01",
        "steps": 4,
        "requested": ["fs:read:/etc/**"],
        "permitted": ["fs:read:/src/**"],
    },
    "BudgetExceeded": {"unit": "tokens", "limit": 10, "spent": 12},
    "EvidenceRejected": {"checker": "lint@1", "verdict": "fail", "reason": "too long"},
    "DisjointnessUnproven": {"left": "fs:write:/a/**", "right": "fs:write:/**", "overlap": []},
    "SandboxError": {"tier": None, "detail": "refused"},
    "ProviderError": {"provider": None, "detail": "tool `t` raised ValueError: x"},
    "CompileError": {
        "diagnostics": [{"code": "E0101", "severity": "error", "message": "m", "node": None}],
        "flow": "typo",
    },
}

COPIES = {
    **{f"pickle-{p}": lambda e, p=p: pickle.loads(pickle.dumps(e, p)) for p in (0, 2, 5)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def assert_same(again, error):
    assert type(again) is type(error) and again is not error
    assert again.args == error.args
    assert vars(again) == vars(error)
    assert type(again).__module__ == "quillmarsh._quillmarsh"


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("name", CARRIED)
def test_an_exception_survives_pickle_and_copy_with_what_it_carries(name, how):
    error = getattr(qm, name)("the message")
    for attribute, value in CARRIED[name].items():
        setattr(error, attribute, value)
    again = COPIES[how](error)
    assert_same(again, error)
    if how == "deepcopy":
        assert all(
            getattr(again, a) is not v for a, v in CARRIED[name].items() if isinstance(v, list)
        )


def plan_a_flow_that_does_not_compile():
    b = qm.FlowBuilder("typo")
    b.step(reasoner="writr", tools=[], check="lint", tokens=10, sources=[])
    b.finish(0).plan(qm.Registry())


def run_a_flow_whose_check_fails():
    from quillmarsh.dispatch import Dispatcher

    tool = qm.ToolManifest("draft", "1.0.0", [], isolation="inproc")
    registry = qm.Registry()
    registry.add_tool(tool)
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    b = qm.FlowBuilder("refused")
    step = b.step(reasoner="drafter", tools=["draft"], check="lint", tokens=10, sources=[])
    with Dispatcher() as d:
        d.add_tool(tool, lambda: "a draft")
        d.add_checker(qm.Checker("lint", 1, lambda judged: "too long"))
        qm.run_blocking(b.finish(step), registry, dispatcher=d, strict=True)


# Run in a process of its own, so that the pool's helper processes are not this one's children.
ACROSS_A_POOL = """
import concurrent.futures, multiprocessing, pickle, sys
sys.path.insert(0, sys.argv[1])
import test_exceptions as here
spawn = multiprocessing.get_context("spawn")
with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as pool:
    failed = [pool.submit(getattr(here, name)).exception(timeout=120) for name in sys.argv[2:]]
sys.stdout.buffer.write(pickle.dumps(failed))
"""


def test_engine_failures_cross_a_process_pool():
    failures = [plan_a_flow_that_does_not_compile, run_a_flow_whose_check_fails]
    tests = pathlib.Path(__file__).parent
    done = subprocess.run(
        [sys.executable, "-c", ACROSS_A_POOL, str(tests)] + [f.__name__ for f in failures],
        cwd=tests,
        capture_output=True,
        timeout=300,
        check=True,
    )
    there = pickle.loads(done.stdout)
    for fails, raised, came in zip(failures, [qm.CompileError, qm.EvidenceRejected], there):
        with pytest.raises(raised) as here:
            fails()
        error = here.value
        assert type(came) is type(error) is raised and came.args == error.args
        # The same failure, but in another run.
        assert {k: v for k, v in vars(came).items() if k != "run"} == {
            k: v for k, v in vars(error).items() if k != "run"
        }
        assert set(vars(came)) == set(vars(error)) != set()
