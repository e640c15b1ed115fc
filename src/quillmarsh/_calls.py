"""``stop_requested`` and ``current_call``: how a long call learns that the run gave up on it.

The engine runs each host tool call (and each call of a served reasoner, and of a router or a
checker it asks for a decision) inside a ``Call``. When the engine abandons the call (a Ctrl-C, a cancelled ``run``, a
``race`` branch that lost, a node whose ``seconds`` ran out) it sets the call's ``stopped``
event; the call cannot be stopped from outside, so a long one looks at it and returns early.
"""

from __future__ import annotations

import contextvars
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

__all__ = ["Call", "current_call", "in_call", "stop_requested"]


# Guards the making of a call's `stopped` against a stop requested meanwhile. Taken only when a
# call first asks for its event and when the engine gives up on a call, both rare: most calls
# never ask, and never pay for an event.
_STOPPING = threading.Lock()


class Call:
    """One call the engine is running: ``name`` (the tool's, reasoner's, router's or checker's),
    ``stopped``, a ``threading.Event`` set once the engine no longer waits for the call, and
    ``key``, a text naming the call that is the same when the call runs again after its run was
    resumed (``quillmarsh.resume``): the run, the step and the call's place in it. A tool that acts
    outside (a payment, a message) hands it on as an idempotency key, so that the act is done
    once. ``None`` for a call of no step's tools (a router's, a checker's)."""

    __slots__ = ("_event", "_stop", "key", "name")

    def __init__(self, name: str, key: str | None = None) -> None:
        self.name = name
        self.key = key
        self._event: threading.Event | None = None
        self._stop = False  # under _STOPPING

    @property
    def stopped(self) -> threading.Event:
        """Set once the engine no longer waits for the call; made when first asked for (set
        already when the engine gave up before)."""
        event = self._event
        if event is None:
            with _STOPPING:
                event = self._event
                if event is None:
                    event = threading.Event()
                    if self._stop:
                        event.set()
                    self._event = event
        return event

    def _request_stop(self) -> None:
        """Sets ``stopped``, made yet or not: a call that asks for it later finds it set."""
        with _STOPPING:
            self._stop = True
            event = self._event
        if event is not None:
            event.set()

    def _stop_requested(self) -> bool:
        """Whether ``stopped`` is set, without making it."""
        event = self._event
        return event.is_set() if event is not None else self._stop

    def __repr__(self) -> str:
        return f"Call({self.name!r}, key={self.key!r}, stopped={self._stop_requested()})"


_CURRENT: contextvars.ContextVar[Call | None] = contextvars.ContextVar(
    "quillmarsh_call", default=None
)
# The key of the tool call the engine is starting on this thread (set around its `begin`).
_KEY: contextvars.ContextVar[str | None] = contextvars.ContextVar(
    "quillmarsh_call_key", default=None
)


def in_call(call: Call, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
    """``fn(*args, **kwargs)`` with ``current_call()`` giving ``call`` during it."""
    token = _CURRENT.set(call)
    try:
        return fn(*args, **kwargs)
    finally:
        _CURRENT.reset(token)


def current_call() -> Call:
    """The call the engine is running on this thread (or in this context).

    Raises ``RuntimeError`` outside a call: a tool's, router's or checker's while the engine
    runs it. A thread the call starts sees it when it runs in a copy of the call's context
    (``contextvars.copy_context().run``)."""
    call = _CURRENT.get()
    if call is None:
        raise RuntimeError(
            "current_call() was called outside a call the engine runs: call it from inside a "
            "tool, router or checker while the engine runs it"
        )
    return call


def stop_requested() -> bool:
    """Whether the engine gave up on the running call (Ctrl-C, a cancelled run, a lost race
    branch, a ``seconds`` budget run out): the call should return soon, whatever it returns is
    dropped. False outside a call."""
    call = _CURRENT.get()
    return call is not None and call._stop_requested()
