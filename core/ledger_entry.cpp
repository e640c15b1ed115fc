// core/ledger_entry.cpp: the CBOR form, digest, chaining and debug forms of ledger entries.
#include "core/ledger_entry.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/core.h>

#include "core/cbor_write.h"
#include "core/debug.h"

namespace qm {
cbor::Value JournalRef::to_cbor() const {
    return record_form(*this);
}

cbor::Value LedgerEntry::to_cbor() const {
    return record_form(*this);
}

cbor::Value cbor_form(const GrantDelta &grant) {
    return record_form(grant);
}
cbor::Value cbor_form(const CostRecord &cost) {
    return record_form(cost);
}
void cbor_write(cbor::Writer &w, const GrantDelta &grant) {
    write_record(w, grant);
}
void cbor_write(cbor::Writer &w, const CostRecord &cost) {
    write_record(w, cost);
}
void cbor_write(cbor::Writer &w, const JournalRef &journal) {
    write_record(w, journal);
}

namespace {

// A key's head and text, both constant: a text head of 0x60 + length, then the text.
template <std::size_t N>
[[gnu::always_inline]] inline void key(cbor::Writer &w, const char (&k)[N]) {
    w.raw(k, N - 1);
}

void write_digest(cbor::Writer &w, const Digest &digest) {
    // A byte string of 32: 0x58 0x20 and the bytes.
    static constexpr std::uint8_t HEAD[] = {0x58, 0x20};
    w.raw(HEAD, sizeof HEAD);
    w.raw(digest.bytes().data(), digest.bytes().size());
}

} // namespace

EntryPrefix::EntryPrefix(const RunId &run) noexcept : run_(run) {
    // "run" (0x63 r u n), then a text of 26 (0x78 0x1a) and the run's ULID text.
    constexpr std::uint8_t HEAD[] = {0x63, 'r', 'u', 'n', 0x78, RunId::TEXT_LEN};
    std::copy(std::begin(HEAD), std::end(HEAD), bytes_.begin());
    run.write_text(reinterpret_cast<char *>(bytes_.data() + sizeof HEAD));
}

void cbor_write(cbor::Writer &w, const LedgerEntry &entry, const EntryPrefix *prefix) {
    // The keys in canonical order (shorter first, then bytewise): run, seq, cost, prev, step,
    // grant, journal, evidence, isolation; inside cost: usd, tool_ms, wall_ms, tokens_in,
    // tokens_out; inside grant: granted, requested, attenuated; inside journal: digest, entries.
    w.map(entry.isolation ? 9 : 8);
    if (prefix != nullptr && prefix->run() == entry.run) [[likely]] {
        w.raw(prefix->bytes().data(), prefix->bytes().size());
    } else {
        const EntryPrefix own(entry.run);
        w.raw(own.bytes().data(), own.bytes().size());
    }
    key(w, "\x63"
           "seq");
    w.uint(entry.seq);
    key(w, "\x64"
           "cost"
           "\xa5"
           "\x63"
           "usd");
    cbor_write(w, entry.cost.usd);
    key(w, "\x67"
           "tool_ms");
    w.uint(entry.cost.tool_ms);
    key(w, "\x67"
           "wall_ms");
    w.uint(entry.cost.wall_ms);
    key(w, "\x69"
           "tokens_in");
    w.uint(entry.cost.tokens_in);
    key(w, "\x6a"
           "tokens_out");
    w.uint(entry.cost.tokens_out);
    key(w, "\x64"
           "prev");
    write_digest(w, entry.prev);
    key(w, "\x64"
           "step");
    write_digest(w, entry.step.digest());
    key(w, "\x65"
           "grant"
           "\xa3"
           "\x67"
           "granted");
    cbor_write(w, entry.grant.granted);
    key(w, "\x69"
           "requested");
    cbor_write(w, entry.grant.requested);
    key(w, "\x6a"
           "attenuated");
    cbor_write(w, entry.grant.attenuated);
    key(w, "\x67"
           "journal");
    if (entry.journal) {
        key(w, "\xa2"
               "\x66"
               "digest");
        write_digest(w, entry.journal->digest);
        key(w, "\x67"
               "entries");
        w.uint(entry.journal->entries);
    } else {
        w.null();
    }
    key(w, "\x68"
           "evidence");
    if (entry.evidence)
        cbor_write(w, *entry.evidence);
    else
        w.null();
    if (entry.isolation) {
        key(w, "\x69"
               "isolation");
        cbor_write(w, *entry.isolation);
    }
}

void cbor_write(cbor::Writer &w, const LedgerEntry &entry) {
    cbor_write(w, entry, nullptr);
}

expected<Digest, CanonicalError> LedgerEntry::digest() const {
    // Every field of an entry encodes, so the bytes go straight into the hasher.
    return Digest(canonical_hash(*this));
}

expected<Digest, CanonicalError> LedgerEntry::digest(const EntryPrefix &prefix) const {
    blake3::Hasher hasher;
    cbor::Writer w(hasher);
    cbor_write(w, *this, &prefix);
    w.finish();
    return Digest(hasher.finalize());
}

expected<LedgerEntry::Link, CanonicalError> LedgerEntry::link_after(const LedgerEntry &previous,
                                                                    const EntryPrefix *prefix) {
    // A sequence number that wrapped to 0 would pass for the first entry of a run and break
    // the chain without a word; the entry that cannot be numbered is refused instead.
    if (previous.seq == std::numeric_limits<std::uint64_t>::max())
        return unexpected(CanonicalError::encode(
            cbor::custom(fmt::format("ledger sequence number {} has no successor", previous.seq))));
    QM_TRY(Digest prev, prefix != nullptr ? previous.digest(*prefix) : previous.digest());
    return Link{previous.seq + 1, prev};
}

expected<LedgerEntry, CanonicalError> LedgerEntry::next(const LedgerEntry &previous, StepId step,
                                                        GrantDelta grant, CostRecord cost,
                                                        std::optional<Evidence> evidence,
                                                        std::optional<JournalRef> journal) {
    QM_TRY(Link link, link_after(previous));
    LedgerEntry entry;
    entry.seq = link.seq;
    entry.prev = link.prev;
    entry.run = previous.run;
    entry.step = step;
    entry.grant = std::move(grant);
    entry.cost = std::move(cost);
    entry.evidence = std::move(evidence);
    entry.journal = std::move(journal);
    return entry;
}

std::string debug(const GrantDelta &delta) {
    return DebugStruct("GrantDelta")
        .field("requested", debug(delta.requested))
        .field("granted", debug(delta.granted))
        .field("attenuated", debug(delta.attenuated))
        .finish();
}

std::string debug(const CostRecord &cost) {
    return DebugStruct("CostRecord")
        .field("tokens_in", debug(cost.tokens_in))
        .field("tokens_out", debug(cost.tokens_out))
        .field("usd", debug(cost.usd))
        .field("wall_ms", debug(cost.wall_ms))
        .field("tool_ms", debug(cost.tool_ms))
        .finish();
}

std::string debug(const JournalRef &journal) {
    return DebugStruct("JournalRef")
        .field("digest", debug(journal.digest))
        .field("entries", debug(journal.entries))
        .finish();
}

std::string debug(const LedgerEntry &entry) {
    return DebugStruct("LedgerEntry")
        .field("seq", debug(entry.seq))
        .field("prev", debug(entry.prev))
        .field("run", debug(entry.run))
        .field("step", debug(entry.step))
        .field("grant", debug(entry.grant))
        .field("cost", debug(entry.cost))
        .field("evidence", debug(entry.evidence))
        .field("journal", debug(entry.journal))
        .field("isolation", debug(entry.isolation))
        .finish();
}

} // namespace qm
