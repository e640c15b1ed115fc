"""Types for code that uses quillmarsh: the dicts the engine hands out, and what a dispatcher is.

At run time the engine's dicts are plain ``dict`` objects and a dispatcher is any object with the
right methods; these names only tell a type checker so::

    from quillmarsh.typing import JudgeInput

    def non_empty(judged: JudgeInput) -> bool | str:
        return bool(judged["summary"]) or "the tool produced nothing"
"""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, Literal, NotRequired, Protocol, TypedDict, Union

if TYPE_CHECKING:
    from quillmarsh._quillmarsh import Checker

__all__ = [
    "Verdict",
    "Tier",
    "Confinement",
    "FailureClass",
    "JudgeInput",
    "Judge",
    "Evidence",
    "Diagnostic",
    "Spent",
    "ProposedCall",
    "ShownProposal",
    "EvidenceRow",
    "Enforced",
    "PooledWorker",
    "CallAuthority",
    "Connection",
    "IsolationRow",
    "BranchRow",
    "Interpreters",
    "RunReport",
    "SpentSoFar",
    "StepEvent",
    "DecisionEvent",
    "ReportEvent",
    "Event",
    "FutureLike",
    "ManifestLike",
    "ToolLike",
    "CheckerLike",
    "DispatcherLike",
    "ToolSpec",
    "HistoryCall",
    "HistoryTurn",
    "ReasonerRequest",
    "Reasoner",
]

# The closed sets of texts are unions of one-text literals: the same type as one literal of
# several texts, in the form whose run-time object stubtest compares with the type.
Verdict = Union[Literal["pass"], Literal["fail"], Literal["inconclusive"]]
"""A checker's verdict, as the engine writes it."""

Tier = Union[Literal["inproc"], Literal["process"], Literal["wasm"], Literal["microvm"]]
"""An isolation tier, weakest first."""

Confinement = Union[Literal["kernel"], Literal["interposed"], Literal["none"]]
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
    """A run's spending, for the dimensions measured; a failed run's, up to its failure."""

    tokens: int
    usd: int
    wall: int
    calls: int


class ProposedCall(TypedDict):
    """One call of a served reasoner's proposal, as a report shows it."""

    name: str
    arguments: dict[str, str | list[str]]


class ShownProposal(TypedDict):
    """The proposal a step's evidence is bound to, when a served reasoner made it."""

    reasoner: str
    answer: str | None
    calls: list[ProposedCall]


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
    proposal: NotRequired[ShownProposal]
    identity: NotRequired[str]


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


class CallAuthority(TypedDict):
    """One child call of a step, in its isolation row: the tool and the grant atoms its child
    held (its own, never another call's)."""

    tool: str
    held: list[str]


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
    calls: list[CallAuthority]


class Interpreters(TypedDict):
    """A run report's ``interpreters``: what the run's child interpreters did."""

    size: int
    warm: int
    cold: int
    started: int
    retired: int
    reused: int
    idle_waits: int
    unlimited: list[str]


FailureClass = Union[
    Literal["grant_violation"],
    Literal["budget_exceeded"],
    Literal["evidence_rejected"],
    Literal["disjointness_unproven"],
    Literal["sandbox_error"],
    Literal["provider_error"],
    Literal["ledger_chain_broken"],
    Literal["canonical_error"],
    Literal["context_over_budget"],
    Literal["illegal_transition"],
    Literal["panicked"],
    Literal["cancelled"],
    Literal["unknown_node"],
    Literal["unmatched_route"],
    Literal["repair_exhausted"],
    Literal["loop_exhausted"],
    Literal["quorum_not_reached"],
    Literal["race_lost"],
    Literal["agent_exhausted"],
    Literal["fanout_exceeded"],
    Literal["all_branches_failed"],
    Literal["runner_error"],
    Literal["awaiting_approval"],
]
"""Why a run failed: a report's ``"class"`` and a raised exception's ``failure_class``."""

BranchRow = TypedDict(
    "BranchRow",
    {
        "node": int,
        "step": str,
        "branch": int,
        "index": int,
        "outcome": Union[Literal["failed"], Literal["cancelled"]],
        "class": FailureClass,
        "reason": str,
    },
)
"""One row of a run report's ``branches``: a branch of a ``par``, ``map_dyn``, ``quorum`` or
``race`` that failed, whatever its node made of it."""

RunReport = TypedDict(
    "RunReport",
    {
        "flow": str,
        "run": str,
        "succeeded": bool,
        "steps": int,
        "failure": str | None,
        "class": FailureClass | None,
        "spent": Spent,
        "evidence": list[EvidenceRow],
        "isolation": list[IsolationRow],
        "branches": list[BranchRow],
        "interpreters": Interpreters | None,
        "output": list[str],
        "signer": str | None,
    },
)


class SpentSoFar(TypedDict):
    """What a run had spent when one of its steps ended: the steps' tokens (in and out),
    dollars in micro-dollars, milliseconds since the run started, and the steps that ended."""

    tokens: int
    usd: int
    wall: int
    steps: int


class StepEvent(TypedDict):
    """An event of ``quillmarsh.stream``: a step ended, committed or rejected."""

    event: Literal["step"]
    run: str
    node: int
    kind: str | None
    step: str
    tools: list[str]
    verdict: Verdict | None
    reason: str | None
    committed: bool
    output: str
    wall_ms: int
    spent: SpentSoFar


class DecisionEvent(TypedDict):
    """An event of ``quillmarsh.stream``: a combinator decided. ``kind`` is the node's kind, and
    the keys that follow are its own: a route's ``label``; a repair's ``attempt``, ``k`` and
    ``passed``; an agent's ``turn``, ``max_steps`` and ``stopped``; a race's ``winner``; a
    map_dyn's ``fanout`` and ``max_fanout``; a loop's ``iteration``, ``max_k`` and ``stopped``;
    a quorum's ``branch`` and ``agreed``, then its ``n``, ``k`` and ``agreeing``; a gate's
    ``policy``, ``approved`` and ``timed_out``; a recover's ``caught``."""

    event: Literal["decision"]
    run: str
    node: int
    kind: str
    label: NotRequired[str]
    attempt: NotRequired[int]
    k: NotRequired[int]
    passed: NotRequired[bool]
    turn: NotRequired[int]
    max_steps: NotRequired[int]
    stopped: NotRequired[bool]
    winner: NotRequired[int]
    fanout: NotRequired[int]
    max_fanout: NotRequired[int]
    iteration: NotRequired[int]
    max_k: NotRequired[int]
    branch: NotRequired[int]
    agreed: NotRequired[bool]
    n: NotRequired[int]
    agreeing: NotRequired[int]
    policy: NotRequired[str]
    approved: NotRequired[bool]
    timed_out: NotRequired[bool]
    caught: NotRequired[str]


class ReportEvent(TypedDict):
    """The last event of ``quillmarsh.stream``: the run's report."""

    event: Literal["report"]
    report: RunReport


Event = Union[StepEvent, DecisionEvent, ReportEvent]
"""An event of ``quillmarsh.stream``, also handed to ``run_blocking``'s ``on_event``."""
"""What ``run_blocking`` returns."""


class ToolSpec(TypedDict):
    """One tool as a served reasoner is told of it, in the shape model APIs take for function
    calling: ``input_schema`` is the manifest's JSON Schema, or one derived from the function's
    signature where the manifest keeps the default."""

    name: str
    description: str
    input_schema: dict[str, Any]


class HistoryCall(TypedDict):
    """One tool call of an earlier turn, with what it returned."""

    name: str
    arguments: dict[str, Any]
    result: str


class HistoryTurn(TypedDict):
    """One earlier turn of the node: the calls its steps made (or the answer a reasoner gave
    without calling any), then the verdict and reason that ended it (``"fail"`` or
    ``"inconclusive"`` from the checker, ``"error"`` for a try that failed before it was
    judged)."""

    turn: int
    calls: list[HistoryCall]
    answer: str | None
    verdict: str
    reason: str


class ReasonerRequest(TypedDict):
    """What a served reasoner is called with, once per turn."""

    input: list[str]
    tools: list[ToolSpec]
    history: list[HistoryTurn]
    node: int
    turn: int
    run: str


Reasoner = Callable[[ReasonerRequest], object]
"""A served reasoner: returns the step's answer as a ``str``, or a list of
``quillmarsh.ToolCall``."""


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

    def reasoner(self, name: str, /) -> Reasoner | None: ...

    def begin(self, name: str, kwargs: dict[str, Any], /) -> FutureLike: ...
