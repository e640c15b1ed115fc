// store/run_list.cpp: the run list read a page at a time, and the fingerprint a run's verdict is
// kept with.
#include "store/run_list.h"

#include "core/blake3.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace qm {
namespace {

// Whether `a` comes before `b` in the list: newer first, then the greater id.
bool listed_before(const StoredRun &a, const StoredRun &b) {
    return std::tie(a.started_ms, a.run) > std::tie(b.started_ms, b.run);
}

bool after_cursor(const StoredRun &run, const RunCursor &cursor) {
    return std::tie(run.started_ms, run.run) < std::tie(cursor.started_ms, cursor.run);
}

bool selected(const StoredRun &run, const RunSelect &select) {
    return (!select.flow || run.flow == *select.flow) &&
           (!select.outcome || run.outcome == *select.outcome) &&
           (!select.ended || run.ended_ms.has_value() == *select.ended);
}

// The whole list, newest first, filtered here: for a store without a query of its own.
expected<std::vector<StoredRun>, std::string> filtered(LedgerStore &store, const RunSelect &select,
                                                       bool paged) {
    QM_TRY(std::vector<StoredRun> all, store.runs(std::nullopt));
    std::vector<StoredRun> out;
    for (StoredRun &run : all)
        if (selected(run, select) && (!paged || !select.after || after_cursor(run, *select.after)))
            out.push_back(std::move(run));
    std::sort(out.begin(), out.end(), listed_before);
    if (!paged)
        return out;
    const std::size_t from = std::min<std::uint64_t>(select.offset, out.size());
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from));
    if (select.limit && out.size() > *select.limit)
        out.resize(*select.limit);
    return out;
}

// The rows every run of `status` is among: those whose end is written for a finished run, the
// others for any other (a run goes on, is abandoned or waits only until its end is written).
bool ended_for(RunStatus status) {
    return status == RunStatus::Finished;
}

// Whether the query's narrowing decides `status` alone: a run is finished exactly when its end
// is written (run_status), so no row of a finished run's query needs judging again.
bool decided_by_query(RunStatus status) {
    return status == RunStatus::Finished;
}

void hash_text(blake3::Hasher &h, std::string_view text) {
    const std::uint64_t size = text.size();
    h.update(&size, sizeof size);
    h.update(text);
}

void hash_bytes(blake3::Hasher &h, const cbor::Bytes &bytes) {
    hash_text(h, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

void hash_optional(blake3::Hasher &h, const std::optional<std::string> &text) {
    h.update(text ? "\1" : "\0", 1);
    if (text)
        hash_text(h, *text);
}

void hash_integer(blake3::Hasher &h, std::int64_t value) {
    h.update(&value, sizeof value);
}

} // namespace

std::string run_cursor_text(const RunCursor &cursor) {
    return std::to_string(cursor.started_ms) + "." + cursor.run;
}

std::optional<RunCursor> run_cursor_of(std::string_view text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    RunCursor cursor;
    const char *end = text.data() + dot;
    auto [ptr, ec] = std::from_chars(text.data(), end, cursor.started_ms);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    cursor.run = std::string(text.substr(dot + 1));
    if (!cursor.run.starts_with("run:") || cursor.run.size() > 128)
        return std::nullopt;
    return cursor;
}

std::optional<RunStatus> run_status_of(std::string_view text) {
    for (RunStatus status :
         {RunStatus::Finished, RunStatus::Unfinished, RunStatus::Abandoned, RunStatus::Waiting})
        if (run_status_text(status) == text)
            return status;
    return std::nullopt;
}

expected<std::vector<StoredRun>, std::string> select_runs(LedgerStore &store,
                                                          const RunSelect &select) {
    if (auto answered = store.query_runs(select))
        return *std::move(answered);
    return filtered(store, select, true);
}

expected<std::uint64_t, std::string> count_runs(LedgerStore &store, const RunSelect &select) {
    if (select.ended == true) {
        // The runs whose end is written are every run less those whose end is not: two counts
        // an index answers, where counting them directly reads every row.
        RunSelect all = select, open = select;
        all.ended.reset();
        open.ended = false;
        QM_TRY(std::uint64_t every, count_runs(store, all));
        QM_TRY(std::uint64_t unended, count_runs(store, open));
        return every - std::min(unended, every);
    }
    if (auto answered = store.query_run_count(select))
        return *std::move(answered);
    QM_TRY(auto all, filtered(store, select, false));
    return all.size();
}

expected<std::vector<std::string>, std::string> run_flows(LedgerStore &store) {
    if (auto answered = store.query_flows())
        return *std::move(answered);
    QM_TRY(auto all, store.runs(std::nullopt));
    std::vector<std::string> out;
    for (const StoredRun &run : all)
        out.push_back(run.flow);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

expected<RunPage, std::string> runs_page(LedgerStore &store, const RunQuery &query) {
    RunSelect select{query.flow,  query.outcome, std::nullopt,
                     query.after, query.offset,  query.limit + 1};
    if (query.status)
        select.ended = ended_for(*query.status);
    RunPage page;
    if (!query.status || decided_by_query(*query.status)) {
        QM_TRY(page.runs, select_runs(store, select));
        if (query.count) {
            QM_TRY(page.total, count_runs(store, select));
        }
    } else {
        // Judged row by row: every row the query narrows to (few: the runs whose end is not
        // written), counted and paged here.
        RunSelect all = select;
        all.after.reset();
        all.offset = 0;
        all.limit.reset();
        QM_TRY(std::vector<StoredRun> rows, select_runs(store, all));
        std::vector<StoredRun> chosen;
        std::uint64_t total = 0, skipped = 0;
        for (StoredRun &run : rows) {
            if (run_status(run) != *query.status)
                continue;
            ++total;
            if (query.after && !after_cursor(run, *query.after))
                continue;
            if (skipped < query.offset) {
                ++skipped;
                continue;
            }
            if (chosen.size() <= query.limit)
                chosen.push_back(std::move(run));
        }
        page.runs = std::move(chosen);
        if (query.count)
            page.total = total;
    }
    if (page.runs.size() > query.limit) {
        page.runs.resize(query.limit);
        page.more = true;
        if (!page.runs.empty())
            page.next = RunCursor{page.runs.back().started_ms, page.runs.back().run};
    }
    return page;
}

Digest run_fingerprint(const StoredRun &run, const std::vector<StoredEntry> &entries,
                       const std::vector<StoredCondensate> &condensates,
                       const std::vector<ParkedApproval> &requests) {
    blake3::Hasher h;
    h.update(std::string_view("quillmarsh run fingerprint 1"));
    for (const std::string *text :
         {&run.run, &run.flow, &run.flow_digest, &run.nodes, &run.signer, &run.key_id})
        hash_text(h, *text);
    for (const std::optional<std::string> *text :
         {&run.input, &run.outcome, &run.failure_class, &run.failure, &run.spent, &run.output})
        hash_optional(h, *text);
    hash_integer(h, run.started_ms);
    hash_optional(h, run.ended_ms ? std::optional(std::to_string(*run.ended_ms)) : std::nullopt);
    hash_integer(h, static_cast<std::int64_t>(entries.size()));
    for (const StoredEntry &entry : entries) {
        hash_integer(h, static_cast<std::int64_t>(entry.pos));
        hash_text(h, entry_kind_text(entry.kind));
        hash_optional(h, entry.seq ? std::optional(std::to_string(*entry.seq)) : std::nullopt);
        hash_integer(h, entry.node);
        hash_text(h, entry.detail);
        hash_bytes(h, entry.bytes);
        hash_bytes(h, entry.digest);
    }
    hash_integer(h, static_cast<std::int64_t>(condensates.size()));
    for (const StoredCondensate &condensate : condensates) {
        hash_bytes(h, condensate.digest);
        hash_bytes(h, condensate.record);
        hash_text(h, condensate.text);
    }
    // Only when there are any, so a run with no gate keeps the fingerprint it always had.
    if (!requests.empty()) {
        hash_integer(h, static_cast<std::int64_t>(requests.size()));
        for (const ParkedApproval &r : requests) {
            for (const std::string *text :
                 {&r.run, &r.request, &r.policy, &r.version, &r.detail, &r.approvers})
                hash_text(h, *text);
            hash_integer(h, r.node);
            hash_optional(h, r.timeout_ms ? std::optional(std::to_string(*r.timeout_ms))
                                          : std::nullopt);
            hash_integer(h, r.requested_ms);
            hash_optional(h, r.identity);
            hash_optional(h, r.approved ? std::optional<std::string>(*r.approved ? "1" : "0")
                                        : std::nullopt);
            hash_optional(h, r.reason);
            hash_optional(h, r.signature);
            hash_optional(h, r.decided_ms ? std::optional(std::to_string(*r.decided_ms))
                                          : std::nullopt);
        }
    }
    return Digest(h.finalize());
}

} // namespace qm
