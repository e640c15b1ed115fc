"""Times our BLAKE3 against the Python `blake3` package at the same input sizes, side by side.

Usage: python bench/blake3_compare.py [path/to/blake3_bench] [--quick]
(default: build/bench/blake3_bench, built with -DQM_BUILD_BENCH=ON); --quick runs each side once
at the two small sizes, to check that the script runs.

Our figure is the C++ one-shot `qm::blake3::hash` from Google Benchmark. The reference is the
`blake3` package's native code (single-threaded, its default), timed per call of
`blake3.blake3(data).digest()`; no C build of the reference implementation is packaged for this
system, so the package stands in for it. The interpreter's call overhead is estimated as the
time of the call on empty input less one block compression (empty input still compresses one
block; a block's cost is taken as (t(1024) - t(64)) / 15, the cost of the 15 further blocks of
a 1 KiB input), and is subtracted in the last columns so that they compare hashing work alone.
The machine is shared, so the two sides run in alternating rounds and each keeps its best.
"""

import json
import subprocess
import sys
import timeit

import blake3

SIZES = [64, 1024, 64 << 10, 1 << 20, 16 << 20]
ROUNDS = 3


def ours(exe: str, sizes: list[int], quick: bool) -> dict[int, float]:
    pattern = "|".join(str(size) for size in sizes)
    args = [exe, f"--benchmark_filter=^BM_Blake3/({pattern})$", "--benchmark_format=json"]
    args += ["--benchmark_min_time=0"] if quick else ["--benchmark_repetitions=3"]
    out = subprocess.run(args, capture_output=True, text=True, check=True)
    result: dict[int, float] = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        size = int(b["name"].split("/")[1])
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        result[size] = min(result.get(size, float("inf")), b["real_time"] * scale)
    return result


def per_call_ns(data: bytes, quick: bool) -> float:
    def call():
        blake3.blake3(data).digest()

    timer = timeit.Timer(call)
    if quick:
        return timer.timeit(number=1) * 1e9
    number, _ = timer.autorange()
    number = max(number, 1)
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9


def main() -> None:
    args = [arg for arg in sys.argv[1:] if arg != "--quick"]
    quick = len(args) < len(sys.argv) - 1
    sizes = SIZES[:2] if quick else SIZES
    exe = args[0] if args else "build/bench/blake3_bench"
    data = {size: bytes((i * 131 + 7) % 256 for i in range(size)) for size in sizes}
    data[0] = b""
    mine = {size: float("inf") for size in sizes}
    theirs = {size: float("inf") for size in [0, *sizes]}
    for _ in range(1 if quick else ROUNDS):
        for size, t in ours(exe, sizes, quick).items():
            mine[size] = min(mine[size], t)
        for size in theirs:
            theirs[size] = min(theirs[size], per_call_ns(data[size], quick))
    block = (theirs[1024] - theirs[64]) / 15
    overhead = theirs[0] - block
    print(f"Python: one block {block:.0f} ns; call overhead {overhead:.0f} ns")
    print(
        f"{'size':>9} {'ours ns':>10} {'python ns':>10} {'python-ovh':>10} "
        f"{'ours/py':>8} {'ours/(py-ovh)':>13}"
    )
    for size in sizes:
        work = max(theirs[size] - overhead, 1.0)
        print(
            f"{size:>9} {mine[size]:>10.0f} {theirs[size]:>10.0f} {work:>10.0f} "
            f"{mine[size] / theirs[size]:>8.2f} {mine[size] / work:>13.2f}"
        )


if __name__ == "__main__":
    main()
