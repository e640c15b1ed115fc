// runtime/pg_store.cpp: the PostgreSQL ledger store. libpq is loaded on first use, so that the
// engine needs it only where a PostgreSQL store is named.
#include "runtime/pg_store.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <array>
#include <mutex>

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

constexpr const char *SCHEMA = R"sql(
CREATE TABLE quillmarsh_schema (version BIGINT NOT NULL);
CREATE TABLE runs (
    run TEXT PRIMARY KEY,
    flow TEXT NOT NULL,
    flow_digest TEXT NOT NULL,
    input TEXT,
    nodes TEXT NOT NULL,
    signer TEXT NOT NULL,
    key_id TEXT NOT NULL,
    started_ms BIGINT NOT NULL,
    ended_ms BIGINT,
    outcome TEXT,
    failure_class TEXT,
    failure TEXT,
    spent TEXT,
    output TEXT
);
CREATE TABLE entries (
    run TEXT NOT NULL,
    pos BIGINT NOT NULL,
    kind TEXT NOT NULL,
    seq BIGINT,
    node BIGINT NOT NULL,
    detail TEXT NOT NULL,
    bytes BYTEA NOT NULL,
    digest BYTEA NOT NULL,
    PRIMARY KEY (run, pos)
);
CREATE TABLE condensates (
    run TEXT NOT NULL,
    digest BYTEA NOT NULL,
    record BYTEA NOT NULL,
    text TEXT NOT NULL,
    PRIMARY KEY (run, digest)
);
)sql";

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
    static Param bytes(const cbor::Bytes &v) { return {std::string(v.begin(), v.end()), true}; }
    static Param maybe(const std::optional<std::string> &v) { return {v, false}; }
    static Param number(std::int64_t v) { return {std::to_string(v), false}; }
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
        QM_CHECK(
            statement("insert_run",
                      "INSERT INTO runs (run, flow, flow_digest, input, nodes, signer, key_id, "
                      "started_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                      8));
        QM_CHECK(statement("insert_entry",
                           "INSERT INTO entries (run, pos, kind, seq, node, detail, bytes, digest) "
                           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                           8));
        QM_CHECK(
            statement("insert_condensate",
                      "INSERT INTO condensates (run, digest, record, text) VALUES ($1, $2, $3, "
                      "$4) ON CONFLICT DO NOTHING",
                      4));
        QM_CHECK(statement("end_run",
                           "UPDATE runs SET ended_ms = $2, outcome = $3, failure_class = $4, "
                           "failure = $5, spent = $6, output = $7 WHERE run = $1",
                           7));
        constexpr const char *COLUMNS =
            "SELECT run, flow, flow_digest, input, nodes, signer, key_id, started_ms, ended_ms, "
            "outcome, failure_class, failure, spent, output FROM runs";
        QM_CHECK(statement("select_runs", fmt::format("{} ORDER BY started_ms, run", COLUMNS), 0));
        QM_CHECK(statement("select_run", fmt::format("{} WHERE run = $1", COLUMNS), 1));
        QM_CHECK(statement("select_entries",
                           "SELECT pos, kind, seq, node, detail, bytes, digest FROM entries WHERE "
                           "run = $1 ORDER BY pos",
                           1));
        QM_CHECK(statement("select_condensates",
                           "SELECT digest, record, text FROM condensates WHERE run = $1 ORDER BY "
                           "digest",
                           1));
        return {};
    }

    expected<void, std::string> begin_run(const StoredRun &run) override {
        std::lock_guard lock(mutex_);
        return run_command("insert_run", {Param::text(run.run), Param::text(run.flow),
                                          Param::text(run.flow_digest), Param::maybe(run.input),
                                          Param::text(run.nodes), Param::text(run.signer),
                                          Param::text(run.key_id), Param::number(run.started_ms)});
    }

    expected<void, std::string> append(const std::string &run, StoredEntry entry) override {
        std::lock_guard lock(mutex_);
        return run_command(
            "insert_entry",
            {Param::text(run), Param::number(static_cast<std::int64_t>(entry.pos)),
             Param::text(std::string(entry_kind_text(entry.kind))),
             entry.seq ? Param::number(static_cast<std::int64_t>(*entry.seq)) : Param{},
             Param::number(entry.node), Param::text(entry.detail), Param::bytes(entry.bytes),
             Param::bytes(entry.digest)});
    }

    expected<void, std::string> keep_condensate(const std::string &run,
                                                const StoredCondensate &condensate) override {
        std::lock_guard lock(mutex_);
        return run_command("insert_condensate",
                           {Param::text(run), Param::bytes(condensate.digest),
                            Param::bytes(condensate.record), Param::text(condensate.text)});
    }

    expected<void, std::string> end_run(const StoredRun &run) override {
        std::lock_guard lock(mutex_);
        return run_command("end_run",
                           {Param::text(run.run), Param::number(run.ended_ms.value_or(0)),
                            Param::maybe(run.outcome), Param::maybe(run.failure_class),
                            Param::maybe(run.failure), Param::maybe(run.spent),
                            Param::maybe(run.output)});
    }

    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) override {
        std::lock_guard lock(mutex_);
        std::vector<Param> params;
        if (only)
            params.push_back(Param::text(*only));
        QM_TRY(auto rows, query(only ? "select_run" : "select_runs", params));
        std::vector<StoredRun> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i) {
            StoredRun run;
            run.run = value(rows.get(), i, 0);
            run.flow = value(rows.get(), i, 1);
            run.flow_digest = value(rows.get(), i, 2);
            run.input = optional(rows.get(), i, 3);
            run.nodes = value(rows.get(), i, 4);
            run.signer = value(rows.get(), i, 5);
            run.key_id = value(rows.get(), i, 6);
            run.started_ms = std::stoll(value(rows.get(), i, 7));
            if (auto ended = optional(rows.get(), i, 8))
                run.ended_ms = std::stoll(*ended);
            run.outcome = optional(rows.get(), i, 9);
            run.failure_class = optional(rows.get(), i, 10);
            run.failure = optional(rows.get(), i, 11);
            run.spent = optional(rows.get(), i, 12);
            run.output = optional(rows.get(), i, 13);
            out.push_back(std::move(run));
        }
        return out;
    }

    expected<std::vector<StoredEntry>, std::string> entries(const std::string &run) override {
        std::lock_guard lock(mutex_);
        QM_TRY(auto rows, query("select_entries", {Param::text(run)}));
        std::vector<StoredEntry> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i) {
            StoredEntry entry;
            entry.pos = std::stoull(value(rows.get(), i, 0));
            entry.kind = entry_kind_of(value(rows.get(), i, 1)).value_or(EntryKind::Note);
            if (auto seq = optional(rows.get(), i, 2))
                entry.seq = std::stoull(*seq);
            entry.node = static_cast<std::uint32_t>(std::stoul(value(rows.get(), i, 3)));
            entry.detail = value(rows.get(), i, 4);
            entry.bytes = from_hex(value(rows.get(), i, 5));
            entry.digest = from_hex(value(rows.get(), i, 6));
            out.push_back(std::move(entry));
        }
        return out;
    }

    expected<std::vector<StoredCondensate>, std::string>
    condensates(const std::string &run) override {
        std::lock_guard lock(mutex_);
        QM_TRY(auto rows, query("select_condensates", {Param::text(run)}));
        std::vector<StoredCondensate> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back({from_hex(value(rows.get(), i, 0)), from_hex(value(rows.get(), i, 1)),
                           value(rows.get(), i, 2)});
        return out;
    }

private:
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
            QM_CHECK(command(SCHEMA));
            const std::string insert = fmt::format(
                "INSERT INTO quillmarsh_schema (version) VALUES ({})", LEDGER_SCHEMA_VERSION);
            QM_CHECK(command(insert.c_str()));
        }
        Result version(pq_.exec(conn_, "SELECT version FROM quillmarsh_schema"), Clear{&pq_});
        if (!version || pq_.result_status(version.get()) != PGRES_TUPLES_OK)
            return unexpected(failure(version.get()));
        if (pq_.ntuples(version.get()) != 1)
            return unexpected(fmt::format("the ledger store {} holds {} schema versions, not one",
                                          where_, pq_.ntuples(version.get())));
        const std::string found = value(version.get(), 0, 0);
        if (found != std::to_string(LEDGER_SCHEMA_VERSION))
            return unexpected(fmt::format(
                "the ledger store {} has schema version {}, and this engine reads version {} "
                "only; open it with the engine version that wrote it (the store is left as it "
                "is)",
                where_, found, LEDGER_SCHEMA_VERSION));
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
