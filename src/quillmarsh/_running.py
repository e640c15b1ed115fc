"""``run``: ``run_blocking`` for an asyncio event loop; ``stream``: a run watched as it goes."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

from quillmarsh import _quillmarsh

if TYPE_CHECKING:
    import asyncio
    from collections.abc import AsyncIterator

    from quillmarsh._quillmarsh import Flow, Registry, _Run
    from quillmarsh.typing import DispatcherLike, Event, RunReport

# How long a cancelled run is waited for before the cancellation is let through regardless, as
# run_blocking waits after a Ctrl-C.
_WIND_DOWN = 1.0


async def run(
    flow: Flow,
    registry: Registry,
    input: str | None = None,
    *,
    strict: bool = False,
    dispatcher: DispatcherLike | None = None,
    ledger: str | os.PathLike[str] | None = None,
) -> RunReport:
    """Compile and run, awaiting the end of the run: ``run_blocking`` for an event loop.

    It takes what ``run_blocking`` takes, with the same meaning, and returns the same report
    (or, with ``strict``, raises the same exception of a failed run). The flow is compiled at
    once, so a ``CompileError`` is raised before the first await. The run itself goes on threads
    of the engine's own, and the event loop goes on serving its other tasks meanwhile; several
    runs may be awaited at once. What the run's child tools write and how its steps end are
    shown from the loop's thread as they come (``sys.stderr``, the ``"quillmarsh"`` logger).

    Cancelling the awaiting task cancels the run as a caller's cancellation does: branches are
    stopped, child processes ended and settlements written. ``CancelledError`` is raised once the
    run has wound down, or after a second at most (a host tool still running is left to finish
    on its own thread); a second cancellation meanwhile lets it through at once.
    """
    started = _quillmarsh._start_run(
        flow, registry, input, strict=strict, dispatcher=dispatcher, ledger=ledger
    )
    return await _awaited(started)


async def _awaited(started: _Run) -> RunReport:
    """Waits for a started run as ``run`` does, and gives its report."""
    import asyncio  # here: importing it costs more than the rest of this package's import

    loop = asyncio.get_running_loop()
    ended: asyncio.Future[None] = loop.create_future()
    fd = started.fileno()

    def look() -> None:
        # Called by the event loop, which would only log what it raised: the awaiting task is
        # handed it instead, and stops waiting.
        try:
            done = started.show()
        except BaseException as raised:  # noqa: BLE001 - handed on to the awaiting task
            if not ended.done():
                ended.set_exception(raised)
            return
        if done and not ended.done():
            ended.set_result(None)

    loop.add_reader(fd, look)
    try:
        look()
        try:
            # Shielded: a cancellation of this task must leave `ended` to tell when the run ends.
            await asyncio.shield(ended)
        except asyncio.CancelledError:
            started.cancel()
            try:
                await _wind_down(ended)
            finally:
                started.abandon()
            raise
        except BaseException:
            started.cancel()  # showing what it wrote failed: the run is no longer waited for
            raise
    finally:
        loop.remove_reader(fd)
    return started.report()


async def stream(
    flow: Flow,
    registry: Registry,
    input: str | None = None,  # noqa: A002 - the name run_blocking's third parameter has
    *,
    strict: bool = False,
    dispatcher: DispatcherLike | None = None,
    ledger: str | os.PathLike[str] | None = None,
) -> AsyncIterator[Event]:
    """Compile and run, yielding the run's events as they happen: ``run`` watched as it goes.

    It takes what ``run`` takes, with the same meaning, and compiles the flow as the iteration
    begins. Each event is a dict whose ``"event"`` says what it is: ``"step"`` when a step
    ends (its node and the node's kind, its tools, verdict, reason, output text and what the
    run has spent so far), ``"decision"`` when a combinator decides (a route's label, a repair's
    attempt, an agent's turn, a race's winner, a fan-out's size, ...), and last ``"report"``,
    whose ``"report"`` is what ``run`` returns (with ``strict``, a failed run raises instead).

    Leaving the loop early (``break``, an exception, the task cancelled) cancels the run as
    cancelling ``run`` does. The run is cancelled as soon as the iterator is closed: at once
    under ``contextlib.aclosing``, else when the event loop finalises the dropped iterator.
    """
    import asyncio

    started = _quillmarsh._start_run(
        flow, registry, input, strict=strict, dispatcher=dispatcher, ledger=ledger, events=True
    )
    loop = asyncio.get_running_loop()
    ended: asyncio.Future[None] = loop.create_future()
    ready = asyncio.Event()
    fd = started.fileno()

    def look() -> None:
        if started.show() and not ended.done():
            ended.set_result(None)
        ready.set()

    loop.add_reader(fd, look)
    try:
        look()
        while True:
            for event in started.events():
                yield event
            if ended.done():
                break
            ready.clear()
            await ready.wait()
        report = started.report()
        yield {"event": "report", "report": report}
    finally:
        if not ended.done():
            started.cancel()
            try:
                await _wind_down(ended)
            finally:
                started.abandon()
        loop.remove_reader(fd)


async def _wind_down(ended: asyncio.Future[None]) -> None:
    """Waits for the cancelled run to end, for _WIND_DOWN at most; a cancellation ends it."""
    import asyncio

    try:
        await asyncio.wait([ended], timeout=_WIND_DOWN)
    except asyncio.CancelledError:
        pass
