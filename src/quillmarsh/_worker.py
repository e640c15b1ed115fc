"""The child-interpreter worker: runs tool calls for the engine's worker pool.

Started as ``python -m quillmarsh._worker --serve`` it serves call lines read from standard
input until end of input; started as ``python -m quillmarsh._worker REQUEST`` it serves the one
request given as its last argument. Every message is one JSON document on one line:

- a call line ``{"authority": {...}, "request": "...", "tool": "..."}`` is answered with one
  answer line ``{"ok": "..."}`` or ``{"error": {"type": ..., "message": ...}}``;
- the attestation line ``{"holding": true}`` is answered with ``{"holds": [...]}``, naming what
  the worker still holds from the call it served last (none of it, normally);
- the holding line ``{"holding":true,"then":"stop"}`` is answered the same way, after which the
  worker stops its own process (SIGSTOP) where the pool that sent it finds and holds it.

The pool writes a call line and the holding line together: the worker then answers both in one
write and stops itself, so that a pooled call wakes it once.

The request is ``{"module", "qualname", "args"}`` and, when a parameter takes a list, ``"lists"``,
when a reasoner proposed an argument of another JSON type, ``"values"`` (and, inside an agent,
loop or repair, ``"attempt"``: ``{"number", "reasons"}``; for a step's call, ``"key"``, the call's
key, which the tool reads as ``quillmarsh.current_call().key``): the tool is the object named
``qualname`` in the module ``module``, called with ``args`` (names to texts), ``lists`` (names to
lists of texts) and ``values`` (names to JSON values) as keyword arguments; an awaitable result is
run to completion. The answer's ``ok`` is the ``str`` of the result; when the tool reported model
tokens (``quillmarsh.report_usage``) it also holds ``"usage": {"tokens_in", "tokens_out"}``.

The protocol stream is kept clean: the worker moves its real standard output out of the way
before any tool runs, so whatever a tool prints (from Python or from C) goes to standard error,
which the host shows line by line, marked with the tool's name, and keeps for failure texts; a
pooled worker ends each call's lines with a mark of its own there, so that the host shows the
call's last line, with or without a line feed, under that call's tool. A
tool that raises has its traceback written there too, and the answer's failure carries the last
frames of it, one line each, as ``trace``. The call's authority variables are set in the
environment for that call only and removed afterwards.
"""

from __future__ import annotations

import importlib
import json
import os
import re
import sys
import threading

# The C module itself: `signal` would import `enum` into every worker's start.
from _signal import SIGSTOP  # type: ignore[import-not-found]

from quillmarsh import _usage
from quillmarsh._calls import Call, in_call
from quillmarsh._usage import Attempt, Meter, metered

TYPE_CHECKING = False
if TYPE_CHECKING:  # only for the type checker: importing typing would slow every start
    from collections.abc import Awaitable, Callable, Iterable
    from typing import BinaryIO

_SURROGATES = re.compile("[\ud800-\udfff]")
# Every line the worker writes, written as the pool reads it: compact, not ASCII-escaped.
_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
# The attestation line exactly as the pool writes it, and the answer that nothing is held.
_ATTESTATION_LINE = b'{"holding":true}\n'
_HOLDS_NOTHING = b'{"holds":[]}\n'
# The holding line exactly as the pool writes it behind a call line: attest, then stop.
_HOLDING_LINE = b'{"holding":true,"then":"stop"}\n'
# Written to standard error once a call is over, before its answer: the call's lines end there,
# the last of them even without a line feed of its own (the pool's CALL_END_MARK).
_CALL_END = b"\0quillmarsh:call-end\0\n"
# waitid(2) flag for children of every kind, including those with another exit signal.
_WALL = 0x40000000


def _clean(text: str) -> str:
    """Text that encodes as UTF-8: every unpaired surrogate becomes U+FFFD."""
    if text.isascii():
        return text
    return _SURROGATES.sub("\ufffd", text)


def _text(value: object) -> str:
    try:
        return _clean(str(value))
    except BaseException:  # noqa: BLE001 - a str() that fails must not end the worker
        return "<a value that could not be rendered>"


def _items(value: object) -> list[str] | None:
    """The items a result hands on one by one: a list whose every element is a str (an empty
    list included); None for any other result, which is handed on as one text."""
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        return None
    return [_clean(item) for item in value]


def _failure(exc: BaseException) -> dict[str, object]:
    message = _text(exc)
    cause = _filter_cause(exc)
    if cause:
        message = f"{message} ({cause})"
    return {"error": {"type": _text(type(exc).__name__), "message": message}}


# Why an ordinary library fails in a child that runs under the interposer's filter over the
# host rather than in a view, which would give it a private /dev/shm, a home and a user name.
_NO_VIEW = (
    "process tools run under a filter over this host's files here, not in a view built from "
    "their grants: {}; `python -m quillmarsh doctor` says why there is no view"
)
_NO_SHM = "/dev/shm is closed to them, so POSIX semaphores and multiprocessing's locks fail"
_NO_HOME = "they have no home directory and no user name (no HOME, the user database closed)"


def _filter_cause(exc: BaseException) -> str | None:
    """What a failure owes to the filter, when it is one of those a view would have spared: a
    semaphore or a file in /dev/shm refused, or a home directory or user name not found. None
    otherwise, and wherever the host's user database can be read (a view, or no interposer)."""
    shm = isinstance(exc, PermissionError) and (
        str(getattr(exc, "filename", "") or "").startswith("/dev/shm")
        or _raised_in(exc, "multiprocessing")
    )
    home = (isinstance(exc, KeyError) and "getpwuid" in str(exc)) or (
        isinstance(exc, RuntimeError) and "home directory" in str(exc)
    )
    if not (shm or home) or "HOME" in os.environ:
        return None
    try:
        with open("/etc/passwd", "rb"):
            return None
    except PermissionError:
        return _NO_VIEW.format(_NO_SHM if shm else _NO_HOME)
    except OSError:
        return None


def _raised_in(exc: BaseException, package: str) -> bool:
    """Whether the traceback of `exc` passes through the standard library's `package`."""
    tb = exc.__traceback__
    while tb is not None:
        if f"{os.sep}{package}{os.sep}" in tb.tb_frame.f_code.co_filename:
            return True
        tb = tb.tb_next
    return False


# How many frames of a tool's traceback its failure names.
_TRACE_FRAMES = 3


def _tool_failure(exc: BaseException) -> dict[str, object]:
    """The failure of a tool that raised: its traceback, without the package's own frames, is
    written to standard error, and its last frames go into the answer, one line each."""
    answer = _failure(exc)
    try:
        import traceback  # only once a tool has failed: it costs part of a start

        # The package's own frames (this worker's, the usage meter's) come before the tool's.
        package = os.path.dirname(__file__) + os.sep
        tb = exc.__traceback__
        while tb is not None and tb.tb_frame.f_code.co_filename.startswith(package):
            tb = tb.tb_next
        sys.stderr.write("".join(traceback.format_exception(type(exc), exc, tb)))
        sys.stderr.flush()
        here = os.getcwd() + os.sep
        lines = []
        for frame in traceback.extract_tb(tb)[-_TRACE_FRAMES:]:
            where = frame.filename
            where = where.removeprefix(here)
            code = f": {frame.line}" if frame.line else ""
            lines.append(f"  at {where}:{frame.lineno} in {frame.name}{code}")
        if lines:
            answer["error"]["trace"] = _clean("\n".join(lines))  # type: ignore[index]
    except Exception:  # noqa: BLE001 - the failure itself is answered whatever happens here
        pass
    return answer


def _resolve(module_name: str, qualname: str) -> Callable[..., object]:
    parts = qualname.split(".")
    if "<locals>" in parts:
        raise LookupError(f"{qualname} is local to a function and cannot be imported")
    target: object = importlib.import_module(module_name)
    for part in parts[:-1]:
        target = getattr(target, part)
    tool: Callable[..., object] = getattr(target, parts[-1])
    return tool


def importable(module: str, qualname: str) -> str:
    """Imports the tool ``qualname`` of ``module`` without calling it: the check a dispatcher
    runs, in a child confined as the tool's own would be, before it accepts a tool."""
    _resolve(module, qualname)
    return "importable"


def _import_from_working_directory() -> None:
    """Puts the host's import path, then the working directory, last on the import path:
    started with a safe path, a child finds the standard library and the installed packages
    before any file beside the tools.
    Handed the pack of the working directory's code, the child imports that directory's code
    from the pack alone (quillmarsh._pinned)."""
    from quillmarsh import _pinned

    _pinned.install()
    _pinned.extend_path(os.getcwd())


def run_request(request_text: str) -> dict[str, object]:
    """The answer (a dict) to one request text."""
    try:
        request = json.loads(request_text)
        if not isinstance(request, dict):
            raise ValueError("a request must be a JSON object")
        module_name = request["module"]
        qualname = request["qualname"]
        args = request.get("args", {})
        lists = request.get("lists", {})
        values = request.get("values", {})
        if not isinstance(module_name, str) or not isinstance(qualname, str):
            raise ValueError("`module` and `qualname` must be strings")
        if not isinstance(args, dict) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in args.items()
        ):
            raise ValueError("`args` must map names to strings")
        if not isinstance(lists, dict) or not all(
            isinstance(k, str) and isinstance(v, list) and all(isinstance(t, str) for t in v)
            for k, v in lists.items()
        ):
            raise ValueError("`lists` must map names to lists of strings")
        if not isinstance(values, dict) or not all(isinstance(k, str) for k in values):
            raise ValueError("`values` must map names to JSON values")
        attempt = _attempt_of(request.get("attempt"))
        traceparent = _traceparent_of(request.get("traceparent"))
        key = request.get("key")
        if key is not None and not isinstance(key, str):
            raise ValueError("`key` must be a string")
        fn = _resolve(module_name, qualname)
        meter = Meter()
        # Every thread of the call counts, whatever context it runs in; once the call has
        # returned the meter is closed, and a late report raises.
        _usage._PROCESS_METER, _usage._PROCESS_ATTEMPT = meter, attempt
        with _TraceParent(traceparent):
            result = in_call(
                Call(qualname, key),
                metered,
                meter,
                _call,
                fn,
                {**args, **lists, **values},
                _attempt=attempt,
            )
        items = _items(result)
        answer: dict[str, object] = (
            {"ok": _text(result)} if items is None else {"ok": "\n".join(items), "items": items}
        )
        if meter.tokens_in or meter.tokens_out:
            answer["usage"] = {"tokens_in": meter.tokens_in, "tokens_out": meter.tokens_out}
        return answer
    except (Exception, SystemExit) as exc:  # every failure of the tool becomes its answer
        return _tool_failure(exc)


_TRACEPARENT = re.compile(r"[0-9a-f]{2}-[0-9a-f]{32}-[0-9a-f]{16}-[0-9a-f]{2}")


def _traceparent_of(value: object) -> str | None:
    """The W3C trace context a traced call's request carries (``"traceparent"``), or None."""
    if value is None:
        return None
    if not isinstance(value, str) or not _TRACEPARENT.fullmatch(value):
        raise ValueError("`traceparent` must be a W3C traceparent (00-<trace>-<span>-<flags>)")
    return value


class _TraceParent:
    """``TRACEPARENT`` set to the call's span context for the call alone (when traced), so that
    spans the tool makes with OpenTelemetry nest under its call's span."""

    def __init__(self, value: str | None) -> None:
        self.value = value
        self.saved: str | None = None

    def __enter__(self) -> None:
        self.saved = os.environ.get("TRACEPARENT")
        if self.value is not None:
            os.environ["TRACEPARENT"] = self.value

    def __exit__(self, *exc: object) -> None:
        if self.saved is None:
            os.environ.pop("TRACEPARENT", None)
        else:
            os.environ["TRACEPARENT"] = self.saved


def _attempt_of(value: object) -> Attempt | None:
    """The try a request's ``attempt`` names (``{"number": n, "reasons": [...]}``), or None."""
    if value is None:
        return None
    if (
        not isinstance(value, dict)
        or not isinstance(value.get("number"), int)
        or not isinstance(value.get("reasons"), list)
        or not all(isinstance(r, str) for r in value["reasons"])
    ):
        raise ValueError('`attempt` must be {"number": int, "reasons": [str, ...]}')
    return Attempt(value["number"], value["reasons"])


def _call(fn: Callable[..., object], kwargs: dict[str, object]) -> object:
    """``fn(**kwargs)``, an awaitable result run to its end (the meter's context goes with it)."""
    result = fn(**kwargs)
    if hasattr(result, "__await__"):
        import asyncio  # only for the tools that need it: it costs most of a start

        result = asyncio.run(_awaited(result))
    return result


async def _awaited(awaitable: Awaitable[object]) -> object:
    return await awaitable


class _Authority:
    """Sets a call's authority variables for the call alone, and tells what is left after."""

    def __init__(self, variables: dict[object, object]) -> None:
        self.variables = {k: v for k, v in variables.items() if isinstance(k, str) and k}
        self.saved: dict[str, str | None] = {}

    def __enter__(self) -> _Authority:
        for name, value in self.variables.items():
            self.saved[name] = os.environ.get(name)
            os.environ[name] = str(value)
        if any(name.lower().endswith("_proxy") for name in self.variables):
            # Each call's proxy URL carries a credential of its own; urllib's process-wide
            # opener reads the proxy from the environment once, at its first use, and would
            # offer a later call the credential of the first.
            request_module = sys.modules.get("urllib.request")
            if request_module is not None:
                request_module._opener = None  # type: ignore[attr-defined]
        self.threads = set(threading.enumerate())
        return self

    def __exit__(self, *exc: object) -> None:
        for name, old in self.saved.items():
            if old is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = old

    def still_held(self) -> list[str]:
        """What of this call's authority is still in this process: variables that hold one of
        its values, threads and child processes the call started that are still alive."""
        values = {str(v) for k, v in self.variables.items() if v and self.saved.get(k) != v}
        held: list[str] = []
        if values:  # decoding the whole environment costs more than the rest of the answer
            held = [f"env:{name}" for name, value in os.environ.items() if value in values]
        for thread in threading.enumerate():
            if thread not in self.threads and thread.is_alive():
                held.append(f"thread:{thread.name}")
        # A worker is kept only while it holds nothing, so every child alive now is this call's
        # (or, as the worker adopts what its children leave behind, their descendants').
        held.extend(_children())
        return held


def _children() -> list[str]:
    """Names of this process's children (Linux), live or ended but unreaped: ``process:{pid}``
    for each, or ``process`` alone when there are children but they cannot be listed (a
    confined worker may not read /proc)."""
    try:
        # One system call answers the usual case: no child of any kind, live or unreaped, so
        # there is nothing to list. WNOWAIT leaves any child that has ended to be found below.
        os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT | _WALL)
    except ChildProcessError:
        return []
    except OSError:
        pass
    pids: set[int] = set()
    try:
        for task in os.listdir("/proc/self/task"):
            fd = os.open(f"/proc/self/task/{task}/children", os.O_RDONLY)
            try:
                pids.update(int(p) for p in os.read(fd, 65536).split())
            finally:
                os.close(fd)
    except OSError:
        return ["process"]
    return [f"process:{pid}" for pid in sorted(pids)]


def _end_call() -> None:
    """Says on standard error that the call's lines are over, after what the call wrote."""
    try:
        sys.stderr.flush()
    except Exception:  # noqa: BLE001 - a tool may have replaced or closed it; the mark still goes
        pass
    try:
        os.write(2, _CALL_END)
    except OSError:
        pass


def _protocol_stream() -> BinaryIO:
    """The real standard output, for protocol lines only; fd 1 then points at standard error."""
    out = os.fdopen(os.dup(1), "wb", buffering=0)
    sys.stdout.flush()
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return out


def _write(stream: BinaryIO, message: object) -> None:
    stream.write(_ENCODER.encode(message).encode() + b"\n")


def _waiting(inp: Iterable[bytes]) -> bytes:
    """What `inp` has already read past its current line, without waiting for more: the bytes
    its buffer holds, or those its pipe holds now; nothing for any other iterable."""
    peek = getattr(inp, "peek", None)
    if peek is None:
        return b""
    fd = inp.fileno()  # type: ignore[attr-defined]
    os.set_blocking(fd, False)
    try:
        return peek(1) or b""
    except BlockingIOError:
        return b""
    finally:
        os.set_blocking(fd, True)


def _hold() -> None:
    """Stops this process where the pool finds it held. The first process of a PID namespace
    cannot stop itself (the kernel drops such a signal from inside), so there the pool stops it
    once it waits for its next line."""
    pid = os.getpid()
    if pid != 1:
        os.kill(pid, SIGSTOP)


def _holds(last: _Authority | None) -> bytes:
    held = last.still_held() if last else []
    return _ENCODER.encode({"holds": held}).encode() + b"\n" if held else _HOLDS_NOTHING


def serve(inp: Iterable[bytes], out: BinaryIO) -> None:
    """Answers call and attestation lines until end of input."""
    last: _Authority | None = None
    for raw in inp:
        if raw == _ATTESTATION_LINE or raw == _HOLDING_LINE:  # the pool's own forms, unparsed
            out.write(_holds(last))
            if raw == _HOLDING_LINE:
                _hold()
            continue
        try:
            message = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            _write(out, _failure(exc))
            continue
        if isinstance(message, dict) and message.get("holding") is True and len(message) == 1:
            _write(out, {"holds": last.still_held() if last else []})
            continue
        if not isinstance(message, dict):
            _write(out, _failure(ValueError("a call line must be a JSON object")))
            continue
        authority = message.get("authority")
        request = message.get("request")
        if not isinstance(authority, dict) or not isinstance(request, str):
            _write(out, _failure(ValueError("a call line needs `authority` and `request`")))
            continue
        last = _Authority(authority)
        with last:
            answer = run_request(request)
        _end_call()
        written = _ENCODER.encode(answer).encode() + b"\n"
        # The holding line came with the call: the answer and the attestation go in one write,
        # and the worker stops itself at once.
        if _waiting(inp).startswith(_HOLDING_LINE):
            next(iter(inp))
            out.write(written + _holds(last))
            _hold()
        else:
            out.write(written)


def main(argv: list[str]) -> int:
    out = _protocol_stream()
    _import_from_working_directory()
    if len(argv) > 1 and argv[1] == "--serve":
        inp = os.fdopen(os.dup(0), "rb")
        os.dup2(os.open(os.devnull, os.O_RDONLY), 0)  # tools must not read the control channel
        serve(inp, out)
        return 0
    if len(argv) < 2:
        _write(out, _failure(ValueError("usage: python -m quillmarsh._worker --serve | REQUEST")))
        return 2
    _write(out, run_request(argv[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
