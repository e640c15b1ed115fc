// core/ledger_entry.cpp: the CBOR form, digest, chaining and debug forms of ledger entries.
#include "core/ledger_entry.h"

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
void cbor_write(cbor::Writer &w, const LedgerEntry &entry) {
    write_record(w, entry);
}

expected<Digest, CanonicalError> LedgerEntry::digest() const {
    // Every field of an entry encodes, so the bytes go straight into the hasher.
    return Digest(canonical_hash(*this));
}

expected<LedgerEntry, CanonicalError> LedgerEntry::next(const LedgerEntry &previous, StepId step,
                                                        GrantDelta grant, CostRecord cost,
                                                        std::optional<Evidence> evidence,
                                                        std::optional<JournalRef> journal) {
    QM_TRY(Digest prev, previous.digest());
    // A sequence number that wrapped to 0 would pass for the first entry of a run and break
    // the chain without a word; the entry that cannot be numbered is refused instead.
    if (previous.seq == std::numeric_limits<std::uint64_t>::max())
        return unexpected(CanonicalError::encode(
            cbor::custom(fmt::format("ledger sequence number {} has no successor", previous.seq))));
    LedgerEntry entry;
    entry.seq = previous.seq + 1;
    entry.prev = prev;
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
