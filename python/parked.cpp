// python/parked.cpp: the private functions under `python -m quillmarsh approve`: a stored run's
// gate requests as dicts, and a person's signed decision written on one of them.
#include "python/parked.h"

#include "python/args.h"

#include "core/signing.h"
#include "store/ledger_store.h"
#include "store/parked_gate.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

namespace qm::py {
namespace {

bool set_item(PyObject *dict, const char *key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref maybe_str(const std::optional<std::string> &value) {
    return value ? str(*value) : Ref::borrow(Py_None);
}

Ref maybe_int(const std::optional<std::int64_t> &value) {
    return value ? Ref::steal(PyLong_FromLongLong(*value)) : Ref::borrow(Py_None);
}

// The store named by `store` (a path, os.PathLike, or a postgresql:// URL), never made; for
// writing when `write` (a store found first as it is, then opened to write). Null with OSError
// set when it cannot be opened.
std::shared_ptr<LedgerStore> open_store(PyObject *store, const char *function, bool write = false) {
    std::string where;
    if (!to_fs_path(store, {function, "store"}, where))
        return nullptr;
    expected<std::shared_ptr<LedgerStore>, std::string> opened = unexpected(std::string());
    {
        NoGil released;
        opened = open_ledger_store(where, false);
        if (opened && write && !is_postgres_url(where)) {
            opened->reset();
            opened = open_ledger_store(where, true);
        }
    }
    if (!opened) {
        set_error(PyExc_OSError, opened.error());
        return nullptr;
    }
    return *std::move(opened);
}

bool text_arg(PyObject *value, const char *name, std::string &out) {
    const char *text = PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, nullptr) : nullptr;
    if (!text) {
        PyErr_Clear();
        raise(PyExc_TypeError, fmt::format("`{}` must be a str", name));
        return false;
    }
    out = text;
    return true;
}

Ref request_dict(const ParkedApproval &r) {
    Ref row = Ref::steal(PyDict_New());
    if (!row || !set_item(row.get(), "run", str(r.run)) ||
        !set_item(row.get(), "request", str(r.request)) ||
        !set_item(row.get(), "node", Ref::steal(PyLong_FromUnsignedLong(r.node))) ||
        !set_item(row.get(), "policy", str(r.policy)) ||
        !set_item(row.get(), "version", str(r.version)) ||
        !set_item(row.get(), "detail", str(r.detail)) ||
        !set_item(row.get(), "approvers", str(r.approvers)) ||
        !set_item(row.get(), "timeout_ms", maybe_int(r.timeout_ms)) ||
        !set_item(row.get(), "requested_ms", maybe_int(r.requested_ms)) ||
        !set_item(row.get(), "identity", maybe_str(r.identity)) ||
        !set_item(row.get(), "approved",
                  r.approved ? Ref::borrow(*r.approved ? Py_True : Py_False)
                             : Ref::borrow(Py_None)) ||
        !set_item(row.get(), "reason", maybe_str(r.reason)) ||
        !set_item(row.get(), "signature", maybe_str(r.signature)) ||
        !set_item(row.get(), "decided_ms", maybe_int(r.decided_ms)) ||
        !set_item(row.get(), "clock_ms", maybe_int(r.clock_ms)) ||
        !set_item(row.get(), "lapsed", Ref::borrow(lapsed(r) ? Py_True : Py_False)))
        return {};
    return row;
}

PyObject *ledger_requests(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_ledger_requests", {"store", "run"}, 2, 2};
    std::array<PyObject *, 2> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    std::string run;
    if (!text_arg(s[1], "run", run))
        return nullptr;
    auto store = open_store(s[0], sig.function);
    if (!store)
        return nullptr;
    expected<std::vector<ParkedApproval>, std::string> held = unexpected(std::string());
    {
        NoGil released;
        held = store->parked_requests(run);
    }
    if (!held)
        return raise(PyExc_OSError, fmt::format("could not read the ledger store {}: {}",
                                                store->where(), held.error()));
    Ref list = Ref::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (const ParkedApproval &request : *held) {
        Ref row = request_dict(request);
        if (!row || PyList_Append(list.get(), row.get()) < 0)
            return nullptr;
    }
    return list.release();
}

PyObject *ledger_decide(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{
        "_ledger_decide",
        {"store", "run", "request", "identity", "approved", "reason", "seed"},
        7,
        7};
    std::array<PyObject *, 7> s{};
    if (!parse_args(sig, args, nargs, kwnames, s))
        return nullptr;
    std::string run, request, identity;
    if (!text_arg(s[1], "run", run) || !text_arg(s[2], "request", request) ||
        !text_arg(s[3], "identity", identity))
        return nullptr;
    if (!PyBool_Check(s[4]))
        return raise(PyExc_TypeError, "`approved` must be a bool");
    std::optional<std::string> reason;
    if (s[5] != Py_None) {
        std::string text;
        if (!text_arg(s[5], "reason", text))
            return nullptr;
        reason = std::move(text);
    }
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (!PyBytes_Check(s[6]) || PyBytes_AsStringAndSize(s[6], &data, &size) < 0 || size != 32) {
        PyErr_Clear();
        return raise(PyExc_ValueError, "a signing key's seed must be 32 bytes");
    }
    auto digest = Digest::from_hex(request);
    if (!digest)
        return raise(PyExc_ValueError, "`request` must be a request's digest, 64 hex digits");
    Decision decision;
    decision.identity = std::move(identity);
    decision.approved = s[4] == Py_True;
    decision.reason = std::move(reason);
    {
        std::array<std::uint8_t, 32> seed{};
        std::copy(data, data + 32, seed.begin());
        LocalKey key = LocalKey::from_seed("approver", seed);
        sodium_memzero(seed.data(), seed.size());
        // An approval is signed over the request, a denial over its denial digest.
        decision.signature =
            key.sign_bytes((decision.approved ? *digest : denial_digest(*digest)).bytes());
    }
    auto store = open_store(s[0], sig.function, true);
    if (!store)
        return nullptr;
    std::optional<std::string> missing, refused, failed;
    {
        NoGil released;
        auto held = store->parked_requests(run);
        const ParkedApproval *found = nullptr;
        if (held)
            for (const ParkedApproval &each : *held)
                if (each.request == request)
                    found = &each;
        if (!held)
            failed = held.error();
        else if (!found)
            missing = fmt::format("the run {} has no gate request {}", run, request);
        else if (auto written = decide_proved(*store, *found, decision); !written)
            refused = written.error();
    }
    if (failed)
        return raise(PyExc_OSError, fmt::format("could not read the ledger store {}: {}",
                                                store->where(), *failed));
    if (missing)
        return raise(PyExc_LookupError, *missing);
    if (refused)
        return raise(PyExc_PermissionError, *refused);
    Py_RETURN_NONE;
}

} // namespace

PyMethodDef LEDGER_REQUESTS_DEF{
    "_ledger_requests", method_cast(fastcall<ledger_requests>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_requests(store, run)\n--\n\nThe gate requests a stored run parked at, with their "
    "decisions, as dicts.\n\nOSError when the store cannot be read."};

PyMethodDef LEDGER_DECIDE_DEF{
    "_ledger_decide", method_cast(fastcall<ledger_decide>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_decide(store, run, request, identity, approved, reason, seed)\n--\n\nWrites a "
    "person's decision on a parked gate request, once, signed with the 32-byte seed's "
    "key.\n\nLookupError for an unknown "
    "request; PermissionError when the identity or its key is not among the policy's approvers, "
    "or the request is decided already; OSError when the store fails."};

} // namespace qm::py
