// store/store_sql.cpp: the ledger stores' schema and statements, written once for both SQL
// dialects.
#include "store/store_sql.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace qm {
namespace {

// The schema with the dialect's names for its types: {int}, {blob}, and {keyed} after a table
// whose rows are found by their primary key only.
constexpr const char *SCHEMA = R"sql(
CREATE TABLE quillmarsh_schema (version {int} NOT NULL);
CREATE TABLE runs (
    run TEXT PRIMARY KEY,
    flow TEXT NOT NULL,
    flow_digest TEXT NOT NULL,
    input TEXT,
    nodes TEXT NOT NULL,
    signer TEXT NOT NULL,
    key_id TEXT NOT NULL,
    started_ms {int} NOT NULL,
    ended_ms {int},
    outcome TEXT,
    failure_class TEXT,
    failure TEXT,
    spent TEXT,
    output TEXT,
    owner_host TEXT NOT NULL,
    owner_pid {int} NOT NULL,
    owner_start TEXT NOT NULL,
    lease_ms {int} NOT NULL
);
CREATE TABLE entries (
    run TEXT NOT NULL,
    pos {int} NOT NULL,
    kind TEXT NOT NULL,
    seq {int},
    node {int} NOT NULL,
    detail TEXT NOT NULL,
    bytes {blob} NOT NULL,
    digest {blob} NOT NULL,
    PRIMARY KEY (run, pos)
){keyed};
CREATE TABLE condensates (
    run TEXT NOT NULL,
    digest {blob} NOT NULL,
    record {blob} NOT NULL,
    text TEXT NOT NULL,
    PRIMARY KEY (run, digest)
){keyed};
)sql";

// Gates' requests waiting for a person, and their decisions; made in stores that predate it
// when they first keep one.
constexpr const char *APPROVALS = R"sql(
CREATE TABLE IF NOT EXISTS approvals (
    run TEXT NOT NULL,
    request TEXT NOT NULL,
    node {int} NOT NULL,
    policy TEXT NOT NULL,
    version TEXT NOT NULL,
    detail TEXT NOT NULL,
    approvers TEXT NOT NULL,
    timeout_ms {int},
    requested_ms {int} NOT NULL,
    identity TEXT,
    approved {int},
    reason TEXT,
    signature TEXT,
    decided_ms {int},
    PRIMARY KEY (run, request)
){keyed}
)sql";

// Fills the {int}, {blob} and {keyed} slots of a schema text with the dialect's names.
// fmt::runtime is needed because the text is not a compile-time format string, so any other brace
// in it would throw at run time. For example, "bytes {blob} NOT NULL" becomes "bytes BYTEA NOT
// NULL" for PostgreSQL and "bytes BLOB NOT NULL" for SQLite, and {keyed} is empty for PostgreSQL.
std::string with_types(SqlDialect dialect, const char *sql) {
    const bool pg = dialect == SqlDialect::Postgres;
    return fmt::format(fmt::runtime(sql), fmt::arg("int", pg ? "BIGINT" : "INTEGER"),
                       fmt::arg("blob", pg ? "BYTEA" : "BLOB"),
                       fmt::arg("keyed", pg ? "" : " WITHOUT ROWID"));
}

// The store's clock: milliseconds since the Unix epoch, as an integer.
std::string store_clock(SqlDialect dialect) {
    // The clock is an SQL expression put into statements, so leases and decision times come from
    // the database server's time, not from the writing process. PostgreSQL's clock_timestamp keeps
    // moving inside a transaction. On SQLite the julianday day count is moved to the Unix epoch,
    // scaled to milliseconds and rounded to an integer.
    return dialect == SqlDialect::Postgres
               ? "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)"
               : "CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER)";
}

// The select ends with the store clock as an extra 19th column (index 18), which stored_run_of
// reads as clock_ms. A reader can then judge lease_ms against the store's time taken in the same
// query.
std::string run_columns(SqlDialect dialect) {
    return fmt::format("SELECT run, flow, flow_digest, input, nodes, signer, key_id, started_ms, "
                       "ended_ms, outcome, failure_class, failure, spent, output, owner_host, "
                       "owner_pid, owner_start, lease_ms, {} FROM runs",
                       store_clock(dialect));
}

// Parameter n in the dialect's spelling.
std::string parameter(SqlDialect dialect, std::size_t n) {
    // Numbered parameters let a statement use a parameter in any place, as end_run does with its
    // first. For example, n = 3 gives "?3" on SQLite and "$3" on PostgreSQL.
    return fmt::format("{}{}", dialect == SqlDialect::Postgres ? '$' : '?', n);
}

// "INTO entries (...) VALUES" and `rows` rows of parameters, row k's from 8k + 1 to 8k + 8.
std::string entry_rows(SqlDialect dialect, std::size_t rows) {
    // Parameter numbers run on across rows, so one binder can fill row k at offset 8k. For
    // example, with rows = 2 on SQLite the text ends "VALUES (?1, ..., ?8), (?9, ..., ?16)".
    std::string out = "INTO entries (run, pos, kind, seq, node, detail, bytes, digest) VALUES ";
    for (std::size_t k = 0; k < rows; ++k) {
        out += k ? ", (" : "(";
        for (std::size_t i = 1; i <= ENTRY_PARAMETERS; ++i) {
            out += parameter(dialect, k * ENTRY_PARAMETERS + i);
            out += i < ENTRY_PARAMETERS ? ", " : ")";
        }
    }
    return out;
}

// Builds every ledger statement for one dialect; ledger_statements calls this once per dialect and
// keeps the result.
LedgerStatements statements(SqlDialect dialect) {
    const bool pg = dialect == SqlDialect::Postgres;
    const auto p = [&](int n) { return parameter(dialect, static_cast<std::size_t>(n)); };
    const std::string entry_values = entry_rows(dialect, 1);
    const std::string condensate_values =
        fmt::format("INTO condensates (run, digest, record, text) VALUES ({}, {}, {}, {})", p(1),
                    p(2), p(3), p(4));
    LedgerStatements s;
    const std::string clock = store_clock(dialect);
    // The lease is stored as the store's clock plus parameter 12 (the lease length), so its expiry
    // is on the store's time. started_ms, by contrast, is bound from the caller as parameter 8.
    s.insert_run = fmt::format(
        "INSERT INTO runs (run, flow, flow_digest, input, nodes, signer, key_id, started_ms, "
        "owner_host, owner_pid, owner_start, lease_ms) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, "
        "{}, {}, {}, {} + {})",
        p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8), p(9), p(10), p(11), clock, p(12));
    s.insert_entry = "INSERT " + entry_values;
    // The two dialects' ways of skipping a row whose key (run, pos) is already taken.
    // insert_entry, without this clause, fails on such a duplicate instead.
    s.fold_entry = pg ? "INSERT " + entry_values + " ON CONFLICT DO NOTHING"
                      : "INSERT OR IGNORE " + entry_values;
    s.insert_condensate = pg ? "INSERT " + condensate_values + " ON CONFLICT DO NOTHING"
                             : "INSERT OR IGNORE " + condensate_values;
    // Parameter 1 (the run) is bound first by bind_end but used last, in the WHERE clause. The
    // lease column is overwritten with the store's clock at the end.
    s.end_run = fmt::format("UPDATE runs SET ended_ms = {}, outcome = {}, failure_class = {}, "
                            "failure = {}, spent = {}, output = {}, lease_ms = {} WHERE run = {}",
                            p(2), p(3), p(4), p(5), p(6), p(7), clock, p(1));
    // A lease given up (0, a parked run) is not taken again by a renewal.
    s.renew = fmt::format("UPDATE runs SET lease_ms = {} + {} WHERE run = {} AND ended_ms IS NULL "
                          "AND lease_ms <> 0 AND owner_host = {} AND owner_pid = {} AND "
                          "owner_start = {}",
                          clock, p(2), p(1), p(3), p(4), p(5));
    // Ordering by run after started_ms keeps runs that started in the same millisecond in a fixed
    // order.
    s.select_runs = fmt::format("{} ORDER BY started_ms, run", run_columns(dialect));
    s.select_run = fmt::format("{} WHERE run = {}", run_columns(dialect), p(1));
    s.select_entries = fmt::format("SELECT pos, kind, seq, node, detail, bytes, digest FROM "
                                   "entries WHERE run = {} ORDER BY pos",
                                   p(1));
    s.select_condensates = fmt::format(
        "SELECT digest, record, text FROM condensates WHERE run = {} ORDER BY digest", p(1));
    // The same text is also part of ledger_schema_sql. IF NOT EXISTS lets it run against a store
    // made before the table existed.
    s.approvals_table = with_types(dialect, APPROVALS);
    const std::string request_values = fmt::format(
        "INTO approvals (run, request, node, policy, version, detail, approvers, timeout_ms, "
        "requested_ms) VALUES ({}, {}, {}, {}, {}, {}, {}, {}, {})",
        p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8), clock);
    // A request parked again under the same (run, request) leaves the first one as it was written,
    // so repeating a park changes nothing.
    s.park_request = pg ? "INSERT " + request_values + " ON CONFLICT DO NOTHING"
                        : "INSERT OR IGNORE " + request_values;
    s.select_requests = fmt::format(
        "SELECT run, request, node, policy, version, detail, approvers, timeout_ms, "
        "requested_ms, identity, approved, reason, signature, decided_ms, {} FROM approvals "
        "WHERE run = {} ORDER BY requested_ms, request",
        clock, p(1));
    // Only an undecided request is updated, and RETURNING yields a row only when the update
    // happened. The caller can thus tell a first decision from a later one.
    s.decide_request = fmt::format(
        "UPDATE approvals SET identity = {}, approved = {}, reason = {}, signature = {}, "
        "decided_ms = {} WHERE run = {} AND request = {} AND decided_ms IS NULL RETURNING run",
        p(3), p(4), p(5), p(6), clock, p(1), p(2));
    // PARKED_CLASS is written into the SQL as a quoted literal, not bound. Setting lease_ms to 0
    // marks the run parked, which renew then skips. Only the owner named by (host, pid, start) can
    // park a run, and only while it is open.
    s.park_run = fmt::format(
        "UPDATE runs SET failure_class = '{}', failure = {}, lease_ms = 0 WHERE run = {} AND "
        "ended_ms IS NULL AND owner_host = {} AND owner_pid = {} AND owner_start = {} "
        "RETURNING run",
        PARKED_CLASS, p(2), p(1), p(3), p(4), p(5));
    return s;
}

// The run list's indexes: name and what it indexes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RUN_INDEXES{{
    {"runs_by_start", "runs (started_ms, run)"},
    {"runs_by_flow", "runs (flow, started_ms, run)"},
    {"runs_by_outcome", "runs (outcome, started_ms, run)"},
    {"runs_open", "runs (started_ms, run) WHERE ended_ms IS NULL"},
}};

} // namespace

// Each index becomes one semicolon-ended CREATE INDEX IF NOT EXISTS line, so the batch can run
// against any store. runs_open is a partial index that holds only runs with no end.
std::string ledger_index_sql(SqlDialect dialect) {
    (void)dialect; // both spell it alike
    std::string out;
    for (const auto &[name, what] : RUN_INDEXES)
        out += fmt::format("CREATE INDEX IF NOT EXISTS {} ON {};\n", name, what);
    return out;
}

// The names are gathered once, on the first call. The views point into RUN_INDEXES, which lasts
// for the whole program.
std::span<const std::string_view> ledger_index_names() {
    static const std::array<std::string_view, RUN_INDEXES.size()> names = [] {
        std::array<std::string_view, RUN_INDEXES.size()> out;
        for (std::size_t i = 0; i < RUN_INDEXES.size(); ++i)
            out[i] = RUN_INDEXES[i].first;
        return out;
    }();
    return names;
}

// `next` numbers the parameters in the order the clauses are added, which must match
// bind_run_select. For example, with flow and limit set on SQLite the query is "... WHERE flow =
// ?1 ORDER BY started_ms DESC, run DESC LIMIT ?2 OFFSET ?3". `ended` adds no parameter.
std::string run_select_sql(SqlDialect dialect, const RunSelect &select, bool count) {
    std::size_t n = 0;
    const auto next = [&] { return parameter(dialect, ++n); };
    std::vector<std::string> where;
    if (select.flow)
        where.push_back("flow = " + next());
    if (select.outcome)
        where.push_back("outcome = " + next());
    if (select.ended)
        where.emplace_back(*select.ended ? "ended_ms IS NOT NULL" : "ended_ms IS NULL");
    // The row comparison keeps only runs strictly before the cursor's (started_ms, run) in the
    // newest-first order, so a page begins just past the previous page's last row.
    if (!count && select.after) {
        const std::string started = next();
        where.push_back(fmt::format("(started_ms, run) < ({}, {})", started, next()));
    }
    std::string sql = count ? "SELECT count(*) FROM runs" : run_columns(dialect);
    for (std::size_t i = 0; i < where.size(); ++i)
        sql += (i ? " AND " : " WHERE ") + where[i];
    if (count)
        return sql;
    sql += " ORDER BY started_ms DESC, run DESC";
    // LIMIT and OFFSET come as a pair. When only an offset is set, bind_run_select binds INT64_MAX
    // as the limit.
    if (select.limit || select.offset) {
        const std::string limit = next();
        sql += fmt::format(" LIMIT {} OFFSET {}", limit, next());
    }
    return sql;
}

// The SCHEMA statements each end with a semicolon but APPROVALS does not, so one is added after
// it.
std::string ledger_schema_sql(SqlDialect dialect) {
    return with_types(dialect, SCHEMA) + with_types(dialect, APPROVALS) + ";\n";
}

std::string insert_entry_rows(SqlDialect dialect, std::size_t rows) {
    return "INSERT " + entry_rows(dialect, rows);
}

// Each dialect's statements are built once, on first use, and the returned reference stays valid
// for the rest of the program.
const LedgerStatements &ledger_statements(SqlDialect dialect) {
    static const LedgerStatements sqlite = statements(SqlDialect::Sqlite);
    static const LedgerStatements postgres = statements(SqlDialect::Postgres);
    return dialect == SqlDialect::Postgres ? postgres : sqlite;
}

std::string resume_schema_sql(SqlDialect dialect) {
    return fmt::format("CREATE TABLE IF NOT EXISTS run_flows (run TEXT PRIMARY KEY, flow {} NOT "
                       "NULL, manifests TEXT NOT NULL)",
                       dialect == SqlDialect::Postgres ? "BYTEA" : "BLOB");
}

// take_over works as a compare-and-swap. It changes the owner only if host, pid, start and
// lease_ms still equal what the caller read, so of two processes taking over the same open run
// only the first changes a row. The new lease is the store's clock plus parameter 5.
const ResumeStatements &resume_statements(SqlDialect dialect) {
    static const auto make = [](SqlDialect d) {
        const auto p = [&](int n) { return parameter(d, static_cast<std::size_t>(n)); };
        ResumeStatements s;
        s.insert_flow = fmt::format(
            "INSERT INTO run_flows (run, flow, manifests) VALUES ({}, {}, {})", p(1), p(2), p(3));
        s.select_flow = fmt::format("SELECT flow, manifests FROM run_flows WHERE run = {}", p(1));
        s.take_over = fmt::format(
            "UPDATE runs SET owner_host = {}, owner_pid = {}, owner_start = {}, lease_ms = {} + {} "
            "WHERE run = {} AND ended_ms IS NULL AND owner_host = {} AND owner_pid = {} AND "
            "owner_start = {} AND lease_ms = {}",
            p(2), p(3), p(4), store_clock(d), p(5), p(1), p(6), p(7), p(8), p(9));
        return s;
    };
    static const ResumeStatements sqlite = make(SqlDialect::Sqlite);
    static const ResumeStatements postgres = make(SqlDialect::Postgres);
    return dialect == SqlDialect::Postgres ? postgres : sqlite;
}

// `found` is shown as it was read, so the refusal names whatever the version row holds.
std::string schema_version_refusal(std::string_view where, std::string_view found) {
    return fmt::format("the ledger store {} has schema version {}, and this engine reads version "
                       "{} only; open it with the engine version that wrote it (the store is "
                       "left as it is)",
                       where, found, LEDGER_SCHEMA_VERSION);
}

// For example, rows = 0 gives "holds 0 schema versions, not one".
std::string schema_rows_refusal(std::string_view where, std::size_t rows) {
    return fmt::format("the ledger store {} holds {} schema versions, not one", where, rows);
}

} // namespace qm
