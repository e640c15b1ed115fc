// python/parked.h: `_ledger_requests` and `_ledger_decide`, with which the `approve` command
// reads a parked run's gate requests and writes a person's decision.
#pragma once

#include "python/py.h"

namespace qm::py {

extern PyMethodDef LEDGER_REQUESTS_DEF;
extern PyMethodDef LEDGER_DECIDE_DEF;

} // namespace qm::py
