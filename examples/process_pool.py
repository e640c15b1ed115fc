"""Many runs on a pool of worker processes: a `ProcessPoolExecutor` whose initializer builds each
worker's registry and dispatcher (examples/worker_flows.py), fed the flow's bytes and the
questions, its reports coming back as plain dicts.

Run: python examples/process_pool.py [spawn|fork|forkserver]   (spawn when not given)
"""

import concurrent.futures
import multiprocessing
import sys

import worker_flows

QUESTIONS = [f"question number {i} has {'many ' * i}words" for i in range(8)]


def main(method: str) -> None:
    flow = worker_flows.build_flow().to_bytes()  # the same bytes for every task
    context = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(
        2, mp_context=context, initializer=worker_flows.start_worker
    ) as pool:
        reports = list(pool.map(worker_flows.answer, [flow] * len(QUESTIONS), QUESTIONS))
    for question, report in zip(QUESTIONS, reports):
        assert report["succeeded"], report["failure"]
        print(f"{report['output'][0]:>9} in {question!r}")
    print(f"{len(reports)} runs in {len({r['pid'] for r in reports})} worker processes ({method})")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "spawn")
