"""run_blocking on flows of the concurrent kinds: par, quorum, race and map_dyn against the mock
runner, their step counts and their failure classes."""

import pytest
from run_support import priced_registry

from quillmarsh import _quillmarsh as qm


@pytest.fixture(scope="module")
def registry():
    return priced_registry()


def steps(b, n):
    return [
        b.step(reasoner="drafter", tools=[], check="lint", tokens=100, sources=["prompt"])
        for _ in range(n)
    ]


def every_kind(b):
    p = b.par(steps(b, 3), "all")
    q = b.quorum(steps(b, 3), k=1)
    r = b.race(steps(b, 2), accept="lint")
    m = b.map_dyn(
        producer=b.par(steps(b, 2), "all"), worker=steps(b, 1)[0], max_fanout=2, join="all_settled"
    )
    f = b.par(steps(b, 2), "first")
    return b.seq([p, q, r, m, f])


def over_the_cap(b):
    return b.map_dyn(producer=b.par(steps(b, 3), "all"), worker=steps(b, 1)[0], max_fanout=2)


def no_quorum(b):
    # The mock runner's answers differ from step to step, so no two branches agree.
    return b.quorum(steps(b, 3), k=2)


def test_every_concurrent_kind_runs_in_one_flow(registry):
    b = qm.FlowBuilder("fan")
    flow = b.finish(every_kind(b))
    for _ in range(5):
        report = qm.run_blocking(flow, registry, strict=True)
        assert report["succeeded"] is True
        # par 3, quorum 3, race 2, map_dyn 2 producers and 2 workers, par under first 2.
        assert report["steps"] == 14
        assert report["spent"]["calls"] == 14


@pytest.mark.parametrize(
    "build, klass, failure",
    [
        (
            over_the_cap,
            "fanout_exceeded",
            "the producer at node #5 yielded 3 item(s), and the fan-out is capped at 2",
        ),
        (
            no_quorum,
            "quorum_not_reached",
            "quorum at node #3 reached 1 of 3 agreeing, and needed 2",
        ),
    ],
)
def test_failure_classes(registry, build, klass, failure):
    b = qm.FlowBuilder("failing")
    flow = b.finish(build(b))
    report = qm.run_blocking(flow, registry)
    assert (report["succeeded"], report["class"], report["failure"]) == (False, klass, failure)
