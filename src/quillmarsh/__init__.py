"""quillmarsh: an engine for governed flows."""

import sys as _sys

# `python -m quillmarsh ...` puts the working directory first on the import path, where a file
# such as json.py would stand in for the standard library: the package's own programs never
# import from the directory they are run in (as `python -P` would have it).
if _sys.argv[:1] == ["-m"] and not _sys.flags.safe_path and _sys.path:
    import os as _os

    if _sys.path[0] in ("", _os.getcwd()):
        del _sys.path[0]

try:
    from quillmarsh._quillmarsh import *
    from quillmarsh._quillmarsh import __all__ as __all__
    from quillmarsh._quillmarsh import engine_version
except ModuleNotFoundError as _missing:
    if _missing.name != "quillmarsh._quillmarsh":
        raise
    raise ImportError(
        f"the quillmarsh package found here ({__path__[0]}) has no built extension module "
        "`quillmarsh._quillmarsh`: this is a source tree that was not built. Build and install "
        "the package (`bash tools/setup.sh`, or `pip install .` from the repository root) and "
        "import the installed one, from outside the source tree.",
        name=_missing.name,
    ) from _missing

from quillmarsh import _exceptions
from quillmarsh._approval import Approval as Approval
from quillmarsh._approval import ApprovalRequest as ApprovalRequest
from quillmarsh._approval import sign_approval as sign_approval
from quillmarsh._calls import Call as Call
from quillmarsh._calls import current_call as current_call
from quillmarsh._calls import stop_requested as stop_requested
from quillmarsh._ledger import Ledger as Ledger
from quillmarsh._ledger import verify_ledger as verify_ledger
from quillmarsh._openai import openai_reasoner as openai_reasoner
from quillmarsh._resume import InDoubt as InDoubt
from quillmarsh._resume import resume as resume
from quillmarsh._resume import resume_async as resume_async
from quillmarsh._running import run, stream
from quillmarsh._toolcall import ToolCall as ToolCall
from quillmarsh._usage import Attempt as Attempt
from quillmarsh._usage import current_attempt as current_attempt
from quillmarsh._usage import report_usage as report_usage

__all__ = [
    *__all__,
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

_exceptions.register()

__version__: str = engine_version()
"""This package's version: the version of the engine it carries."""
