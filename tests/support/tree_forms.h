// tests/support/tree_forms.h: the value-tree forms of the records with fixed keys, written out by
// hand one record at a time. The library writes these records' canonical bytes straight from
// their field tables; these trees, canonicalised and encoded, are the independent road the
// direct writers are held byte-equal to.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/condensate.h"
#include "core/evidence.h"
#include "core/isolation.h"
#include "core/ledger_entry.h"
#include "core/proposal.h"
#include "ir/flow.h"
#include "ir/node.h"

namespace qm::oracle {

using cbor::Value;

// A map built entry by entry in declaration order.
class Map {
public:
    Map &add(std::string_view key, Value value) {
        map_.emplace_back(Value::text(key), std::move(value));
        return *this;
    }
    Value build() { return Value::map(std::move(map_)); }

private:
    cbor::Map map_;
};

inline Value one(std::string_view key, Value value) {
    return Map().add(key, std::move(value)).build();
}

template <class T, class F> Value list(const T &items, F &&form) {
    cbor::Array out;
    for (const auto &item : items)
        out.push_back(form(item));
    return Value::array(std::move(out));
}

inline Value digest(const Digest &d) {
    return Value::bytes(cbor::Bytes(d.bytes().begin(), d.bytes().end()));
}

// ---- core records ----

inline Value atom(const GrantAtom &a) {
    return Map()
        .add("domain", Value::text(a.domain))
        .add("action", Value::text(a.action))
        .add("resource", Value::text(a.resource))
        .build();
}

inline Value duration(const Duration &d) {
    return Map().add("secs", Value::integer(d.secs)).add("nanos", Value::integer(d.nanos)).build();
}

inline Value budget(const Budget &b) {
    return Map()
        .add("tokens", b.tokens ? Value::integer(*b.tokens) : Value::null())
        .add("usd", b.usd ? Value::text(b.usd->to_string()) : Value::null())
        .add("wall", b.wall ? duration(*b.wall) : Value::null())
        .add("calls", b.calls ? Value::integer(*b.calls) : Value::null())
        .build();
}

inline Value verdict(const Verdict &v) {
    switch (v.kind) {
    case Verdict::Kind::Pass:
        return Value::text("pass");
    case Verdict::Kind::Fail:
        return one("fail", Value::text(v.reason));
    case Verdict::Kind::Inconclusive:
        break;
    }
    return one("inconclusive", Value::text(v.reason));
}

inline Value checker(const CheckerId &c) {
    return Map().add("name", Value::text(c.name)).add("version", Value::integer(c.version)).build();
}

inline Value evidence_kind(const EvidenceKind &k) {
    if (std::holds_alternative<EvidenceKind::Deterministic>(k.variant()))
        return Value::text("deterministic");
    if (const auto *q = std::get_if<EvidenceKind::Quorum>(&k.variant()))
        return one("quorum",
                   Map().add("n", Value::integer(q->n)).add("k", Value::integer(q->k)).build());
    return one("human",
               one("identity", Value::text(std::get<EvidenceKind::Human>(k.variant()).identity)));
}

inline Value evidence(const Evidence &e) {
    return Map()
        .add("verdict", verdict(e.verdict))
        .add("checker", checker(e.checker))
        .add("inputs", list(e.inputs, digest))
        .add("signature",
             Value::bytes(cbor::Bytes(e.signature.bytes.begin(), e.signature.bytes.end())))
        .add("key", Value::text(e.key.text))
        .add("kind", evidence_kind(e.kind))
        .build();
}

inline Value signing_payload(const Evidence &e) {
    cbor::Array a;
    a.push_back(verdict(e.verdict));
    a.push_back(checker(e.checker));
    a.push_back(list(e.inputs, digest));
    a.push_back(Value::text(e.key.text));
    a.push_back(evidence_kind(e.kind));
    return Value::array(std::move(a));
}

inline Value isolation(const Isolation &i) {
    auto mode = [](ConfinementMode m) { return Value::text(cbor_text(m)); };
    Map map;
    map.add("tier", Value::text(cbor_text(i.tier)))
        .add("confinement", Map()
                                .add("filesystem", mode(i.confinement.filesystem))
                                .add("network", mode(i.confinement.network))
                                .add("process", mode(i.confinement.process))
                                .add("environment", mode(i.confinement.environment))
                                .add("secret", mode(i.confinement.secret))
                                .build());
    if (i.worker)
        map.add("worker", Map()
                              .add("generation", Value::integer(i.worker->generation))
                              .add("served", Value::integer(i.worker->served))
                              .build());
    return map.build();
}

inline Value grant_set(const GrantSet &s) {
    return list(s.atoms(), atom);
}

inline Value ledger_entry(const LedgerEntry &e) {
    Map map;
    map.add("seq", Value::integer(e.seq))
        .add("prev", digest(e.prev))
        .add("run", Value::text(e.run.to_text()))
        .add("step", digest(e.step.digest()))
        .add("grant", Map()
                          .add("requested", grant_set(e.grant.requested))
                          .add("granted", grant_set(e.grant.granted))
                          .add("attenuated", grant_set(e.grant.attenuated))
                          .build())
        .add("cost", Map()
                         .add("tokens_in", Value::integer(e.cost.tokens_in))
                         .add("tokens_out", Value::integer(e.cost.tokens_out))
                         .add("usd", Value::text(e.cost.usd.to_string()))
                         .add("wall_ms", Value::integer(e.cost.wall_ms))
                         .add("tool_ms", Value::integer(e.cost.tool_ms))
                         .build())
        .add("evidence", e.evidence ? evidence(*e.evidence) : Value::null())
        .add("journal", e.journal ? Map()
                                        .add("digest", digest(e.journal->digest))
                                        .add("entries", Value::integer(e.journal->entries))
                                        .build()
                                  : Value::null());
    if (e.isolation)
        map.add("isolation", isolation(*e.isolation));
    return map.build();
}

inline Value named_version(const std::string &name, std::uint32_t version) {
    return Map().add("name", Value::text(name)).add("version", Value::integer(version)).build();
}

inline Value condensate(const Condensate &c) {
    return Map()
        .add("schema", named_version(c.schema.name, c.schema.version))
        .add("payload", c.payload.is_stored() ? one("stored", digest(c.payload.stored_digest()))
                                              : one("inline", c.payload.inline_data()))
        .add("raw", digest(c.raw))
        .add("cap", Value::integer(c.cap))
        .add("lossy", Value::boolean(c.lossy))
        .add("slicer", named_version(c.slicer.name, c.slicer.version))
        .build();
}

inline Value proposal(const Proposal &p) {
    return Map()
        .add("intent",
             Map().add("kind", Value::text(p.intent.kind)).add("payload", p.intent.payload).build())
        .add("calls",
             list(p.calls,
                  [](const ToolCall &c) {
                      return Map().add("tool", Value::text(c.tool)).add("args", c.args).build();
                  }))
        .add("requests", grant_set(p.requests))
        .add("origin",
             Map()
                 .add("model", Value::text(p.origin.model))
                 .add("sampling",
                      list(p.origin.sampling,
                           [](const auto &kv) {
                               return Value::array({Value::text(kv.first), Value::text(kv.second)});
                           }))
                 .add("prompt", digest(p.origin.prompt))
                 .build())
        .build();
}

// ---- IR records ----

inline Value ref(const Reference &r) {
    return Map()
        .add("name", Value::text(r.name))
        .add("version", r.version ? Value::text(*r.version) : Value::null())
        .build();
}

inline Value ids(const std::vector<NodeId> &v) {
    return list(v, [](NodeId id) { return Value::integer(id); });
}

inline Value atoms(const AtomSet &s) {
    return list(s, atom);
}

inline Value ctx_source(const CtxSource &s) {
    static constexpr std::string_view NAMES[] = {"prompt", "condensate", "retrieval", "evidence"};
    if (s.kind == CtxSource::Kind::Other)
        return one("other", Value::text(s.other));
    return Value::text(NAMES[static_cast<std::size_t>(s.kind)]);
}

inline Value step(const Step &s) {
    Map map;
    map.add("reasoner", ref(s.reasoner))
        .add("tools", list(s.tools, ref))
        .add("check", ref(s.check))
        .add("ctx", Map()
                        .add("budget", Value::integer(s.ctx.budget))
                        .add("sources", list(s.ctx.sources, ctx_source))
                        .build());
    if (!s.fallbacks.empty())
        map.add("fallbacks", list(s.fallbacks, ref));
    return map.build();
}

inline Value when(const When &w) {
    if (const auto *label = std::get_if<std::string>(&w.value))
        return one("label", Value::text(*label));
    return one("any_of", list(std::get<std::set<std::string>>(w.value),
                              [](const std::string &t) { return Value::text(t); }));
}

inline Value arm(const RouteArm &a) {
    return Map().add("when", when(a.when)).add("then", Value::integer(a.then)).build();
}

inline Value join(JoinPolicy j) {
    return Value::text(join_policy_name(j));
}

inline Value kind(const NodeKind &k) {
    struct Payload {
        Value operator()(const Step &s) const { return step(s); }
        Value operator()(const kind::Seq &k) const {
            return Map().add("children", ids(k.children)).build();
        }
        Value operator()(const kind::Par &k) const {
            return Map().add("branches", ids(k.branches)).add("join", join(k.join)).build();
        }
        Value operator()(const kind::Route &k) const {
            return Map()
                .add("router", ref(k.router))
                .add("arms", list(k.arms, arm))
                .add("default", k.default_ ? Value::integer(*k.default_) : Value::null())
                .build();
        }
        Value operator()(const kind::Repair &k) const {
            return Map()
                .add("body", Value::integer(k.body))
                .add("verifier", ref(k.verifier))
                .add("k", Value::integer(k.k))
                .build();
        }
        Value operator()(const kind::Gate &k) const {
            return Map()
                .add("policy", ref(k.policy))
                .add("body", Value::integer(k.body))
                .add("on_deny", Value::integer(k.on_deny))
                .add("timeout", duration(k.timeout))
                .build();
        }
        Value operator()(const kind::Sub &k) const {
            return Map().add("flow", ref(k.flow)).add("attenuate", atoms(k.attenuate)).build();
        }
        Value operator()(const kind::Agent &k) const {
            return Map()
                .add("step", step(k.step))
                .add("max_steps", Value::integer(k.max_steps))
                .add("stop", ref(k.stop))
                .build();
        }
        Value operator()(const kind::MapDyn &k) const {
            return Map()
                .add("producer", Value::integer(k.producer))
                .add("worker", Value::integer(k.worker))
                .add("max_fanout", Value::integer(k.max_fanout))
                .add("join", join(k.join))
                .build();
        }
        Value operator()(const kind::Quorum &k) const {
            return Map()
                .add("branches", ids(k.branches))
                .add("n", Value::integer(k.n))
                .add("k", Value::integer(k.k))
                .build();
        }
        Value operator()(const kind::Race &k) const {
            return Map().add("branches", ids(k.branches)).add("accept", ref(k.accept)).build();
        }
        Value operator()(const kind::Loop &k) const {
            return Map()
                .add("body", Value::integer(k.body))
                .add("cond", ref(k.cond))
                .add("max_k", Value::integer(k.max_k))
                .build();
        }
        Value operator()(const kind::Recover &k) const {
            return Map()
                .add("body", Value::integer(k.body))
                .add("on", Value::text(error_class_name(k.on)))
                .add("fallback", Value::integer(k.fallback))
                .build();
        }
    };
    return one(k.name(), std::visit(Payload{}, k.variant()));
}

inline Value node(const Node &n) {
    return Map()
        .add("kind", kind(n.kind))
        .add("grants", atoms(n.grants))
        .add("declared_grants", n.declared_grants ? atoms(*n.declared_grants) : Value::null())
        .add("budget", budget(n.budget))
        .add("span", n.span ? Map()
                                  .add("file", Value::text(n.span->file))
                                  .add("line", Value::integer(n.span->line))
                                  .add("column", Value::integer(n.span->column))
                                  .build()
                            : Value::null())
        .build();
}

inline Value flow(const Flow &f) {
    return Map()
        .add("name", Value::text(f.name))
        .add("root", Value::integer(f.root))
        .add("nodes", list(f.nodes, node))
        .add("budget", budget(f.budget))
        .add("profiles",
             list(f.profiles, [](Profile p) { return Value::text(profile_cbor_text(p)); }))
        .build();
}

// The canonical bytes of a tree: canonicalised, then encoded.
inline cbor::Bytes canonical(Value tree) {
    return cbor::encode_canonical(cbor::canonicalize(std::move(tree)).value()).value();
}

} // namespace qm::oracle
