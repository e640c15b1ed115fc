"""``report_usage``: what a tool tells the engine it spent on a model during its call.

The engine runs a tool inside a meter (``Dispatcher.begin`` in this interpreter, the worker in a
child one); ``report_usage`` adds to the meter of the call it is made in, which the engine reads
once the call has returned, prices at the step's reasoner and charges against the budgets.
"""

from __future__ import annotations

import contextvars

TYPE_CHECKING = False
if TYPE_CHECKING:  # only for the type checker: a child interpreter imports this at every start
    from collections.abc import Callable
    from typing import Any

__all__ = ["Meter", "metered", "report_usage"]


class Meter:
    """The model tokens one tool call reported, added up."""

    __slots__ = ("tokens_in", "tokens_out")

    def __init__(self) -> None:
        self.tokens_in = 0
        self.tokens_out = 0

    def __repr__(self) -> str:
        return f"Meter(tokens_in={self.tokens_in}, tokens_out={self.tokens_out})"


_CURRENT: contextvars.ContextVar[Meter | None] = contextvars.ContextVar(
    "quillmarsh_usage_meter", default=None
)


def metered(meter: Meter, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any:
    """``fn(*args, **kwargs)`` with ``report_usage`` adding to ``meter`` during the call."""
    token = _CURRENT.set(meter)
    try:
        return fn(*args, **kwargs)
    finally:
        _CURRENT.reset(token)


def _count(name: str, value: object) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"report_usage: `{name}` must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"report_usage: `{name}` must be 0 or more, not {value}")
    return value


def report_usage(*, tokens_in: int, tokens_out: int) -> None:
    """Tells the engine that the running tool spent ``tokens_in`` input and ``tokens_out`` output
    tokens on a model; called several times during one call, the figures add up.

    The step's spend counts them, priced at the step's reasoner, and its budgets are charged
    with them. Raises ``RuntimeError`` outside a tool's call, ``TypeError`` for a figure that is
    not an ``int`` and ``ValueError`` for a negative one.
    """
    counted_in = _count("tokens_in", tokens_in)
    counted_out = _count("tokens_out", tokens_out)
    meter = _CURRENT.get()
    if meter is None:
        raise RuntimeError(
            "report_usage was called outside a tool's call: call it from inside a tool while the "
            "engine runs it (through a dispatcher's `begin`, or in a child interpreter)"
        )
    meter.tokens_in += counted_in
    meter.tokens_out += counted_out
