// store/pg_store.h: the ledger store in a PostgreSQL database, through libpq.
#pragma once

#include <memory>
#include <string>

#include "store/ledger_store.h"

namespace qm {

// Connects to the PostgreSQL database at `url` and makes the store's tables when the database
// has none. libpq is loaded when the first such store is opened; without it the open fails
// saying so.
[[nodiscard]] expected<std::shared_ptr<LedgerStore>, std::string>
open_postgres_store(const std::string &url);

} // namespace qm
