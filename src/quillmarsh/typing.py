"""Types for code that uses quillmarsh: the dicts the engine hands out, and what a dispatcher is.

At run time the engine's dicts are plain ``dict`` objects and a dispatcher is any object with the
right methods; these names only tell a type checker so::

    from quillmarsh.typing import JudgeInput

    def non_empty(judged: JudgeInput) -> bool | str:
        return bool(judged["summary"]) or "the tool produced nothing"
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, Literal, NotRequired, Protocol, TypedDict

if TYPE_CHECKING:
    from quillmarsh._quillmarsh import Checker

__all__ = [
    "CheckerLike",
    "Confinement",
    "Connection",
    "Diagnostic",
    "DispatcherLike",
    "Enforced",
    "Evidence",
    "EvidenceRow",
    "FutureLike",
    "Interpreters",
    "IsolationRow",
    "Judge",
    "JudgeInput",
    "ManifestLike",
    "PooledWorker",
    "RunReport",
    "Spent",
    "Tier",
    "ToolLike",
    "Verdict",
]

# The closed sets of texts are unions of one-text literals: the same type as one literal of
# several texts, in the form whose run-time object stubtest compares with the type.
Verdict = Literal["pass", "fail", "inconclusive"]
"""A checker's verdict, as the engine writes it."""

Tier = Literal["inproc", "process", "wasm", "microvm"]
"""An isolation tier, weakest first."""

Confinement = Literal["kernel", "interposed", "none"]
"""How one class of effects was confined, strongest first."""


class JudgeInput(TypedDict):
    """The dict a checker's judge is called with."""

    intent: str
    schema: str
    tokens: int
    lossy: bool
    slicer: str
    summary: str | None
    stored: NotRequired[str]
    digest: str


Judge = Callable[[JudgeInput], object]
"""A checker's judge: ``True`` passes; ``False``, a ``str`` or an object with a ``verdict`` and an
optional ``reason`` decide otherwise (see ``Checker``)."""


class Evidence(TypedDict):
    """What ``Checker.evidence_for`` returns."""

    checker: str
    version: int
    permits_commit: bool
    verdict: Verdict
    reason: str | None
    key: str
    inputs: list[str]


class Diagnostic(TypedDict):
    """One entry of ``CompileError.diagnostics``."""

    code: str
    severity: Literal["error", "warning"]
    message: str
    node: int | None


class Spent(TypedDict, total=False):
    """A run's spending, for the dimensions measured (none for a failed run)."""

    tokens: int
    usd: int
    wall: int
    calls: int


class EvidenceRow(TypedDict):
    """One row of a run report's ``evidence``."""

    node: int
    step: str
    checker: str
    version: int
    verdict: Verdict
    reason: str | None
    permits_commit: bool
    signed: bool


class Enforced(TypedDict):
    """How each class of effects was confined for one step."""

    fs: Confinement
    net: Confinement
    proc: Confinement
    env: Confinement
    secret: Confinement


class PooledWorker(TypedDict):
    """The pooled worker that served a step."""

    generation: int
    served: int


class Connection(TypedDict):
    """One connection a step's child asked the egress proxy for."""

    host: str
    port: int
    address: str
    sent: int
    received: int
    admitted: bool


class IsolationRow(TypedDict):
    """One row of a run report's ``isolation``."""

    node: int
    step: str
    tier: Tier
    enforced: Enforced
    virtualising: bool
    enforces_nothing: bool
    worker: PooledWorker | None
    connections: list[Connection]


class Interpreters(TypedDict):
    """A run report's ``interpreters``: what the run's child interpreters did."""

    size: int
    warm: int
    cold: int
    started: int
    retired: int
    unlimited: list[str]


RunReport = TypedDict(
    "RunReport",
    {
        "flow": str,
        "run": str,
        "succeeded": bool,
        "steps": int,
        "failure": str | None,
        "class": str | None,
        "spent": Spent,
        "evidence": list[EvidenceRow],
        "isolation": list[IsolationRow],
        "interpreters": Interpreters | None,
        "output": list[str],
    },
)
"""What ``run_blocking`` returns."""


class FutureLike(Protocol):
    """What a dispatcher's ``begin`` returns: a future that any thread may touch."""

    def add_done_callback(self, fn: Callable[[Any], object], /) -> object: ...

    def result(self) -> object: ...

    def cancel(self) -> object: ...


class ManifestLike(Protocol):
    """What the engine reads of a tool's manifest: where the tool runs."""

    @property
    def isolation(self) -> str: ...


class ToolLike(Protocol):
    """What a dispatcher's ``tool`` returns."""

    @property
    def fn(self) -> Callable[..., object]: ...

    @property
    def templates(self) -> Mapping[str, str]: ...

    @property
    def manifest(self) -> ManifestLike: ...


class CheckerLike(Protocol):
    """What a dispatcher's ``checker`` returns for a checker it serves."""

    @property
    def inner(self) -> Checker: ...


class DispatcherLike(Protocol):
    """What ``run_blocking(..., dispatcher=...)`` takes."""

    def tool(self, name: str, /) -> ToolLike: ...

    def checker(self, name: str, /) -> CheckerLike | None: ...

    def router(self, name: str, /) -> Callable[[str], str] | None: ...

    def begin(self, name: str, kwargs: dict[str, Any], /) -> FutureLike: ...
