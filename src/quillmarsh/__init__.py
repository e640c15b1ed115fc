"""quillmarsh: an engine for governed flows."""

try:
    from quillmarsh._quillmarsh import *  # noqa: F401,F403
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
from quillmarsh._ledger import Ledger as Ledger
from quillmarsh._ledger import verify_ledger as verify_ledger
from quillmarsh._running import run
from quillmarsh._calls import ToolCall as ToolCall
from quillmarsh._usage import Attempt as Attempt
from quillmarsh._usage import current_attempt as current_attempt
from quillmarsh._usage import report_usage as report_usage

__all__ = [*__all__, "run", "Ledger", "verify_ledger", "ToolCall", "Attempt", "current_attempt"]

_exceptions.register()

__version__: str = engine_version()
"""This package's version: the version of the engine it carries."""
