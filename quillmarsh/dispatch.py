"""A dispatcher: the tool and checker bodies that ``run_blocking(..., dispatcher=...)`` runs.

The engine asks a dispatcher three things, and any object that answers them will do:

- ``tool(name)``: an object with ``fn`` (the function), ``templates`` (a mapping from a parameter
  name to a grant template such as ``"fs:read:{path}"``) and ``manifest`` (whose ``isolation``
  ``"process"`` runs the tool in a child interpreter; anything else runs it in this one);
- ``checker(name)``: ``None`` or an object whose ``inner`` is a ``Checker``;
- ``begin(name, kwargs)``: starts a host call and returns a *thread-safe* future (a
  ``concurrent.futures.Future`` or an object with the same ``add_done_callback``, ``result`` and
  ``cancel``). The engine waits on it from its own threads without holding the interpreter lock;
  an asyncio future is refused, since only its event loop may touch it.

``Dispatcher`` is such an object: host calls run on a thread pool of its own.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
from collections.abc import Callable, Mapping
from typing import Any, Self


@dataclasses.dataclass(frozen=True)
class Tool:
    """One tool body as the engine reads it."""

    fn: Callable[..., Any]
    manifest: Any
    templates: Mapping[str, str]


@dataclasses.dataclass(frozen=True)
class HeldChecker:
    """A checker as the engine reads it: the ``Checker`` under ``inner``."""

    inner: Any


class Dispatcher:
    """Tool and checker bodies by name, and a thread pool that runs host calls.

    A host call is ``fn(**kwargs)`` on the pool; it has no deadline, so a tool that may block
    bounds itself (a timeout on its own waits). A tool whose manifest's isolation is
    ``"process"`` runs in a child interpreter instead, found there by its module and qualified
    name, so it must be a module-level function of an importable module.
    """

    def __init__(self, executor: concurrent.futures.Executor | None = None, max_workers: int = 8):
        self._executor = executor or concurrent.futures.ThreadPoolExecutor(
            max_workers, thread_name_prefix="quillmarsh-tool"
        )
        self._owns_executor = executor is None
        self._tools: dict[str, Tool] = {}
        self._checkers: dict[str, HeldChecker] = {}

    def add_tool(
        self, manifest, fn: Callable[..., Any], templates: Mapping[str, str] | None = None
    ):
        """Serves ``fn`` as the tool ``manifest.name``; returns ``fn``.

        ``templates`` maps the parameter that receives the step's input to the grant that input
        asks for: ``{"path": "fs:read:{path}"}``.
        """
        self._tools[manifest.name] = Tool(fn, manifest, dict(templates or {}))
        return fn

    def tool_body(self, manifest, templates: Mapping[str, str] | None = None):
        """``add_tool`` as a decorator."""

        def register(fn):
            return self.add_tool(manifest, fn, templates)

        return register

    def add_checker(self, checker) -> None:
        """Serves a ``Checker`` under its name."""
        self._checkers[checker.name] = HeldChecker(checker)

    def tool(self, name: str) -> Tool | None:
        return self._tools.get(name)

    def checker(self, name: str) -> HeldChecker | None:
        return self._checkers.get(name)

    def begin(self, name: str, kwargs: dict[str, str]) -> concurrent.futures.Future:
        return self._executor.submit(self._tools[name].fn, **kwargs)

    def close(self) -> None:
        """Waits for running host calls and ends the pool (when the dispatcher made it)."""
        if self._owns_executor:
            self._executor.shutdown(wait=True)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
