"""Context for bench/cbor_bench.cpp: cbor2's canonical dumps and loads on the same ~1 MB records.

Run: .venv/bin/python bench/cbor_compare.py [RECORDS]
"""

import sys
import time

import cbor2

RECORDS = 7000
KINDS = ["alpha", "beta", "gamma"]


def record_tree(count: int = RECORDS) -> list:
    # The same records, keys in the same declaration order, as record_tree() in cbor_bench.cpp.
    records = []
    for i in range(count):
        records.append(
            {
                "id": i,
                "name": f"record-{i}",
                "kind": KINDS[i % 3],
                "amount": i * 7919 % 1000003 - 500000,
                "description": f"a record of the benchmark, number {i}",
                "tags": [f"t{i % 10}", f"t{i % 7}", "shared"],
                "meta": {"created": 1700000000 + i, "owner": f"user{i % 100}", "ok": i % 2 == 0},
            }
        )
    return records


def best_of(fn, repeat: int = 7, number: int = 5) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def main(count: int = RECORDS) -> None:
    tree = record_tree(count)
    data = cbor2.dumps(tree, canonical=True)
    size = len(data)
    dumps = best_of(lambda: cbor2.dumps(tree, canonical=True))
    loads = best_of(lambda: cbor2.loads(data))
    kind = "C extension" if type(cbor2.loads).__name__ == "builtin_function_or_method" else "Python"
    print(f"cbor2 ({kind}), input {size} bytes")
    print(f"dumps(canonical=True): {dumps * 1e3:.2f} ms, {size / dumps / 2**20:.1f} MiB/s")
    print(f"loads:                 {loads * 1e3:.2f} ms, {size / loads / 2**20:.1f} MiB/s")


if __name__ == "__main__":
    main(*(int(arg) for arg in sys.argv[1:2]))
