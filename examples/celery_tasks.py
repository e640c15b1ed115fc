"""Many runs on Celery: each worker process builds its registry and dispatcher once, when it
starts (`worker_process_init`, examples/worker_flows.py); a task carries the flow's bytes
(base64, so that JSON carries them) and a question, and returns the report as plain data.

Start workers with `celery -A celery_tasks worker` from examples/ against a broker of yours
(QM_CELERY_BROKER, QM_CELERY_BACKEND). Run as a script, it answers its questions with the tasks
run eagerly in this process, the same code path without a broker.

Run: python examples/celery_tasks.py   (needs `pip install celery`; says so and stops without it)
"""

import base64
import os
from typing import Any

import worker_flows

try:
    from celery import Celery  # type: ignore[import-not-found, import-untyped, unused-ignore]
    from celery.signals import worker_process_init  # type: ignore[import-not-found, import-untyped, unused-ignore]
except ImportError:
    Celery = None

if Celery is not None:
    app = Celery(
        "celery_tasks",
        broker=os.environ.get("QM_CELERY_BROKER", "memory://"),
        backend=os.environ.get("QM_CELERY_BACKEND", "cache+memory://"),
    )
    app.conf.update(task_serializer="json", result_serializer="json", accept_content=["json"])

    @worker_process_init.connect  # type: ignore[untyped-decorator, unused-ignore]
    def build_worker(**_: object) -> None:
        worker_flows.start_worker()

    @app.task  # type: ignore[untyped-decorator, unused-ignore]
    def answer(flow: str, question: str) -> dict[str, Any]:
        # A worker that runs tasks in its main process (`-P solo`) sends no worker_process_init:
        # `answer` builds the worker on its first task there.
        return worker_flows.answer(base64.b64decode(flow), question)


QUESTIONS = [f"question {i} for the workers" for i in range(4)]


def main() -> None:
    if Celery is None:
        print("celery is not installed here (pip install celery); nothing to show")
        return
    app.conf.update(task_always_eager=True, task_eager_propagates=True)
    flow = base64.b64encode(worker_flows.build_flow().to_bytes()).decode()
    for question in QUESTIONS:
        report = answer.delay(flow, question).get()
        assert report["succeeded"], report["failure"]
        print(f"{report['output'][0]:>9} in {question!r}")


if __name__ == "__main__":
    main()
