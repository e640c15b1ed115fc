"""quillmarsh.telemetry: runs as OpenTelemetry spans, read back through the SDK's in-memory
exporter: the tree of a run (run, nodes, steps, tool calls, model turns) with its attributes and
real times, the W3C context a child interpreter's tool nests its own spans under and a host
tool's current span, failed and cancelled runs, masked secrets, and what an untraced run is
left of a traced one."""

import asyncio
import json
import os
import sys
import textwrap
import threading
import time

import pytest
from run_support import skip_or_fail_in_ci

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

try:
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from opentelemetry.trace import StatusCode
except ImportError:  # pragma: no cover - the set-up installs it
    skip_or_fail_in_ci("opentelemetry-sdk is not installed (pip install 'quillmarsh[otel]')")

from quillmarsh import telemetry

TOOLS = textwrap.dedent(
    """
    import json
    import os
    import threading
    import time

    import quillmarsh


    def greet(text: str) -> str:
        # The span current while a host tool runs: its call's, which spans it makes nest under.
        from opentelemetry import trace

        context = trace.get_current_span().get_span_context()
        return json.dumps({"trace": f"{context.trace_id:032x}", "span": f"{context.span_id:016x}"})


    def nested(text: str) -> str:
        # A child's own span, made with the OpenTelemetry API under the context it was handed.
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.trace.propagation.tracecontext import TraceContextTextMapPropagator

        handed = os.environ.get("TRACEPARENT")
        if handed is None:
            return json.dumps({"traceparent": None})
        context = TraceContextTextMapPropagator().extract({"traceparent": handed})
        tracer = TracerProvider().get_tracer("child")
        with tracer.start_as_current_span("child work", context=context) as span:
            return json.dumps(
                {
                    "traceparent": handed,
                    "trace": f"{span.get_span_context().trace_id:032x}",
                    "parent": f"{span.parent.span_id:016x}",
                    "pid": os.getpid(),
                }
            )


    def plain(text: str) -> str:
        return "plain"


    def broken(text: str) -> str:
        raise ValueError("broken with " + os.environ.get("QM_TRACE_SECRET", "nothing"))


    SLOW_STARTED = threading.Event()


    def slow(text: str) -> str:
        SLOW_STARTED.set()
        until = time.monotonic() + 20
        while time.monotonic() < until and not quillmarsh.stop_requested():
            time.sleep(0.01)
        return "slept"
    """
)

SECRET = "tr4ce-secret-value-zq91"
PRICES = {
    "usd_per_million_in": "2",
    "usd_per_million_out": "10",
    "as_of": (2025, 1, 1),
    "max_output": 1000,
}


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A module of tools the children can import (their working directory is the host's)."""
    (tmp_path / "qm_traced_tools.py").write_text(TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("qm_traced_tools", None)
    import qm_traced_tools

    yield qm_traced_tools
    sys.modules.pop("qm_traced_tools", None)


@pytest.fixture
def exporter():
    """Every run traced into an in-memory exporter for the test's length."""
    found = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(found))
    telemetry.instrument(provider)
    yield found
    telemetry.uninstrument()


TOOL_ISOLATION = {
    "greet": "inproc",
    "nested": "process",
    "plain": "inproc",
    "broken": "inproc",
    "slow": "inproc",
}


def served(tools, checks=lambda judged: True, usage=(12, 5)):
    """A registry and dispatcher serving every tool, the reasoner `model` (which reports
    `usage`) and the checker `lint` (which judges by `checks`)."""
    registry, d = qm.Registry(), Dispatcher()
    for name, isolation in TOOL_ISOLATION.items():
        grants = ["fs:read:/srv/notes/**"] if name == "greet" else []
        manifest = qm.ToolManifest(name, "1.0.0", grants, isolation=isolation)
        registry.add_tool(manifest)
        d.add_tool(manifest, getattr(tools, name))
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_reasoner(
        "model",
        usd_per_million_in="2",
        usd_per_million_out="10",
        as_of=(2025, 1, 1),
        max_output=1000,
    )

    def model(request):
        quillmarsh.report_usage(tokens_in=usage[0], tokens_out=usage[1])
        return "the answer"

    d.add_reasoner("model", model)
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    d.add_checker(qm.Checker("lint", 1, checks))
    return registry, d


def tool_step(b, tool):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=1000, sources=["prompt"])


def model_step(b):
    return b.step(reasoner="model", tools=[], check="lint", tokens=1000, sources=["prompt"])


class Tree:
    """The finished spans of one trace, by id, with their children in start order."""

    def __init__(self, spans):
        self.spans = list(spans)
        self.by_id = {s.context.span_id: s for s in self.spans}
        self.roots = [s for s in self.spans if s.parent is None]

    def children(self, span):
        found = [
            s
            for s in self.spans
            if s.parent is not None and s.parent.span_id == span.context.span_id
        ]
        return sorted(found, key=lambda s: s.start_time)

    def shape(self, span):
        return (span.name, [self.shape(child) for child in self.children(span)])

    def named(self, prefix):
        return [s for s in self.spans if s.name.startswith(prefix)]


def hexid(span):
    return f"{span.context.span_id:016x}"


def test_a_traced_run_is_a_tree_of_its_nodes_steps_calls_and_turns(tools, exporter):
    registry, d = served(tools)
    b = qm.FlowBuilder("traced")
    root = b.seq([tool_step(b, "greet"), tool_step(b, "nested"), model_step(b)])
    flow = b.finish(root)
    with d:
        report = qm.run_blocking(flow, registry, "q", dispatcher=d)
    assert report["class"] is None, report
    tree = Tree(exporter.get_finished_spans())
    assert len(tree.roots) == 1
    run = tree.roots[0]
    assert tree.shape(run) == (
        "run traced",
        [
            (
                "seq #3",
                [
                    ("step #0", [("execute_tool greet", [])]),
                    ("step #1", [("execute_tool nested", [])]),
                    ("step #2", [("chat model", [])]),
                ],
            )
        ],
    )
    # One trace; every child starts and ends within its parent, on the engine's own clock.
    assert {s.context.trace_id for s in tree.spans} == {run.context.trace_id}
    for span in tree.spans:
        if span.parent is not None:
            parent = tree.by_id[span.parent.span_id]
            assert parent.start_time <= span.start_time <= span.end_time <= parent.end_time
    assert all(s.status.status_code == StatusCode.UNSET for s in tree.spans)

    attrs = dict(run.attributes)
    assert attrs["quillmarsh.flow"] == "traced"
    assert attrs["quillmarsh.flow.digest"] == flow.digest()
    assert attrs["quillmarsh.run.id"] == report["run"]
    assert attrs["quillmarsh.outcome"] == "success"
    assert attrs["quillmarsh.spend.tokens"] == 17 and attrs["quillmarsh.spend.calls"] == 3
    seq = dict(tree.named("seq #3")[0].attributes)
    assert (seq["quillmarsh.node.kind"], seq["quillmarsh.node.id"]) == ("seq", 3)
    assert seq["quillmarsh.outcome"] == "success"
    # A step node's span is its step's: the node, the grants it held, the verdict, the outcome.
    step = dict(tree.named("step #0")[0].attributes)
    assert (step["quillmarsh.node.kind"], step["quillmarsh.node.id"]) == ("step", 0)
    assert step["quillmarsh.grants"] == ("fs:read:/srv/notes/**",)
    assert (step["quillmarsh.verdict"], step["quillmarsh.outcome"]) == ("pass", "committed")
    assert step["quillmarsh.step.id"].startswith("step:") and "quillmarsh.spend.usd" not in step
    spent = dict(tree.named("step #2")[0].attributes)
    assert (spent["quillmarsh.spend.tokens_in"], spent["quillmarsh.spend.tokens_out"]) == (12, 5)
    assert spent["quillmarsh.spend.usd"] == pytest.approx(12 * 2e-6 + 5 * 10e-6)

    # Tool calls follow the GenAI tool-execution conventions.
    greet, nested = tree.named("execute_tool greet")[0], tree.named("execute_tool nested")[0]
    for span, tool, isolation in ((greet, "greet", "inproc"), (nested, "nested", "process")):
        a = dict(span.attributes)
        assert (a["gen_ai.operation.name"], a["gen_ai.tool.name"]) == ("execute_tool", tool)
        assert a["quillmarsh.tool.isolation"] == isolation
    chat = dict(tree.named("chat model")[0].attributes)
    assert chat["gen_ai.operation.name"] == "chat"
    assert chat["gen_ai.request.model"] == "model"
    assert (chat["gen_ai.usage.input_tokens"], chat["gen_ai.usage.output_tokens"]) == (12, 5)


def outputs_of(report):
    return [json.loads(text) for text in report["output"]]


def test_a_host_tool_runs_with_its_calls_span_current(tools, exporter):
    """Whether the call starts through the dispatcher's `begin` (the first, before its pool has
    an idle thread) or is handed to an idle pool thread (the later ones)."""
    registry, d = served(tools)
    b = qm.FlowBuilder("host")
    flow = b.finish(tool_step(b, "greet"))
    with d:
        seen = [outputs_of(qm.run_blocking(flow, registry, "q", dispatcher=d))[0] for _ in range(6)]
    calls = Tree(exporter.get_finished_spans()).named("execute_tool greet")
    assert sorted(seen, key=lambda s: s["span"]) == sorted(
        ({"trace": f"{call.context.trace_id:032x}", "span": hexid(call)} for call in calls),
        key=lambda s: s["span"],
    )
    assert len(calls) == 6


def test_a_child_interpreters_tool_nests_its_spans_under_its_call_through_traceparent(
    tools, exporter
):
    registry, d = served(tools)
    b = qm.FlowBuilder("child")
    flow = b.finish(tool_step(b, "nested"))
    with d:
        report = qm.run_blocking(flow, registry, "q", dispatcher=d)
    (seen,) = outputs_of(report)
    (call,) = Tree(exporter.get_finished_spans()).named("execute_tool nested")
    assert seen["pid"] != os.getpid()  # made in the child, from what it was handed
    flags = int(call.context.trace_flags)
    assert seen["traceparent"] == f"00-{call.context.trace_id:032x}-{hexid(call)}-{flags:02x}"
    assert (seen["trace"], seen["parent"]) == (f"{call.context.trace_id:032x}", hexid(call))


def test_an_untraced_call_in_a_worker_a_traced_one_used_sees_no_traceparent(tools, exporter):
    """The pooled worker that served a traced call serves the next, untraced one: the context
    of the first is not left in its environment."""
    registry, d = served(tools)
    b = qm.FlowBuilder("child")
    flow = b.finish(tool_step(b, "nested"))
    with d:
        traced = qm.run_blocking(flow, registry, "q", dispatcher=d)
        telemetry.uninstrument()
        untraced = qm.run_blocking(flow, registry, "q", dispatcher=d)
    assert outputs_of(traced)[0]["traceparent"] is not None
    assert outputs_of(untraced) == [{"traceparent": None}]


def test_a_child_sees_no_traceparent_but_its_calls(tools, monkeypatch):
    """A TRACEPARENT in the host's environment (a CI job's, say) never reaches a child's tool:
    an untraced call sees none, a traced one its call's."""
    planted = "00-" + "ab" * 16 + "-" + "cd" * 8 + "-01"
    monkeypatch.setenv("TRACEPARENT", planted)
    registry, d = served(tools)
    b = qm.FlowBuilder("child")
    flow = b.finish(tool_step(b, "nested"))
    with d:
        untraced = qm.run_blocking(flow, registry, "q", dispatcher=d)
    assert outputs_of(untraced) == [{"traceparent": None}]


# A failing step: what fails it, then the failure class its step, node and run spans carry.
FAILURES = [
    ("tool_raises", "broken", lambda judged: True, "runner_error"),
    (
        "checker_rejects",
        "plain",
        lambda judged: "not good enough" if "plain" in str(judged) else True,
        "evidence_rejected",
    ),
]


@pytest.mark.parametrize(
    "tool, checks, klass", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES]
)
def test_a_failed_steps_spans_carry_its_failure_class(tools, exporter, tool, checks, klass):
    registry, d = served(tools, checks=checks)
    b = qm.FlowBuilder("failing")
    root = b.seq([tool_step(b, "greet"), tool_step(b, tool), model_step(b)])
    with d:
        report = qm.run_blocking(b.finish(root), registry, "q", dispatcher=d)
    assert report["class"] == klass
    tree = Tree(exporter.get_finished_spans())
    failed = [tree.roots[0], *tree.named("seq #3"), *tree.named("step #1")]
    for span in failed:
        assert span.status.status_code == StatusCode.ERROR, span.name
        assert span.attributes["quillmarsh.failure_class"] == klass, span.name
        assert span.attributes["error.type"] == klass
    assert tree.roots[0].attributes["quillmarsh.outcome"] == "failure"
    # The step before it succeeded; the one after never started.
    assert tree.named("step #0")[0].status.status_code == StatusCode.UNSET
    assert tree.named("step #2") == [] and tree.named("chat") == []
    if tool == "broken":
        (call,) = tree.named("execute_tool broken")
        assert call.status.status_code == StatusCode.ERROR
        assert call.attributes["quillmarsh.failure_class"] == "runner_error"
        assert "broken with" in call.status.description
    else:
        assert tree.named("step #1")[0].attributes["quillmarsh.verdict"] == "fail"


def test_a_cancelled_runs_spans_all_end_and_say_cancelled(tools, exporter):
    registry, d = served(tools)
    b = qm.FlowBuilder("stopped")
    root = b.seq([tool_step(b, "greet"), tool_step(b, "slow")])

    def on_event(event):
        # Once the slow tool runs, so that the run is cancelled inside its call.
        if event["event"] == "step":
            assert tools.SLOW_STARTED.wait(10)
            raise KeyError("stop here")

    with d, pytest.raises(KeyError):
        qm.run_blocking(b.finish(root), registry, "q", dispatcher=d, on_event=on_event)
    deadline = time.monotonic() + 10
    while not Tree(exporter.get_finished_spans()).roots and time.monotonic() < deadline:
        time.sleep(0.02)
    tree = Tree(exporter.get_finished_spans())
    (run,) = tree.roots
    assert run.attributes["quillmarsh.failure_class"] == "cancelled"
    # Nothing was left open: the slow step's node, step and call spans all ended, failed.
    for name in ("seq #2", "step #1", "execute_tool slow"):
        (span,) = tree.named(name)
        assert span.status.status_code == StatusCode.ERROR, name


def test_a_cancelled_run_tasks_spans_all_end_and_say_cancelled(tools, exporter):
    registry, d = served(tools)
    b = qm.FlowBuilder("stopped")
    flow = b.finish(b.seq([tool_step(b, "greet"), tool_step(b, "slow")]))

    async def cancel_once_slow_runs():
        task = asyncio.ensure_future(quillmarsh.run(flow, registry, "q", dispatcher=d))
        while not tools.SLOW_STARTED.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with d:
        asyncio.run(cancel_once_slow_runs())
    deadline = time.monotonic() + 10
    while not Tree(exporter.get_finished_spans()).roots and time.monotonic() < deadline:
        time.sleep(0.02)
    tree = Tree(exporter.get_finished_spans())
    (run,) = tree.roots
    assert run.attributes["quillmarsh.failure_class"] == "cancelled"
    for name in ("seq #2", "step #1", "execute_tool slow"):
        (span,) = tree.named(name)
        assert span.status.status_code == StatusCode.ERROR, name
    assert tree.named("step #0")[0].status.status_code == StatusCode.UNSET


def test_par_branches_nest_under_their_own_nodes(tools, exporter):
    """Spans made on the engine's threads take their parents from the run, never from the
    thread: concurrent branches each keep to their own node."""
    registry, d = served(tools)
    b = qm.FlowBuilder("wide")
    branches = {}
    for _ in range(4):
        steps = [tool_step(b, "greet"), model_step(b)]
        branches[b.seq(steps)] = steps
    root = b.par(list(branches))
    with d:
        report = qm.run_blocking(b.finish(root), registry, "q", dispatcher=d)
    assert report["class"] is None, report
    tree = Tree(exporter.get_finished_spans())
    (run,) = tree.roots
    (par,) = tree.children(run)
    assert par.name == f"par #{root}"
    seen = {}
    for branch in tree.children(par):
        steps = tree.children(branch)
        seen[branch.attributes["quillmarsh.node.id"]] = [
            s.attributes["quillmarsh.node.id"] for s in steps
        ]
        assert [tree.shape(s)[1] for s in steps] == [
            [("execute_tool greet", [])],
            [("chat model", [])],
        ]
    assert seen == branches


def test_an_agents_turns_nest_under_the_agent(tools, exporter):
    registry, d = served(tools)
    turns = iter([[quillmarsh.ToolCall("plain", {"text": "x"})], "the answer"])
    d.add_reasoner("agentic", lambda request: next(turns))
    registry.add_reasoner("agentic", **PRICES)
    registry.add_checker(qm.CheckerManifest("stop", "1.0.0"))
    d.add_checker(qm.Checker("stop", 1, lambda judged: "answer" in str(judged) or "go on"))
    b = qm.FlowBuilder("agentic")
    root = b.agent(
        reasoner="agentic",
        tools=["plain"],
        check="lint",
        tokens=1000,
        sources=["prompt", "condensate"],
        max_steps=4,
        stop="stop",
    )
    b.set_budget(root, tokens=100_000)
    with d:
        report = qm.run_blocking(b.finish(root), registry, "q", dispatcher=d)
    assert report["class"] is None, report
    tree = Tree(exporter.get_finished_spans())
    (run,) = tree.roots
    assert tree.shape(run) == (
        "run agentic",
        [
            (
                f"agent #{root}",
                [
                    (f"step #{root}", [("chat agentic", []), ("execute_tool plain", [])]),
                    (f"step #{root}", [("chat agentic", [])]),
                ],
            )
        ],
    )
    turns = [dict(s.attributes) for s in tree.named("chat agentic")]
    assert [t["quillmarsh.turn"] for t in sorted(turns, key=lambda t: t["quillmarsh.turn"])] == [
        1,
        2,
    ]
    steps = tree.named("step #")
    assert {s.attributes["quillmarsh.node.kind"] for s in steps} == {"agent"}


def test_a_sub_flows_nodes_name_their_own_flow(tools, exporter):
    registry, d = served(tools)
    h = qm.FlowBuilder("helper")
    helper = h.finish(h.seq([tool_step(h, "greet"), model_step(h)]))
    registry.add_flow(helper)
    b = qm.FlowBuilder("caller")
    root = b.seq([model_step(b), b.sub("helper", attenuate=["fs:read:/srv/**"])])
    caller = b.finish(root)
    with d:
        report = qm.run_blocking(caller, registry, "q", dispatcher=d)
    assert report["class"] is None, report
    tree = Tree(exporter.get_finished_spans())
    (run,) = tree.roots
    assert tree.shape(run) == (
        "run caller",
        [
            (
                f"seq #{root}",
                [
                    ("step #0", [("chat model", [])]),
                    (
                        "sub #1",
                        [
                            (
                                "seq #2",
                                [
                                    ("step #0", [("execute_tool greet", [])]),
                                    ("step #1", [("chat model", [])]),
                                ],
                            )
                        ],
                    ),
                ],
            )
        ],
    )
    assert run.attributes["quillmarsh.flow.digest"] == caller.digest()
    inner = [s for s in tree.spans if s.attributes.get("quillmarsh.flow") == "helper"]
    assert sorted(s.name for s in inner) == ["seq #2", "step #0", "step #1"]
    assert {s.attributes["quillmarsh.flow.digest"] for s in inner} == {helper.digest()}
    # The caller's own nodes leave their flow to the run's span.
    assert "quillmarsh.flow" not in tree.named("sub #1")[0].attributes


class Threads(SimpleSpanProcessor):
    """Keeps the thread each span started on."""

    def __init__(self):
        super().__init__(InMemorySpanExporter())
        self.threads = set()

    def on_start(self, span, parent_context=None):
        self.threads.add(threading.get_ident())


def test_spans_are_never_made_on_the_callers_thread():
    """The caller's thread is where the interpreter runs its signal handlers: a span processor
    or exporter (the user's code) run there could swallow a Ctrl-C. A run with no Python tools,
    which would otherwise run on the caller's thread between the slices of its wait, runs on
    the engine's threads when traced."""
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    b = qm.FlowBuilder("mocked")
    step = b.step(reasoner="drafter", tools=[], check="mock", tokens=100, sources=["prompt"])
    flow = b.finish(b.seq([step]))
    kept = Threads()
    provider = TracerProvider()
    provider.add_span_processor(kept)
    telemetry.instrument(provider)
    try:
        report = qm.run_blocking(flow, registry, "q")
    finally:
        telemetry.uninstrument()
    assert report["class"] is None
    assert kept.threads and threading.get_ident() not in kept.threads


def test_the_run_span_nests_under_the_callers_current_span(tools, exporter):
    registry, d = served(tools)
    b = qm.FlowBuilder("inner")
    flow = b.finish(model_step(b))
    tracer = trace.get_tracer("test", tracer_provider=_provider_of(exporter))
    with d, tracer.start_as_current_span("caller") as caller:
        qm.run_blocking(flow, registry, "q", dispatcher=d)
    tree = Tree(exporter.get_finished_spans())
    (run,) = tree.named("run inner")
    assert run.parent.span_id == caller.get_span_context().span_id


def _provider_of(exporter):
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider


def test_served_secrets_are_masked_in_every_span(tools, exporter, monkeypatch):
    qm._serve_secret(SECRET)
    monkeypatch.setenv("QM_TRACE_SECRET", SECRET)
    registry, d = served(tools)
    b = qm.FlowBuilder("secretive")
    with d:
        report = qm.run_blocking(b.finish(tool_step(b, "broken")), registry, "q", dispatcher=d)
    assert report["class"] == "runner_error"
    spans = exporter.get_finished_spans()
    text = repr([(s.name, dict(s.attributes), s.status.description) for s in spans])
    assert "broken with ***" in text
    assert SECRET not in text


class BrokenTracer:
    def start_span(self, *args, **kwargs):
        raise RuntimeError("the tracer is broken")


class BrokenProvider:
    def get_tracer(self, *args, **kwargs):
        return BrokenTracer()


def test_a_tracer_that_fails_leaves_the_run_alone(tools, caplog):
    telemetry.instrument(BrokenProvider())
    try:
        registry, d = served(tools)
        b = qm.FlowBuilder("unbroken")
        with d:
            report = qm.run_blocking(
                b.finish(b.seq([tool_step(b, "greet"), model_step(b)])),
                registry,
                "q",
                dispatcher=d,
            )
    finally:
        telemetry.uninstrument()
    assert report["class"] is None and report["output"] == ["the answer"]
    assert any("could not be started" in r.getMessage() for r in caplog.records)


def test_uninstrumented_runs_make_no_spans(tools):
    exporter = InMemorySpanExporter()
    telemetry.instrument(_provider_of(exporter))
    telemetry.uninstrument()
    assert not telemetry.is_instrumented()
    registry, d = served(tools)
    b = qm.FlowBuilder("quiet")
    with d:
        qm.run_blocking(b.finish(tool_step(b, "greet")), registry, "q", dispatcher=d)
    assert exporter.get_finished_spans() == ()


def test_instrument_without_opentelemetry_says_what_to_install(monkeypatch):
    for name in [m for m in sys.modules if m == "opentelemetry" or m.startswith("opentelemetry.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "opentelemetry", None)
    with pytest.raises(ImportError, match=r"pip install 'quillmarsh\[otel\]'"):
        telemetry.instrument()
    assert not telemetry.is_instrumented()


@pytest.mark.parametrize(
    "value",
    ["nonsense", "00-" + "0" * 32 + "-" + "0" * 16, 7, "00-" + "g" * 32 + "-" + "1" * 16 + "-01"],
)
def test_a_worker_refuses_a_malformed_traceparent(value):
    from quillmarsh import _worker

    answer = _worker.run_request(
        json.dumps({"module": "os", "qualname": "getcwd", "args": {}, "traceparent": value})
    )
    assert "error" in answer and "traceparent" in answer["error"]["message"]
    assert "TRACEPARENT" not in os.environ


def test_a_worker_sets_traceparent_for_the_call_alone():
    from quillmarsh import _worker

    value = "00-" + "1" * 32 + "-" + "2" * 16 + "-01"
    answer = _worker.run_request(
        json.dumps(
            {
                "module": "os",
                "qualname": "getenv",
                "args": {"key": "TRACEPARENT"},
                "traceparent": value,
            }
        )
    )
    assert answer["ok"] == value
    assert "TRACEPARENT" not in os.environ
