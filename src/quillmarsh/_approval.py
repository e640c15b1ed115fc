"""A person's answer at a gate: the request an approver is shown, the ``Approval`` it returns,
and ``sign_approval``, which signs a request with an approver's key."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import threading
from collections.abc import Callable
from typing import Any

from quillmarsh import _keys, _quillmarsh


@dataclasses.dataclass(frozen=True)
class ApprovalRequest:
    """What an approver is asked at a gate.

    ``policy`` and ``version`` name the gate's policy; ``node`` is the gate; ``escalation`` the
    grant atoms its body receives if approved; ``inputs`` the texts the gate was handed; ``run``
    the run's id. ``digest`` (32 bytes) binds all of them: it is what an approver signs
    (``sign_approval``), so a signature approves this request of this run and no other.
    """

    policy: str
    version: str
    node: int
    escalation: tuple[str, ...]
    inputs: tuple[str, ...]
    run: str
    digest: bytes


@dataclasses.dataclass(frozen=True)
class Approval:
    """An approver's answer: who answered (one of the policy's ``approvers``), whether they
    approve, in their own words why, and, for an approval, their signature over the request's
    digest (``sign_approval``; 64 bytes, or 128 hex digits)."""

    identity: str
    approved: bool
    reason: str | None = None
    signature: bytes | str | None = None


def sign_approval(key: str | os.PathLike[str] | bytes, request: ApprovalRequest) -> bytes:
    """The Ed25519 signature (64 bytes) of ``key`` over ``request.digest``: what
    ``Approval(identity, True, signature=...)`` carries. ``key`` is the path of a key file
    (``python -m quillmarsh keygen PATH`` writes one) or its 32-byte seed."""
    digest = getattr(request, "digest", None)
    if not isinstance(digest, bytes) or len(digest) != 32:
        raise TypeError(
            "sign_approval signs an ApprovalRequest (the argument an approver is called with), "
            f"not {type(request).__name__}"
        )
    return _quillmarsh._sign_digest(_keys.seed_of(key), digest)


def request_of(fields: dict[str, Any]) -> ApprovalRequest:
    """The request the engine hands over as a dict."""
    return ApprovalRequest(
        policy=fields["policy"],
        version=fields["version"],
        node=fields["node"],
        escalation=tuple(fields["escalation"]),
        inputs=tuple(fields["inputs"]),
        run=fields["run"],
        digest=fields["digest"],
    )


def start_approval(
    fn: Callable[[ApprovalRequest], Approval], fields: dict[str, Any]
) -> concurrent.futures.Future[Any]:
    """Calls ``fn(request)`` on a thread of its own (a person may take long, and must not hold
    a thread of the pool that runs the tools) and returns its future."""
    future: concurrent.futures.Future[Any] = concurrent.futures.Future()
    request = request_of(fields)

    def answer() -> None:
        if not future.set_running_or_notify_cancel():
            return
        try:
            result = fn(request)
        except BaseException as error:  # handed to the engine, which counts it as a denial
            future.set_exception(error)
        else:
            future.set_result(result)

    threading.Thread(
        target=answer, name=f"quillmarsh-approver-{request.policy}", daemon=True
    ).start()
    return future
