"""What a run's report and its ledger store say happened, against what did: a run cancelled
(Ctrl-C, or its handle's `cancel()`) while the branches of a concurrent node run is cancelled
under every join policy and kind; failed branches are listed whatever their node made of them;
a run a dollar budget stopped counts everything it spent; `ledger show` prints each step's
spend. The store is read back with `quillmarsh.Ledger`, beside the report."""

import _thread
import signal
import threading
import time
from decimal import Decimal

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh import typing as qt
from quillmarsh._ledger import main as ledger_main
from quillmarsh.dispatch import Dispatcher

STEP = dict(reasoner="drafter", check="lint", tokens=100, sources=["prompt"])
WAIT = qm.ToolManifest("wait", "1.0.0", [], isolation="inproc")
ITEMS = qm.ToolManifest("items", "1.0.0", [], isolation="inproc")
FAIL = qm.ToolManifest("fail", "1.0.0", [], isolation="inproc")


def registry():
    registry = qm.Registry()
    for manifest in (WAIT, ITEMS, FAIL):
        registry.add_tool(manifest)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


# The concurrent roots: (kind and policy, builder of the root over the branch tool, the number of
# branches that run it at once).
def par_of(join):
    return lambda b, tool: b.par([b.step(tools=[tool], **STEP) for _ in range(3)], join), 3


def map_dyn_of(join):
    def build(b, tool):
        producer = b.step(tools=["items"], **STEP)
        worker = b.step(tools=[tool], **STEP)
        return b.map_dyn(producer=producer, worker=worker, max_fanout=4, join=join)

    return build, 2


SHAPES = {
    "par_all": par_of("all"),
    "par_all_settled": par_of("all_settled"),
    "par_first": par_of("first"),
    "map_dyn_all": map_dyn_of("all"),
    "map_dyn_all_settled": map_dyn_of("all_settled"),
    "map_dyn_first": map_dyn_of("first"),
    "quorum": (lambda b, tool: b.quorum([b.step(tools=[tool], **STEP) for _ in range(3)], k=2), 3),
    "race": (
        lambda b, tool: b.race([b.step(tools=[tool], **STEP) for _ in range(3)], accept="lint"),
        3,
    ),
}


def flow_of(shape, tool):
    build, width = SHAPES[shape]
    b = qm.FlowBuilder(shape)
    return b.finish(build(b, tool)), width


def dispatcher(width, on_all_waiting):
    """A dispatcher whose `wait` tool waits (10 s at most) until its call is stopped; the call
    that makes `width` of them wait at once calls `on_all_waiting()`. `items` yields two items,
    `fail` raises."""
    waiting = []
    lock = threading.Lock()

    def wait(text: str) -> str:
        with lock:
            waiting.append(text)
            everyone = len(waiting) == width
        if everyone:
            on_all_waiting()
        quillmarsh.current_call().stopped.wait(10)
        return "woke"

    def fail(text: str) -> str:
        raise ValueError(f"the source of {text} is down")

    d = Dispatcher()
    d.add_tool(WAIT, wait)
    d.add_tool(ITEMS, lambda text: ["a", "b"])
    d.add_tool(FAIL, fail)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def kept_run(store):
    """The store's one run, once its end is written (a cancelled run winds down after its caller
    has stopped waiting for it)."""
    until = time.monotonic() + 20
    while True:
        [run] = quillmarsh.Ledger(store).runs()
        if run["finished"] or time.monotonic() > until:
            return run
        time.sleep(0.02)


def branch_notes(store, run):
    return [
        rec["entry"]
        for rec in quillmarsh.Ledger(store).records(run)
        if rec["kind"] == "note" and rec["entry"]["event"] == "BranchFailed"
    ]


@pytest.fixture
def ctrl_c():
    """SIGINT handled as Python does by default for the test (a background job's SIGINT may
    start out ignored, and then `interrupt_main` would deliver nothing)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("shape", SHAPES)
def test_ctrl_c_while_branches_run_is_kept_as_cancelled(shape, tmp_path, ctrl_c):
    flow, width = flow_of(shape, "wait")
    store = str(tmp_path / "runs.db")
    with dispatcher(width, _thread.interrupt_main) as d:
        with pytest.raises(KeyboardInterrupt):
            qm.run_blocking(flow, registry(), "q", dispatcher=d, ledger=store)
    run = kept_run(store)
    assert (run["finished"], run["outcome"], run["class"]) == (True, "failed", "cancelled")
    assert run["failure"].endswith("was cancelled")
    notes = branch_notes(store, run["run"])
    assert len(notes) == width
    assert {note["fields"]["class"] for note in notes} == {"cancelled"}


@pytest.mark.parametrize("shape", SHAPES)
def test_a_cancelled_run_reports_what_its_store_keeps(shape, tmp_path):
    flow, width = flow_of(shape, "wait")
    store = str(tmp_path / "runs.db")
    all_waiting = threading.Event()
    with dispatcher(width, all_waiting.set) as d:
        started = qm._start_run(flow, registry(), "q", dispatcher=d, ledger=store)
        assert all_waiting.wait(10)
        started.cancel()  # what Ctrl-C and a cancelled `quillmarsh.run` task do
        until = time.monotonic() + 20
        while not started.show() and time.monotonic() < until:
            time.sleep(0.01)
        report = started.report()
    assert (report["succeeded"], report["class"]) == (False, "cancelled")
    rows = report["branches"]
    assert len(rows) == width
    assert {(row["outcome"], row["class"]) for row in rows} == {("cancelled", "cancelled")}
    assert sorted(row["index"] for row in rows) == list(range(width))
    run = kept_run(store)
    assert (run["outcome"], run["class"], run["failure"]) == (
        "failed",
        report["class"],
        report["failure"],
    )
    assert run["spent"] == report["spent"]


# A run whose every branch fails: (shape, whether the run succeeds, its class).
ALL_FAIL = [
    ("par_all_settled", True, None),
    ("map_dyn_all_settled", True, None),
    ("par_all", False, "runner_error"),
    ("par_first", False, "all_branches_failed"),
    ("quorum", False, "quorum_not_reached"),
    ("race", False, "race_lost"),
]


@pytest.mark.parametrize("shape, succeeded, failure_class", ALL_FAIL)
def test_every_failed_branch_is_reported_and_kept(shape, succeeded, failure_class, tmp_path):
    flow, width = flow_of(shape, "fail")
    store = str(tmp_path / "runs.db")
    with dispatcher(width, lambda: None) as d:
        report = qm.run_blocking(flow, registry(), "q", dispatcher=d, ledger=store)
    assert (report["succeeded"], report["class"]) == (succeeded, failure_class), report["failure"]
    if succeeded:
        assert report["output"] == []
    rows = report["branches"]
    assert sorted(row["index"] for row in rows) == list(range(width))
    for row in rows:
        assert list(row) == list(qt.BranchRow.__annotations__)
        assert (row["outcome"], row["class"]) == ("failed", "runner_error")
        assert "tool `fail` raised ValueError: the source of " in row["reason"]
    kept = [
        (note["node"], note["fields"]["branch"], note["fields"]["index"], note["detail"])
        for note in branch_notes(store, report["run"])
    ]
    assert kept == [(row["node"], row["branch"], row["index"], row["reason"]) for row in rows]


# Priced at $10 per million output tokens, so 10 micro-dollars a token (a call's bound: 100
# tokens in, 1,000 out, $0.0102); a call reporting 1,050 tokens out is past that bound.
SPENDING = qm.ToolManifest("spend", "1.0.0", [], isolation="inproc")


def priced_registry():
    registry = qm.Registry()
    registry.add_tool(SPENDING)
    registry.add_reasoner(
        "drafter",
        usd_per_million_in="0",
        usd_per_million_out="10",
        as_of=(2025, 1, 1),
        max_output=1_000,
    )
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def spending_step(b):
    return b.step(tools=["spend"], **STEP)


def one_step_node_budget(b):
    step = spending_step(b)
    b.set_budget(step, usd="0.0102")
    return step


def two_steps_seq_budget(b):
    seq = b.seq([spending_step(b), spending_step(b)])
    b.set_budget(seq, usd="0.0204")  # the first call's 10,000 fits; the second's 10,500 does not
    return seq


# (case, flow budget, the root, the tokens out each call reports): the last call overruns.
BUDGET_STOPS = [
    ("a_step's_own_budget", {}, one_step_node_budget, [1_050]),
    ("the_flow's_budget", {"usd": "0.0102"}, spending_step, [1_050]),
    ("a_seq's_budget_on_its_second_call", {}, two_steps_seq_budget, [1_000, 1_050]),
]


@pytest.mark.parametrize(
    "case, budget, root, reported", BUDGET_STOPS, ids=[c[0] for c in BUDGET_STOPS]
)
def test_a_run_a_dollar_budget_stopped_counts_all_it_spent(case, budget, root, reported, tmp_path):
    store = str(tmp_path / "runs.db")
    b = qm.FlowBuilder("spending", **budget)
    flow = b.finish(root(b))
    calls = iter(reported)
    with Dispatcher() as d:

        def spend(text: str) -> str:
            quillmarsh.report_usage(tokens_in=0, tokens_out=next(calls))
            return "spent"

        d.add_tool(SPENDING, spend)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        report = qm.run_blocking(flow, priced_registry(), "q", dispatcher=d, ledger=store)
    assert report["class"] == "budget_exceeded", report["failure"]
    assert "exceeded its usd budget" in report["failure"]
    spent = report["spent"]
    tokens = sum(reported)
    assert (spent["tokens"], spent["usd"], spent["calls"]) == (tokens, 10 * tokens, len(reported))
    [run] = quillmarsh.Ledger(store).runs()
    assert run["spent"] == spent
    # What the records say the calls cost, added up, is what the run says it spent.
    costs = [
        rec["entry"]["cost"]
        for rec in quillmarsh.Ledger(store).records(report["run"])
        if rec["kind"] == "record"
    ]
    assert sum(c["tokens_in"] + c["tokens_out"] for c in costs) == spent["tokens"]
    assert sum(Decimal(c["usd"]) for c in costs) * 1_000_000 == spent["usd"]


def test_ledger_show_prints_what_each_step_spent(tmp_path, capsys):
    store = str(tmp_path / "runs.db")
    b = qm.FlowBuilder("spending")
    flow = b.finish(b.seq([spending_step(b), spending_step(b)]))
    spends = iter([(10, 700), (0, 250)])
    with Dispatcher() as d:

        def spend(text: str) -> str:
            tokens_in, tokens_out = next(spends)
            quillmarsh.report_usage(tokens_in=tokens_in, tokens_out=tokens_out)
            return "spent"

        d.add_tool(SPENDING, spend)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        report = qm.run_blocking(flow, priced_registry(), "q", dispatcher=d, ledger=store)
    assert report["succeeded"], report["failure"]
    assert ledger_main(["show", store]) == 0
    shown = [line.split(" wall_ms=")[0] for line in capsys.readouterr().out.splitlines()]
    assert [line.strip() for line in shown if line.strip().startswith("spend ")] == [
        "spend tokens_in=10 tokens_out=700 usd=0.007",
        "spend tokens_in=0 tokens_out=250 usd=0.0025",
    ]
