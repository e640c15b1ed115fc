"""``openai_reasoner``: a served reasoner that asks a model through an OpenAI-compatible
chat-completions server, with the ``openai`` client the caller made.

A turn becomes one chat completion: the step's input is the user's message, each earlier turn
of the node is the model's own message (its tool calls and what they returned, or its answer)
followed by the checker's reason for turning it down, and the step's tools are offered as
functions. The answer's tool calls become ``ToolCall`` objects, a text answer is the step's
output. What the server reports as used is charged with ``report_usage`` on every attempt that
reports it; a failure that may pass (429, a 5xx, a time-out, a dropped connection) is tried
again after a pause, at most ``max_retries`` times, and never past the engine's giving up on the
call.
"""

from __future__ import annotations

import json
import random
import threading
from typing import TYPE_CHECKING, Any

from quillmarsh._calls import _CURRENT as _CURRENT_CALL
from quillmarsh._toolcall import ToolCall
from quillmarsh._usage import report_usage

if TYPE_CHECKING:
    from collections.abc import Callable

    from quillmarsh.typing import HistoryTurn, ReasonerRequest

__all__ = ["openai_reasoner"]

# What the adapter sets in every request, so not an option a caller may pass.
_OURS = ("model", "messages", "tools")
# Statuses worth another try: the server was busy or failed, not the request.
_TRANSIENT_STATUS = frozenset({408, 409, 425, 429})
# The first pause before another try, and the longest any pause gets (a server's Retry-After
# included).
_FIRST_PAUSE = 0.5
_LONGEST_PAUSE = 20.0


class _Stopped(Exception):
    """The engine gave up on the call while it waited to try again."""


def _status_of(error: BaseException) -> int | None:
    status = getattr(error, "status_code", None)
    return status if isinstance(status, int) else None


def _is_transient(error: BaseException) -> bool:
    """Whether ``error`` is worth another try: a status the server may not give next time, or no
    answer at all (a time-out or a connection that failed, which the client reports as errors
    of its own)."""
    status = _status_of(error)
    if status is not None:
        return status in _TRANSIENT_STATUS or status >= 500
    names = {cls.__name__ for cls in type(error).__mro__}
    return bool(names & {"APITimeoutError", "APIConnectionError", "TimeoutError"})


def _retry_after(error: BaseException) -> float | None:
    """The pause a server asked for in a ``Retry-After`` header (seconds), if any."""
    response = getattr(error, "response", None)
    headers = getattr(response, "headers", None)
    if headers is None:
        return None
    try:
        value = headers.get("retry-after")
        return max(0.0, float(value)) if value is not None else None
    except (TypeError, ValueError):
        return None


def _usage_figures(usage: Any) -> tuple[int, int] | None:
    """Prompt and completion tokens of a ``usage`` (an object or a dict); cached prompt tokens
    are counted among the prompt's, as servers report them."""
    if usage is None:
        return None

    def read(name: str) -> int:
        value = usage.get(name) if isinstance(usage, dict) else getattr(usage, name, None)
        return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 0

    return read("prompt_tokens"), read("completion_tokens")


def _charge(usage: Any) -> None:
    figures = _usage_figures(usage)
    if figures is not None and (figures[0] or figures[1]):
        report_usage(tokens_in=figures[0], tokens_out=figures[1])


def _error_body(error: BaseException) -> Any:
    """The JSON body of the response a failure came with, whole (the client keeps only its
    ``error`` member), or None."""
    response = getattr(error, "response", None)
    try:
        return response.json() if response is not None else None
    except Exception:  # a body that is not JSON
        return None


def _error_text(error: BaseException, body: Any) -> str:
    """What the server said of a refused request: its error's message where the body has one."""
    if isinstance(body, dict):
        inner = body.get("error", body)
        said = inner.get("message") if isinstance(inner, dict) else None
        if isinstance(said, str):
            return said
    return str(getattr(error, "message", None) or error)


def _pause(seconds: float) -> None:
    """Waits ``seconds``, returning early (raising ``_Stopped``) once the engine gives up on the
    running call; outside a call, simply sleeps."""
    call = _CURRENT_CALL.get()
    if call is None:
        threading.Event().wait(seconds)
        return
    if call.stopped.wait(seconds):
        raise _Stopped


def _stopped() -> bool:
    call = _CURRENT_CALL.get()
    return call is not None and call._stop_requested()


def _call_id(turn: int, index: int) -> str:
    return f"call_{turn}_{index}"


def _turn_messages(turn: HistoryTurn) -> list[dict[str, Any]]:
    """An earlier turn as the model saw it: its own message, what its calls returned, and why
    the turn was turned down."""
    messages: list[dict[str, Any]] = []
    calls = turn["calls"]
    if calls:
        messages.append(
            {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": _call_id(turn["turn"], i),
                        "type": "function",
                        "function": {
                            "name": call["name"],
                            "arguments": json.dumps(call["arguments"], ensure_ascii=False),
                        },
                    }
                    for i, call in enumerate(calls)
                ],
            }
        )
        messages.extend(
            {"role": "tool", "tool_call_id": _call_id(turn["turn"], i), "content": call["result"]}
            for i, call in enumerate(calls)
        )
    elif turn["answer"] is not None:
        messages.append({"role": "assistant", "content": turn["answer"]})
    if turn["verdict"] and turn["verdict"] != "pass":
        reason = turn["reason"] or "no reason given"
        messages.append(
            {
                "role": "user",
                "content": f"That turn was not accepted ({turn['verdict']}): {reason}",
            }
        )
    return messages


def _messages(request: ReasonerRequest) -> list[dict[str, Any]]:
    messages: list[dict[str, Any]] = [{"role": "user", "content": "\n\n".join(request["input"])}]
    for turn in request["history"]:
        messages.extend(_turn_messages(turn))
    return messages


def _tools(request: ReasonerRequest) -> list[dict[str, Any]]:
    return [
        {
            "type": "function",
            "function": {
                "name": tool["name"],
                "description": tool["description"],
                "parameters": tool["input_schema"],
            },
        }
        for tool in request["tools"]
    ]


def _field(value: Any, name: str) -> Any:
    return value.get(name) if isinstance(value, dict) else getattr(value, name, None)


def _answer(completion: Any, model: str) -> str | list[ToolCall]:
    """The step's answer, or its calls, from a chat completion (an object or a dict)."""
    choices = _field(completion, "choices")
    if not choices:
        raise RuntimeError(f"model `{model}` answered with no choice")
    message = _field(choices[0], "message")
    tool_calls = _field(message, "tool_calls") or []
    if tool_calls:
        calls = []
        for made in tool_calls:
            function = _field(made, "function")
            name = _field(function, "name")
            raw = _field(function, "arguments") or "{}"
            try:
                arguments = json.loads(raw)
            except (TypeError, ValueError) as error:
                raise RuntimeError(
                    f"model `{model}` called `{name}` with arguments that are not JSON: {error}"
                ) from None
            if not isinstance(arguments, dict):
                raise RuntimeError(
                    f"model `{model}` called `{name}` with arguments that are a JSON "
                    f"{type(arguments).__name__}, not an object"
                )
            calls.append(ToolCall(name, arguments))
        return calls
    content = _field(message, "content")
    if not isinstance(content, str):
        raise RuntimeError(f"model `{model}` answered with neither text nor a tool call")
    return content


def openai_reasoner(
    client: Any, model: str, *, max_retries: int = 2, **request_options: Any
) -> Callable[[ReasonerRequest], str | list[ToolCall]]:
    """A reasoner for ``Dispatcher.add_reasoner`` that asks ``model`` through ``client`` (an
    ``openai.OpenAI``, or any object with its ``chat.completions.create``), passing
    ``request_options`` (``temperature``, ``max_tokens``, ``timeout``, ...) with every request.

    A failure that may pass (429, 5xx, a time-out, a dropped connection) is tried again, at most
    ``max_retries`` times, after pauses that double from half a second (or what the server's
    ``Retry-After`` asks, up to 20 s), and never once the engine has given up on the call; any
    other failure fails the step with the server's message. The client's own retrying is turned
    off, so that these are the only tries.
    """
    if not isinstance(model, str) or not model:
        raise TypeError("openai_reasoner: `model` must be a non-empty str")
    if not isinstance(max_retries, int) or isinstance(max_retries, bool) or max_retries < 0:
        raise ValueError(
            f"openai_reasoner: `max_retries` must be an int of 0 or more, not {max_retries!r}"
        )
    clashing = sorted(set(request_options) & set(_OURS))
    if clashing:
        raise TypeError(
            f"openai_reasoner: {', '.join(clashing)} cannot be passed as request options: the "
            "reasoner makes them from each turn's request"
        )
    create = getattr(getattr(getattr(client, "chat", None), "completions", None), "create", None)
    if not callable(create):
        raise TypeError(
            "openai_reasoner: `client` must be an OpenAI client (openai.OpenAI(...)), or an "
            f"object with `chat.completions.create`, not {type(client).__name__}"
        )
    with_options = getattr(client, "with_options", None)
    if callable(with_options):
        create = with_options(max_retries=0).chat.completions.create

    def reason(request: ReasonerRequest) -> str | list[ToolCall]:
        body: dict[str, Any] = {"model": model, "messages": _messages(request)}
        tools = _tools(request)
        if tools:
            body["tools"] = tools
        body.update(request_options)
        pause = _FIRST_PAUSE
        for attempt in range(max_retries + 1):
            try:
                completion = create(**body)
            except Exception as error:
                answered = _error_body(error)
                if isinstance(answered, dict):
                    _charge(answered.get("usage"))
                status = _status_of(error)
                said = _error_text(error, answered)
                where = f"{status} " if status is not None else ""
                if not _is_transient(error):
                    raise RuntimeError(
                        f"model `{model}` refused the request: {where}{said}"
                    ) from None
                if attempt == max_retries or _stopped():
                    tries = f"{attempt + 1} tr{'y' if attempt == 0 else 'ies'}"
                    raise RuntimeError(
                        f"model `{model}` did not answer after {tries}: {where}{said}"
                    ) from None
                asked = _retry_after(error)
                wait = min(_LONGEST_PAUSE, asked if asked is not None else pause)
                try:
                    _pause(wait * (0.75 + random.random() / 4) if asked is None else wait)
                except _Stopped:
                    raise RuntimeError(
                        f"model `{model}` was not asked again: the run gave up on the call"
                    ) from None
                pause *= 2
                continue
            _charge(_field(completion, "usage"))
            return _answer(completion, model)
        raise AssertionError("unreachable")  # pragma: no cover

    reason.__qualname__ = reason.__name__ = f"openai_reasoner[{model}]"
    return reason
