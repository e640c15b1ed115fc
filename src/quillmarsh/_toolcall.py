"""``ToolCall``: one call a served reasoner proposes."""

from __future__ import annotations

from collections.abc import Mapping

__all__ = ["ToolCall"]


class ToolCall:
    """One tool call a reasoner proposes: the tool's ``name`` and its ``arguments``.

    ``arguments`` maps the tool function's parameter names to texts (a ``str``, or a ``list`` of
    them for a parameter annotated ``list[str]``). The engine fills the tool's grant templates
    with them and checks the atoms they ask for against the step's grants before any call of
    the proposal runs.
    """

    __slots__ = ("arguments", "name")

    def __init__(self, name: str, arguments: Mapping[str, str | list[str]] | None = None) -> None:
        if not isinstance(name, str):
            raise TypeError(f"ToolCall: `name` must be a str, not {type(name).__name__}")
        given = dict(arguments or {})
        for key, value in given.items():
            if not isinstance(key, str):
                raise TypeError(f"ToolCall `{name}`: argument names must be str, not {key!r}")
            if not (
                isinstance(value, str)
                or (isinstance(value, list) and all(isinstance(v, str) for v in value))
            ):
                raise TypeError(
                    f"ToolCall `{name}`: argument `{key}` must be a str or a list of str, not "
                    f"{type(value).__name__}"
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
