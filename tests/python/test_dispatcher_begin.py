"""Dispatcher.begin: every host call runs on the dispatcher's pool, never on the engine's thread
that calls `begin`, however brief the tool has been: a call run there would hold up the other
branches that thread carries. Each flow here runs warmed (after ten runs in which its tools
returned at once) and cold, and must behave the same either way."""

import queue
import threading

import pytest

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

CONSUMER = qm.ToolManifest("consumer", "1.0.0", [], isolation="inproc")
PRODUCER = qm.ToolManifest("producer", "1.0.0", [], isolation="inproc")
WAITER = qm.ToolManifest("waiter", "1.0.0", [], isolation="inproc")
WAIT = 10  # seconds: far beyond what the flows need, so that a stranded call fails, not hangs
WARM_RUNS = 10


def registry_for(*manifests):
    registry = qm.Registry()
    for manifest in manifests:
        registry.add_tool(manifest)
    registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    return registry


def step(b, tool):
    return b.step(reasoner="drafter", tools=[tool], check="mock", tokens=10, sources=[])


def one_step(tool):
    b = qm.FlowBuilder(f"one_{tool}")
    return b.finish(step(b, tool))


def par_of(*tools):
    b = qm.FlowBuilder("par")
    return b.finish(b.par([step(b, tool) for tool in tools]))


def run(flow, registry, d):
    return qm.run_blocking(flow, registry, dispatcher=d)


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warmed"])
def test_a_consumer_and_its_producer_in_a_par_both_run(warm):
    items = queue.Queue()

    def consumer(text):
        return items.get(timeout=WAIT)

    def producer(text):
        items.put("made")
        return "put"

    registry = registry_for(CONSUMER, PRODUCER)
    with Dispatcher() as d:
        d.add_tool(CONSUMER, consumer)
        d.add_tool(PRODUCER, producer)
        for _ in range(WARM_RUNS if warm else 0):
            items.put("ready")  # the consumer returns at once
            assert run(one_step("consumer"), registry, d)["succeeded"]
        report = run(par_of("consumer", "producer"), registry, d)
    assert report["succeeded"], report["failure"]
    assert items.empty()


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warmed"])
def test_eight_blocking_tools_in_a_par_wait_together(warm):
    # Each call waits at a barrier of eight: only calls that run at once can pass it.
    barrier: list[threading.Barrier | None] = [None]

    def waiter(text):
        if barrier[0] is not None:
            barrier[0].wait(timeout=WAIT)
        return "passed"

    registry = registry_for(WAITER)
    with Dispatcher(max_workers=8) as d:
        d.add_tool(WAITER, waiter)
        for _ in range(WARM_RUNS if warm else 0):
            assert run(par_of(*["waiter"] * 8), registry, d)["succeeded"]
        barrier[0] = threading.Barrier(8)
        report = run(par_of(*["waiter"] * 8), registry, d)
    assert report["succeeded"], report["failure"]
    assert not barrier[0].broken


def test_every_call_runs_on_the_pool_and_a_raising_call_fails_only_its_future():
    calls = []

    def tool(text):
        calls.append(threading.get_ident())
        if text == "no":
            raise ValueError("no")
        return text

    with Dispatcher(max_workers=2) as d:
        d.add_tool(CONSUMER, tool)
        for _ in range(WARM_RUNS * 2):
            assert d.begin("consumer", {"text": "x"}).result() == "x"
        failed = d.begin("consumer", {"text": "no"})  # begin itself does not raise
        with pytest.raises(ValueError, match="no"):
            failed.result()
    assert threading.get_ident() not in calls


def test_calls_beyond_the_pool_wait_their_turn_and_close_waits_for_them():
    ran = []
    gate = threading.Event()

    def tool(text):
        gate.wait(timeout=WAIT)
        ran.append(text)
        return text

    d = Dispatcher(max_workers=2)
    d.add_tool(CONSUMER, tool)
    futures = [d.begin("consumer", {"text": str(i)}) for i in range(6)]
    assert not any(f.done() for f in futures)
    gate.set()
    d.close()
    assert all(f.done() for f in futures) and sorted(ran) == [str(i) for i in range(6)]
    with pytest.raises(RuntimeError, match="shut down"):
        d.begin("consumer", {"text": "late"})
