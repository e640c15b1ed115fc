// runtime/outcome.cpp: the outcome digest and note drafts.
#include "runtime/outcome.h"

#include <utility>

#include "core/debug.h"

namespace qm {

// Pairs each output's schema and payload in list order, canonicalizes the array, encodes it and
// hashes the bytes. A failure in either step returns its error through `QM_TRY` instead of a
// digest.
expected<Digest, CanonicalError> outcomes_digest(std::span<const Condensate> outputs) {
    cbor::Array items;
    items.reserve(outputs.size());
    for (const Condensate &c : outputs)
        items.push_back(cbor::Value::array({c.schema.to_cbor(), c.payload.to_cbor()}));
    QM_TRY(auto canonical, cbor::canonicalize(cbor::Value::array(std::move(items))));
    QM_TRY(const auto bytes, cbor::encode_canonical(canonical));
    return Digest::of(bytes);
}

// Because this is rvalue-qualified, it moves the event, evidence and detail out of the draft,
// leaving the draft in a moved-from state.
Note NoteDraft::to_note(RunId run, NodeId node, StepId owner) && {
    return Note{run, node, owner, std::move(event), std::move(evidence), std::move(detail)};
}

std::string debug(const NoteDraft &draft) {
    return DebugStruct("NoteDraft")
        .field("event", debug(draft.event))
        .field("evidence", debug(draft.evidence))
        .field("detail", debug(draft.detail))
        .finish();
}

} // namespace qm
