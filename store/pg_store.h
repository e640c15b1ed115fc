// store/pg_store.h: the ledger store in a PostgreSQL database, through libpq.
#pragma once

#include <memory>
#include <string>

#include "store/ledger_store.h"

namespace qm {

// The PostgreSQL database at `url` as a store: the process's connections to it (made when first
// needed, kept for its later runs), and its tables, made when the database has none; the
// schema's version is read at each open. Every wait on the server is bounded by `bounds` as
// well as by the store's timeouts. libpq is loaded when the first such store is opened; without
// it the open fails saying so.
[[nodiscard]] expected<std::shared_ptr<LedgerStore>, std::string>
open_postgres_store(const std::string &url, const StoreBounds &bounds = {});

} // namespace qm
