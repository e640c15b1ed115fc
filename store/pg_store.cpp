// store/pg_store.cpp: the PostgreSQL ledger store. libpq is loaded on first use, so that the
// engine needs it only where a PostgreSQL store is named.
#include "store/pg_store.h"

#include "store/run_owner.h"
#include "store/store_sql.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <span>

namespace qm {
namespace {

// The part of libpq's interface the store uses, with its C types left opaque.
struct PGconn;
struct PGresult;
using Oid = unsigned int;
constexpr int CONNECTION_OK = 0;
constexpr int PGRES_COMMAND_OK = 1;
constexpr int PGRES_TUPLES_OK = 2;

struct LibPq {
    PGconn *(*connectdb)(const char *);
    int (*status)(const PGconn *);
    char *(*error_message)(const PGconn *);
    void (*finish)(PGconn *);
    PGresult *(*exec)(PGconn *, const char *);
    PGresult *(*exec_params)(PGconn *, const char *, int, const Oid *, const char *const *,
                             const int *, const int *, int);
    PGresult *(*prepare)(PGconn *, const char *, const char *, int, const Oid *);
    PGresult *(*exec_prepared)(PGconn *, const char *, int, const char *const *, const int *,
                               const int *, int);
    int (*result_status)(const PGresult *);
    char *(*result_error_message)(const PGresult *);
    void (*clear)(PGresult *);
    int (*ntuples)(const PGresult *);
    char *(*getvalue)(const PGresult *, int, int);
    int (*getisnull)(const PGresult *, int, int);
    int (*getlength)(const PGresult *, int, int);
};

expected<const LibPq *, std::string> libpq() {
    static const expected<const LibPq *, std::string> loaded =
        []() -> expected<const LibPq *, std::string> {
        void *handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return unexpected(fmt::format("a PostgreSQL store needs libpq (libpq.so.5), which "
                                          "could not be loaded: {}; install it (Debian: "
                                          "libpq5)",
                                          ::dlerror()));
        static LibPq pq;
        std::string missing;
        const auto bind = [&](auto &fn, const char *name) {
            void *symbol = ::dlsym(handle, name);
            if (!symbol)
                missing += (missing.empty() ? "" : ", ") + std::string(name);
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(symbol);
        };
        bind(pq.connectdb, "PQconnectdb");
        bind(pq.status, "PQstatus");
        bind(pq.error_message, "PQerrorMessage");
        bind(pq.finish, "PQfinish");
        bind(pq.exec, "PQexec");
        bind(pq.exec_params, "PQexecParams");
        bind(pq.prepare, "PQprepare");
        bind(pq.exec_prepared, "PQexecPrepared");
        bind(pq.result_status, "PQresultStatus");
        bind(pq.result_error_message, "PQresultErrorMessage");
        bind(pq.clear, "PQclear");
        bind(pq.ntuples, "PQntuples");
        bind(pq.getvalue, "PQgetvalue");
        bind(pq.getisnull, "PQgetisnull");
        bind(pq.getlength, "PQgetlength");
        if (!missing.empty())
            return unexpected(fmt::format("the libpq loaded lacks {}", missing));
        return &pq;
    }();
    return loaded;
}

// The URL without its password (in its user part or as a `password=` parameter), for messages.
std::string redacted(std::string url) {
    for (auto at = url.find("password="); at != std::string::npos;
         at = url.find("password=", at + 1)) {
        const auto from = at + 9;
        const auto end = url.find_first_of("&; ", from);
        url.replace(from, (end == std::string::npos ? url.size() : end) - from, "***");
    }
    const auto scheme = url.find("://");
    const auto at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme == std::string::npos || at == std::string::npos)
        return url;
    const auto colon = url.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon) + ":***" + url.substr(at);
}

cbor::Bytes from_hex(std::string_view hex) {
    // bytea's text output: "\x" then two hex digits a byte.
    if (hex.starts_with("\\x"))
        hex.remove_prefix(2);
    cbor::Bytes out(hex.size() / 2);
    const auto nibble = [](char c) -> std::uint8_t {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

// A parameter of a statement: text, or bytes sent in binary; none for SQL NULL.
struct Param {
    std::optional<std::string> value;
    bool binary = false;
    static Param text(std::string v) { return {std::move(v), false}; }
    static Param bytes(std::span<const std::uint8_t> v) {
        return {std::string(v.begin(), v.end()), true};
    }
    static Param maybe(const std::optional<std::string> &v) { return {v, false}; }
    static Param number(std::int64_t v) { return {std::to_string(v), false}; }
};

// Collects a statement's parameters, as the shared row layout asks (store_sql.h).
struct Binder {
    std::vector<Param> params;
    Param &at(int i) {
        if (params.size() < static_cast<std::size_t>(i))
            params.resize(static_cast<std::size_t>(i));
        return params[static_cast<std::size_t>(i) - 1];
    }
    void text(int i, std::string_view value) { at(i) = Param::text(std::string(value)); }
    void optional_text(int i, const std::optional<std::string> &value) {
        at(i) = Param::maybe(value);
    }
    void integer(int i, std::int64_t value) { at(i) = Param::number(value); }
    void null(int i) { at(i) = Param{}; }
    void bytes(int i, std::span<const std::uint8_t> value) { at(i) = Param::bytes(value); }
};

class PgStore final : public LedgerStore {
public:
    PgStore(const LibPq &pq, std::string url, PGconn *conn)
        : pq_(pq), where_(redacted(url)), conn_(conn) {}
    ~PgStore() override { pq_.finish(conn_); }

    std::string where() const override { return where_; }

    expected<void, std::string> prepare() {
        QM_CHECK(command("BEGIN"));
        auto made = make_schema();
        if (!made) {
            (void)command("ROLLBACK");
            return made;
        }
        QM_CHECK(command("COMMIT"));
        const LedgerStatements &sql = ledger_statements(SqlDialect::Postgres);
        QM_CHECK(statement("insert_run", sql.insert_run, 12));
        QM_CHECK(statement("insert_entry", sql.insert_entry, 8));
        QM_CHECK(statement("insert_condensate", sql.insert_condensate, 4));
        QM_CHECK(statement("end_run", sql.end_run, 7));
        QM_CHECK(statement("renew", sql.renew, 5));
        QM_CHECK(statement("select_runs", sql.select_runs, 0));
        QM_CHECK(statement("select_run", sql.select_run, 1));
        QM_CHECK(statement("select_entries", sql.select_entries, 1));
        QM_CHECK(statement("select_condensates", sql.select_condensates, 1));
        return {};
    }

    expected<void, std::string> begin_run(const StoredRun &run) override {
        Binder b;
        bind_run(b, run, ledger_lease().value_or(LEDGER_LEASE));
        std::lock_guard lock(mutex_);
        return run_command("insert_run", b.params);
    }

    expected<void, std::string> append(const std::string &run, StoredEntry entry) override {
        Binder b;
        bind_entry(b, run, entry);
        std::lock_guard lock(mutex_);
        return run_command("insert_entry", b.params);
    }

    expected<void, std::string> keep_condensate(const std::string &run,
                                                const StoredCondensate &condensate) override {
        Binder b;
        bind_condensate(b, run, condensate);
        std::lock_guard lock(mutex_);
        return run_command("insert_condensate", b.params);
    }

    expected<void, std::string> end_run(const StoredRun &run) override {
        Binder b;
        bind_end(b, run);
        std::lock_guard lock(mutex_);
        return run_command("end_run", b.params);
    }

    // The end record and the row's end in one transaction.
    expected<void, std::string> end_run_with(const StoredRun &run, StoredEntry end) override {
        Binder entry;
        bind_entry(entry, run.run, end);
        Binder row;
        bind_end(row, run);
        std::lock_guard lock(mutex_);
        QM_CHECK(command("BEGIN"));
        auto done = run_command("insert_entry", entry.params);
        if (done)
            done = run_command("end_run", row.params);
        if (done)
            done = command("COMMIT");
        if (!done)
            (void)command("ROLLBACK");
        return done;
    }

    // Each run's lease a statement of its own, committed at once; a few seconds apart.
    expected<void, std::string> renew(std::span<const std::string> runs, const RunOwner &owner,
                                      std::chrono::milliseconds lease) override {
        std::lock_guard lock(mutex_);
        for (const std::string &run : runs) {
            Binder b;
            bind_renew(b, run, owner, lease);
            QM_CHECK(run_command("renew", b.params));
        }
        return {};
    }

    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) override {
        std::lock_guard lock(mutex_);
        std::vector<Param> params;
        if (only)
            params.push_back(Param::text(*only));
        QM_TRY(auto rows, query(only ? "select_run" : "select_runs", params));
        std::vector<StoredRun> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_run_of(Row{this, rows.get(), i}));
        return out;
    }

    expected<std::vector<StoredEntry>, std::string> entries(const std::string &run) override {
        std::lock_guard lock(mutex_);
        QM_TRY(auto rows, query("select_entries", {Param::text(run)}));
        std::vector<StoredEntry> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_entry_of(Row{this, rows.get(), i}));
        return out;
    }

    expected<std::vector<StoredCondensate>, std::string>
    condensates(const std::string &run) override {
        std::lock_guard lock(mutex_);
        QM_TRY(auto rows, query("select_condensates", {Param::text(run)}));
        std::vector<StoredCondensate> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_condensate_of(Row{this, rows.get(), i}));
        return out;
    }

private:
    // Row `row` of a result, read as the shared row layout asks (store_sql.h): every column
    // comes as text, bytes as bytea's hex form.
    struct Row {
        const PgStore *store;
        const PGresult *result;
        int row;
        std::string text(int i) const { return store->value(result, row, i); }
        std::optional<std::string> optional_text(int i) const {
            return store->optional(result, row, i);
        }
        std::int64_t integer(int i) const { return std::stoll(text(i)); }
        std::optional<std::int64_t> optional_integer(int i) const {
            auto v = optional_text(i);
            return v ? std::optional<std::int64_t>(std::stoll(*v)) : std::nullopt;
        }
        cbor::Bytes bytes(int i) const { return from_hex(text(i)); }
    };

    struct Clear {
        const LibPq *pq;
        void operator()(PGresult *r) const { pq->clear(r); }
    };
    using Result = std::unique_ptr<PGresult, Clear>;

    std::string value(const PGresult *r, int row, int column) const {
        return std::string(pq_.getvalue(r, row, column),
                           static_cast<std::size_t>(pq_.getlength(r, row, column)));
    }
    std::optional<std::string> optional(const PGresult *r, int row, int column) const {
        if (pq_.getisnull(r, row, column))
            return std::nullopt;
        return value(r, row, column);
    }

    std::string failure(const PGresult *r) const {
        std::string text = r ? pq_.result_error_message(r) : pq_.error_message(conn_);
        if (text.empty())
            text = pq_.error_message(conn_);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    expected<void, std::string> command(const char *sql) {
        Result r(pq_.exec(conn_, sql), Clear{&pq_});
        const int status = r ? pq_.result_status(r.get()) : -1;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            return unexpected(failure(r.get()));
        return {};
    }

    expected<void, std::string> statement(const char *name, const std::string &sql, int n) {
        Result r(pq_.prepare(conn_, name, sql.c_str(), n, nullptr), Clear{&pq_});
        if (!r || pq_.result_status(r.get()) != PGRES_COMMAND_OK)
            return unexpected(failure(r.get()));
        return {};
    }

    expected<Result, std::string> execute(const char *name, const std::vector<Param> &params,
                                          int want) {
        std::vector<const char *> values;
        std::vector<int> lengths, formats;
        for (const Param &p : params) {
            values.push_back(p.value ? p.value->data() : nullptr);
            lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
            formats.push_back(p.binary ? 1 : 0);
        }
        Result r(pq_.exec_prepared(conn_, name, static_cast<int>(params.size()), values.data(),
                                   lengths.data(), formats.data(), 0),
                 Clear{&pq_});
        if (!r || pq_.result_status(r.get()) != want)
            return unexpected(failure(r.get()));
        return r;
    }

    expected<void, std::string> run_command(const char *name, const std::vector<Param> &params) {
        QM_TRY(auto r, execute(name, params, PGRES_COMMAND_OK));
        (void)r;
        return {};
    }

    expected<Result, std::string> query(const char *name, const std::vector<Param> &params) {
        return execute(name, params, PGRES_TUPLES_OK);
    }

    expected<void, std::string> make_schema() {
        // One maker at a time: the others wait here, then find the tables made.
        QM_CHECK(command("SELECT pg_advisory_xact_lock(7140226215836361011)"));
        Result present(pq_.exec(conn_, "SELECT to_regclass('quillmarsh_schema') IS NOT NULL"),
                       Clear{&pq_});
        if (!present || pq_.result_status(present.get()) != PGRES_TUPLES_OK)
            return unexpected(failure(present.get()));
        if (value(present.get(), 0, 0) != "t") {
            QM_CHECK(command(ledger_schema_sql(SqlDialect::Postgres).c_str()));
            const std::string insert = fmt::format(
                "INSERT INTO quillmarsh_schema (version) VALUES ({})", LEDGER_SCHEMA_VERSION);
            QM_CHECK(command(insert.c_str()));
        }
        Result version(pq_.exec(conn_, "SELECT version FROM quillmarsh_schema"), Clear{&pq_});
        if (!version || pq_.result_status(version.get()) != PGRES_TUPLES_OK)
            return unexpected(failure(version.get()));
        if (pq_.ntuples(version.get()) != 1)
            return unexpected(
                schema_rows_refusal(where_, static_cast<std::size_t>(pq_.ntuples(version.get()))));
        const std::string found = value(version.get(), 0, 0);
        if (found != std::to_string(LEDGER_SCHEMA_VERSION))
            return unexpected(schema_version_refusal(where_, found));
        return {};
    }

    const LibPq &pq_;
    std::string where_;
    PGconn *conn_;
    std::mutex mutex_;
};

} // namespace

expected<std::shared_ptr<LedgerStore>, std::string> open_postgres_store(const std::string &url) {
    QM_TRY(const LibPq *pq, libpq());
    PGconn *conn = pq->connectdb(url.c_str());
    if (!conn)
        return unexpected(
            std::string("could not reach the PostgreSQL ledger store: out of memory"));
    if (pq->status(conn) != CONNECTION_OK) {
        std::string message = pq->error_message(conn);
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        pq->finish(conn);
        return unexpected(fmt::format("could not reach the PostgreSQL ledger store {}: {}",
                                      redacted(url), message));
    }
    auto store = std::make_shared<PgStore>(*pq, url, conn);
    if (auto ready = store->prepare(); !ready)
        return unexpected(ready.error().starts_with("the ledger store")
                              ? ready.error()
                              : fmt::format("could not open the PostgreSQL ledger store {}: {}",
                                            redacted(url), ready.error()));
    return std::shared_ptr<LedgerStore>(std::move(store));
}

} // namespace qm
