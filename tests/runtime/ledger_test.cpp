// tests/runtime/ledger_test.cpp: the in-memory ledger's chain, records, lists and debug forms.
#include "runtime/ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "core/cbor_write.h"
#include "core/mask.h"
#include "tests/support/run_sync.h"

namespace qm {
namespace {

using testing::run_sync;

// Every transition built by the helpers below belongs to this one run, so the first record's run
// can be checked against it.
const RunId RUN = RunId(0x0123456789abcdefULL);

// Builds a StepId from a digest whose first byte is n, so each small n names its own step;
// step_of(9) and step_of(1) differ only in that byte.
StepId step_of(std::uint8_t n) {
    Digest::Bytes b{};
    b[0] = n;
    return StepId(Digest(b));
}

// The node number is the step number. From is left unset for Admitted; otherwise it is the state
// declared just before `to`, so Proposed gets from = Admitted, as the chain test later expects.
Transition transition(std::uint8_t step, StepState to) {
    Transition t;
    t.run = RUN;
    t.step = step_of(step);
    t.node = step;
    t.to = to;
    if (to != StepState::Admitted)
        t.from = static_cast<StepState>(static_cast<int>(to) - 1);
    return t;
}

// A served secret in what a record shows (its reason, a grant filled from a proposal's
// argument) is masked before the record is encoded and chained.
TEST(MemoryLedger, ARecordShowsNoServedSecret) {
    // The secret holds quotes, a newline and a dash; the expectations below show it replaced whole
    // by *** wherever it appears.
    const std::string secret = "ledger \"secret\"\n-7f";
    // The secret must be registered before the write, since masking happens when the record is
    // made.
    add_served_secret(secret);
    MemoryLedger ledger;
    // The Proposed write below then follows an Admitted record for the same step.
    ASSERT_TRUE(run_sync(ledger.write(transition(1, StepState::Admitted))));
    Transition t = transition(1, StepState::Proposed);
    t.reason = "rejected: " + secret;
    // The secret sits inside a grant atom's path, so masking must reach the grant sets as well as
    // the reason.
    t.grant.requested = GrantSet::collect({GrantAtom("fs", "read", "/data/" + secret)});
    t.grant.granted = t.grant.requested;
    auto record = run_sync(ledger.write(t)).value();
    EXPECT_EQ(record.reason, "rejected: ***");
    EXPECT_EQ(atoms_text(record.entry.grant.requested), "fs:read:/data/***");
    EXPECT_EQ(atoms_text(record.entry.grant.granted), "fs:read:/data/***");
    // Searching the canonical bytes shows that masking happened before encoding, not only in the
    // record's readable fields.
    const cbor::Bytes bytes = canonical_bytes(record.entry);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("secret"), std::string::npos);
    // The chain still verifies, so digests were taken over the masked entry.
    EXPECT_TRUE(verify_chain(ledger.records()));
}

TEST(MemoryLedger, FirstRecordStartsTheChainAndTheSecondFollowsIt) {
    MemoryLedger ledger;
    // The first record takes seq 0 and links to a default Digest, since there is nothing before
    // it.
    auto first = run_sync(ledger.write(transition(1, StepState::Admitted))).value();
    EXPECT_EQ(first.entry.seq, 0u);
    EXPECT_EQ(first.entry.prev, Digest());
    EXPECT_EQ(first.entry.run, RUN);
    Transition t = transition(1, StepState::Proposed);
    t.reason = "why";
    // 1 s plus 999,999,900 ns is 1999.9999 ms; queued_ms keeps whole milliseconds, so it reads
    // 1999.
    t.queued = Duration{1, 999'999'900};
    t.journal = JournalRef{Digest::of(std::string_view("j")), 64};
    Isolation isolation;
    isolation.tier = IsolationTier::Subprocess;
    t.isolation = isolation;
    auto second = run_sync(ledger.write(t)).value();
    EXPECT_EQ(second.entry.seq, 1u);
    // The link: the second entry's prev is the digest of the first entry as it was chained.
    EXPECT_EQ(second.entry.prev, first.entry.digest().value());
    EXPECT_EQ(second.from, StepState::Admitted);
    EXPECT_EQ(second.to, StepState::Proposed);
    EXPECT_EQ(second.reason, "why");
    EXPECT_EQ(second.queued_ms, 1999u);
    EXPECT_EQ(second.entry.journal, t.journal);
    EXPECT_EQ(second.entry.isolation, isolation);
    // records() returns copies equal to what each write answered, in write order.
    EXPECT_EQ(ledger.records(), (std::vector<Record>{first, second}));
    EXPECT_TRUE(verify_chain(ledger.records()));
}

// A step's lifecycle, told what the ledger accepted, leaves its records in order; a refused plan
// writes nothing.
TEST(MemoryLedger, LifecycleMovesBecomeChainedRecords) {
    MemoryLedger ledger;
    const StepId step = step_of(9);
    // The admission is appended before the lifecycle exists, giving the first record (no from,
    // state Admitted).
    ASSERT_TRUE(ledger.append(admission_of(RUN, step, 4, std::nullopt)));
    StepLifecycle life(RUN, step, 4);
    for (int i = 0; i < 5; ++i) {
        // Five advances take the step from Admitted to Checked.
        const StepState next = life.advance().value();
        TransitionDetails details;
        // 2,500,000 ns is 2.5 ms, which becomes 2 whole milliseconds in the record.
        details.queued = Duration{0, 2'500'000};
        ASSERT_TRUE(ledger.append(
            transition_of(life, next, std::move(details), std::nullopt, std::nullopt)));
        // The lifecycle is moved only after the ledger accepted the append, so its state never
        // runs ahead of the chain.
        life.entered(next);
    }
    // From Checked, advance refuses; only a commit with evidence goes on.
    EXPECT_FALSE(life.advance());
    Evidence pass;
    // The default Evidence is accepted by commit here, and it is stored in the final record.
    const StepState commit = life.commit(pass).value();
    ASSERT_TRUE(ledger.append(transition_of(life, commit, {}, pass, std::nullopt)));
    life.entered(commit);

    auto records = ledger.records();
    // One admission, five advances and one commit make seven records.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].from, std::nullopt);
    EXPECT_EQ(records[0].to, StepState::Admitted);
    for (std::size_t i = 1; i < 7; ++i) {
        // Each record starts where the one before it ended, so the lifecycle left no gaps.
        EXPECT_EQ(records[i].from, records[i - 1].to);
        EXPECT_EQ(records[i].entry.step, step);
        EXPECT_EQ(records[i].node, 4u);
    }
    EXPECT_EQ(records[1].queued_ms, 2u);
    EXPECT_EQ(records[6].to, StepState::Committed);
    EXPECT_EQ(records[6].entry.evidence, pass);
    EXPECT_TRUE(verify_chain(records));
}

TEST(MemoryLedger, QueuedMillisecondsSaturate) {
    // MAX/1000 seconds is MAX - 615 ms, so 615 more milliseconds reach exactly MAX, 614.999999 ms
    // give MAX - 1, and anything beyond saturates at MAX instead of wrapping.
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(whole_millis(Duration{0, 0}), 0u);
    EXPECT_EQ(whole_millis(Duration{1, 999'999'999}), 1999u);
    EXPECT_EQ(whole_millis(Duration{MAX / 1000, 999'999'999}), MAX);
    EXPECT_EQ(whole_millis(Duration{MAX / 1000, 615'000'000}), MAX);
    EXPECT_EQ(whole_millis(Duration{MAX / 1000, 614'999'999}), MAX - 1);
    EXPECT_EQ(whole_millis(Duration{MAX, 0}), MAX);
}

TEST(MemoryLedger, ListsAreSeparateSnapshots) {
    MemoryLedger ledger;
    // A ledger built without a run reports none.
    EXPECT_EQ(ledger.run(), std::nullopt);
    ASSERT_TRUE(run_sync(ledger.settle(Settlement{step_of(1), {}, {}, {}})));
    Note note{RUN, 4, step_of(2), NoteEvent{NoteEvent::Won{7}}, std::nullopt, "branch #7 won"};
    ASSERT_TRUE(run_sync(ledger.note(note)));
    // Settlements and notes are kept in their own lists; len() counts only chained records.
    EXPECT_EQ(ledger.len(), 0u);
    auto before = ledger.records();
    ASSERT_TRUE(run_sync(ledger.write(transition(1, StepState::Admitted))));
    // The earlier copy stays empty after the write, so records() hands out snapshots, not views.
    EXPECT_TRUE(before.empty());
    EXPECT_EQ(ledger.len(), 1u);
    EXPECT_EQ(ledger.settlements().size(), 1u);
    EXPECT_EQ(ledger.notes(), std::vector<Note>{note});
}

TEST(MemoryLedger, ConcurrentWritersKeepOneUnbrokenChain) {
    MemoryLedger ledger;
    // 8 threads write 200 Admitted transitions each, 1600 appends in all, with no ordering between
    // threads.
    constexpr int THREADS = 8, WRITES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < WRITES; ++i)
                ASSERT_TRUE(
                    ledger.append(transition(static_cast<std::uint8_t>(t), StepState::Admitted)));
        });
    for (auto &t : threads)
        t.join();
    auto records = ledger.records();
    // No append is lost, and the chain verifies, so seq and prev were assigned one write at a
    // time.
    ASSERT_EQ(records.size(), std::size_t{THREADS * WRITES});
    EXPECT_TRUE(verify_chain(records));
}

TEST(VerifyChain, NamesTheFirstBrokenLink) {
    MemoryLedger ledger;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ledger.append(transition(1, StepState::Admitted)));
    auto records = ledger.records();
    // The digest of record 1 as chained; record 2 stores it as its prev.
    const Digest expected = records[1].entry.digest().value();
    records[1].entry.cost.tokens_in = 1; // changing an entry breaks its successor's link
    auto broken = verify_chain(records);
    ASSERT_FALSE(broken);
    const auto &e = std::get<CoreError::LedgerChainBroken>(broken.error().variant());
    // The break is reported at entry 2, the first entry whose prev no longer matches, not at the
    // changed entry 1.
    EXPECT_EQ(e.entry, 2u);
    // Found is the prev that record 2 holds (the old digest); expected is the changed entry's new
    // digest, which differs.
    EXPECT_EQ(e.found, expected);
    EXPECT_NE(e.expected, expected);
}

TEST(NoteEvent, DebugForms) {
    // Each variant prints its name and fields in declaration order; node ids are wrapped in
    // NodeId(...) and text fields are quoted.
    const std::pair<NoteEvent, const char *> cases[] = {
        {{NoteEvent::Voted{3, true}}, "Voted { branch: NodeId(3), agreed: true }"},
        {{NoteEvent::Gated{"ops", false, true}},
         "Gated { policy: \"ops\", approved: false, timed_out: true }"},
        {{NoteEvent::Stepped{1, 5, false}}, "Stepped { taken: 1, max_steps: 5, stopped: false }"},
        {{NoteEvent::FannedOut{51, 50}}, "FannedOut { workers: 51, max_fanout: 50 }"},
        {{NoteEvent::Tallied{3, 2, 1}}, "Tallied { n: 3, k: 2, agreed: 1 }"},
        {{NoteEvent::Won{2}}, "Won { branch: NodeId(2) }"},
        {{NoteEvent::Lost{4, LossReason::Cancelled}}, "Lost { branch: NodeId(4), why: Cancelled }"},
        {{NoteEvent::Iterated{2, 9, true}}, "Iterated { iteration: 2, max_k: 9, stopped: true }"},
        {{NoteEvent::Recovered{ErrorClass::ToolFailure, "panicked"}},
         "Recovered { on: ToolFailure, caught: \"panicked\" }"},
    };
    for (const auto &[event, text] : cases)
        EXPECT_EQ(debug(event), text);
}

TEST(MemoryLedger, DebugFormShowsEachListUnderItsLock) {
    MemoryLedger ledger;
    std::string out;
    ledger.fmt(out);
    // All three lists sit behind a mutex named "ledger lock", and a fresh ledger shows each one
    // empty.
    EXPECT_EQ(out, "MemoryLedger { written: NamedMutex { name: \"ledger lock\", data: [] }, "
                   "settlements: NamedMutex { name: \"ledger lock\", data: [] }, notes: "
                   "NamedMutex { name: \"ledger lock\", data: [] } }");
}

} // namespace
} // namespace qm

namespace qm {
namespace {

// A sink that keeps what it is given and refuses the write numbered `refuse` (from 0).
class CountingSink final : public LedgerSink {
public:
    // One counter is shared by all three keep overloads, so `refuse` numbers records, settlements
    // and notes together in call order.
    explicit CountingSink(std::size_t refuse) : refuse_(refuse) {}
    expected<void, std::string> keep(const Record &record, cbor::Bytes bytes,
                                     const Digest &digest) override {
        // The post-increment compares the count before this call, so refuse = 0 refuses the very
        // first keep. A refused call is still counted.
        if (calls_++ == refuse_)
            return unexpected(std::string("disk full"));
        // What the ledger hands over is the entry as chained, and its digest.
        EXPECT_EQ(bytes, to_canonical_bytes(record.entry).value());
        EXPECT_EQ(digest, record.entry.digest().value());
        // Only kept records are logged, by seq, so the ledger can be compared with it afterwards.
        seen.push_back(record.entry.seq);
        return {};
    }
    expected<void, std::string> keep(const Settlement &) override {
        if (calls_++ == refuse_)
            return unexpected(std::string("disk full"));
        ++settled;
        return {};
    }
    expected<void, std::string> keep(const Note &) override {
        if (calls_++ == refuse_)
            return unexpected(std::string("disk full"));
        ++noted;
        return {};
    }
    std::vector<std::uint64_t> seen;
    std::size_t settled = 0, noted = 0;

private:
    std::size_t refuse_;
    std::size_t calls_ = 0;
};

// What a sink refuses is never appended, and the refusal names the sink's reason; what it kept
// is exactly what the ledger holds, in order.
TEST(MemoryLedger, ASinkKeepsEveryEntryBeforeItIsAppended) {
    // The five calls are the three writes (0-2), the settlement (3) and the note (4), so each pass
    // refuses exactly one of them.
    for (std::size_t refuse = 0; refuse < 5; ++refuse) {
        auto sink = std::make_shared<CountingSink>(refuse);
        MemoryLedger ledger(sink, RUN);
        EXPECT_EQ(ledger.run(), RUN);
        for (std::uint8_t i = 0; i < 3; ++i) {
            auto written = run_sync(ledger.write(transition(i, StepState::Admitted)));
            // Write i fails exactly when it is the refused call; the other writes go through.
            EXPECT_EQ(written.has_value(), refuse != i);
            if (!written)
                EXPECT_EQ(written.error().message(),
                          fmt::format("the ledger refused a admitted append for step {}: disk full",
                                      step_of(i)));
        }
        auto settled = run_sync(ledger.settle(Settlement{step_of(9), {}, {}, {}}));
        NoteEvent::Won won{3};
        auto noted = run_sync(ledger.note(Note{RUN, 3, step_of(9), NoteEvent{won}, {}, "won"}));
        EXPECT_EQ(settled.has_value(), refuse != 3);
        EXPECT_EQ(noted.has_value(), refuse != 4);
        // The ledger holds exactly as many records as the sink kept, so a refused record is never
        // appended.
        EXPECT_EQ(ledger.len(), sink->seen.size());
        EXPECT_EQ(ledger.settlements().size(), sink->settled);
        EXPECT_EQ(ledger.notes().size(), sink->noted);
        // The kept entries match the ledger's entries seq by seq, with no gap after a refusal.
        for (std::size_t i = 0; i < sink->seen.size(); ++i)
            EXPECT_EQ(sink->seen[i], ledger.records()[i].entry.seq);
        EXPECT_TRUE(verify_chain(ledger.records()));
    }
}

// Writing at once (the drive's road, no record answered) keeps the very records the awaited
// write keeps: the same chain, and a refused keep leaves nothing behind, so the next entry
// follows the last one kept.
TEST(MemoryLedger, WritingAtOnceKeepsTheSameChainAsTheAwaitedWrite) {
    // Both sinks refuse keep call 2, the third write, so both paths meet the same refusal.
    auto awaited_sink = std::make_shared<CountingSink>(2);
    auto at_once_sink = std::make_shared<CountingSink>(2);
    MemoryLedger awaited(awaited_sink, RUN);
    MemoryLedger at_once(at_once_sink, RUN);
    for (std::uint8_t i = 0; i < 5; ++i) {
        Transition t = transition(i, StepState::Admitted);
        // A grant and a varying reason give each entry more fields that both paths must encode
        // identically.
        t.grant.requested = GrantSet::from_atoms({GrantAtom::parse("fs:read:/src/**").value()});
        t.reason = fmt::format("write {}", i);
        auto written = run_sync(awaited.write(t));
        // The outer result says whether the ledger could write at once; the inner one is the
        // write's own result, which must match the awaited one.
        auto now = at_once.write_now(t);
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->has_value(), written.has_value()) << int(i);
        if (!written)
            EXPECT_EQ(now->error(), written.error());
    }
    // Write 2 was refused and left nothing; 3 follows 1.
    EXPECT_EQ(at_once.len(), 4u);
    EXPECT_EQ(at_once.records(), awaited.records());
    EXPECT_TRUE(verify_chain(at_once.records()));
    // After the refusal the next record takes seq 2, so seq numbers stay dense.
    EXPECT_EQ(at_once_sink->seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    // A ledger that cannot write at once says so and leaves the transition as it was.
    class AwaitOnly final : public Ledger {
    public:
        void fmt(std::string &) const override {}
        std::optional<RunId> run() const override { return std::nullopt; }
        boost::asio::awaitable<expected<Record, LifecycleError>> write(Transition) override {
            co_return Record{};
        }
        boost::asio::awaitable<expected<void, LifecycleError>> settle(Settlement) override {
            co_return expected<void, LifecycleError>{};
        }
        boost::asio::awaitable<expected<void, LifecycleError>> note(Note) override {
            co_return expected<void, LifecycleError>{};
        }
    } await_only;
    Transition t = transition(1, StepState::Admitted);
    t.reason = "kept";
    EXPECT_FALSE(await_only.write_now(t).has_value());
    EXPECT_EQ(t.reason, "kept");
}

} // namespace
} // namespace qm
