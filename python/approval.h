// python/approval.h: `_sign_digest`, with which `quillmarsh.sign_approval` signs a gate's
// approval request.
#pragma once

#include "python/py.h"

namespace qm::py {

extern PyMethodDef SIGN_DIGEST_DEF;

} // namespace qm::py
