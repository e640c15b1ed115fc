"""The exception hierarchy: eight types, their names, modules, bases and docstrings."""

import pytest

from quillmarsh import _quillmarsh as qm

SUBCLASSES = [
    "GrantViolation",
    "BudgetExceeded",
    "EvidenceRejected",
    "DisjointnessUnproven",
    "SandboxError",
    "ProviderError",
    "CompileError",
]


def test_base_type():
    base = qm.QuillMarshError
    assert base.__bases__ == (Exception,)
    assert (base.__module__, base.__name__, base.__qualname__) == (
        "_quillmarsh",
        "QuillMarshError",
        "QuillMarshError",
    )
    assert base.__doc__.startswith("Base of every error the engine raises.\n\n")


@pytest.mark.parametrize("name", SUBCLASSES)
def test_subclasses(name):
    cls = getattr(qm, name)
    assert cls.__bases__ == (qm.QuillMarshError,)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("_quillmarsh", name, name)
    error = cls("boom")
    assert error.args == ("boom",) and str(error) == "boom"
    with pytest.raises(qm.QuillMarshError):
        raise error


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "QuillMarshError",
            'Base of every error the engine raises.\n\nCatch this to mean "anything '
            'QuillMarsh refused" without also catching bugs in the calling code.',
        ),
        (
            "GrantViolation",
            "A step asked for authority it was not granted (Law I).\n\n"
            "Carries `requested` and `permitted` as lists of grant atoms.",
        ),
        (
            "BudgetExceeded",
            "A run spent past a declared budget.\n\nCarries `unit`, `limit`, and `spent`.",
        ),
        (
            "EvidenceRejected",
            "A checker's verdict did not permit the commit.\n\n"
            "Carries `checker`, `verdict`, and `reason`.",
        ),
        (
            "DisjointnessUnproven",
            "Two parallel branches could not be proved to touch disjoint resources.\n\n"
            "Carries `left`, `right`, and `overlap`.",
        ),
        (
            "SandboxError",
            "The sandbox refused, or could not enforce, a capability.\n\n"
            "Carries `tier` and `detail`.",
        ),
        (
            "ProviderError",
            "A reasoner or tool provider failed.\n\nCarries `provider` and `detail`.",
        ),
        (
            "CompileError",
            "A flow did not compile.\n\nCarries `diagnostics`: one dict per diagnostic, "
            "with `code`, `severity`, `message`, and `node`. Nothing ran.",
        ),
    ],
)
def test_docstrings(name, doc):
    assert getattr(qm, name).__doc__ == doc


def test_types_are_created_once_per_process():
    import importlib.util

    spec = importlib.util.find_spec("quillmarsh._quillmarsh")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not qm
    assert second.__all__ == qm.__all__
    for name in ["QuillMarshError", *SUBCLASSES, "FlowBuilder", "Flow"]:
        assert getattr(second, name) is getattr(qm, name)
