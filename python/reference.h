// python/reference.h: the module functions that hold the Python builder to the IR: the list of
// combinators and the digest of the reference flow built natively.
#pragma once

#include "python/py.h"

#include "core/result.h"
#include "ir/flow.h"

#include <string>

namespace qm::py {

// The reference flow ("reference", sixteen nodes, every combinator), built through the IR's
// own builder; the error is the display text of whatever refused.
[[nodiscard]] expected<Flow, std::string> build_reference_flow();

// The module functions `combinators` and `reference_flow_digest`.
extern PyMethodDef COMBINATORS_DEF;
extern PyMethodDef REFERENCE_FLOW_DIGEST_DEF;

} // namespace qm::py
