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
import contextvars
import dataclasses
import inspect
import os
import re
import sys
import threading
import time
import warnings
import weakref
from collections import deque
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, NoReturn, Self, TypeVar

from quillmarsh import _quillmarsh
from quillmarsh._calls import Call, in_call
from quillmarsh._quillmarsh import Checker, ToolManifest
from quillmarsh import _approval, _calls, _usage
from quillmarsh._approval import Approval, ApprovalRequest
from quillmarsh._usage import Meter, metered

if TYPE_CHECKING:
    from quillmarsh.typing import ReasonerRequest

F = TypeVar("F", bound=Callable[..., object])
R = TypeVar("R", bound=Callable[..., object])
A = TypeVar("A", bound=Callable[[ApprovalRequest], Approval])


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

    def add_router(self, name: str, fn: Callable[[str], str]) -> Callable[[str], str]:
        """Serves ``fn`` as the router ``name``; returns ``fn``.

        A ``route`` whose router is ``name`` calls ``fn(text)`` with the text of the first
        condensate the route received (``""`` when none) and runs the arm whose labels hold the
        ``str`` it returns, else its ``default``. A router that raises or returns anything but a
        ``str`` fails the run with ``runner_error``.

        Refuses, with ``ValueError``, a name already served, and with ``TypeError``, a
        coroutine function: the router runs on a thread of the dispatcher's pool, where a
        coroutine would never be awaited.
        """
        if name in self._routers:
            raise ValueError(
                f"router `{name}` is already served by {_describe(self._routers[name])}: a name "
                "routes one way only; serve the other under a name of its own"
            )
        if _is_async(fn):
            raise TypeError(
                f"router `{name}`: {_describe(fn)} is a coroutine function, and a router runs "
                "on a thread of the dispatcher's pool, where its coroutine would never be "
                "awaited; serve a plain function that returns the label"
            )
        if not callable(fn):
            raise TypeError(f"router `{name}`: {type(fn).__name__} is not callable")
        self._routers[name] = fn
        return fn

    def router(self, name: str) -> Callable[[str], str] | None:
        """The router served as ``name``, or ``None``: the engine's mock then picks the first
        arm."""
        return self._routers.get(name)

    def add_reasoner(self, name: str, fn: R) -> R:
        """Serves ``fn`` as the reasoner ``name``; returns ``fn``.

        A step (or agent) whose reasoner is ``name`` asks ``fn(request)`` which of its tools to
        call, once per turn, on this dispatcher's pool: ``request`` is a
        ``quillmarsh.typing.ReasonerRequest`` (the step's input texts, its tools with their
        descriptions and input schemas, the node's earlier turns, the node, the turn and the run).
        ``fn`` returns the step's answer as a ``str`` (no tool is called) or a list of
        ``quillmarsh.ToolCall``; each call names one of the step's tools, and the atoms its
        arguments ask for through the tool's grant templates are checked against the step's
        grants before any call runs. What ``fn`` reports with ``report_usage`` is charged to the
        step, priced at the reasoner.

        Refuses, with ``ValueError``, a name already served, and with ``TypeError``, an object
        that is not callable and a coroutine function (it runs on a thread of the pool, where a
        coroutine would never be awaited).
        """
        if name in self._reasoners:
            raise ValueError(
                f"reasoner `{name}` is already served by {_describe(self._reasoners[name])}: a "
                "name proposes one way only; serve the other under a name of its own"
            )
        if not callable(fn):
            raise TypeError(f"reasoner `{name}`: {type(fn).__name__} is not callable")
        if _is_async(fn):
            raise TypeError(
                f"reasoner `{name}`: {_describe(fn)} is a coroutine function, and a reasoner runs "
                "on a thread of the dispatcher's pool, where its coroutine would never be "
                "awaited; serve a plain function that runs it there with `asyncio.run`"
            )
        self._reasoners[name] = fn
        return fn

    def reasoner(self, name: str) -> Callable[[ReasonerRequest], object] | None:
        """The reasoner served as ``name``, or ``None``: a step naming it then calls every tool
        it names, as without a dispatcher's reasoner."""
        return self._reasoners.get(name)

    def add_approver(self, policy: str, fn: A) -> A:
        """Serves ``fn`` as the approver of the policy ``policy``; returns ``fn``.

        A ``gate`` on that policy calls ``fn(request)`` on a thread of its own with a
        ``quillmarsh.ApprovalRequest`` (the policy, the gate's node, the escalation its body
        would receive, the texts the gate was handed, the run, and their ``digest``) and waits
        for it, at most the gate's ``seconds``. ``fn`` returns ``quillmarsh.Approval(identity,
        approved, reason=None, signature=None)``. An approval counts only when ``identity`` is
        among the policy's ``approvers`` and ``signature`` is that identity's signature over
        the request's digest (``quillmarsh.sign_approval(key, request)``); anything else, as an
        exception from ``fn``, counts as a denial, with the reason recorded, and the gate runs
        its ``on_deny``.

        Refuses, with ``ValueError``, a policy already served, and with ``TypeError``, an
        object that is not callable and a coroutine function.
        """
        if policy in self._approvers:
            raise ValueError(
                f"policy `{policy}` already has an approver, {_describe(self._approvers[policy])}: "
                "a policy is answered one way only; let that function ask whoever else must"
            )
        if not callable(fn):
            raise TypeError(f"approver of `{policy}`: {type(fn).__name__} is not callable")
        if _is_async(fn):
            raise TypeError(
                f"approver of `{policy}`: {_describe(fn)} is a coroutine function, and an "
                "approver runs on a thread of its own, where its coroutine would never be "
                "awaited; serve a plain function that runs it there with `asyncio.run`"
            )
        self._approvers[policy] = fn
        return fn

    def approver(self, policy: str) -> Callable[[ApprovalRequest], Approval] | None:
        """The approver served for ``policy``, or ``None``: a gate on it is then denied."""
        return self._approvers.get(policy)

    def approve(
        self, policy: str, request: dict[str, Any]
    ) -> concurrent.futures.Future[Any] | None:
        """Starts the approver of ``policy`` on a thread of its own, called with the
        ``ApprovalRequest`` the engine's ``request`` (a dict of its fields) describes, and
        returns its future; ``None`` when no approver answers for ``policy`` in this process, in
        which case the gate is denied."""
        fn = self.approver(policy)
        if fn is None:
            return None
        return _approval.start_approval(fn, request)

    def ask(self, name: str, request: ReasonerRequest) -> concurrent.futures.Future[Any]:
        """Submits the reasoner ``name``'s ``fn(request)`` to the executor and returns its future,
        whose ``usage`` adds up what the call reports with ``quillmarsh.report_usage``.

        On the dispatcher's own pool the engine hands a run's reasoner call to an idle thread
        itself, which runs it just so (``_PoolState.run_queued``); replacing ``ask`` or
        ``reasoner`` (in a subclass or on the instance) has the engine ask it for every call."""
        fn = self._reasoners.get(name)
        if fn is None:
            served = ", ".join(f"`{n}`" for n in sorted(self._reasoners)) or "none"
            raise LookupError(
                f"this dispatcher serves no reasoner named `{name}` (reasoners added: {served})"
            )
        return self._start(name, fn, (request,), {})

    def route(self, name: str, text: str) -> concurrent.futures.Future[Any]:
        """Submits the router ``name``'s ``fn(text)`` to the executor and returns its future,
        whose ``usage`` adds up what the call reports with ``quillmarsh.report_usage``. The call
        runs as ``quillmarsh.current_call()``, as ``begin``'s do; once ``close()`` has ended the
        pool, on the calling thread (see ``_decide``)."""
        fn = self._routers.get(name)
        if fn is None:
            served = ", ".join(f"`{n}`" for n in sorted(self._routers)) or "none"
            raise LookupError(
                f"this dispatcher serves no router named `{name}` (routers added: {served})"
            )
        return self._decide(name, fn, text)

    def judge(self, name: str, item: Mapping[str, Any]) -> concurrent.futures.Future[Any]:
        """Submits the judge of the checker ``name`` on ``item`` (what the checker judges) to
        the executor and returns its future, whose ``usage`` adds up what the call reports with
        ``quillmarsh.report_usage``. The call runs as ``quillmarsh.current_call()``, as
        ``begin``'s do; once ``close()`` has ended the pool, on the calling thread."""
        held = self._checkers.get(name)
        if held is None:
            served = ", ".join(f"`{n}`" for n in sorted(self._checkers)) or "none"
            raise LookupError(
                f"this dispatcher serves no checker named `{name}` (checkers added: {served})"
            )
        return self._decide(name, held.inner.judge, item)

    def _decide(
        self, name: str, fn: Callable[..., Any], argument: Any
    ) -> concurrent.futures.Future[Any]:
        """``fn(argument)`` as the engine's call ``name``: on the pool, or, once ``close()`` has
        ended the pool the dispatcher made, at once on the calling thread (the engine's), as a
        dispatcher decides without a pool; its settled future either way."""
        state = getattr(self._executor, "_state", None)
        if not (self._owns_executor and state is not None and state.stopped):
            return self._start(name, fn, (argument,), {})
        meter = Meter()
        call = Call(name)
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        try:
            future.set_result(
                in_call(call, metered, meter, fn, argument, _attempt=_usage._ATTEMPT.get())
            )
        except Exception as raised:  # noqa: BLE001 - handed to the engine through the future
            future.set_exception(raised)
        future.usage = meter  # type: ignore[attr-defined]
        return future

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
        call = Call(name)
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


# How long `close` waits for running calls after an interrupt.
_INTERRUPTED_WAIT = 1.0


class _CallFuture(concurrent.futures.Future[Any]):
    """A call's future on an executor the dispatcher was given: cancelling it while the call
    runs tells the call to stop."""

    def __init__(self, call: Call) -> None:
        super().__init__()
        self.call = call

    @property
    def stopped(self) -> threading.Event:
        return self.call.stopped

    def cancel(self) -> bool:
        if not self.done():
            self.call._request_stop()
        return super().cancel()

    def follow(self, inner: concurrent.futures.Future[Any]) -> None:
        """Settles as ``inner`` does."""

        def settle(done: concurrent.futures.Future[Any]) -> None:
            if not self.set_running_or_notify_cancel():
                return  # the engine gave up on it meanwhile
            if done.cancelled():
                self.set_exception(concurrent.futures.CancelledError())
            elif (raised := done.exception()) is not None:
                self.set_exception(raised)
            else:
                self.set_result(done.result())

        inner.add_done_callback(settle)


def _given_call(
    dispatcher: Dispatcher,
    meter: Meter,
    fn: Callable[..., Any],
    kwargs: dict[str, Any],
    attempt: _usage.Attempt | None = None,
    args: tuple[Any, ...] = (),
) -> Any:
    """A host call on an executor the dispatcher was given, known on its thread as the
    dispatcher's while it runs."""
    _here.dispatcher = dispatcher
    try:
        return metered(meter, fn, *args, _attempt=attempt, **kwargs)
    finally:
        _here.dispatcher = None


_NESTED_ON_GIVEN_EXECUTOR = (
    "a tool of this dispatcher starts a run on the same dispatcher, whose host calls run on an "
    "executor it was given: the nested run's calls would wait for threads that callers like "
    "this one hold, and could wait for ever. Make the sub-flow a node of the flow "
    "(`FlowBuilder.sub`), or run it with a dispatcher of its own (`Dispatcher()`, whose pool "
    "lends a nested run threads of its own)"
)


_SECRET_NAME = re.compile(r"[A-Za-z0-9_.-]{1,128}")
# The shortest value served as a secret (the engine's own bound).
_SECRET_MIN_BYTES = 4


def _no_such_secret(secrets: Mapping[str, object], name: str) -> str:
    """Why ``secrets`` serves nothing as ``name``, and the way out."""
    served = ", ".join(f"`{n}`" for n in sorted(secrets)) or "none"
    return (
        f"this dispatcher serves no secret named `{name}` (secrets served: {served}); pass it "
        f"as `Dispatcher(secrets={{{name!r}: ...}})`"
    )


def _checked_secrets(
    secrets: Mapping[str, str | Callable[[], str]] | None,
) -> dict[str, str | Callable[[], str]]:
    """The dispatcher's secrets, each name one a ``secret:read`` atom can carry."""
    if secrets is None:
        return {}
    if not isinstance(secrets, Mapping):
        raise TypeError(
            f"secrets must be a mapping of names to values, not {type(secrets).__name__}"
        )
    checked: dict[str, str | Callable[[], str]] = {}
    for name, source in secrets.items():
        if not isinstance(name, str) or not _SECRET_NAME.fullmatch(name):
            raise ValueError(
                f"secret name {name!r} cannot be granted: a name is 1 to 128 letters, digits, "
                "`_`, `-` and `.`, as `secret:read:NAME` carries it"
            )
        if not (isinstance(source, str) and source) and not callable(source):
            raise TypeError(
                f"the secret `{name}` must be a non-empty str or a function returning one, not "
                f"{type(source).__name__}"
            )
        if isinstance(source, str):
            _serve(name, source)
        checked[name] = source
    return checked


def _serve(name: str, value: str) -> None:
    """Masks ``value`` wherever the engine writes from now on (its output, failure texts,
    reports, stores, forwarded lines and log records show ``***``); a value shorter than
    ``_SECRET_MIN_BYTES`` bytes is refused, naming the secret, never showing the value: masking
    it would mask ordinary text."""
    if len(value.encode("utf-8", "surrogatepass")) < _SECRET_MIN_BYTES:
        raise ValueError(
            f"the secret `{name}` is shorter than {_SECRET_MIN_BYTES} bytes, too short to be "
            "masked in what the engine writes; serve a longer value"
        )
    _quillmarsh._serve_secret(value)


def _describe(fn: Callable[..., object]) -> str:
    return f"`{getattr(fn, '__qualname__', None) or type(fn).__qualname__}`"


def _is_async(fn: Callable[..., object]) -> bool:
    """Whether calling ``fn`` gives a coroutine or an async generator rather than a result."""
    for candidate in (fn, getattr(fn, "__call__", None)):  # noqa: B004 - a callable object
        if inspect.iscoroutinefunction(candidate) or inspect.isasyncgenfunction(candidate):
            return True
    return False


def _named_parameters(tool: str, fn: Callable[..., object]) -> list[str]:
    """The parameters of ``fn`` a call can name, in order: every one that is neither ``*args``
    nor ``**kwargs``. The first receives the step's input."""
    try:
        parameters = inspect.signature(fn).parameters
    except (TypeError, ValueError) as unreadable:
        raise ValueError(
            f"tool `{tool}`: the engine reads the signature of {_describe(fn)} to pass it the "
            f"step's input, and it cannot be read ({unreadable}): serve a function that wraps it"
        ) from unreadable
    variadic = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)
    return [name for name, p in parameters.items() if p.kind not in variadic]


def _check_templates(
    tool: str, named: list[str], fn: Callable[..., object], templates: Mapping[str, str]
) -> None:
    """Refuses a template the engine would never fill: the step would then ask for nothing and
    its grant check would pass whatever the tool touches. ``named`` are the parameters a call
    can name, the first receiving the step's input."""
    stray = [key for key in templates if key not in named]
    if not stray:
        return
    keys = ", ".join(f"`{key}`" for key in stray)
    if not named:
        receives = f"{_describe(fn)} has no parameter a call can name"
    else:
        receives = (
            f"{_describe(fn)} takes {', '.join(f'`{n}`' for n in named)}; key the template by "
            "the parameter it is filled from"
        )
    raise ValueError(
        f"tool `{tool}`: a grant template keyed by {keys} is never filled, so the step would "
        f"ask for no authority: {receives}"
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


def _warn_of_unrequested_fs(manifest: ToolManifest, templates: Mapping[str, str]) -> None:
    """Warns of ``fs:`` grants of a tool for a child interpreter that no template asks for.

    A step holds only the atoms its tools' filled templates ask for; the manifest's grants bound
    what the step may hold, and the plan shows them, but a child is handed a directory only for
    an atom the step holds. A grant counts as asked for when some ``fs:`` template has its
    action, or either action is a wildcard or a placeholder."""
    if manifest.isolation != "process":
        return
    asked = [_split_atom(template) for template in templates.values()]
    unasked = [
        grant
        for grant in manifest.grants
        if (held := _split_atom(grant))[0] == "fs"
        and not any(_may_ask_for(template, held) for template in asked)
    ]
    if not unasked:
        return
    grants = ", ".join(f"`{grant}`" for grant in unasked)
    given = ", ".join(f"`{t}`" for t in templates.values()) or "none"
    it = "it" if len(unasked) == 1 else "them"
    warnings.warn(
        f"tool `{manifest.name}` runs in a child interpreter and its manifest grants {grants}, "
        f"but no template asks for {it} (templates: {given}): a step holds only what its "
        f"tools' templates ask for, so the child is handed no directory for {it}, and its file "
        "accesses there fail: in a view built from its grants "
        "with FileNotFoundError (nothing else is in the view), or, where a read grant brought "
        "the directory in, with PermissionError or OSError EROFS (a read-only filesystem) for a "
        "write; under the interposer's filter alone with PermissionError; add a template for "
        'the parameter that receives the path, such as {"path": "fs:read:{path}"}',
        UserWarning,
        stacklevel=3,
    )


def _split_atom(text: str) -> tuple[str, str]:
    """The domain and action of a grant atom's or template's text."""
    domain, _, rest = text.partition(":")
    return domain, rest.partition(":")[0]


def _may_ask_for(template: tuple[str, str], grant: tuple[str, str]) -> bool:
    def open_(part: str) -> bool:
        return "*" in part or "{" in part

    (t_domain, t_action), (_, g_action) = template, grant
    return (t_domain == "fs" or open_(t_domain)) and (
        t_action == g_action or open_(t_action) or open_(g_action)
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
    target = f"`{module}.{qualname}`"
    try:
        failure = _child_import_failure(directory, module, qualname)
    except RuntimeError as unrun:  # the sandbox's own refusal, a limit it names among them
        reason, chain = _lead_with_reason(str(unrun))
        raise ValueError(
            f"tool `{tool}` cannot be served: {reason}. Run `python -m quillmarsh doctor` to see "
            f"what this machine offers a confined child. In detail: {prefix}, and no child "
            f"confined as the tool's own calls are could run in {directory} to import {target}: "
            f"{chain}"
        ) from None
    if failure is not None:
        raise ValueError(
            f"tool `{tool}` cannot be served: {_import_advice(directory, failure)}. In detail: "
            f"{prefix}, and a child started in {directory}, confined as the tool's own calls "
            f"are, could not import {target}: {failure}"
        )


# Where the reason a user can act on stands in the engine's accounts of a child that did not
# run: the last words of a worker that died, after the pool's detail and how it ended; and the
# sandbox's own refusal, after the tier that refused.
_REASONS = (
    re.compile(
        r".*the worker serving it broke: it closed its output(?: and [^:]*)?: (?P<reason>.+)",
        re.DOTALL,
    ),
    re.compile(r"the [\w-]+ tier refuses to run [^:]*: (?P<reason>.+)", re.DOTALL),
)


def _lead_with_reason(text: str) -> tuple[str, str]:
    """The reason a user can act on within an engine's failure text, and the text it came in
    (the whole text twice when it holds no such reason)."""
    for pattern in _REASONS:
        if found := pattern.fullmatch(text):
            return found["reason"].rstrip(". "), text
    return text, text


# How a child's import error names the module it did not find.
_NOT_FOUND = re.compile(r"ModuleNotFoundError: No module named '(?P<name>[^']+)'")


def _import_advice(directory: str, failure: str) -> str:
    """What is wrong, in a user's terms, when a child could not import a tool (its exception
    being ``failure``), and what to do: this interpreter is asked where it would import the
    missing module from, so that installing is advised only where it is not installed."""
    missing = _NOT_FOUND.match(failure)
    if missing is None:
        return (
            f"its module raised {failure} when a child imported it. Make the module import "
            "cleanly on its own, without anything this program sets up before it is imported"
        )
    top = missing["name"].partition(".")[0]
    found = _host_finds(top)
    if found is None:
        return (
            f"no module named `{top}` is in {directory} or installed in this environment. Put "
            "the module in that directory, or install it in this environment (`pip install`, "
            "or `pip install -e` for a package whose sources live elsewhere: its top-level "
            "package is made readable to the child wherever it is)"
        )
    real = os.path.realpath(found)
    here = os.path.realpath(directory)
    # Found in the working directory as no source (byte-code, an extension, or a package whose
    # module is one), outside a virtual environment made there (which a child is shown whole).
    installed = real.startswith(os.path.realpath(sys.prefix) + os.sep)
    if real.startswith(here + os.sep) and not real.endswith(".py") and not installed:
        return (
            f"this interpreter imports `{top}` from {found}, in the working directory, but a "
            f"child is served only the Python sources there (a run pins them), so "
            f"`{missing['name']}`, an extension module or byte-code without its source, does "
            "not import in a child. Install it in this environment (`pip install`, so that it "
            "lies in the environment's site-packages, not the working directory), or run from "
            "another directory"
        )
    through = f" (a link to {real})" if real != found else ""
    return (
        f"this interpreter imports `{top}` from {found}{through}, but a confined child does not "
        f"find `{missing['name']}` there, so installing it again will not help. A child sees "
        f"{directory} and this interpreter's import path as it is when the child starts: "
        "keep the code inside them (not behind a link to elsewhere), readable to this user"
    )


def _host_finds(name: str) -> str | None:
    """Where this interpreter would import the top-level module ``name`` from now, by its
    import path and finders (not the modules already imported), or None when it would not."""
    for finder in sys.meta_path:
        find = getattr(finder, "find_spec", None)
        if find is None:
            continue
        try:
            spec = find(name, None)
        except Exception:  # a finder's own fault: it finds nothing
            continue
        if spec is None:
            continue
        if spec.origin not in (None, "built-in", "frozen", "namespace"):
            return str(spec.origin)
        locations = list(spec.submodule_search_locations or ())
        return str(locations[0]) if locations else str(spec.origin or name)
    return None


class _WarmPool(concurrent.futures.Executor):
    """A thread pool that hands each call to the thread that went idle last, run in a copy of
    the context it was submitted from.

    ``ThreadPoolExecutor`` wakes whichever idle thread has waited longest: once a ``par`` has
    grown it, a run of calls one after another wakes a cold thread each time. Here the threads
    that wait form a stack, so such calls keep to one thread whose processor and caches are
    warm, and the others sleep. Threads are started as calls need them, up to ``max_workers``;
    calls beyond that wait in order. Threads left idle end when the pool is shut down, collected
    or the interpreter exits; a call still running then is waited for, unless the pool was
    abandoned after an interrupt (``Dispatcher.close(interrupted=True)``).
    """

    def __init__(self, max_workers: int = 8) -> None:
        if max_workers <= 0:
            raise ValueError(f"a pool needs at least one thread, not {max_workers}")
        self._state = _PoolState(max_workers)
        weakref.finalize(self, self._state.stop)
        _LIVE_POOLS.add(self._state)

    def submit(
        self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any
    ) -> concurrent.futures.Future[Any]:
        future = _HostCall(self._state)
        # The call runs in a copy of the submitter's context, as asyncio.to_thread runs one: a
        # tool that hands work to the pool keeps its meter and its attempt there.
        context = contextvars.copy_context()
        self._state.put((future, context.run, (fn, *args), kwargs))
        return future

    def submit_call(
        self, call: Call, fn: Callable[..., Any], /, *args: Any, **kwargs: Any
    ) -> concurrent.futures.Future[Any]:
        """``submit``, as the engine's call ``call``: the future's ``stopped`` is the call's."""
        future = _HostCall(self._state, call)
        context = contextvars.copy_context()
        self._state.put((future, context.run, (fn, *args), kwargs))
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self._state.stop(cancel_futures)
        if wait:
            self._state.join()

    def abandon(self, timeout: float) -> list[str]:
        """Ends the pool after an interrupt: the calls waiting are cancelled, the running ones
        told to stop and waited for ``timeout`` seconds in all; the names of the calls still
        running then, whose threads the interpreter will not wait for."""
        self._state.stop(cancel_futures=True)
        return self._state.abandon(timeout)


def _stop_live_pools() -> None:
    """Lets the idle threads of every pool end as the interpreter exits, and waits for the calls
    still running, as the interpreter waits for its threads; not for those of a pool abandoned
    after an interrupt."""
    states = list(_LIVE_POOLS)
    for state in states:
        state.stop()
    for state in states:
        state.join_at_exit()


def _renew_live_pools() -> None:
    """In a child made by ``fork()``: the pools' threads stayed behind in the parent, with the
    calls they ran and the calls waiting for them, so every pool starts again empty."""
    for state in list(_LIVE_POOLS):
        state.renew()


_LIVE_POOLS: weakref.WeakSet[_PoolState] = weakref.WeakSet()
# Called before the interpreter joins its threads, as concurrent.futures.thread arranges too.
threading._register_atexit(_stop_live_pools)  # type: ignore[attr-defined]
os.register_at_fork(after_in_child=_renew_live_pools)


class _HostCall(concurrent.futures.Future[Any]):
    """The future of a call on a dispatcher's own pool. ``stopped`` is set once the call is
    abandoned (its ``cancel()``, which the engine calls when the run stops waiting for it), even
    after the call has started, when the future itself can no longer be cancelled. A call
    abandoned while it runs no longer counts against the pool's bound: the pool may start
    another thread meanwhile, so that calls a tool will not stop hold up no later run."""

    def __init__(self, state: _PoolState, call: Call | None = None) -> None:
        super().__init__()
        self.call = call
        self.state = state
        self.lent = False  # under the state's lock
        # Made when first asked for, when the future has no call (whose own event it is then).
        self._stopped: threading.Event | None = None

    @property
    def stopped(self) -> threading.Event:
        if self.call is not None:
            return self.call.stopped
        stopped = self._stopped
        if stopped is None:
            with self.state.lock:
                if self._stopped is None:
                    self._stopped = threading.Event()
                stopped = self._stopped
        return stopped

    def cancel(self) -> bool:
        if self.done():  # the engine ends every call so, once it has read the result
            return False
        if self.call is not None:
            self.call._request_stop()
        else:
            self.stopped.set()
        if super().cancel():
            return True
        with self.state.lock:
            if self.running() and not self.lent:
                self.lent = True
                self.state.lend_locked()
        return False


# The call the pool thread running it serves, and its pool: `call` and `state`.
_here = threading.local()


class _NestedRun:
    """A run started from a host call on the same dispatcher's pool: the pool has one more
    thread while it lasts (the calling thread only waits), and ``stopped`` tells the run that
    the call that started it was abandoned."""

    __slots__ = ("released", "state", "stopped")

    def __init__(self, state: _PoolState, stopped: threading.Event) -> None:
        self.state = state
        self.stopped = stopped
        self.released = False
        state.lend()

    def release(self) -> None:
        if not self.released:
            self.released = True
            self.state.take_back()


_Call = tuple[concurrent.futures.Future[Any], Callable[..., Any], tuple[Any, ...], dict[str, Any]]


class _Worker:
    """One pool thread: the call handed to it, and the slot it waits on while idle (woken once
    for each time it is taken off the idle stack: with a call of the engine's own, or with
    ``call``, or with neither to end)."""

    __slots__ = ("call", "slot")

    def __init__(self) -> None:
        self.call: _Call | None = None
        self.slot = _quillmarsh._tool_slot()


class _QueuedCall(Call):
    """A host call the engine handed to a pool thread itself (not through ``begin``): the call
    the tool sees as ``current_call()``, and as the pool knows it while it runs. ``cancel()``,
    which the engine calls when it abandons the call, sets its ``stopped`` and lends the pool a
    thread, as a ``_HostCall``'s does."""

    __slots__ = ("finished", "lent", "state")

    def __init__(self, state: _PoolState) -> None:  # Call's fields set here, one frame fewer
        self.name = ""
        self._event = None
        self._stop = False
        self.state = state
        self.lent = False  # under the state's lock
        self.finished = False

    @property
    def call(self) -> Call:
        """The call itself, as a ``_HostCall``'s ``call`` names its call."""
        return self

    def cancel(self) -> bool:
        if self.finished:
            return False
        self._request_stop()
        with self.state.lock:
            if not self.lent:
                self.lent = True
                self.state.lend_locked()
        return False


class _PoolState:
    """What a ``_WarmPool``'s threads share; they hold it, not the pool, so the pool can be
    collected."""

    def __init__(self, max_workers: int) -> None:
        self.lock = threading.Lock()
        self.most = max_workers
        # The idle workers, a stack: the last to go idle is woken first. The engine takes them
        # off it too, without the interpreter lock, to hand them a host call.
        self.idle = _quillmarsh._tool_threads()
        self.waiting: deque[_Call] = deque()
        self.threads: list[threading.Thread] = []
        self.running: dict[threading.Thread, concurrent.futures.Future[Any] | _QueuedCall] = {}
        self.stopped = False
        self.abandoned = False  # after an interrupt: exit does not wait for the threads

    def renew(self) -> None:
        """Forgets every thread and call: what a child made by ``fork()`` inherited of them
        runs in the parent only (the lock may even have been held there)."""
        self.lock = threading.Lock()
        self.idle = _quillmarsh._tool_threads()
        self.waiting = deque()
        self.threads = []
        self.running = {}
        self.abandoned = False

    def lend(self) -> None:
        """One more thread may run, while a thread of the pool waits for a run it started."""
        with self.lock:
            self.lend_locked()

    def lend_locked(self) -> None:
        """``lend``, with the lock held."""
        self.most += 1
        if self.waiting and not self.stopped:
            self.start(self.waiting.popleft())

    def take_back(self) -> None:
        """The thread lent is no longer needed: the next thread to go idle beyond the bound
        ends."""
        with self.lock:
            self.most -= 1

    def start(self, call: _Call) -> None:
        """Starts a thread for ``call``. With the lock held."""
        worker = _Worker()
        worker.call = call
        # A daemon thread: the interpreter's exit waits for it through `join_at_exit` unless
        # the pool was abandoned after an interrupt.
        thread = threading.Thread(
            target=self.serve,
            args=(worker,),
            name=f"quillmarsh-tool_{len(self.threads)}",
            daemon=True,
        )
        self.threads.append(thread)
        thread.start()

    def put(self, call: _Call) -> None:
        with self.lock:
            if self.stopped:
                raise RuntimeError("cannot run a call on a pool that has been shut down")
            worker = _quillmarsh._take_idle(self.idle)
            if worker is not None:
                worker.call = call
                _quillmarsh._wake(worker.slot)
                return
            if len(self.threads) >= self.most:
                self.waiting.append(call)
                return
            self.start(call)

    def serve(self, worker: _Worker) -> None:
        _here.state = self
        call = worker.call
        queued = None
        while call is not None or queued is not None:
            ended = None
            if queued is not None:
                # In a context made for the call alone: nothing set in it needs setting back, and
                # nothing reaches the next call.
                future: Any = contextvars.Context().run(self.run_queued, queued)
                ended, queued = queued, None
            else:
                future, fn, args, kwargs = call
                call = worker.call = None
                if future.set_running_or_notify_cancel():
                    _here.call = future
                    self.running[threading.current_thread()] = future
                    try:
                        result = fn(*args, **kwargs)
                    except BaseException as raised:  # as ThreadPoolExecutor's threads do
                        future.set_exception(raised)
                    else:
                        future.set_result(result)
                    finally:
                        _here.call = None
                        self.running.pop(threading.current_thread(), None)
                del fn, args, kwargs
            try:
                with self.lock:
                    if getattr(future, "lent", False):  # abandoned while it ran: the loan ends
                        self.most -= 1
                    del future
                    if self.waiting:
                        call = self.waiting.popleft()
                        continue
                    if self.stopped:
                        return
                    if len(self.threads) > self.most:  # a thread lent to a nested run, back
                        self.threads.remove(threading.current_thread())
                        return
                    _quillmarsh._park(self.idle, worker.slot, worker)
            finally:
                # The engine's step goes on only now, so that its next call finds this thread
                # idle rather than starting another (one whose next call follows at once, a
                # reasoner's proposed call, went on as its call ended: it has its records to
                # write first).
                if ended is not None:
                    _quillmarsh._queued_wake(ended)
            queued = _quillmarsh._wait(worker.slot)
            call = worker.call

    def run_queued(self, queued: object) -> _QueuedCall | None:
        """Runs a host call the engine handed this thread, as ``Dispatcher.begin`` runs one: as
        ``current_call()``, metered, in its attempt; run in a context made for the call alone,
        which it sets without setting back. Its result is kept for the engine, whose step
        ``_queued_wake`` wakes. Its record, or None when the engine abandoned it before it
        started."""
        record = _QueuedCall(self)
        try:
            started = _quillmarsh._queued_start(queued, record)
        except BaseException as raised:  # making its arguments failed: the call fails with it
            _quillmarsh._queued_end(queued, None, raised, None)
            return None
        if started is None:
            return None
        record.name, fn, args, kwargs, attempt = started
        meter = Meter()
        _calls._CURRENT.set(record)
        _usage._CURRENT.set(meter)
        if attempt is not None:  # a fresh context gives None already
            _usage._ATTEMPT.set(attempt)
        _here.call = record
        running = self.running
        thread = threading.current_thread()
        running[thread] = record
        try:
            try:
                result = fn(*args, **kwargs)
            finally:
                meter.close()
        except BaseException as raised:  # the call's failure, as a future would keep it
            _quillmarsh._queued_end(queued, None, raised, meter)
        else:
            _quillmarsh._queued_end(queued, result, None, meter)
        finally:
            record.finished = True
            _here.call = None
            running.pop(thread, None)
        return record

    def stop(self, cancel_futures: bool = False) -> None:
        with self.lock:
            self.stopped = True
            if cancel_futures:
                while self.waiting:
                    self.waiting.popleft()[0].cancel()
            _quillmarsh._stop_idle(self.idle)  # woken with no call: the threads end

    def join(self) -> None:
        for thread in list(self.threads):
            if thread is not threading.current_thread():
                thread.join()

    def abandon(self, timeout: float) -> list[str]:
        """Tells every running call to stop, waits ``timeout`` seconds in all for the threads,
        and gives the names of the calls still running then; the interpreter's exit will not
        wait for them."""
        for future in list(self.running.values()):
            if isinstance(future, Call):
                future._request_stop()
            elif (stopped := getattr(future, "stopped", None)) is not None:
                stopped.set()
        until = time.monotonic() + timeout
        for thread in list(self.threads):
            if thread is not threading.current_thread():
                thread.join(max(0.0, until - time.monotonic()))
        left = []
        for future in list(self.running.values()):
            call = future if isinstance(future, Call) else getattr(future, "call", None)
            left.append(call.name if isinstance(call, Call) else "a call")
        self.abandoned = bool(left)
        return left

    def join_at_exit(self) -> None:
        if not self.abandoned:
            self.join()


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
