"""``python -m quillmarsh ledger serve``: a read-only web page over a ledger store.

The page lists the store's runs (newest first, filtered and paged) and shows one run: its flow
drawn as a graph, its steps in the order the chain holds them with their state moves, spend,
evidence, proposals, grants, isolation and connections, and what ``verify`` proved of it. The
same data is served as JSON under ``/api/``. Each page of the list is read from the store as it
is asked for; nothing the server does writes to the store.

Every asset comes from the server itself, and the pages say so to the browser
(``Content-Security-Policy``): no script, style or request reaches another origin, and no inline
script runs. Values reach the page only as text (the script never parses them as HTML). The
server answers only requests that name it in their ``Host`` header, so that a page elsewhere
cannot read it through a name it points at the loopback.
"""

from __future__ import annotations

import html
import ipaddress
import json
import re
import shlex
import socket
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Any

from quillmarsh import _quillmarsh
from quillmarsh._ledger import Ledger, Store, _redacted, _run_row, _where

PAGE_SIZE = 50
# How many runs the background verifier reads at a time, and how long it rests between two
# sweeps of the store (a page that shows a run unchecked wakes it).
_VERIFY_PAGE = 200
_SWEEP_PAUSE_S = 30.0
_STATUSES = ("finished", "unfinished", "abandoned", "waiting")
_ASSETS = {
    "app.js": "text/javascript; charset=utf-8",
    "style.css": "text/css; charset=utf-8",
}
_SECURITY_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
        "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"
    ),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
_RUN_PATH = re.compile(r"^/(api/)?runs/(run:[0-9A-Za-z]{1,64})$")


def _status(row: dict[str, Any]) -> str:
    """A run's status as the store gives it, or as its end says where the store has none."""
    status = row.get("status")
    if isinstance(status, str) and status:
        return status
    return "finished" if row.get("finished") else "unfinished"


def _verdict(result: dict[str, Any] | None) -> str:
    if result is None:
        return "unchecked"
    return "verified" if result.get("verified") else "fault"


class _Runs:
    """The verdicts of the runs verified so far, each kept with the fingerprint of what the
    verifier read (the run's row and every entry and output of it): a verdict is shown only while
    the run's fingerprint, read again with each page, is the same, so a run changed since it was
    checked shows "unchecked" until it is checked again. A thread works through the store's runs
    a page at a time, newest first, the runs a page showed unchecked before the rest."""

    def __init__(self, store: str) -> None:
        self._store = store
        self._lock = threading.Lock()
        self._verdicts: dict[str, tuple[str, bool]] = {}
        self._first: list[str] = []
        self._stop = threading.Event()
        self._wake = threading.Event()

    def page(
        self,
        *,
        flow: str | None,
        status: str | None,
        outcome: str | None,
        page: int | None,
        cursor: str | None,
    ) -> dict[str, Any]:
        """A page of the run list (`page` from 1, or after `cursor`), each run's badge from the
        verdicts kept."""
        found = _quillmarsh._ledger_page(
            self._store,
            flow=flow,
            status=status,
            outcome=outcome,
            cursor=cursor,
            offset=((page or 1) - 1) * PAGE_SIZE if cursor is None else 0,
            limit=PAGE_SIZE,
            fingerprints=True,
            flows=True,
        )
        rows = [_run_row(r, None) | {"fingerprint": r["fingerprint"]} for r in found["runs"]]
        unchecked = [r["run"] for r in rows if self.verdict(r) is None]
        if unchecked:
            with self._lock:
                self._first = unchecked
            self._wake.set()
        total = found["total"]
        return {
            "runs": [run_summary(r, self.verdict(r)) for r in rows],
            "page": page if cursor is None else None,
            "pages": max(1, -(-total // PAGE_SIZE)),
            "total": total,
            "next": found["next"],
            "flows": found["flows"],
            "filters": {"flow": flow, "status": status, "outcome": outcome},
        }

    def verdict(self, row: dict[str, Any]) -> dict[str, Any] | None:
        """The verdict kept for the run of `row` (read with its fingerprint), if it holds."""
        with self._lock:
            kept = self._verdicts.get(row["run"])
        if kept is None or kept[0] != row.get("fingerprint"):
            return None
        return {"verified": kept[1]}

    def remember(self, result: dict[str, Any]) -> None:
        """Keeps a verifier's result (one read with its fingerprint)."""
        with self._lock:
            self._verdicts[result["run"]] = (result["fingerprint"], bool(result["verified"]))

    def _known(self, run: str) -> bool:
        with self._lock:
            return run in self._verdicts

    def _check(self, run: str) -> None:
        try:
            results = _quillmarsh._ledger_verify(self._store, run=run, fingerprint=True)
        except (OSError, ValueError):
            return
        for result in results:
            self.remember({k: result[k] for k in ("run", "fingerprint", "verified")})

    def _check_first(self) -> None:
        with self._lock:
            first, self._first = self._first, []
        for run in first:
            if not self._stop.is_set():
                self._check(run)

    def verify_in_background(self) -> None:
        """Verifies every run not verified yet, newest first, a page at a time, and again from
        the newest once it reached the oldest. A run verified before is left to the pages: one
        that changed since shows unchecked there, and is verified next."""
        cursor = None
        while not self._stop.is_set():
            self._check_first()
            try:
                found = _quillmarsh._ledger_page(
                    self._store, cursor=cursor, limit=_VERIFY_PAGE, count=False
                )
            except (OSError, ValueError):
                found = {"runs": [], "next": None}
            for row in found["runs"]:
                if self._stop.is_set():
                    return
                self._check_first()
                if not self._known(row["run"]):
                    self._check(row["run"])
            cursor = found["next"]
            if cursor is None:  # the sweep reached the oldest run: the next starts over
                self._wake.wait(_SWEEP_PAUSE_S)
                self._wake.clear()

    def stop(self) -> None:
        self._stop.set()
        self._wake.set()


def run_summary(row: dict[str, Any], verdict: dict[str, Any] | None) -> dict[str, Any]:
    """One run as the list shows it."""
    ended = row.get("ended_ms")
    return {
        "run": row["run"],
        "flow": row["flow"],
        "started_ms": row["started_ms"],
        "ended_ms": ended,
        "duration_ms": ended - row["started_ms"] if ended is not None else None,
        "status": _status(row),
        "outcome": row.get("outcome"),
        "class": row.get("class"),
        "spent": row.get("spent"),
        "verification": _verdict(verdict),
    }


# A fault's place: "entry N" names an entry's place among the run's entries, "record N" a
# record's chain number.
_ENTRY = re.compile(r"\bentry (\d+)")
_RECORD = re.compile(r"\brecord (\d+)")


def _faults(result: dict[str, Any]) -> list[str]:
    faults = result.get("faults")
    if isinstance(faults, list) and faults:
        return [str(f) for f in faults]
    return [str(result["fault"])] if result.get("fault") else []


def _place(fault: str, seq_to_pos: dict[int, int]) -> int | None:
    """The place of the entry a fault names, if it names one."""
    found = _ENTRY.search(fault)
    if found:
        return int(found.group(1))
    found = _RECORD.search(fault)
    if found:
        return seq_to_pos.get(int(found.group(1)))
    return None


def _spend(cost: Any) -> dict[str, Any]:
    cost = cost if isinstance(cost, dict) else {}
    return {k: cost.get(k) for k in ("tokens_in", "tokens_out", "usd", "wall_ms", "tool_ms")}


def _evidence(entry: dict[str, Any]) -> dict[str, Any] | None:
    ev = entry.get("evidence")
    if not isinstance(ev, dict):
        return None
    verdict = ev.get("verdict")
    reason = None
    if isinstance(verdict, dict) and verdict:
        ((verdict, reason),) = list(verdict.items())[:1]
    found = ev.get("checker")
    checker: dict[str, Any] = found if isinstance(found, dict) else {}
    signature = str(ev.get("signature", ""))
    return {
        "verdict": verdict,
        "reason": reason,
        "checker": f"{checker.get('name')}@{checker.get('version')}",
        "kind": ev.get("kind"),
        "signer": ev.get("key"),
        "signed": any(c != "0" for c in signature),
    }


def run_detail(store: str, run: str) -> dict[str, Any] | None:
    """Everything the run page shows of ``run``; None when the store does not hold it."""
    # One read: the row, the entries, the records' marks and the badge all come from it.
    entries_read, outputs, raw, result = _quillmarsh._ledger_entries(
        store, run, plain=True, verify=True
    )
    if raw is None:
        return None
    row = _run_row(raw, result)
    records = Ledger(store)._records(run, [result], (entries_read, outputs))
    nodes = {n["node"]: dict(n) for n in row.get("nodes") or []}
    steps: dict[str, dict[str, Any]] = {}
    entries = []
    seq_to_pos: dict[int, int] = {}
    for rec in records:
        entries.append({"pos": rec["pos"], "kind": rec["kind"], "node": rec["node"]})
        step_id = rec.get("step")
        if rec["kind"] == "record":
            seq_to_pos[rec["seq"]] = rec["pos"]
        if rec["kind"] not in ("record", "proposal") or not step_id:
            continue
        step = steps.setdefault(
            step_id,
            {
                "step": step_id,
                "node": rec["node"],
                "first_pos": rec["pos"],
                "moves": [],
                "attempts": 0,
                "spend": {"tokens_in": 0, "tokens_out": 0, "usd": "0", "wall_ms": 0},
                "evidence": [],
                "proposals": [],
                "grants": None,
                "isolation": [],
                "output": None,
            },
        )
        step["last_pos"] = rec["pos"]
        if rec["kind"] == "proposal":
            step["proposals"].append(
                {
                    "pos": rec["pos"],
                    "turn": rec.get("turn"),
                    "reasoner": rec.get("reasoner"),
                    "answer": rec.get("answer"),
                    "calls": rec.get("calls"),
                    "masked": rec.get("masked"),
                }
            )
            continue
        entry = rec["entry"] if isinstance(rec["entry"], dict) else {}
        step["moves"].append(
            {"pos": rec["pos"], "seq": rec["seq"], "from": rec.get("from"), "to": rec.get("to"),
             "reason": rec.get("reason")}
        )  # fmt: skip
        if rec.get("to") == "admitted":
            step["attempts"] += 1
        step["spend"] = _spend(entry.get("cost")) | {
            k: v for k, v in step["spend"].items() if k not in (entry.get("cost") or {})
        }
        if isinstance(entry.get("grant"), dict):
            step["grants"] = entry["grant"]
        if (ev := _evidence(entry)) is not None:
            step["evidence"].append(ev | {"pos": rec["pos"]})
        if isinstance(entry.get("isolation"), dict):
            step["isolation"].append(entry["isolation"] | {"pos": rec["pos"]})
        if rec.get("output") is not None:
            step["output"] = rec["output"]
    for step in steps.values():
        node = nodes.get(step["node"], {})
        step["kind"] = node.get("kind")
        step["tools"] = node.get("tools", [])
        step["outcome"] = step["moves"][-1]["to"] if step["moves"] else None
        nodes.setdefault(step["node"], {"node": step["node"]}).setdefault("outcomes", []).append(
            step["outcome"]
        )
    settlements = [
        {"pos": rec["pos"], "node": rec["node"], **rec["entry"]}
        for rec in records
        if rec["kind"] == "settlement" and isinstance(rec["entry"], dict)
    ]
    faults = [{"text": f, "pos": _place(f, seq_to_pos)} for f in _faults(result)]
    detail: dict[str, Any] = {
        "run": run_summary(row, result)
        | {
            "input": row.get("input"),
            "output": row.get("output"),
            "failure": row.get("failure"),
            "flow_digest": row.get("flow_digest"),
            "signer": row.get("signer"),
        },
        "nodes": sorted(nodes.values(), key=lambda n: n["node"]),
        "steps": sorted(steps.values(), key=lambda s: s["first_pos"]),
        "settlements": settlements,
        "entries": entries,
        "verify": {
            "verified": bool(result.get("verified")),
            "finished": bool(result.get("finished")),
            "records": result.get("records"),
            "signatures": result.get("signatures"),
            "faults": faults,
            "fingerprint": result.get("fingerprint"),
        },
    }
    if _status(row) == "waiting":
        from quillmarsh._approve import request_text

        pending = [r for r in _quillmarsh._ledger_requests(store, run) if r["decided_ms"] is None]
        if pending:
            pick = f" --node {pending[0]['node']}" if len(pending) > 1 else ""
            detail["waiting"] = {
                "request": "".join(request_text(r) for r in pending),
                "command": f"python -m quillmarsh approve {shlex.quote(_redacted(store))} "
                f"{shlex.quote(run)} --key KEYFILE --as IDENTITY{pick}",
            }
    return detail


def _shell(view: str, run: str = "", api: str = "") -> bytes:
    """The page every view starts from: the script renders it from the JSON API, whose answer
    `api` the browser starts fetching at once, while it loads the script."""
    attrs = f'data-view="{view}"' + (f' data-run="{html.escape(run, quote=True)}"' if run else "")
    early = (
        f'<link rel=preload as=fetch crossorigin href="{html.escape(api, quote=True)}">'
        if api
        else ""
    )
    return (
        "<!doctype html>\n<html lang=en><head><meta charset=utf-8>"
        "<meta name=viewport content='width=device-width, initial-scale=1'>"
        f"<title>quillmarsh runs</title>{early}<link rel=stylesheet href=/static/style.css></head>"
        f"<body><header><a href=/>quillmarsh runs</a></header><main id=app {attrs}>"
        "<p class=loading>Loading…</p></main><script src=/static/app.js></script></body></html>\n"
    ).encode()


def _one(query: dict[str, list[str]], name: str) -> str | None:
    values = query.get(name)
    return values[0] if values and values[0] else None


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.1"

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def _send(self, status: int, body: bytes, content_type: str) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in _SECURITY_HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, value: Any) -> None:
        body = json.dumps(value, ensure_ascii=False).encode()
        self._send(status, body, "application/json; charset=utf-8")

    def _refuse(self, status: int, text: str) -> None:
        self._send(status, (text + "\n").encode(), "text/plain; charset=utf-8")

    def do_GET(self) -> None:
        if self.headers.get("Host", "") not in self.server.hosts:
            self._refuse(421, "this server answers only to the names it was started with")
            return
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = urllib.parse.unquote(url.path)
        try:
            if path in ("/", "/runs"):
                api = "/api/runs" + (f"?{url.query}" if url.query else "")
                self._send(200, _shell("runs", api=api), "text/html; charset=utf-8")
            elif path == "/api/runs":
                self._json(200, self._page(query))
            elif (found := _RUN_PATH.match(path)) is not None:
                if found.group(1):
                    detail = run_detail(self.server.store, found.group(2))
                    if detail is None:
                        self._json(404, {"error": f"the store holds no run {found.group(2)}"})
                    else:
                        if detail["verify"]["fingerprint"] is not None:
                            self.server.runs.remember(
                                {
                                    "run": found.group(2),
                                    "fingerprint": detail["verify"]["fingerprint"],
                                    "verified": detail["verify"]["verified"],
                                }
                            )
                        self._json(200, detail)
                else:
                    # As the script asks for it (encodeURIComponent), so that it is fetched once.
                    api = "/api/runs/" + urllib.parse.quote(found.group(2), safe="")
                    page = _shell("run", found.group(2), api)
                    self._send(200, page, "text/html; charset=utf-8")
            elif path.startswith("/static/") and path[len("/static/") :] in _ASSETS:
                name = path[len("/static/") :]
                body = resources.files("quillmarsh").joinpath("web", name).read_bytes()
                self._send(200, body, _ASSETS[name])
            else:
                self._refuse(404, "not found")
        except ValueError as error:
            self._refuse(400, str(error))
        except OSError as error:
            self._refuse(503, f"the store cannot be read: {error}")

    do_HEAD = do_GET

    def _write_refused(self) -> None:
        self.send_response(405)
        self.send_header("Allow", "GET, HEAD")
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_PUT = do_DELETE = do_PATCH = _write_refused

    def _page(self, query: dict[str, list[str]]) -> dict[str, Any]:
        status = _one(query, "status")
        if status is not None and status not in _STATUSES:
            raise ValueError(f"status must be one of {', '.join(_STATUSES)}")
        cursor = _one(query, "cursor")
        page_text = _one(query, "page")
        if cursor is not None and page_text is not None:
            raise ValueError("give page or cursor, not both")
        if page_text is not None and (
            not page_text.isascii() or not page_text.isdigit() or not 1 <= int(page_text) <= 10**9
        ):
            raise ValueError("page must be a number from 1 to 1000000000")
        return self.server.runs.page(
            flow=_one(query, "flow"),
            status=status,
            outcome=_one(query, "outcome"),
            page=int(page_text or "1") if cursor is None else None,
            cursor=cursor,
        )


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A browser that drops a kept-alive connection is no error of the server's.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)

    def __init__(self, address: tuple[str, int], store: str) -> None:
        self.store = store
        self.runs = _Runs(store)
        super().__init__(address, _Handler)
        port = self.server_address[1]
        names = {address[0], "localhost", "127.0.0.1", "[::1]"}
        self.hosts = {f"{n}:{port}" for n in names} | (
            {"localhost", "127.0.0.1"} if port == 80 else set()
        )


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def make_server(
    store: Store, host: str = "127.0.0.1", port: int = 8765, *, allow_remote: bool = False
) -> _Server:
    """The server of the page over ``store``, bound and ready to ``serve_forever``. Raises
    ``ValueError`` for a host that is not the loopback without ``allow_remote``, and ``OSError``
    for a store it cannot read or an address it cannot bind."""
    where = _where(store)
    if not _is_loopback(host) and not allow_remote:
        raise ValueError(
            f"{host} is not a loopback address: the page shows every run the store holds, "
            "inputs and outputs included, to whoever reaches it. Give --allow-remote to serve it "
            "there anyway"
        )
    # A store that cannot be read is refused here, not at the first page.
    _quillmarsh._ledger_page(where, limit=1, count=False)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    _Server.address_family = family
    server = _Server((host, port), where)
    threading.Thread(target=server.runs.verify_in_background, daemon=True).start()
    return server


SERVE_USAGE = (
    "usage: python -m quillmarsh ledger serve STORE [--host 127.0.0.1] [--port 8765] "
    "[--allow-remote]\n"
)


def main(argv: list[str]) -> int:
    """``ledger serve STORE [--host H] [--port P] [--allow-remote]``: 0 when stopped with Ctrl-C,
    2 when the store cannot be read or the address bound, 64 on a usage error."""
    if not argv:
        sys.stderr.write(SERVE_USAGE)
        return 64
    store, rest = argv[0], argv[1:]
    host, port, allow_remote = "127.0.0.1", 8765, False
    while rest:
        if rest[0] == "--allow-remote":
            allow_remote, rest = True, rest[1:]
        elif rest[0] in ("--host", "--port") and len(rest) >= 2:
            if rest[0] == "--host":
                host = rest[1]
            elif rest[1].isdigit() and int(rest[1]) < 65536:
                port = int(rest[1])
            else:
                sys.stderr.write(f"quillmarsh ledger serve: --port {rest[1]!r} is not a port\n")
                return 64
            rest = rest[2:]
        else:
            sys.stderr.write(SERVE_USAGE)
            return 64
    try:
        server = make_server(store, host, port, allow_remote=allow_remote)
    except ValueError as error:
        sys.stderr.write(f"quillmarsh ledger serve: {error}\n")
        return 64
    except OSError as error:
        sys.stderr.write(f"quillmarsh ledger serve: cannot serve {_redacted(store)}: {error}\n")
        return 2
    shown = f"[{host}]" if ":" in host else host
    sys.stdout.write(f"serving {_redacted(store)} at http://{shown}:{server.server_address[1]}/\n")
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.runs.stop()
        server.server_close()
    return 0
