"""Tracing: runs as OpenTelemetry spans.

``instrument()`` makes every later run report a span for the run, a child span for each node it
enters and each step it files, and under a step a span for each tool call and each model turn,
with their start and end times as they happened. Model turns follow the GenAI semantic
conventions (``gen_ai.operation.name`` "chat", ``gen_ai.request.model``,
``gen_ai.usage.input_tokens``, ``gen_ai.usage.output_tokens``), tool calls the tool execution
ones (``gen_ai.operation.name`` "execute_tool", ``gen_ai.tool.name``). A tool run in a child
interpreter is handed its call's span context as the W3C ``TRACEPARENT`` environment variable;
a tool run in this interpreter runs with its call's span current. A failed span has an error
status and ``quillmarsh.failure_class``. Served secrets are masked in every name and text.

Without ``instrument()`` nothing of this runs; OpenTelemetry is needed only to call it
(``pip install 'quillmarsh[otel]'``).
"""

from __future__ import annotations

import logging
from typing import Any

from quillmarsh import _quillmarsh

__all__ = ["instrument", "is_instrumented", "uninstrument"]

_log = logging.getLogger("quillmarsh")
_installed: _Hooks | None = None


def _otel() -> tuple[Any, Any, Any]:
    try:
        from opentelemetry import context, trace
        from opentelemetry.trace import Status, StatusCode
    except ImportError as missing:
        raise ImportError(
            "quillmarsh.telemetry needs OpenTelemetry, which is not installed: install it with "
            "`pip install 'quillmarsh[otel]'` (opentelemetry-api and opentelemetry-sdk)",
            name=missing.name,
        ) from missing
    return context, trace, (Status, StatusCode)


def instrument(tracer_provider: Any = None) -> None:
    """Traces every run started from now on through ``tracer_provider`` (the global provider
    when None). Calling it again replaces the provider."""
    global _installed
    context, trace, status = _otel()
    from quillmarsh import engine_version

    tracer = trace.get_tracer("quillmarsh", engine_version(), tracer_provider=tracer_provider)
    _installed = _Hooks(tracer, context, trace, status)
    _quillmarsh._trace_hooks(_installed)


def uninstrument() -> None:
    """Stops tracing the runs started from now on; runs under way finish their spans."""
    global _installed
    _installed = None
    _quillmarsh._trace_hooks(None)


def is_instrumented() -> bool:
    """Whether runs started now are traced."""
    return _installed is not None


class _Hooks:
    """What the engine calls, with the GIL, as a traced run's parts start and end. Each span's
    parent is passed explicitly; nothing here reads or changes the calling thread's context but
    ``current`` (on the thread that starts the run) and ``enter``/``leave`` (around a host tool's
    start). A hook never raises into the engine: a failure is logged and the span left out."""

    def __init__(self, tracer: Any, context: Any, trace: Any, status: Any) -> None:
        self._tracer = tracer
        self._context = context
        self._trace = trace
        self._status, self._code = status
        self._empty = context.Context()

    def current(self) -> Any:
        """The context the run's span nests under: the starting thread's current one."""
        return self._context.get_current()

    def start(self, parent: Any, name: str, attributes: dict[str, Any], start_ns: int) -> Any:
        try:
            if parent is None:
                ctx = self._empty
            elif isinstance(parent, self._context.Context):
                ctx = parent
            else:
                ctx = self._trace.set_span_in_context(parent, self._empty)
            return self._tracer.start_span(
                name, context=ctx, attributes=attributes, start_time=start_ns
            )
        except Exception:
            _log.exception("a trace span could not be started")
            return None

    def end(
        self,
        span: Any,
        attributes: dict[str, Any],
        failure: str | None,
        message: str | None,
        end_ns: int,
    ) -> None:
        if span is None:
            return
        try:
            if attributes:
                span.set_attributes(attributes)
            if failure is not None:
                span.set_attribute("quillmarsh.failure_class", failure)
                span.set_attribute("error.type", failure)
                span.set_status(self._status(self._code.ERROR, message))
            span.end(end_time=end_ns)
        except Exception:
            _log.exception("a trace span could not be ended")

    def traceparent(self, span: Any) -> str:
        ctx = span.get_span_context()
        return f"00-{ctx.trace_id:032x}-{ctx.span_id:016x}-{int(ctx.trace_flags):02x}"

    def wrap(self, span: Any, fn: Any) -> Any:
        """``fn`` run with ``span`` current, for a call a pool thread runs (in a context of its
        own)."""
        ctx = self._trace.set_span_in_context(span, self._empty)
        attach, detach = self._context.attach, self._context.detach

        def traced(*args: Any, **kwargs: Any) -> Any:
            token = attach(ctx)
            try:
                return fn(*args, **kwargs)
            finally:
                detach(token)

        return traced

    def enter(self, span: Any) -> Any:
        return self._context.attach(self._trace.set_span_in_context(span, self._empty))

    def leave(self, token: Any) -> None:
        self._context.detach(token)
