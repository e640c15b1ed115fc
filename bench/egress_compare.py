"""A granted HTTP request from a pooled process tool, through the host's egress proxy, against the
same request made directly by a host tool.

Each mode is a `seq` of CALLS steps run through run_blocking, after a warm run, against a
loopback HTTP server this process starts (one small response per request, `Connection: close`
as the proxy forwards it):

- proxied: a process tool (a pooled worker; its step holds `net:connect:127.0.0.1:PORT`) that
  GETs the server with urllib through HTTP_PROXY;
- call alone: the same pooled process tool that answers without a request (the call's own cost:
  the call line, the attestation, the worker's hold);
- direct: a host tool (isolation "inproc") that GETs the server with urllib, no proxy.

Per call: the seq's wall time over CALLS. The goal: proxied <= 1.5 x direct + the call alone.
Rounds alternate the modes' order; figures are medians over ROUNDS.

Run (after tools/setup.sh): .venv/bin/python bench/egress_compare.py [CALLS [ROUNDS]]
"""

import http.server
import os
import statistics
import sys
import tempfile
import textwrap
import threading
import time

CALLS = 200
ROUNDS = 5


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else CALLS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    work = tempfile.mkdtemp(prefix="qm-egress-bench-", dir="/var/tmp")
    os.chdir(work)
    with open("qm_bench_egress_tools.py", "w") as f:
        f.write(
            textwrap.dedent(
                f"""
                import urllib.request

                def fetch(text=""):
                    with urllib.request.urlopen("http://127.0.0.1:{port}/", timeout=20) as r:
                        return r.read().decode()

                def answer(text=""):
                    return "ok"
                """
            )
        )
    sys.path.insert(0, work)
    import qm_bench_egress_tools as tools

    from quillmarsh import _quillmarsh as qm
    from quillmarsh.dispatch import Dispatcher

    grant = f"net:connect:127.0.0.1:{port}"
    manifests = {
        "proxied": (qm.ToolManifest("fetch", "1.0.0", [grant], isolation="process"), tools.fetch),
        "call alone": (
            qm.ToolManifest("answer", "1.0.0", [grant], isolation="process"),
            tools.answer,
        ),
        "direct": (qm.ToolManifest("fetch", "1.0.0", [grant], isolation="inproc"), tools.fetch),
    }

    def per_call(mode, n):
        manifest, fn = manifests[mode]
        registry = qm.Registry()
        registry.add_reasoner("r", "1.0.0")
        registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
        registry.add_tool(manifest)
        b = qm.FlowBuilder("bench")
        steps = [
            b.step(reasoner="r", tools=[manifest.name], check="mock", tokens=1, sources=[])
            for _ in range(n)
        ]
        flow = b.finish(b.seq(steps))
        with Dispatcher() as d:
            d.add_tool(manifest, fn)
            report = qm.run_blocking(flow, registry, dispatcher=d)  # warm
            assert report["succeeded"], report["failure"]
            started = time.perf_counter()
            report = qm.run_blocking(flow, registry, dispatcher=d)
            took = time.perf_counter() - started
            assert report["succeeded"], report["failure"]
        return took / n

    figures = {mode: [] for mode in manifests}
    for r in range(rounds):
        order = list(manifests) if r % 2 == 0 else list(reversed(manifests))
        for mode in order:
            figures[mode].append(per_call(mode, calls))
    medians = {mode: statistics.median(values) * 1e6 for mode, values in figures.items()}
    for mode, value in medians.items():
        spread = ", ".join(f"{v * 1e6:.0f}" for v in figures[mode])
        print(f"{mode:>10}: {value:8.0f} us per call (rounds: {spread})")
    goal = 1.5 * medians["direct"] + medians["call alone"]
    print(
        f"proxied / (1.5 x direct + call alone) = {medians['proxied'] / goal:.2f} "
        f"(goal <= 1.00); proxied - call alone = {medians['proxied'] - medians['call alone']:.0f}"
        f" us against direct {medians['direct']:.0f} us"
    )
    server.shutdown()


if __name__ == "__main__":
    main()
