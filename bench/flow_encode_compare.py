"""Flow.digest and Flow.save of a 100,000-node flow beside cbrrr encoding the same content.

The flow is authored through FlowBuilder (blocks of two steps and a `par`, under one `seq`).
The comparison side is the flow's own document read back into Python dicts and lists (by cbor2)
and encoded by cbrrr, a small C extension DAG-CBOR encoder; its bytes are checked equal to ours,
so both sides write the same content to the same bytes. Its digest side adds BLAKE3 of cbrrr's
bytes (the `blake3` package).

cbrrr is a benchmark-only dependency: install it into a separate environment together with
this build, never into the project's own:

    python3 -m venv /tmp/benchvenv
    /tmp/benchvenv/bin/pip install cbrrr cbor2 blake3 scikit-build-core
    /tmp/benchvenv/bin/pip install --no-build-isolation .
    /tmp/benchvenv/bin/python bench/flow_encode_compare.py [NODES [REPEATS]]
"""

import os
import statistics
import sys
import tempfile
import time

import blake3
import cbor2

import python_authoring

try:
    import cbrrr
except ImportError:  # the comparison is skipped, our figures still print
    cbrrr = None

# Arguments: the number of nodes (100,000) and of runs per figure (7).
NODES = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
REPEATS = int(sys.argv[2]) if len(sys.argv) > 2 else 7


def author(nodes):
    # The flow python_authoring.py measures, in as many blocks of three nodes as fit.
    builder, root = python_authoring.author((nodes - 1) // 3)
    return builder.finish(root)


def median_time(fn):
    runs = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - start)
    return statistics.median(runs)


def main():
    flow = author(NODES)
    nodes = len(flow)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.qm")
        flow.save(path)
        with open(path, "rb") as f:
            file_bytes = f.read()
        document = file_bytes[10:]
        flow_dict = cbor2.loads(document)["flow"]
        flow_bytes_len = len(document) - 13  # the flow map after {"ir": "1.4", "flow":

        rows = []
        t = median_time(flow.digest)
        rows.append(("Flow.digest", t, flow_bytes_len))
        t = median_time(lambda: flow.save(path))
        rows.append(("Flow.save (encode + write)", t, len(file_bytes)))
        if cbrrr is not None:
            doc_dict = {"ir": "1.4", "flow": flow_dict}
            assert cbrrr.encode_dag_cbor(doc_dict) == document, "cbrrr wrote other bytes"
            assert blake3.blake3(cbrrr.encode_dag_cbor(flow_dict)).hexdigest() == flow.digest()
            t = median_time(lambda: cbrrr.encode_dag_cbor(flow_dict))
            rows.append(("cbrrr encode of the flow dict", t, flow_bytes_len))
            t = median_time(lambda: blake3.blake3(cbrrr.encode_dag_cbor(flow_dict)).digest())
            rows.append(("cbrrr encode + blake3 (digest)", t, flow_bytes_len))

            def cbrrr_save():
                data = b"QLLMARSH\x01\x00" + cbrrr.encode_dag_cbor(doc_dict)
                with open(path + ".cbrrr", "wb") as f:
                    f.write(data)

            t = median_time(cbrrr_save)
            rows.append(("cbrrr encode + write (save)", t, len(file_bytes)))

    print(f"{nodes} nodes, {len(file_bytes)} bytes per file, median of {REPEATS}")
    print(f"python {sys.version.split()[0]}, cbrrr {'absent' if cbrrr is None else 'present'}")
    for name, t, size in rows:
        print(
            f"{name:34} {t * 1e3:8.2f} ms  {t * 1e9 / nodes:7.0f} ns/node  {size / t / 1e6:7.0f} MB/s"
        )


if __name__ == "__main__":
    main()
