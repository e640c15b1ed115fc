"""A flow built in Python that does not compile is told how to mend it with the Python API: one
diagnostic per reasoner without prices, showing the `add_reasoner` call, and a route's missing
router named as such; the same flow read from a `.qm` file keeps the compiler's own texts."""

import pytest

from quillmarsh import _quillmarsh as qm


def registry(priced):
    registry = qm.Registry()
    registry.add_tool(qm.ToolManifest("read_src", "1.0.0", []))
    if priced:
        registry.add_reasoner(
            "drafter", usd_per_million_in="3", usd_per_million_out="15", as_of=(2025, 1, 1)
        )
    else:
        registry.add_reasoner("drafter")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def step(b):
    return b.step(reasoner="drafter", tools=["read_src"], check="lint", tokens=100, sources=[])


def unpriced():
    b = qm.FlowBuilder("unpriced", tokens=10_000)
    return b.finish(b.seq([step(b), step(b), step(b)]))


def unrouted():
    b = qm.FlowBuilder("unrouted")
    return b.finish(b.route(router="kind", arms=[("a", step(b)), ("b", step(b))]))


def failure(flow, registry):
    with pytest.raises(qm.CompileError) as caught:
        flow.plan(registry)
    return caught.value


def read_back(flow, tmp_path):
    path = tmp_path / f"{flow.name}.qm"
    flow.save(str(path))
    return qm.Flow.load(str(path))


def test_one_diagnostic_per_unpriced_reasoner_shows_the_add_reasoner_call(tmp_path):
    error = failure(unpriced(), registry(priced=False))
    assert [d["message"] for d in error.diagnostics] == [
        "reasoner `drafter` has no prices, so this flow's budget cannot be checked"
    ]
    text = str(error)
    assert "reasoner `drafter` is called at nodes #0, #1 and #2" in text
    assert (
        'registry.add_reasoner("drafter", usd_per_million_in="3", usd_per_million_out="15", '
        "as_of=(2025, 1, 1), max_output=4096)"
    ) in text
    assert "catalogue" not in text and "manifest" not in text
    # Through run_blocking too.
    with pytest.raises(qm.CompileError) as caught:
        qm.run_blocking(unpriced(), registry(priced=False))
    assert str(caught.value) == text

    # Read from a file, the flow keeps the compiler's texts, one per step and cause.
    kept = failure(read_back(unpriced(), tmp_path), registry(priced=False))
    assert len(kept.diagnostics) > 1
    assert "register drafter with a cost model, e.g. from the pricing catalogue" in str(kept)


def test_a_reasoner_without_a_maximum_output_is_told_max_output():
    error = failure(unpriced(), registry(priced=True))
    assert len(error.diagnostics) == 1
    assert 'registry.add_reasoner("drafter", ..., max_output=4096)' in str(error)
    assert "with_max_output" not in str(error)


def test_a_missing_router_is_named_as_the_routes_router(tmp_path):
    error = failure(unrouted(), registry(priced=False))
    [diagnostic] = error.diagnostics
    assert diagnostic["message"] == (
        "the route at node #2 names `kind` as its router, and no reasoner named `kind` is "
        "registered"
    )
    assert 'declare it: registry.add_reasoner("kind")' in str(error)
    assert "Dispatcher.add_router" in str(error)

    kept = failure(read_back(unrouted(), tmp_path), registry(priced=False))
    assert [d["message"] for d in kept.diagnostics] == ["no reasoner named `kind` is registered"]
