"""``ToolCall``: one call a served reasoner proposes."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

__all__ = ["ToolCall"]

# How deep an argument's lists and objects may nest.
_MAX_DEPTH = 64
_INT64 = range(-(2**63), 2**63)


def _json_problem(value: object, depth: int = 0) -> str | None:
    """Why ``value`` is not a JSON value a call may carry, or None when it is one."""
    if value is None or isinstance(value, (str, bool)):
        return None
    if isinstance(value, int):
        return None if value in _INT64 else "an int beyond 64 bits"
    if isinstance(value, float):
        return None if math.isfinite(value) else f"the float {value!r}"
    if depth >= _MAX_DEPTH:
        return f"nested more than {_MAX_DEPTH} deep"
    if isinstance(value, (list, tuple)):
        for item in value:
            if (problem := _json_problem(item, depth + 1)) is not None:
                return problem
        return None
    if isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                return f"a dict with the key {key!r}, which is not a str"
            if (problem := _json_problem(item, depth + 1)) is not None:
                return problem
        return None
    return f"a {type(value).__name__}"


class ToolCall:
    """One tool call a reasoner proposes: the tool's ``name`` and its ``arguments``.

    ``arguments`` maps the tool function's parameter names to JSON values: a ``str``, a ``list``
    of them for a parameter annotated ``list[str]``, or any other value a model's function call
    may carry (an ``int`` of 64 bits, a finite ``float``, a ``bool``, ``None``, a ``list`` or a
    ``dict`` of ``str`` keys of those). The engine fills the tool's grant templates with them
    (an argument a template is filled from must be a text or a list of texts, else the proposal
    is refused) and checks the atoms they ask for against the step's grants before any call of
    the proposal runs.
    """

    __slots__ = ("arguments", "name")

    def __init__(self, name: str, arguments: Mapping[str, Any] | None = None) -> None:
        if not isinstance(name, str):
            raise TypeError(f"ToolCall: `name` must be a str, not {type(name).__name__}")
        given = dict(arguments or {})
        for key, value in given.items():
            if not isinstance(key, str):
                raise TypeError(f"ToolCall `{name}`: argument names must be str, not {key!r}")
            if (problem := _json_problem(value)) is not None:
                raise TypeError(
                    f"ToolCall `{name}`: argument `{key}` must be a JSON value (a str, an int, a "
                    f"float, a bool, None, or a list or a dict of str keys of those), not {problem}"
                )
        self.name = name
        self.arguments = given

    def __repr__(self) -> str:
        return f"ToolCall({self.name!r}, {self.arguments!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, ToolCall):
            return NotImplemented
        return (self.name, self.arguments) == (other.name, other.arguments)

    __hash__ = None  # type: ignore[assignment]
