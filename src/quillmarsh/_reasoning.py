"""What the engine hands a served reasoner: each tool of its request described as the common model
APIs take it for function calling (the engine makes the rest of the request, and copies these
descriptions into each); and the metered call of a router or a judge."""

from __future__ import annotations

import inspect
import json
import threading
from typing import TYPE_CHECKING, Any

from quillmarsh._usage import Attempt, Meter, metered

if TYPE_CHECKING:
    from collections.abc import Callable

    from quillmarsh.typing import ToolSpec

__all__ = ["call_metered", "tool_spec"]

# The schema a manifest keeps when none was declared.
_DEFAULT_SCHEMA = '{"properties":{},"type":"object"}'

# Each tool's name, description and schema (as JSON text, read afresh for each request), by the
# objects it was made from (held, so their ids stay theirs).
_SPECS: dict[tuple[int, int], tuple[object, object, str, str, str]] = {}
_SPECS_LOCK = threading.Lock()


def _is_list_of_str(annotation: object) -> bool:
    if isinstance(annotation, str):
        return annotation.replace(" ", "") in ("list[str]", "List[str]", "typing.List[str]")
    return getattr(annotation, "__origin__", None) is list and getattr(
        annotation, "__args__", None
    ) == (str,)


# The JSON Schema types of the plain annotations a parameter may have, by the type and by its
# name (as a postponed annotation spells it).
_SCHEMA_TYPES: dict[object, str] = {
    int: "integer",
    float: "number",
    bool: "boolean",
    dict: "object",
    list: "array",
    "int": "integer",
    "float": "number",
    "bool": "boolean",
    "dict": "object",
    "list": "array",
}


def _property(annotation: object) -> dict[str, Any]:
    """The schema of one parameter: an array of strings for ``list[str]``, the JSON type of an
    ``int``, ``float``, ``bool``, ``dict`` or ``list`` (parameterised or not), else a string."""
    if _is_list_of_str(annotation):
        return {"type": "array", "items": {"type": "string"}}
    origin = getattr(annotation, "__origin__", None)
    if origin is not None:
        annotation = origin
    elif isinstance(annotation, str):
        annotation = annotation.split("[", 1)[0].strip()
    try:
        found = _SCHEMA_TYPES.get(annotation)
    except TypeError:  # an annotation that cannot be hashed
        found = None
    return {"type": found or "string"}


def _derived_schema(fn: Callable[..., object]) -> dict[str, Any]:
    """A JSON Schema for ``fn``'s parameters: an array of strings where one is annotated
    ``list[str]``, an integer, number, boolean, object or array where it is annotated ``int``,
    ``float``, ``bool``, ``dict`` or ``list``, else a string; those without a default
    required."""
    properties: dict[str, Any] = {}
    required: list[str] = []
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    for name, parameter in inspect.signature(fn).parameters.items():
        if parameter.kind in variadic:
            continue
        properties[name] = _property(parameter.annotation)
        if parameter.default is inspect.Parameter.empty:
            required.append(name)
    schema: dict[str, Any] = {"type": "object", "properties": properties}
    if required:
        schema["required"] = required
    return schema


def tool_spec(name: str, tool: Any) -> ToolSpec:
    """``{"name", "description", "input_schema"}`` of the tool ``name`` (what a dispatcher's
    ``tool(name)`` returned), a new dict each time: the manifest's schema, or, where it keeps the
    default, one derived from the function's signature."""
    fn, manifest = tool.fn, tool.manifest
    key = (id(fn), id(manifest))
    found = _SPECS.get(key)
    if found is None or found[0] is not fn or found[1] is not manifest or found[2] != name:
        declared = getattr(manifest, "input_schema", None)
        if isinstance(declared, str) and declared != _DEFAULT_SCHEMA:
            schema = declared
        else:
            schema = json.dumps(_derived_schema(fn))
        description = str(getattr(manifest, "description", "") or "")
        found = (fn, manifest, name, description, schema)
        with _SPECS_LOCK:
            _SPECS[key] = found
    return {"name": name, "description": found[3], "input_schema": json.loads(found[4])}


def call_metered(
    fn: Callable[[Any], object], argument: object, attempt: Attempt | None
) -> tuple[object, int, int]:
    """``fn(argument)`` with ``report_usage`` counting (and ``current_attempt()`` giving
    ``attempt``) during the call: its result, then the tokens in and out it reported."""
    meter = Meter()
    value = metered(meter, fn, argument, _attempt=attempt)
    return value, meter.tokens_in, meter.tokens_out
