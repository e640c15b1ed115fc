"""The dispatcher's thread pool: the threads its host calls run on, how a call is handed to
the thread that went idle last, lent to a nested run and stopped."""

from __future__ import annotations

import concurrent.futures
import contextvars
import os
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from quillmarsh import _quillmarsh
from quillmarsh._calls import Call
from quillmarsh import _calls, _usage
from quillmarsh._usage import Meter, metered

if TYPE_CHECKING:
    from quillmarsh.dispatch import Dispatcher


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
        self.key = None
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
        record.name, fn, args, kwargs, attempt, record.key = started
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
