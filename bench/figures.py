"""The headline figures of planning, the decimal and BLAKE3, measured side by side in one run.

Usage: python bench/figures.py [BUILD_DIR] [--quick]
BUILD_DIR holds the benchmarks (default build/bench: a Release build with -DQM_BUILD_BENCH=ON);
the Python figures use the installed extension. --quick runs every part once at a tiny size, to
check that the script runs.

- `Flow.plan` from Python on bench/python_authoring.py's flow at 1k, 10k and 100k nodes: the
  first plan of a flow authored afresh (each under a name of its own, so that no kept plan or
  digest answers), the median over 15, 7 and 3 flows, and the 100k / 1k ratio per node (goal: at
  most 1.3x); and the same compile natively (`BM_plan` in ir_authoring_bench);
- the full compile of bench/report_bench.cpp's flows at 1k, 10k and 100k nodes (`BM_Compile`);
- the decimal's arithmetic (decimal_bench);
- BLAKE3 against the `blake3` package from 64 B to 16 MiB (bench/blake3_compare.py).
"""

import itertools
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import blake3_compare  # noqa: E402
import python_authoring  # noqa: E402


def google_bench(exe: pathlib.Path, pattern: str, quick: bool) -> dict[str, dict]:
    args = [str(exe), f"--benchmark_filter={pattern}", "--benchmark_format=json"]
    args += ["--benchmark_min_time=0"] if quick else ["--benchmark_repetitions=3"]
    out = subprocess.run(args, capture_output=True, text=True, check=True)
    best: dict[str, dict] = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b["run_name"]
        if name not in best or b["real_time"] < best[name]["real_time"]:
            best[name] = b
    return best


def ns(b: dict) -> float:
    return b["real_time"] * {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]


FRESH = itertools.count()


def python_plan(blocks: int, repeats: int) -> tuple[int, float]:
    registry = python_authoring.bench_registry()
    times = []
    nodes = 0
    for _ in range(repeats):
        builder, root = python_authoring.author(blocks, f"bench-{next(FRESH)}")
        flow = builder.finish(root)
        nodes = len(flow)
        start = time.perf_counter()
        flow.plan(registry)
        times.append(time.perf_counter() - start)
    return nodes, statistics.median(times)


def main() -> None:
    args = [arg for arg in sys.argv[1:] if arg != "--quick"]
    quick = len(args) < len(sys.argv) - 1
    build = pathlib.Path(args[0] if args else "build/bench")
    blocks = [3, 33] if quick else [333, 3333, 33333]

    print(f"Flow.plan per node (bench/python_authoring.py's flow), load {os.getloadavg()[0]:.1f}:")
    native = google_bench(
        build / "ir_authoring_bench", "^BM_plan/333$" if quick else "^BM_plan/", quick
    )
    per_node = []
    for n, repeats in zip(blocks, [15, 7, 3]):
        nodes, seconds = python_plan(n, 1 if quick else repeats)
        per_node.append(seconds / nodes)
        key = f"BM_plan/{n}"
        here = f"{ns(native[key]) / nodes / 1e3:6.2f} µs natively" if key in native else ""
        print(f"  {nodes:>7} nodes: {seconds / nodes * 1e6:6.2f} µs from Python, {here}")
    print(f"  largest / smallest, per node from Python: {per_node[-1] / per_node[0]:.2f}x")

    print("Full compile per node (bench/report_bench.cpp's flows):")
    pattern = "^BM_Compile/1000$" if quick else "^BM_Compile/"
    for name, b in google_bench(build / "report_bench", pattern, quick).items():
        nodes = int(name.split("/")[1])
        print(f"  {name:>18}: {ns(b) / nodes / 1e3:6.2f} µs")

    print("Decimal (bench/decimal_bench.cpp), ns per operation:")
    for name, b in google_bench(build / "decimal_bench", ".", quick).items():
        print(f"  {name:>16}: {ns(b):8.1f}")

    print("BLAKE3 against the blake3 package:")
    sys.argv = [sys.argv[0], str(build / "blake3_bench")] + (["--quick"] if quick else [])
    blake3_compare.main()


if __name__ == "__main__":
    main()
