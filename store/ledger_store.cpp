// store/ledger_store.cpp: the store sink's encoding of records, settlements and notes, the
// choice of store by its name, and the verifier of a stored run.
#include "store/ledger_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cbor_write.h"
#include "core/condensate.h"
#include "core/ledger_entry.h"
#include "store/pg_store.h"
#include "store/sqlite_store.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace qm {
namespace {

using nlohmann::json;

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

json allowance_object(const Allowance &allowance) {
    static constexpr const char *KEYS[] = {"tokens", "usd", "wall", "calls"};
    json out = json::object();
    for (std::size_t i = 0; i < allowance.amounts.size(); ++i)
        if (allowance.amounts[i])
            out[KEYS[i]] = *allowance.amounts[i];
    return out;
}

// A JSON value as CBOR: objects become maps with text keys, the rest the matching item.
cbor::Value cbor_of(const json &value) {
    switch (value.type()) {
    case json::value_t::object: {
        cbor::Map map;
        for (const auto &[key, item] : value.items())
            map.emplace_back(cbor::Value::text(key), cbor_of(item));
        return cbor::Value::map(std::move(map));
    }
    case json::value_t::array: {
        cbor::Array array;
        for (const auto &item : value)
            array.push_back(cbor_of(item));
        return cbor::Value::array(std::move(array));
    }
    case json::value_t::string:
        return cbor::Value::text(value.get<std::string>());
    case json::value_t::boolean:
        return cbor::Value::boolean(value.get<bool>());
    case json::value_t::number_unsigned:
        return cbor::Value::integer(value.get<std::uint64_t>());
    case json::value_t::number_integer:
        return cbor::Value::integer(value.get<std::int64_t>());
    default:
        return cbor::Value::null();
    }
}

// A note's event: its variant name and fields.
std::pair<std::string, json> event_fields(const NoteEvent &event) {
    return std::visit(
        Overloaded{
            [](const NoteEvent::Voted &e) {
                return std::pair<std::string, json>{"Voted",
                                                    {{"branch", e.branch}, {"agreed", e.agreed}}};
            },
            [](const NoteEvent::Gated &e) {
                return std::pair<std::string, json>{
                    "Gated",
                    {{"policy", e.policy}, {"approved", e.approved}, {"timed_out", e.timed_out}}};
            },
            [](const NoteEvent::Stepped &e) {
                return std::pair<std::string, json>{
                    "Stepped",
                    {{"taken", e.taken}, {"max_steps", e.max_steps}, {"stopped", e.stopped}}};
            },
            [](const NoteEvent::FannedOut &e) {
                return std::pair<std::string, json>{
                    "FannedOut", {{"workers", e.workers}, {"max_fanout", e.max_fanout}}};
            },
            [](const NoteEvent::Tallied &e) {
                return std::pair<std::string, json>{"Tallied",
                                                    {{"n", e.n}, {"k", e.k}, {"agreed", e.agreed}}};
            },
            [](const NoteEvent::Won &e) {
                return std::pair<std::string, json>{"Won", {{"branch", e.branch}}};
            },
            [](const NoteEvent::Lost &e) {
                return std::pair<std::string, json>{"Lost",
                                                    {{"branch", e.branch}, {"why", debug(e.why)}}};
            },
            [](const NoteEvent::Iterated &e) {
                return std::pair<std::string, json>{
                    "Iterated",
                    {{"iteration", e.iteration}, {"max_k", e.max_k}, {"stopped", e.stopped}}};
            },
            [](const NoteEvent::Recovered &e) {
                return std::pair<std::string, json>{
                    "Recovered", {{"on", static_cast<int>(e.on)}, {"caught", e.caught}}};
            },
            [](const NoteEvent::Repaired &e) {
                return std::pair<std::string, json>{
                    "Repaired", {{"attempt", e.attempt}, {"k", e.k}, {"passed", e.passed}}};
            },
        },
        event.value);
}

// The canonical bytes of `value`; the trees built here always encode.
expected<cbor::Bytes, std::string> canonical(cbor::Value value) {
    auto sorted = cbor::canonicalize(std::move(value));
    if (!sorted)
        return unexpected(sorted.error().message());
    auto bytes = cbor::encode_canonical(*sorted);
    if (!bytes)
        return unexpected(bytes.error().message());
    return *std::move(bytes);
}

cbor::Bytes digest_bytes(std::span<const std::uint8_t> bytes) {
    const Digest digest = Digest::of(bytes);
    return cbor::Bytes(digest.bytes().begin(), digest.bytes().end());
}

// The item under the text key `key` of a map, or null when absent.
const cbor::Value *find(const cbor::Value &map, std::string_view key) {
    if (!map.is(cbor::Kind::Map))
        return nullptr;
    for (const auto &[k, v] : map.as_map())
        if (k.is(cbor::Kind::Text) && k.as_text() == key)
            return &v;
    return nullptr;
}

// Every text in `value` with each occurrence of each of `secrets` replaced by "***"; `masked`
// set when one was.
void mask_texts(cbor::Value &value, std::span<const std::string> secrets, bool &masked) {
    if (value.is(cbor::Kind::Text)) {
        std::string text = value.as_text();
        bool changed = false;
        for (const std::string &secret : secrets) {
            if (secret.empty())
                continue;
            for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 3) {
                text.replace(at, secret.size(), "***");
                changed = true;
            }
        }
        if (changed) {
            value = cbor::Value::text(std::move(text));
            masked = true;
        }
    } else if (value.is(cbor::Kind::Array)) {
        for (cbor::Value &item : value.as_array())
            mask_texts(item, secrets, masked);
    } else if (value.is(cbor::Kind::Map)) {
        for (auto &[key, item] : value.as_map()) {
            mask_texts(key, secrets, masked);
            mask_texts(item, secrets, masked);
        }
    }
}

std::string short_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        out += fmt::format("{:02x}", bytes[i]);
    return out;
}

// Checks the signature of a decoded evidence map against `signer`: nothing when it holds, or
// is absent (unsigned evidence, which no key stands behind); the fault otherwise. Counts the
// signatures checked in `checked`.
std::optional<std::string> check_evidence(const cbor::Value &evidence,
                                          const std::optional<PublicKey> &signer,
                                          std::uint64_t &checked) {
    const cbor::Value *signature = find(evidence, "signature");
    if (!signature || !signature->is(cbor::Kind::Bytes) ||
        signature->as_bytes().size() != Signature::SIZE)
        return std::string("its evidence has no 64-byte signature");
    Signature sig;
    std::copy(signature->as_bytes().begin(), signature->as_bytes().end(), sig.bytes.begin());
    if (!sig.is_signed())
        return std::nullopt;
    std::string checker = "?";
    if (const cbor::Value *id = find(evidence, "checker")) {
        const cbor::Value *name = find(*id, "name");
        const cbor::Value *version = find(*id, "version");
        if (name && name->is(cbor::Kind::Text) && version && version->is(cbor::Kind::Integer))
            checker =
                fmt::format("{}@{}", name->as_text(), static_cast<std::int64_t>(version->as_int()));
    }
    if (!signer)
        return fmt::format("its evidence from {} is signed, and the run names no signer", checker);
    cbor::Array payload;
    for (const char *key : {"verdict", "checker", "inputs", "key", "kind"}) {
        const cbor::Value *item = find(evidence, key);
        if (!item)
            return fmt::format("its evidence from {} has no `{}`", checker, key);
        payload.push_back(*item);
    }
    auto bytes = canonical(cbor::Value::array(std::move(payload)));
    if (!bytes)
        return fmt::format("its evidence from {} cannot be encoded: {}", checker, bytes.error());
    ++checked;
    if (!verify_signature(*signer, *bytes, sig))
        return fmt::format("the signature of its evidence from {} does not verify with the "
                           "run's key {}",
                           checker, short_hex(signer->bytes));
    return std::nullopt;
}

} // namespace

std::optional<PublicKey> public_key_of_hex(std::string_view hex) {
    auto digest = Digest::from_hex(hex);
    if (hex.size() != 64 || !digest)
        return std::nullopt;
    PublicKey key;
    std::copy(digest->bytes().begin(), digest->bytes().end(), key.bytes.begin());
    return key;
}

std::string public_key_hex(const PublicKey &key) {
    std::string out;
    for (std::uint8_t b : key.bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

std::string_view entry_kind_text(EntryKind kind) {
    switch (kind) {
    case EntryKind::Record:
        return "record";
    case EntryKind::Settlement:
        return "settlement";
    case EntryKind::Note:
        return "note";
    case EntryKind::Proposal:
        return "proposal";
    }
    return "record";
}

std::optional<EntryKind> entry_kind_of(std::string_view text) {
    for (EntryKind kind :
         {EntryKind::Record, EntryKind::Settlement, EntryKind::Note, EntryKind::Proposal})
        if (entry_kind_text(kind) == text)
            return kind;
    return std::nullopt;
}

bool is_postgres_url(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

expected<std::shared_ptr<LedgerStore>, std::string> open_ledger_store(const std::string &where,
                                                                      bool create) {
    if (is_postgres_url(where))
        return open_postgres_store(where);
    return open_sqlite_store(where, create);
}

expected<std::shared_ptr<LedgerStore>, std::string>
open_ledger_store(const std::string &where, bool create, const StoreBounds &bounds) {
    if (is_postgres_url(where))
        return open_postgres_store(where, bounds);
    return open_sqlite_store(where, create);
}

std::string allowance_json(const Allowance &allowance) {
    return allowance_object(allowance).dump();
}

namespace {

// An allowance's amounts by key: in the JSON library's order (its objects sort their keys), and
// in canonical CBOR's (shorter keys first); each with its place in `Allowance::amounts`.
constexpr std::pair<const char *, std::size_t> AMOUNTS_BY_NAME[] = {
    {"calls", 3}, {"tokens", 0}, {"usd", 1}, {"wall", 2}};
constexpr std::pair<const char *, std::size_t> AMOUNTS_CANONICAL[] = {
    {"usd", 1}, {"wall", 2}, {"calls", 3}, {"tokens", 0}};

void put_allowance_json(std::string &out, const Allowance &allowance) {
    out += '{';
    bool first = true;
    for (const auto &[key, at] : AMOUNTS_BY_NAME) {
        if (!allowance.amounts[at])
            continue;
        if (!first)
            out += ',';
        out += '"';
        out += key;
        out += "\":";
        const fmt::format_int amount(*allowance.amounts[at]);
        out.append(amount.data(), amount.size());
        first = false;
    }
    out += '}';
}

void put_allowance_cbor(cbor::Writer &w, const Allowance &allowance) {
    w.map(static_cast<std::size_t>(std::ranges::count_if(
        allowance.amounts, [](const auto &amount) { return amount.has_value(); })));
    for (const auto &[key, at] : AMOUNTS_CANONICAL)
        if (allowance.amounts[at]) {
            w.text(key);
            w.uint(*allowance.amounts[at]);
        }
}

} // namespace

// Written directly rather than through a JSON tree: the owner's name ("step:" and hex digits)
// needs no escaping.
std::string settlement_detail(const Settlement &settlement) {
    std::string out;
    out.reserve(192);
    out += R"({"actual":)";
    put_allowance_json(out, settlement.actual);
    out += R"(,"owner":")";
    out += to_string(settlement.owner);
    out += R"(","reserved":)";
    put_allowance_json(out, settlement.reserved);
    out += R"(,"returned":)";
    put_allowance_json(out, settlement.returned);
    out += '}';
    return out;
}

cbor::Bytes settlement_bytes(const Settlement &settlement) {
    cbor::Bytes out;
    cbor::Writer w(out);
    w.map(4);
    w.text("owner");
    w.text(to_string(settlement.owner));
    w.text("actual");
    put_allowance_cbor(w, settlement.actual);
    w.text("reserved");
    put_allowance_cbor(w, settlement.reserved);
    w.text("returned");
    put_allowance_cbor(w, settlement.returned);
    w.finish();
    return out;
}

expected<void, std::string> StoreSink::put(EntryKind kind, std::optional<std::uint64_t> seq,
                                           std::uint32_t node, std::string detail,
                                           cbor::Bytes bytes, std::optional<Digest> digest) {
    StoredEntry entry;
    entry.kind = kind;
    entry.seq = seq;
    entry.node = node;
    entry.detail = std::move(detail);
    entry.digest =
        digest ? cbor::Bytes(digest->bytes().begin(), digest->bytes().end()) : digest_bytes(bytes);
    entry.bytes = std::move(bytes);
    std::lock_guard lock(order_);
    entry.pos = next_pos_;
    auto stored = store_->append(run_, std::move(entry));
    if (!stored)
        return unexpected(fmt::format("the ledger store {} could not keep the {}: {}",
                                      store_->where(), entry_kind_text(kind), stored.error()));
    ++next_pos_;
    return {};
}

expected<void, std::string> StoreSink::keep(const Record &record, cbor::Bytes bytes,
                                            const Digest &digest) {
    // The JSON object {"from", "queued_ms", "reason", "to"} (its keys in order), written
    // directly: the states' names need no escaping, the reason is escaped by the JSON library.
    std::string detail;
    detail.reserve(80);
    detail += R"({"from":)";
    if (record.from) {
        detail += '"';
        detail += to_string(*record.from);
        detail += '"';
    } else {
        detail += "null";
    }
    detail += R"(,"queued_ms":)";
    const fmt::format_int queued(record.queued_ms);
    detail.append(queued.data(), queued.size());
    detail += R"(,"reason":)";
    detail += record.reason ? json(*record.reason).dump() : std::string("null");
    detail += R"(,"to":")";
    detail += to_string(record.to);
    detail += R"("})";
    return put(EntryKind::Record, record.entry.seq, record.node, std::move(detail),
               std::move(bytes), digest);
}

expected<void, std::string> StoreSink::keep(const Settlement &settlement) {
    return put(EntryKind::Settlement, std::nullopt, 0, settlement_detail(settlement),
               settlement_bytes(settlement));
}

expected<void, std::string> StoreSink::keep(const Note &note) {
    auto [name, fields] = event_fields(note.event);
    json detail = {{"run", to_string(note.run)},
                   {"node", note.node},
                   {"owner", to_string(note.owner)},
                   {"event", name},
                   {"fields", fields},
                   {"detail", note.detail}};
    cbor::Value tree = cbor_of(detail);
    tree.as_map().emplace_back(cbor::Value::text("evidence"),
                               note.evidence ? note.evidence->to_cbor() : cbor::Value::null());
    QM_TRY(auto bytes, canonical(std::move(tree)));
    return put(EntryKind::Note, std::nullopt, note.node, detail.dump(), std::move(bytes));
}

expected<void, std::string> StoreSink::keep(const Condensate &condensate, std::string_view text) {
    StoredCondensate kept;
    kept.record = canonical_bytes(condensate);
    kept.digest = digest_bytes(kept.record);
    kept.text = std::string(text);
    auto stored = store_->keep_condensate(run_, kept);
    if (!stored)
        return unexpected(fmt::format("the ledger store {} could not keep a step's output: {}",
                                      store_->where(), stored.error()));
    return {};
}

expected<void, std::string> StoreSink::keep(const StepId &step, std::uint32_t node,
                                            const Proposal &proposal,
                                            std::span<const std::string> secrets) {
    const Digest digest(canonical_hash(proposal));
    bool masked = false;
    cbor::Value form = cbor_form(proposal);
    mask_texts(form, secrets, masked);
    const auto &id = step.digest().bytes();
    cbor::Value tree =
        cbor::MapBuilder()
            .add("step", cbor::Value::bytes(cbor::Bytes(id.begin(), id.end())))
            .add("digest",
                 cbor::Value::bytes(cbor::Bytes(digest.bytes().begin(), digest.bytes().end())))
            .add("masked", cbor::Value::boolean(masked))
            .add("proposal", std::move(form))
            .build();
    QM_TRY(auto bytes, canonical(std::move(tree)));
    json detail = {{"step", to_string(step)}, {"digest", digest.to_hex()}, {"masked", masked}};
    return put(EntryKind::Proposal, std::nullopt, node, detail.dump(), std::move(bytes));
}

namespace {

// What the verifier needs to know of the steps the run's records name: which have a record,
// and for each kept proposal (by its entry's place) the inputs of the signed evidence that
// judged it: the first evidence of its step after it, unless another proposal of the step comes
// first (a turn refused before its check) or that evidence is unsigned.
struct RecordedSteps {
    std::set<cbor::Bytes> recorded;
    std::map<std::uint64_t, std::vector<cbor::Bytes>> bound;
};

RecordedSteps recorded_steps(const std::vector<StoredEntry> &entries) {
    RecordedSteps out;
    std::map<cbor::Bytes, std::uint64_t> pending; // a step's last proposal not yet judged
    for (const StoredEntry &entry : entries) {
        if (entry.kind != EntryKind::Record && entry.kind != EntryKind::Proposal)
            continue;
        auto tree = cbor::decode(entry.bytes);
        const cbor::Value *step = tree ? find(*tree, "step") : nullptr;
        if (!step || !step->is(cbor::Kind::Bytes))
            continue;
        if (entry.kind == EntryKind::Proposal) {
            pending[step->as_bytes()] = entry.pos;
            continue;
        }
        out.recorded.insert(step->as_bytes());
        const cbor::Value *evidence = find(*tree, "evidence");
        if (!evidence || !evidence->is(cbor::Kind::Map))
            continue;
        auto judged = pending.find(step->as_bytes());
        if (judged == pending.end())
            continue;
        const std::uint64_t proposal = judged->second;
        pending.erase(judged);
        const cbor::Value *signature = find(*evidence, "signature");
        const cbor::Value *inputs = find(*evidence, "inputs");
        if (!signature || !signature->is(cbor::Kind::Bytes) || !inputs ||
            !inputs->is(cbor::Kind::Array))
            continue;
        const auto &sig = signature->as_bytes();
        if (std::all_of(sig.begin(), sig.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        auto &bound = out.bound[proposal];
        for (const cbor::Value &input : inputs->as_array())
            if (input.is(cbor::Kind::Bytes))
                bound.push_back(input.as_bytes());
    }
    return out;
}

// Whether a text of `value` holds the "***" a masked secret leaves.
bool shows_mask(const cbor::Value &value) {
    if (value.is(cbor::Kind::Text))
        return value.as_text().find("***") != std::string::npos;
    if (value.is(cbor::Kind::Array))
        return std::any_of(value.as_array().begin(), value.as_array().end(),
                           [](const cbor::Value &item) { return shows_mask(item); });
    if (value.is(cbor::Kind::Map))
        return std::any_of(value.as_map().begin(), value.as_map().end(), [](const auto &entry) {
            return shows_mask(entry.first) || shows_mask(entry.second);
        });
    return false;
}

// The fault of a decoded proposal entry, or nothing.
std::optional<std::string> check_proposal(const StoredEntry &entry, const cbor::Value &tree,
                                          const RecordedSteps &steps) {
    const cbor::Value *step = find(tree, "step");
    const cbor::Value *digest = find(tree, "digest");
    const cbor::Value *masked = find(tree, "masked");
    const cbor::Value *proposal = find(tree, "proposal");
    const cbor::Value *calls = proposal ? find(*proposal, "calls") : nullptr;
    if (!step || !step->is(cbor::Kind::Bytes) || step->as_bytes().size() != 32 || !digest ||
        !digest->is(cbor::Kind::Bytes) || digest->as_bytes().size() != 32 || !masked ||
        !masked->is(cbor::Kind::Bool) || !calls || !calls->is(cbor::Kind::Array))
        return std::string("it is not a kept proposal: it needs a 32-byte `step` and `digest`, "
                           "a bool `masked` and a `proposal` with its `calls`");
    if (!masked->as_bool()) {
        auto bytes = canonical(*proposal);
        if (!bytes || digest_bytes(*bytes) != digest->as_bytes())
            return fmt::format("its calls and arguments do not match the digest {} it is kept "
                               "under",
                               short_hex(digest->as_bytes()));
    } else if (!shows_mask(*proposal)) {
        // A masked proposal cannot be checked against its digest; one that shows no mask was
        // not masked.
        return std::string("it says a secret was masked in it, and none of its texts shows one");
    }
    if (!steps.recorded.contains(step->as_bytes()))
        return fmt::format("it names the step {}, which has no record in this run",
                           short_hex(step->as_bytes()));
    if (auto bound = steps.bound.find(entry.pos); bound != steps.bound.end())
        if (std::find(bound->second.begin(), bound->second.end(), digest->as_bytes()) ==
            bound->second.end())
            return fmt::format("the signed evidence that judged it is bound to another proposal "
                               "than {}",
                               short_hex(digest->as_bytes()));
    return std::nullopt;
}

} // namespace

RunVerdict verify_stored_run(const StoredRun &run, const std::vector<StoredEntry> &entries,
                             const std::vector<StoredCondensate> &condensates,
                             const std::optional<PublicKey> &key) {
    RunVerdict verdict;
    verdict.run = run.run;
    verdict.flow = run.flow;
    verdict.finished = run.ended_ms.has_value();
    verdict.outcome = run.outcome;
    for (const StoredEntry &entry : entries) {
        switch (entry.kind) {
        case EntryKind::Record:
            ++verdict.records;
            break;
        case EntryKind::Settlement:
            ++verdict.settlements;
            break;
        case EntryKind::Note:
            ++verdict.notes;
            break;
        case EntryKind::Proposal:
            ++verdict.proposals;
            break;
        }
    }
    RecordedSteps steps;
    if (verdict.proposals > 0)
        steps = recorded_steps(entries);
    const auto fault = [&](std::string text) {
        if (!verdict.fault)
            verdict.fault = std::move(text);
    };

    std::optional<PublicKey> signer;
    if (!run.signer.empty()) {
        signer = public_key_of_hex(run.signer);
        if (!signer)
            fault(fmt::format("its signer `{}` is not a 64-digit hex public key", run.signer));
    }
    if (key && (!signer || *signer != *key))
        fault(fmt::format("it is signed by key {}, not by the key given ({})",
                          run.signer.empty() ? std::string("(none)") : run.signer,
                          short_hex(key->bytes)));
    auto run_id =
        RunId::parse(std::string_view(run.run).substr(run.run.starts_with("run:") ? 4 : 0));

    std::uint64_t expected_pos = 0;
    std::uint64_t expected_seq = 0;
    std::optional<cbor::Bytes> last_digest;
    for (const StoredEntry &entry : entries) {
        if (verdict.fault)
            break;
        const std::string name =
            entry.kind == EntryKind::Record && entry.seq
                ? fmt::format("record {} (entry {})", *entry.seq, entry.pos)
                : fmt::format("{} at entry {}", entry_kind_text(entry.kind), entry.pos);
        if (entry.kind == EntryKind::Record) {
            const std::uint64_t seq = entry.seq.value_or(expected_seq);
            if (seq > expected_seq) {
                const bool later =
                    std::any_of(entries.begin(), entries.end(), [&](const StoredEntry &other) {
                        return other.kind == EntryKind::Record && other.seq == expected_seq &&
                               other.pos > entry.pos;
                    });
                if (later) {
                    fault(fmt::format("{} is out of order: record {} comes after it", name,
                                      expected_seq));
                    break;
                }
                fault(fmt::format("record {} is missing: {} follows record {}", expected_seq, name,
                                  expected_seq == 0 ? std::string("nothing")
                                                    : std::to_string(expected_seq - 1)));
                break;
            }
            if (seq < expected_seq) {
                fault(fmt::format("{} is out of order: record {} was expected there", name,
                                  expected_seq));
                break;
            }
        }
        if (entry.pos != expected_pos) {
            fault(entry.pos > expected_pos
                      ? fmt::format("entry {} is missing: {} follows entry {}", expected_pos, name,
                                    expected_pos == 0 ? -1 : std::int64_t(expected_pos - 1))
                      : fmt::format("{} is out of order", name));
            break;
        }
        ++expected_pos;
        if (digest_bytes(entry.bytes) != entry.digest) {
            fault(fmt::format("{}: its digest does not match its bytes", name));
            break;
        }
        auto tree = cbor::decode(entry.bytes);
        if (!tree) {
            fault(fmt::format("{}: its bytes are not CBOR: {}", name, tree.error().message()));
            break;
        }
        auto again = canonical(*tree);
        if (!again || *again != entry.bytes) {
            fault(fmt::format("{}: its bytes are not in canonical form", name));
            break;
        }
        if (entry.kind == EntryKind::Record) {
            const cbor::Value *seq = find(*tree, "seq");
            const cbor::Value *prev = find(*tree, "prev");
            const cbor::Value *entry_run = find(*tree, "run");
            if (!seq || !seq->is(cbor::Kind::Integer) ||
                seq->as_int() != static_cast<cbor::Int>(expected_seq) || !entry.seq ||
                *entry.seq != expected_seq) {
                fault(fmt::format("{}: the seq its bytes hold is not {}", name, expected_seq));
                break;
            }
            const cbor::Bytes zero(32, 0);
            const cbor::Bytes &want = last_digest ? *last_digest : zero;
            if (!prev || !prev->is(cbor::Kind::Bytes) || prev->as_bytes() != want) {
                fault(expected_seq == 0
                          ? fmt::format("{}: the first record's prev is not all zero", name)
                          : fmt::format("{}: its prev is not the digest of record {}", name,
                                        expected_seq - 1));
                break;
            }
            if (!entry_run || !entry_run->is(cbor::Kind::Text) || !run_id ||
                entry_run->as_text() != to_string(*run_id).substr(4)) {
                fault(fmt::format("{}: it belongs to another run", name));
                break;
            }
            last_digest = entry.digest;
            ++expected_seq;
        }
        if (entry.kind == EntryKind::Proposal)
            if (auto bad = check_proposal(entry, *tree, steps)) {
                fault(fmt::format("{}: {}", name, *bad));
                break;
            }
        if (const cbor::Value *evidence = find(*tree, "evidence");
            evidence && evidence->is(cbor::Kind::Map))
            if (auto bad = check_evidence(*evidence, signer, verdict.signed_evidence)) {
                fault(fmt::format("{}: {}", name, *bad));
                break;
            }
    }
    for (const StoredCondensate &condensate : condensates) {
        if (verdict.fault)
            break;
        const std::string name = fmt::format("the output kept as {}", short_hex(condensate.digest));
        if (digest_bytes(condensate.record) != condensate.digest) {
            fault(fmt::format("{}: its digest does not match its condensate", name));
            break;
        }
        auto tree = cbor::decode(condensate.record);
        const cbor::Value *raw = tree ? find(*tree, "raw") : nullptr;
        if (!raw || !raw->is(cbor::Kind::Bytes)) {
            fault(fmt::format("{}: its condensate holds no digest of its text", name));
            break;
        }
        const Digest text = Digest::of(std::string_view(condensate.text));
        if (!std::equal(raw->as_bytes().begin(), raw->as_bytes().end(), text.bytes().begin(),
                        text.bytes().end())) {
            fault(fmt::format("{}: its text does not match the digest its condensate holds", name));
            break;
        }
    }
    return verdict;
}

} // namespace qm
