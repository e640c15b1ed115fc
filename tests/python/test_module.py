"""The module's shape: registration order, text signatures and the small module functions."""

import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import quillmarsh
from quillmarsh import _quillmarsh as qm

# The full registration order: the module's 39 public names.
REGISTRATION_ORDER = [
    "engine_version",
    "ir_version",
    "ToolManifest",
    "CheckerManifest",
    "parse_grant",
    "Checker",
    "Registry",
    "FlowBuilder",
    "Flow",
    "Plan",
    "combinators",
    "reference_flow_digest",
    "QuillMarshError",
    "GrantViolation",
    "BudgetExceeded",
    "EvidenceRejected",
    "DisjointnessUnproven",
    "SandboxError",
    "ProviderError",
    "CompileError",
    "BoundExhausted",
    "RepairExhausted",
    "LoopExhausted",
    "AgentExhausted",
    "FanoutExceeded",
    "QuorumNotReached",
    "RaceLost",
    "RunnerError",
    "Panicked",
    "Cancelled",
    "UnmatchedRoute",
    "AllBranchesFailed",
    "IllegalTransition",
    "LedgerChainBroken",
    "CanonicalError",
    "ContextOverBudget",
    "UnknownNode",
    "AwaitingApproval",
    "run_blocking",
    "concurrent_children",
]


def test_all_follows_registration_order():
    assert qm.__all__ == REGISTRATION_ORDER
    # The package adds its own names after the extension's, so that a star import brings every
    # name the guide uses.
    assert quillmarsh.__all__ == [
        *qm.__all__,
        "run",
        "stream",
        "Ledger",
        "verify_ledger",
        "openai_reasoner",
        "report_usage",
        "stop_requested",
        "current_call",
        "Call",
        "ToolCall",
        "Attempt",
        "current_attempt",
        "Approval",
        "ApprovalRequest",
        "sign_approval",
        "resume",
        "resume_async",
        "InDoubt",
    ]
    assert not hasattr(qm, "Waker")


def test_module_definition():
    assert qm.__name__ == "quillmarsh._quillmarsh"
    assert qm.__doc__ == ""


@pytest.mark.parametrize(
    "name, signature",
    [
        ("engine_version", "()"),
        ("ir_version", "()"),
        ("parse_grant", "(atom)"),
        ("combinators", "()"),
        ("reference_flow_digest", "()"),
        ("FlowBuilder", "(name, *, tokens=None, usd=None, calls=None, seconds=None, profiles=...)"),
        ("Flow", None),
        ("Plan", None),
        ("Registry", "()"),
        (
            "ToolManifest",
            '(name, version, grants, *, pure=True, journalled=False, isolation="process", '
            'description="", input_schema=None, gil_bound=False)',
        ),
        ("CheckerManifest", '(name, version, *, description="")'),
        ("Checker", "(name, version, judge, grants=...)"),
        (
            "run_blocking",
            "(flow, registry, input=None, *, strict=False, dispatcher=None, ledger=None, "
            "on_event=None)",
        ),
        ("concurrent_children", "()"),
    ],
)
def test_text_signatures(name, signature):
    assert getattr(qm, name).__text_signature__ == signature


CLASSES = {
    "ToolManifest": True,
    "CheckerManifest": True,
    "Checker": True,
    "Registry": True,
    "FlowBuilder": True,
    "Flow": False,
    "Plan": False,
}


@pytest.mark.parametrize("name, constructible", CLASSES.items())
def test_class_shape(name, constructible):
    cls = getattr(qm, name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "quillmarsh._quillmarsh"
    assert cls.__qualname__ == name
    assert cls.__doc__
    if not constructible:
        with pytest.raises(TypeError):
            cls()


def test_functions_are_bound_to_the_module():
    for name in [
        "engine_version",
        "ir_version",
        "parse_grant",
        "combinators",
        "reference_flow_digest",
        "run_blocking",
        "concurrent_children",
    ]:
        function = getattr(qm, name)
        assert function.__module__ == "quillmarsh._quillmarsh"
        assert function.__self__ is qm


def test_versions():
    assert qm.engine_version() == "0.1.0"
    assert qm.ir_version() == "1.4"
    with pytest.raises(TypeError):
        qm.engine_version(1)
    with pytest.raises(TypeError):
        qm.combinators(x=1)


def test_the_package_version_is_the_engine_version():
    assert quillmarsh.__version__ == qm.engine_version()
    assert quillmarsh.__version__ == importlib.metadata.version("quillmarsh")


def test_a_source_tree_without_its_extension_says_how_to_build_it(tmp_path):
    # The package's Python files as a checkout holds them before anything is built.
    source = pathlib.Path(__file__).resolve().parents[2] / "src" / "quillmarsh"
    shutil.copytree(source, tmp_path / "quillmarsh", ignore=shutil.ignore_patterns("*.so"))
    code = "import sys; sys.path.insert(0, sys.argv[1]); import quillmarsh"
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, check=False
    )
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last == (
        f"ImportError: the quillmarsh package found here ({tmp_path / 'quillmarsh'}) has no "
        "built extension module `quillmarsh._quillmarsh`: this is a source tree that was not "
        "built. Build and install the package (`bash tools/setup.sh`, or `pip install .` from "
        "the repository root) and import the installed one, from outside the source tree."
    )


@pytest.mark.parametrize(
    "text, canonical",
    [
        ("fs:read:/src/**", "fs:read:/src/**"),
        ("net:connect", "net:connect"),
    ],
)
def test_parse_grant_canonical_text(text, canonical):
    assert qm.parse_grant(text) == canonical
    assert qm.parse_grant(atom=text) == canonical


def test_parse_grant_errors():
    with pytest.raises(ValueError, match="^a grant atom cannot be empty$"):
        qm.parse_grant("")
    with pytest.raises(TypeError, match="atom"):
        qm.parse_grant(3)
    with pytest.raises(TypeError):
        qm.parse_grant()
    with pytest.raises(TypeError):
        qm.parse_grant("a:b", "c:d")
    with pytest.raises(TypeError, match="unexpected keyword"):
        qm.parse_grant(grant="a:b")


def test_import_starts_no_thread_or_process(tmp_path):
    code = (
        "import os, threading\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import quillmarsh\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "assert before == after == 1, (before, after)\n"
        "assert threading.active_count() == 1\n"
        "children = open('/proc/self/task/%d/children' % os.getpid()).read()\n"
        "assert children.strip() == '', children\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=tmp_path)
