// store/parked_gate.h: a gate's request kept in the run's store while nobody in the process
// answers it, how the run's ledger proves it, the decision a person writes there once, and how a
// resumed gate reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/approval.h"
#include "core/result.h"
#include "core/signing.h"
#include "store/ledger_store.h"

namespace qm {

// The request to keep for `record` (its request and digest filled): the texts the gate was
// handed, the policy's approvers with their keys, and the gate's time in milliseconds (none when
// it has no bound).
ParkedApproval parked_request_of(const ApprovalRecord &record,
                                 const std::vector<std::string> &texts,
                                 const std::map<std::string, PublicKey, std::less<>> &approvers,
                                 std::optional<std::int64_t> timeout_ms);

// The request of `run` whose digest is `request` as the store holds it; none when it holds none.
[[nodiscard]] expected<std::optional<ParkedApproval>, std::string>
stored_request(LedgerStore &store, const std::string &run, const Digest &request);

// Whether the gate's time ran out before a decision: by the store's clock, from when the request
// was first kept to its decision, or to when it was read while undecided.
bool lapsed(const ParkedApproval &request);

// The approvers a request names, by identity; none when its JSON is not such an object.
std::optional<std::map<std::string, PublicKey, std::less<>>>
approvers_of(const ParkedApproval &request);

// What a denial is signed over: BLAKE3 of DENIAL_TAG followed by the request's 32 bytes. An
// approval is signed over the request's digest itself, so that a denial's signature never
// passes for an approval's.
inline constexpr std::string_view DENIAL_TAG = "quillmarsh.approval-denial.v1";
Digest denial_digest(const Digest &request);

// A person's decision on a parked request.
struct Decision {
    std::string identity;
    bool approved = false;
    std::optional<std::string> reason;
    // With the identity's key: over the request's digest (an approval) or its denial_digest.
    Signature signature;
};

// Writes `decision` on `request`, once: refused, saying why, when the request is not the one
// its digest names (request_digest_fault), when the identity is not among the request's approvers,
// when the signature does not verify with the key the request names for it, when the request is
// decided already or its time ran out, or when the store refuses the write.
[[nodiscard]] expected<void, std::string> decide(LedgerStore &store, const ParkedApproval &request,
                                                 const Decision &decision);

// What the run's ledger binds a kept request by: BLAKE3 of the canonical CBOR array
// [PARKED_REQUEST_TAG, run, request, node, policy, version, detail, approvers, timeout_ms or
// null], the texts exactly as the store keeps them: all the run asked, not when the store took
// it (requested_ms is the store's own stamp). The note the run writes as it parks carries it
// among the inputs of its signed evidence.
inline constexpr std::string_view PARKED_REQUEST_TAG = "quillmarsh.parked-request.v1";
Digest parked_request_digest(const ParkedApproval &request);

// Nothing when `request`'s digest is that of the request it describes (its run, policy,
// version, gate, escalation and inputs, as approval_request_digest takes them); otherwise what
// is wrong.
std::optional<std::string> request_digest_fault(const ParkedApproval &request);

// A request the store holds for a run that the run's ledger does not prove: its text, which
// names the gate, and the place of the run's note at that gate when there is one.
struct RequestFault {
    std::string text;
    std::optional<std::uint64_t> pos;
};

// What is wrong with the requests a run's store holds, against the run's entries: each one
// whose digest is not that of its own contents (request_digest_fault), or that no note of the
// run at its gate binds: a Parked note whose evidence holds its parked_request_digest among its
// inputs, signed when the run names a signer (`signed_run`), and not itself among
// `faulty_entries` (the places the verifier found at fault).
std::vector<RequestFault> request_faults(const std::vector<ParkedApproval> &requests,
                                         const std::vector<StoredEntry> &entries, bool signed_run,
                                         std::span<const std::uint64_t> faulty_entries);

// The same for the one request `request` of its run, read with the run's row and entries from
// `store` and checked as the verifier checks them; nothing when the run's ledger proves it.
[[nodiscard]] expected<std::optional<std::string>, std::string>
unproved_request(LedgerStore &store, const ParkedApproval &request);

// `decide`, once the run's ledger proves the request (unproved_request): how a person's decision
// is written, so that a request changed in the store is never decided on.
[[nodiscard]] expected<void, std::string>
decide_proved(LedgerStore &store, const ParkedApproval &request, const Decision &decision);

// What is wrong with the decisions written on a run's requests: each decided request whose
// signature does not verify, with the key the request names for its identity, over what that
// decision is signed over (the request's digest for an approval, its denial_digest for a
// denial); one text per such request, naming the gate.
std::vector<std::string> decision_faults(const std::vector<ParkedApproval> &requests);

} // namespace qm
