"""``resume``: a run whose process is gone (or that waits for a person), taken over from its
ledger store and gone on with under the same run id.

The store keeps what a run needs for that: its flow (the bytes ``Flow.to_bytes`` gives), the
manifests of the tools it is bound to, its input, and the output of every step it committed. The
run is run again from its start: a step whose records were committed is not carried out again
(its outputs come from the store), and the first step that was carrying out its calls when the
process was gone is *in doubt*.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any

from quillmarsh import _quillmarsh
from quillmarsh._running import _awaited

if TYPE_CHECKING:
    from quillmarsh._quillmarsh import Flow, Registry
    from quillmarsh.typing import DispatcherLike, RunReport

__all__ = ["InDoubt", "resume", "resume_async"]


class InDoubt(_quillmarsh.QuillMarshError):
    """A step of the run was calling a tool that is not declared ``pure=True`` when the run's
    process was gone: whether the call did what it does is not known, and calling it again may
    do it twice. ``node``, ``tool`` and ``call`` (the call's key, what ``current_call().key``
    gives the tool) say which; ``run`` is the run."""

    def __init__(
        self,
        message: str,
        *,
        run: str | None = None,
        node: int | None = None,
        tool: str | None = None,
        call: str | None = None,
    ) -> None:
        super().__init__(message)
        if run is not None:
            self.run = run
        self.node: int = -1 if node is None else node
        self.tool: str = tool or ""
        self.call: str = call or ""


def call_key(run: str, step: str, index: int) -> str:
    """The key of call ``index`` (from 0) of step ``step`` (64 hex digits) of ``run``."""
    return f"{run}/{step}/{index}"


def _store_text(ledger: object) -> str:
    if isinstance(ledger, str):
        return ledger
    if isinstance(ledger, os.PathLike):
        path = os.fspath(ledger)
        return path if isinstance(path, str) else os.fsdecode(path)
    raise TypeError(
        "resume: `ledger` must be the path of the SQLite database (str or os.PathLike) or the "
        f"postgresql:// URL of the store that holds the run, not {type(ledger).__name__}"
    )


def _changes(then: dict[str, Any], now: dict[str, Any]) -> list[str]:
    """What differs between the tool manifests a run was compiled against and today's."""
    changed = []
    for name in sorted(set(then) | set(now)):
        if name not in now:
            changed.append(f"tool `{name}` is no longer bound")
            continue
        if name not in then:
            changed.append(f"tool `{name}` is bound now and was not")
            continue
        before, after = then[name], now[name]
        if len(before) != len(after):
            changed.append(f"tool `{name}` is bound in {len(after)} versions, not {len(before)}")
            continue
        for was, got in zip(before, after, strict=True):
            for field in sorted(set(was) | set(got)):
                if was.get(field) != got.get(field):
                    changed.append(
                        f"tool `{name}`: its `{field}` was {json.dumps(was.get(field))}, "
                        f"now {json.dumps(got.get(field))}"
                    )
    return changed


def _in_doubt(
    run: str, row: dict[str, Any], entries: list[dict[str, Any]]
) -> list[tuple[int, str, list[str]]]:
    """The steps that began carrying out their calls and did not commit: (node, step, calls)."""
    steps: dict[str, dict[str, Any]] = {}
    for entry in entries:
        if entry["kind"] == "proposal":
            detail = json.loads(entry["detail"])
            calls = entry["entry"].get("proposal", {}).get("calls") or []
            seen = steps.setdefault(detail["step"], {"node": entry["node"], "states": []})
            seen["calls"] = [call.get("tool", call.get("name")) for call in calls]
        if entry["kind"] != "record":
            continue
        step = entry["entry"]["step"].hex()
        to = json.loads(entry["detail"])["to"]
        seen = steps.setdefault(step, {"node": entry["node"], "states": []})
        if to == "admitted":
            seen["states"] = []
        seen["states"].append(to)
    tools = {n["node"]: n.get("tools", []) for n in json.loads(row["nodes"])}
    doubtful = []
    for step, seen in steps.items():
        states = seen["states"]
        if "executing" in states and "committed" not in states:
            calls = seen.get("calls") or tools.get(seen["node"], [])
            doubtful.append((seen["node"], step, list(calls)))
    return doubtful


def _prepare(
    run: object, registry: Registry, ledger: object, retry_in_doubt: bool
) -> tuple[Flow, str | None, str]:
    if not isinstance(run, str):
        raise TypeError(f"resume: `run` must be a run id (str), not {type(run).__name__}")
    store = _store_text(ledger)
    rows = _quillmarsh._ledger_runs(store, run)
    if not rows:
        raise RuntimeError(f"the ledger store {store} holds no run `{run}`")
    row: dict[str, Any] = rows[0]
    if row["status"] == "finished":
        raise RuntimeError(f"run {run} has ended ({row['outcome']}): there is nothing to resume")
    if row["status"] == "unfinished":
        owner = row["owner"]
        raise RuntimeError(
            f"run {run} is still running: its owner, process {owner['pid']} on host "
            f"`{owner['host']}` (started {owner['start'] or 'at an unknown time'}), is alive or "
            "holds its lease; resume it once that process is gone"
        )
    kept = _quillmarsh._ledger_flow(store, run)
    if kept is None:
        raise RuntimeError(
            f"run {run} cannot be resumed: the store keeps no flow for it (it was begun by an "
            "engine that kept none)"
        )
    flow = _quillmarsh.Flow.from_bytes(kept[0])
    then = json.loads(kept[1])
    now = json.loads(_quillmarsh._flow_manifests(flow, registry))
    changed = _changes(then, now)
    if changed:
        raise ValueError(
            f"run {run} cannot be resumed with this registry: what it declares of the run's "
            "tools changed since the run started (register the declarations the run started "
            "with): " + "; ".join(changed)
        )
    if not retry_in_doubt:
        entries, _outputs = _quillmarsh._ledger_entries(store, run)
        for node, step, calls in _in_doubt(run, row, entries):
            for index, tool in enumerate(calls):
                if all(version.get("pure", False) for version in then.get(tool, [{}])):
                    continue
                key = call_key(run, step, index)
                raise InDoubt(
                    f"run {run} cannot go on by itself: node {node} was calling tool `{tool}` "
                    f"(call {key}) when the run's process was gone, and `{tool}` is not declared "
                    "pure, so calling it again may do what it does twice. Make sure it acts once "
                    "(a call run again has the same `current_call().key`), then resume with "
                    "retry_in_doubt=True",
                    run=run,
                    node=node,
                    tool=tool,
                    call=key,
                )
    return flow, row["input"], store


def resume(
    run: str,
    registry: Registry,
    *,
    ledger: str | os.PathLike[str],
    dispatcher: DispatcherLike | None = None,
    strict: bool = False,
    retry_in_doubt: bool = False,
) -> RunReport:
    """Goes on with ``run`` of the store ``ledger``, whose process is gone (its status
    ``abandoned``) or that waits for a person (``waiting``), in this process, and returns the
    report ``run_blocking`` gives, under the same run id. See the guide, "Resuming a run"."""
    flow, input, store = _prepare(run, registry, ledger, retry_in_doubt)
    return _quillmarsh._resume_run(
        run, flow, registry, input, strict=strict, dispatcher=dispatcher, ledger=store
    )


async def resume_async(
    run: str,
    registry: Registry,
    *,
    ledger: str | os.PathLike[str],
    dispatcher: DispatcherLike | None = None,
    strict: bool = False,
    retry_in_doubt: bool = False,
) -> RunReport:
    """``resume`` for an event loop, as ``quillmarsh.run`` is ``run_blocking`` for one."""
    flow, input, store = _prepare(run, registry, ledger, retry_in_doubt)
    started = _quillmarsh._start_resume(
        run, flow, registry, input, strict=strict, dispatcher=dispatcher, ledger=store
    )
    return await _awaited(started)
