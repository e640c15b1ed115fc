// tests/core/approval_test.cpp: approval requests, their digest, the kept record and its check.
#include "core/approval.h"

#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

ApprovalRequest request() {
    return ApprovalRequest{"run:01M9Y1Z4KYWZZR51WNH50JWPEQ",
                           "release",
                           "1.0.0",
                           2,
                           {"net:connect:prod.example.com:443"},
                           {Digest::of("ship it")}};
}

LocalKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return LocalKey::from_seed("approver", seed);
}

// A counted approval of `request()` signed by `key`.
ApprovalRecord signed_record(const LocalKey &key) {
    ApprovalRecord record;
    record.request = request();
    record.digest = *approval_request_digest(record.request);
    record.identity = "alice";
    record.approved = true;
    record.key = key.public_key();
    record.signature = key.sign_bytes(record.digest.bytes());
    record.counted = true;
    return record;
}

TEST(ApprovalRequestDigest, EveryFieldChangesIt) {
    const Digest base = *approval_request_digest(request());
    const std::vector<void (*)(ApprovalRequest &)> changes = {
        [](ApprovalRequest &r) { r.run = "run:01M9Y1Z4KYWZZR51WNH50JWPER"; },
        [](ApprovalRequest &r) { r.policy = "release2"; },
        [](ApprovalRequest &r) { r.version = "1.0.1"; },
        [](ApprovalRequest &r) { r.node = 3; },
        [](ApprovalRequest &r) { r.escalation.push_back("fs:read:/etc/**"); },
        [](ApprovalRequest &r) { r.inputs = {Digest::of("ship that")}; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ApprovalRequest changed = request();
        changes[i](changed);
        EXPECT_NE(*approval_request_digest(changed), base) << "change " << i;
    }
    EXPECT_EQ(*approval_request_digest(request()), base);
}

TEST(ApprovalRecord, RoundTripsThroughItsText) {
    const ApprovalRecord record = signed_record(key_of(1));
    auto parsed = parse_approval_record(approval_record_text(record));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, record);
    ApprovalRecord denied = record;
    denied.approved = false;
    denied.counted = false;
    denied.reason = "not on a Friday";
    denied.signature.reset();
    denied.key.reset();
    EXPECT_EQ(*parse_approval_record(approval_record_text(denied)), denied);
}

TEST(ApprovalRecord, RefusesWhatIsNotOne) {
    for (const char *text : {"", "[]", "{\"run\": 1}", "{}"})
        EXPECT_FALSE(parse_approval_record(text)) << text;
}

struct FaultCase {
    const char *name;
    void (*change)(ApprovalRecord &);
    const char *fault; // a part of the fault's text; null: none
};

class ApprovalFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ApprovalFault, NamesWhatIsWrong) {
    ApprovalRecord record = signed_record(key_of(1));
    GetParam().change(record);
    const auto fault = approval_fault(record);
    if (!GetParam().fault) {
        EXPECT_FALSE(fault) << *fault;
        return;
    }
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find(GetParam().fault), std::string::npos) << *fault;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovalFault,
    ::testing::Values(
        FaultCase{"sound", [](ApprovalRecord &) {}, nullptr},
        FaultCase{"denied", [](ApprovalRecord &r) { r.approved = false; }, "not a counted"},
        FaultCase{"not counted", [](ApprovalRecord &r) { r.counted = false; }, "not a counted"},
        FaultCase{"another request",
                  [](ApprovalRecord &r) { r.request.escalation.push_back("fs:read:/**"); },
                  "is not the one"},
        FaultCase{"no key", [](ApprovalRecord &r) { r.key.reset(); }, "named by no key"},
        FaultCase{"no signature", [](ApprovalRecord &r) { r.signature.reset(); },
                  "carries no signature"},
        FaultCase{"another key", [](ApprovalRecord &r) { r.key = key_of(2).public_key(); },
                  "does not verify"},
        FaultCase{"a flipped bit", [](ApprovalRecord &r) { r.signature->bytes[5] ^= 1; },
                  "does not verify"}),
    [](const auto &info) {
        std::string name = info.param.name;
        for (char &c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

} // namespace
} // namespace qm
