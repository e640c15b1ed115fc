// core/approval.h: a person's answer at a gate: the request they are shown, its digest, the
// record a run keeps of their answer, and the check of the signature that record carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/result.h"
#include "core/signing.h"

namespace qm {

// The first element of the array a request's digest is taken over: no other digest of this
// system is taken over an array that starts with it.
inline constexpr std::string_view APPROVAL_REQUEST_TAG = "quillmarsh.approval-request.v1";
// The schema of the condensate a run keeps an approval record under.
inline constexpr std::string_view APPROVAL_SCHEMA = "quillmarsh.approval";

// What a person is asked at a gate.
struct ApprovalRequest {
    std::string run;                     // "run:{ulid}"
    std::string policy;                  // the policy's name
    std::string version;                 // the policy's registered version, in text form
    std::uint32_t node = 0;              // the gate
    std::vector<std::string> escalation; // the atoms the gate's body receives, in text form
    std::vector<Digest> inputs;          // of the texts the gate was handed, in order

    bool operator==(const ApprovalRequest &) const = default;
};

// The BLAKE3 digest of the canonical CBOR array
// [APPROVAL_REQUEST_TAG, run, policy, version, node, [escalation texts], [input digests as
// 32-byte strings]]: what an approver signs.
[[nodiscard]] expected<Digest, std::string> approval_request_digest(const ApprovalRequest &request);

// A person's answer to one request, as a run keeps it.
struct ApprovalRecord {
    ApprovalRequest request;
    Digest digest; // the request's digest
    std::string identity;
    bool approved = false;
    std::optional<std::string> reason;  // the approver's own words, or why the answer was refused
    std::optional<PublicKey> key;       // the identity's key as the policy names it
    std::optional<Signature> signature; // the identity's signature over `digest`
    bool counted = false;               // the engine counted it as an approval

    bool operator==(const ApprovalRecord &) const = default;
};

// The record as one line of JSON: {"run", "policy", "version", "node", "escalation", "inputs"
// (hex digests), "request" (hex digest), "identity", "approved", "reason", "key", "signature"
// (hex, or null), "counted"}.
std::string approval_record_text(const ApprovalRecord &record);
[[nodiscard]] expected<ApprovalRecord, std::string> parse_approval_record(std::string_view text);

// Nothing when `record` is a counted approval whose request digest is that of its request and
// whose signature verifies over it with its key; otherwise what is wrong, in words.
std::optional<std::string> approval_fault(const ApprovalRecord &record);

} // namespace qm
