"""`Flow.plan` of flows authored afresh at 1k and 100k nodes: µs a node (wall clock, and the
planning thread's CPU time, the steadier figure on a busy machine), the minor page faults
taken a node, and how much the process's resident memory grows over the plan of a 100k-node
flow, per node.

Each flow is authored under a name of its own and its digest taken before the plan is timed, so
no kept plan answers and the time is the compile's. Every plan stays kept, as the process keeps it.

Run (after tools/setup.sh): .venv/bin/python bench/plan_memory.py [SMALL LARGE [REPEATS]]
(blocks of three nodes: 333 and 33333 by default, REPEATS flows at the small size, a fifth as
many, at least one, at the large)
"""

import gc
import itertools
import os
import pathlib
import resource
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import python_authoring

FRESH = itertools.count()


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def faults() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def plan(blocks: int, repeats: int) -> tuple[float, float, float, float]:
    registry = python_authoring.bench_registry()
    times, cpu, grown, faulted = [], [], [], []
    for _ in range(repeats):
        builder, root = python_authoring.author(blocks, f"bench-{next(FRESH)}")
        flow = builder.finish(root)
        flow.digest()
        gc.collect()
        before, faults_before = rss(), faults()
        start, start_cpu = time.perf_counter(), time.thread_time()
        flow.plan(registry)
        cpu.append((time.thread_time() - start_cpu) / len(flow))
        times.append((time.perf_counter() - start) / len(flow))
        faulted.append((faults() - faults_before) / len(flow))
        grown.append((rss() - before) / len(flow))
    return (
        statistics.median(times) * 1e6,
        statistics.median(grown),
        statistics.median(faulted),
        statistics.median(cpu) * 1e6,
    )


def main() -> None:
    blocks = [int(a) for a in sys.argv[1:3]] if len(sys.argv) >= 3 else [333, 33333]
    repeats = int(sys.argv[3]) if len(sys.argv) >= 4 else 15
    small = plan(blocks[0], repeats)
    large = plan(blocks[1], max(1, repeats // 5))
    print(
        f"1k {small[0]:.2f} µs a node, 100k {large[0]:.2f} µs a node, "
        f"ratio {large[0] / small[0]:.2f}x; CPU 1k {small[3]:.2f}, 100k {large[3]:.2f} µs a node, "
        f"ratio {large[3] / small[3]:.2f}x; page faults a node {small[2]:.3f} (1k), "
        f"{large[2]:.3f} (100k); resident memory a node of a fresh 100k plan "
        f"{large[1]:.0f} B; load {os.getloadavg()[0]:.1f}"
    )


if __name__ == "__main__":
    main()
