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
  an asyncio future is refused, since only its event loop may touch it. A future whose ``usage``
  has ``tokens_in`` and ``tokens_out`` tells the engine what the tool spent on a model;
- ``router(name)`` (optional): ``None`` or a function from a route's input text to a label;
  with ``route(name, text)`` (optional) the engine starts it as ``begin`` starts a tool, else it
  calls it on its own thread; likewise ``judge(name, item)`` (optional) starts a checker's judge;
- ``reasoner(name)`` (optional): ``None`` or a function that proposes a step's tool calls (a
  served reasoner); with ``ask(name, request)`` (optional) the engine starts it as ``begin``
  starts a tool, else it calls it on its own thread.
- ``approve(policy, request)`` (optional): starts the approver of a ``gate``'s policy and
  returns its future, or ``None`` when nobody here answers for it; without it every gate is
  denied.

The checkers a dispatcher serves judge steps and decide the combinators that name them (a
``repair``'s verifier, a ``loop_``'s condition, an ``agent``'s stop, a ``race``'s accept); its
routers choose a ``route``'s arm. Whatever it does not serve, the engine's mock decides, and a
run says so once, with a ``RuntimeWarning``.

``Dispatcher`` is such an object: every host call runs on a thread pool (its own, or an executor
it is given), never on the engine's thread that calls ``begin``.

A dispatcher may also say, as ``forward_output`` (a bool, or None to leave it to the environment),
whether what its tools in child interpreters write is shown on ``sys.stderr``. Without it the
engine shows it unless the environment variable ``QUILLMARSH_TOOL_OUTPUT`` is ``off``.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import warnings
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, NoReturn, Self, TypeVar

from quillmarsh._calls import Call, in_call
from quillmarsh._quillmarsh import Checker, ToolManifest
from quillmarsh import _calls, _usage
from quillmarsh._approval import Approval, ApprovalRequest
from quillmarsh._usage import Meter, metered

# The pool, the checks of a tool and the decisions it serves live in modules of their own; their
# names used here (and the pool's state, which its tests read) are found here as before.
from quillmarsh._decisions import _Decisions
from quillmarsh._pool import (
    _INTERRUPTED_WAIT,
    _NESTED_ON_GIVEN_EXECUTOR,
    _CallFuture,
    _given_call,
    _here,
    _NestedRun,
    _PoolState,  # noqa: F401
    _WarmPool,
)
from quillmarsh._tool_checks import (
    _check_importable,
    _check_templates,
    _checked_secrets,
    _describe,
    _is_async,
    _lead_with_reason,  # noqa: F401
    _named_parameters,
    _no_such_secret,
    _serve,
    _warn_of_unrequested_fs,
)

if TYPE_CHECKING:
    from quillmarsh.typing import ReasonerRequest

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


class Dispatcher(_Decisions):
    """Tool and checker bodies by name, and a thread pool that runs host calls.

    A host call is ``fn(**kwargs)`` on the pool, however brief the tool has been so far: the
    engine's thread that calls ``begin`` also carries other branches of the run, which a call
    run there would hold up for as long as it took, and a call that waits on one of them would
    wait for ever. A host call has no deadline, so a tool that may block bounds itself (a
    timeout on its own waits); the branches of a ``par`` run at once up to the pool's size. A
    tool whose manifest's isolation is ``"process"`` runs in a child interpreter instead, found
    there by its module and qualified name, so it must be a module-level function of a module
    the child can import.

    Pooled child interpreters are kept by the dispatcher between its runs, stopped while idle,
    and reused by a later run for the same tool as long as the code a child would run is the
    same (the working directory's modules, the import roots, the interpreter and its
    environment); a run whose code changed starts fresh ones. ``close()`` ends them, as does
    the interpreter's exit.

    What such a tool writes (``print``, ``sys.stderr``, ``logging``, its traceback when it
    raises) is shown on this interpreter's ``sys.stderr`` as it is written, each line marked with
    the tool's name (``[read_notes] ...``), at most 1,000 lines a call. ``forward_output=False``
    turns that off for this dispatcher's runs, ``True`` on whatever the environment says; the
    default, None, leaves it to ``QUILLMARSH_TOOL_OUTPUT`` (``off`` turns it off).

    ``secrets`` maps a secret's name to its value, or to a function of no arguments that returns
    it when a call needs it: the only place the engine takes a secret from. A call of a tool in a
    child interpreter whose step holds ``secret:read:NAME`` (from the tool's manifest) receives
    that one secret as the variable ``QUILLMARSH_SECRET_NAME`` for the call alone. Every text
    the engine writes (outputs, failure texts, reports, stores, forwarded lines, log records)
    shows a served value as ``***``: a str value from here on, a function's value from when it
    is first served. A value shorter than 4 bytes is refused (``ValueError`` naming the secret).

    The evidence of this dispatcher's runs is signed with ``signing_key``: the path of a key
    file (``python -m quillmarsh keygen PATH`` writes one; a file anyone but its owner may read
    is refused) or a 32-byte seed. Without one, the file ``QUILLMARSH_SIGNING_KEY`` names;
    without that, each run signs with a key of its own from the operating system's random
    source. The report's ``signer`` is the public key in hex.
    """

    def __init__(
        self,
        executor: concurrent.futures.Executor | None = None,
        max_workers: int = 8,
        *,
        forward_output: bool | None = None,
        secrets: Mapping[str, str | Callable[[], str]] | None = None,
        signing_key: str | os.PathLike[str] | bytes | None = None,
    ) -> None:
        from quillmarsh import _keys

        self._signing_seed = None if signing_key is None else _keys.seed_of(signing_key)
        self.forward_output = forward_output
        self._secrets = _checked_secrets(secrets)
        self._executor = executor or _WarmPool(max_workers)
        self._owns_executor = executor is None
        self._tools: dict[str, Tool] = {}
        self._checkers: dict[str, HeldChecker] = {}
        self._routers: dict[str, Callable[[str], str]] = {}
        self._reasoners: dict[str, Callable[[ReasonerRequest], object]] = {}
        self._approvers: dict[str, Callable[[ApprovalRequest], Approval]] = {}

    def add_tool(
        self, manifest: ToolManifest, fn: F, templates: Mapping[str, str] | None = None
    ) -> F:
        """Serves ``fn`` as the tool ``manifest.name``; returns ``fn``.

        ``templates`` maps a parameter of ``fn`` to the grant its argument asks for:
        ``{"path": "fs:read:{path}"}``. A step's own call passes the step's input to the first
        parameter; a reasoner's call names its arguments, and must give each template's argument
        as a text (or a list of texts).

        Refuses, with ``TypeError``, a coroutine function for a tool that runs in this
        interpreter; with ``ValueError``, a template keyed by anything but a parameter of ``fn``
        (other than ``*args`` and ``**kwargs``), and a
        tool for a child interpreter that the child could not import. Warns (``UserWarning``)
        of a tool for a child interpreter whose manifest declares ``fs:`` grants that no template
        asks for: its steps would hold no directory, and the tool's file accesses would fail.
        Warns too of a tool for a child interpreter granted ``net:`` atoms this machine cannot
        serve (no egress proxy can hold its children here) or ``secret:read`` atoms naming a
        secret this dispatcher does not serve: a run that names the tool is refused as it
        starts.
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
        _check_templates(manifest.name, _named_parameters(manifest.name, fn), fn, templates)
        _warn_of_unrequested_fs(manifest, templates)
        _warn_of_unservable_egress(manifest, templates, self._secrets)
        self._tools[manifest.name] = Tool(fn, manifest, templates)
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

    def begin(self, name: str, kwargs: dict[str, Any]) -> concurrent.futures.Future[Any]:
        """Submits the tool ``name``'s ``fn(**kwargs)`` to the executor and returns its future,
        whose ``usage`` adds up what the call reports with ``quillmarsh.report_usage``.

        The call runs as ``quillmarsh.current_call()``; cancelling the future (as the engine
        does when it abandons the call) sets that call's ``stopped``, which the tool sees as
        ``quillmarsh.stop_requested()``.

        On the dispatcher's own pool the engine hands a run's call to an idle thread itself,
        which runs it just so (``_PoolState.run_queued``); replacing ``begin`` (in a subclass or
        on the instance) has the engine ask it for every call."""
        return self._start(name, self.tool(name).fn, (), kwargs)

    def _start(
        self, name: str, fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]
    ) -> concurrent.futures.Future[Any]:
        """``fn(*args, **kwargs)`` on the executor as the engine's call ``name``, metered, in the
        attempt the engine started it in; its future, whose ``usage`` is the meter."""
        meter = Meter()
        attempt = _usage._ATTEMPT.get()
        call = Call(name, _calls._KEY.get())
        future: concurrent.futures.Future[Any]
        if isinstance(self._executor, _WarmPool):
            future = self._executor.submit_call(
                call, in_call, call, metered, meter, fn, *args, _attempt=attempt, **kwargs
            )
        else:
            followed = _CallFuture(call)
            inner = self._executor.submit(
                in_call, call, _given_call, self, meter, fn, kwargs, attempt, args
            )
            followed.follow(inner)
            future = followed
        future.usage = meter  # type: ignore[attr-defined]
        return future

    def _unserved_secret(self, name: str) -> str | None:
        """Why no secret is served as ``name`` (the way out last), or None when one is; asked
        as a run starts, without asking a function for its value."""
        return None if name in self._secrets else _no_such_secret(self._secrets, name)

    def _secret_value(self, name: str) -> str:
        """The value served as the secret ``name``; ``LookupError`` naming it when none is."""
        source = self._secrets.get(name)
        if source is None:
            raise LookupError(
                f"the step holds `secret:read:{name}`, and {_no_such_secret(self._secrets, name)}"
            )
        value = source() if callable(source) else source
        if not isinstance(value, str) or not value:
            raise TypeError(
                f"the secret `{name}` must be a non-empty str (or a function returning one), "
                f"not {type(value).__name__}"
            )
        _serve(name, value)
        return value

    def _entering_run(self) -> _NestedRun | None:
        """Asked by the engine as a run on this dispatcher starts: None, unless the run starts
        from a host call running on this dispatcher's own threads (a tool running a sub-flow).
        Such a run's thread waits for the run while its host calls need threads of the same
        pool: the pool lends one more for as long as the run lasts (see ``_NestedRun``), so
        nested runs never starve it. On an executor the dispatcher was given, which cannot
        grow, such a run is refused at once."""
        call = getattr(_here, "call", None)
        state = getattr(self._executor, "_state", None)
        if call is not None and state is not None and _here.state is state:
            return _NestedRun(state, call.stopped)
        if getattr(_here, "dispatcher", None) is self:
            raise RuntimeError(_NESTED_ON_GIVEN_EXECUTOR)
        return None

    def _host_threads(self) -> object | None:
        """Asked by the engine as a run starts: the idle stack of this dispatcher's own pool,
        when the run may hand host calls to its threads itself, running them as ``begin``
        would; None when the calls go through ``begin`` (an executor given, or ``begin``,
        ``_start`` or ``tool`` replaced)."""
        cls = type(self)
        replaced = (
            cls.begin is not Dispatcher.begin
            or cls._start is not Dispatcher._start
            or "begin" in self.__dict__
            or "_start" in self.__dict__
        )
        if replaced or not isinstance(self._executor, _WarmPool):
            return None
        return self._executor._state.idle

    def _reasoner_threads(self) -> object | None:
        """Asked by the engine as a run starts: the idle stack its reasoners' calls may be
        handed to, run as ``ask`` would run them; None when they go through ``ask`` (as
        ``_host_threads``, and also when ``ask`` or ``reasoner`` is replaced)."""
        cls = type(self)
        replaced = (
            cls.ask is not Dispatcher.ask
            or cls.reasoner is not Dispatcher.reasoner
            or "ask" in self.__dict__
            or "reasoner" in self.__dict__
        )
        return None if replaced else self._host_threads()

    def close(self, *, interrupted: bool = False) -> None:
        """Waits for running host calls and ends the pool (when the dispatcher made it), and
        ends the child interpreters the dispatcher keeps between its runs.

        ``interrupted`` (as leaving a ``with`` block on ``KeyboardInterrupt`` sets it): every
        running call is told to stop, and waited for a second at most; the calls still running
        then are left to end on their own threads, which the interpreter does not wait for,
        and a ``RuntimeWarning`` says so once."""
        kept = self.__dict__.pop("_interpreters", None)
        if kept is not None:
            from quillmarsh import _quillmarsh

            _quillmarsh._end_interpreters(kept)
        if not self._owns_executor:
            return
        executor = self._executor
        if not interrupted or not isinstance(executor, _WarmPool):
            executor.shutdown(wait=True)
            return
        left = executor.abandon(_INTERRUPTED_WAIT)
        if left:
            names = ", ".join(f"`{name}`" for name in left)
            warnings.warn(
                f"{len(left)} host call(s) ({names}) still ran {_INTERRUPTED_WAIT:g}s after "
                "the interrupt and were left to end on their own threads; a tool that runs "
                "long looks at `quillmarsh.stop_requested()` and returns when it is true",
                RuntimeWarning,
                stacklevel=2,
            )

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, *exc: object) -> None:
        self.close(interrupted=kind is not None and issubclass(kind, KeyboardInterrupt))

    def __reduce__(self) -> NoReturn:
        raise TypeError(
            "cannot pickle a Dispatcher: it holds this process's threads, tool functions and "
            "child interpreters, which do not travel; build one Dispatcher (and its Registry) "
            "in each worker process, once, as the worker starts (a ProcessPoolExecutor "
            "initializer, a Ray actor's __init__, Celery's worker_process_init), and send "
            "flows and inputs to it instead"
        )


def egress_refusal() -> str | None:
    """Why a child interpreter's connections cannot be carried through the egress proxy on this
    machine (the way out after the last semicolon), or ``None`` when they can."""
    import ctypes
    import pathlib

    if os.environ.get("QUILLMARSH_INTERPOSER") == "off":
        return (
            "the interposer is turned off (QUILLMARSH_INTERPOSER=off), so nothing would keep a "
            "child's connections to the egress proxy; unset QUILLMARSH_INTERPOSER, or serve the "
            'tool in this interpreter (an isolation other than "process")'
        )
    if not os.access(pathlib.Path(__file__).with_name("qm-interpose"), os.X_OK):
        return (
            "the interposer (qm-interpose) is not installed, so nothing would keep a child's "
            "connections to the egress proxy; reinstall the package, or serve the tool in this "
            "interpreter"
        )
    libc = ctypes.CDLL(None, use_errno=True)
    abi = max(int(libc.syscall(444, None, 0, 1)), 0)  # landlock_create_ruleset(VERSION)
    if abi < 4:
        return (
            f"this kernel's Landlock (ABI {abi}) cannot confine TCP connections to one port, so "
            "a child's connections could not be kept to the egress proxy; use a kernel of 6.7 or "
            "later, or serve the tool in this interpreter"
        )
    return None


def _warn_of_unservable_egress(
    manifest: ToolManifest, templates: Mapping[str, str], secrets: Mapping[str, object]
) -> None:
    """Warns of a tool for a child interpreter whose ``net:`` grants (its manifest's, or those
    its templates ask for) this machine cannot serve, or whose ``secret:read`` grants name a
    secret ``secrets`` lacks: a run that names it is refused as it starts."""
    if manifest.isolation != "process":
        return
    atoms = [a for a in [*manifest.grants, *templates.values()] if a.startswith("net:")]
    why = egress_refusal() if atoms else None
    if why is None:
        atoms = [
            a
            for a in manifest.grants
            if a.startswith("secret:read:") and "{" not in a and a[12:] not in secrets
        ]
        why = _no_such_secret(secrets, atoms[0][12:]) if atoms else None
    if why is not None:
        warnings.warn(
            f"tool `{manifest.name}` runs in a child interpreter and its manifest grants "
            f"`{atoms[0]}`, which cannot be served here: {why}",
            UserWarning,
            stacklevel=3,
        )
