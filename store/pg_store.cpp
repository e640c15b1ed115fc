// store/pg_store.cpp: the PostgreSQL ledger store. libpq is loaded on first use, so that the
// engine needs it only where a PostgreSQL store is named. A process keeps a few connections to
// each store it uses and lends them to its runs one transaction at a time; every wait on the
// server is a poll() bounded by a timeout, the run's time budget and its cancellation, so that a
// stalled server fails the run instead of holding it.
#include "store/pg_store.h"

#include "store/run_list.h"
#include "store/run_owner.h"
#include "store/store_sql.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The part of libpq's interface the store uses, with its C types left opaque.
struct PGconn;
struct PGresult;
using Oid = unsigned int;
constexpr int CONNECTION_OK = 0;
constexpr int PGRES_POLLING_FAILED = 0;
constexpr int PGRES_POLLING_READING = 1;
constexpr int PGRES_POLLING_WRITING = 2;
constexpr int PGRES_POLLING_OK = 3;
constexpr int PGRES_COMMAND_OK = 1;
constexpr int PGRES_TUPLES_OK = 2;
constexpr int PGRES_PIPELINE_SYNC = 10;
constexpr int PQTRANS_IDLE = 0;

struct LibPq {
    PGconn *(*connect_start)(const char *);
    int (*connect_poll)(PGconn *);
    int (*status)(const PGconn *);
    int (*transaction_status)(const PGconn *);
    int (*socket)(const PGconn *);
    char *(*error_message)(const PGconn *);
    void (*finish)(PGconn *);
    int (*set_nonblocking)(PGconn *, int);
    int (*send_query)(PGconn *, const char *);
    int (*send_prepare)(PGconn *, const char *, const char *, int, const Oid *);
    int (*send_query_prepared)(PGconn *, const char *, int, const char *const *, const int *,
                               const int *, int);
    int (*send_query_params)(PGconn *, const char *, int, const Oid *, const char *const *,
                             const int *, const int *, int);
    int (*flush)(PGconn *);
    int (*consume_input)(PGconn *);
    int (*is_busy)(PGconn *);
    PGresult *(*get_result)(PGconn *);
    int (*enter_pipeline_mode)(PGconn *);
    int (*exit_pipeline_mode)(PGconn *);
    int (*pipeline_sync)(PGconn *);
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
        bind(pq.connect_start, "PQconnectStart");
        bind(pq.connect_poll, "PQconnectPoll");
        bind(pq.status, "PQstatus");
        bind(pq.transaction_status, "PQtransactionStatus");
        bind(pq.socket, "PQsocket");
        bind(pq.error_message, "PQerrorMessage");
        bind(pq.finish, "PQfinish");
        bind(pq.set_nonblocking, "PQsetnonblocking");
        bind(pq.send_query, "PQsendQuery");
        bind(pq.send_prepare, "PQsendPrepare");
        bind(pq.send_query_prepared, "PQsendQueryPrepared");
        bind(pq.send_query_params, "PQsendQueryParams");
        bind(pq.flush, "PQflush");
        bind(pq.consume_input, "PQconsumeInput");
        bind(pq.is_busy, "PQisBusy");
        bind(pq.get_result, "PQgetResult");
        bind(pq.enter_pipeline_mode, "PQenterPipelineMode");
        bind(pq.exit_pipeline_mode, "PQexitPipelineMode");
        bind(pq.pipeline_sync, "PQpipelineSync");
        bind(pq.result_status, "PQresultStatus");
        bind(pq.result_error_message, "PQresultErrorMessage");
        bind(pq.clear, "PQclear");
        bind(pq.ntuples, "PQntuples");
        bind(pq.getvalue, "PQgetvalue");
        bind(pq.getisnull, "PQgetisnull");
        bind(pq.getlength, "PQgetlength");
        if (!missing.empty())
            return unexpected(fmt::format("the libpq loaded lacks {} (libpq 14 or later is "
                                          "needed)",
                                          missing));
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

// How a process uses a store's server: read from the environment when it first opens the store.
struct Settings {
    milliseconds timeout{30'000};         // the longest one exchange with the server may take
    milliseconds connect_timeout{10'000}; // the longest one connection attempt may take
    milliseconds busy{10'000};            // the longest a write waits for a connection
    std::size_t connections = 4;          // connections kept per store and process
};

// The seconds in `variable`, or `fallback` when unset; an error naming it when not a number of
// seconds from 0 to a day.
expected<milliseconds, std::string> seconds_of(const char *variable, milliseconds fallback,
                                               std::string_view what) {
    const char *said = std::getenv(variable);
    if (!said || !*said)
        return fallback;
    char *end = nullptr;
    errno = 0;
    const double seconds = std::strtod(said, &end);
    if (errno != 0 || *end != '\0' || !(seconds >= 0) || seconds > 86'400)
        return unexpected(
            fmt::format("{} is `{}`; give the seconds {}, from 0 to 86400", variable, said, what));
    return milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// The `connect_timeout` a URL gives (libpq's own parameter, which its asynchronous connection
// leaves to the caller), in seconds.
std::optional<milliseconds> connect_timeout_of(std::string_view url) {
    const auto at = url.find("connect_timeout=");
    if (at == std::string_view::npos ||
        (at > 0 && url[at - 1] != '?' && url[at - 1] != '&' && url[at - 1] != ' '))
        return std::nullopt;
    const std::string digits(url.substr(at + 16, url.find_first_of("& ", at) - at - 16));
    char *end = nullptr;
    const long seconds = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || seconds <= 0)
        return std::nullopt;
    return milliseconds(std::min<long>(seconds, 86'400) * 1000);
}

expected<Settings, std::string> settings_of(std::string_view url) {
    Settings s;
    QM_TRY(s.timeout, seconds_of("QUILLMARSH_LEDGER_PG_TIMEOUT", s.timeout,
                                 "a PostgreSQL store's server may take to answer"));
    if (s.timeout.count() == 0)
        return unexpected(std::string("QUILLMARSH_LEDGER_PG_TIMEOUT is `0`; give the seconds a "
                                      "PostgreSQL store's server may take to answer, from 0.001 "
                                      "to 86400"));
    QM_TRY(s.busy, seconds_of("QUILLMARSH_LEDGER_BUSY_TIMEOUT", s.busy,
                              "a writer waits for a connection to a PostgreSQL store"));
    s.connect_timeout = connect_timeout_of(url).value_or(std::min(s.connect_timeout, s.timeout));
    if (const char *said = std::getenv("QUILLMARSH_LEDGER_PG_CONNECTIONS"); said && *said) {
        char *end = nullptr;
        const long n = std::strtol(said, &end, 10);
        if (*end != '\0' || n < 1 || n > 64)
            return unexpected(fmt::format("QUILLMARSH_LEDGER_PG_CONNECTIONS is `{}`; give the "
                                          "connections a process keeps to a store, from 1 to 64",
                                          said));
        s.connections = static_cast<std::size_t>(n);
    }
    return s;
}

// How long an operation of a cancelled run, or of one whose time is over or whose store has
// already failed to answer, may still wait on the server: enough for a server that answers to
// take the run's last records, and its end.
constexpr milliseconds GRACE{500};
// How often a wait looks at the run's cancellation.
constexpr milliseconds LOOK{50};

// The time one operation may wait on the server, and why it ends when it does: the store's
// timeout, the run's deadline, a short grace once the run is cancelled.
class Waiter {
public:
    Waiter(const Settings &settings, StoreBounds bounds, bool troubled)
        : bounds_(std::move(bounds)), started_(Clock::now()), timeout_(settings.timeout) {
        if (bounds_.deadline)
            tighten(std::max(*bounds_.deadline, started_ + GRACE),
                    "the server did not answer within the run's time budget");
        if (troubled)
            tighten(started_ + GRACE,
                    "the server did not answer (it had already failed to answer the run)");
        look();
    }

    // Starts the store's timeout: the server has that long from now to answer (a wait for a
    // connection to be free is bounded by the busy timeout instead).
    void exchanging() {
        tighten(Clock::now() + timeout_,
                fmt::format("the server did not answer within {} s (QUILLMARSH_LEDGER_PG_TIMEOUT)",
                            seconds(timeout_)));
    }

    // Whether the wait must end now; `why` says why.
    bool over() {
        look();
        return Clock::now() >= limit_;
    }
    const std::string &why() const { return why_; }

    // Waits until `fd` is ready for `events` (POLLIN, POLLOUT): true; false once `until` has
    // passed; fails with why it may wait no longer.
    expected<bool, std::string> ready(int fd, short events,
                                      Clock::time_point until = Clock::time_point::max()) {
        while (true) {
            if (over())
                return unexpected(why_);
            if (Clock::now() >= until)
                return false;
            pollfd p{fd, events, 0};
            const auto left =
                std::chrono::duration_cast<milliseconds>(std::min(limit_, until) - Clock::now());
            const int done =
                ::poll(&p, 1, static_cast<int>(std::clamp(left, milliseconds(1), LOOK).count()));
            if (done > 0)
                return true;
            if (done < 0 && errno != EINTR)
                return unexpected(
                    fmt::format("could not wait for the server: {}",
                                std::error_code(errno, std::system_category()).message()));
        }
    }

    // Sleeps `span`, or less when the wait must end first (then failing with why).
    expected<void, std::string> sleep(milliseconds span) {
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            if (over())
                return unexpected(why_);
            std::this_thread::sleep_for(
                std::min(LOOK, std::chrono::duration_cast<milliseconds>(until - Clock::now()) +
                                   milliseconds(1)));
        }
        return {};
    }

private:
    static double seconds(milliseconds ms) { return static_cast<double>(ms.count()) / 1000; }
    void tighten(Clock::time_point limit, std::string why) {
        if (limit < limit_) {
            limit_ = limit;
            why_ = std::move(why);
        }
    }
    void look() {
        if (!cancelled_ && bounds_.cancelled && bounds_.cancelled()) {
            cancelled_ = true;
            tighten(Clock::now() + GRACE,
                    "the run was cancelled while it waited for the server, which did not answer");
        }
    }

    StoreBounds bounds_;
    Clock::time_point started_;
    milliseconds timeout_;
    Clock::time_point limit_ = Clock::time_point::max();
    std::string why_;
    bool cancelled_ = false;
};

// One statement to run: a statement every connection has prepared, and its parameters; or, for
// a query made for one read, its text (`name` then unused).
struct Statement {
    const char *name;
    std::vector<Param> params;
    std::string sql = {};
};

// The statements every connection prepares: name, text, number of parameters.
struct Prepared {
    const char *name;
    std::string sql;
    int parameters;
};
const std::vector<Prepared> &prepared_statements() {
    static const std::vector<Prepared> all = [] {
        const LedgerStatements &sql = ledger_statements(SqlDialect::Postgres);
        return std::vector<Prepared>{
            {"insert_run", sql.insert_run, 12},
            {"insert_entry", sql.insert_entry, 8},
            {"insert_condensate", sql.insert_condensate, 4},
            {"end_run", sql.end_run, 7},
            {"renew", sql.renew, 5},
            {"select_runs", sql.select_runs, 0},
            {"select_run", sql.select_run, 1},
            {"select_entries", sql.select_entries, 1},
            {"select_condensates", sql.select_condensates, 1},
            {"select_version", "SELECT version FROM quillmarsh_schema", 0},
            {"insert_flow", resume_statements(SqlDialect::Postgres).insert_flow, 3},
            {"select_flow", resume_statements(SqlDialect::Postgres).select_flow, 1},
            {"take_over", resume_statements(SqlDialect::Postgres).take_over + " RETURNING run", 9},
            {"park_request", sql.park_request, 8},
            {"select_requests", sql.select_requests, 1},
            {"decide_request", sql.decide_request, 6},
            {"park_run", sql.park_run, 5},
        };
    }();
    return all;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

struct Clear {
    const LibPq *pq;
    void operator()(PGresult *r) const { pq->clear(r); }
};
using Result = std::unique_ptr<PGresult, Clear>;

// How an exchange with the server failed: its text, and whether the connection was lost (so
// that nothing sent could have been committed unless the server had taken a statement without
// refusing any).
struct Failure {
    std::string text;
    bool lost = false;     // the connection is gone
    bool answered = false; // the server had taken a statement, and refused none, before
    bool full = false;     // the server refused the connection: it has no free slot
    bool stalled = false;  // the wait ran out (the server did not answer in time)
};

// One connection to the server, in non-blocking mode, with the store's statements prepared.
class Connection {
public:
    Connection(const LibPq &pq, PGconn *conn) : pq_(pq), conn_(conn), pid_(::getpid()) {}
    ~Connection() {
        if (pid_ == ::getpid())
            pq_.finish(conn_);
        else
            ::close(pq_.socket(conn_)); // the parent's session: never told to end from here
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects to `url` within `waiter`'s time and the connection timeout (its statements are
    // prepared on first use).
    static expected<std::unique_ptr<Connection>, Failure>
    open(const LibPq &pq, const std::string &url, const Settings &settings, Waiter &waiter) {
        PGconn *raw = pq.connect_start(url.c_str());
        if (!raw)
            return unexpected(Failure{"out of memory"});
        auto conn = std::make_unique<Connection>(pq, raw);
        const auto failed = [&] {
            Failure failure{trimmed(pq.error_message(raw)), true};
            failure.full = failure.text.find("too many clients") != std::string::npos ||
                           failure.text.find("remaining connection slots") != std::string::npos;
            return failure;
        };
        if (pq.status(raw) != CONNECTION_OK && pq.socket(raw) < 0)
            return unexpected(failed());
        const auto until = Clock::now() + settings.connect_timeout;
        int polled = PGRES_POLLING_WRITING;
        while (polled != PGRES_POLLING_OK) {
            if (polled != PGRES_POLLING_READING && polled != PGRES_POLLING_WRITING)
                return unexpected(failed());
            auto ready = waiter.ready(pq.socket(raw),
                                      polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, until);
            if (!ready)
                return unexpected(Failure{std::move(ready).error(), true, false, false, true});
            if (!*ready)
                return unexpected(Failure{
                    fmt::format("no connection was made within {} s (the URL's connect_timeout "
                                "sets it)",
                                static_cast<double>(settings.connect_timeout.count()) / 1000),
                    true, false, false, true});
            polled = pq.connect_poll(raw);
        }
        if (pq.set_nonblocking(raw, 1) != 0)
            return unexpected(Failure{trimmed(pq.error_message(raw))});
        return conn;
    }

    PGconn *raw() const { return conn_; }
    // Whether a connection kept idle is still there: a session the server ended meanwhile has
    // left its farewell and the end of the stream to read (an idle session is sent nothing
    // else the store needs; one with something to read is dropped).
    bool alive() const {
        pollfd p{pq_.socket(conn_), POLLIN, 0};
        return p.fd >= 0 && ::poll(&p, 1, 0) == 0 && healthy();
    }
    bool healthy() const {
        return pid_ == ::getpid() && pq_.status(conn_) == CONNECTION_OK &&
               pq_.transaction_status(conn_) == PQTRANS_IDLE;
    }

    // Runs `statements` in one pipeline, one transaction (the implicit one up to its sync),
    // and answers the last one's result: every statement is sent at once and the server answers
    // them in one round trip, committing them together or none.
    expected<Result, Failure> pipeline(std::span<const Statement> statements, int want,
                                       Waiter &waiter) {
        if (!prepared_) // on first use: the tables are there by then
            QM_CHECK(prepare(waiter));
        prepared_ = true;
        if (pq_.enter_pipeline_mode(conn_) != 1)
            return unexpected(lost());
        std::vector<const char *> values;
        std::vector<int> lengths, formats;
        for (const Statement &s : statements) {
            values.clear();
            lengths.clear();
            formats.clear();
            for (const Param &p : s.params) {
                values.push_back(p.value ? p.value->data() : nullptr);
                lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
                formats.push_back(p.binary ? 1 : 0);
            }
            const int sent =
                s.sql.empty()
                    ? pq_.send_query_prepared(conn_, s.name, static_cast<int>(s.params.size()),
                                              values.data(), lengths.data(), formats.data(), 0)
                    : pq_.send_query_params(conn_, s.sql.c_str(), static_cast<int>(s.params.size()),
                                            nullptr, values.data(), lengths.data(), formats.data(),
                                            0);
            if (sent != 1)
                return unexpected(lost());
        }
        if (pq_.pipeline_sync(conn_) != 1)
            return unexpected(lost());
        QM_CHECK(send(waiter));
        Result last(nullptr, Clear{&pq_});
        std::optional<std::string> refused;
        // Whether the pipeline's transaction may have been committed should the connection be
        // lost now: once a statement is refused, the server rolls the whole of it back.
        bool answered = false;
        for (std::size_t i = 0; i <= statements.size();) {
            QM_TRY(auto next, result(waiter, answered && !refused));
            if (!next) {
                ++i; // the end of one statement's results
                continue;
            }
            const int status = pq_.result_status(next.get());
            if (status == PGRES_PIPELINE_SYNC)
                break;
            if (status != want && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                if (!refused)
                    refused = trimmed(pq_.result_error_message(next.get()));
                if (refused->empty())
                    refused = "the server refused a statement";
            } else {
                answered = true;
            }
            last = std::move(next);
        }
        if (pq_.exit_pipeline_mode(conn_) != 1)
            return unexpected(lost(answered && !refused));
        if (refused)
            return unexpected(Failure{*refused, false, true});
        if (!last || pq_.result_status(last.get()) != want)
            return unexpected(Failure{"the server answered something else", false, true});
        return last;
    }

    // Runs `sql`, one or more statements in the simple protocol, and answers the last result.
    expected<Result, Failure> simple(const std::string &sql, Waiter &waiter) {
        if (pq_.send_query(conn_, sql.c_str()) != 1)
            return unexpected(lost());
        QM_CHECK(send(waiter));
        Result last(nullptr, Clear{&pq_});
        bool answered = false;
        while (true) {
            QM_TRY(auto next, result(waiter, answered));
            if (!next)
                break;
            answered = true;
            const int status = pq_.result_status(next.get());
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
                Failure failure{trimmed(pq_.result_error_message(next.get())), false, true};
                while (auto rest = result(waiter, answered)) // the rest of its results
                    if (!*rest)
                        break;
                return unexpected(std::move(failure));
            }
            last = std::move(next);
        }
        return last;
    }

private:
    Failure lost(bool answered = false) const {
        return Failure{trimmed(pq_.error_message(conn_)), true, answered};
    }

    // Sends what libpq holds, reading meanwhile so that the server never blocks on us.
    expected<void, Failure> send(Waiter &waiter) {
        while (true) {
            const int flushed = pq_.flush(conn_);
            if (flushed == 0)
                return {};
            if (flushed < 0)
                return unexpected(lost());
            if (auto ready = waiter.ready(pq_.socket(conn_), POLLIN | POLLOUT); !ready)
                return unexpected(Failure{std::move(ready).error(), true, false, false, true});
            if (pq_.consume_input(conn_) != 1)
                return unexpected(lost());
        }
    }

    // The next result, or null at the end of one statement's results.
    expected<Result, Failure> result(Waiter &waiter, bool answered) {
        while (pq_.is_busy(conn_)) {
            if (auto ready = waiter.ready(pq_.socket(conn_), POLLIN); !ready)
                return unexpected(Failure{std::move(ready).error(), true, answered, false, true});
            if (pq_.consume_input(conn_) != 1)
                return unexpected(lost(answered));
        }
        return Result(pq_.get_result(conn_), Clear{&pq_});
    }

    expected<void, Failure> prepare(Waiter &waiter) {
        const std::vector<Prepared> &all = prepared_statements();
        if (pq_.enter_pipeline_mode(conn_) != 1)
            return unexpected(lost());
        for (const Prepared &p : all)
            if (pq_.send_prepare(conn_, p.name, p.sql.c_str(), p.parameters, nullptr) != 1)
                return unexpected(lost());
        if (pq_.pipeline_sync(conn_) != 1)
            return unexpected(lost());
        QM_CHECK(send(waiter));
        std::optional<std::string> refused;
        for (std::size_t i = 0; i <= all.size();) {
            QM_TRY(auto next, result(waiter, false));
            if (!next) {
                ++i;
                continue;
            }
            const int status = pq_.result_status(next.get());
            if (status == PGRES_PIPELINE_SYNC)
                break;
            if (status != PGRES_COMMAND_OK && !refused)
                refused = trimmed(pq_.result_error_message(next.get()));
        }
        if (pq_.exit_pipeline_mode(conn_) != 1)
            return unexpected(lost());
        if (refused)
            return unexpected(Failure{*refused});
        return {};
    }

    const LibPq &pq_;
    PGconn *conn_;
    pid_t pid_;
    bool prepared_ = false;
};

// The connections a process keeps to one store (one URL), lent one transaction at a time.
// Belongs to the process that made it: a forked child makes its own (`Pools`).
class Pool {
public:
    Pool(const LibPq &pq, std::string url, Settings settings)
        : pq_(pq), url_(std::move(url)), settings_(settings), pid_(::getpid()) {}

    const LibPq &pq() const { return pq_; }
    const Settings &settings() const { return settings_; }
    pid_t pid() const { return pid_; }
    const std::string &url() const { return url_; }
    // Guards `schema_made`, set once the store's schema was found or made in this process.
    std::mutex &schema_mutex() { return schema_mutex_; }
    bool schema_made = false;

    // A connection: an idle one, a new one while fewer than the limit are open, else the next
    // one given back. A server that refuses a connection for want of a free slot is asked again,
    // backing off, until the busy timeout; so is a full pool waited for.
    expected<std::unique_ptr<Connection>, Failure> lend(Waiter &waiter, bool fresh, bool &reused) {
        const auto busy_until = Clock::now() + settings_.busy;
        milliseconds backoff{10};
        std::string refusal;
        std::unique_lock lock(mutex_);
        while (true) {
            while (!fresh && !idle_.empty()) {
                std::unique_ptr<Connection> conn = std::move(idle_.back());
                idle_.pop_back();
                if (conn->alive()) {
                    reused = true;
                    return conn;
                }
                --open_;
            }
            if (open_ < settings_.connections) {
                ++open_;
                lock.unlock();
                auto made = Connection::open(pq_, url_, settings_, waiter);
                if (made) {
                    reused = false;
                    return made;
                }
                lock.lock();
                --open_;
                available_.notify_one();
                if (!made.error().full)
                    return made;
                refusal = made.error().text;
                if (Clock::now() + backoff >= busy_until)
                    return unexpected(Failure{full(refusal), false, false, true});
                lock.unlock();
                if (auto slept = waiter.sleep(backoff); !slept)
                    return unexpected(Failure{std::move(slept).error(), false, false, false, true});
                backoff = std::min(backoff * 2, milliseconds(500));
                lock.lock();
                continue;
            }
            if (Clock::now() >= busy_until)
                return unexpected(Failure{full(refusal), false, false, true});
            // Looked at without the lock: the run's bounds may take the GIL.
            lock.unlock();
            const bool over = waiter.over();
            lock.lock();
            if (over)
                return unexpected(Failure{waiter.why(), false, false, false, true});
            available_.wait_for(lock, LOOK);
        }
    }

    // Takes back a lent connection: kept when it is healthy (idle, in this process), else
    // closed.
    void give_back(std::unique_ptr<Connection> conn) {
        const bool keep = conn && conn->healthy();
        std::lock_guard lock(mutex_);
        if (keep)
            idle_.push_back(std::move(conn));
        else
            --open_;
        available_.notify_one();
    }

private:
    std::string full(const std::string &refusal) const {
        return refusal.empty()
                   ? fmt::format("no connection to it was free within {} s (the process keeps "
                                 "{} a store; QUILLMARSH_LEDGER_PG_CONNECTIONS and "
                                 "QUILLMARSH_LEDGER_BUSY_TIMEOUT set them)",
                                 static_cast<double>(settings_.busy.count()) / 1000,
                                 settings_.connections)
                   : fmt::format("the server had no free connection within {} s "
                                 "(QUILLMARSH_LEDGER_BUSY_TIMEOUT sets it): {}",
                                 static_cast<double>(settings_.busy.count()) / 1000, refusal);
    }

    const LibPq &pq_;
    std::string url_;
    Settings settings_;
    pid_t pid_;
    std::mutex schema_mutex_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0; // lent or idle
};

// The pools of this process, by URL. A forked child starts with none: what its parent opened
// (connections, their sessions, the locks guarding them) is never used from the child.
struct Pools {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Pool>> by_url;
    pid_t pid = ::getpid();

    static Pools &current() {
        static std::once_flag registered;
        std::call_once(registered,
                       [] { ::pthread_atfork(nullptr, nullptr, [] { fresh_after_fork(); }); });
        Pools *pools = instance().load(std::memory_order_acquire);
        if (pools->pid != ::getpid()) // forked without the handler (a raw fork system call)
            fresh_after_fork();
        return *instance().load(std::memory_order_acquire);
    }

    // The pool for `url`, made with the process's settings when first asked.
    expected<std::shared_ptr<Pool>, std::string> of(const LibPq &pq, const std::string &url) {
        std::lock_guard lock(mutex);
        auto &pool = by_url[url];
        if (!pool) {
            auto settings = settings_of(url);
            if (!settings) {
                by_url.erase(url);
                return unexpected(settings.error());
            }
            pool = std::make_shared<Pool>(pq, url, *settings);
        }
        return pool;
    }

private:
    static std::atomic<Pools *> &instance() {
        static std::atomic<Pools *> pools{new Pools};
        return pools;
    }
    // The parent's pools are left behind, never touched again (their mutexes may be held by
    // threads that do not exist here).
    static void fresh_after_fork() { instance().store(new Pools, std::memory_order_release); }
};

// A PostgreSQL store as one run (or one reader) uses it: the process's pool for its URL, what
// the run holds back until its next commit, and the bounds of the run's waits.
class PgStore final : public LedgerStore {
public:
    PgStore(std::shared_ptr<Pool> pool, std::string where)
        : pq_(pool->pq()), pool_(std::move(pool)), where_(std::move(where)) {}

    std::string where() const override { return where_; }

    // Finds the store's schema at this engine's version, making it in a database that has none
    // (the first open in a process; later ones read the version only).
    expected<void, Failure> check_schema() {
        std::shared_ptr<Pool> pool = this->pool();
        {
            std::lock_guard lock(pool->schema_mutex());
            if (!pool->schema_made) {
                QM_TRY(auto made, transact([&](Connection &conn, Waiter &waiter) {
                           return make_schema(conn, waiter);
                       }));
                (void)made;
                pool->schema_made = true;
                return {};
            }
        }
        QM_TRY(auto version, transact([&](Connection &conn, Waiter &waiter) {
                   const Statement read{"select_version", {}};
                   return conn.pipeline(std::span(&read, 1), PGRES_TUPLES_OK, waiter);
               }));
        return schema_of(version.get());
    }

    expected<void, std::string> begin_run(const StoredRun &run) override {
        Binder b;
        bind_run(b, run, ledger_lease().value_or(LEDGER_LEASE));
        if (!run.flow_kept)
            return write(Statement{"insert_run", std::move(b.params)});
        Binder kept;
        kept.text(1, run.run);
        kept.bytes(2, run.flow_kept->flow);
        kept.text(3, run.flow_kept->manifests);
        std::vector<Statement> both;
        both.push_back(Statement{"insert_run", std::move(b.params)});
        both.push_back(Statement{"insert_flow", std::move(kept.params)});
        {
            std::lock_guard lock(mutex_);
            if (holding_) {
                for (Statement &statement : both)
                    held_.push_back(std::move(statement));
                return {};
            }
        }
        return commit_statements(both);
    }

    expected<std::optional<StoredFlow>, std::string> flow_of(const std::string &run) override {
        QM_TRY(auto rows, query(Statement{"select_flow", {Param::text(run)}}));
        std::optional<StoredFlow> found;
        if (pq_.ntuples(rows.get()) > 0) {
            Row row{this, rows.get(), 0};
            found = StoredFlow{row.bytes(0), row.text(1)};
        }
        return found;
    }

    // Every entry the run kept was committed before the call it preceded; what it held back
    // past its last call went with its host. The row changes at once, in its own transaction.
    expected<bool, std::string> take_over(const StoredRun &seen, const RunOwner &to,
                                          std::chrono::milliseconds lease) override {
        Binder b;
        bind_take_over(b, seen, to, lease);
        QM_TRY(auto rows, query(Statement{"take_over", std::move(b.params)}));
        return pq_.ntuples(rows.get()) == 1;
    }

    expected<void, std::string> append(const std::string &run, StoredEntry entry) override {
        Binder b;
        bind_entry(b, run, entry);
        return write(Statement{"insert_entry", std::move(b.params)});
    }

    expected<void, std::string> keep_condensate(const std::string &run,
                                                const StoredCondensate &condensate) override {
        Binder b;
        bind_condensate(b, run, condensate);
        return write(Statement{"insert_condensate", std::move(b.params)});
    }

    expected<void, std::string> end_run(const StoredRun &run) override {
        Binder b;
        bind_end(b, run);
        {
            std::lock_guard lock(mutex_);
            held_.push_back(Statement{"end_run", std::move(b.params)});
        }
        return commit_held();
    }

    void bound(StoreBounds bounds) override {
        std::lock_guard lock(mutex_);
        bounds_ = std::move(bounds);
    }

    void hold_until_commit(const std::string &run) override {
        (void)run;
        std::lock_guard lock(mutex_);
        holding_ = true;
    }

    expected<void, std::string> commit(const std::string &run) override {
        (void)run;
        return commit_held();
    }

    // The end record and the row's end in one transaction, with whatever the run held back.
    expected<void, std::string> end_run_with(const StoredRun &run, StoredEntry end) override {
        Binder entry;
        bind_entry(entry, run.run, end);
        Binder row;
        bind_end(row, run);
        {
            std::lock_guard lock(mutex_);
            held_.push_back(Statement{"insert_entry", std::move(entry.params)});
            held_.push_back(Statement{"end_run", std::move(row.params)});
        }
        return commit_held();
    }

    // The runs' leases in one transaction, committed at once; a few seconds apart.
    expected<void, std::string> renew(std::span<const std::string> runs, const RunOwner &owner,
                                      std::chrono::milliseconds lease) override {
        std::vector<Statement> renewals;
        for (const std::string &run : runs) {
            Binder b;
            bind_renew(b, run, owner, lease);
            renewals.push_back(Statement{"renew", std::move(b.params)});
        }
        if (renewals.empty())
            return {};
        return commit_statements(renewals);
    }

    expected<std::vector<StoredRun>, std::string>
    runs(const std::optional<std::string> &only) override {
        std::vector<Param> params;
        if (only)
            params.push_back(Param::text(*only));
        QM_TRY(auto rows, query(Statement{only ? "select_run" : "select_runs", params}));
        std::vector<StoredRun> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_run_of(Row{this, rows.get(), i}));
        return out;
    }

    std::optional<expected<std::vector<StoredRun>, std::string>>
    query_runs(const RunSelect &select) override {
        Binder b;
        bind_run_select(b, select, false);
        QM_TRY(auto rows, query(Statement{"", std::move(b.params),
                                          run_select_sql(SqlDialect::Postgres, select, false)}));
        std::vector<StoredRun> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_run_of(Row{this, rows.get(), i}));
        return out;
    }

    std::optional<expected<std::uint64_t, std::string>>
    query_run_count(const RunSelect &select) override {
        Binder b;
        bind_run_select(b, select, true);
        QM_TRY(auto rows, query(Statement{"", std::move(b.params),
                                          run_select_sql(SqlDialect::Postgres, select, true)}));
        if (pq_.ntuples(rows.get()) != 1)
            return unexpected(std::string("the server answered no count"));
        return static_cast<std::uint64_t>(std::stoll(value(rows.get(), 0, 0)));
    }

    std::optional<expected<std::vector<std::string>, std::string>> query_flows() override {
        QM_TRY(auto rows, query(Statement{"", {}, std::string(SELECT_FLOWS)}));
        std::vector<std::string> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(value(rows.get(), i, 0));
        return out;
    }

    expected<std::vector<StoredEntry>, std::string> entries(const std::string &run) override {
        QM_TRY(auto rows, query(Statement{"select_entries", {Param::text(run)}}));
        std::vector<StoredEntry> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_entry_of(Row{this, rows.get(), i}));
        return out;
    }

    expected<std::vector<StoredCondensate>, std::string>
    condensates(const std::string &run) override {
        QM_TRY(auto rows, query(Statement{"select_condensates", {Param::text(run)}}));
        std::vector<StoredCondensate> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(stored_condensate_of(Row{this, rows.get(), i}));
        return out;
    }

    expected<ParkedApproval, std::string> park_request(const ParkedApproval &request) override {
        Binder b;
        bind_parked(b, request);
        std::vector<Statement> one;
        one.push_back(Statement{"park_request", std::move(b.params)});
        QM_CHECK(commit_statements(one));
        QM_TRY(auto held, parked_requests(request.run));
        for (ParkedApproval &each : held)
            if (each.request == request.request)
                return std::move(each);
        return unexpected(
            fmt::format("the request {} of {} was not kept", request.request, request.run));
    }

    expected<std::vector<ParkedApproval>, std::string>
    parked_requests(const std::string &run) override {
        QM_TRY(auto rows, query(Statement{"select_requests", {Param::text(run)}}));
        std::vector<ParkedApproval> out;
        for (int i = 0; i < pq_.ntuples(rows.get()); ++i)
            out.push_back(parked_approval_of(Row{this, rows.get(), i}));
        return out;
    }

    expected<bool, std::string> decide_request(const ParkedApproval &decided) override {
        Binder b;
        bind_decision(b, decided);
        QM_TRY(auto rows, query(Statement{"decide_request", std::move(b.params)}));
        return pq_.ntuples(rows.get()) > 0;
    }

    // What the run held back is committed first; then its row is parked.
    expected<void, std::string> park_run(const std::string &run, const RunOwner &owner,
                                         const std::string &why) override {
        QM_CHECK(commit_held());
        Binder b;
        bind_park_run(b, run, owner, why);
        QM_TRY(auto rows, query(Statement{"park_run", std::move(b.params)}));
        if (pq_.ntuples(rows.get()) == 0)
            return unexpected(fmt::format("the run {} is no longer this process's to park", run));
        return {};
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

    std::string value(const PGresult *r, int row, int column) const {
        return std::string(pq_.getvalue(r, row, column),
                           static_cast<std::size_t>(pq_.getlength(r, row, column)));
    }
    std::optional<std::string> optional(const PGresult *r, int row, int column) const {
        if (pq_.getisnull(r, row, column))
            return std::nullopt;
        return value(r, row, column);
    }

    // The process's pool for the store: this object's, unless the process forked since.
    std::shared_ptr<Pool> pool() {
        std::lock_guard lock(mutex_);
        if (pool_->pid() != ::getpid())
            if (auto fresh = Pools::current().of(pq_, pool_->url()))
                pool_ = *fresh;
        return pool_;
    }
    // A write: held back for the run's next commit, or made durable at once.
    expected<void, std::string> write(Statement statement) {
        {
            std::lock_guard lock(mutex_);
            if (holding_) {
                held_.push_back(std::move(statement));
                return {};
            }
        }
        std::vector<Statement> one;
        one.push_back(std::move(statement));
        return commit_statements(one);
    }

    // Commits what is held back, in one transaction; kept for the next try when that fails.
    expected<void, std::string> commit_held() {
        // One commit of the run at a time, in the order the run wrote.
        std::lock_guard committing(committing_);
        std::vector<Statement> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(held_);
        }
        if (taken.empty())
            return {};
        auto done = commit_statements(taken);
        if (!done) {
            std::lock_guard lock(mutex_);
            held_.insert(held_.begin(), std::make_move_iterator(taken.begin()),
                         std::make_move_iterator(taken.end()));
        }
        return done;
    }

    expected<void, std::string> commit_statements(std::span<const Statement> statements) {
        auto done = transact([&](Connection &conn, Waiter &waiter) {
            return conn.pipeline(statements, PGRES_COMMAND_OK, waiter);
        });
        if (!done)
            return unexpected(std::move(done).error().text);
        return {};
    }

    expected<Result, std::string> query(const Statement &statement) {
        auto done = transact([&](Connection &conn, Waiter &waiter) {
            return conn.pipeline(std::span(&statement, 1), PGRES_TUPLES_OK, waiter);
        });
        if (!done)
            return unexpected(std::move(done).error().text);
        return std::move(*done);
    }

    // Runs `exchange` on a lent connection within the run's bounds. A connection kept from
    // before that turns out lost before the server answered anything (a server restarted, a
    // session ended) is replaced by a new one, once: nothing it was sent was committed.
    template <class Exchange> expected<Result, Failure> transact(Exchange exchange) {
        StoreBounds bounds;
        {
            std::lock_guard lock(mutex_);
            bounds = bounds_;
        }
        std::shared_ptr<Pool> pool = this->pool();
        Waiter waiter(pool->settings(), std::move(bounds), troubled_.load());
        bool fresh = false;
        while (true) {
            bool reused = false;
            auto lent = pool->lend(waiter, fresh, reused);
            if (!lent) {
                troubled_ = lent.error().stalled;
                return unexpected(std::move(lent).error());
            }
            std::unique_ptr<Connection> conn = std::move(*lent);
            waiter.exchanging();
            auto done = exchange(*conn, waiter);
            if (done) {
                pool->give_back(std::move(conn));
                troubled_ = false;
                return done;
            }
            Failure failure = std::move(done).error();
            if (failure.lost)
                conn.reset(); // its state is unknown: closed, never lent again
            pool->give_back(std::move(conn));
            if (failure.lost && reused && !failure.answered && !failure.stalled && !fresh) {
                fresh = true;
                continue;
            }
            troubled_ = failure.stalled;
            return unexpected(std::move(failure));
        }
    }

    // The refusal of a store whose schema table does not hold this engine's version alone.
    expected<void, Failure> schema_of(const PGresult *version) const {
        if (pq_.ntuples(version) != 1)
            return unexpected(Failure{
                schema_rows_refusal(where_, static_cast<std::size_t>(pq_.ntuples(version)))});
        const std::string found = value(version, 0, 0);
        if (found != std::to_string(LEDGER_SCHEMA_VERSION))
            return unexpected(Failure{schema_version_refusal(where_, found)});
        return {};
    }

    expected<Result, Failure> make_schema(Connection &conn, Waiter &waiter) {
        // One maker at a time: the others wait here, then find the tables made.
        QM_TRY(auto begun,
               conn.simple("BEGIN; SELECT pg_advisory_xact_lock(7140226215836361011)", waiter));
        (void)begun;
        auto made = [&]() -> expected<Result, Failure> {
            QM_TRY(auto present,
                   conn.simple("SELECT to_regclass('quillmarsh_schema') IS NOT NULL", waiter));
            if (value(present.get(), 0, 0) != "t") {
                QM_TRY(auto tables, conn.simple(ledger_schema_sql(SqlDialect::Postgres), waiter));
                (void)tables;
                QM_TRY(
                    auto inserted,
                    conn.simple(fmt::format("INSERT INTO quillmarsh_schema (version) VALUES ({})",
                                            LEDGER_SCHEMA_VERSION),
                                waiter));
                (void)inserted;
            }
            // A store made before gates could park gains their table; a role that may not make
            // it reads the store without it.
            {
                QM_TRY(auto saved, conn.simple("SAVEPOINT approvals_table", waiter));
                (void)saved;
                auto approvals =
                    conn.simple(ledger_statements(SqlDialect::Postgres).approvals_table, waiter);
                if (!approvals && approvals.error().lost)
                    return unexpected(std::move(approvals).error());
                if (!approvals) {
                    QM_TRY(auto back, conn.simple("ROLLBACK TO SAVEPOINT approvals_table", waiter));
                    (void)back;
                }
            }
            QM_TRY(auto version, conn.simple("SELECT version FROM quillmarsh_schema", waiter));
            QM_CHECK(schema_of(version.get()));
            // The run list's indexes, on a store made before them. Looked for first: making
            // one that is there would still lock the table against writers while it is looked
            // for.
            std::string missing = "SELECT ";
            for (std::string_view name : ledger_index_names())
                missing += fmt::format("{}to_regclass('{}') IS NULL",
                                       missing.size() > 7 ? " OR " : "", name);
            QM_TRY(auto lacking, conn.simple(missing, waiter));
            if (value(lacking.get(), 0, 0) == "t") {
                QM_TRY(auto saved, conn.simple("SAVEPOINT run_list_indexes", waiter));
                (void)saved;
                auto indexed = conn.simple(ledger_index_sql(SqlDialect::Postgres), waiter);
                if (!indexed && indexed.error().lost)
                    return unexpected(std::move(indexed).error());
                // A role that may not make them (a reader's, say) reads the store without them.
                if (!indexed) {
                    QM_TRY(auto back,
                           conn.simple("ROLLBACK TO SAVEPOINT run_list_indexes", waiter));
                    (void)back;
                }
            }
            // What a run needs to go on in another process, on a store made before it; a role
            // that may not make it reads the store without it.
            {
                QM_TRY(auto saved, conn.simple("SAVEPOINT run_flows", waiter));
                (void)saved;
                auto flows = conn.simple(resume_schema_sql(SqlDialect::Postgres), waiter);
                if (!flows && flows.error().lost)
                    return unexpected(std::move(flows).error());
                if (!flows) {
                    QM_TRY(auto back, conn.simple("ROLLBACK TO SAVEPOINT run_flows", waiter));
                    (void)back;
                }
            }
            return conn.simple("COMMIT", waiter);
        }();
        if (!made && !made.error().lost)
            (void)conn.simple("ROLLBACK", waiter);
        return made;
    }

    const LibPq &pq_;
    std::mutex mutex_; // guards what follows but `committing_`'s work
    std::shared_ptr<Pool> pool_;
    std::string where_;
    StoreBounds bounds_;
    bool holding_ = false;
    std::vector<Statement> held_;
    std::mutex committing_;
    std::atomic<bool> troubled_{false}; // a wait of this object ran out: later ones are short
};

} // namespace

expected<std::shared_ptr<LedgerStore>, std::string> open_postgres_store(const std::string &url,
                                                                        const StoreBounds &bounds) {
    QM_TRY(const LibPq *pq, libpq());
    QM_TRY(auto pool, Pools::current().of(*pq, url));
    auto store = std::make_shared<PgStore>(std::move(pool), redacted(url));
    store->bound(bounds);
    if (auto ready = store->check_schema(); !ready) {
        const Failure &failure = ready.error();
        if (failure.text.starts_with("the ledger store"))
            return unexpected(failure.text);
        return unexpected(
            fmt::format("could not {} the PostgreSQL ledger store {}: {}",
                        failure.lost || failure.stalled || failure.full ? "reach" : "open",
                        redacted(url), failure.text));
    }
    return std::shared_ptr<LedgerStore>(std::move(store));
}

} // namespace qm
