// python/resume.cpp: going on with a run whose process is gone: the flow and manifests a store
// keeps of a run, the taking over of a run in its store (the steps it committed, read back so
// that the run, run again from its start, does not carry them out again), and the private module
// functions under `quillmarsh.resume`.
#include "python/resume.h"

#include "python/args.h"
#include "python/compile_cache.h"
#include "python/condense.h"
#include "python/flow.h"
#include "python/registry.h"
#include "python/run.h"
#include "python/runner.h"
#include "python/started_run.h"
#include "python/types.h"

#include "compile/plan.h"
#include "compile/registry.h"
#include "core/cbor.h"
#include "core/cbor_write.h"
#include "core/decimal.h"
#include "store/ledger_store.h"
#include "store/run_owner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <map>
#include <set>

namespace qm::py {
namespace {

using nlohmann::json;

std::optional<Digest> digest_in(const cbor::Value *value) {
    // Anything else gives nothing: a missing value, another kind, or a byte string whose length is
    // not exactly `Digest::SIZE`.
    if (!value || !value->is(cbor::Kind::Bytes) || value->as_bytes().size() != Digest::SIZE)
        return std::nullopt;
    Digest::Bytes bytes{};
    std::copy(value->as_bytes().begin(), value->as_bytes().end(), bytes.begin());
    return Digest(bytes);
}

std::uint64_t unsigned_in(const cbor::Value *value) {
    // A missing, non-integer, negative or out-of-range value reads as 0, so a damaged field counts
    // as nothing spent rather than failing the take-over.
    if (!value || !value->is(cbor::Kind::Integer) || value->as_int() < 0 ||
        value->as_int() > static_cast<cbor::Int>(std::numeric_limits<std::uint64_t>::max()))
        return 0;
    return static_cast<std::uint64_t>(value->as_int());
}

// A record's cost, as its entry holds it.
CostRecord cost_in(const cbor::Value *cost) {
    // A missing or non-map cost gives a default record. `usd` is only set when it is text that
    // parses as a decimal.
    CostRecord out;
    if (!cost || !cost->is(cbor::Kind::Map))
        return out;
    out.tokens_in = unsigned_in(cbor::find(*cost, "tokens_in"));
    out.tokens_out = unsigned_in(cbor::find(*cost, "tokens_out"));
    out.wall_ms = unsigned_in(cbor::find(*cost, "wall_ms"));
    out.tool_ms = unsigned_in(cbor::find(*cost, "tool_ms"));
    if (const cbor::Value *usd = cbor::find(*cost, "usd"); usd && usd->is(cbor::Kind::Text))
        if (auto amount = Decimal::parse(usd->as_text()))
            out.usd = *amount;
    return out;
}

// The digest of an output its tool returned as a list: that of the canonical CBOR array of its
// items (as the runner digests it).
std::optional<Digest> list_digest(const std::vector<std::string> &items) {
    // The items are encoded as text values in their order. For example, ["a","b"] is digested as
    // the canonical encoding of a two-item array of texts. It gives nothing when encoding fails.
    cbor::Array texts;
    texts.reserve(items.size());
    for (const std::string &item : items)
        texts.push_back(cbor::Value::text(item));
    auto encoded = cbor::encode_canonical(cbor::Value::array(std::move(texts)));
    if (!encoded)
        return std::nullopt;
    return Digest::of(std::span<const std::uint8_t>(*encoded));
}

// The kept outputs by the raw digest their condensate names.
struct KeptOutputs {
    // `by_raw` finds a condensate from the raw output digest it names. `by_digest` goes the other
    // way, from a condensate's own digest to that raw digest, so evidence that names condensates
    // can be traced back to outputs. With `emplace`, the first of any duplicates stays.
    std::map<Digest, const StoredCondensate *> by_raw;
    std::map<cbor::Bytes, std::pair<Digest, const StoredCondensate *>> by_digest;

    explicit KeptOutputs(const std::vector<StoredCondensate> &condensates) {
        for (const StoredCondensate &condensate : condensates) {
            auto tree = cbor::decode(condensate.record);
            // Records that cannot be decoded, or that name no raw digest, are skipped here. A step
            // that needs one of them fails later, in `outputs`.
            if (!tree)
                continue;
            if (auto raw = digest_in(cbor::find(*tree, "raw"))) {
                by_raw.emplace(*raw, &condensate);
                by_digest.emplace(condensate.digest, std::pair{*raw, &condensate});
            }
        }
    }

    // The raw digest of the kept output the evidence `inputs` (a list of digests) is bound to.
    std::optional<Digest> judged(const cbor::Value *inputs) const {
        if (!inputs || !inputs->is(cbor::Kind::Array))
            return std::nullopt;
        // Inputs that are not byte strings are passed over. The first input that names a kept
        // condensate decides.
        for (const cbor::Value &input : inputs->as_array())
            if (input.is(cbor::Kind::Bytes))
                if (auto found = by_digest.find(input.as_bytes()); found != by_digest.end())
                    return found->second.first;
        return std::nullopt;
    }

    // The condensate of `text` under `raw` exactly as it was kept: the same cut of the same text.
    expected<Condensate, std::string> condensate(const Digest &raw, const std::string &text,
                                                 const StoredCondensate &kept) const {
        auto tree = cbor::decode(kept.record);
        if (!tree)
            return unexpected(std::string("its kept condensate cannot be read"));
        const cbor::Value *lossy = cbor::find(*tree, "lossy");
        const std::uint64_t cap = unsigned_in(cbor::find(*tree, "cap"));
        const bool cut = lossy && lossy->is(cbor::Kind::Bool) && lossy->as_bool();
        // Only a kept condensate marked lossy was cut. Its cap is clamped to 32 bits, so a cap of
        // 5000000000 becomes 4294967295. An uncut one is made again with the largest budget, so
        // nothing is cut.
        const std::uint32_t budget = cut ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                               cap, std::numeric_limits<std::uint32_t>::max()))
                                         : std::numeric_limits<std::uint32_t>::max();
        Condensate made = condense_output(text, budget, raw);
        // Condensing again and comparing canonical bytes with the kept record proves the replayed
        // condensate is byte for byte the one the run handed on.
        if (canonical_bytes(made) != kept.record)
            return unexpected(std::string("its kept condensate is not one this engine makes of "
                                          "its output"));
        return made;
    }

    // What a committed step whose output is `raw` handed on: its condensate, or, for an output
    // its tool returned as a list, one condensate per item.
    expected<std::vector<Condensate>, std::string> outputs(const Digest &raw) const {
        auto found = by_raw.find(raw);
        if (found == by_raw.end())
            return unexpected(std::string("the store holds no output of it (a run without a "
                                          "dispatcher keeps none)"));
        const StoredCondensate &kept = *found->second;
        std::vector<Condensate> out;
        // When the kept text digests to `raw` itself, the output was a single text. Otherwise the
        // kept text must be the JSON array of the list's items.
        if (Digest::of(kept.text) == raw) {
            QM_TRY(auto made, condensate(raw, kept.text, kept));
            out.push_back(std::move(made));
            return out;
        }
        // Parsing does not throw here: invalid JSON gives a discarded value, which is not an array
        // and so fails the check below.
        const json items = json::parse(kept.text, nullptr, false);
        std::vector<std::string> texts;
        if (items.is_array())
            for (const json &item : items)
                if (item.is_string())
                    texts.push_back(item.get<std::string>());
        // The size comparison rejects arrays holding any non-string item. The digest check ties
        // the list to `raw`. For example, a tool that returned ["x","y"] is kept as the text
        // ["x","y"], and `raw` must be the digest of the two-text CBOR array.
        if (!items.is_array() || texts.size() != items.size() || list_digest(texts) != raw)
            return unexpected(std::string("its kept output does not match its digest"));
        // Each item is then found under its own raw digest, one condensate per item, in the list's
        // order.
        for (const std::string &item : texts) {
            const Digest item_raw = Digest::of(item);
            auto each = by_raw.find(item_raw);
            if (each == by_raw.end())
                return unexpected(std::string("the store holds no output of one of its items"));
            QM_TRY(auto made, condensate(item_raw, item, *each->second));
            out.push_back(std::move(made));
        }
        return out;
    }
};

// What the run's kept entries say: the steps it committed, with what each handed on and
// spent, and its last record (chain number and digest).
struct Taken {
    // The replay is held by a shared pointer because it is handed on to the started run as it
    // stands.
    std::shared_ptr<StepReplay> replay = std::make_shared<StepReplay>();
    std::optional<std::pair<std::uint64_t, Digest>> last_record;
};

// Records are read in the order the store gives them, and other entry kinds are skipped. A record
// without a readable detail, a string "to", or a step digest fails the whole take-over instead of
// being skipped.
expected<Taken, std::string> replay_of(const std::vector<StoredEntry> &entries,
                                       const std::vector<StoredCondensate> &condensates) {
    struct Seen {
        bool committed = false;
        std::optional<Digest> journal;
        CostRecord cost;
    };
    std::map<StepId, Seen> steps;
    Taken taken;
    const KeptOutputs kept(condensates);
    for (const StoredEntry &entry : entries) {
        if (entry.kind != EntryKind::Record)
            continue;
        auto tree = cbor::decode(entry.bytes);
        const json detail = json::parse(entry.detail, nullptr, false);
        if (!tree || !detail.is_object() || !detail.contains("to") || !detail["to"].is_string())
            return unexpected(fmt::format("record {} cannot be read", entry.pos));
        auto step = digest_in(cbor::find(*tree, "step"));
        if (!step)
            return unexpected(fmt::format("record {} names no step", entry.pos));
        const std::string to = detail["to"].get<std::string>();
        // The first record of a step creates its default state.
        Seen &seen = steps[StepId(*step)];
        // Only what comes after a step's last admission counts. A step committed, then admitted
        // again, is not committed until a later record says so.
        if (to == "admitted")
            seen = Seen{}; // the step begun again (a step run again after an earlier resume)
        // Any record may carry a journal digest and the latest one wins. A committing record whose
        // evidence names a kept condensate overrides it with the output that evidence judged.
        if (const cbor::Value *journal = cbor::find(*tree, "journal"))
            if (auto digest = digest_in(cbor::find(*journal, "digest")))
                seen.journal = digest;
        if (to == "condensed")
            seen.cost = cost_in(cbor::find(*tree, "cost"));
        if (to == "committed") {
            seen.committed = true;
            // The output its committing evidence judged.
            if (const cbor::Value *evidence = cbor::find(*tree, "evidence"))
                if (auto raw = kept.judged(cbor::find(*evidence, "inputs")))
                    seen.journal = raw;
        }
        // Each record with a sequence number and a full-size digest replaces the last one seen, so
        // the chain goes on after the last such record in the store's order.
        Digest::Bytes last{};
        if (entry.seq && entry.digest.size() == last.size()) {
            std::copy(entry.digest.begin(), entry.digest.end(), last.begin());
            taken.last_record = std::pair{*entry.seq, Digest(last)};
        }
    }
    // Only committed steps are replayed. A committed step whose output cannot be rebuilt fails the
    // resume rather than being carried out again.
    for (const auto &[step, seen] : steps) {
        if (!seen.committed)
            continue;
        if (!seen.journal)
            return unexpected(
                fmt::format("the committed step {} has no output digest", step.digest().to_hex()));
        auto outputs = kept.outputs(*seen.journal);
        if (!outputs)
            return unexpected(fmt::format("the committed step {} cannot be gone on from: {}",
                                          step.digest().to_hex(), outputs.error()));
        taken.replay->emplace(step, ReplayedStep{std::move(*outputs), seen.cost});
    }
    return taken;
}

std::string owner_text(const RunOwner &owner) {
    return fmt::format("process {} on host `{}` (started {})", owner.pid, owner.host,
                       owner.start.empty() ? std::string("at an unknown time") : owner.start);
}

// Whether a run in the state `seen` may be taken over: only one whose owner is gone, or one
// parked waiting for a person.
expected<void, std::string> resumable(const StoredRun &seen) {
    // Abandoned and waiting runs may be taken over. A finished run is refused with its outcome. An
    // unfinished one falls through to the "still running" refusal.
    switch (run_status(seen)) {
    case RunStatus::Abandoned:
    case RunStatus::Waiting:
        return {};
    case RunStatus::Finished:
        return unexpected(fmt::format("run {} has ended ({}): there is nothing to resume", seen.run,
                                      seen.outcome.value_or("without an outcome")));
    case RunStatus::Unfinished:
        break;
    }
    return unexpected(fmt::format(
        "run {} is still running: its owner, {}, is alive or holds its lease; resume it once that "
        "process is gone",
        seen.run, owner_text(seen.owner)));
}

} // namespace

std::string manifest_table(const CompiledFlow &compiled, const Registry &registry) {
    json table = json::object();
    // The flow and the flows its sub-nodes call are walked depth first. The `seen` set visits a
    // callee shared by several nodes, or called recursively, only once.
    std::vector<const CompiledFlow *> todo{&compiled};
    std::set<const CompiledFlow *> seen{&compiled};
    while (!todo.empty()) {
        const CompiledFlow *at = todo.back();
        todo.pop_back();
        for (const auto &[name, versions] : at->plan.isolation.bindings)
            for (const auto &[version, tier] : versions) {
                (void)tier;
                // Bindings the registry holds no manifest for are left out of the table.
                const ToolManifest *manifest = Registry::manifest_of(registry.tools, name, version);
                if (!manifest)
                    continue;
                json grants = json::array();
                for (const GrantAtom &atom : manifest->grants)
                    grants.push_back(debug(atom));
                json form = {{"version", manifest->version.to_string()},
                             {"grants", grants},
                             {"pure", manifest->pure},
                             {"journalled", manifest->journalled},
                             {"isolation", to_string(manifest->isolation)},
                             {"gil_bound", manifest->gil_bound},
                             {"description", manifest->description},
                             {"input_schema", manifest->input_schema}};
                // Indexing creates a null entry for a name seen for the first time, hence the
                // array set up below. An identical form already listed under the name is not added
                // again.
                json &list = table[name];
                if (!list.is_array())
                    list = json::array();
                if (std::find(list.begin(), list.end(), form) == list.end())
                    list.push_back(std::move(form));
            }
        for (const auto &[node, sub] : at->plan.subs)
            if (sub.callee && seen.insert(sub.callee.get()).second)
                todo.push_back(sub.callee.get());
    }
    // The table is dumped compactly, and any invalid UTF-8 in its strings is replaced instead of
    // throwing.
    return table.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::shared_ptr<const StoredFlow> kept_flow(PyObject *flow, const CompiledFlow &compiled,
                                            const Registry &registry) {
    // The flow is saved through its own `to_bytes`. A failing call, or a result that is not bytes,
    // returns null with the Python error left set.
    Ref saved = Ref::steal(PyObject_CallMethod(flow, "to_bytes", nullptr));
    if (!saved)
        return nullptr;
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(saved.get(), &data, &size) < 0)
        return nullptr;
    auto kept = std::make_shared<StoredFlow>();
    // The bytes are copied, so the stored flow does not depend on the Python object.
    kept->flow.assign(reinterpret_cast<const std::uint8_t *>(data),
                      reinterpret_cast<const std::uint8_t *>(data) + size);
    kept->manifests = manifest_table(compiled, registry);
    return kept;
}

} // namespace qm::py

namespace qm::py {

bool StartedRun::resume_store(StartedRun &run, const CompiledFlow &compiled, RunRunner &runner,
                              const std::string &where, const std::string &resumed) {
    // All store work runs with the GIL released. Errors are therefore gathered as text and raised
    // as `RuntimeError` only once the GIL is held again. Nothing is moved into `run` unless every
    // step succeeded.
    std::string failed;
    std::shared_ptr<StoredRun> stored;
    std::shared_ptr<StoreSink> sink;
    std::unique_ptr<LeaseHold> lease;
    std::shared_ptr<LedgerStore> opened;
    Taken taken;
    {
        NoGil released;
        auto done = [&]() -> expected<void, std::string> {
            QM_TRY(auto store, open_ledger_store(where, true));
            opened = store;
            QM_TRY(auto rows, store->runs(resumed));
            if (rows.empty())
                return unexpected(
                    fmt::format("the ledger store {} holds no run `{}`", store->where(), resumed));
            StoredRun seen = rows.front();
            QM_CHECK(resumable(seen));
            // The plan digest must equal the stored one exactly, in hex. Otherwise, going on would
            // replay steps of a different flow.
            if (seen.flow_digest != compiled.plan.digest.to_hex())
                return unexpected(fmt::format(
                    "run {} ran a flow of digest {}, and the flow compiled for it now has digest "
                    "{}: the flow, or what the registry declares of what it names, changed since "
                    "the run started",
                    seen.run, seen.flow_digest, compiled.plan.digest.to_hex()));
            const RunOwner &owner = this_process_owner();
            // What the run writes is committed before each of its calls (`committing_runner`).
            store->hold_until_commit(seen.run);
            // The lease comes from `ledger_lease()`, or `LEDGER_LEASE` when that gives none. False
            // means another process won the race. The store is then read again only to say what
            // happened, and errors of that read are ignored.
            QM_TRY(bool took, store->take_over(seen, owner, ledger_lease().value_or(LEDGER_LEASE)));
            if (!took) {
                std::string now;
                if (auto again = store->runs(resumed); again && !again->empty())
                    now = fmt::format(": it is now {} by {}",
                                      run_status_text(run_status(again->front())),
                                      owner_text(again->front().owner));
                return unexpected(fmt::format(
                    "run {} was taken over by another process while this one was taking it "
                    "over{}",
                    seen.run, now));
            }
            // Entries and condensates are read only once this process owns the run.
            QM_TRY(auto entries, store->entries(seen.run));
            QM_TRY(auto condensates, store->condensates(seen.run));
            QM_TRY(taken, replay_of(entries, condensates));
            sink = std::make_shared<StoreSink>(store, seen.run);
            // The sink continues the existing chain. Its first write marks the resume, carrying
            // the signer's public key in hex, or an empty text without a signer.
            sink->go_on_after(entries);
            QM_CHECK(sink->resumed(runner.signer ? public_key_hex(*runner.signer) : std::string(),
                                   runner.key_id, owner, runner.sign));
            // The lease hold is made last, once everything before it has succeeded. It is bound to
            // the run's lost-lease handling.
            lease = std::make_unique<LeaseHold>(store, seen.run, owner, lost_lease(run));
            // The copy handed to the run names this process as owner.
            seen.owner = owner;
            stored = std::make_shared<StoredRun>(std::move(seen));
            return {};
        }();
        if (!done)
            failed = std::move(done).error();
    }
    if (!failed.empty()) {
        set_error(PyExc_RuntimeError, failed);
        return false;
    }
    run.lease_ = std::move(lease);
    run.sink_ = std::move(sink);
    run.stored_ = std::move(stored);
    run.replay_ = std::move(taken.replay);
    // The chain position is empty when no record carried a sequence number and a digest.
    run.chain_after_ = taken.last_record;
    // A gate nobody here answers finds its stored decision there, or parks the run again.
    if (auto *python = dynamic_cast<PythonRunner *>(runner.runner.get()))
        python->park_in(std::move(opened));
    keep_in_sink(run, runner);
    return true;
}

namespace {

PyObject *ledger_flow(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_ledger_flow", {"store", "run"}, 2, 2};
    std::array<PyObject *, 2> s{};
    std::string where;
    std::string run;
    if (!parse_args(sig, args, nargs, kwnames, s) ||
        !to_fs_path(s[0], {sig.function, "store"}, where) ||
        !to_str(s[1], {sig.function, "run"}, run))
        return nullptr;
    // `found` is given a placeholder error so it can be declared before the GIL-free block that
    // gives it its real value.
    expected<std::optional<StoredFlow>, std::string> found = unexpected(std::string());
    {
        NoGil released;
        auto opened = open_ledger_store(where, true);
        found = opened ? (*opened)->flow_of(run) : unexpected(opened.error());
    }
    // Failing to open the store and failing to read it both surface as `OSError`. A store that
    // simply keeps no flow for the run gives None.
    if (!found)
        return raise(PyExc_OSError,
                     fmt::format("could not read the ledger store {}: {}", where, found.error()));
    if (!*found)
        Py_RETURN_NONE;
    Ref flow =
        Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>((*found)->flow.data()),
                                             static_cast<Py_ssize_t>((*found)->flow.size())));
    Ref manifests = str((*found)->manifests);
    if (!flow || !manifests)
        return nullptr;
    // Packing takes its own references to both objects; the two `Ref`s release theirs on return.
    return PyTuple_Pack(2, flow.get(), manifests.get());
}

PyObject *flow_manifests(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr Signature sig{"_flow_manifests", {"flow", "registry"}, 2, 2};
    std::array<PyObject *, 2> s{};
    PyObject *flow = nullptr;
    PyObject *registry = nullptr;
    if (!parse_args(sig, args, nargs, kwnames, s) ||
        !to_instance(s[0], {sig.function, "flow"}, flow_type(), "Flow", flow) ||
        !to_instance(s[1], {sig.function, "registry"}, registry_type(), "Registry", registry))
        return nullptr;
    // The shared borrow keeps the registry unchanged for both the compile and the reading of its
    // manifests. Null is returned when it cannot be taken.
    BorrowFlag::Shared borrowed(registry_borrow(registry));
    if (!borrowed)
        return nullptr;
    auto compiled = compile_cached(flow, registry);
    if (!compiled)
        return raise_compile_error(flow, compiled.error());
    return str(manifest_table(**compiled, registry_of(registry))).release();
}

// The run `run` of the store, taken over and gone on with: the arguments after `run` as
// `run_blocking` takes them (the last, `events`, whether the started run is watched).
std::optional<PreparedRun> prepared_resume(const char *function, PyObject *const *args,
                                           Py_ssize_t nargs, PyObject *kwnames,
                                           RunArguments &arguments) {
    const Signature sig{
        function, {"flow", "registry", "input", "strict", "dispatcher", "ledger", "events"}, 3, 2};
    // The run is the first positional argument. Everything after it is parsed as `run_blocking`
    // parses its arguments.
    if (nargs < 1) {
        raise(PyExc_TypeError, fmt::format("{}: the run to resume is missing", function));
        return std::nullopt;
    }
    std::string run;
    if (!to_str(args[0], {function, "run"}, run) ||
        !parse_run_arguments(sig, args + 1, nargs - 1, kwnames, arguments))
        return std::nullopt;
    // Unlike a fresh run, a resume needs a ledger, since the run's records are read from it.
    if (!arguments.ledger) {
        raise(PyExc_ValueError, fmt::format("{}: name the ledger store that holds the run "
                                            "(`ledger`)",
                                            function));
        return std::nullopt;
    }
    std::optional<PreparedRun> prepared;
    {
        // The registry is borrowed only while the run is prepared.
        BorrowFlag::Shared borrowed(registry_borrow(arguments.registry));
        if (!borrowed)
            return std::nullopt;
        prepared = prepare_run(arguments);
    }
    if (!prepared)
        return std::nullopt;
    prepared->resume = std::move(run);
    if (arguments.watch) {
        // Truth testing can raise, which is returned as -1 and ends the call with that error set.
        const int watched = PyObject_IsTrue(arguments.watch);
        if (watched < 0)
            return std::nullopt;
        prepared->events = watched == 1;
    }
    return prepared;
}

PyObject *resume_run(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    RunArguments arguments;
    std::optional<PreparedRun> prepared =
        prepared_resume("_resume_run", args, nargs, kwnames, arguments);
    if (!prepared)
        return nullptr;
    // The run is entered as `run_blocking` enters it, but the prepared run names the run to take
    // over.
    return run_entered(*std::move(prepared), arguments.dispatcher, arguments.strict, nullptr);
}

PyObject *start_resume(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    RunArguments arguments;
    std::optional<PreparedRun> prepared =
        prepared_resume("_start_resume", args, nargs, kwnames, arguments);
    if (!prepared)
        return nullptr;
    return start_entered(*std::move(prepared), arguments.dispatcher, arguments.strict);
}

} // namespace

// In the docstring, the line before "--" gives Python the function's text signature.
PyMethodDef LEDGER_FLOW_DEF{
    "_ledger_flow", method_cast(fastcall<ledger_flow>), METH_FASTCALL | METH_KEYWORDS,
    "_ledger_flow(store, run)\n--\n\nThe flow's bytes and the manifests (JSON) a ledger store "
    "keeps for `run`, or None.\n\nOSError when the store cannot be read."};

PyMethodDef FLOW_MANIFESTS_DEF{
    "_flow_manifests", method_cast(fastcall<flow_manifests>), METH_FASTCALL | METH_KEYWORDS,
    "_flow_manifests(flow, registry)\n--\n\nThe manifests of the tools `flow` is bound to in "
    "`registry`, as JSON."};

PyMethodDef RESUME_RUN_DEF{
    "_resume_run", method_cast(fastcall<resume_run>), METH_FASTCALL | METH_KEYWORDS,
    "_resume_run(run, flow, registry, input=None, *, strict=False, dispatcher=None, "
    "ledger=None)\n--\n\nTakes `run` of the ledger store over and goes on with it; the report "
    "`run_blocking` gives."};

PyMethodDef START_RESUME_DEF{
    "_start_resume", method_cast(fastcall<start_resume>), METH_FASTCALL | METH_KEYWORDS,
    "_start_resume(run, flow, registry, input=None, *, strict=False, dispatcher=None, "
    "ledger=None, events=False)\n--\n\nAs `_resume_run`, answering the started run."};

} // namespace qm::py
