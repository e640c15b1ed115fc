"""Ledger stores read back: ``Ledger``, ``verify_ledger`` and the ``ledger`` command."""

from __future__ import annotations

import json
import os
import re
import sys
from typing import Any, TextIO

from quillmarsh import _quillmarsh

Store = str | os.PathLike[str]


def _where(store: Store) -> str:
    if isinstance(store, (str, os.PathLike)):
        return os.fspath(store)
    raise TypeError(
        "a ledger store is the path of a SQLite database (str or os.PathLike) or a "
        f"postgresql:// URL, not {type(store).__name__}"
    )


def _redacted(store: str) -> str:
    """A store's name as messages show it: a URL's password replaced by ***."""
    return re.sub(r"(://[^:/@]*:)[^@]*@", r"\1***@", re.sub(r"(password=)[^&; ]*", r"\1***", store))


def _plain(value: Any) -> Any:
    """A decoded entry with its byte strings as hex, fit for JSON."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {str(_plain(k)): _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


class Ledger:
    """The runs a ledger store holds, read back: ``runs()`` and ``records(run)``.

    ``store`` is what ``run_blocking(..., ledger=...)`` was given: the path of a SQLite database
    or a ``postgresql://`` URL. Nothing is made or changed; a store that cannot be read raises
    ``OSError``.
    """

    def __init__(self, store: Store) -> None:
        self._store = _where(store)

    def __repr__(self) -> str:
        return f"Ledger({self._store!r})"

    def runs(self) -> list[dict[str, Any]]:
        """Every run, oldest first: ``run``, ``flow``, ``flow_digest``, ``input``,
        ``started_ms``, ``ended_ms``, ``finished``, ``status``, ``outcome`` ("succeeded",
        "failed" or None while unfinished), ``class``, ``failure``, ``spent`` (a dict as the
        report's), ``signer``, ``key_id``, ``output`` (the texts the root handed on), ``owner``
        (``host``, ``pid`` and ``start`` of the process that began it) and ``lease_ms``;
        ``verified`` (whether ``verify_ledger`` finds no fault in it), ``faults`` (what it finds)
        and ``unproved``: the fields above no end record of the run proves (every one of them for
        a run without one).

        ``status`` is "finished" (its end is written), "unfinished" (it goes on: its owner is
        alive, or, on another host, its lease runs) or "abandoned" (its owner is gone: a dead
        process on this host, or a lease that lapsed) or "waiting" (parked at a gate until a
        person decides)."""
        verdicts = {v["run"]: v for v in _quillmarsh._ledger_verify(self._store)}
        return [
            _run_row(row, verdicts.get(row["run"])) for row in _quillmarsh._ledger_runs(self._store)
        ]

    def run(self, run: str) -> dict[str, Any] | None:
        """The run ``run`` as ``runs()`` gives it, or None when the store does not hold it."""
        rows = _quillmarsh._ledger_runs(self._store, run)
        if not rows:
            return None
        verdicts = _quillmarsh._ledger_verify(self._store, run=run)
        return _run_row(rows[0], verdicts[0] if verdicts else None)

    def runs_page(
        self,
        *,
        flow: str | None = None,
        status: str | None = None,
        outcome: str | None = None,
        cursor: str | None = None,
        offset: int = 0,
        limit: int = 50,
        verify: bool = False,
    ) -> dict[str, Any]:
        """One page of the runs, newest first, read without reading the rest of the store.

        Only runs of ``flow``, of ``status`` ("finished", "unfinished", "abandoned" or
        "waiting") and of ``outcome`` ("succeeded", "failed") are listed, when given. The page
        starts after ``cursor`` (the ``next`` of the page before it), else ``offset`` runs from
        the newest, and holds at most ``limit`` runs (1 to 1000). Returns ``runs`` (each as
        ``runs()`` gives it, but without ``verified``, ``faults`` and ``unproved`` unless
        ``verify`` is true, when the runs of this page alone are verified), ``next`` (the cursor
        of the page after this one, or None when this is the last) and ``total`` (every run the
        filters match). Raises ``ValueError`` for a status, cursor or limit it does not know.
        """
        if isinstance(offset, bool) or not isinstance(offset, int) or offset < 0:
            raise ValueError(f"offset must be a whole number from 0, not {offset!r}")
        page = _quillmarsh._ledger_page(
            self._store,
            flow=flow,
            status=status,
            outcome=outcome,
            cursor=cursor,
            offset=offset,
            limit=limit,
        )
        rows = []
        for row in page["runs"]:
            if verify:
                verdicts = _quillmarsh._ledger_verify(self._store, run=row["run"])
                rows.append(_run_row(row, verdicts[0] if verdicts else None))
            else:
                shown = _run_row(row, None)
                for key in ("verified", "faults", "unproved"):
                    del shown[key]
                rows.append(shown)
        return {"runs": rows, "next": page["next"], "total": page["total"]}

    def records(self, run: str) -> list[dict[str, Any]]:
        """Every record, settlement and note of ``run``, in the order they were written.

        Each has ``pos`` (its place), ``kind`` ("record", "settlement", "note" or "proposal"),
        ``node``, ``digest`` (hex) and ``entry``: the entry decoded, byte strings as hex. A
        record adds ``seq``, ``step``, ``from``, ``to``, ``reason``, ``queued_ms`` and
        ``output``: the text of the step output its evidence is bound to, when the store holds
        it. A proposal (what a served reasoner chose for a step) adds ``step``, ``proposal``
        (the digest the step's evidence is bound to), ``reasoner``, ``turn``, ``answer`` (its
        text when it called no tool, else None), ``calls`` (each ``name`` and ``arguments``),
        ``masked`` (whether a secret's value in them shows as ``***``) and ``refused``: why
        the engine refused it before any of its calls ran (a tool the step does not name, an
        argument a grant template cannot be filled from, an answer it cannot read, a turn over
        budget), masked alike, or None (one the grant check refused is on record as its step's
        rejection). The end record (kind "end") is how the run ended. Each row's ``proved``
        says whether it verifies: False for an entry ``verify_ledger`` names in a fault.
        """
        return self._records(run, _quillmarsh._ledger_verify(self._store, run=run))

    def _records(
        self, run: str, verdicts: list[dict[str, Any]], read: tuple[Any, ...] | None = None
    ) -> list[dict[str, Any]]:
        """``records(run)``, its entries marked by ``verdicts`` (the verifier's of the run);
        from ``read`` (what ``_ledger_entries(..., plain=True)`` gave) when given."""
        entries, outputs = read or _quillmarsh._ledger_entries(self._store, run, plain=True)
        faulty = set(verdicts[0]["faulty_entries"]) if verdicts else set()
        texts = {}
        for digest, (_record, text) in outputs.items():
            texts[digest.hex()] = text
        rows = []
        for e in entries:
            entry = e["entry"]
            row: dict[str, Any] = {
                "pos": e["pos"],
                "kind": e["kind"],
                "node": e["node"],
                "digest": e["digest"].hex(),
            }
            try:
                detail = json.loads(e["detail"])
            except ValueError:
                detail = {}
            if not isinstance(detail, dict):
                detail = {}
            if e["kind"] == "record":
                row["seq"] = e["seq"]
                row["step"] = "step:" + entry.get("step", "") if isinstance(entry, dict) else None
                row.update(detail)
                evidence = entry.get("evidence") if isinstance(entry, dict) else None
                inputs = evidence.get("inputs", []) if isinstance(evidence, dict) else []
                row["output"] = next((texts[d] for d in inputs if d in texts), None)
            if e["kind"] == "proposal":
                row.update(_proposal_fields(entry))
            row["entry"] = (
                entry if e["kind"] in ("record", "proposal", "end") else {**detail, **_extra(entry)}
            )
            row["proved"] = e["pos"] not in faulty
            rows.append(row)
        return rows


def _mapping(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _proposal_fields(entry: Any) -> dict[str, Any]:
    """What a kept proposal shows: its step, the digest evidence is bound to, the reasoner,
    the turn, its calls with their arguments or its answer, and why the engine refused it
    (``None`` for one it did not)."""
    kept = _mapping(entry)
    proposal = _mapping(kept.get("proposal"))
    payload = _mapping(_mapping(proposal.get("intent")).get("payload"))
    calls = proposal.get("calls")
    return {
        "step": "step:" + str(kept.get("step", "")),
        "proposal": kept.get("digest"),
        "reasoner": _mapping(proposal.get("origin")).get("model"),
        "turn": payload.get("turn"),
        "answer": payload.get("answer"),
        "calls": [
            {"name": c.get("tool"), "arguments": c.get("args")}
            for c in (calls if isinstance(calls, list) else [])
            if isinstance(c, dict)
        ],
        "masked": kept.get("masked"),
        "refused": kept.get("refused") if isinstance(kept.get("refused"), str) else None,
    }


def _calls_text(calls: list[dict[str, Any]]) -> str:
    """read(path='/a'), ls(): a proposal's calls on one line."""
    shown = []
    for call in calls:
        args = ", ".join(f"{k}={v!r}" for k, v in _mapping(call.get("arguments")).items())
        shown.append(f"{call.get('name')}({args})")
    return ", ".join(shown) or "no call"


def _extra(entry: Any) -> dict[str, Any]:
    """What a note's bytes carry beyond its detail: its evidence."""
    if isinstance(entry, dict) and "evidence" in entry:
        return {"evidence": entry["evidence"]}
    return {}


def _json(text: str | None, default: Any) -> Any:
    """A JSON column read back; `default` for none, or for one that is not JSON (which the
    run's end record then does not prove)."""
    if not text:
        return default
    try:
        return json.loads(text)
    except ValueError:
        return default


def _run_row(row: dict[str, Any], verdict: dict[str, Any] | None) -> dict[str, Any]:
    out = dict(row)
    out["nodes"] = _json(row["nodes"], [])
    out["finished"] = row["ended_ms"] is not None
    out["spent"] = _json(row["spent"], None)
    out["output"] = _json(row["output"], None)
    out["verified"] = bool(verdict and verdict["verified"])
    out["faults"] = list(verdict["faults"]) if verdict else []
    out["unproved"] = list(verdict["unproved"]) if verdict else list(_FIELDS)
    return out


# The fields of a run's row its end record proves, by the names `Ledger.runs()` gives them.
_FIELDS = (
    "class", "ended_ms", "failure", "flow", "flow_digest", "input", "key_id", "nodes",
    "outcome", "output", "signer", "spent", "started_ms",
)  # fmt: skip


def verify_ledger(
    store: Store, *, run: str | None = None, key: str | None = None
) -> list[dict[str, Any]]:
    """Verifies the runs of a ledger store (only ``run`` when given), one dict per run.

    The engine's verifier does the work (its rules open ``store/verify.cpp``): for each run
    every entry's digest and canonical bytes; the record chain; the run's log head, which every
    entry but a record holds as it was before it (so each entry's columns are covered); every
    signed evidence against the run's public key, and that key against ``key`` (64 hex digits)
    when given; every kept proposal and step output; and the run's signed end record against
    its row. Each result has ``run``, ``flow``, ``records``, ``settlements``, ``notes``,
    ``proposals``, ``signatures`` (evidence signatures checked), ``finished`` (whether the run
    has an end record), ``status`` (as ``Ledger.runs()`` gives it), ``outcome``, ``verified``,
    ``faults`` (every fault found, each naming its entry or field), ``fault`` (the first of
    them, or None), ``unproved`` (the fields of the run's row no end record proves) and
    ``faulty_entries`` (the places of the entries a fault names or may be about). A ``run`` the
    store does not hold gives one result saying so. Raises ``OSError`` when the store cannot be
    read.
    """
    where = _where(store)
    results = _quillmarsh._ledger_verify(where, run=run, key=key)
    if run is not None and not results:
        results = [
            {
                "run": run,
                "flow": None,
                "records": 0,
                "settlements": 0,
                "notes": 0,
                "proposals": 0,
                "signatures": 0,
                "finished": False,
                "status": None,
                "outcome": None,
                "verified": False,
                "fault": "the store holds no such run",
                "faults": ["the store holds no such run"],
                "unproved": list(_FIELDS),
                "faulty_entries": [],
            }
        ]
    return results


def _shown(text: object) -> str:
    """A text from a store, as a terminal may show it: control, format and separator characters
    escaped, so that what a store holds cannot move the cursor or hide a line."""
    out = []
    for ch in str(text):
        if ch.isprintable() or ch == " ":
            out.append(ch)
        else:
            out.append(ch.encode("unicode_escape").decode("ascii"))
    return "".join(out)


def _emit(out: TextIO, text: str) -> None:
    out.write("\n".join(_shown(line) for line in text.split("\n")))


def verify_line(result: dict[str, Any]) -> str:
    head = (
        f"{_shown(result['run'])} flow={_shown(result['flow'])} records={result['records']} "
        f"settlements={result['settlements']} notes={result['notes']} "
        + (f"proposals={result['proposals']} " if result.get("proposals") else "")
        + f"signatures={result['signatures']} "
        f"{result.get('status') or ('finished' if result['finished'] else 'unfinished')}"
    )
    if result["verified"]:
        return f"{head} verified"
    faults = result.get("faults") or [result["fault"]]
    return f"{head} FAULT: {_shown(faults[0])}" + "".join(
        f"\n  FAULT: {_shown(fault)}" for fault in faults[1:]
    )


def _one_line(text: str | None, width: int = 72) -> str:
    if text is None:
        return "(not kept)"
    line = text.splitlines()[0] if text else ""
    cut = len(line) > width or "\n" in text
    return _shown(line[:width]) + ("…" if cut else "")


def _step_spend(rows: list[dict[str, Any]]) -> dict[str, Any]:
    """What a step spent: the costs its records carry, added up. Each record carries what the
    step spent in the move it records (the model's tokens and dollars on the move out of
    executing), so the last record alone holds none of it."""
    from decimal import Decimal, InvalidOperation

    total: dict[str, Any] = {"tokens_in": 0, "tokens_out": 0, "usd": Decimal(0), "wall_ms": 0}
    for rec in rows:
        cost = _mapping(_mapping(rec.get("entry")).get("cost"))
        for key in ("tokens_in", "tokens_out", "wall_ms"):
            if isinstance(cost.get(key), int):
                total[key] += cost[key]
        try:
            total["usd"] += Decimal(str(cost.get("usd", 0)))
        except InvalidOperation:
            pass
    total["usd"] = format(total["usd"].normalize(), "f")
    return total


def show(store: Store, run: str | None, out: TextIO) -> None:
    ledger = Ledger(store)
    runs = ledger.runs() if run is None else [r for r in [ledger.run(run)] if r]
    if run is not None and not runs:
        raise LookupError(f"the store holds no run {run}")
    for r in runs:
        state = r["outcome"] if r["finished"] else r["status"]
        _emit(out, f"{r['run']} flow `{r['flow']}` {state}")
        if r["failure"]:
            _emit(out, f" ({r['class']}): {_one_line(r['failure'], 200)}")
        _emit(out, f"\n  spent {json.dumps(r['spent'])} signer {r['signer']}\n")
        # What the run's end record does not prove is marked, with every fault verify finds.
        if set(r["unproved"]) >= set(_FIELDS):
            _emit(out, "  UNPROVED: the run's row, which no sound end record proves\n")
        elif r["unproved"]:
            _emit(out, f"  UNPROVED: {', '.join(r['unproved'])}\n")
        for fault in r["faults"]:
            _emit(out, f"  FAULT: {fault}\n")
        nodes = {n["node"]: n for n in r["nodes"]}
        steps: dict[str, dict[str, Any]] = {}
        proposals: dict[str, list[dict[str, Any]]] = {}
        for rec in ledger.records(r["run"]):
            if rec["kind"] == "proposal":
                proposals.setdefault(rec["step"], []).append(rec)
            if rec["kind"] != "record":
                continue
            step = steps.setdefault(rec["step"], {"node": rec["node"], "moves": [], "rows": []})
            step["moves"].append(
                rec["to"]
                + (f" ({rec['reason']})" if rec["reason"] else "")
                + ("" if rec["proved"] else " [UNPROVED]")
            )
            step["rows"].append(rec)
        for sid, step in steps.items():
            node = nodes.get(step["node"], {})
            tools = ", ".join(node.get("tools", [])) or "none"
            cost = _step_spend(step["rows"])
            _emit(
                out,
                f"  node #{step['node']} {node.get('kind', '?')} tools {tools} ({sid[:17]}…)\n"
                f"    moves: {' -> '.join(step['moves'])}\n",
            )
            for p in proposals.get(sid, []):
                chose = (
                    f"answered without a tool: {_one_line(p['answer'])}"
                    if p["answer"] is not None
                    else f"proposed {_calls_text(p['calls'])}"
                )
                _emit(out, f"    turn {p['turn']}: reasoner `{p['reasoner']}` {chose}\n")
                if p["refused"] is not None:
                    _emit(out, f"      refused: {' '.join(p['refused'].splitlines())}\n")
            for rec in step["rows"]:
                ev = rec["entry"].get("evidence")
                if isinstance(ev, dict):
                    verdict = ev.get("verdict")
                    if isinstance(verdict, dict):
                        (kind, reason), *_ = verdict.items()
                        verdict = f"{kind}: {reason}"
                    checker = ev.get("checker", {})
                    _emit(
                        out,
                        f"    verdict {verdict} by {checker.get('name')}@{checker.get('version')}"
                        f"{' signed' if any(c != '0' for c in ev.get('signature', '')) else ''}\n",
                    )
                iso = rec["entry"].get("isolation")
                if isinstance(iso, dict):
                    _emit(out, f"    isolation {json.dumps(iso, sort_keys=True)}\n")
            _emit(
                out,
                f"    spend tokens_in={cost.get('tokens_in')} tokens_out={cost.get('tokens_out')}"
                f" usd={cost.get('usd')} wall_ms={cost.get('wall_ms')}\n",
            )
            output = next((x["output"] for x in step["rows"] if x.get("output") is not None), None)
            _emit(out, f"    output {_one_line(output)}\n")


def export(store: Store, run: str, out: TextIO) -> None:
    ledger = Ledger(store)
    if ledger.run(run) is None:
        raise LookupError(f"the store holds no run {run}")
    out.writelines(
        json.dumps(rec, ensure_ascii=False, sort_keys=False) + "\n" for rec in ledger.records(run)
    )


USAGE = (
    "usage: python -m quillmarsh ledger verify STORE [--run RUN] [--key PUBLIC_KEY]\n"
    "       python -m quillmarsh ledger show STORE [--run RUN]\n"
    "       python -m quillmarsh ledger export STORE --run RUN\n"
    "       python -m quillmarsh ledger serve STORE [--host 127.0.0.1] [--port 8765] "
    "[--allow-remote]\n"
)


def main(argv: list[str]) -> int:
    """The ``ledger`` command: 0 when every run verifies, 1 on a fault, 2 when the store cannot
    be read; 64 on a usage error. ``serve`` is the web page's (``quillmarsh._serve``)."""
    if argv[:1] == ["serve"]:
        from quillmarsh._serve import main as serve_main

        return serve_main(argv[1:])
    if not argv or argv[0] not in ("verify", "show", "export") or len(argv) < 2:
        sys.stderr.write(USAGE)
        return 64
    verb, store, rest = argv[0], argv[1], argv[2:]
    options: dict[str, str] = {}
    allowed = {"verify": {"--run", "--key"}, "show": {"--run"}, "export": {"--run"}}[verb]
    while rest:
        if rest[0] not in allowed or len(rest) < 2:
            sys.stderr.write(USAGE)
            return 64
        options[rest[0]] = rest[1]
        rest = rest[2:]
    if verb == "export" and "--run" not in options:
        sys.stderr.write(USAGE)
        return 64
    try:
        if verb == "verify":
            results = verify_ledger(store, run=options.get("--run"), key=options.get("--key"))
            for result in results:
                sys.stdout.write(verify_line(result) + "\n")
            bad = sum(not r["verified"] for r in results)
            sys.stdout.write(
                f"{len(results) - bad} of {len(results)} runs verified"
                + (f"; {bad} with a fault\n" if bad else "\n")
            )
            return 1 if bad else 0
        if verb == "show":
            show(store, options.get("--run"), sys.stdout)
        else:
            export(store, options["--run"], sys.stdout)
        return 0
    except LookupError as error:
        sys.stderr.write(f"quillmarsh ledger: {error.args[0]}\n")
        return 1
    except (OSError, ValueError) as error:
        sys.stderr.write(f"quillmarsh ledger: cannot read {_redacted(store)}: {error}\n")
        return 2
