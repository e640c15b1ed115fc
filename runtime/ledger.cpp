// runtime/ledger.cpp: the in-memory ledger, its hash chain, and the debug forms of its records.
#include "runtime/ledger.h"

#include <limits>
#include <memory>

#include "core/cbor_write.h"
#include "core/debug.h"
#include "core/mask.h"

// g++ 12 inlines the coroutine frame's sized operator delete into these one-statement
// coroutines and then mistakes it for a mismatch with the frame's operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qm {
namespace {

// Merges the given lambdas into one visitor: each lambda's call operator is brought into scope, so
// overload resolution picks the lambda whose parameter matches the variant's alternative.
template <class... F> struct Overloaded : F... { using F::operator()...; };
// Deduction guide that lets `Overloaded{...}` take the lambdas' own types without naming them.
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// An admission record has no state before it, so `from` may be absent; `debug_optional` covers
// that case and hands a present state to `debug(StepState)`.
std::string state_debug(const std::optional<StepState> &state) {
    return debug_optional(state, [](StepState s) { return debug(s); });
}

} // namespace

// Example: 5 s and 1,500,000 ns give extra = 1 and 5 × 1000 + 1 = 5001.
std::uint64_t whole_millis(const Duration &queued) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Truncates, so 999,999 ns adds nothing.
    const std::uint64_t extra = queued.nanos / 1'000'000;
    // Exact overflow test: `secs * 1000 + extra` fits only when `secs <= (MAX - extra) / 1000`, so
    // any larger `secs` answers MAX instead of wrapping.
    if (queued.secs > (MAX - extra) / 1000)
        return MAX;
    return queued.secs * 1000 + extra;
}

// Run, step, node and `from` come from the lifecycle as it stands at the call, so `from` is the
// state being left; the other parts are moved out of `details`, `evidence` and `reason`.
Transition transition_of(const StepLifecycle &lifecycle, StepState to, TransitionDetails &&details,
                         std::optional<Evidence> &&evidence, std::optional<std::string> &&reason) {
    Transition t;
    t.run = lifecycle.run();
    t.step = lifecycle.step();
    t.node = lifecycle.node();
    t.from = lifecycle.state();
    t.to = to;
    t.reason = std::move(reason);
    t.queued = details.queued;
    t.context = std::move(details.context);
    t.grant = std::move(details.grant);
    t.cost = std::move(details.cost);
    t.evidence = std::move(evidence);
    t.journal = std::move(details.journal);
    t.isolation = std::move(details.isolation);
    return t;
}

// Leaves `from` empty, because nothing precedes admission; grant, cost, evidence and the rest keep
// their defaults.
Transition admission_of(const RunId &run, const StepId &step, NodeId node,
                        std::optional<Context> context) {
    Transition t;
    t.run = run;
    t.step = step;
    t.node = node;
    t.to = StepState::Admitted;
    t.context = std::move(context);
    return t;
}

// A null answer makes `append_record` skip copying the finished record out.
expected<void, LifecycleError> MemoryLedger::append_in_place(Transition &&t) {
    return append_record(std::move(t), nullptr);
}

namespace {

// `set` with the served secrets masked in its atoms (a grant filled from a proposal's
// arguments may hold one); `set` itself when none holds one.
GrantSet masked_grants(GrantSet set) {
    // When no secrets are served, masking could change nothing, so the set is returned without
    // being rebuilt.
    if (served_secrets()->empty())
        return set;
    std::vector<GrantAtom> atoms;
    bool changed = false;
    // Each atom is a copy, so the original `set` stays intact in case nothing needs masking; its
    // three text fields are masked in place through pointers.
    for (GrantAtom atom : set) {
        for (std::string *text : {&atom.domain, &atom.action, &atom.resource}) {
            std::string shown = mask_secrets(*text);
            changed = changed || shown != *text;
            *text = std::move(shown);
        }
        atoms.push_back(std::move(atom));
    }
    // Rebuilds through `GrantSet::collect` only when some text actually changed.
    return changed ? GrantSet::collect(std::move(atoms)) : set;
}

} // namespace

// Masks outside the lock, then under it chooses the new entry's link, builds the record in place,
// has the sink keep it and copies it into `answer` when asked.
expected<void, LifecycleError> MemoryLedger::append_record(Transition &&t, Record *answer) {
    // What a record shows is masked before it is encoded and chained: its reason and the grants
    // it carries (the rest is masked where it is made: outputs, verdicts, connections).
    if (t.reason)
        t.reason = mask_secrets(*t.reason);
    // All three grant sets are masked, since any of them may hold text taken from a proposal.
    t.grant.requested = masked_grants(std::move(t.grant.requested));
    t.grant.granted = masked_grants(std::move(t.grant.granted));
    t.grant.attenuated = masked_grants(std::move(t.grant.attenuated));
    // Under the lock: the previous entry digested (its run's part of the bytes prepared once),
    // the record built in its place in the list, kept by the sink, and taken back if refused.
    auto written = written_.lock();
    Records &records = written->records;
    // Stays default only for the first entry of a fresh chain, when the list is empty and
    // `go_on_after` was not called.
    LedgerEntry::Link link;
    // Fast path: the sink's last keep already produced the previous entry's digest, so nothing is
    // re-encoded. At the largest seq this path is skipped, and `link_after` decides instead.
    if (!records.empty() && sink_ && last_digest_ &&
        records.back().entry.seq < std::numeric_limits<std::uint64_t>::max()) {
        // The previous entry's digest, computed when the store was handed it.
        link.seq = records.back().entry.seq + 1;
        link.prev = *last_digest_;
    } else if (records.empty() && after_) {
        link.seq = after_->seq + 1;
        link.prev = after_->prev;
    } else if (!records.empty()) {
        const LedgerEntry &last = records.back().entry;
        if (!written->prefix || written->prefix->run() != last.run)
            written->prefix.emplace(last.run);
        auto linked = LedgerEntry::link_after(last, &*written->prefix);
        // Refused before anything is built, so the list is unchanged.
        if (!linked)
            return unexpected(
                LifecycleError::LedgerRefused{linked.error().message(), t.step, t.to});
        link = *linked;
    }
    // The record is constructed in its final slot and is never moved afterwards.
    Record &record = records.emplace_back();
    record.node = t.node;
    record.from = t.from;
    record.to = t.to;
    record.reason = std::move(t.reason);
    record.queued_ms = whole_millis(t.queued);
    record.context = std::move(t.context);
    LedgerEntry &entry = record.entry;
    entry.seq = link.seq;
    entry.prev = link.prev;
    entry.run = t.run;
    entry.step = t.step;
    entry.grant = std::move(t.grant);
    entry.cost = std::move(t.cost);
    entry.evidence = std::move(t.evidence);
    entry.journal = std::move(t.journal);
    entry.isolation = std::move(t.isolation);
    // Kept before it counts as appended, and so before the move it records takes effect; a
    // refusal takes the record back out. The store is handed the entry's canonical bytes and
    // their digest, encoded once: that digest is the next entry's prev.
    if (sink_) {
        // Encoded once: the same bytes go to the store, and their digest becomes the next entry's
        // prev.
        cbor::Bytes bytes = canonical_bytes(entry);
        const Digest digest = Digest::of(bytes);
        if (auto kept = sink_->keep(record, std::move(bytes), digest); !kept) {
            // Undoes the slot just built, so the list and `last_digest_` stay as they were before
            // the call.
            records.pop_back();
            return unexpected(LifecycleError::LedgerRefused{kept.error(), t.step, t.to});
        }
        // Updated only after a successful keep and still under the lock, so it always belongs to
        // `records.back()`.
        last_digest_ = digest;
    }
    // Copied while the lock is held, before another writer can append.
    if (answer != nullptr)
        *answer = record;
    return {};
}

expected<Record, LifecycleError> MemoryLedger::append(Transition t) {
    Record answer;
    if (auto appended = append_record(std::move(t), &answer); !appended)
        return unexpected(std::move(appended).error());
    return answer;
}

// The sink keeps the settlement under the settlements lock before it is pushed; a refusal pushes
// nothing and is reported against the settlement's owner with `Committed` as the state.
expected<void, LifecycleError> MemoryLedger::append(Settlement s) {
    auto settlements = settlements_.lock();
    if (sink_)
        if (auto kept = sink_->keep(s); !kept)
            return unexpected(
                LifecycleError::LedgerRefused{kept.error(), s.owner, StepState::Committed});
    settlements->push_back(std::move(s));
    return {};
}

// The detail is masked before any lock is taken. `len()` takes and releases the records lock
// before the notes lock is taken, so the two locks are never held together; `at` is the record
// count seen at that moment.
expected<void, LifecycleError> MemoryLedger::append(Note n) {
    n.detail = mask_secrets(n.detail); // a failed branch's text, a decision's sentence
    const std::size_t at = len();
    auto notes = notes_.lock();
    if (sink_)
        if (auto kept = sink_->keep(n); !kept)
            return unexpected(
                LifecycleError::LedgerRefused{kept.error(), n.owner, StepState::Committed});
    notes->notes.push_back(std::move(n));
    notes->positions.push_back(at);
    return {};
}

// The coroutine never suspends: the whole append runs synchronously at the first resumption.
boost::asio::awaitable<expected<Record, LifecycleError>> MemoryLedger::write(Transition t) {
    co_return append(std::move(t));
}

boost::asio::awaitable<expected<void, LifecycleError>> MemoryLedger::settle(Settlement s) {
    co_return append(std::move(s));
}

boost::asio::awaitable<expected<void, LifecycleError>> MemoryLedger::note(Note n) {
    co_return append(std::move(n));
}

std::size_t MemoryLedger::len() const {
    return written_.lock()->records.size();
}

// Copies every record under the lock, by index, because `Records` has no iterators.
std::vector<Record> MemoryLedger::records() const {
    auto written = written_.lock();
    std::vector<Record> out;
    out.reserve(written->records.size());
    for (std::size_t i = 0; i < written->records.size(); ++i)
        out.push_back(written->records[i]);
    return out;
}

// The view keeps a pointer to the list after the lock is released; the list's address stays fixed
// for the ledger's lifetime.
MemoryLedger::RecordsView MemoryLedger::records_in_place() const {
    // Taken under the lock, so that every append made before is seen; the list itself stays
    // where it is.
    auto written = written_.lock();
    return RecordsView(written->records);
}

// Destroys the constructed records from the back, then frees each chunk's raw storage, including
// any chunk left empty by `pop_back`.
MemoryLedger::Records::~Records() {
    while (size_ > 0)
        pop_back();
    for (Record *chunk : chunks_)
        std::allocator<Record>().deallocate(chunk, CHUNK);
}

Record &MemoryLedger::Records::emplace_back() {
    // A new chunk is needed once every slot is used: at size 64 with one chunk, a second is
    // allocated. Reserving first means `push_back` cannot throw after the allocation.
    if (size_ == chunks_.size() * CHUNK) {
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back(std::allocator<Record>().allocate(CHUNK));
    }
    // Record 70 lives in chunk 1, slot 6.
    Record *at = &chunks_[size_ / CHUNK][size_ % CHUNK];
    std::construct_at(at);
    ++size_;
    return *at;
}

// Requires a non-empty list; the chunk's storage is kept for the next `emplace_back`.
void MemoryLedger::Records::pop_back() {
    --size_;
    std::destroy_at(&(*this)[size_]);
}

std::vector<Settlement> MemoryLedger::settlements() const {
    return *settlements_.lock();
}

std::vector<Note> MemoryLedger::notes() const {
    return notes_.lock()->notes;
}

std::vector<std::size_t> MemoryLedger::note_positions() const {
    return notes_.lock()->positions;
}

// Each snapshot call takes and releases its own lock before the next one is taken.
void MemoryLedger::fmt(std::string &sink) const {
    // Each list under its own lock in turn, never two at once.
    const auto list = [](std::string_view name, const auto &items) {
        // Shows each list the way a `NamedMutex` would be shown, with its lock name and its
        // contents.
        return DebugStruct("NamedMutex")
            .field("name", debug(name))
            .field("data", debug_list(items))
            .finish();
    };
    sink += DebugStruct("MemoryLedger")
                .field("written", list(LEDGER_LOCK, records()))
                .field("settlements", list(LEDGER_LOCK, settlements()))
                .field("notes", list(LEDGER_LOCK, notes()))
                .finish();
}

// Recomputes each previous entry's digest instead of trusting stored values; a default `Digest` is
// what the first entry's prev must equal.
expected<void, CoreError> verify_chain(const std::vector<Record> &records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const LedgerEntry &entry = records[i].entry;
        Digest expected_prev;
        if (i > 0) {
            auto digest = records[i - 1].entry.digest();
            if (!digest)
                return unexpected(CoreError(digest.error()));
            expected_prev = *digest;
        }
        // Seq must equal the index: seqs 0, 1, 3 break at index 2, reported with seq 3.
        if (entry.seq != i || entry.prev != expected_prev)
            return unexpected(CoreError::LedgerChainBroken{entry.seq, expected_prev, entry.prev});
    }
    return {};
}

std::string debug(const Record &record) {
    return DebugStruct("Record")
        .field("node", node_id_debug(record.node))
        .field("from", state_debug(record.from))
        .field("to", debug(record.to))
        .field("reason", debug(record.reason))
        .field("queued_ms", debug(record.queued_ms))
        .field("context", debug(record.context))
        .field("entry", debug(record.entry))
        .finish();
}

// The switch covers every enumerator; the return after it only answers for a value outside them.
std::string debug(LossReason why) {
    switch (why) {
    case LossReason::Rejected:
        return "Rejected";
    case LossReason::Failed:
        return "Failed";
    case LossReason::Cancelled:
        return "Cancelled";
    }
    return "Rejected";
}

// With one lambda per alternative, adding an alternative without a lambda fails to compile.
std::string debug(const NoteEvent &event) {
    using E = NoteEvent;
    return std::visit(
        Overloaded{
            [](const E::Voted &e) {
                return DebugStruct("Voted")
                    .field("branch", node_id_debug(e.branch))
                    .field("agreed", debug(e.agreed))
                    .finish();
            },
            [](const E::Parked &e) {
                return DebugStruct("Parked").field("policy", debug(e.policy)).finish();
            },
            [](const E::Gated &e) {
                return DebugStruct("Gated")
                    .field("policy", debug(e.policy))
                    .field("approved", debug(e.approved))
                    .field("timed_out", debug(e.timed_out))
                    .finish();
            },
            [](const E::Stepped &e) {
                return DebugStruct("Stepped")
                    .field("taken", debug(e.taken))
                    .field("max_steps", debug(e.max_steps))
                    .field("stopped", debug(e.stopped))
                    .finish();
            },
            [](const E::FannedOut &e) {
                return DebugStruct("FannedOut")
                    .field("workers", debug(e.workers))
                    .field("max_fanout", debug(e.max_fanout))
                    .finish();
            },
            [](const E::Tallied &e) {
                return DebugStruct("Tallied")
                    .field("n", debug(e.n))
                    .field("k", debug(e.k))
                    .field("agreed", debug(e.agreed))
                    .finish();
            },
            [](const E::Won &e) {
                return DebugStruct("Won").field("branch", node_id_debug(e.branch)).finish();
            },
            [](const E::Lost &e) {
                return DebugStruct("Lost")
                    .field("branch", node_id_debug(e.branch))
                    .field("why", debug(e.why))
                    .finish();
            },
            [](const E::Iterated &e) {
                return DebugStruct("Iterated")
                    .field("iteration", debug(e.iteration))
                    .field("max_k", debug(e.max_k))
                    .field("stopped", debug(e.stopped))
                    .finish();
            },
            [](const E::Recovered &e) {
                return DebugStruct("Recovered")
                    .field("on", debug(e.on))
                    .field("caught", debug(e.caught))
                    .finish();
            },
            [](const E::Repaired &e) {
                return DebugStruct("Repaired")
                    .field("attempt", debug(e.attempt))
                    .field("k", debug(e.k))
                    .field("passed", debug(e.passed))
                    .finish();
            },
            [](const E::BranchFailed &e) {
                return DebugStruct("BranchFailed")
                    .field("branch", node_id_debug(e.branch))
                    .field("index", debug(e.index))
                    .field("failure_class", debug(e.failure_class))
                    .finish();
            },
        },
        event.value);
}

std::string debug(const Note &note) {
    return DebugStruct("Note")
        .field("run", debug(note.run))
        .field("node", node_id_debug(note.node))
        .field("owner", debug(note.owner))
        .field("event", debug(note.event))
        .field("evidence", debug(note.evidence))
        .field("detail", debug(note.detail))
        .finish();
}

} // namespace qm
