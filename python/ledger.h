// python/ledger.h: the private module functions that read and verify ledger stores and derive a
// signing key's public half.
#pragma once

#include "python/py.h"

namespace qm::py {

// `_ledger_runs(store, run=None)`, `_ledger_entries(store, run)`,
// `_ledger_verify(store, run=None, key=None)` and `_signing_public_key(seed)`.
extern PyMethodDef LEDGER_RUNS_DEF;
// `_ledger_page(store, flow=None, status=None, outcome=None, cursor=None, offset=0, limit=50,
// count=True, fingerprints=False, flows=False)`: one page of the run list.
extern PyMethodDef LEDGER_PAGE_DEF;
extern PyMethodDef LEDGER_ENTRIES_DEF;
extern PyMethodDef LEDGER_VERIFY_DEF;
extern PyMethodDef SIGNING_PUBLIC_KEY_DEF;

} // namespace qm::py
