// runtime/ledger.h: the run's journal: what it is given and keeps, its interface, the in-memory
// ledger.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "core/digest.h"
#include "core/duration.h"
#include "core/evidence.h"
#include "core/isolation.h"
#include "core/ledger_entry.h"
#include "core/result.h"
#include "ir/node.h"
#include "runtime/budget.h"
#include "runtime/lifecycle.h"
#include "runtime/sync.h"

namespace qm {

// One lifecycle move of one step, as the lifecycle hands it to `Ledger::write`.
struct Transition {
    RunId run;
    StepId step;
    NodeId node = 0;
    std::optional<StepState> from; // absent for the admission record
    StepState to = StepState::Admitted;
    std::optional<std::string> reason; // why, for a rejection
    Duration queued;                   // how long the step waited before the move
    std::optional<Context> context;
    GrantDelta grant;
    CostRecord cost;
    std::optional<Evidence> evidence;
    std::optional<JournalRef> journal;
    std::optional<Isolation> isolation;
};

// What a lifecycle move carries besides its target state. Empty: no isolation, context or
// journal, a zero wait, three empty grant sets and a zero cost.
struct TransitionDetails {
    std::optional<Isolation> isolation;
    std::optional<Context> context;
    std::optional<JournalRef> journal;
    Duration queued; // the wait for the permit of the call this move follows
    GrantDelta grant;
    CostRecord cost;
};

// The transition of `lifecycle` from its current state to `to`.
// The parts are taken by reference and moved from: no copy of them on the way.
Transition transition_of(const StepLifecycle &lifecycle, StepState to, TransitionDetails &&details,
                         std::optional<Evidence> &&evidence, std::optional<std::string> &&reason);
// The admission record of a step: no state left, `Admitted` entered.
Transition admission_of(const RunId &run, const StepId &step, NodeId node,
                        std::optional<Context> context);

// One written transition: the move, and its chained journal entry.
struct Record {
    NodeId node = 0;
    std::optional<StepState> from;
    StepState to = StepState::Admitted;
    std::optional<std::string> reason;
    std::uint64_t queued_ms = 0; // `queued` in whole milliseconds, saturating
    std::optional<Context> context;
    LedgerEntry entry;
    bool operator==(const Record &) const = default;
};
// Record { node: ..., from: ..., to: ..., reason: ..., queued_ms: ..., context: ..., entry: ... }
std::string debug(const Record &record);

// Why a race branch lost.
enum class LossReason : std::uint8_t {
    Rejected = 0,  // it finished, and the accept check did not pass it
    Failed = 1,    // it failed
    Cancelled = 2, // it was stopped before it finished
};
// "Rejected", "Failed" or "Cancelled".
std::string debug(LossReason why);

// What a combinator decided or saw. The kinds and their writers: Voted and Tallied (quorum),
// Gated (gate), Stepped (agent), FannedOut (map_dyn), Won and Lost (race), Iterated (loop),
// Recovered (recover), Repaired (repair, for an attempt a checker that signs its verdicts
// judged; the scripted runner's unsigned answers write none) and BranchFailed (par, map_dyn,
// quorum and race: one per branch that ended in a failure, whatever the node made of it).
struct NoteEvent {
    struct Voted {
        NodeId branch = 0;
        bool agreed = false;
        bool operator==(const Voted &) const = default;
    };
    struct Gated {
        std::string policy;
        bool approved = false;
        bool timed_out = false;
        bool operator==(const Gated &) const = default;
    };
    struct Stepped {
        std::uint32_t taken = 0; // the turn, from 1
        std::uint32_t max_steps = 0;
        bool stopped = false;
        bool operator==(const Stepped &) const = default;
    };
    struct FannedOut {
        std::uint64_t workers = 0; // the number of items
        std::uint16_t max_fanout = 0;
        bool operator==(const FannedOut &) const = default;
    };
    struct Tallied {
        std::uint8_t n = 0;
        std::uint8_t k = 0;
        std::uint8_t agreed = 0;
        bool operator==(const Tallied &) const = default;
    };
    struct Won {
        NodeId branch = 0;
        bool operator==(const Won &) const = default;
    };
    struct Lost {
        NodeId branch = 0;
        LossReason why = LossReason::Rejected;
        bool operator==(const Lost &) const = default;
    };
    struct Iterated {
        std::uint32_t iteration = 0; // from 1
        std::uint32_t max_k = 0;
        bool stopped = false;
        bool operator==(const Iterated &) const = default;
    };
    struct Recovered {
        ErrorClass on = ErrorClass::Any;
        std::string caught; // the failure class of the caught failure
        bool operator==(const Recovered &) const = default;
    };
    struct Repaired {
        std::uint32_t attempt = 0; // from 1
        std::uint32_t k = 0;
        bool passed = false;
        bool operator==(const Repaired &) const = default;
    };
    struct BranchFailed {
        NodeId branch = 0;
        std::uint32_t index = 0;   // its place among the node's branches (a worker's: its item's)
        std::string failure_class; // the failure's class; the note's detail is its text
        bool operator==(const BranchFailed &) const = default;
    };
    // A gate's request kept in the run's store for a person to decide on later: the note's
    // evidence, signed by the run, binds the request as kept there (its inputs).
    struct Parked {
        std::string policy;
        bool operator==(const Parked &) const = default;
    };
    // Tags 0 to 11, in this order.
    using Variant = std::variant<Voted, Gated, Stepped, FannedOut, Tallied, Won, Lost, Iterated,
                                 Recovered, Repaired, BranchFailed, Parked>;

    Variant value;
    bool operator==(const NoteEvent &) const = default;
};
// The variant's name and its fields in braces: Voted { branch: NodeId(3), agreed: true }.
std::string debug(const NoteEvent &event);

// A combinator event.
struct Note {
    RunId run;
    NodeId node = 0;
    StepId owner; // the scope the event belongs to
    NoteEvent event;
    std::optional<Evidence> evidence;
    std::string detail; // a human-readable sentence
    bool operator==(const Note &) const = default;
};
// Note { run: ..., node: ..., owner: ..., event: ..., evidence: ..., detail: ... }
std::string debug(const Note &note);

// The journal the runtime writes through. Shared by every task of a run; every operation is safe
// from any thread. The asynchronous ones do nothing until awaited.
class Ledger {
public:
    virtual ~Ledger() = default;
    // Writes the debug description.
    virtual void fmt(std::string &sink) const = 0;
    // The run this journal already belongs to, if any.
    virtual std::optional<RunId> run() const = 0;
    // Appends one transition as a chained record and answers it, or refuses with LedgerRefused.
    virtual boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) = 0;
    // What `write` does, without suspending and without answering the record, for a ledger that
    // can append at once: the outcome, having taken `t`'s contents. Nothing (and `t` untouched)
    // when the caller must await `write` instead, which is what a ledger that does not override
    // this answers.
    virtual std::optional<expected<void, LifecycleError>> write_now(Transition &t) {
        (void)t;
        return std::nullopt;
    }
    // Keeps a closed scope's settlement.
    virtual boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) = 0;
    // What `settle` does, without suspending, for a ledger that can keep it at once: the outcome,
    // having taken `s`'s contents. Nothing (and `s` untouched) when the caller must await `settle`.
    virtual std::optional<expected<void, LifecycleError>> settle_now(Settlement &s) {
        (void)s;
        return std::nullopt;
    }
    // Keeps a combinator event.
    virtual boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) = 0;
};

// Where a ledger keeps what it appends beyond memory: a durable store. Each call returns once
// what it was given is durable, or with the reason it could not be kept; the ledger appends
// nothing it could not keep. Called under the ledger's list lock, so the calls for one list come
// in that list's order.
class LedgerSink {
public:
    virtual ~LedgerSink() = default;
    // A record comes with its entry's canonical bytes, exactly as chained, and their digest
    // (the next entry's prev): encoded once, for the chain and the store alike.
    [[nodiscard]] virtual expected<void, std::string> keep(const Record &record, cbor::Bytes bytes,
                                                           const Digest &digest) = 0;
    [[nodiscard]] virtual expected<void, std::string> keep(const Settlement &settlement) = 0;
    [[nodiscard]] virtual expected<void, std::string> keep(const Note &note) = 0;
};

// The journal of one `run_blocking` call, kept in memory. Three lists, each behind its own
// "ledger lock", held for one append or one read; `write` encodes and digests the previous
// entry under the lock, which serialises the hash chain: seq runs 0, 1, 2, ... in the order
// the writes took the lock, and every prev is the digest of the entry written just before.
class MemoryLedger final : public Ledger {
public:
    MemoryLedger() : written_(LEDGER_LOCK), settlements_(LEDGER_LOCK), notes_(LEDGER_LOCK) {}
    // A ledger of the run `run` that has `sink` keep every record, settlement and note before it
    // is appended (a refused keep refuses the append: LedgerRefused with the sink's reason).
    MemoryLedger(std::shared_ptr<LedgerSink> sink, RunId run)
        : written_(LEDGER_LOCK), settlements_(LEDGER_LOCK), notes_(LEDGER_LOCK),
          sink_(std::move(sink)), run_(run) {}

    // Goes on with a chain a run kept before (in a store, by a process now gone): its first
    // record follows the entry of chain number `seq` and digest `digest`. Before any write.
    void go_on_after(std::uint64_t seq, const Digest &digest) {
        after_ = LedgerEntry::Link{seq, digest};
    }

    void fmt(std::string &sink) const override;
    std::optional<RunId> run() const override { return run_; }
    boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition t) override;
    std::optional<expected<void, LifecycleError>> write_now(Transition &t) override {
        return append_in_place(std::move(t));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement s) override;
    std::optional<expected<void, LifecycleError>> settle_now(Settlement &s) override {
        return append(std::move(s));
    }
    boost::asio::awaitable<expected<void, LifecycleError>> note(Note n) override;

    // What `write` does, without suspending: the first entry has seq 0 and an all-zero prev;
    // each later one follows the last written. Refused (nothing appended) only when the last
    // entry cannot be encoded canonically, with that error's text as the reason.
    [[nodiscard]] expected<Record, LifecycleError> append(Transition t);
    // The same append, answering no copy of the record: it is built where it is kept.
    [[nodiscard]] expected<void, LifecycleError> append_in_place(Transition &&t);
    // Never fail without a sink; with one, refused as the sink refuses.
    [[nodiscard]] expected<void, LifecycleError> append(Settlement s);
    [[nodiscard]] expected<void, LifecycleError> append(Note n);

    // The number of written records (settlements and notes not counted).
    std::size_t len() const;
    // Snapshots of the lists, in order.
    std::vector<Record> records() const;
    std::vector<Settlement> settlements() const;
    std::vector<Note> notes() const;
    // For each note, in order, the number of records written before it: where it stands in
    // the journal.
    std::vector<std::size_t> note_positions() const;

private:
    // The append under the lock; a copy of the record into `answer` when one is asked for.
    expected<void, LifecycleError> append_record(Transition &&t, Record *answer);

    // The records, in chunks of a fixed number allocated as the list grows: a record is never
    // moved once built (a long run's list does not copy itself), and a run allocates once per
    // chunk rather than once per record (a deque's node holds a single record this large).
    class Records {
    public:
        Records() = default;
        Records(Records &&other) noexcept
            : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {}
        Records &operator=(Records &&) = delete;
        ~Records();
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        Record &operator[](std::size_t i) const { return chunks_[i / CHUNK][i % CHUNK]; }
        Record &back() const { return (*this)[size_ - 1]; }
        // A default record at the end, for the caller to fill.
        Record &emplace_back();
        void pop_back();

    private:
        static constexpr std::size_t CHUNK = 64;
        std::vector<Record *> chunks_; // each room for CHUNK records, constructed up to size_
        std::size_t size_ = 0;
    };

public:
    // The records read where they are kept, without a copy: `size()` and `operator[]`. For a
    // reader once every writer is done (a run's report, after its run has ended); nothing may
    // be appended while a view is read.
    class RecordsView {
    public:
        explicit RecordsView(const Records &records) : records_(&records) {}
        std::size_t size() const { return records_->size(); }
        const Record &operator[](std::size_t i) const { return (*records_)[i]; }

    private:
        const Records *records_;
    };
    RecordsView records_in_place() const;

private:
    struct Written {
        Records records;
        // The run's part of each entry's bytes, prepared from the first entry.
        std::optional<EntryPrefix> prefix;
    };
    mutable NamedMutex<Written> written_;
    mutable NamedMutex<std::vector<Settlement>> settlements_;
    // The notes, and for each the number of records written before it.
    struct Notes {
        std::vector<Note> notes;
        std::vector<std::size_t> positions;
    };
    mutable NamedMutex<Notes> notes_;
    std::shared_ptr<LedgerSink> sink_; // none: kept in memory only
    // With a sink, the digest of the last written entry, which its keeping computed (under
    // `written_`'s lock): the next entry's prev without encoding the entry again.
    std::optional<Digest> last_digest_;
    std::optional<RunId> run_;
    std::optional<LedgerEntry::Link> after_; // the last entry of a chain kept before (go_on_after)
};

// `queued` in whole milliseconds: seconds × 1000 + nanoseconds / 1,000,000, saturating.
std::uint64_t whole_millis(const Duration &queued);

// Checks that `records` form one unbroken chain from seq 0: the first entry's prev is all zero,
// each later entry's seq is one more and its prev the digest of the entry before. The first
// break is LedgerChainBroken; an entry that cannot be encoded is its CanonicalError.
[[nodiscard]] expected<void, CoreError> verify_chain(const std::vector<Record> &records);

} // namespace qm
