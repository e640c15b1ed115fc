// tests/support/random_records.h: seeded random flows, evidence and ledger entries that reach
// every node kind, every optional field present and absent, and texts and integers at the
// boundaries where CBOR heads change length.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/condensate.h"
#include "core/evidence.h"
#include "core/ledger_entry.h"
#include "core/proposal.h"
#include "ir/flow.h"
#include "ir/node.h"
#include "tests/support/rng.h"

namespace qm::testing {

// An integer of up to `bits` bits, often at a head boundary (23, 24, 255, 256, ...).
inline std::uint64_t random_uint(Rng &rng, int bits) {
    static constexpr std::uint64_t EDGES[] = {0,
                                              1,
                                              23,
                                              24,
                                              255,
                                              256,
                                              65535,
                                              65536,
                                              1u << 31,
                                              0xFFFF'FFFF,
                                              0x1'0000'0000,
                                              std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t max =
        bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    const std::uint64_t n = rng.chance(50) ? EDGES[rng.below(std::size(EDGES))] : rng.next();
    return n & max;
}

// A text of 0 to 300 bytes, often 23, 24, 255 or 256 long; any bytes but mostly letters, with
// some multi-byte UTF-8. Keys of open maps are not made here: these are field values.
inline std::string random_text(Rng &rng) {
    static constexpr std::size_t LENGTHS[] = {0, 1, 5, 23, 24, 255, 256};
    std::size_t n = rng.chance(30) ? LENGTHS[rng.below(std::size(LENGTHS))] : rng.below(12);
    std::string out;
    while (out.size() < n) {
        switch (rng.below(8)) {
        case 0:
            out += "\xC3\xA9"; // é
            break;
        case 1:
            out.push_back(static_cast<char>(rng.below(128)));
            break;
        default:
            out.push_back(static_cast<char>('a' + rng.below(26)));
            break;
        }
    }
    return out;
}

inline Decimal random_decimal(Rng &rng) {
    auto magnitude = static_cast<unsigned __int128>(rng.next()) << rng.below(32);
    magnitude %= Decimal::MAGNITUDE_BOUND;
    if (rng.chance(30))
        magnitude = rng.below(1000);
    return Decimal::from_parts(rng.chance(20), magnitude,
                               static_cast<std::uint32_t>(rng.below(Decimal::MAX_SCALE + 1)))
        .value();
}

inline Duration random_duration(Rng &rng) {
    return Duration{random_uint(rng, 64), static_cast<std::uint32_t>(rng.below(1'000'000'000))};
}

inline Budget random_budget(Rng &rng) {
    Budget b;
    if (rng.chance(50))
        b.tokens = random_uint(rng, 64);
    if (rng.chance(50))
        b.usd = random_decimal(rng);
    if (rng.chance(50))
        b.wall = random_duration(rng);
    if (rng.chance(50))
        b.calls = static_cast<std::uint32_t>(random_uint(rng, 32));
    return b;
}

inline GrantAtom random_atom(Rng &rng) {
    static constexpr std::string_view DOMAINS[] = {"fs", "net", "time", "x"};
    return GrantAtom(DOMAINS[rng.below(std::size(DOMAINS))], random_text(rng), random_text(rng));
}

inline AtomSet random_atoms(Rng &rng) {
    AtomSet atoms;
    for (std::uint64_t i = rng.below(4); i > 0; --i)
        atoms.insert(random_atom(rng));
    return atoms;
}

inline Reference random_ref(Rng &rng) {
    Reference r{random_text(rng), std::nullopt};
    if (rng.chance(50))
        r.version = random_text(rng);
    return r;
}

inline std::vector<NodeId> random_ids(Rng &rng) {
    std::vector<NodeId> ids;
    for (std::uint64_t i = rng.below(5); i > 0; --i)
        ids.push_back(static_cast<NodeId>(random_uint(rng, 32)));
    return ids;
}

inline Step random_step(Rng &rng) {
    Step s;
    s.reasoner = random_ref(rng);
    for (std::uint64_t i = rng.below(4); i > 0; --i)
        s.tools.push_back(random_ref(rng));
    s.check = random_ref(rng);
    s.ctx.budget = static_cast<std::uint32_t>(random_uint(rng, 32));
    for (std::uint64_t i = rng.below(5); i > 0; --i) {
        auto kind = static_cast<CtxSource::Kind>(rng.below(5));
        s.ctx.sources.insert(kind == CtxSource::Kind::Other
                                 ? CtxSource::other_source(random_text(rng))
                                 : CtxSource{kind, {}});
    }
    if (rng.chance(50))
        for (std::uint64_t i = rng.below(3) + 1; i > 0; --i)
            s.fallbacks.push_back(random_ref(rng));
    return s;
}

inline NodeKind random_kind(Rng &rng) {
    auto u8 = [&] { return static_cast<std::uint8_t>(random_uint(rng, 8)); };
    auto u16 = [&] { return static_cast<std::uint16_t>(random_uint(rng, 16)); };
    auto id = [&] { return static_cast<NodeId>(random_uint(rng, 32)); };
    auto join = [&] { return static_cast<JoinPolicy>(rng.below(3)); };
    switch (rng.below(NODE_KIND_COUNT)) {
    case 0:
        return random_step(rng);
    case 1:
        return kind::Seq{random_ids(rng)};
    case 2:
        return kind::Par{random_ids(rng), join()};
    case 3: {
        kind::Route r{random_ref(rng), {}, std::nullopt};
        for (std::uint64_t i = rng.below(4); i > 0; --i) {
            When when = When::label(random_text(rng));
            if (rng.chance(50)) {
                std::set<std::string> labels;
                for (std::uint64_t j = rng.below(4); j > 0; --j)
                    labels.insert(random_text(rng));
                when = When::any_of(std::move(labels));
            }
            r.arms.push_back(RouteArm{std::move(when), id()});
        }
        if (rng.chance(50))
            r.default_ = id();
        return r;
    }
    case 4:
        return kind::Repair{id(), random_ref(rng), u8()};
    case 5:
        return kind::Gate{random_ref(rng), id(), id(), random_duration(rng)};
    case 6:
        return kind::Sub{random_ref(rng), random_atoms(rng)};
    case 7:
        return kind::Agent{random_step(rng), u16(), random_ref(rng)};
    case 8:
        return kind::MapDyn{id(), id(), u16(), join()};
    case 9:
        return kind::Quorum{random_ids(rng), u8(), u8()};
    case 10:
        return kind::Race{random_ids(rng), random_ref(rng)};
    case 11:
        return kind::Loop{id(), random_ref(rng), u16()};
    default:
        return kind::Recover{id(), static_cast<ErrorClass>(rng.below(6)), id()};
    }
}

inline Node random_node(Rng &rng) {
    Node n;
    n.kind = random_kind(rng);
    n.grants = random_atoms(rng);
    if (rng.chance(40))
        n.declared_grants = random_atoms(rng);
    if (rng.chance(40))
        n.budget = random_budget(rng);
    if (rng.chance(40))
        n.span = Span{random_text(rng), static_cast<std::uint32_t>(random_uint(rng, 32)),
                      static_cast<std::uint32_t>(random_uint(rng, 32))};
    return n;
}

inline Flow random_flow(Rng &rng, std::size_t max_nodes = 40) {
    Flow f;
    f.name = random_text(rng);
    f.root = static_cast<NodeId>(random_uint(rng, 32));
    for (std::uint64_t i = rng.below(max_nodes + 1); i > 0; --i)
        f.nodes.push_back(random_node(rng));
    f.budget = random_budget(rng);
    for (int p = 0; p < 3; ++p)
        if (rng.chance(40))
            f.profiles.insert(static_cast<Profile>(p));
    return f;
}

inline Digest random_digest(Rng &rng) {
    Digest::Bytes bytes{};
    for (auto &b : bytes)
        b = static_cast<std::uint8_t>(rng.next());
    return Digest(bytes);
}

inline Evidence random_evidence(Rng &rng) {
    Evidence e;
    switch (rng.below(3)) {
    case 0:
        e.verdict = Verdict::pass();
        break;
    case 1:
        e.verdict = Verdict::fail(random_text(rng));
        break;
    default:
        e.verdict = Verdict::inconclusive(random_text(rng));
        break;
    }
    e.checker = CheckerId{random_text(rng), static_cast<std::uint32_t>(random_uint(rng, 32))};
    for (std::uint64_t i = rng.below(4); i > 0; --i)
        e.inputs.push_back(random_digest(rng));
    if (rng.chance(60))
        for (auto &b : e.signature.bytes)
            b = static_cast<std::uint8_t>(rng.next());
    e.key = SigningKeyId{random_text(rng)};
    switch (rng.below(3)) {
    case 0:
        e.kind = EvidenceKind::deterministic();
        break;
    case 1:
        e.kind = EvidenceKind::quorum(static_cast<std::uint8_t>(random_uint(rng, 8)),
                                      static_cast<std::uint8_t>(random_uint(rng, 8)));
        break;
    default:
        e.kind = EvidenceKind::human(random_text(rng));
        break;
    }
    return e;
}

inline GrantSet random_grant_set(Rng &rng) {
    std::vector<GrantAtom> atoms;
    for (std::uint64_t i = rng.below(4); i > 0; --i)
        atoms.push_back(random_atom(rng));
    return GrantSet::collect(std::move(atoms));
}

inline LedgerEntry random_ledger_entry(Rng &rng) {
    LedgerEntry e;
    e.seq = random_uint(rng, 64);
    e.prev = rng.chance(20) ? Digest() : random_digest(rng);
    e.run = RunId((static_cast<RunId::Value>(rng.next()) << 64) | rng.next());
    e.step = StepId(random_digest(rng));
    e.grant = GrantDelta{random_grant_set(rng), random_grant_set(rng), random_grant_set(rng)};
    e.cost = CostRecord{random_uint(rng, 64), random_uint(rng, 64), random_decimal(rng),
                        random_uint(rng, 64), random_uint(rng, 64)};
    if (rng.chance(60))
        e.evidence = random_evidence(rng);
    if (rng.chance(50))
        e.journal =
            JournalRef{random_digest(rng), static_cast<std::uint32_t>(random_uint(rng, 32))};
    if (rng.chance(50)) {
        Isolation iso;
        iso.tier = static_cast<IsolationTier>(rng.below(4));
        iso.confinement = Confinement{
            static_cast<ConfinementMode>(rng.below(3)), static_cast<ConfinementMode>(rng.below(3)),
            static_cast<ConfinementMode>(rng.below(3)), static_cast<ConfinementMode>(rng.below(3)),
            static_cast<ConfinementMode>(rng.below(3))};
        if (rng.chance(50))
            iso.worker =
                Worker{random_uint(rng, 64), static_cast<std::uint32_t>(random_uint(rng, 32))};
        e.isolation = iso;
    }
    return e;
}

// An open-keyed tree (payloads, arguments): maps with keys of every kind and in any order,
// repeated keys, nested arrays and tags, floats, large and negative integers.
inline cbor::Value random_tree(Rng &rng, int depth = 0) {
    using cbor::Value;
    switch (rng.below(depth >= 3 ? 6 : 9)) {
    case 0: {
        // Up to 2^126 in magnitude, either sign: past 64 bits the writer emits bignums.
        auto magnitude = static_cast<unsigned __int128>(rng.next());
        if (rng.chance(20))
            magnitude <<= rng.below(63);
        const auto n = static_cast<cbor::Int>(magnitude);
        return Value::integer(rng.chance(50) ? -n : n);
    }
    case 1:
        return Value::text(random_text(rng));
    case 2:
        return Value::floating(rng.chance(50) ? 1.5 : static_cast<double>(rng.next()) / 3.0);
    case 3:
        return Value::bytes(cbor::Bytes(rng.below(40), 0xAB));
    case 4:
        return rng.chance(50) ? Value::null() : Value::boolean(rng.chance(50));
    case 5:
        return Value::integer(rng.below(30));
    case 6: {
        cbor::Array a;
        for (std::uint64_t i = rng.below(5); i > 0; --i)
            a.push_back(random_tree(rng, depth + 1));
        return Value::array(std::move(a));
    }
    case 7:
        return Value::tag(rng.below(100), random_tree(rng, depth + 1));
    default: {
        cbor::Map m;
        for (std::uint64_t i = rng.below(6); i > 0; --i)
            m.emplace_back(rng.chance(70) ? Value::text(random_text(rng)) : random_tree(rng, 3),
                           random_tree(rng, depth + 1));
        if (!m.empty() && rng.chance(20))
            m.push_back(m.front()); // a repeated key
        return Value::map(std::move(m));
    }
    }
}

inline Proposal random_proposal(Rng &rng) {
    Proposal p;
    p.intent = Intent{random_text(rng), random_tree(rng)};
    for (std::uint64_t i = rng.below(4); i > 0; --i)
        p.calls.push_back(ToolCall{random_text(rng), random_tree(rng)});
    p.requests = random_grant_set(rng);
    p.origin.model = random_text(rng);
    for (std::uint64_t i = rng.below(4); i > 0; --i)
        p.origin.sampling.emplace_back(random_text(rng), random_text(rng));
    p.origin.prompt = random_digest(rng);
    return p;
}

inline Condensate random_condensate(Rng &rng) {
    Condensate c;
    c.schema = SchemaId{random_text(rng), static_cast<std::uint32_t>(random_uint(rng, 32))};
    c.payload = rng.chance(50) ? Payload::stored(random_digest(rng))
                               : Payload::inline_value(random_tree(rng));
    c.raw = random_digest(rng);
    c.cap = random_uint(rng, 64);
    c.lossy = rng.chance(50);
    c.slicer = SlicerId{random_text(rng), static_cast<std::uint32_t>(random_uint(rng, 32))};
    return c;
}

} // namespace qm::testing
