"""One registry and one dispatcher per worker process, and the flow they answer.

What examples/process_pool.py, examples/ray_actors.py and examples/celery_tasks.py share. A
`Registry` and a `Flow` travel between processes (pickle, or `Flow.to_bytes`); a `Dispatcher`
does not: it holds this process's threads and tool functions. So each worker process builds its
own, once, when it starts (`start_worker`), and every task sends only the flow and the question
and gets the report back as plain data (`answer`).

Run alone: python examples/worker_flows.py
"""

from __future__ import annotations

import atexit
import json
import os
from typing import Any

import quillmarsh as qm
from quillmarsh.dispatch import Dispatcher
from quillmarsh.typing import JudgeInput

COUNT_WORDS = qm.ToolManifest("count_words", "1.0.0", [], isolation="inproc")


def count_words(text: str) -> str:
    """The tool: how many words the question has."""
    return f"{len(text.split())} words"


def not_empty(judged: JudgeInput) -> bool | str:
    """The checker's judge: passes output that is not empty."""
    return True if judged["summary"] else "the tool produced nothing"


def build_registry() -> qm.Registry:
    registry = qm.Registry()
    registry.add_tool(COUNT_WORDS)
    registry.add_reasoner("counter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("not_empty", "1.0.0"))
    return registry


def build_flow() -> qm.Flow:
    b = qm.FlowBuilder("count")
    step = b.step(
        reasoner="counter", tools=["count_words"], check="not_empty", tokens=100, sources=["prompt"]
    )
    return b.finish(step)


# This process's registry and dispatcher, built once by `start_worker`.
_worker: tuple[qm.Registry, Dispatcher] | None = None


def start_worker() -> None:
    """Builds this process's registry and dispatcher: a pool's initializer, an actor's
    constructor, a worker's start signal."""
    global _worker
    dispatcher = Dispatcher()
    dispatcher.add_tool(COUNT_WORDS, count_words)
    dispatcher.add_checker(qm.Checker("not_empty", 1, not_empty))
    atexit.register(dispatcher.close)
    _worker = (build_registry(), dispatcher)


def answer(flow: bytes | qm.Flow, question: str) -> dict[str, Any]:
    """Runs `flow` (a `Flow` or its bytes) on `question` in this process; the report, plain data
    that any serializer carries, with the process that ran it."""
    if _worker is None:
        start_worker()
    assert _worker is not None
    registry, dispatcher = _worker
    if not isinstance(flow, qm.Flow):
        flow = qm.Flow.from_bytes(flow)
    report = qm.run_blocking(flow, registry, question, dispatcher=dispatcher)
    return {**report, "pid": os.getpid()}


if __name__ == "__main__":
    report = answer(build_flow().to_bytes(), "how many words are here")
    print(json.dumps({k: report[k] for k in ("flow", "succeeded", "output")}))
