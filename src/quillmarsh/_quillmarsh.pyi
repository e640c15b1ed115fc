"""Types of the extension module: every class, function and exception it defines."""

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, TypeAlias, final

from quillmarsh.typing import (
    Diagnostic,
    DispatcherLike,
    Event,
    Evidence,
    Judge,
    RunReport,
    Tier,
)

__all__ = [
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

_Join: TypeAlias = Literal["all", "all_settled", "first"]
_ErrorClass: TypeAlias = Literal[
    "budget_exceeded",
    "grant_denied",
    "tool_failure",
    "evidence_rejected",
    "bound_exhausted",
    "any",
]

def engine_version() -> str: ...
def ir_version() -> str: ...

@final
class ToolManifest:
    def __new__(
        cls,
        name: str,
        version: str,
        grants: Sequence[str],
        *,
        pure: bool = True,
        journalled: bool = False,
        isolation: Tier = "process",
        description: str = "",
        input_schema: str | None = None,
        gil_bound: bool = False,
    ) -> ToolManifest: ...
    @property
    def name(self) -> str: ...
    @property
    def version(self) -> str: ...
    @property
    def grants(self) -> list[str]: ...
    @property
    def pure(self) -> bool: ...
    @property
    def journalled(self) -> bool: ...
    @property
    def isolation(self) -> Tier: ...
    @property
    def gil_bound(self) -> bool: ...
    @property
    def description(self) -> str: ...
    @property
    def input_schema(self) -> str: ...

@final
class CheckerManifest:
    def __new__(cls, name: str, version: str, *, description: str = "") -> CheckerManifest: ...
    @property
    def name(self) -> str: ...
    @property
    def version(self) -> str: ...

def parse_grant(atom: str) -> str: ...

@final
class Checker:
    def __new__(
        cls, name: str, version: int, judge: Judge, grants: Sequence[str] = ...
    ) -> Checker: ...
    def evidence_for(self, subject: str, *, intent: str = "check", seed: int = 7) -> Evidence: ...
    @property
    def name(self) -> str: ...
    @property
    def version(self) -> int: ...
    @property
    def grants(self) -> list[str]: ...
    @property
    def judge(self) -> Judge: ...

@final
class Registry:
    def __new__(cls) -> Registry: ...
    def add_tool(self, manifest: ToolManifest) -> None: ...
    def add_checker(self, manifest: CheckerManifest) -> None: ...
    def add_reasoner(
        self,
        name: str,
        version: str = "1.0.0",
        *,
        usd_per_million_in: str | None = None,
        usd_per_million_out: str | None = None,
        as_of: tuple[int, int, int] | None = None,
        max_output: int | None = None,
    ) -> None: ...
    def add_policy(
        self, name: str, version: str = "1.0.0", *, approvers: Mapping[str, str]
    ) -> None: ...
    def add_flow(self, flow: Flow, version: str = "1.0.0") -> None: ...
    @property
    def dispatcher(self) -> object: ...
    @dispatcher.setter
    def dispatcher(self, value: object) -> None: ...
    def _entries(
        self,
    ) -> tuple[
        list[ToolManifest],
        list[tuple[str, str, str | None, str | None, tuple[int, int, int] | None, int | None]],
        list[CheckerManifest],
        list[tuple[str, str, dict[str, str]]],
        list[tuple[Flow, str]],
    ]: ...

@final
class FlowBuilder:
    def __new__(
        cls,
        name: str,
        *,
        tokens: int | None = None,
        usd: str | None = None,
        calls: int | None = None,
        seconds: int | None = None,
        profiles: Sequence[str] = ...,
    ) -> FlowBuilder: ...
    def __len__(self) -> int: ...
    def step(
        self,
        *,
        reasoner: str,
        tools: Sequence[str],
        check: str,
        tokens: int,
        sources: Sequence[str],
        fallbacks: Sequence[str] = ...,
    ) -> int: ...
    def seq(self, children: Sequence[int]) -> int: ...
    def par(self, branches: Sequence[int], join: _Join = "all") -> int: ...
    def route(
        self,
        *,
        router: str,
        arms: Sequence[tuple[str | Sequence[str], int]],
        default: int | None = None,
    ) -> int: ...
    def repair(self, body: int, *, verifier: str, k: int) -> int: ...
    def quorum(self, branches: Sequence[int], *, k: int) -> int: ...
    def race(self, branches: Sequence[int], *, accept: str) -> int: ...
    def map_dyn(
        self, *, producer: int, worker: int, max_fanout: int, join: _Join = "all"
    ) -> int: ...
    def agent(
        self,
        *,
        reasoner: str,
        tools: Sequence[str],
        check: str,
        tokens: int,
        sources: Sequence[str],
        max_steps: int,
        stop: str,
        fallbacks: Sequence[str] = ...,
    ) -> int: ...
    def sub(self, flow: str, *, attenuate: Sequence[str] = ...) -> int: ...
    def gate(self, *, policy: str, body: int, on_deny: int, seconds: int) -> int: ...
    def loop_(self, body: int, *, cond: str, max_k: int) -> int: ...
    def recover(self, body: int, *, on: _ErrorClass, fallback: int) -> int: ...
    def set_budget(
        self,
        node: int,
        *,
        tokens: int | None = None,
        usd: str | None = None,
        calls: int | None = None,
        seconds: int | None = None,
    ) -> None: ...
    def set_cap(self, node: int, grants: Sequence[str]) -> None: ...
    def finish(self, root: int) -> Flow: ...

@final
class Flow:
    def __len__(self) -> int: ...
    @property
    def name(self) -> str: ...
    def digest(self) -> str: ...
    def kinds(self) -> list[str]: ...
    def save(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None: ...
    @staticmethod
    def load(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Flow: ...
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> Flow: ...
    def plan(self, registry: Registry) -> Plan: ...

@final
class Plan:
    def explain(self, format: Literal["text", "json"] = "text") -> str: ...
    @property
    def cost_ceiling(self) -> str | None: ...
    def _sources(self) -> tuple[Flow, Registry]: ...

def combinators() -> list[str]: ...
def reference_flow_digest() -> str: ...

class QuillMarshError(Exception):
    # Set on the exception of a failed run (`run_blocking(..., strict=True)`).
    failure_class: str
    run: str
    steps: int

class GrantViolation(QuillMarshError):
    requested: list[str] | None
    permitted: list[str] | None

class BudgetExceeded(QuillMarshError):
    unit: str | None
    limit: int | None
    spent: int | None

class EvidenceRejected(QuillMarshError):
    checker: str | None
    verdict: str | None
    reason: str | None

class DisjointnessUnproven(QuillMarshError):
    left: str | None
    right: str | None
    overlap: list[str] | None

class SandboxError(QuillMarshError):
    tier: str | None
    detail: str | None

class ProviderError(QuillMarshError):
    provider: str | None
    detail: str | None

class CompileError(QuillMarshError):
    diagnostics: list[Diagnostic]
    flow: str

# One type for each failure class that has none above, under the type it is caught as.
class BoundExhausted(QuillMarshError): ...
class RepairExhausted(BoundExhausted): ...
class LoopExhausted(BoundExhausted): ...
class AgentExhausted(BoundExhausted): ...
class FanoutExceeded(BoundExhausted): ...
class QuorumNotReached(EvidenceRejected): ...
class RaceLost(EvidenceRejected): ...
class RunnerError(ProviderError): ...
class Panicked(ProviderError): ...
class Cancelled(QuillMarshError): ...
class UnmatchedRoute(QuillMarshError): ...
class AllBranchesFailed(QuillMarshError): ...
class IllegalTransition(QuillMarshError): ...
class LedgerChainBroken(QuillMarshError): ...
class CanonicalError(QuillMarshError): ...
class ContextOverBudget(QuillMarshError): ...
class UnknownNode(QuillMarshError): ...
class AwaitingApproval(QuillMarshError): ...

def run_blocking(
    flow: Flow,
    registry: Registry,
    input: str | None = None,
    *,
    strict: bool = False,
    dispatcher: DispatcherLike | None = None,
    ledger: str | os.PathLike[str] | None = None,
    on_event: Callable[[Event], object] | None = None,
) -> RunReport: ...
def concurrent_children() -> int: ...
def _ledger_runs(
    store: str | os.PathLike[str], run: str | None = None
) -> list[dict[str, object]]: ...
def _ledger_page(
    store: str | os.PathLike[str],
    flow: str | None = None,
    status: str | None = None,
    outcome: str | None = None,
    cursor: str | None = None,
    offset: int = 0,
    limit: int = 50,
    count: bool = True,
    fingerprints: bool = False,
    flows: bool = False,
) -> dict[str, Any]: ...
def _ledger_entries(
    store: str | os.PathLike[str], run: str, plain: bool = False, verify: bool = False
) -> tuple[Any, ...]: ...
def _ledger_verify(
    store: str | os.PathLike[str],
    run: str | None = None,
    key: str | None = None,
    fingerprint: bool = False,
) -> list[dict[str, Any]]: ...
def _ledger_flow(store: str | os.PathLike[str], run: str) -> tuple[bytes, str] | None: ...
def _flow_manifests(flow: Flow, registry: Registry) -> str: ...
def _resume_run(
    run: str,
    flow: Flow,
    registry: Registry,
    input: str | None = None,
    *,
    strict: bool = False,
    dispatcher: DispatcherLike | None = None,
    ledger: str | os.PathLike[str] | None = None,
) -> RunReport: ...
def _start_resume(
    run: str,
    flow: Flow,
    registry: Registry,
    input: str | None = None,
    *,
    strict: bool = False,
    dispatcher: DispatcherLike | None = None,
    ledger: str | os.PathLike[str] | None = None,
    events: bool = False,
) -> _Run: ...
def _signing_public_key(seed: bytes) -> str: ...
def _sign_digest(seed: bytes, digest: bytes) -> bytes: ...
def _ledger_requests(store: str | os.PathLike[str], run: str) -> list[dict[str, Any]]: ...
def _ledger_decide(
    store: str | os.PathLike[str],
    run: str,
    request: str,
    identity: str,
    approved: bool,
    reason: str | None,
    seed: bytes,
) -> None: ...
def _serve_secret(value: str, /) -> None: ...
def _mask_secrets(text: str, /) -> str: ...
def _trace_hooks(hooks: object, /) -> None: ...
def _check_child_import(module: str, qualname: str) -> str | None: ...
def _working_directory_code(path: str) -> dict[str, int | str | None]: ...
def _end_interpreters(kept: object, /) -> None: ...

# A dispatcher pool's idle threads, to which the engine hands host calls itself.
def _tool_threads() -> object: ...
def _tool_slot() -> object: ...
def _park(threads: object, slot: object, worker: object, /) -> None: ...
def _take_idle(threads: object, /) -> Any: ...
def _wake(slot: object, /) -> None: ...
def _wait(slot: object, /) -> object | None: ...
def _stop_idle(threads: object, /) -> None: ...
def _idle_count(threads: object, /) -> int: ...
def _queued_start(
    item: object, record: object, /
) -> tuple[str, Callable[..., Any], tuple[Any, ...], dict[str, Any], Any, str | None] | None: ...
def _queued_end(
    item: object, result: object, raised: BaseException | None, meter: object, /
) -> None: ...
def _queued_wake(item: object, /) -> None: ...

@final
class _Run:
    def fileno(self) -> int: ...
    def show(self) -> bool: ...
    def cancel(self) -> None: ...
    def abandon(self) -> None: ...
    def events(self) -> list[Event]: ...
    def report(self) -> RunReport: ...

def _start_run(
    flow: Flow,
    registry: Registry,
    input: str | None = None,
    *,
    strict: bool = False,
    dispatcher: DispatcherLike | None = None,
    ledger: str | os.PathLike[str] | None = None,
    events: bool = False,
) -> _Run: ...
