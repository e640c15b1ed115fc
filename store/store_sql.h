// store/store_sql.h: what the SQLite and PostgreSQL ledger stores share: the schema, the
// statements, the order of a row's columns and parameters, and the refusals of a schema.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/ledger_store.h"
#include "store/run_list.h"

namespace qm {

enum class SqlDialect : std::uint8_t { Sqlite, Postgres };

// The tables of a ledger store, made in one transaction with the schema version row.
std::string ledger_schema_sql(SqlDialect dialect);

// The statements of a ledger store; parameters written ?N for SQLite, $N for PostgreSQL. The
// parameters and columns come in the order `bind_*` and `*_of` below use.
struct LedgerStatements {
    std::string insert_run;         // 12 parameters
    std::string insert_entry;       // 8
    std::string fold_entry;         // 8: the same, leaving an entry already there alone
    std::string insert_condensate;  // 4: leaving one already there alone
    std::string end_run;            // 7
    std::string renew;              // 5: one run's lease (bind_renew)
    std::string select_runs;        // all runs, by start
    std::string select_run;         // 1: one run
    std::string select_entries;     // 1: a run's entries by pos
    std::string select_condensates; // 1: a run's condensates by digest
    std::string approvals_table;    // the table of parked requests, made when missing
    std::string park_request;       // 8 (bind_parked), leaving one already there alone
    std::string select_requests;    // 1: a run's requests, by when they were made
    std::string decide_request;     // 6 (bind_decision): only while undecided
    std::string park_run;           // 5 (bind_park_run)
};
const LedgerStatements &ledger_statements(SqlDialect dialect);

// The table of what a run needs to go on elsewhere (`run_flows`), made when missing by every
// store opened to write: a store made before it gains it in place, and readers that predate it
// ignore it.
std::string resume_schema_sql(SqlDialect dialect);
// Its statements: keep a run's flow (3 parameters: run, flow, manifests), read it (1: run), and
// hand a run to a new owner (bind_take_over).
struct ResumeStatements {
    std::string insert_flow;
    std::string select_flow;
    std::string take_over;
};
const ResumeStatements &resume_statements(SqlDialect dialect);
template <class Binder>
void bind_take_over(Binder &b, const StoredRun &seen, const RunOwner &to,
                    std::chrono::milliseconds lease) {
    b.text(1, seen.run);
    b.text(2, to.host);
    b.integer(3, to.pid);
    b.text(4, to.start);
    b.integer(5, lease.count());
    b.text(6, seen.owner.host);
    b.integer(7, seen.owner.pid);
    b.text(8, seen.owner.start);
    b.integer(9, seen.lease_ms);
}

// The indexes the run list is read by (newest first; by flow; by outcome; the runs whose end is
// not written), each made only where missing: a store made before them gains them when an engine
// opens it to write.
std::string ledger_index_sql(SqlDialect dialect);
// The names of those indexes.
std::span<const std::string_view> ledger_index_names();

// The query of the runs `select` selects, newest first (with `count`: how many, its limit, offset
// and cursor aside), in the columns of `select_runs`; its parameters come in bind_run_select's
// order, only those `select` uses.
std::string run_select_sql(SqlDialect dialect, const RunSelect &select, bool count);
// The names of the flows of the store's runs, each once, in order: found one after another in the
// flow index (a step per flow, not a row per run).
inline constexpr std::string_view SELECT_FLOWS =
    "WITH RECURSIVE named(flow) AS (SELECT min(flow) FROM runs UNION ALL SELECT (SELECT "
    "min(flow) FROM runs WHERE flow > named.flow) FROM named WHERE named.flow IS NOT NULL) "
    "SELECT flow FROM named WHERE flow IS NOT NULL";
// Those parameters, through a binder as below; `count` as given to run_select_sql.
template <class Binder> void bind_run_select(Binder &b, const RunSelect &select, bool count) {
    int n = 0;
    if (select.flow)
        b.text(++n, *select.flow);
    if (select.outcome)
        b.text(++n, *select.outcome);
    if (count)
        return;
    if (select.after) {
        b.integer(++n, select.after->started_ms);
        b.text(++n, select.after->run);
    }
    if (select.limit || select.offset) {
        b.integer(++n, select.limit ? static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(*select.limit, INT64_MAX))
                                    : INT64_MAX);
        b.integer(++n,
                  static_cast<std::int64_t>(std::min<std::uint64_t>(select.offset, INT64_MAX)));
    }
}

// The parameters of an entry's row (bind_entry).
inline constexpr std::size_t ENTRY_PARAMETERS = 8;
// `insert_entry` for `rows` entries at once: row k's parameters are ENTRY_PARAMETERS * k + 1 to
// ENTRY_PARAMETERS * (k + 1), in bind_entry's order.
std::string insert_entry_rows(SqlDialect dialect, std::size_t rows);

// The refusal of a store whose schema version is `found`, not LEDGER_SCHEMA_VERSION.
std::string schema_version_refusal(std::string_view where, std::string_view found);
// The refusal of a store whose version table holds `rows` rows, not one.
std::string schema_rows_refusal(std::string_view where, std::size_t rows);

// Parameters of the statements above, through a binder with `text(i, value)` and `bytes(i,
// value)` (views that outlive the statement's step), `optional_text(i, value)`, `integer(i,
// value)` and `null(i)` (from 1). An entry or a condensate is a StoredEntry or StoredCondensate,
// or anything with their fields (a frame of a run's log read in place).
template <class Binder>
void bind_run(Binder &b, const StoredRun &run, std::chrono::milliseconds lease) {
    b.text(1, run.run);
    b.text(2, run.flow);
    b.text(3, run.flow_digest);
    b.optional_text(4, run.input);
    b.text(5, run.nodes);
    b.text(6, run.signer);
    b.text(7, run.key_id);
    b.integer(8, run.started_ms);
    b.text(9, run.owner.host);
    b.integer(10, run.owner.pid);
    b.text(11, run.owner.start);
    b.integer(12, lease.count()); // the lease, from the store's clock
}
template <class Binder>
void bind_renew(Binder &b, const std::string &run, const RunOwner &owner,
                std::chrono::milliseconds lease) {
    b.text(1, run);
    b.integer(2, lease.count());
    b.text(3, owner.host);
    b.integer(4, owner.pid);
    b.text(5, owner.start);
}
template <class Binder, class Entry>
void bind_entry(Binder &b, const std::string &run, const Entry &entry) {
    b.text(1, run);
    b.integer(2, static_cast<std::int64_t>(entry.pos));
    b.text(3, entry_kind_text(entry.kind));
    if (entry.seq)
        b.integer(4, static_cast<std::int64_t>(*entry.seq));
    else
        b.null(4);
    b.integer(5, entry.node);
    b.text(6, entry.detail);
    b.bytes(7, entry.bytes);
    b.bytes(8, entry.digest);
}
template <class Binder, class Condensate>
void bind_condensate(Binder &b, const std::string &run, const Condensate &condensate) {
    b.text(1, run);
    b.bytes(2, condensate.digest);
    b.bytes(3, condensate.record);
    b.text(4, condensate.text);
}
template <class Binder> void bind_end(Binder &b, const StoredRun &run) {
    b.text(1, run.run);
    b.integer(2, run.ended_ms.value_or(0));
    b.optional_text(3, run.outcome);
    b.optional_text(4, run.failure_class);
    b.optional_text(5, run.failure);
    b.optional_text(6, run.spent);
    b.optional_text(7, run.output);
}

template <class Binder> void bind_parked(Binder &b, const ParkedApproval &request) {
    b.text(1, request.run);
    b.text(2, request.request);
    b.integer(3, request.node);
    b.text(4, request.policy);
    b.text(5, request.version);
    b.text(6, request.detail);
    b.text(7, request.approvers);
    if (request.timeout_ms)
        b.integer(8, *request.timeout_ms);
    else
        b.null(8);
}
template <class Binder> void bind_decision(Binder &b, const ParkedApproval &decided) {
    b.text(1, decided.run);
    b.text(2, decided.request);
    b.optional_text(3, decided.identity);
    b.integer(4, decided.approved.value_or(false) ? 1 : 0);
    b.optional_text(5, decided.reason);
    b.optional_text(6, decided.signature);
}
template <class Binder>
void bind_park_run(Binder &b, const std::string &run, const RunOwner &owner,
                   const std::string &why) {
    b.text(1, run);
    b.text(2, why);
    b.text(3, owner.host);
    b.integer(4, owner.pid);
    b.text(5, owner.start);
}

// Rows of the selects above, through a row with `text(i)`, `optional_text(i)`, `integer(i)`,
// `optional_integer(i)` and `bytes(i)` (from 0).
template <class Row> StoredRun stored_run_of(const Row &row) {
    StoredRun run;
    run.run = row.text(0);
    run.flow = row.text(1);
    run.flow_digest = row.text(2);
    run.input = row.optional_text(3);
    run.nodes = row.text(4);
    run.signer = row.text(5);
    run.key_id = row.text(6);
    run.started_ms = row.integer(7);
    run.ended_ms = row.optional_integer(8);
    run.outcome = row.optional_text(9);
    run.failure_class = row.optional_text(10);
    run.failure = row.optional_text(11);
    run.spent = row.optional_text(12);
    run.output = row.optional_text(13);
    run.owner.host = row.text(14);
    run.owner.pid = row.integer(15);
    run.owner.start = row.text(16);
    run.lease_ms = row.integer(17);
    run.clock_ms = row.integer(18);
    return run;
}
template <class Row> StoredEntry stored_entry_of(const Row &row) {
    StoredEntry entry;
    entry.pos = static_cast<std::uint64_t>(row.integer(0));
    // An unknown kind reads as a note: the verifier then finds what is wrong with it.
    entry.kind = entry_kind_of(row.text(1)).value_or(EntryKind::Note);
    if (auto seq = row.optional_integer(2))
        entry.seq = static_cast<std::uint64_t>(*seq);
    entry.node = static_cast<std::uint32_t>(row.integer(3));
    entry.detail = row.text(4);
    entry.bytes = row.bytes(5);
    entry.digest = row.bytes(6);
    return entry;
}
template <class Row> ParkedApproval parked_approval_of(const Row &row) {
    ParkedApproval request;
    request.run = row.text(0);
    request.request = row.text(1);
    request.node = static_cast<std::uint32_t>(row.integer(2));
    request.policy = row.text(3);
    request.version = row.text(4);
    request.detail = row.text(5);
    request.approvers = row.text(6);
    request.timeout_ms = row.optional_integer(7);
    request.requested_ms = row.integer(8);
    request.identity = row.optional_text(9);
    if (auto approved = row.optional_integer(10))
        request.approved = *approved != 0;
    request.reason = row.optional_text(11);
    request.signature = row.optional_text(12);
    request.decided_ms = row.optional_integer(13);
    request.clock_ms = row.integer(14);
    return request;
}
template <class Row> StoredCondensate stored_condensate_of(const Row &row) {
    return {row.bytes(0), row.bytes(1), row.text(2)};
}

} // namespace qm
