"""The child-interpreter worker program, driven over its line protocol as the pool drives it."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

WORKER = [sys.executable, "-m", "quillmarsh._worker"]

TOOLS = textwrap.dedent(
    """
    import os, sys, threading, time

    def add(a, b):
        return int(a) + int(b)

    def noisy(text):
        print("chatter from print")
        os.write(1, b"chatter from fd 1\\n")
        return text.upper()

    def secret():
        return os.environ.get("QUILLMARSH_SECRET_K", "<unset>")

    def boom():
        raise KeyError("nope")

    def deep(depth):
        if int(depth) > 0:
            return deep(str(int(depth) - 1))
        return 1 / 0

    def leaks():
        os.environ["COPIED"] = os.environ["QUILLMARSH_SECRET_K"]
        return "ok"

    def forks():
        import subprocess
        subprocess.Popen(["sleep", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return "ok"

    def spawns_thread():
        threading.Thread(target=time.sleep, args=(5,), name="lingerer", daemon=True).start()
        return "ok"

    def leaves_zombie():
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        for _ in range(2000):  # until it has ended, unreaped
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(") ", 1)[1].startswith("Z"):
                    break
            time.sleep(0.005)
        return pid

    async def later(x):
        return x * 2

    def surrogate():
        return "a\\ud800b"

    class Box:
        @staticmethod
        def inner():
            return None
    """
)


@pytest.fixture()
def tools_dir(tmp_path):
    (tmp_path / "qm_worker_tools.py").write_text(TOOLS)
    return tmp_path


def request(qualname, **args):
    return json.dumps({"module": "qm_worker_tools", "qualname": qualname, "args": args})


def call_line(qualname, authority=None, **args):
    line = {"authority": authority or {}, "request": request(qualname, **args), "tool": "t"}
    return json.dumps(line, separators=(",", ":"), sort_keys=True)


def serve(tools_dir, lines):
    env = dict(os.environ, PYTHONPATH=str(tools_dir))
    env.pop("QUILLMARSH_SECRET_K", None)
    done = subprocess.run(
        WORKER + ["--serve"],
        input=b"".join(
            (line if isinstance(line, bytes) else line.encode()) + b"\n" for line in lines
        ),
        capture_output=True,
        env=env,
        cwd=tools_dir,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.decode().splitlines()], done.stderr.decode()


HOLDING = '{"holding":true}'


def test_serves_calls_and_attests(tools_dir):
    answers, _ = serve(
        tools_dir,
        [
            call_line("add", a="2", b="3"),
            HOLDING,
            call_line("boom"),
            HOLDING,
            call_line("later", x="ab"),
            call_line("Box.inner"),
            call_line("surrogate"),
            call_line("missing"),
        ],
    )
    # A tool's failure carries the last frames of its traceback, one line each.
    trace = answers[2]["error"].pop("trace")
    assert re.fullmatch(r'  at qm_worker_tools\.py:\d+ in boom: raise KeyError\("nope"\)', trace)
    assert answers[:5] == [
        {"ok": "5"},
        {"holds": []},
        {"error": {"type": "KeyError", "message": "'nope'"}},
        {"holds": []},
        {"ok": "abab"},
    ]
    assert answers[5] == {"ok": "None"}
    assert answers[6] == {"ok": "a\ufffdb"}
    assert answers[7]["error"]["type"] == "AttributeError"


def test_a_failing_tool_writes_its_own_traceback_and_answers_its_last_frames(tools_dir):
    """The traceback on standard error starts at the tool (no frame of the worker program),
    ends with the exception, and the answer's trace names the same innermost frames."""
    answers, stderr = serve(tools_dir, [call_line("deep", depth="5"), HOLDING])
    error = answers[0]["error"]
    assert (error["type"], error["message"]) == ("ZeroDivisionError", "division by zero")
    *lines, mark = stderr.splitlines()
    # The call's lines end with the worker's mark.
    assert mark == "\0quillmarsh:call-end\0"
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "ZeroDivisionError: division by zero"
    assert "_worker.py" not in stderr
    assert 'qm_worker_tools.py", line' in lines[1] and "in deep" in lines[1]
    # The last three frames, innermost last, each on one line.
    trace = error["trace"].splitlines()
    assert len(trace) == 3
    assert all(re.fullmatch(r"  at qm_worker_tools\.py:\d+ in \w+: .+", line) for line in trace)
    assert trace[-1].endswith("in deep: return 1 / 0")
    assert answers[1] == {"holds": []}


def test_prints_never_reach_the_protocol_stream(tools_dir):
    answers, stderr = serve(tools_dir, [call_line("noisy", text="hi"), HOLDING])
    assert answers == [{"ok": "HI"}, {"holds": []}]
    assert "chatter from print" in stderr and "chatter from fd 1" in stderr


def test_authority_lives_for_one_call(tools_dir):
    authority = {"QUILLMARSH_SECRET_K": "s3cret"}
    answers, _ = serve(
        tools_dir,
        [call_line("secret", authority), HOLDING, call_line("secret"), HOLDING],
    )
    assert answers == [{"ok": "s3cret"}, {"holds": []}, {"ok": "<unset>"}, {"holds": []}]


def test_attestation_names_what_a_tool_kept(tools_dir):
    authority = {"QUILLMARSH_SECRET_K": "s3cret"}
    answers, _ = serve(
        tools_dir,
        [
            call_line("spawns_thread"),
            HOLDING,
            call_line("leaks", authority),
            HOLDING,
            call_line("forks"),
            HOLDING,
        ],
    )
    assert answers[1] == {"holds": ["thread:lingerer"]}
    assert answers[3] == {"holds": ["env:COPIED"]}
    assert [h.split(":")[0] for h in answers[5]["holds"]] == ["process"]


def test_attestation_answers_every_spelling_and_names_unreaped_children(tools_dir):
    answers, _ = serve(
        tools_dir,
        [
            call_line("spawns_thread"),
            '{ "holding" : true }',
            HOLDING,
            call_line("leaves_zombie"),
            HOLDING,
        ],
    )
    assert answers[1] == answers[2] == {"holds": ["thread:lingerer"]}
    # A child that has ended but was never waited for is still this call's.
    assert answers[4] == {"holds": [f"process:{answers[3]['ok']}"]}


@pytest.mark.parametrize(
    "line",
    ["not json", "[1, 2]", '{"authority": {}}', '{"authority": [], "request": "{}"}', b"\xff\xfe"],
)
def test_a_bad_call_line_gets_an_error_answer(tools_dir, line):
    answers, _ = serve(tools_dir, [line])
    assert len(answers) == 1 and "error" in answers[0]


def test_one_shot_answers_its_argument(tools_dir):
    env = dict(os.environ, PYTHONPATH=str(tools_dir))
    done = subprocess.run(
        WORKER + [request("noisy", text="x y")],
        capture_output=True,
        stdin=subprocess.DEVNULL,
        env=env,
        cwd=tools_dir,
        timeout=60,
    )
    assert done.returncode == 0
    assert done.stdout.decode().splitlines() == ['{"ok":"X Y"}']
    assert "chatter" in done.stderr.decode()


HOLDING_THEN_STOP = b'{"holding":true,"then":"stop"}\n'


def _state(pid):
    with open(f"/proc/{pid}/stat") as file:
        stat = file.read()
    return stat[stat.rindex(")") + 2]


@pytest.mark.parametrize("with_call", [True, False])
def test_the_holding_line_is_answered_and_the_worker_stops_itself(tools_dir, with_call):
    """Behind a call line, in one write, the answer and the attestation come in one write of the
    worker's; alone, the attestation. Either way the worker then stops itself, and goes on with
    its next line once resumed."""
    env = dict(os.environ, PYTHONPATH=str(tools_dir))
    worker = subprocess.Popen(
        WORKER + ["--serve"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        env=env,
        cwd=tools_dir,
    )
    try:
        sent = call_line("add", a="2", b="3").encode() + b"\n" if with_call else b""
        worker.stdin.write(sent + HOLDING_THEN_STOP)
        worker.stdin.flush()
        got = b""
        while got.count(b"\n") < (2 if with_call else 1):
            got += os.read(worker.stdout.fileno(), 4096)
        expected = (b'{"ok":"5"}\n' if with_call else b"") + b'{"holds":[]}\n'
        assert got == expected
        deadline = time.monotonic() + 30
        while _state(worker.pid) != "T" and time.monotonic() < deadline:
            time.sleep(0.01)
        assert _state(worker.pid) == "T"
        os.kill(worker.pid, signal.SIGCONT)
        worker.stdin.write(call_line("add", a="1", b="1").encode() + b"\n")
        worker.stdin.close()
        assert json.loads(worker.stdout.readline()) == {"ok": "2"}
        assert worker.wait(timeout=30) == 0
    finally:
        worker.kill()
        worker.wait()
