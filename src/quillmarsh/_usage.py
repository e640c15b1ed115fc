"""``report_usage`` and ``current_attempt``: what a call tells the engine, and what it is told.

The engine runs every call of the user's code that may ask a model (a tool, a served reasoner, a
router, a checker's judge) inside a meter: ``Dispatcher.begin`` and ``Dispatcher.ask`` in this
interpreter, the worker in a child one, the engine itself for routers and judges.
``report_usage`` adds to the meter of the call it is made in, which the engine reads once the
call has returned, prices and charges against the budgets. Once the call has returned its meter
is closed, and a report made to it then raises, whichever thread makes it.

A call made inside an ``agent``, ``loop_`` or ``repair`` also learns which try it serves:
``current_attempt()`` gives its number and the reasons the earlier tries were turned down.
"""

from __future__ import annotations

import contextvars
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:  # only for the type checker: a child interpreter imports this at every start
    from collections.abc import Callable, Sequence
    from typing import Any

__all__ = ["Attempt", "Meter", "current_attempt", "metered", "report_usage", "within"]


class Meter:
    """The model tokens one call reported, added up; closed once the call has returned."""

    __slots__ = ("_lock", "closed", "tokens_in", "tokens_out")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.tokens_in = 0
        self.tokens_out = 0
        self.closed = False

    def add(self, tokens_in: int, tokens_out: int) -> bool:
        """Adds a report; False when the meter is closed (nothing is added)."""
        with self._lock:
            if self.closed:
                return False
            self.tokens_in += tokens_in
            self.tokens_out += tokens_out
            return True

    def close(self) -> None:
        with self._lock:
            self.closed = True

    def __repr__(self) -> str:
        return f"Meter(tokens_in={self.tokens_in}, tokens_out={self.tokens_out})"


class Attempt:
    """Which try of an ``agent``, ``loop_`` or ``repair`` a call serves.

    ``number`` counts from 1; ``reasons`` holds why each earlier try was turned down (its
    checker's reason, or the error it failed with), oldest first.
    """

    __slots__ = ("number", "reasons")

    def __init__(self, number: int, reasons: Sequence[str] = ()) -> None:
        self.number = number
        self.reasons = tuple(reasons)

    def __repr__(self) -> str:
        return f"Attempt(number={self.number}, reasons={list(self.reasons)!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Attempt):
            return NotImplemented
        return (self.number, self.reasons) == (other.number, other.reasons)

    def __hash__(self) -> int:
        return hash((self.number, self.reasons))


_CURRENT: contextvars.ContextVar[Meter | None] = contextvars.ContextVar(
    "quillmarsh_usage_meter", default=None
)
_ATTEMPT: contextvars.ContextVar[Attempt | None] = contextvars.ContextVar(
    "quillmarsh_attempt", default=None
)
# A child interpreter's worker runs one call at a time, and every thread of that call counts,
# in whatever context it runs: the worker sets these for the call's length. Never set in the
# host, where calls run side by side.
_PROCESS_METER: Meter | None = None
_PROCESS_ATTEMPT: Attempt | None = None


def metered(
    meter: Meter,
    fn: Callable[..., Any],
    /,
    *args: Any,
    _attempt: Attempt | None = None,
    **kwargs: Any,
) -> Any:
    """``fn(*args, **kwargs)`` with ``report_usage`` adding to ``meter`` during the call (from its
    thread, and from any thread running in a copy of its context); the meter is closed when the
    call returns. ``_attempt`` is what ``current_attempt()`` gives meanwhile."""
    token = _CURRENT.set(meter)
    attempt = _ATTEMPT.set(_attempt)
    try:
        return fn(*args, **kwargs)
    finally:
        meter.close()
        _ATTEMPT.reset(attempt)
        _CURRENT.reset(token)


def _count(name: str, value: object) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"report_usage: `{name}` must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"report_usage: `{name}` must be 0 or more, not {value}")
    return value


def report_usage(*, tokens_in: int, tokens_out: int) -> None:
    """Tells the engine that the running call spent ``tokens_in`` input and ``tokens_out`` output
    tokens on a model; called several times during one call, the figures add up.

    It counts inside a tool's call (charged to its step, priced at the step's reasoner), a
    served reasoner's (the same), a router's (charged to the route, priced at its router) and a
    checker's judge (charged to the node judged), from the call's own thread or from a thread
    running in a copy of its context (``contextvars.copy_context()``, ``asyncio.to_thread``);
    in a child interpreter from any thread of the call. Raises ``RuntimeError`` outside such a
    call and after it has returned, ``TypeError`` for a figure that is not an ``int`` and
    ``ValueError`` for a negative one.
    """
    counted_in = _count("tokens_in", tokens_in)
    counted_out = _count("tokens_out", tokens_out)
    meter = _CURRENT.get() or _PROCESS_METER
    if meter is None:
        raise RuntimeError(
            "report_usage was called outside a tool's call: call it from inside a tool, a "
            "reasoner, a router or a judge while the engine runs it"
        )
    if not meter.add(counted_in, counted_out):
        raise RuntimeError(
            "report_usage was called after its call had returned, so the engine has already "
            "charged that call and nothing would count this: report a model's usage before the "
            "call returns (wait for the threads it started)"
        )


def current_attempt() -> Attempt | None:
    """Which try of an ``agent``, ``loop_`` or ``repair`` the running call serves: an ``Attempt``
    with ``number`` (from 1) and ``reasons`` (why each earlier try was turned down, oldest
    first); ``None`` outside such a node or outside a call the engine runs."""
    meter = _CURRENT.get()
    if meter is not None:
        return _ATTEMPT.get()
    return _PROCESS_ATTEMPT if _PROCESS_METER is not None else None


def within(attempt: Attempt | None, fn: Callable[..., Any], /, *args: Any) -> Any:
    """``fn(*args)`` with ``current_attempt()`` giving ``attempt`` there: how the engine starts a
    call inside an ``agent``, ``loop_`` or ``repair`` (a dispatcher's ``begin`` and ``ask`` hand
    it on to the call)."""
    token = _ATTEMPT.set(attempt)
    try:
        return fn(*args)
    finally:
        _ATTEMPT.reset(token)
