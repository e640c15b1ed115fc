// store/approval_check.h: the verifier's check of a person's approval: a gate's signed evidence
// of kind human that approved must stand on a kept approval record whose signature verifies
// with the approver's key.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "store/ledger_store.h"

namespace qm {

// `evidence` is a decoded evidence map of one stored entry, `run` the run's id ("run:{ulid}")
// and `outputs` what the run kept of its outputs. Nothing when the evidence is not a signed
// approval by a person (unsigned, a denial, another kind), or when it is one and one of its
// inputs is the digest of a kept approval record of this run, by the identity the evidence
// names, that approves, was counted, is for the request its digest says, and whose signature
// verifies over that digest with the approver's key. Otherwise what is wrong.
std::optional<std::string> check_person_approval(const cbor::Value &evidence, std::string_view run,
                                                 std::span<const StoredCondensate> outputs);

} // namespace qm
