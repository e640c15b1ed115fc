"""The compiled-flow cache: bounded in entries and in the nodes its flows hold, least recently
used out first, and a flow larger than the whole bound compiled but not kept."""

import pytest

from quillmarsh import _quillmarsh as qm

DEFAULT_NODES = qm._compile_cache()["max_nodes"]


def registry():
    r = qm.Registry()
    r.add_tool(qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"]))
    r.add_reasoner("mock")
    r.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    return r


def chain(name, steps):
    """A flow of `steps` steps under one `seq`: steps + 1 nodes."""
    b = qm.FlowBuilder(name)
    ids = [
        b.step(reasoner="mock", tools=["read_src"], check="mock", tokens=10, sources=["prompt"])
        for _ in range(steps)
    ]
    return b.finish(b.seq(ids))


def bounded(max_nodes):
    qm._compile_cache(max_nodes=1)  # empties it (a one-node flow at most stays)
    return qm._compile_cache(max_nodes=max_nodes)


@pytest.fixture
def cache():
    yield bounded
    qm._compile_cache(max_nodes=DEFAULT_NODES)


def hit(flow, r):
    before = qm._compile_cache()["hits"]
    flow.plan(r)
    return qm._compile_cache()["hits"] == before + 1


def test_the_defaults():
    state = qm._compile_cache()
    assert state["max_entries"] == 128
    assert state["max_nodes"] == 500_000


def test_flows_that_outgrow_the_bound_push_out_the_least_recently_used(cache):
    r = registry()
    cache(1_000)
    flows = [chain(f"f{i}", 299) for i in range(12)]  # 300 nodes each
    for flow in flows:
        flow.plan(r)
        state = qm._compile_cache()
        assert state["nodes"] <= 1_000
        assert state["entries"] <= 4
    assert qm._compile_cache()["misses"] == 12
    # The last three fit (900 nodes); the ones before were dropped, oldest first.
    assert hit(flows[-3], r)  # now the most recent of the three
    assert not hit(flows[0], r)  # compiled again and kept: pushes out flows[-2]
    assert not hit(flows[-2], r)
    assert not hit(flows[-1], r)  # pushed out by flows[-2]
    assert qm._compile_cache()["nodes"] <= 1_000


def test_a_flow_larger_than_the_bound_is_compiled_but_not_kept(cache):
    r = registry()
    cache(1_000)
    small = chain("small", 99)
    small.plan(r)
    kept = qm._compile_cache()
    big = chain("big", 1_500)
    assert big.plan(r).explain().startswith("flow big (1501 nodes)")
    state = qm._compile_cache()
    assert (state["entries"], state["nodes"]) == (kept["entries"], kept["nodes"])
    assert not hit(big, r)
    assert hit(small, r)  # the big one pushed nothing out


def test_a_called_flow_counts_towards_the_bound(cache):
    r = registry()
    r.add_flow(chain("helper", 499))  # 500 nodes
    b = qm.FlowBuilder("caller")
    caller = b.finish(b.sub("helper", attenuate=["fs:read:/src/**"]))
    cache(1_000)
    before = qm._compile_cache()["nodes"]
    caller.plan(r)
    assert qm._compile_cache()["nodes"] - before == 501
    cache(400)  # holds neither now
    assert qm._compile_cache()["nodes"] <= 1
    assert not hit(caller, r)


def test_at_most_128_flows_are_kept_however_small(cache):
    r = registry()
    cache(DEFAULT_NODES)
    flows = [chain(f"s{i}", 1) for i in range(130)]
    for flow in flows:
        flow.plan(r)
    assert qm._compile_cache()["entries"] == 128
    assert hit(flows[-1], r)
    assert not hit(flows[0], r)


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1, OverflowError), ("10", TypeError)])
def test_a_bad_bound_is_refused(value, error):
    with pytest.raises(error):
        qm._compile_cache(max_nodes=value)
    assert qm._compile_cache()["max_nodes"] == DEFAULT_NODES


def reading(pattern):
    r = qm.Registry()
    r.add_tool(qm.ToolManifest("read_src", "1.0.0", [pattern]))
    r.add_reasoner("mock")
    r.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    return r


def test_the_plans_of_one_flow_against_other_registries_stay_their_own():
    flow = chain("versions", 3)
    digest = flow.digest()
    with pytest.raises(qm.CompileError):
        flow.plan(qm.Registry())  # a failed compile leaves nothing behind
    first = flow.plan(reading("fs:read:/src/**"))
    report = first.explain()
    assert "/src/**" in report
    second = flow.plan(reading("fs:read:/lib/**"))
    assert "/lib/**" in second.explain() and "/src/**" not in second.explain()
    assert first.explain() == report
    assert (len(flow), flow.digest()) == (4, digest)
    # A plan outlives the flow object it was made from.
    del flow
    assert first.explain() == report
    assert first._sources()[0].digest() == digest
