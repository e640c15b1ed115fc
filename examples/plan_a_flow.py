"""Author a governed flow, save and reload it, plan it, and read the report.

The flow reviews a code change: two readers run side by side (their authority must be provably
disjoint), a writer drafts a report under a cap, a repair loop retries the draft until a checker
passes it, and the whole run is held to a token and dollar budget. A second flow, which lets two
parallel branches write the same place, shows what a refused plan looks like.
"""

import json
import os
import tempfile

import quillmarsh as qm

# What the flow may name: tools with the authority they need, a priced reasoner, checkers.
registry = qm.Registry()
registry.add_tool(qm.ToolManifest("read_src", "1.0.0", ["fs:read:/src/**"]))
registry.add_tool(qm.ToolManifest("read_tests", "1.0.0", ["fs:read:/tests/**"]))
registry.add_tool(
    qm.ToolManifest("write_report", "1.0.0", ["fs:write:/out/**"], journalled=True, pure=False)
)
registry.add_reasoner(
    "drafter",
    "1.2.0",
    usd_per_million_in="3",
    usd_per_million_out="15",
    as_of=(2025, 1, 1),
    max_output=4096,
)
registry.add_checker(qm.CheckerManifest("well_formed", "1.0.0"))
registry.add_checker(qm.CheckerManifest("tests_pass", "1.0.0"))

# Authoring: node ids are arena indexes; a child exists before the node that names it.
b = qm.FlowBuilder("review", tokens=200_000, usd="2.50", profiles=["A"])
read_src = b.step(
    reasoner="drafter", tools=["read_src"], check="well_formed", tokens=8_000, sources=["prompt"]
)
read_tests = b.step(
    reasoner="drafter", tools=["read_tests"], check="well_formed", tokens=8_000, sources=["prompt"]
)
readers = b.par([read_src, read_tests])
draft = b.step(
    reasoner="drafter",
    tools=["write_report"],
    check="well_formed",
    tokens=16_000,
    sources=["condensate"],
)
b.set_cap(draft, ["fs:write:/out/**"])
checked = b.repair(draft, verifier="tests_pass", k=2)
root = b.seq([readers, checked])
b.set_budget(root, tokens=150_000, usd="1.00")
flow = b.finish(root)
print(flow, flow.kinds())

# The .qm file is the interchange artefact; its BLAKE3 digest is the flow's identity.
with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "review.qm")
    flow.save(path)
    loaded = qm.Flow.load(path)
    assert loaded.digest() == flow.digest()
    print(f"saved and reloaded {os.path.getsize(path)} bytes, digest {loaded.digest()}")

# Compiling proves authority, disjointness and cost before anything runs.
plan = loaded.plan(registry)
print(f"\n{plan}: worst case ${plan.cost_ceiling}\n")
print(plan.explain())

# Running it: without a dispatcher, the scripted mock runner carries out every step (each check
# passes, each step spends one call and nothing else), and the report says what happened, step by step, from the ledger.
report = qm.run_blocking(loaded, registry)
print("the run's report:\n")
print(json.dumps(report, indent=2))
print()

# Two parallel branches that may write the same files cannot be proved independent.
b = qm.FlowBuilder("clash")
first = b.step(
    reasoner="drafter", tools=["write_report"], check="well_formed", tokens=1_000, sources=[]
)
second = b.step(
    reasoner="drafter", tools=["write_report"], check="well_formed", tokens=1_000, sources=[]
)
b.par([first, second])
try:
    b.finish(2).plan(registry)
except qm.CompileError as error:
    print("the second flow was refused:\n")
    print(error)
