// store/sqlite_store.h: the ledger store in a SQLite database file.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/ledger_store.h"

namespace qm {

// How long a writer waits for another connection's lock before its write fails, unless
// QUILLMARSH_LEDGER_BUSY_TIMEOUT gives another number of seconds.
inline constexpr std::chrono::milliseconds LEDGER_BUSY_TIMEOUT{10'000};

// Opens (with `create`, makes when missing) the SQLite ledger store at `path`: WAL journal,
// writers starting with BEGIN IMMEDIATE, a busy timeout (LEDGER_BUSY_TIMEOUT), statements
// prepared once per connection. Each commit is durable against a killed process; with
// QUILLMARSH_LEDGER_SYNC=full it is synced to the disk as well (durable against a power loss).
[[nodiscard]] expected<std::shared_ptr<LedgerStore>, std::string>
open_sqlite_store(const std::string &path, bool create);

} // namespace qm
