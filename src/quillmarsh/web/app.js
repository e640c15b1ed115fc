// The ledger page's script: renders the list of runs and one run from the server's JSON API.
// Every value reaches the page as text (textContent, attribute values): nothing the store holds
// is ever parsed as HTML.
"use strict";

const SVG = "http://www.w3.org/2000/svg";

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value !== null && value !== undefined) node.setAttribute(name, String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function shown(value) {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

function when(ms) {
  return ms === null || ms === undefined ? "—" : new Date(ms).toISOString().replace("T", " ").slice(0, 19);
}

function spentText(spent) {
  if (!spent) return "—";
  const parts = [];
  if (spent.tokens !== undefined) parts.push(`${spent.tokens} tokens`);
  if (spent.usd !== undefined) parts.push(`$${(Number(spent.usd) / 1e6).toFixed(6)}`);
  if (spent.calls !== undefined) parts.push(`${spent.calls} calls`);
  if (spent.wall !== undefined) parts.push(`${spent.wall} ms`);
  return parts.join(", ");
}

function badge(verification) {
  const text = { verified: "verified", fault: "fault", unchecked: "not yet checked" }[verification] || verification;
  return el("span", { class: `badge ${verification}` }, text);
}

async function fetchJson(url) {
  const response = await fetch(url, { headers: { Accept: "application/json" } });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

// ---- the list of runs ----

function filterForm(data) {
  const form = el("form", { method: "get", action: "/", class: "filters" });
  const select = (name, options, current) => {
    const box = el("select", { name });
    box.append(el("option", { value: "" }, `any ${name}`));
    for (const option of options) {
      const item = el("option", { value: option }, option);
      if (option === current) item.selected = true;
      box.append(item);
    }
    return el("label", {}, box);
  };
  form.append(
    select("flow", data.flows, data.filters.flow),
    select("status", ["finished", "unfinished", "abandoned", "waiting"], data.filters.status),
    select("outcome", ["succeeded", "failed", "cancelled"], data.filters.outcome),
    el("button", { type: "submit" }, "Filter"),
  );
  return form;
}

async function renderRuns(app) {
  const query = new URLSearchParams(location.search);
  // The query as the address holds it: the page's preload asked for this very answer.
  const data = await fetchJson(`/api/runs${location.search}`);
  const table = el("table", { class: "runs" });
  table.append(
    el("thead", {}, el("tr", {}, ...["run", "flow", "started", "duration", "status", "outcome", "spent", "verify"].map((h) => el("th", {}, h)))),
  );
  const body = el("tbody");
  for (const run of data.runs) {
    body.append(
      el(
        "tr",
        { class: `run ${run.outcome || "none"}`, "data-run": run.run },
        el("td", {}, el("a", { href: `/runs/${encodeURIComponent(run.run)}` }, run.run)),
        el("td", {}, run.flow),
        el("td", {}, when(run.started_ms)),
        el("td", {}, run.duration_ms === null ? "—" : `${run.duration_ms} ms`),
        el("td", {}, el("span", { class: `status ${run.status}` }, run.status)),
        el("td", {}, shown(run.outcome) + (run.class ? ` (${run.class})` : "")),
        el("td", {}, spentText(run.spent)),
        el("td", {}, badge(run.verification)),
      ),
    );
  }
  table.append(body);
  // Pages by number, or, for a list opened at a cursor, onwards from it.
  const pager = el("nav", { class: "pager" }, data.page === null ? `${data.total} runs ` : `${data.total} runs, page ${data.page} of ${data.pages} `);
  if (data.page === null) {
    query.delete("cursor");
    pager.append(el("a", { href: `/?${query}` }, "newest"), " ");
    if (data.next) {
      query.set("cursor", data.next);
      pager.append(el("a", { href: `/?${query}` }, "older"), " ");
    }
  }
  for (const [label, page] of data.page === null ? [] : [["newer", data.page - 1], ["older", data.page + 1]]) {
    if (page < 1 || page > data.pages) continue;
    query.set("page", page);
    pager.append(el("a", { href: `/?${query}` }, label), " ");
  }
  app.replaceChildren(el("h1", {}, "Runs"), filterForm(data), table, pager);
}

// ---- one run ----

function nodeState(node, byId, memo) {
  if (memo.has(node.node)) return memo.get(node.node);
  memo.set(node.node, "unreached");
  const own = node.outcomes || [];
  let state = "unreached";
  if (own.length) state = own.every((o) => o === "committed") ? "ok" : "bad";
  for (const child of node.children || []) {
    const sub = byId.get(child) ? nodeState(byId.get(child), byId, memo) : "unreached";
    if (sub === "bad") state = "bad";
    else if (sub === "ok" && state === "unreached") state = "ok";
  }
  memo.set(node.node, state);
  return state;
}

function drawGraph(nodes) {
  const byId = new Map(nodes.map((n) => [n.node, n]));
  const isChild = new Set(nodes.flatMap((n) => n.children || []));
  const roots = nodes.filter((n) => !isChild.has(n.node));
  const place = new Map();
  let column = 0;
  let depthMax = 0;
  const lay = (node, depth, seen) => {
    if (seen.has(node.node)) return;
    seen.add(node.node);
    depthMax = Math.max(depthMax, depth);
    const kids = (node.children || []).map((c) => byId.get(c)).filter(Boolean);
    if (!kids.length) {
      place.set(node.node, { x: column++, y: depth });
      return;
    }
    for (const kid of kids) lay(kid, depth + 1, seen);
    const xs = kids.map((k) => place.get(k.node)).filter(Boolean).map((p) => p.x);
    place.set(node.node, { x: xs.length ? (Math.min(...xs) + Math.max(...xs)) / 2 : column++, y: depth });
  };
  const seen = new Set();
  for (const root of roots.length ? roots : nodes) lay(root, 0, seen);
  const W = 130, H = 70, width = Math.max(column, 1) * W + 20, height = (depthMax + 1) * H + 20;
  const drawing = svg("svg", { class: "graph", width, height, viewBox: `0 0 ${width} ${height}`, role: "img" });
  const at = (id) => {
    const p = place.get(id);
    return { x: 10 + p.x * W + W / 2, y: 10 + p.y * H + 20 };
  };
  for (const node of nodes) {
    if (!place.has(node.node)) continue;
    for (const child of node.children || []) {
      if (!place.has(child)) continue;
      const a = at(node.node), b = at(child);
      drawing.append(svg("line", { x1: a.x, y1: a.y + 16, x2: b.x, y2: b.y - 16, class: "edge" }));
    }
  }
  const memo = new Map();
  for (const node of nodes) {
    if (!place.has(node.node)) continue;
    const { x, y } = at(node.node);
    const state = nodeState(node, byId, memo);
    const group = svg("g", { class: `node ${state}`, "data-node": node.node });
    group.append(svg("rect", { x: x - 55, y: y - 16, width: 110, height: 32, rx: 6 }));
    group.append(svg("text", { x, y: y + 5, "text-anchor": "middle" }, `#${node.node} ${node.kind || "?"}`));
    group.append(svg("title", {}, `node #${node.node} ${node.kind || "?"}: ${state}` + (node.tools && node.tools.length ? ` (tools ${node.tools.join(", ")})` : "")));
    drawing.append(group);
  }
  return drawing;
}

function drawTimeline(steps, entries) {
  const count = Math.max(entries.length, 1);
  const W = 640, row = 22;
  const drawing = svg("svg", { class: "timeline", width: W + 220, height: steps.length * row + 10, role: "img" });
  steps.forEach((step, i) => {
    const x = 210 + (step.first_pos / count) * W;
    const width = Math.max(((step.last_pos - step.first_pos + 1) / count) * W, 3);
    const y = 5 + i * row;
    const state = step.outcome === "committed" ? "ok" : "bad";
    drawing.append(svg("text", { x: 4, y: y + 14, class: "label" }, `#${step.node} ${step.kind || ""} ${step.moves.length} moves`));
    const bar = svg("rect", { x, y, width, height: row - 6, class: `bar ${state}` });
    bar.append(svg("title", {}, `${step.step}: ${step.moves.map((m) => m.to).join(" → ")}; ${step.spend.wall_ms} ms`));
    drawing.append(bar);
  });
  return drawing;
}

function kv(pairs) {
  const list = el("dl", { class: "kv" });
  for (const [key, value] of pairs) list.append(el("dt", {}, key), el("dd", {}, value instanceof Node ? value : shown(value)));
  return list;
}

function stepSection(step, faultAt) {
  const moves = el("ol", { class: "moves" });
  for (const move of step.moves) {
    const fault = faultAt.get(move.pos);
    moves.append(
      el(
        "li",
        { id: `entry-${move.pos}`, class: fault ? "fault" : null },
        `${shown(move.from)} → ${move.to}` + (move.reason ? ` (${move.reason})` : ""),
        fault ? el("span", { class: "fault-text" }, ` FAULT: ${fault.join("; ")}`) : null,
      ),
    );
  }
  const evidence = el("ul", { class: "evidence" });
  for (const ev of step.evidence) {
    evidence.append(el("li", { id: `evidence-${ev.pos}` }, `${ev.verdict}` + (ev.reason ? `: ${ev.reason}` : "") + ` by ${ev.checker}` + (ev.signed ? `, signed by ${ev.signer}` : ", unsigned")));
  }
  const proposals = el("ul", { class: "proposals" });
  for (const p of step.proposals) {
    const fault = faultAt.get(p.pos);
    const chose = p.answer !== null && p.answer !== undefined ? `answered: ${p.answer}` : `proposed ${(p.calls || []).map((c) => `${c.name}(${JSON.stringify(c.arguments)})`).join(", ") || "no call"}`;
    proposals.append(el("li", { id: `entry-${p.pos}`, class: fault ? "fault" : null }, `turn ${p.turn}: reasoner ${p.reasoner} ${chose}`, fault ? el("span", { class: "fault-text" }, ` FAULT: ${fault.join("; ")}`) : null));
  }
  const isolation = el("ul", { class: "isolation" });
  for (const row of step.isolation) {
    const connections = (row.connections || []).map((c) => `${c.host}:${c.port} ${c.admitted ? "admitted" : "refused"}`).join(", ");
    isolation.append(el("li", {}, `${row.tier}; confinement ${shown(row.confinement)}` + (connections ? `; connections ${connections}` : "")));
  }
  return el(
    "section",
    { class: `step ${step.outcome === "committed" ? "ok" : "bad"}`, "data-step": step.step },
    el("h3", {}, `node #${step.node} ${step.kind || ""} — ${step.outcome}`),
    kv([
      ["step", step.step],
      ["tools", step.tools.join(", ") || "none"],
      ["attempts", step.attempts],
      ["spend", `${step.spend.tokens_in} in, ${step.spend.tokens_out} out, usd ${step.spend.usd}, ${step.spend.wall_ms} ms`],
      ["grants", step.grants ? `granted ${shown(step.grants.granted)}; requested ${shown(step.grants.requested)}` : "—"],
    ]),
    el("h4", {}, "State moves"), moves,
    step.evidence.length ? el("h4", {}, "Evidence") : null, step.evidence.length ? evidence : null,
    step.proposals.length ? el("h4", {}, "Proposals") : null, step.proposals.length ? proposals : null,
    step.isolation.length ? el("h4", {}, "Isolation") : null, step.isolation.length ? isolation : null,
    el("h4", {}, "Output"), el("pre", { class: "output" }, shown(step.output)),
  );
}

async function renderRun(app) {
  const id = app.dataset.run;
  const data = await fetchJson(`/api/runs/${encodeURIComponent(id)}`);
  const run = data.run;
  const faultAt = new Map();
  for (const fault of data.verify.faults) {
    if (fault.pos === null || fault.pos === undefined) continue;
    faultAt.set(fault.pos, [...(faultAt.get(fault.pos) || []), fault.text]);
  }
  const verify = el(
    "section",
    { class: `verify ${data.verify.verified ? "verified" : "fault"}` },
    el("h2", {}, "What verify proved"),
    data.verify.verified
      ? el("p", {}, `Verified: ${data.verify.records} records chained, ${data.verify.signatures} signatures checked` + (data.verify.finished ? ", the run's end included." : "; the run has not ended."))
      : el("ul", { class: "faults" }, ...data.verify.faults.map((f) => el("li", {}, f.pos !== null && f.pos !== undefined ? el("a", { href: `#entry-${f.pos}` }, f.text) : f.text))),
  );
  const parts = [
    el("h1", {}, run.run),
    kv([
      ["flow", `${run.flow} (${run.flow_digest})`],
      ["status", run.status],
      ["outcome", shown(run.outcome) + (run.class ? ` (${run.class})` : "")],
      ["failure", run.failure],
      ["started", when(run.started_ms)],
      ["duration", run.duration_ms === null ? "—" : `${run.duration_ms} ms`],
      ["spent", spentText(run.spent)],
      ["signer", run.signer],
      ["verify", badge(run.verification)],
      ["input", el("pre", {}, shown(run.input))],
      ["output", el("pre", {}, shown(run.output))],
    ]),
    verify,
  ];
  if (data.waiting) {
    parts.push(el("section", { class: "waiting" }, el("h2", {}, "Waiting for approval"), el("pre", {}, shown(data.waiting.request)), el("p", {}, "Approve it with:"), el("pre", { class: "command" }, data.waiting.command)));
  }
  parts.push(el("h2", {}, "Flow"), drawGraph(data.nodes));
  parts.push(el("h2", {}, "Timeline"), el("p", { class: "note" }, "Steps in the order the chain holds their records; hover a bar for its moves and wall time."), drawTimeline(data.steps, data.entries));
  parts.push(el("h2", {}, "Steps"), ...data.steps.map((s) => stepSection(s, faultAt)));
  if (data.settlements.length) {
    const table = el("table", { class: "settlements" }, el("tr", {}, ...["entry", "owner", "reserved", "actual", "returned"].map((h) => el("th", {}, h))));
    for (const s of data.settlements) {
      const fault = faultAt.get(s.pos);
      table.append(el("tr", { id: `entry-${s.pos}`, class: fault ? "fault" : null }, el("td", {}, s.pos), el("td", {}, s.owner), el("td", {}, shown(s.reserved)), el("td", {}, shown(s.actual)), el("td", {}, shown(s.returned) + (fault ? ` FAULT: ${fault.join("; ")}` : ""))));
    }
    parts.push(el("h2", {}, "Budget settlements"), table);
  }
  app.replaceChildren(...parts);
}

async function main() {
  const app = document.getElementById("app");
  try {
    if (app.dataset.view === "run") await renderRun(app);
    else await renderRuns(app);
    document.body.dataset.ready = "yes";
    performance.mark("drawn"); // for whoever measures the page (bench/run_list.py)
  } catch (error) {
    app.replaceChildren(el("p", { class: "error" }, `Could not load: ${error.message}`));
    document.body.dataset.ready = "error";
  }
}

main();
