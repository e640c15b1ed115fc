"""Many runs on Ray: one actor per worker process, holding that process's registry and
dispatcher (examples/worker_flows.py); tasks send the flow's bytes and a question, and get the
report back as plain data.

Run: python examples/ray_actors.py   (needs `pip install ray`; says so and stops without it)
"""

import sys
from typing import Any

import worker_flows

QUESTIONS = [f"question {i} for the actors" for i in range(8)]


def main() -> None:
    try:
        import ray  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        print("ray is not installed here (pip install ray); nothing to show")
        return

    @ray.remote
    class Answerer:
        """One per worker process: the registry and dispatcher are built once, in __init__."""

        def __init__(self) -> None:
            worker_flows.start_worker()

        def answer(self, flow: bytes, question: str) -> dict[str, Any]:
            return worker_flows.answer(flow, question)

    ray.init(runtime_env={"working_dir": str(worker_flows.__file__).rsplit("/", 1)[0]})
    try:
        actors = [Answerer.remote() for _ in range(2)]  # type: ignore[attr-defined, unused-ignore]
        flow = ray.put(worker_flows.build_flow().to_bytes())
        pending = [actors[i % 2].answer.remote(flow, q) for i, q in enumerate(QUESTIONS)]
        for question, report in zip(QUESTIONS, ray.get(pending)):
            assert report["succeeded"], report["failure"]
            print(f"{report['output'][0]:>9} in {question!r}")
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
    sys.exit(0)
