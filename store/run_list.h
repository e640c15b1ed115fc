// store/run_list.h: the run list read a page at a time: newest first, filtered by flow, status and
// outcome, with the filters a store can answer pushed into its query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.h"
#include "core/result.h"
#include "store/ledger_store.h"

namespace qm {

// A place in the run list (newest first: by start time, then by id, both descending); a page
// that starts after it holds only runs older than it.
struct RunCursor {
    std::int64_t started_ms = 0;
    std::string run;
    bool operator==(const RunCursor &) const = default;
};
// "{started_ms}.{run}", and back (none for anything else).
std::string run_cursor_text(const RunCursor &cursor);
std::optional<RunCursor> run_cursor_of(std::string_view text);

// What a store's query of runs selects: whether the run's end is written, its flow and outcome,
// from after `after`, skipping `offset` and holding at most `limit` (none: all), newest first.
struct RunSelect {
    std::optional<std::string> flow;
    std::optional<std::string> outcome;
    std::optional<bool> ended;
    std::optional<RunCursor> after;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
};

// A page of the run list: the filters, where it starts (`after`, else `offset` runs from the
// newest), its size, and whether to count every run the filters match.
struct RunQuery {
    std::optional<std::string> flow;
    std::optional<std::string> outcome;
    std::optional<RunStatus> status;
    std::optional<RunCursor> after;
    std::uint64_t offset = 0;
    std::uint64_t limit = 50;
    bool count = true;
};

struct RunPage {
    std::vector<StoredRun> runs;
    bool more = false;                  // more runs match after the last one
    std::optional<RunCursor> next;      // where the next page starts, when `more`
    std::optional<std::uint64_t> total; // every run the filters match, when counted
};

// The status named `text` ("finished", "unfinished", "abandoned", "waiting"), or none.
std::optional<RunStatus> run_status_of(std::string_view text);

// The runs that `select` selects, read from `store` (its own query when it has one, else its
// whole list filtered here), and how many match it (its limit, offset and cursor aside).
[[nodiscard]] expected<std::vector<StoredRun>, std::string> select_runs(LedgerStore &store,
                                                                        const RunSelect &select);
[[nodiscard]] expected<std::uint64_t, std::string> count_runs(LedgerStore &store,
                                                              const RunSelect &select);

// The names of the flows of `store`'s runs, each once, in order.
[[nodiscard]] expected<std::vector<std::string>, std::string> run_flows(LedgerStore &store);

// A page of `store`'s run list. A status is judged by run_status on each row (a lease and a
// process are looked at as the page is read); the query narrows the rows it judges to those whose
// end is or is not written, which every status implies.
[[nodiscard]] expected<RunPage, std::string> runs_page(LedgerStore &store, const RunQuery &query);

// A digest of everything the verifier reads of a run: its row's fields but the lease and owner,
// each entry's columns, each condensate's and each gate's request and decision. Two reads with the
// same fingerprint give the same verdict, so a verdict kept with it holds exactly while the run's
// stored rows are unchanged.
Digest run_fingerprint(const StoredRun &run, const std::vector<StoredEntry> &entries,
                       const std::vector<StoredCondensate> &condensates,
                       const std::vector<ParkedApproval> &requests = {});

} // namespace qm
