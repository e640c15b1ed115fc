"""``python -m quillmarsh approve STORE RUN --key KEYFILE --as IDENTITY [--deny --reason TEXT]
[--node N]``: shows the request a parked run waits on at a gate and writes a person's signed
decision on it, once."""

from __future__ import annotations

import json
import sys
from typing import Any, TextIO

from quillmarsh import _keys, _quillmarsh
from quillmarsh._ledger import _emit, _redacted

USAGE = (
    "usage: python -m quillmarsh approve STORE RUN --key KEYFILE --as IDENTITY\n"
    "                                  [--deny --reason TEXT] [--node N]\n"
    "  shows the request RUN waits on at a gate, then writes IDENTITY's decision on it,\n"
    "  signed with KEYFILE (python -m quillmarsh keygen writes one); --deny refuses it.\n"
    "  --node picks the gate when the run waits at several.\n"
)


def waiting_requests(store: str, run: str) -> list[dict[str, Any]]:
    """The undecided requests of ``run``, which must be a stored run waiting at a gate;
    ``LookupError`` saying why otherwise, ``PermissionError`` when each was decided already."""
    rows = _quillmarsh._ledger_runs(store, run)
    if not rows:
        raise LookupError(f"the store {_redacted(store)} holds no run {run}")
    status = rows[0]["status"]
    if status != "waiting":
        raise LookupError(
            f"the run {run} is not waiting for a decision: it is {status}; only a run parked at "
            "a gate takes one"
        )
    requests = _quillmarsh._ledger_requests(store, run)
    pending = [r for r in requests if r["decided_ms"] is None]
    if not pending:
        decided = ", ".join(
            f"gate #{r['node']} by {r['identity']} ({'approved' if r['approved'] else 'denied'})"
            for r in requests
        )
        raise PermissionError(
            f"the run {run} was decided already: {decided or 'nothing'}; a decision is written "
            "once, and resuming the run goes on from it"
        )
    return pending


def request_text(request: dict[str, Any]) -> str:
    """The request as a person reads it before deciding."""
    detail = json.loads(request["detail"])
    approvers = json.loads(request["approvers"])
    lines = [
        f"run {request['run']} waits at gate #{request['node']} for policy "
        f"`{request['policy']}` ({request['version']})",
        "  if approved, its body may use: " + (", ".join(detail["escalation"]) or "(nothing)"),
    ]
    for i, text in enumerate(detail["texts"]):
        lines.append(f"  input {i}: {text}")
    if request["timeout_ms"] is not None:
        left = request["timeout_ms"] - (request["clock_ms"] - request["requested_ms"])
        lines.append(
            f"  time left: {max(left, 0) / 1000:g} s"
            + (" (run out: it is denied)" if left <= 0 else "")
        )
    lines.append("  approvers: " + ", ".join(sorted(approvers)))
    lines.append(f"  request digest: {request['request']}")
    return "\n".join(lines) + "\n"


def approve(
    store: str,
    run: str,
    *,
    key: Any,
    identity: str,
    deny: bool = False,
    reason: str | None = None,
    node: int | None = None,
    out: TextIO | None = None,
) -> dict[str, Any]:
    """Writes ``identity``'s decision, signed with ``key`` (a key file's path or its seed), on
    the request ``run`` waits on; returns that request. ``LookupError`` when the run does not
    wait (or not at ``node``), ``PermissionError`` when the key is not among the policy's
    approvers or the request was decided already, ``KeyError`` when the key cannot be read."""
    pending = waiting_requests(store, run)
    if node is not None:
        pending = [r for r in pending if r["node"] == node]
        if not pending:
            raise LookupError(f"the run {run} waits at no gate #{node}")
    if len(pending) > 1:
        gates = ", ".join(f"#{r['node']}" for r in pending)
        raise LookupError(f"the run {run} waits at several gates ({gates}): name one with --node")
    request = pending[0]
    if out is not None:
        _emit(out, request_text(request))
    try:
        seed = _keys.seed_of(key)
    except (OSError, ValueError) as error:
        raise KeyError(f"cannot read the key {key}: {error}") from error
    _quillmarsh._ledger_decide(store, run, request["request"], identity, not deny, reason, seed)
    return request


def main(argv: list[str]) -> int:
    """0 once the decision is written; 1 when it is refused; 2 when the store cannot be read;
    64 on a usage error."""
    if len(argv) < 2 or argv[0].startswith("-") or argv[1].startswith("-"):
        sys.stderr.write(USAGE)
        return 64
    store, run, rest = argv[0], argv[1], argv[2:]
    options: dict[str, str] = {}
    deny = False
    while rest:
        if rest[0] == "--deny":
            deny, rest = True, rest[1:]
            continue
        if rest[0] not in ("--key", "--as", "--reason", "--node") or len(rest) < 2:
            sys.stderr.write(USAGE)
            return 64
        options[rest[0]] = rest[1]
        rest = rest[2:]
    if "--key" not in options or "--as" not in options or ("--reason" in options and not deny):
        sys.stderr.write(USAGE)
        return 64
    try:
        node = int(options["--node"]) if "--node" in options else None
    except ValueError:
        sys.stderr.write(USAGE)
        return 64
    try:
        approve(
            store,
            run,
            key=options["--key"],
            identity=options["--as"],
            deny=deny,
            reason=options.get("--reason"),
            node=node,
            out=sys.stdout,
        )
    except KeyError as error:
        sys.stderr.write(f"quillmarsh approve: {error.args[0]}\n")
        return 1
    except (LookupError, PermissionError) as error:
        sys.stderr.write(f"quillmarsh approve: refused: {error}\n")
        return 1
    except (OSError, ValueError) as error:
        sys.stderr.write(f"quillmarsh approve: cannot use {_redacted(store)}: {error}\n")
        return 2
    verb = "denied" if deny else "approved"
    sys.stdout.write(f"{verb} by {options['--as']}: resume the run to go on from the gate\n")
    return 0
