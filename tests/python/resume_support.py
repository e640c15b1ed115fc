"""What the resume tests share: a flow of six steps (host and process tools, a `map_dyn` and a
`par`) whose host tools write down every call they make, a dispatcher serving it, and the host
program a test starts, kills and resumes.

Every host tool call appends "TOOL|KEY|TEXT" to the file named by QM_RESUME_SEEN, synced before
the tool goes on, so that what a tool did is read from outside the engine afterwards."""

import os
import random
import time

import quillmarsh
from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

HERE = os.path.dirname(os.path.abspath(__file__))


def _seen(tool, text):
    path = os.environ.get("QM_RESUME_SEEN")
    if path:
        try:
            key = quillmarsh.current_call().key
        except RuntimeError:
            key = None
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        os.write(fd, f"{tool}|{key}|{text}\n".encode())
        os.fsync(fd)
        os.close(fd)
    pause = float(os.environ.get("QM_RESUME_PAUSE", "0"))
    if pause:
        time.sleep(random.uniform(0, pause))
    if os.environ.get("QM_RESUME_HOLD") == tool:
        # Held until the test kills its host, or the engine gives up on the call.
        deadline = time.monotonic() + 600
        while not quillmarsh.stop_requested() and time.monotonic() < deadline:
            time.sleep(0.02)


def fetch(text: str) -> str:
    _seen("fetch", text)
    return f"fetched {text}"


def split(text: str) -> list[str]:
    _seen("split", text)
    return [f"{text}#{i}" for i in range(3)]


def upper(text: str) -> str:  # a process tool
    return text.upper()


# The tools that receive several outputs sort them: a `map_dyn`'s and a `par`'s come in the order
# their branches ended.
def left(texts: list[str]) -> str:
    _seen("left", ",".join(sorted(texts)))
    return "L[" + ",".join(sorted(texts)) + "]"


def right(texts: list[str]) -> str:  # a process tool
    return "R[" + ",".join(sorted(texts)) + "]"


def join(texts: list[str]) -> str:
    _seen("join", ",".join(sorted(texts)))
    return " + ".join(sorted(texts))


HOST_TOOLS = {"fetch": fetch, "split": split, "left": left, "join": join}
CHILD_TOOLS = {"upper": upper, "right": right}


def manifest(name, pure=True):
    isolation = "process" if name in CHILD_TOOLS else "inproc"
    return qm.ToolManifest(name, "1.0.0", [], isolation=isolation, pure=pure)


def registry(impure=()):
    registry = qm.Registry()
    for name in [*HOST_TOOLS, *CHILD_TOOLS]:
        registry.add_tool(manifest(name, pure=name not in impure))
    registry.add_reasoner("drafter", "1.0.0")
    registry.add_checker(qm.CheckerManifest("lint", "1.0.0"))
    return registry


def six_steps():
    """fetch; map_dyn(split, upper); par(left, right); join."""
    b = qm.FlowBuilder("six")

    def step(tool, source="condensate"):
        return b.step(reasoner="drafter", tools=[tool], check="lint", tokens=100, sources=[source])

    fetched = step("fetch", "prompt")
    fanned = b.map_dyn(producer=step("split"), worker=step("upper"), max_fanout=8)
    both = b.par([step("left"), step("right")])
    return b.finish(b.seq([fetched, fanned, both, step("join")]))


def dispatcher(impure=()):
    d = Dispatcher()
    for name, fn in [*HOST_TOOLS.items(), *CHILD_TOOLS.items()]:
        d.add_tool(manifest(name, pure=name not in impure), fn)
    d.add_checker(qm.Checker("lint", 1, lambda judged: True))
    return d


def key_of_call(text: str) -> str:  # a process tool: the key its call runs under
    return str(quillmarsh.current_call().key)
