// tests/store/verify_test.cpp: a run kept through the store sink into a store held in memory
// verifies, and each change a writer of the store could make to it is a fault naming its place
// (every fault listed, not only the first), the row's changed fields unproved.
#include "store/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "runtime/ledger.h"

namespace qm {
namespace {

// A store in memory: what a sink keeps, as a SQL store's tables would hold it.
class MemoryStore final : public LedgerStore {
public:
    std::string where() const override { return "memory"; }
    // The row is replaced here and again by end_run, so after a kept run it holds the ended row
    // that the sink signed.
    expected<void, std::string> begin_run(const StoredRun &run) override {
        row = run;
        return {};
    }
    // The run name is ignored and entries are kept in the order given, with the positions the sink
    // assigned, as the list a verifier reads.
    expected<void, std::string> append(const std::string &, StoredEntry entry) override {
        kept.push_back(std::move(entry));
        return {};
    }
    // Outputs are dropped, and condensates always answers with an empty list.
    expected<void, std::string> keep_condensate(const std::string &,
                                                const StoredCondensate &) override {
        return {};
    }
    expected<void, std::string> renew(std::span<const std::string>, const RunOwner &,
                                      std::chrono::milliseconds) override {
        return {};
    }
    expected<void, std::string> end_run(const StoredRun &run) override {
        row = run;
        return {};
    }
    // The filter is ignored: the single row is returned whatever run is asked for.
    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &) override {
        return std::vector<StoredRun>{row};
    }
    expected<std::vector<StoredEntry>, std::string> entries(const std::string &) override {
        return kept;
    }
    expected<std::vector<StoredCondensate>, std::string> condensates(const std::string &) override {
        return std::vector<StoredCondensate>{};
    }

    StoredRun row;
    std::vector<StoredEntry> kept;
};

// What verify_stored_run is given: the stored row, its entries in order, and the public key the
// end's signature is checked against.
struct Kept {
    StoredRun row;
    std::vector<StoredEntry> entries;
    PublicKey key;
};

// A run of two steps, each admitted, settled and noted, kept through a sink and ended signed.
Kept kept_run() {
    // Built once per process, so every call of kept_run signs with the same key.
    static const LocalKey key = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(7);
        return LocalKey::from_seed("test", seed);
    }();
    auto store = std::make_shared<MemoryStore>();
    const RunId id = RunId::generate();
    StoredRun row;
    row.run = to_string(id);
    row.flow = "two";
    row.flow_digest = std::string(64, 'a');
    row.input = "hello";
    row.nodes = "[]";
    row.signer = public_key_hex(key.public_key());
    row.key_id = "test";
    row.started_ms = 10;
    // The row must exist in the store before the sink writes entries for it.
    EXPECT_TRUE(store->begin_run(row).has_value());
    auto sink = std::make_shared<StoreSink>(store, row.run);
    MemoryLedger ledger(sink, id);
    // Two nodes, each with an admission, a settlement and a note, give the two records, two
    // settlements and two notes the first test counts, followed by the end entry.
    for (std::uint32_t node = 0; node < 2; ++node) {
        const StepId step(Digest::of("step " + std::to_string(node)));
        EXPECT_TRUE(ledger.append(admission_of(id, step, node, std::nullopt)).has_value());
        Settlement settlement;
        settlement.owner = step;
        // In each slot, returned is reserved minus actual: for example 100 - 40 = 60 and 1 - 1 =
        // 0.
        settlement.reserved.amounts = {100, 5, 1000, 1};
        settlement.actual.amounts = {40, 2, 300, 1};
        settlement.returned.amounts = {60, 3, 700, 0};
        EXPECT_TRUE(ledger.append(settlement).has_value());
        EXPECT_TRUE(
            ledger
                .append(Note{id, node, step, NoteEvent{NoteEvent::Won{node}}, std::nullopt, "won"})
                .has_value());
    }
    // These end fields go into the signed end record, which is what lets the verifier prove them;
    // the tampers below change them.
    row.ended_ms = 20;
    row.outcome = "succeeded";
    row.spent = R"({"calls":2})";
    row.output = R"(["done"])";
    EXPECT_TRUE(
        sink->end(row,
                  [](std::span<const std::uint8_t> payload) { return key.sign_bytes(payload); })
            .has_value());
    // Copies of the store's state, so each caller can change its own run without touching
    // another's.
    return {store->row, store->kept, key.public_key()};
}

// Matches a substring in any fault, not only the first, so the order in which faults are listed
// does not matter.
bool has_fault(const RunVerdict &verdict, std::string_view words) {
    return std::any_of(verdict.faults.begin(), verdict.faults.end(),
                       [&](const std::string &f) { return f.find(words) != std::string::npos; });
}

TEST(VerifyStoredRun, AKeptRunVerifiesWithItsKey) {
    const Kept run = kept_run();
    ASSERT_EQ(run.entries.back().kind, EntryKind::End);
    const RunVerdict verdict = verify_stored_run(run.row, run.entries, {}, run.key);
    EXPECT_TRUE(verdict.faults.empty()) << verdict.faults.front();
    EXPECT_TRUE(verdict.finished);
    EXPECT_TRUE(verdict.unproved.empty());
    EXPECT_EQ(verdict.records, 2u);
    EXPECT_EQ(verdict.settlements, 2u);
    EXPECT_EQ(verdict.notes, 2u);
}

struct Tamper {
    const char *name;
    std::function<void(Kept &)> change;
    // Matched as a substring of one fault, through has_fault.
    const char *words;    // in one of the faults
    const char *unproved; // a field of the row no longer proved, or null
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void print_to(const Tamper &tamper, std::ostream *out) {
    *out << tamper.name;
}

// The settlement of the first step: its detail (what a reader shows) rewritten.
void forge_settlement(Kept &run) {
    // Only the first settlement is changed; its bytes and digest are left as kept, so the detail
    // no longer matches them.
    for (StoredEntry &entry : run.entries)
        if (entry.kind == EntryKind::Settlement) {
            entry.detail = R"({"actual":{"calls":0}})";
            return;
        }
}

void forge_move(Kept &run) {
    // The first entry is the first node's admission record; its stored detail is rewritten to
    // claim another state.
    run.entries.front().detail = R"({"from":null,"queued_ms":0,"reason":null,"to":"committed"})";
}

void drop_note(Kept &run) {
    // Only the first note is removed.
    for (auto it = run.entries.begin(); it != run.entries.end(); ++it)
        if (it->kind == EntryKind::Note) {
            const auto at = run.entries.erase(it);
            // Later positions are shifted down so they stay contiguous; the fault then comes from
            // the bytes, which still hold each entry's original place.
            for (auto later = at; later != run.entries.end(); ++later)
                --later->pos;
            return;
        }
}

// Changes to the row name the field they leave unproved; changes to entries or to the key name
// none.
const Tamper TAMPERS[] = {
    {"outcome", [](Kept &r) { r.row.outcome = "failed"; }, "its `outcome`", "outcome"},
    {"input", [](Kept &r) { r.row.input = "other"; }, "its `input`", "input"},
    {"spent", [](Kept &r) { r.row.spent = "{}"; }, "its `spent`", "spent"},
    {"ended_ms", [](Kept &r) { r.row.ended_ms = 21; }, "its `ended_ms`", "ended_ms"},
    {"settlement_detail", forge_settlement, "was changed, removed or inserted", nullptr},
    {"record_move", forge_move, "was changed, removed or inserted", nullptr},
    {"note_removed", drop_note, "the place its bytes hold is not its place", nullptr},
    {"end_removed", [](Kept &r) { r.entries.pop_back(); }, "it has no end record", "outcome"},
    {"other_key", [](Kept &r) { r.key.bytes[0] ^= 1; }, "not by the key given", nullptr},
};

class VerifyTamper : public ::testing::TestWithParam<Tamper> {};

TEST_P(VerifyTamper, IsAFaultNamingItsPlace) {
    Kept run = kept_run();
    GetParam().change(run);
    const RunVerdict verdict = verify_stored_run(run.row, run.entries, {}, run.key);
    ASSERT_FALSE(verdict.faults.empty());
    // The single fault field must be the first of the listed ones.
    EXPECT_EQ(verdict.fault, verdict.faults.front());
    EXPECT_TRUE(has_fault(verdict, GetParam().words)) << verdict.faults.front();
    if (GetParam().unproved)
        EXPECT_NE(std::find(verdict.unproved.begin(), verdict.unproved.end(), GetParam().unproved),
                  verdict.unproved.end());
}

// Each case's name becomes its test name, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Changes, VerifyTamper, ::testing::ValuesIn(TAMPERS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VerifyStoredRun, ListsEveryFaultNotOnlyTheFirst) {
    Kept run = kept_run();
    run.row.outcome = "failed";
    forge_settlement(run);
    // With no key given, the row change and the entry change are still both reported.
    const RunVerdict verdict = verify_stored_run(run.row, run.entries, {}, std::nullopt);
    EXPECT_TRUE(has_fault(verdict, "its `outcome`"));
    EXPECT_TRUE(has_fault(verdict, "was changed, removed or inserted"));
}

TEST(VerifyStoredRun, ARunWithoutAnEndProvesNothingOfItsRow) {
    Kept run = kept_run();
    run.entries.pop_back();
    run.row.ended_ms.reset();
    run.row.outcome.reset();
    const RunVerdict verdict = verify_stored_run(run.row, run.entries, {}, std::nullopt);
    EXPECT_TRUE(verdict.faults.empty()) << verdict.faults.front();
    EXPECT_FALSE(verdict.finished);
    // With no end record, every field that record would prove is listed as unproved, yet this is
    // not a fault.
    EXPECT_EQ(verdict.unproved.size(), end_record_fields().size());
}

} // namespace
} // namespace qm
