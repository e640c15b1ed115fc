"""A dispatcher: the tool and checker bodies that ``run_blocking(..., dispatcher=...)`` runs.

The engine asks a dispatcher three things, and any object that answers them will do
(``quillmarsh.typing.DispatcherLike`` describes it):

- ``tool(name)``: an object with ``fn`` (the function), ``templates`` (a mapping from a parameter
  name to a grant template such as ``"fs:read:{path}"``) and ``manifest`` (whose ``isolation``
  ``"process"`` runs the tool in a child interpreter; anything else runs it in this one);
- ``checker(name)``: ``None`` or an object whose ``inner`` is a ``Checker``;
- ``begin(name, kwargs)``: starts a host call and returns a *thread-safe* future (a
  ``concurrent.futures.Future`` or an object with the same ``add_done_callback``, ``result`` and
  ``cancel``). The engine waits on it from its own threads without holding the interpreter lock;
  an asyncio future is refused, since only its event loop may touch it.

``Dispatcher`` is such an object: host calls run on a thread pool of its own, except the calls of
a tool that has shown itself brief, which run in ``begin`` itself.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import inspect
import os
import time
from collections.abc import Callable, Mapping
from typing import Any, Self, TypeVar

from quillmarsh import _quillmarsh
from quillmarsh._quillmarsh import Checker, ToolManifest

F = TypeVar("F", bound=Callable[..., object])


@dataclasses.dataclass(frozen=True)
class Tool:
    """One tool body as the engine reads it."""

    fn: Callable[..., Any]
    manifest: ToolManifest
    templates: Mapping[str, str]


@dataclasses.dataclass(frozen=True)
class HeldChecker:
    """A checker as the engine reads it: the ``Checker`` under ``inner``."""

    inner: Checker


class Dispatcher:
    """Tool and checker bodies by name, and a thread pool that runs host calls.

    A host call is ``fn(**kwargs)`` on the pool; it has no deadline, so a tool that may block
    bounds itself (a timeout on its own waits). Handing a call to a pool thread and back costs
    tens of microseconds, more than a brief tool takes: once a tool's last eight calls each ran
    in under 50 µs, its calls run in ``begin`` itself, on the engine's thread, until one takes
    longer (then it must show itself brief for twice as many calls before it runs there again).
    Only a pool the dispatcher made does this; a given executor runs every call. A tool whose
    manifest's isolation is
    ``"process"`` runs in a child interpreter instead, found there by its module and qualified
    name, so it must be a module-level function of a module the child can import.
    """

    def __init__(
        self, executor: concurrent.futures.Executor | None = None, max_workers: int = 8
    ) -> None:
        self._executor = executor or concurrent.futures.ThreadPoolExecutor(
            max_workers, thread_name_prefix="quillmarsh-tool"
        )
        self._owns_executor = executor is None
        self._tools: dict[str, Tool] = {}
        self._checkers: dict[str, HeldChecker] = {}
        self._paces: dict[str, _Pace] = {}

    def add_tool(
        self, manifest: ToolManifest, fn: F, templates: Mapping[str, str] | None = None
    ) -> F:
        """Serves ``fn`` as the tool ``manifest.name``; returns ``fn``.

        ``templates`` maps the parameter that receives the step's input (``fn``'s first one) to
        the grant that input asks for: ``{"path": "fs:read:{path}"}``.

        Refuses, with ``TypeError``, a coroutine function for a tool that runs in this
        interpreter; with ``ValueError``, a template keyed by anything but that parameter, and a
        tool for a child interpreter that the child could not import.
        """
        templates = dict(templates or {})
        if manifest.isolation == "process":
            _check_importable(manifest.name, fn)
        elif _is_async(fn):
            raise TypeError(
                f"tool `{manifest.name}`: {_describe(fn)} is a coroutine function, and a tool in "
                "this interpreter runs on a thread of the dispatcher's pool, where its coroutine "
                "would never be awaited; serve a plain function that runs it there with "
                "`asyncio.run`"
            )
        _check_templates(manifest.name, _input_parameter(manifest.name, fn), fn, templates)
        self._tools[manifest.name] = Tool(fn, manifest, templates)
        self._paces.pop(manifest.name, None)
        return fn

    def tool_body(
        self, manifest: ToolManifest, templates: Mapping[str, str] | None = None
    ) -> Callable[[F], F]:
        """``add_tool`` as a decorator."""

        def register(fn: F) -> F:
            return self.add_tool(manifest, fn, templates)

        return register

    def add_checker(self, checker: Checker) -> None:
        """Serves a ``Checker`` under its name."""
        self._checkers[checker.name] = HeldChecker(checker)

    def tool(self, name: str) -> Tool:
        """The tool served as ``name``; ``LookupError`` naming the tools served otherwise."""
        found = self._tools.get(name)
        if found is None:
            served = ", ".join(f"`{n}`" for n in sorted(self._tools)) or "none"
            raise LookupError(
                f"this dispatcher serves no tool named `{name}` (tools added: {served})"
            )
        return found

    def checker(self, name: str) -> HeldChecker | None:
        """The checker served as ``name``, or ``None``: the engine's mock then judges."""
        return self._checkers.get(name)

    def begin(self, name: str, kwargs: dict[str, str]) -> concurrent.futures.Future[Any]:
        """Submits the tool ``name``'s ``fn(**kwargs)`` to the executor, or runs it here when
        the tool has shown itself brief; either way returns its future."""
        fn = self.tool(name).fn
        if not self._owns_executor:
            return self._executor.submit(fn, **kwargs)
        pace = self._paces.get(name)
        if pace is None:
            pace = self._paces[name] = _Pace()
        if pace.brief < pace.needed:
            return self._executor.submit(pace.timed, fn, kwargs)
        here: concurrent.futures.Future[Any] = concurrent.futures.Future()
        try:
            here.set_result(pace.timed(fn, kwargs))
        except BaseException as raised:  # as the pool's threads do
            here.set_exception(raised)
        return here

    def close(self) -> None:
        """Waits for running host calls and ends the pool (when the dispatcher made it)."""
        if self._owns_executor:
            self._executor.shutdown(wait=True)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# The clock a tool's calls are timed by (a test replaces it).
_clock = time.perf_counter


class _Pace:
    """How long a tool's calls take, which decides where the next one runs: ``brief`` counts the
    calls in a row that took under ``BRIEF`` seconds, and from ``needed`` on they run in
    ``begin``. A call that takes longer starts the count again and, if it ran in ``begin``,
    doubles ``needed`` (up to ``MOST``): a tool that is brief only at times, or a machine so
    loaded that brief calls are often held up, seldom runs a call there."""

    BRIEF = 50e-6
    MOST = 1024
    __slots__ = ("brief", "needed")

    def __init__(self) -> None:
        self.brief = 0
        self.needed = 8

    def timed(self, fn: Callable[..., Any], kwargs: dict[str, str]) -> Any:
        start = _clock()
        try:
            return fn(**kwargs)
        finally:
            if _clock() - start < self.BRIEF:
                self.brief += 1
            else:
                if self.brief >= self.needed:
                    self.needed = min(self.needed * 2, self.MOST)
                self.brief = 0


def _describe(fn: Callable[..., object]) -> str:
    return f"`{getattr(fn, '__qualname__', None) or type(fn).__qualname__}`"


def _is_async(fn: Callable[..., object]) -> bool:
    """Whether calling ``fn`` gives a coroutine or an async generator rather than a result."""
    for candidate in (fn, getattr(fn, "__call__", None)):  # noqa: B004 - a callable object
        if inspect.iscoroutinefunction(candidate) or inspect.isasyncgenfunction(candidate):
            return True
    return False


def _input_parameter(tool: str, fn: Callable[..., object]) -> str | None:
    """The parameter the engine passes the step's input to: the first one that is neither
    ``*args`` nor ``**kwargs``."""
    try:
        parameters = inspect.signature(fn).parameters
    except (TypeError, ValueError) as unreadable:
        raise ValueError(
            f"tool `{tool}`: the engine reads the signature of {_describe(fn)} to pass it the "
            f"step's input, and it cannot be read ({unreadable}): serve a function that wraps it"
        ) from unreadable
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    for name, parameter in parameters.items():
        if parameter.kind not in variadic:
            return name
    return None


def _check_templates(
    tool: str, expected: str | None, fn: Callable[..., object], templates: Mapping[str, str]
) -> None:
    """Refuses a template the engine would never fill: the step would then ask for nothing and
    its grant check would pass whatever the tool touches. ``expected`` is the parameter that
    receives the step's input."""
    stray = [key for key in templates if key != expected]
    if not stray:
        return
    keys = ", ".join(f"`{key}`" for key in stray)
    if expected is None:
        receives = f"{_describe(fn)} has no parameter to receive the step's input"
    else:
        receives = (
            f"the step's input goes to the first parameter of {_describe(fn)}, `{expected}`; "
            f"key the template by `{expected}`"
        )
    raise ValueError(
        f"tool `{tool}`: a grant template keyed by {keys} is never filled, so the step would "
        f"ask for no authority: {receives}"
    )


def _check_importable(tool: str, fn: Callable[..., object]) -> None:
    """Refuses a tool for a child interpreter that the child could not find: it imports the
    tool's module by name, in this process's working directory, and looks the tool up there by
    its qualified name."""
    module = getattr(fn, "__module__", None)
    qualname = getattr(fn, "__qualname__", None)
    prefix = f"tool `{tool}` runs in a child interpreter, which imports tools by module name"
    if not isinstance(module, str) or not isinstance(qualname, str):
        raise ValueError(f"{prefix}, and {_describe(fn)} has no module or qualified name")
    if module == "__main__":
        raise ValueError(
            f"{prefix}, and `{qualname}` is defined in `__main__` (the script being run), which "
            "the child cannot import: move it into a module of its own"
        )
    if any(part.startswith("<") for part in qualname.split(".")):
        raise ValueError(
            f"{prefix} and looks them up there by qualified name, and `{module}.{qualname}` "
            "cannot be looked up in its module: define it at the module's top level"
        )
    directory = os.getcwd()
    failure = _child_import_failure(directory, module, qualname)
    if failure is not None:
        raise ValueError(
            f"{prefix}, and a child started in {directory}, confined as the tool's own calls "
            f"are, could not import `{module}.{qualname}`: {failure}. Put the module in that "
            "directory, or install it in this environment (`pip install`, or `pip install -e` "
            "for a package whose sources live elsewhere: its top-level package is made "
            "readable to the child wherever it is)"
        )


# The tools a child was seen to import, by working directory. Only a tool found is remembered:
# one missing may yet be written.
_FOUND: dict[str, set[tuple[str, str]]] = {}


def _child_import_failure(directory: str, module: str, qualname: str) -> str | None:
    """None when a child interpreter, started in ``directory`` and confined as the engine
    confines a tool's calls (never less), imports the tool; else the text of what failed."""
    found = _FOUND.setdefault(directory, set())
    if (module, qualname) in found:
        return None
    failure = _quillmarsh._check_child_import(module, qualname)
    if failure is None:
        found.add((module, qualname))
    return failure
