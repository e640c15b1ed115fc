"""run_blocking: its arguments, the report of a run, strict runs, and what a run leaves behind."""

import re
import threading

import pytest

from quillmarsh import _quillmarsh as qm

REPORT_KEYS = [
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
EVIDENCE_KEYS = [
    "node",
    "step",
    "checker",
    "version",
    "verdict",
    "reason",
    "permits_commit",
    "signed",
]


def make_registry():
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


def seq_flow(n, name="review", **budget):
    b = qm.FlowBuilder(name, **budget)
    steps = [
        b.step(reasoner="drafter", tools=[], check="lint", tokens=100, sources=["prompt"])
        for _ in range(n)
    ]
    return b.finish(b.seq(steps))


@pytest.fixture(scope="module")
def registry():
    return make_registry()


# ---- a successful run ---------------------------------------------------------------------


def test_report_of_a_successful_run(registry):
    flow = seq_flow(3)
    report = qm.run_blocking(flow, registry)
    assert list(report) == REPORT_KEYS
    assert re.fullmatch(r"run:[0-9A-HJKMNP-TV-Z]{26}", report["run"])
    assert {k: report[k] for k in REPORT_KEYS if k not in ("run", "evidence")} == {
        "flow": "review",
        "succeeded": True,
        "steps": 3,
        "failure": None,
        "class": None,
        "spent": {"tokens": 0, "usd": 0, "wall": 0, "calls": 3},
        "isolation": [],
        "interpreters": None,
    }
    assert list(report["spent"]) == ["tokens", "usd", "wall", "calls"]
    rows = report["evidence"]
    assert [row["node"] for row in rows] == [0, 1, 2]
    for row in rows:
        assert list(row) == EVIDENCE_KEYS
        assert re.fullmatch(r"step:[0-9a-f]{64}", row["step"])
        # Without a dispatcher the mock runner checks, and signs nothing.
        assert {k: row[k] for k in EVIDENCE_KEYS[2:]} == {
            "checker": "mock",
            "version": 1,
            "verdict": "pass",
            "reason": None,
            "permits_commit": True,
            "signed": False,
        }
    assert len({row["step"] for row in rows}) == 3


def test_every_run_has_its_own_id(registry):
    flow = seq_flow(1)
    runs = {qm.run_blocking(flow, registry)["run"] for _ in range(20)}
    assert len(runs) == 20


@pytest.mark.parametrize("extra", [{}, {"strict": True}, {"strict": False}])
@pytest.mark.parametrize("given", [None, object(), {"x": 1}])
def test_input_and_strict_change_nothing_on_success(registry, extra, given):
    flow = seq_flow(2)
    report = qm.run_blocking(flow, registry, given, **extra)
    plain = qm.run_blocking(flow, registry)
    assert {k: v for k, v in report.items() if k not in ("run", "evidence")} == {
        k: v for k, v in plain.items() if k not in ("run", "evidence")
    }


# ---- arguments ----------------------------------------------------------------------------


def test_signature_and_docstring():
    assert qm.run_blocking.__text_signature__ == (
        "(flow, registry, _input=None, *, strict=False, dispatcher=None)"
    )
    doc = qm.run_blocking.__doc__
    assert doc.startswith("Compile and run, blocking until it finishes.\n\n")
    assert "\n\n# Errors\n\n`CompileError` if the flow does not compile." in doc
    assert qm.concurrent_children() == 4
    with pytest.raises(TypeError):
        qm.concurrent_children(1)


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda f, r: qm.run_blocking("flow", r), "'flow'"),
        (lambda f, r: qm.run_blocking(f, None), "'registry'"),
        (lambda f, r: qm.run_blocking(f, r, strict=1), "'strict'"),
        (lambda f, r: qm.run_blocking(f, r, None, True), None),
        (lambda f, r: qm.run_blocking(f), None),
        (lambda f, r: qm.run_blocking(f, r, colour=1), None),
    ],
)
def test_argument_errors(registry, call, match):
    with pytest.raises(TypeError, match=match):
        call(seq_flow(1), registry)


def test_a_flow_that_does_not_compile(registry):
    flow = seq_flow(3, name="tight", calls=1)
    with pytest.raises(qm.CompileError) as raised:
        qm.run_blocking(flow, registry)
    assert raised.value.flow == "tight"
    assert [d["code"] for d in raised.value.diagnostics] == ["E0606"]
    with pytest.raises(qm.CompileError):
        qm.run_blocking(flow, registry, strict=True)


# ---- threads --------------------------------------------------------------------------------


def test_other_threads_run_during_a_run(registry):
    flow = seq_flow(300)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = len(ticks)
        for _ in range(3):
            qm.run_blocking(flow, registry)
        assert len(ticks) > before
    finally:
        stop.set()
        ticker.join()


def test_concurrent_runs_share_nothing(registry):
    flow = seq_flow(20)
    reports = [None] * 8

    def one(i):
        reports[i] = qm.run_blocking(flow, registry)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r["succeeded"] and r["steps"] == 20 for r in reports)
    assert len({r["run"] for r in reports}) == 8


def test_a_dispatcher_without_its_methods_fails_the_run(registry):
    report = qm.run_blocking(seq_flow(1), registry, dispatcher=object())
    assert report["class"] == "runner_error"
    assert report["failure"].endswith("AttributeError: 'object' object has no attribute 'checker'")
    assert qm.run_blocking(seq_flow(1), registry, dispatcher=None)["succeeded"]
