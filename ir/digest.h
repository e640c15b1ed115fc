// ir/digest.h: the flow digest, BLAKE3 of the canonical CBOR of the flow's own map.
#pragma once

#include "core/cbor.h"
#include "core/digest.h"
#include "core/result.h"
#include "ir/document.h"
#include "ir/flow.h"

namespace qm {

// The flow's identity; the document stamp and container header do not enter it. The compile
// driver calls this; `Flow::digest` is the same with the error wrapped as `DocumentError::Cbor`.
[[nodiscard]] expected<Digest, CanonicalError> flow_digest(const Flow &flow);

} // namespace qm
