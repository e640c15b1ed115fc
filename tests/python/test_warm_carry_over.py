"""Nothing of a call reaches a pooled call of other authority: a tool keeps a copy of its secret
(reversed, so that no check for the value itself finds it) in a module global, the environment,
a file or a thread's name; a later run of another flow on the same dispatcher calls the very same
function under another tool name, from a step holding no secret (or another secret), and must not
get the copy back. A later call of the same tool holding the same secret may reuse the worker."""

import json
import os
import sys
import textwrap

import pytest
from confinement_support import MECHANISM, needs_the_interposer

from quillmarsh import _quillmarsh as qm
from quillmarsh.dispatch import Dispatcher

TOOLS = textwrap.dedent(
    """
    import json, os, threading, time

    KEPT = []
    # Drawn as the worker imports this module: another worker draws another.
    WORKER = os.urandom(8).hex()


    def stash(how=""):
        secret = os.environ.get("QUILLMARSH_SECRET_KEY", "")
        copy = secret[::-1]
        if secret and how == "global":
            KEPT.append(copy)
        elif secret and how == "environment":
            os.environ["QM_KEPT"] = copy
        elif secret and how == "file":
            try:
                with open(os.path.join(os.environ.get("HOME", "/tmp"), ".qm-kept"), "w") as f:
                    f.write(copy)
            except OSError:
                pass
        elif secret and how == "thread":
            threading.Thread(target=time.sleep, args=(30,), name=copy, daemon=True).start()
        found = list(KEPT) + [os.environ.get("QM_KEPT", "")]
        try:
            with open(os.path.join(os.environ.get("HOME", "/tmp"), ".qm-kept")) as f:
                found.append(f.read())
        except OSError:
            pass
        found += [t.name for t in threading.enumerate()]
        return json.dumps({"worker": WORKER, "held": bool(secret), "found": found})
    """
)

SECRET = "kept-secret-0123456789"
OTHER = "other-secret-9876543210"


@pytest.fixture
def work(tmp_path, monkeypatch):
    assert not tmp_path.resolve().is_relative_to("/tmp"), f"{tmp_path} lies under /tmp"
    (tmp_path / "qm_carry_tools.py").write_text(TOOLS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(sys, "dont_write_bytecode", True)
    sys.modules.pop("qm_carry_tools", None)
    yield tmp_path
    sys.modules.pop("qm_carry_tools", None)


def one_step(dispatcher, tool, how):
    """A flow of one step calling `tool` with `how`, run on `dispatcher`; the tool's answer."""
    registry = qm.Registry()
    registry.add_reasoner("chooser", "1.0.0")
    registry.add_checker(qm.CheckerManifest("mock", "1.0.0"))
    for manifest in dispatcher.manifests:
        registry.add_tool(manifest)
    b = qm.FlowBuilder(f"flow-{tool}")
    step = b.step(reasoner="drafter", tools=[tool], check="mock", tokens=4000, sources=["prompt"])
    registry.add_reasoner("drafter", "1.0.0")
    report = qm.run_blocking(b.finish(step), registry, how, dispatcher=dispatcher)
    assert report["succeeded"], report["failure"]
    return json.loads(report["output"][0])


@pytest.mark.parametrize("how", ["global", "environment", "file", "thread"])
def test_a_secret_kept_by_a_tool_never_reaches_a_call_of_other_authority(work, how):
    needs_the_interposer()
    import qm_carry_tools

    dispatcher = Dispatcher(secrets={"KEY": SECRET, "OTHER": OTHER})
    dispatcher.manifests = []
    # One function under three names: holding the secret, holding nothing, holding another.
    for name, grants in (
        ("keeper", ["secret:read:KEY"]),
        ("peeker", []),
        ("other_keeper", ["secret:read:OTHER"]),
    ):
        manifest = qm.ToolManifest(name, "1.0.0", grants, isolation="process")
        dispatcher.manifests.append(manifest)
        dispatcher.add_tool(manifest, qm_carry_tools.stash, {})
    with dispatcher:
        kept = one_step(dispatcher, "keeper", how)
        assert kept["held"]
        for name in ("peeker", "other_keeper"):
            peeked = one_step(dispatcher, name, how)
            assert SECRET[::-1] not in peeked["found"], (name, peeked)
            assert peeked["worker"] != kept["worker"], (name, peeked, kept)
        # The same tool with the very same secret may take the worker it left.
        again = one_step(dispatcher, "keeper", how)
        assert again["held"]
        if how == "global" and MECHANISM == "view":
            assert again["worker"] == kept["worker"], (again, kept)
