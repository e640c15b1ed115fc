// ir/digest.cpp: hashing a flow's canonical bytes.
#include "ir/digest.h"

#include "core/cbor_write.h"

namespace qm {

expected<Digest, CanonicalError> flow_digest(const Flow &flow) {
    // Every field of a flow encodes: the bytes go straight into the hasher, never held whole.
    return Digest(canonical_hash(flow));
}

expected<Digest, DocumentError> Flow::digest() const {
    auto digest = flow_digest(*this);
    if (!digest)
        return unexpected(DocumentError{DocumentError::Cbor{std::move(digest).error()}});
    return *digest;
}

} // namespace qm
