"""What a tool in a child interpreter writes reaches the host's sys.stderr, line by line, marked
with the tool's name, a bounded number of lines per call; a failed child call says why: the
exception with the last frames of its traceback, or how the child ended and the last line it
wrote. Both roads: a pooled worker (a step that holds nothing) and a one-shot process (a step
that holds a directory)."""

import os
import re
import sys
import textwrap

import pytest

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = textwrap.dedent(
    """
    import logging, os, signal, sys

    def loud(path):
        print("printed line")
        sys.stderr.write("written line\\n")
        logging.getLogger("tool").warning("logged line")
        return "ok"

    def hostile(path):
        # Tries to clear the host's terminal, retitle it and overwrite the line's mark.
        sys.stdout.write("\\x1b[2J\\x1b]0;owned\\x07\\r[other] forged\\n")
        return "ok"

    def raising(path):
        def inner():
            return {}["missing"]
        return inner()

    def exits(path):
        print("some words")
        print("last words", flush=True)
        os._exit(3)

    def exits_silently(path):
        os._exit(3)

    def killed(path):
        os.kill(os.getpid(), signal.SIGKILL)

    def flood(path):
        out = sys.stderr
        for i in range(1_000_000):
            out.write(f"line {i}\\n")
        return "flooded"

    # Every character a terminal would obey, one a line, then all of them in an exception.
    UNSAFE = "\\x00\\x07\\x0d\\x1b\\x7f\\x85\\x9b\\u2028\\u2029\\u202a\\u202e\\u2066\\u2069"

    def unsafe(path):
        for c in UNSAFE:
            sys.stderr.write(f"<{c}>\\n")
        raise ValueError("".join(f"<{c}>" for c in UNSAFE) + "<\\t é>")

    def shared(path):
        # Served under two names; its last line has no line feed.
        for i in range(999):
            print(f"n{i}")
        sys.stderr.write("no line feed")
        return "shared"

    def counted(path):
        for i in range(1500):
            print(f"n{i}")
        return "counted"
    """
)

ROADS = ["pooled", "one-shot"]


@pytest.fixture
def tools(tmp_path, monkeypatch):
    (tmp_path / "qm_output_tools.py").write_text(TOOLS)
    (tmp_path / "data").mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delenv("QUILLMARSH_TOOL_OUTPUT", raising=False)
    sys.modules.pop("qm_output_tools", None)
    import qm_output_tools

    yield tmp_path, qm_output_tools
    sys.modules.pop("qm_output_tools", None)


def run_child(tools, name, road, dispatcher=None, runs=1, strict=False, isolation=None):
    """Runs the child tool `name` on `road`: alone in a step (a pooled worker), or after a host
    step that gives it a directory it is granted, without the interposer (a one-shot process).
    The last report."""
    root, module = tools
    locate = qm.ToolManifest("locate", "1.0.0", [], isolation="inproc")
    grants = [f"fs:read:{root}/**"] if road == "one-shot" else []
    manifest = qm.ToolManifest(name, "1.0.0", grants, isolation=isolation or "process")
    registry = qm.Registry()
    for m in (locate, manifest):
        registry.add_tool(m)
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    d = dispatcher or Dispatcher()
    d.add_tool(locate, lambda: str(root / "data"))
    d.add_tool(manifest, getattr(module, name), {"path": "fs:read:{path}/**"} if grants else {})
    b = qm.FlowBuilder(name)

    def step(tool, sources):
        return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=sources)

    root_node = (
        b.seq([step("locate", ["prompt"]), step(name, ["condensate"])])
        if road == "one-shot"
        else step(name, ["prompt"])
    )
    flow = b.finish(root_node)
    # Behind the interposer a directory is served by a worker kept for it: the one-shot road is
    # the one without it.
    saved = os.environ.get("QUILLMARSH_INTERPOSER")
    if road == "one-shot":
        os.environ["QUILLMARSH_INTERPOSER"] = "off"
    try:
        with d:
            for _ in range(runs):
                report = qm.run_blocking(flow, registry, dispatcher=d, strict=strict)
    finally:
        if saved is None:
            os.environ.pop("QUILLMARSH_INTERPOSER", None)
        else:
            os.environ["QUILLMARSH_INTERPOSER"] = saved
    row = report["isolation"][-1] if report["isolation"] else None
    if row is not None:
        assert row["worker"] is None if road == "one-shot" else row["worker"] is not None
    return report


@pytest.mark.parametrize("road", ROADS)
def test_what_a_child_tool_prints_writes_and_logs_is_shown_with_its_name(tools, road, capsys):
    report = run_child(tools, "loud", road)
    assert report["succeeded"], report["failure"]
    shown = capsys.readouterr().err.splitlines()
    assert shown == ["[loud] printed line", "[loud] written line", "[loud] logged line"]


def test_what_a_child_writes_sends_the_terminal_nothing(tools, capsys):
    assert run_child(tools, "hostile", "pooled")["succeeded"]
    shown = capsys.readouterr().err
    assert shown == "[hostile] \\x1b[2J\\x1b]0;owned\\x07\\x0d[other] forged\n"
    assert not any(c < " " and c not in "\t\n" for c in shown)


# What a terminal would obey, and how it reaches one: C0 (the tab aside), DEL, C1, the bidi
# embeddings, overrides and isolates, and the line and paragraph separators.
ESCAPED = {
    "\x00": "\\x00",
    "\x07": "\\x07",
    "\x0d": "\\x0d",
    "\x1b": "\\x1b",
    "\x7f": "\\x7f",
    "\x85": "\\u0085",
    "\x9b": "\\u009b",
    "\u2028": "\\u2028",
    "\u2029": "\\u2029",
    "\u202a": "\\u202a",
    "\u202e": "\\u202e",
    "\u2066": "\\u2066",
    "\u2069": "\\u2069",
}


def unsafe_host_tool(path: str) -> str:
    raise ValueError("".join(f"<{c}>" for c in ESCAPED) + "<\t é>")


@pytest.mark.parametrize("where", ["child", "host"])
def test_a_tool_text_reaches_a_terminal_escaped_in_its_lines_and_its_failure(
    tools, where, capsys, monkeypatch
):
    assert "".join(ESCAPED) == tools[1].UNSAFE
    if where == "host":
        monkeypatch.setattr(tools[1], "unsafe", unsafe_host_tool)
    with pytest.raises(qm.ProviderError) as raised:
        run_child(
            tools, "unsafe", "pooled", strict=True, isolation="inproc" if where == "host" else None
        )
    shown = capsys.readouterr().err.splitlines()
    escaped = "".join(f"<{text}>" for text in ESCAPED.values()) + "<\t é>"
    first = str(raised.value).split("\n")[0]
    assert first.endswith(f"raised ValueError: {escaped}"), first
    assert raised.value.detail.startswith("tool `unsafe` raised ValueError: " + escaped)
    if where == "child":
        assert shown[: len(ESCAPED)] == [f"[unsafe] <{text}>" for text in ESCAPED.values()]
        assert shown[-1] == f"[unsafe] ValueError: {escaped}"
    for text in [str(raised.value), *shown]:
        assert not set(text) & set(ESCAPED), text


def test_a_checkers_reason_reaches_a_terminal_escaped(tools):
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("picky", "1.0.0"))
    manifest = qm.ToolManifest("plain", "1.0.0", [], isolation="inproc")
    registry.add_tool(manifest)
    reason = "".join(f"<{c}>" for c in ESCAPED)
    with Dispatcher() as d:
        d.add_tool(manifest, lambda text: "plain")
        d.add_checker(qm.Checker("picky", 1, lambda judged: reason))
        b = qm.FlowBuilder("picky")
        flow = b.finish(
            b.step(reasoner="drafter", tools=["plain"], check="picky", tokens=100, sources=[])
        )
        report = qm.run_blocking(flow, registry, dispatcher=d)
        with pytest.raises(qm.EvidenceRejected) as raised:
            qm.run_blocking(flow, registry, dispatcher=d, strict=True)
    escaped = "".join(f"<{text}>" for text in ESCAPED.values())
    assert escaped in str(raised.value) and escaped in report["failure"]
    for text in (str(raised.value), report["failure"]):
        assert not set(text) & set(ESCAPED), text


@pytest.mark.parametrize("road", ROADS)
def test_a_raising_child_tool_shows_its_traceback_and_fails_with_its_last_frames(
    tools, road, capsys
):
    report = run_child(tools, "raising", road)
    assert not report["succeeded"]
    failure = report["failure"].split("\n")
    assert failure[0].endswith("tool `raising` raised KeyError: 'missing'"), failure
    assert re.fullmatch(r"  at qm_output_tools\.py:\d+ in raising: return inner\(\)", failure[1])
    assert re.fullmatch(
        r'  at qm_output_tools\.py:\d+ in inner: return \{\}\["missing"\]', failure[2]
    )
    assert len(failure) == 3
    shown = capsys.readouterr().err.splitlines()
    assert shown[0] == "[raising] Traceback (most recent call last):"
    assert shown[-1] == "[raising] KeyError: 'missing'"
    assert all(line.startswith("[raising] ") for line in shown)
    assert any("in inner" in line for line in shown)
    assert not any("_worker.py" in line for line in shown)


EXITS = {
    # tool: (pooled failure's end, one-shot failure's end)
    "exits": (
        "the worker serving it broke: it closed its output and ended with exit code 3: last words",
        "tool `exits` produced nothing in its interpreter, which ended with exit code 3: "
        "last words",
    ),
    "exits_silently": (
        "the worker serving it broke: it closed its output and ended with exit code 3",
        "tool `exits_silently` produced nothing in its interpreter, which ended with exit code 3",
    ),
    "killed": (
        "the worker serving it broke: it closed its output and was killed by signal 9 (SIGKILL)",
        "tool `killed` produced nothing in its interpreter, which was killed by signal 9 (SIGKILL)",
    ),
}


# The one-shot road runs without the interposer (behind it a directory is served by a kept
# worker), where the child is the first process of its PID namespace, which its own SIGKILL does
# not end: the killed tool is the pooled road's alone.
@pytest.mark.parametrize(
    "tool, road",
    [(t, r) for t in sorted(EXITS) for r in ROADS if not (t == "killed" and r == "one-shot")],
)
def test_a_child_that_exits_says_how_and_its_last_line(tools, road, tool):
    report = run_child(tools, tool, road)
    assert report["class"] == "runner_error", report
    expected = EXITS[tool][ROADS.index(road)]
    assert report["failure"].endswith(expected), report["failure"]
    assert "Some(" not in report["failure"]


@pytest.mark.parametrize("road", ROADS)
def test_past_a_thousand_lines_a_call_says_once_how_many_were_not_shown(tools, road, capsys):
    report = run_child(tools, "counted", road, runs=2)
    assert report["succeeded"], report["failure"]
    shown = capsys.readouterr().err.splitlines()
    note = "[counted] (500 more lines of this call were not shown: a call shows at most 1000)"
    one_call = [f"[counted] n{i}" for i in range(1000)] + [note]
    # Each call has its own thousand lines, the second as the first.
    assert shown == one_call + one_call


def test_a_pooled_calls_lines_show_under_its_own_name_its_last_line_included(tools, capsys):
    _, module = tools
    registry = qm.Registry()
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    b = qm.FlowBuilder("shared")
    steps = []
    with Dispatcher() as d:
        # One function under two names: a pooled worker of its own serves each name.
        for name in ("first", "second"):
            manifest = qm.ToolManifest(name, "1.0.0", [], isolation="process")
            registry.add_tool(manifest)
            d.add_tool(manifest, module.shared)
            steps.append(
                b.step(
                    reasoner="drafter", tools=[name], check="mock", tokens=100, sources=["prompt"]
                )
            )
        report = qm.run_blocking(b.finish(b.seq(steps)), registry, dispatcher=d)
    assert report["succeeded"], report["failure"]
    assert len({row["worker"]["generation"] for row in report["isolation"]}) == 2
    shown = capsys.readouterr().err.splitlines()
    # A thousand lines each, the last without its line feed: none dropped, none glued to the
    # next call's first.
    assert shown == [
        line
        for name in ("first", "second")
        for line in [*(f"[{name}] n{i}" for i in range(999)), f"[{name}] no line feed"]
    ], shown[995:1005]


def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS"))


@pytest.mark.parametrize("road", ROADS)
def test_a_million_lines_neither_block_the_tool_nor_grow_the_host(tools, road, capsys):
    run_child(tools, "counted", road)  # the engine's own first growth
    capsys.readouterr()
    before = rss()
    report = run_child(tools, "flood", road)
    grown = rss() - before
    assert report["succeeded"], report["failure"]
    shown = capsys.readouterr().err.splitlines()
    assert shown[:2] == ["[flood] line 0", "[flood] line 1"]
    assert shown[1000:] == [
        "[flood] (999000 more lines of this call were not shown: a call shows at most 1000)"
    ]
    # Megabytes of lines went by; the host kept a bounded part of them.
    assert grown < 16 << 20, grown


@pytest.mark.parametrize("switch", ["dispatcher", "environment"])
def test_showing_can_be_turned_off(tools, switch, monkeypatch, capsys):
    if switch == "environment":
        monkeypatch.setenv("QUILLMARSH_TOOL_OUTPUT", "off")
        d = Dispatcher()
    else:
        d = Dispatcher(forward_output=False)
    assert run_child(tools, "loud", "pooled", dispatcher=d)["succeeded"]
    report = run_child(tools, "raising", "pooled", dispatcher=Dispatcher(forward_output=False))
    assert capsys.readouterr().err == ""
    # The failure still says what happened.
    assert "tool `raising` raised KeyError: 'missing'\n  at " in report["failure"]


def test_a_dispatcher_saying_true_shows_whatever_the_environment_says(tools, monkeypatch, capsys):
    monkeypatch.setenv("QUILLMARSH_TOOL_OUTPUT", "off")
    assert run_child(tools, "loud", "pooled", dispatcher=Dispatcher(forward_output=True))[
        "succeeded"
    ]
    assert capsys.readouterr().err.count("[loud] ") == 3
