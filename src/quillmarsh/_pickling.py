"""How the engine's value types cross pickle, copy and the serializers built on them.

Each type's ``__reduce__`` asks ``reduce`` here. A ``Flow`` travels as its ``.qm`` bytes, a
manifest as the arguments that declare it again, a ``Registry`` as its declarations, a ``Plan``
as its flow and registry (compiled again where it is loaded, which gives the same plan), and a
``Checker`` as its arguments with its judge by reference: pickle names a module-level judge by
its module and name, so the loading process must be able to import it.
"""

from __future__ import annotations

import pickle
from collections.abc import Callable, Sequence
from typing import Any

from quillmarsh import _quillmarsh as _qm

Reduced = tuple[Callable[..., object], tuple[object, ...]]


def tool_manifest(
    name: str, version: str, grants: list[str], options: dict[str, Any]
) -> _qm.ToolManifest:
    """A ``ToolManifest`` declared again."""
    return _qm.ToolManifest(name, version, grants, **options)


Reasoner = tuple[str, str, str | None, str | None, tuple[int, int, int] | None, int | None]


def registry(
    tools: list[_qm.ToolManifest],
    reasoners: list[Reasoner],
    checkers: list[_qm.CheckerManifest],
    dispatcher: object = None,
    policies: Sequence[tuple[str, str, dict[str, str]]] = (),
    flows: Sequence[tuple[_qm.Flow, str]] = (),
) -> _qm.Registry:
    """A ``Registry`` holding the given declarations (and dispatcher)."""
    made = _qm.Registry()
    for tool in tools:
        made.add_tool(tool)
    for name, version, price_in, price_out, as_of, max_output in reasoners:
        made.add_reasoner(
            name,
            version,
            usd_per_million_in=price_in,
            usd_per_million_out=price_out,
            as_of=as_of,
            max_output=max_output,
        )
    for checker in checkers:
        made.add_checker(checker)
    for name, version, approvers in policies:
        made.add_policy(name, version, approvers=approvers)
    for flow, version in flows:
        made.add_flow(flow, version)
    if dispatcher is not None:
        made.dispatcher = dispatcher
    return made


def plan(flow: _qm.Flow, compiled_against: _qm.Registry) -> _qm.Plan:
    """The plan of ``flow`` against ``compiled_against``: compiled again."""
    return flow.plan(compiled_against)


def _by_reference(judge: object) -> bool:
    qualname = getattr(judge, "__qualname__", None)
    return not (isinstance(qualname, str) and ("<lambda>" in qualname or "<locals>" in qualname))


def reduce(value: object) -> Reduced:
    """What pickle and copy rebuild ``value`` from."""
    if isinstance(value, _qm.Flow):
        return type(value).from_bytes, (value.to_bytes(),)
    if isinstance(value, _qm.ToolManifest):
        options = {
            "pure": value.pure,
            "journalled": value.journalled,
            "isolation": value.isolation,
            "description": value.description,
            "input_schema": value.input_schema,
            "gil_bound": value.gil_bound,
        }
        return tool_manifest, (value.name, value.version, value.grants, options)
    if isinstance(value, _qm.CheckerManifest):
        return type(value), (value.name, value.version)
    if isinstance(value, _qm.Registry):
        tools, reasoners, checkers, policies, flows = value._entries()
        return registry, (tools, reasoners, checkers, value.dispatcher, policies, flows)
    if isinstance(value, _qm.Plan):
        return plan, value._sources()
    if isinstance(value, _qm.Checker):
        if not _by_reference(value.judge):
            raise pickle.PicklingError(
                f"cannot pickle Checker `{value.name}`: its judge {value.judge!r} is defined "
                "inside a function or as a lambda, and a judge travels by reference (its module "
                "and name); define it at the top level of a module the other process imports, "
                "or build the checker in that process"
            )
        return type(value), (value.name, value.version, value.judge, value.grants)
    raise TypeError(f"cannot pickle {type(value).__name__!r} object")
