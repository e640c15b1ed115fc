"""Host calls on a dispatcher whose pool has a thread idle: the engine hands the call to that
thread itself instead of asking `begin`, and the call must behave as one `begin` started would:
run as `current_call()`, metered, in a context of its own, told to stop when abandoned, lending
the pool a thread while a stopped call goes on or a nested run waits, and ended by
`close(interrupted=True)`. Each test warms its dispatcher first (one call, whose thread then
waits idle), and checks that the calls went the engine's own way."""

import contextvars
import threading
import time
import warnings

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher, _PoolState

WAIT = 30  # seconds: far beyond what the flows need, so that a stranded call fails, not hangs
MARK: contextvars.ContextVar[str | None] = contextvars.ContextVar("qm_test_mark", default=None)


def manifest(name):
    return qm.ToolManifest(name, "1.0.0", [], isolation="inproc")


def registry_for(*names):
    registry = qm.Registry()
    for name in names:
        registry.add_tool(manifest(name))
    registry.add_reasoner(
        "drafter",
        usd_per_million_in="1",
        usd_per_million_out="1",
        as_of=(2025, 1, 1),
        max_output=100,
    )
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def step(b, tool):
    return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=["prompt"])


def seq_of(tool, steps, **budget):
    b = qm.FlowBuilder(f"seq_{tool}", **budget)
    return b.finish(b.seq([step(b, tool) for _ in range(steps)]))


def served(d, **tools):
    for name, fn in tools.items():
        d.add_tool(manifest(name), fn)
    d.add_tool(manifest("echo"), lambda text: text)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def warm(d):
    """One call through `begin`: its pool thread then waits idle for the engine's next."""
    assert d.begin("echo", {"text": "warm"}).result(timeout=WAIT) == "warm"
    until = time.monotonic() + WAIT
    while qm._idle_count(d._executor._state.idle) == 0:
        assert time.monotonic() < until, "the warming call's thread never went idle"
        time.sleep(0.001)
    return d


@pytest.fixture
def queued(monkeypatch):
    """The calls the engine handed to pool threads itself, by tool name."""
    ran = []
    original = _PoolState.run_queued

    def counted(self, item):
        record = original(self, item)
        if record is not None:
            ran.append(record.call.name)
        return record

    monkeypatch.setattr(_PoolState, "run_queued", counted)
    return ran


def test_queued_calls_run_as_begin_runs_them(queued):
    """Each call is its own `current_call()`, metered, in a fresh context, on a pool thread."""
    seen = []

    def probe(text: str) -> str:
        call = quillmarsh.current_call()
        seen.append(
            (
                call.name,
                call.stopped.is_set(),
                quillmarsh.stop_requested(),
                MARK.get(),  # what an earlier call set stays in that call's context
                threading.current_thread().name.startswith("quillmarsh-tool_"),
            )
        )
        MARK.set("left by a call")
        quillmarsh.report_usage(tokens_in=3, tokens_out=4)
        return "done"

    with warm(served(Dispatcher(max_workers=2), probe=probe)) as d:
        report = qm.run_blocking(seq_of("probe", 4), registry_for("probe"), "x", dispatcher=d)
        threads = len(d._executor._state.threads)
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["done"]
    assert seen == [("probe", False, False, None, True)] * 4
    assert report["spent"]["tokens"] == 4 * 7
    assert queued == ["probe"] * 4
    assert threads == 1  # each call found the thread of the one before idle


def test_a_raising_call_fails_its_step_with_the_tools_words(queued):
    def broken(text: str) -> str:
        raise ValueError("no such thing")

    with warm(served(Dispatcher(), broken=broken)) as d:
        report = qm.run_blocking(seq_of("broken", 1), registry_for("broken"), "x", dispatcher=d)
    assert report["class"] == "runner_error"
    assert "ValueError: no such thing" in report["failure"]
    assert queued == ["broken"]


class Counting(Dispatcher):
    begun = 0

    def begin(self, name, kwargs):
        type(self).begun += 1
        return super().begin(name, kwargs)


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_begin_is_asked_for_every_call(queued, where):
    asked = []
    if where == "subclass":
        Counting.begun = 0
        d = served(Counting(), probe=lambda text: text)
    else:
        d = served(Dispatcher(), probe=lambda text: text)
        original = d.begin
        d.begin = lambda name, kwargs: asked.append(name) or original(name, kwargs)
    with warm(d):
        report = qm.run_blocking(seq_of("probe", 3), registry_for("probe"), "x", dispatcher=d)
    assert report["succeeded"], report["failure"]
    # The warming call and the run's three.
    assert (Counting.begun if where == "subclass" else len(asked)) == 1 + 3
    assert queued == []


@pytest.mark.parametrize("looks", ["after", "waiting"])
@pytest.mark.parametrize("how, workers", [("seconds", 1), ("race", 2)])
def test_an_abandoned_call_is_told_to_stop_and_lends_its_thread(queued, how, workers, looks):
    """The stopped call goes on (it does not look, or it waits on `stopped` from before the
    engine gives up on it), and a later run on the pool still runs at once: on the thread lent
    meanwhile when the stopped call holds the only one."""
    release = threading.Event()
    began = threading.Event()
    stopped = []

    def deaf(text: str) -> str:
        call = quillmarsh.current_call()
        if looks == "waiting":
            waited = call.stopped
            began.set()
            stopped.append(waited.wait(WAIT))
            release.wait(WAIT)
        else:
            began.set()
            release.wait(WAIT)
        stopped.append(call.stopped.is_set())
        return "late"

    def after(text: str) -> str:
        began.wait(WAIT)  # the race is won only once the deaf call runs, not before it starts
        return text

    d = served(Dispatcher(max_workers=workers), deaf=deaf, after=after)
    registry = registry_for("deaf", "echo", "after")
    if how == "seconds":
        flow = seq_of("deaf", 1, seconds=1)
    else:
        b = qm.FlowBuilder("raced")
        flow = b.finish(b.race([step(b, "deaf"), step(b, "after")], accept="lint"))
    try:
        with warm(d):
            first = qm.run_blocking(flow, registry, "x", dispatcher=d)
            started = time.monotonic()
            second = qm.run_blocking(seq_of("echo", 1), registry, "y", dispatcher=d)
            took = time.monotonic() - started
            release.set()
    finally:
        release.set()
    if how == "seconds":
        assert first["class"] == "budget_exceeded"
    else:
        assert first["output"] == ["x"]
    assert second["output"] == ["y"]
    assert took < WAIT / 2  # not after the deaf call
    assert stopped == ([True, True] if looks == "waiting" else [True])
    assert "deaf" in queued


@pytest.mark.parametrize("through_ask", [False, True])
def test_a_served_reasoner_runs_on_a_pool_thread_as_ask_runs_it(queued, through_ask):
    """Handed over or asked for through a replaced `ask`, the reasoner's call is its own
    `current_call()` (named after it), metered and charged to the step, in its attempt and a
    fresh context, on a pool thread; and its answer's call then runs."""
    seen = []

    def drafter(request):
        call = quillmarsh.current_call()
        seen.append(
            (
                call.name,
                quillmarsh.stop_requested(),
                quillmarsh.current_attempt(),  # no retries: none, as through `ask`
                MARK.get(),
                threading.current_thread().name.startswith("quillmarsh-tool_"),
            )
        )
        MARK.set("left by a reasoner")
        quillmarsh.report_usage(tokens_in=3, tokens_out=4)
        return [quillmarsh.ToolCall("probe", {"text": "asked"})]

    d = served(Dispatcher(max_workers=2), probe=lambda text: text)
    d.add_reasoner("drafter", drafter)
    if through_ask:
        d.ask = lambda name, request: Dispatcher.ask(d, name, request)
    with warm(d):
        report = qm.run_blocking(seq_of("probe", 3), registry_for("probe"), "x", dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert report["output"] == ["asked"]
    assert report["spent"]["tokens"] == 3 * 7
    assert seen == [("drafter", False, None, None, True)] * 3
    assert queued.count("drafter") == (0 if through_ask else 3)


@pytest.mark.parametrize("through_ask", [False, True])
def test_a_request_that_cannot_be_made_fails_the_step_before_the_reasoner(monkeypatch, through_ask):
    """A step naming a tool the dispatcher never served: describing it for the request fails
    the step with what the lookup raised, whether the request is made on the pool thread the
    call was handed to or on the engine's for `ask`; the reasoner is never called."""
    handed = []
    original = _PoolState.run_queued

    def counted(self, item):
        handed.append(item)
        return original(self, item)

    monkeypatch.setattr(_PoolState, "run_queued", counted)
    asked = []
    d = served(Dispatcher(max_workers=2))
    d.add_reasoner("drafter", lambda request: asked.append(request) or "answer")
    if through_ask:
        d.ask = lambda name, request: Dispatcher.ask(d, name, request)
    registry = registry_for("echo", "ghost")
    b = qm.FlowBuilder("ghost")
    flow = b.finish(b.seq([step(b, "echo"), step(b, "ghost")]))
    with warm(d):
        report = qm.run_blocking(flow, registry, "x", dispatcher=d)
    assert report["class"] == "runner_error"
    assert report["failure"] == (
        "the runner failed at node #1: LookupError: this dispatcher serves no tool named "
        "`ghost` (tools added: `echo`)"
    )
    assert len(asked) == 1  # the first step's
    assert len(handed) == (0 if through_ask else 2)


def test_an_abandoned_reasoner_handed_over_is_told_to_stop(queued):
    release = threading.Event()
    stopped = []

    def deaf(request):
        call = quillmarsh.current_call()
        release.wait(WAIT)
        stopped.append((call.stopped.is_set(), quillmarsh.stop_requested()))
        return []

    d = served(Dispatcher(max_workers=1))
    d.add_reasoner("drafter", deaf)
    try:
        with warm(d):
            first = qm.run_blocking(
                seq_of("echo", 1, seconds=1), registry_for("echo"), "x", dispatcher=d
            )
            release.set()
    finally:
        release.set()
    assert first["class"] == "budget_exceeded"
    assert stopped == [(True, True)]
    assert queued == ["drafter"]


def test_a_nested_run_on_the_same_dispatcher_gets_a_thread(queued):
    inner_flow = seq_of("echo", 1)
    registry = registry_for("outer", "echo")
    results = []

    def outer(text: str) -> str:
        report = qm.run_blocking(inner_flow, registry, text, dispatcher=d)
        results.append(report["output"])
        return "outer"

    d = warm(served(Dispatcher(max_workers=1), outer=outer))
    done = []
    runner = threading.Thread(
        target=lambda: done.append(qm.run_blocking(seq_of("outer", 1), registry, "z", dispatcher=d))
    )
    runner.start()
    runner.join(WAIT)
    # A nested run left waiting is ended by the interrupt's close, so that the test fails, not
    # hangs.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d.close(interrupted=runner.is_alive())
    assert not runner.is_alive(), "the nested run waited for the thread its caller holds"
    assert done[0]["output"] == ["outer"]
    assert results == [["z"]]
    assert queued[0] == "outer"


def test_close_after_an_interrupt_leaves_a_deaf_queued_call_within_about_a_second(queued):
    entered = threading.Event()
    release = threading.Event()

    def deaf(text: str) -> str:
        entered.set()
        release.wait(WAIT)
        return "late"

    d = warm(served(Dispatcher(), deaf=deaf))
    runner = threading.Thread(
        target=qm.run_blocking,
        args=(seq_of("deaf", 1), registry_for("deaf"), "x"),
        kwargs={"dispatcher": d},
    )
    runner.start()
    try:
        assert entered.wait(WAIT)
        started = time.monotonic()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            d.close(interrupted=True)
        took = time.monotonic() - started
    finally:
        release.set()
        runner.join(WAIT)
    assert 0.9 <= took < WAIT / 2
    assert any("`deaf`" in str(w.message) for w in caught)
    assert queued == ["deaf"]


def test_a_tool_added_again_serves_the_runs_that_start_after(queued):
    d = warm(served(Dispatcher(), probe=lambda text: "first"))
    with d:
        before = qm.run_blocking(seq_of("probe", 2), registry_for("probe"), "x", dispatcher=d)
        d.add_tool(manifest("probe"), lambda text: "second")
        after = qm.run_blocking(seq_of("probe", 2), registry_for("probe"), "x", dispatcher=d)
    assert (before["output"], after["output"]) == (["first"], ["second"])
    assert queued == ["probe"] * 4


def test_a_call_whose_arguments_cannot_be_made_fails_its_step(queued, monkeypatch):
    def unmade(item, record):
        raise MemoryError("no room for the arguments")

    d = warm(served(Dispatcher(), probe=lambda text: text))
    monkeypatch.setattr(qm, "_queued_start", unmade)
    done = []
    runner = threading.Thread(
        target=lambda: done.append(
            qm.run_blocking(seq_of("probe", 1), registry_for("probe"), "x", dispatcher=d)
        ),
        daemon=True,  # a step left waiting must not keep the test's process alive
    )
    runner.start()
    runner.join(WAIT)
    monkeypatch.undo()
    d.close()
    assert done, "the step waited for a call that never ran"
    assert done[0]["class"] == "runner_error"
    assert "MemoryError: no room for the arguments" in done[0]["failure"]


def test_a_checker_added_between_runs_judges_the_next_run():
    d = Dispatcher()
    d.add_tool(manifest("probe"), lambda text: text)
    with d:
        with pytest.warns(RuntimeWarning, match="checker `lint` is not served"):
            before = qm.run_blocking(seq_of("probe", 2), registry_for("probe"), "x", dispatcher=d)
        d.add_checker(qm.Checker("lint", 1, lambda judged: True))
        after = qm.run_blocking(seq_of("probe", 2), registry_for("probe"), "x", dispatcher=d)
    assert [(row["checker"], row["signed"]) for row in before["evidence"]] == [("mock", False)] * 2
    assert [(row["checker"], row["signed"]) for row in after["evidence"]] == [("lint", True)] * 2


@pytest.mark.parametrize(
    "paths, refused_at",
    [
        (["/src/a", "/src/b", "/src/c"], None),
        # A later call's argument, the call before's output, lies outside the step's grant.
        (["/src/a", "/src/b", "/etc"], 2),
        (["/src/a", "/etc", "/src/c"], 1),
        (["/etc", "/src/b", "/src/c"], 0),
    ],
)
def test_each_call_asks_for_what_its_own_argument_fills_in(queued, paths, refused_at):
    """A host tool's later calls are proposed from what the run read of it once (its parameter
    and grant template); each still asks for the grant its own argument fills in."""
    readers = qm.ToolManifest("read", "1.0.0", ["fs:read:/src/**"], isolation="inproc")
    registry = registry_for()
    registry.add_tool(readers)
    seen = []

    def read(path: str) -> str:
        seen.append(path)
        return paths[len(seen)] if len(seen) < len(paths) else "done"

    d = warm(served(Dispatcher()))
    d.add_tool(readers, read, {"path": "fs:read:{path}/**"})
    b = qm.FlowBuilder("reads")
    steps = [
        b.step(
            reasoner="drafter",
            tools=["read"],
            check="lint",
            tokens=100,
            sources=["prompt" if i == 0 else "condensate"],
        )
        for i in range(len(paths))
    ]
    with d:
        report = qm.run_blocking(b.finish(b.seq(steps)), registry, paths[0], dispatcher=d)
    if refused_at is None:
        assert report["succeeded"], report["failure"]
        assert seen == paths
    else:
        assert report["class"] == "grant_violation", report["failure"]
        assert f"requested fs:read:{paths[refused_at]}/**, which exceeds" in report["failure"]
        assert seen == paths[:refused_at]
    assert queued == ["read"] * len(seen)


def test_a_function_put_in_another_s_place_binds_its_own_parameter():
    """What a tool function's signature binds is kept between runs, by the function: one added
    in its place under the same name binds its own parameter in the runs after."""
    seen = []
    d = warm(served(Dispatcher(), probe=lambda text: seen.append(("text", text)) or "first"))
    with d:
        for fn in (
            lambda path: seen.append(("path", path)) or "second",
            lambda items: seen.append(("items", items)) or "third",
        ):
            before = qm.run_blocking(seq_of("probe", 2), registry_for("probe"), "x", dispatcher=d)
            assert before["succeeded"], before["failure"]
            d.add_tool(manifest("probe"), fn)
        last = qm.run_blocking(seq_of("probe", 1), registry_for("probe"), "x", dispatcher=d)
    assert last["output"] == ["third"]
    assert [name for name, _ in seen] == ["text", "text", "path", "path", "items"]
    assert seen[0] == ("text", "x") and seen[2] == ("path", "x")


def test_a_run_calls_the_tools_it_was_served_as_it_started():
    """A tool added again under the same name while a run goes on, before the run's first call
    of it, serves the runs that start after; a tool the dispatcher lacked as the run started is
    looked up at its first call."""
    b = qm.FlowBuilder("swap")
    flow = b.finish(b.seq([step(b, "swapper"), step(b, "probe"), step(b, "late")]))
    d = warm(served(Dispatcher(), probe=lambda text: "first"))
    outputs = []
    d.add_checker(qm.Checker("lint", 1, lambda judged: outputs.append(judged["summary"]) or True))

    def swapper(text: str) -> str:
        d.add_tool(manifest("probe"), lambda text: "second")
        d.add_tool(manifest("late"), lambda text: "late")
        return "swapped"

    d.add_tool(manifest("swapper"), swapper)
    with d:
        report = qm.run_blocking(flow, registry_for("swapper", "probe", "late"), "x", dispatcher=d)
        assert report["succeeded"], report["failure"]
        assert outputs == ["swapped", "first", "late"]
        again = qm.run_blocking(seq_of("probe", 1), registry_for("probe"), "x", dispatcher=d)
    assert again["output"] == ["second"]


# Run in a child process whose seccomp filter kills it at its first sched_yield. A hand-off
# that yields the processor (a yield loop, or the C++ library's semaphore, which yields before
# it sleeps) waits behind every busy process for a scheduler slice; one that sleeps on a futex
# is woken ahead of them. Killing on the call itself makes that visible on a quiet machine too,
# where timing would not show it. (The figures with every core busy: bench/busy_host_calls.py.)
NO_YIELD_CHILD = r"""
import ctypes, struct, sys

AUDIT_ARCH_X86_64 = 0xC000003E
NR_SCHED_YIELD = 24
BPF_LD_W_ABS, BPF_JEQ_K, BPF_RET_K = 0x20, 0x15, 0x06
KILL_PROCESS, ALLOW = 0x80000000, 0x7FFF0000
program = [
    (BPF_LD_W_ABS, 0, 0, 4),  # the architecture
    (BPF_JEQ_K, 1, 0, AUDIT_ARCH_X86_64),
    (BPF_RET_K, 0, 0, ALLOW),
    (BPF_LD_W_ABS, 0, 0, 0),  # the system call's number
    (BPF_JEQ_K, 0, 1, NR_SCHED_YIELD),
    (BPF_RET_K, 0, 0, KILL_PROCESS),
    (BPF_RET_K, 0, 0, ALLOW),
]
code = b"".join(struct.pack("HBBI", *op) for op in program)
buffer = ctypes.create_string_buffer(code)
fprog = struct.pack("HxxxxxxQ", len(program), ctypes.addressof(buffer))
fprog_buffer = ctypes.create_string_buffer(fprog)
libc = ctypes.CDLL(None, use_errno=True)
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
for args in ((PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), (PR_SET_SECCOMP, SECCOMP_MODE_FILTER,
             ctypes.addressof(fprog_buffer), 0, 0)):
    if libc.prctl(*[ctypes.c_ulong(a) for a in args]) != 0:
        sys.exit(f"prctl failed: errno {ctypes.get_errno()}")

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

registry = qm.Registry()
registry.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation="inproc"))
registry.add_reasoner("drafter", usd_per_million_in="1", usd_per_million_out="1",
                      as_of=(2025, 1, 1), max_output=100)
registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
b = qm.FlowBuilder("calls")
flow = b.finish(b.seq([
    b.step(reasoner="drafter", tools=["echo"], check="lint", tokens=100, sources=["prompt"])
    for _ in range(50)
]))
with Dispatcher() as d:
    d.add_tool(qm.ToolManifest("echo", "1.0.0", [], isolation="inproc"), lambda text: text)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    for _ in range(20):
        report = qm.run_blocking(flow, registry, "x", dispatcher=d)
        assert report["succeeded"], report["failure"]
print("ran", flush=True)
"""


def test_no_hand_off_between_a_runs_threads_yields_the_processor():
    """Hundreds of host calls and checks, each handed between the run's threads and the pool's:
    none of the hand-offs calls sched_yield (the child is killed by SIGSYS if one does)."""
    import signal
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-c", NO_YIELD_CHILD], capture_output=True, text=True, timeout=120
    )
    assert done.returncode != -signal.SIGSYS, "a hand-off yielded the processor"
    assert done.returncode == 0 and done.stdout.strip() == "ran", (done.returncode, done.stderr)
