"""Parking and resuming a gated run on SQLite: the engine time of each, per run (goal: under
50 ms each).

- park: `run_blocking` of a one-gate flow whose policy has no approver in the process, with a
  SQLite ledger store: compile (cached after the first), the store's row, the request kept with
  the policy's keys, the run's log moved into the database and the row parked. Beside it, the
  same flow approved in the process (an approver answering at once), for scale.
- decide: `_ledger_decide`, what `python -m quillmarsh approve` does past reading its
  arguments: the request read back, the key checked against the policy's approvers, the
  decision signed and written once (the interpreter's start-up of the command is not engine
  time, and is left out).
- resume: `quillmarsh.resume` of the approved run, up to its end (the gate reads the decision
  from the store, the body runs a host tool); measured only where `quillmarsh.resume` exists.

Each figure is the median of ROUNDS rounds of RUNS runs each, in milliseconds per run.

Run (after tools/setup.sh): .venv/bin/python bench/parked_gate.py [RUNS [ROUNDS]]
"""

import pathlib
import statistics
import sys
import tempfile
import time

import quillmarsh
from quillmarsh import _keys
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

RUNS = 50
ROUNDS = 5

DEPLOY = qm.ToolManifest(
    "deploy", "1.0.0", ["net:connect:prod.example.com:443"], isolation="inproc"
)
HOLD = qm.ToolManifest("hold", "1.0.0", [], isolation="inproc")


def registry(public: str) -> qm.Registry:
    r = qm.Registry()
    r.add_reasoner("drafter", "1.0.0")
    r.add_checker(qm.CheckerManifest("ok", "1.0.0"))
    r.add_tool(DEPLOY)
    r.add_tool(HOLD)
    r.add_policy("release", approvers={"alice": public})
    return r


def flow() -> qm.Flow:
    b = qm.FlowBuilder("ship")
    body = b.step(reasoner="drafter", tools=["deploy"], check="ok", tokens=100, sources=["prompt"])
    deny = b.step(reasoner="drafter", tools=["hold"], check="ok", tokens=100, sources=["prompt"])
    root = b.seq([b.gate(policy="release", body=body, on_deny=deny, seconds=3600)])
    b.set_cap(root, [])
    return b.finish(root)


def dispatcher(approver=None) -> Dispatcher:
    d = Dispatcher()
    d.add_tool(DEPLOY, lambda text: "deployed")
    d.add_tool(HOLD, lambda text: "held")
    d.add_checker(qm.Checker("ok", 1, lambda judged: True))
    if approver is not None:
        d.add_approver("release", approver)
    return d


def per_run(times: list[float]) -> str:
    return f"{statistics.median(times) * 1000:.2f} ms"


def main(runs: int, rounds: int) -> None:
    folder = pathlib.Path(tempfile.mkdtemp(prefix="parked-gate-", dir="/var/tmp"))
    key = folder / "alice.key"
    public = _keys.keygen(key)
    seed = _keys.seed_of(key)
    reg, shipping = registry(public), flow()
    park_times, approved_times, decide_times, resume_times = [], [], [], []

    def alice(request):
        return quillmarsh.Approval("alice", True, signature=quillmarsh.sign_approval(key, request))

    with dispatcher() as nobody, dispatcher(alice) as here:
        for round_ in range(rounds):
            db = str(folder / f"round{round_}.db")
            qm.run_blocking(shipping, reg, "warm", dispatcher=here, ledger=db)
            started = time.perf_counter()
            for _ in range(runs):
                qm.run_blocking(shipping, reg, "ship it", dispatcher=here, ledger=db)
            approved_times.append((time.perf_counter() - started) / runs)
            parked = []
            started = time.perf_counter()
            for _ in range(runs):
                report = qm.run_blocking(shipping, reg, "ship it", dispatcher=nobody, ledger=db)
                parked.append(report["run"])
            park_times.append((time.perf_counter() - started) / runs)
            assert report["class"] == "awaiting_approval", report["failure"]
            requests = [qm._ledger_requests(db, run)[0]["request"] for run in parked]
            started = time.perf_counter()
            for run, request in zip(parked, requests):
                qm._ledger_decide(db, run, request, "alice", True, None, seed)
            decide_times.append((time.perf_counter() - started) / runs)
            if hasattr(quillmarsh, "resume"):
                started = time.perf_counter()
                for run in parked:
                    done = quillmarsh.resume(run, reg, ledger=db, dispatcher=nobody)
                    assert done["succeeded"], done["failure"]
                resume_times.append((time.perf_counter() - started) / runs)
    print(f"park (run_blocking up to the parked row), per run: {per_run(park_times)}")
    print(f"the same run approved in the process, per run:      {per_run(approved_times)}")
    print(f"decide (_ledger_decide), per decision:              {per_run(decide_times)}")
    if resume_times:
        print(f"resume to the end, per run:                         {per_run(resume_times)}")
    else:
        print("resume: not measured (quillmarsh.resume is not in this build)")


if __name__ == "__main__":
    main(
        int(sys.argv[1]) if len(sys.argv) > 1 else RUNS,
        int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS,
    )
