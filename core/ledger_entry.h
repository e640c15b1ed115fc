// core/ledger_entry.h: journal entries of a run, chained by the digest of the entry before.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/cbor.h"
#include "core/decimal.h"
#include "core/digest.h"
#include "core/evidence.h"
#include "core/fields.h"
#include "core/isolation.h"
#include "grant/set.h"

namespace qm {

// A step's authority: what it asked for, was given, and lost.
struct GrantDelta {
    GrantSet requested;
    GrantSet granted;
    GrantSet attenuated;
    bool operator==(const GrantDelta &) const = default;
};
std::string debug(const GrantDelta &delta);

// A step's measured cost.
struct CostRecord {
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    Decimal usd; // US dollars, in the scale it was given
    std::uint64_t wall_ms = 0;
    std::uint64_t tool_ms = 0;
    // Amounts compare by value (1.5 equals 1.50), though the entry's bytes keep the scale.
    bool operator==(const CostRecord &) const = default;
};
std::string debug(const CostRecord &cost);

// A step's journal: its digest and how many entries it has.
struct JournalRef {
    Digest digest;
    std::uint32_t entries = 0;
    bool operator==(const JournalRef &) const = default;
    // {"digest", "entries"}
    cbor::Value to_cbor() const;
};
std::string debug(const JournalRef &journal);
inline cbor::Value cbor_form(const JournalRef &journal) {
    return journal.to_cbor();
}

// What every entry of one run holds after its map head, worked out once for the run: the key
// "run" and the run's text, as canonical CBOR.
class EntryPrefix {
public:
    explicit EntryPrefix(const RunId &run) noexcept;
    const RunId &run() const { return run_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    RunId run_;
    std::array<std::uint8_t, 6 + RunId::TEXT_LEN> bytes_{};
};

// One journal entry.
struct LedgerEntry {
    std::uint64_t seq = 0; // 0 for the first entry of a run, then one more each time
    Digest prev;           // the digest of the entry before; all zero in the first
    RunId run;
    StepId step;
    GrantDelta grant;
    CostRecord cost;
    std::optional<Evidence> evidence;
    std::optional<JournalRef> journal;
    std::optional<Isolation> isolation;

    bool operator==(const LedgerEntry &) const = default;

    // The map {"seq", "prev", "run", "step", "grant", "cost", "evidence", "journal",
    // "isolation"}: absent evidence and journal are null, an absent isolation leaves its key out.
    cbor::Value to_cbor() const;
    // BLAKE3 of the entry's canonical bytes; covers every field, the evidence's signature too.
    [[nodiscard]] expected<Digest, CanonicalError> digest() const;
    // The same digest, the run's part of the bytes taken from `prefix` when it is this entry's
    // run (and written afresh when it is not).
    [[nodiscard]] expected<Digest, CanonicalError> digest(const EntryPrefix &prefix) const;

    // What the entry after `previous` takes from it: seq + 1, and previous's digest as prev.
    struct Link {
        std::uint64_t seq = 0;
        Digest prev;
    };
    // Refused as `next` refuses; `prefix`, when given, serves the digest as above.
    [[nodiscard]] static expected<Link, CanonicalError>
    link_after(const LedgerEntry &previous, const EntryPrefix *prefix = nullptr);
    // The entry after `previous`: seq + 1, prev = previous.digest(), the same run, the given
    // step, grant, cost, evidence and journal, and no isolation (the caller sets it). After
    // seq 2^64 - 1 there is no next entry: an Encode error rather than a wrap to 0.
    [[nodiscard]] static expected<LedgerEntry, CanonicalError>
    next(const LedgerEntry &previous, StepId step, GrantDelta grant, CostRecord cost,
         std::optional<Evidence> evidence, std::optional<JournalRef> journal);
};
std::string debug(const LedgerEntry &entry);
inline cbor::Value cbor_form(const LedgerEntry &entry) {
    return entry.to_cbor();
}

template <> struct record::Fields<GrantDelta> {
    static constexpr auto list = std::tuple{field("requested", &GrantDelta::requested),
                                            field("granted", &GrantDelta::granted),
                                            field("attenuated", &GrantDelta::attenuated)};
};
template <> struct record::Fields<CostRecord> {
    static constexpr auto list =
        std::tuple{field("tokens_in", &CostRecord::tokens_in),
                   field("tokens_out", &CostRecord::tokens_out), field("usd", &CostRecord::usd),
                   field("wall_ms", &CostRecord::wall_ms), field("tool_ms", &CostRecord::tool_ms)};
};
template <> struct record::Fields<JournalRef> {
    static constexpr auto list =
        std::tuple{field("digest", &JournalRef::digest), field("entries", &JournalRef::entries)};
};
template <> struct record::Fields<LedgerEntry> {
    static constexpr auto list =
        std::tuple{field("seq", &LedgerEntry::seq),
                   field("prev", &LedgerEntry::prev),
                   field("run", &LedgerEntry::run),
                   field("step", &LedgerEntry::step),
                   field("grant", &LedgerEntry::grant),
                   field("cost", &LedgerEntry::cost),
                   field("evidence", &LedgerEntry::evidence),
                   field("journal", &LedgerEntry::journal),
                   field("isolation", &LedgerEntry::isolation, record::Presence::OmitAbsent)};
};

cbor::Value cbor_form(const GrantDelta &grant);
cbor::Value cbor_form(const CostRecord &cost);
void cbor_write(cbor::Writer &w, const GrantDelta &grant);
void cbor_write(cbor::Writer &w, const CostRecord &cost);
void cbor_write(cbor::Writer &w, const JournalRef &journal);
// The entry's canonical bytes, written directly (the same bytes as canonicalising `to_cbor`):
// every key's head and text are constants, written in canonical order.
void cbor_write(cbor::Writer &w, const LedgerEntry &entry);
// The same bytes, the run's part taken from `prefix` when it is the entry's run.
void cbor_write(cbor::Writer &w, const LedgerEntry &entry, const EntryPrefix *prefix);

} // namespace qm
