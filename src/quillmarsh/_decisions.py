"""The decisions a dispatcher serves besides its tools and checkers: its routers, reasoners and
approvers, and how the engine starts a route, a reasoner's turn, a judge and an approval."""

from __future__ import annotations

import concurrent.futures
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, TypeVar

from quillmarsh import _approval, _usage
from quillmarsh._approval import Approval, ApprovalRequest
from quillmarsh._calls import Call, in_call
from quillmarsh._tool_checks import _describe, _is_async
from quillmarsh._usage import Meter, metered

if TYPE_CHECKING:
    from quillmarsh.dispatch import HeldChecker
    from quillmarsh.typing import ReasonerRequest

R = TypeVar("R", bound=Callable[..., object])
A = TypeVar("A", bound=Callable[[ApprovalRequest], Approval])


class _Decisions:
    """What ``Dispatcher`` serves of a run's decisions (see its methods here)."""

    if TYPE_CHECKING:
        # Made and used by ``Dispatcher``.
        _executor: concurrent.futures.Executor
        _owns_executor: bool
        _checkers: dict[str, HeldChecker]
        _routers: dict[str, Callable[[str], str]]
        _reasoners: dict[str, Callable[[ReasonerRequest], object]]
        _approvers: dict[str, Callable[[ApprovalRequest], Approval]]
        # `Dispatcher._start`: a call started on its executor.
        _start: Callable[
            [str, Callable[..., Any], tuple[Any, ...], dict[str, Any]],
            concurrent.futures.Future[Any],
        ]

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
