// python/ledger.cpp: the private functions that read and verify ledger stores, and the one that
// derives a signing key's public half, under `quillmarsh.Ledger`, `verify_ledger` and the
// `ledger` and `keygen` commands.
#include "python/ledger.h"

#include "python/args.h"

#include "core/cbor.h"
#include "core/signing.h"
#include "store/ledger_store.h"
#include "store/parked_gate.h"
#include "store/run_list.h"
#include "store/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

namespace qm::py {
namespace {

// Returns false when `value` is null (a conversion before it failed and left its Python error set)
// or when the insert fails. PyDict_SetItemString takes its own reference, so the Ref's reference
// can be dropped afterwards. Callers chain these with `||`, so the first failure stops the chain
// and later values are never built.
bool set_item(PyObject *dict, const char *key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Wraps None as a Ref so an absent field has the same owned-Ref shape as every built value and can
// go straight into set_item.
Ref none() {
    return Ref::borrow(Py_None);
}

// An absent optional becomes None and a present one becomes a str, so rows keep a key for every
// field whether or not the store had a value.
Ref maybe_str(const std::optional<std::string> &value) {
    return value ? str(*value) : none();
}

// Null with the Python error set when the int cannot be made; set_item then treats that null as a
// failure.
Ref integer(std::int64_t value) {
    return Ref::steal(PyLong_FromLongLong(value));
}

// Copies the bytes into a new Python bytes object. The size is cast to Py_ssize_t because that is
// the length type the C API takes.
Ref bytes(const cbor::Bytes &value) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(value.data()),
                                                static_cast<Py_ssize_t>(value.size())));
}

// `std::string(item)` lets T be any type convertible to a string. On any failure the partly built
// list is dropped and an empty Ref comes back with the Python error set.
template <class T> Ref str_list(const std::vector<T> &items) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return {};
    for (const auto &item : items) {
        Ref each = str(std::string(item));
        if (!each || PyList_Append(list.get(), each.get()) < 0)
            return {};
    }
    return list;
}

// Each position goes through `integer`, so it is passed to Python as a signed 64-bit value.
Ref int_list(const std::vector<std::uint64_t> &items) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return {};
    for (std::uint64_t item : items) {
        Ref each = integer(static_cast<std::int64_t>(item));
        if (!each || PyList_Append(list.get(), each.get()) < 0)
            return {};
    }
    return list;
}

// Opens the store named by the `store` argument (a path, os.PathLike, or a postgresql:// URL),
// never making one. Null with OSError set when it cannot be read.
std::shared_ptr<LedgerStore> open_for_reading(PyObject *store, const char *function) {
    std::string where;
    // to_fs_path accepts the forms the comment above lists and sets the Python error itself when
    // it fails, so this returns null without raising again.
    if (!to_fs_path(store, {function, "store"}, where))
        return nullptr;
    // Starts with an empty error value so that it can be assigned inside the GIL-free scope below.
    expected<std::shared_ptr<LedgerStore>, std::string> opened = unexpected(std::string());
    {
        // Opening may wait on the disk or a server. This scope calls no Python API, and set_error
        // is called only after the scope ends.
        NoGil released;
        // The `false` argument is what keeps a missing store from being made, as the comment above
        // states.
        opened = open_ledger_store(where, false);
    }
    if (!opened) {
        set_error(PyExc_OSError, opened.error());
        return nullptr;
    }
    return *std::move(opened);
}

// A store's answer, or null with OSError set.
template <class T> std::optional<T> answered(expected<T, std::string> answer, LedgerStore &store) {
    // Turns a store failure into an OSError that names where the store is, for example "could not
    // read the ledger store <where>: <error>".
    if (!answer) {
        set_error(PyExc_OSError, fmt::format("could not read the ledger store {}: {}",
                                             store.where(), answer.error()));
        return std::nullopt;
    }
    return *std::move(answer);
}

// A run's owner: {"host", "pid", "start"}.
Ref owner_dict(const RunOwner &owner) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "host", str(owner.host)) ||
        !set_item(dict.get(), "pid", integer(owner.pid)) ||
        !set_item(dict.get(), "start", str(owner.start)))
        return {};
    return dict;
}

// The status is derived from the stored row by run_status, not read as a column, and is then
// rendered as its text.
Ref status_str(const StoredRun &run) {
    return str(std::string(run_status_text(run_status(run))));
}

// Builds one row per stored run. "signer" is None when the stored signer is empty, "ended_ms" is
// None while the run has no end, and "class" carries failure_class. If any field fails, the whole
// row is dropped.
Ref run_dict(const StoredRun &run) {
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_item(row.get(), "run", str(run.run)) ||
        !set_item(row.get(), "flow", str(run.flow)) ||
        !set_item(row.get(), "flow_digest", str(run.flow_digest)) ||
        !set_item(row.get(), "input", maybe_str(run.input)) ||
        !set_item(row.get(), "nodes", str(run.nodes)) ||
        !set_item(row.get(), "signer", run.signer.empty() ? none() : str(run.signer)) ||
        !set_item(row.get(), "key_id", str(run.key_id)) ||
        !set_item(row.get(), "started_ms", integer(run.started_ms)) ||
        !set_item(row.get(), "ended_ms", run.ended_ms ? integer(*run.ended_ms) : none()) ||
        !set_item(row.get(), "outcome", maybe_str(run.outcome)) ||
        !set_item(row.get(), "class", maybe_str(run.failure_class)) ||
        !set_item(row.get(), "failure", maybe_str(run.failure)) ||
        !set_item(row.get(), "spent", maybe_str(run.spent)) ||
        !set_item(row.get(), "output", maybe_str(run.output)) ||
        !set_item(row.get(), "owner", owner_dict(run.owner)) ||
        !set_item(row.get(), "lease_ms", integer(run.lease_ms)) ||
        !set_item(row.get(), "status", status_str(run)))
        return {};
    return row;
}

// A CBOR tree as Python values: byte strings as bytes, maps as dicts with their keys as given;
// with `plain`, fit for JSON: byte strings as lower-case hex, every key as text (str() of it).
Ref python_of(const cbor::Value &value, bool plain = false) {
    switch (value.kind()) {
    case cbor::Kind::Integer: {
        // Negative values go through the signed conversion and non-negative ones through the
        // unsigned one, so a non-negative value above the signed 64-bit range still converts.
        const cbor::Int n = value.as_int();
        return n < 0 ? Ref::steal(PyLong_FromLongLong(static_cast<long long>(n)))
                     : Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(n)));
    }
    case cbor::Kind::Bytes:
        if (plain) {
            // Lower-case digit table, indexed by a nibble value from 0 to 15.
            static constexpr char HEX[] = "0123456789abcdef";
            const cbor::Bytes &raw = value.as_bytes();
            // Two characters per byte, written by index.
            std::string text(raw.size() * 2, '0');
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // High nibble first. For example, byte 0x3c gives HEX[3]='3' then HEX[12]='c', so
                // "3c".
                text[2 * i] = HEX[raw[i] >> 4];
                text[2 * i + 1] = HEX[raw[i] & 0xf];
            }
            return str(text);
        }
        return bytes(value.as_bytes());
    case cbor::Kind::Float:
        return Ref::steal(PyFloat_FromDouble(value.as_float()));
    case cbor::Kind::Text:
        return str(value.as_text());
    case cbor::Kind::Bool:
        return Ref::borrow(value.as_bool() ? Py_True : Py_False);
    case cbor::Kind::Null:
        return none();
    case cbor::Kind::Tag:
        // The tag number is dropped and only the tagged value is converted.
        return python_of(value.as_tag().value(), plain);
    case cbor::Kind::Array: {
        Ref list = Ref::steal(PyList_New(0));
        if (!list)
            return {};
        for (const cbor::Value &item : value.as_array()) {
            Ref each = python_of(item, plain);
            if (!each || PyList_Append(list.get(), each.get()) < 0)
                return {};
        }
        return list;
    }
    case cbor::Kind::Map: {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict)
            return {};
        // With `plain`, keys that are equal once turned into text collide: integer key 1 and text
        // key "1" both become "1", and PyDict_SetItem keeps the later one.
        for (const auto &[k, v] : value.as_map()) {
            Ref key = python_of(k, plain);
            // Byte-string keys are already hex text under `plain`, so only keys such as integers,
            // floats or bools go through str(). If str() fails, the key becomes null and the check
            // below returns.
            if (plain && key && !PyUnicode_Check(key.get()))
                key = Ref::steal(PyObject_Str(key.get()));
            Ref item = python_of(v, plain);
            if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0)
                return {};
        }
        return dict;
    }
    }
    // Reached only for a kind the switch does not list.
    return none();
}

PyObject *ledger_runs(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_ledger_runs", {"store", "run"}, 2, 1};
    std::array<PyObject *, 2> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    std::optional<std::string> only;
    // A missing `run` or a `run` of None means every run the store holds.
    if (s[1] && s[1] != Py_None) {
        std::string run;
        if (!to_str(s[1], {sig.function, "run"}, run))
            return nullptr;
        only = std::move(run);
    }
    auto store = open_for_reading(s[0], sig.function);
    if (!store)
        return nullptr;
    std::optional<std::vector<StoredRun>> runs;
    {
        // The store read runs without the GIL, and the Python list is built only after the scope
        // ends.
        NoGil released;
        runs = answered(store->runs(only), *store);
    }
    if (!runs)
        return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    // Rows keep the order the store answered them in. A failed row or append drops the list and
    // returns null with the error set.
    for (const StoredRun &run : *runs) {
        Ref row = run_dict(run);
        if (!row || PyList_Append(list.get(), row.get()) < 0)
            return nullptr;
    }
    // release hands the list's reference to the caller.
    return list.release();
}

// An optional text argument: false with TypeError set when it is neither None nor a str.
bool optional_str(PyObject *o, Arg arg, std::optional<std::string> &out) {
    // A missing or None argument leaves `out` untouched, so any value set before the call, such as
    // a RunQuery field, stays.
    if (!o || o == Py_None)
        return true;
    std::string text;
    if (!to_str(o, arg, text))
        return false;
    out = std::move(text);
    return true;
}

// Reads a run's entries and outputs and answers the fingerprint of what the verifier reads.
expected<Digest, std::string> fingerprint_of(LedgerStore &store, const StoredRun &run) {
    // QM_TRY returns the first read error. Entries, condensates and parked requests are read in
    // that order, and they are the same three inputs ledger_verify reads for a run's fingerprint.
    QM_TRY(auto entries, store.entries(run.run));
    QM_TRY(auto condensates, store.condensates(run.run));
    QM_TRY(auto requests, store.parked_requests(run.run));
    return run_fingerprint(run, entries, condensates, requests);
}

PyObject *ledger_page(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_ledger_page",
                                   {"store", "flow", "status", "outcome", "cursor", "offset",
                                    "limit", "count", "fingerprints", "flows"},
                                   1,
                                   1};
    std::array<PyObject *, 10> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    // Fields that are not passed keep RunQuery's own values. Only the arguments given overwrite
    // them below.
    RunQuery query;
    std::optional<std::string> status, cursor;
    bool fingerprints = false, with_flows = false;
    if (!optional_str(s[1], {sig.function, "flow"}, query.flow) ||
        !optional_str(s[2], {sig.function, "status"}, status) ||
        !optional_str(s[3], {sig.function, "outcome"}, query.outcome) ||
        !optional_str(s[4], {sig.function, "cursor"}, cursor) ||
        (s[5] && !to_u64(s[5], {sig.function, "offset"}, query.offset)) ||
        (s[6] && !to_u64(s[6], {sig.function, "limit"}, query.limit)) ||
        (s[7] && !to_bool(s[7], {sig.function, "count"}, query.count)) ||
        (s[8] && !to_bool(s[8], {sig.function, "fingerprints"}, fingerprints)) ||
        (s[9] && !to_bool(s[9], {sig.function, "flows"}, with_flows)))
        return nullptr;
    if (status) {
        // Unknown status text makes run_status_of return nothing, which raises a ValueError naming
        // the four accepted words.
        query.status = run_status_of(*status);
        if (!query.status)
            return raise(PyExc_ValueError,
                         fmt::format("`status` must be one of \"finished\", \"unfinished\", "
                                     "\"abandoned\" or \"waiting\", not {:?}",
                                     *status));
    }
    if (cursor) {
        // The cursor is accepted only in the text form run_cursor_text gives as a page's "next";
        // anything else is a ValueError.
        query.after = run_cursor_of(*cursor);
        if (!query.after)
            return raise(
                PyExc_ValueError,
                fmt::format("`cursor` must be a page's `next` as given, not {:?}", *cursor));
    }
    // Checked before the store is opened, so a bad limit never touches the store. For example, 0
    // and 1001 are rejected, while 1 and 1000 pass.
    if (query.limit < 1 || query.limit > 1000)
        return raise(PyExc_ValueError,
                     fmt::format("`limit` must be from 1 to 1000, not {}", query.limit));
    auto store = open_for_reading(s[0], sig.function);
    if (!store)
        return nullptr;
    std::optional<RunPage> page;
    std::vector<Digest> prints;
    std::optional<std::vector<std::string>> flows;
    {
        // All store reads share one GIL-free scope. Any failure resets `page`, so the call fails
        // as a whole rather than returning a partial page.
        NoGil released;
        page = answered(runs_page(*store, query), *store);
        // The flow list is read only when the page read succeeded and `flows` was asked for.
        if (page && with_flows) {
            flows = answered(run_flows(*store), *store);
            if (!flows)
                page.reset();
        }
        // The `page` test stops the loop as soon as a read fails. Each fingerprint costs three
        // more store reads for its run.
        for (std::size_t i = 0; page && fingerprints && i < page->runs.size(); ++i) {
            auto print = answered(fingerprint_of(*store, page->runs[i]), *store);
            if (!print) {
                page.reset();
                break;
            }
            // `prints` stays index-aligned with page->runs and is read below only when
            // `fingerprints` is set.
            prints.push_back(*print);
        }
    }
    if (!page)
        return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    Ref out = Ref::steal(PyDict_New());
    if (!list || !out)
        return nullptr;
    for (std::size_t i = 0; i < page->runs.size(); ++i) {
        Ref row = run_dict(page->runs[i]);
        if (!row ||
            (fingerprints && !set_item(row.get(), "fingerprint", str(prints[i].to_hex()))) ||
            PyList_Append(list.get(), row.get()) < 0)
            return nullptr;
    }
    // "next" is None when the page has no following cursor, and "total" is None when the page
    // carries no count. The "flows" key is present only when flows were read.
    if (!set_item(out.get(), "runs", std::move(list)) ||
        !set_item(out.get(), "more", Ref::borrow(page->more ? Py_True : Py_False)) ||
        !set_item(out.get(), "next", page->next ? str(run_cursor_text(*page->next)) : none()) ||
        !set_item(out.get(), "total",
                  page->total ? integer(static_cast<std::int64_t>(*page->total)) : none()) ||
        (flows && !set_item(out.get(), "flows", str_list(*flows))))
        return nullptr;
    return out.release();
}

// One run's verdict as `_ledger_verify` gives it, with the fingerprint of what was verified when
// given.
Ref verdict_dict(const RunVerdict &v, const std::string &status,
                 const std::optional<Digest> &print) {
    // "verified" is true exactly when the verdict has no `fault`. "signatures" carries
    // signed_evidence, and "fingerprint" appears only when a digest is given.
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_item(row.get(), "run", str(v.run)) ||
        !set_item(row.get(), "flow", str(v.flow)) ||
        !set_item(row.get(), "records", integer(static_cast<std::int64_t>(v.records))) ||
        !set_item(row.get(), "settlements", integer(static_cast<std::int64_t>(v.settlements))) ||
        !set_item(row.get(), "notes", integer(static_cast<std::int64_t>(v.notes))) ||
        !set_item(row.get(), "proposals", integer(static_cast<std::int64_t>(v.proposals))) ||
        !set_item(row.get(), "signatures", integer(static_cast<std::int64_t>(v.signed_evidence))) ||
        !set_item(row.get(), "finished", Ref::borrow(v.finished ? Py_True : Py_False)) ||
        !set_item(row.get(), "status", str(status)) ||
        !set_item(row.get(), "outcome", maybe_str(v.outcome)) ||
        !set_item(row.get(), "verified", Ref::borrow(v.fault ? Py_False : Py_True)) ||
        !set_item(row.get(), "fault", maybe_str(v.fault)) ||
        !set_item(row.get(), "faults", str_list(v.faults)) ||
        !set_item(row.get(), "unproved", str_list(v.unproved)) ||
        !set_item(row.get(), "faulty_entries", int_list(v.faulty_entries)) ||
        (print && !set_item(row.get(), "fingerprint", str(print->to_hex()))))
        return {};
    return row;
}

// What the store shows of the run's parked gates, proved: each request the run's ledger does
// not bind (its note's place marked), then each decision whose signature does not verify with
// the key its request names.
void add_request_faults(RunVerdict &verdict, const StoredRun &run,
                        const std::vector<StoredEntry> &entries,
                        const std::vector<ParkedApproval> &requests) {
    std::vector<std::string> found;
    // request_faults is told whether the run is signed (a non-empty signer) and receives the
    // positions already marked faulty.
    for (RequestFault &fault :
         request_faults(requests, entries, !run.signer.empty(), verdict.faulty_entries)) {
        // upper_bound keeps the sorted order of faulty_entries. For example, inserting 4 into
        // [2,5] gives [2,4,5], and inserting 5 gives [2,5,5] with the copy placed after the
        // existing 5.
        if (fault.pos)
            verdict.faulty_entries.insert(std::upper_bound(verdict.faulty_entries.begin(),
                                                           verdict.faulty_entries.end(),
                                                           *fault.pos),
                                          *fault.pos);
        found.push_back(std::move(fault.text));
    }
    // Decision faults are gathered after all request faults, so they come later in `faults`.
    for (std::string &fault : decision_faults(requests))
        found.push_back(std::move(fault));
    for (std::string &fault : found) {
        // A fault already set by verify_stored_run stays the headline fault. Otherwise the first
        // fault found here becomes it, which makes "verified" false.
        if (!verdict.fault)
            verdict.fault = fault;
        verdict.faults.push_back(std::move(fault));
    }
    // After the sorted inserts, every duplicate sits next to its twin, so std::unique removes them
    // all. In the example [2,5,5], the result is [2,5].
    verdict.faulty_entries.erase(
        std::unique(verdict.faulty_entries.begin(), verdict.faulty_entries.end()),
        verdict.faulty_entries.end());
}

PyObject *ledger_entries(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_ledger_entries", {"store", "run", "plain", "verify"}, 2, 2};
    std::array<PyObject *, 4> s{};
    std::string run;
    bool plain = false, verify = false;
    if (!parse_args(sig, args, nargs, kwnames, s) || !to_str(s[1], {sig.function, "run"}, run) ||
        (s[2] && !to_bool(s[2], {sig.function, "plain"}, plain)) ||
        (s[3] && !to_bool(s[3], {sig.function, "verify"}, verify)))
        return nullptr;
    auto store = open_for_reading(s[0], sig.function);
    if (!store)
        return nullptr;
    std::optional<std::vector<StoredRun>> rows;
    std::optional<std::vector<StoredEntry>> entries;
    std::optional<std::vector<StoredCondensate>> condensates;
    std::optional<RunVerdict> verdict;
    std::optional<Digest> print;
    {
        NoGil released;
        // With `verify`, the row first: entries a run writes meanwhile are read with the rest,
        // and the verdict is of exactly what is read here.
        if (verify)
            rows = answered(store->runs(run), *store);
        // Without `verify`, entries are read directly. With it, they are read only once the run's
        // row was read.
        if (!verify || rows)
            entries = answered(store->entries(run), *store);
        if (entries)
            condensates = answered(store->condensates(run), *store);
        std::optional<std::vector<ParkedApproval>> requests;
        // Parked requests, and with them the verdict, are read only when the store holds a row for
        // this run. With no row, the verdict stays empty and the row and verdict are returned as
        // None.
        if (condensates && rows && !rows->empty())
            requests = answered(store->parked_requests(run), *store);
        if (requests) {
            // No key is passed here, unlike ledger_verify, which passes its `key` argument.
            verdict = verify_stored_run(rows->front(), *entries, *condensates, std::nullopt);
            add_request_faults(*verdict, rows->front(), *entries, *requests);
            print = run_fingerprint(rows->front(), *entries, *condensates, *requests);
        }
    }
    // A failed entries or condensates read, including one skipped because the row read failed,
    // makes the whole call fail.
    if (!entries || !condensates)
        return nullptr;
    Ref list = Ref::steal(PyList_New(0));
    Ref outputs = Ref::steal(PyDict_New());
    if (!list || !outputs)
        return nullptr;
    for (const StoredEntry &entry : *entries) {
        Ref row = Ref::steal(PyDict_New());
        // An entry whose bytes do not decode gets None under "entry" instead of failing the call;
        // its raw bytes are still under "bytes".
        auto tree = cbor::decode(entry.bytes);
        Ref decoded = tree ? python_of(*tree, plain) : none();
        if (!row || !decoded ||
            !set_item(row.get(), "pos", integer(static_cast<std::int64_t>(entry.pos))) ||
            !set_item(row.get(), "kind", str(std::string(entry_kind_text(entry.kind)))) ||
            !set_item(row.get(), "seq",
                      entry.seq ? integer(static_cast<std::int64_t>(*entry.seq)) : none()) ||
            !set_item(row.get(), "node", integer(entry.node)) ||
            !set_item(row.get(), "detail", str(entry.detail)) ||
            !set_item(row.get(), "bytes", bytes(entry.bytes)) ||
            !set_item(row.get(), "digest", bytes(entry.digest)) ||
            !set_item(row.get(), "entry", std::move(decoded)) ||
            PyList_Append(list.get(), row.get()) < 0)
            return nullptr;
    }
    // Outputs are keyed by condensate digest. If a digest repeats, the later condensate replaces
    // the earlier pair.
    for (const StoredCondensate &condensate : *condensates) {
        Ref key = bytes(condensate.digest);
        Ref text = str(condensate.text);
        Ref record = bytes(condensate.record);
        Ref pair =
            key && text && record ? Ref::steal(PyTuple_Pack(2, record.get(), text.get())) : Ref();
        if (!pair || PyDict_SetItem(outputs.get(), key.get(), pair.get()) < 0)
            return nullptr;
    }
    // Without `verify`, the result is a 2-tuple (entries, outputs); with it, a 4-tuple that adds
    // the row and the verdict.
    if (!verify)
        return PyTuple_Pack(2, list.get(), outputs.get());
    // Both the row and the verdict are None when no verdict was made, that is, when the store
    // holds no row for the run.
    Ref row = verdict ? run_dict(rows->front()) : none();
    Ref checked =
        verdict
            ? verdict_dict(*verdict, std::string(run_status_text(run_status(rows->front()))), print)
            : none();
    if (!row || !checked)
        return nullptr;
    return PyTuple_Pack(4, list.get(), outputs.get(), row.get(), checked.get());
}

PyObject *ledger_verify(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_ledger_verify", {"store", "run", "key", "fingerprint"}, 1, 1};
    std::array<PyObject *, 4> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    std::optional<std::string> only;
    std::optional<PublicKey> key;
    if (s[1] && s[1] != Py_None) {
        std::string run;
        if (!to_str(s[1], {sig.function, "run"}, run))
            return nullptr;
        only = std::move(run);
    }
    if (s[2] && s[2] != Py_None) {
        std::string text;
        if (!to_str(s[2], {sig.function, "key"}, text))
            return nullptr;
        // Text that public_key_of_hex does not accept raises a ValueError before the store is
        // opened.
        key = public_key_of_hex(text);
        if (!key)
            return raise(PyExc_ValueError,
                         fmt::format("`key` must be a public key as 64 hex digits (as `keygen` "
                                     "prints it), not {:?}",
                                     text));
    }
    bool fingerprint = false;
    if (s[3] && !to_bool(s[3], {sig.function, "fingerprint"}, fingerprint))
        return nullptr;
    auto store = open_for_reading(s[0], sig.function);
    if (!store)
        return nullptr;
    std::vector<RunVerdict> verdicts;
    std::vector<std::string> statuses;
    std::vector<Digest> prints;
    std::optional<std::string> failed;
    {
        NoGil released;
        // Reads here do not go through `answered`. The first error is kept as text in `failed` and
        // raised only after the GIL is back.
        auto runs = store->runs(only);
        if (!runs)
            failed = runs.error();
        // A failed run list makes the loop run over nothing.
        for (const StoredRun &run : runs ? *runs : std::vector<StoredRun>{}) {
            auto entries = store->entries(run.run);
            // Condensates are read only when the entries read succeeded. Otherwise the
            // default-constructed value is never inspected, because the error is taken from
            // `entries`.
            auto condensates = entries ? store->condensates(run.run)
                                       : expected<std::vector<StoredCondensate>, std::string>();
            if (!entries || !condensates) {
                failed = entries ? condensates.error() : entries.error();
                // The first run whose reads fail stops the loop, and the verdicts gathered so far
                // are discarded by the raise below.
                break;
            }
            // The decisions people wrote on the run's parked gates, each checked with its key.
            auto requests = store->parked_requests(run.run);
            if (!requests) {
                failed = requests.error();
                break;
            }
            // The caller's key, if given, is passed to verify_stored_run.
            verdicts.push_back(verify_stored_run(run, *entries, *condensates, key));
            // The fingerprint depends only on what was read, so it does not matter that it is
            // computed before the request faults are added.
            if (fingerprint)
                prints.push_back(run_fingerprint(run, *entries, *condensates, *requests));
            add_request_faults(verdicts.back(), run, *entries, *requests);
            // `statuses`, and `prints` when requested, stay index-aligned with `verdicts`.
            statuses.emplace_back(run_status_text(run_status(run)));
        }
    }
    if (failed)
        return raise(PyExc_OSError, fmt::format("could not read the ledger store {}: {}",
                                                store->where(), *failed));
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        Ref row = verdict_dict(verdicts[i], statuses[i],
                               fingerprint ? std::optional(prints[i]) : std::nullopt);
        if (!row || PyList_Append(list.get(), row.get()) < 0)
            return nullptr;
    }
    return list.release();
}

PyObject *signing_public_key(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static constexpr Signature sig{"_signing_public_key", {"seed"}, 1, 1};
    std::array<PyObject *, 1> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    char *data = nullptr;
    Py_ssize_t size = 0;
    // Only a bytes object of exactly 32 bytes passes. A bytearray, a str or any other length gets
    // the same ValueError. PyBytes_Check runs first, so PyBytes_AsStringAndSize only ever sees
    // bytes.
    if (!PyBytes_Check(s[0]) || PyBytes_AsStringAndSize(s[0], &data, &size) < 0 || size != 32)
        return raise(PyExc_ValueError, "a signing key's seed must be 32 bytes");
    std::array<std::uint8_t, 32> seed{};
    // Copies the seed into a fixed-size local array for from_seed.
    std::copy(data, data + 32, seed.begin());
    LocalKey key = LocalKey::from_seed("quillmarsh-py", seed);
    // Clears the local copy once the key is made. The caller's bytes object still holds the seed.
    std::fill(seed.begin(), seed.end(), 0);
    // Returns the public half as hex text.
    return str(public_key_hex(key.public_key())).release();
}

} // namespace

// The "name(args)\n--\n\n" start of each docstring is the form CPython reads as the function's
// text signature.
PyMethodDef LEDGER_RUNS_DEF{
    "_ledger_runs", method_cast(fastcall<ledger_runs>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_runs(store, run=None)\n--\n\nThe runs a ledger store holds (only `run` when given), "
    "as dicts.\n\nOSError when the store cannot be read."};

PyMethodDef LEDGER_PAGE_DEF{
    "_ledger_page", method_cast(fastcall<ledger_page>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_page(store, flow=None, status=None, outcome=None, cursor=None, offset=0, limit=50, "
    "count=True, fingerprints=False, flows=False)\n--\n\nOne page of a ledger store's runs, newest "
    "first: "
    "{\"runs\", \"more\", \"next\", \"total\"}.\n\nOSError when the store cannot be read."};

PyMethodDef LEDGER_ENTRIES_DEF{
    "_ledger_entries", method_cast(fastcall<ledger_entries>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_entries(store, run, plain=False, verify=False)\n--\n\nA stored run's entries in "
    "order, each a dict "
    "with its decoded `entry` (with `plain`, byte strings as hex and keys as text), and its "
    "outputs\n(condensate digest -> (condensate record, text)); with `verify`, also the run's row "
    "and its\nverdict with its fingerprint, read with them (both None when the store does not "
    "hold it).\n\nOSError when the store cannot be read."};

PyMethodDef LEDGER_VERIFY_DEF{
    "_ledger_verify", method_cast(fastcall<ledger_verify>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_verify(store, run=None, key=None, fingerprint=False)\n--\n\nVerifies every run of a "
    "ledger store (or "
    "`run`): one dict per run.\n\nOSError when the store cannot be read."};

PyMethodDef SIGNING_PUBLIC_KEY_DEF{
    "_signing_public_key", method_cast(fastcall<signing_public_key>), METH_FASTCALL | METH_KEYWORDS,
    "_signing_public_key(seed)\n--\n\nThe public key of a 32-byte Ed25519 seed, in hex."};

} // namespace qm::py
