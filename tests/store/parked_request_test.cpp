// tests/store/parked_request_test.cpp: a gate's request kept in a store is proved only by the
// run's note that binds it: each way the row or the note can differ from what the run wrote is
// a fault naming the gate (and the note, when there is one), and a decision on a request that is
// not what its digest names is refused.
#include "store/parked_gate.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/approval.h"
#include "store/verify.h"

namespace qm {
namespace {

constexpr std::uint32_t GATE = 2;

// The request a run parks at gate #2 of policy `release`, alice its approver.
ParkedApproval kept_request() {
    ApprovalRecord record;
    record.request.run = "run:01ARZ3NDEKTSV4RRFFQ69G5FAV";
    record.request.policy = "release";
    record.request.version = "1.0.0";
    record.request.node = GATE;
    record.request.escalation = {"net:connect:prod.example.com:443"};
    record.request.inputs = {Digest::of(std::string_view("ship it"))};
    record.digest = *approval_request_digest(record.request);
    PublicKey alice;
    alice.bytes.fill(7);
    return parked_request_of(record, {"ship it"}, {{"alice", alice}}, 60'000);
}

// The run's note at `node`, place `pos`, whose evidence binds `bound` (signed unless `signed_`).
StoredEntry parked_note(std::uint64_t pos, std::uint32_t node, const Digest &bound,
                        bool signed_ = true) {
    cbor::Map evidence;
    evidence.emplace_back(cbor::Value::text("inputs"),
                          cbor::Value::array({cbor::Value::bytes(
                              cbor::Bytes(bound.bytes().begin(), bound.bytes().end()))}));
    evidence.emplace_back(cbor::Value::text("signature"),
                          cbor::Value::bytes(cbor::Bytes(64, signed_ ? 0x5a : 0)));
    cbor::Map note;
    note.emplace_back(cbor::Value::text("event"), cbor::Value::text("Parked"));
    note.emplace_back(cbor::Value::text("evidence"), cbor::Value::map(std::move(evidence)));
    StoredEntry entry;
    entry.pos = pos;
    entry.kind = EntryKind::Note;
    entry.node = node;
    entry.bytes = *canonical_cbor(cbor::Value::map(std::move(note)));
    const Digest digest = Digest::of(std::span<const std::uint8_t>(entry.bytes));
    entry.digest = cbor::Bytes(digest.bytes().begin(), digest.bytes().end());
    return entry;
}

struct Case {
    const char *name;
    // What the store shows, the run's entries, and the places found at fault, changed from a
    // request bound by a signed note at entry 3.
    std::function<void(ParkedApproval &, std::vector<StoredEntry> &, bool &signed_run,
                       std::vector<std::uint64_t> &faulty)>
        change;
    std::optional<std::string> fault; // part of the text; none: proved
    std::optional<std::uint64_t> pos;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class RequestFaults : public ::testing::TestWithParam<Case> {};

TEST_P(RequestFaults, AKeptRequestIsProvedOnlyByTheNoteThatBindsIt) {
    ParkedApproval request = kept_request();
    ASSERT_EQ(request_digest_fault(request), std::nullopt);
    std::vector<StoredEntry> entries{parked_note(3, GATE, parked_request_digest(request))};
    bool signed_run = true;
    std::vector<std::uint64_t> faulty;
    GetParam().change(request, entries, signed_run, faulty);
    auto faults = request_faults({request}, entries, signed_run, faulty);
    if (!GetParam().fault) {
        EXPECT_TRUE(faults.empty()) << faults.front().text;
        return;
    }
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].text.find("the request of gate #2 kept in the store is not the one the "
                                  "run made"),
              std::string::npos)
        << faults[0].text;
    EXPECT_NE(faults[0].text.find(*GetParam().fault), std::string::npos) << faults[0].text;
    EXPECT_EQ(faults[0].pos, GetParam().pos);
}

const Case CASES[] = {
    {"bound", [](auto &, auto &, bool &, auto &) {}, std::nullopt, std::nullopt},
    {"approvers_changed",
     [](ParkedApproval &r, auto &, bool &, auto &) {
         r.approvers = R"({"alice":")" + std::string(64, 'a') + R"("})";
     },
     "not the request the run's signed note at the gate binds", 3},
    {"time_bound_removed", [](ParkedApproval &r, auto &, bool &, auto &) { r.timeout_ms.reset(); },
     "not the request the run's signed note at the gate binds", 3},
    {"bound_but_not_what_its_digest_names",
     [](ParkedApproval &r, std::vector<StoredEntry> &entries, bool &, auto &) {
         r.policy = "release-lite";
         entries = {parked_note(3, GATE, parked_request_digest(r))};
     },
     "is not that of the request it describes", 3},
    {"detail_unreadable",
     [](ParkedApproval &r, std::vector<StoredEntry> &entries, bool &, auto &) {
         r.detail = "{";
         entries = {parked_note(3, GATE, parked_request_digest(r))};
     },
     "does not list the escalation and inputs", 3},
    {"note_unsigned_in_a_signed_run",
     [](ParkedApproval &r, std::vector<StoredEntry> &entries, bool &, auto &) {
         entries = {parked_note(3, GATE, parked_request_digest(r), false)};
     },
     "not the request the run's signed note at the gate binds", 3},
    {"note_unsigned_in_a_run_that_signs_nothing",
     [](ParkedApproval &r, std::vector<StoredEntry> &entries, bool &signed_run, auto &) {
         entries = {parked_note(3, GATE, parked_request_digest(r), false)};
         signed_run = false;
     },
     std::nullopt, std::nullopt},
    {"note_found_at_fault",
     [](auto &, auto &, bool &, std::vector<std::uint64_t> &faulty) {
         faulty = {1, 3};
     },
     "not the request the run's signed note at the gate binds", 3},
    {"note_at_another_gate",
     [](ParkedApproval &r, std::vector<StoredEntry> &entries, bool &, auto &) {
         entries = {parked_note(3, GATE + 1, parked_request_digest(r))};
     },
     "no signed note of the run binds it", std::nullopt},
    {"no_note", [](auto &, std::vector<StoredEntry> &entries, bool &, auto &) { entries.clear(); },
     "no signed note of the run binds it", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Store, RequestFaults, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The digest binds every field the run wrote, and none the store stamps.
TEST(ParkedRequestDigest, CoversWhatTheRunAskedAndNotWhenTheStoreTookIt) {
    const ParkedApproval request = kept_request();
    const Digest digest = parked_request_digest(request);
    const std::function<void(ParkedApproval &)> changes[] = {
        [](ParkedApproval &r) { r.run = "run:01ARZ3NDEKTSV4RRFFQ69G5FAW"; },
        [](ParkedApproval &r) { r.request = std::string(64, '0'); },
        [](ParkedApproval &r) { r.node = GATE + 1; },
        [](ParkedApproval &r) { r.policy = "hotfix"; },
        [](ParkedApproval &r) { r.version = "1.0.1"; },
        [](ParkedApproval &r) { r.detail += " "; },
        [](ParkedApproval &r) { r.approvers += " "; },
        [](ParkedApproval &r) { r.timeout_ms = 60'001; },
        [](ParkedApproval &r) { r.timeout_ms.reset(); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        ParkedApproval changed = request;
        changes[i](changed);
        EXPECT_NE(parked_request_digest(changed), digest) << "change " << i;
    }
    ParkedApproval stamped = request;
    stamped.requested_ms += 1000;
    stamped.clock_ms += 5000;
    EXPECT_EQ(parked_request_digest(stamped), digest);
}

} // namespace
} // namespace qm
