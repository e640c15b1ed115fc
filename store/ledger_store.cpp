// store/ledger_store.cpp: the store sink's encoding of records, settlements, notes, proposals
// and the end record, and the choice of store by its name.
#include "store/ledger_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cbor_write.h"
#include "core/condensate.h"
#include "core/ledger_entry.h"
#include "core/mask.h"
#include "core/text.h"
#include "store/pg_store.h"
#include "store/run_owner.h"
#include "store/sqlite_store.h"
#include "store/verify.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace qm {
namespace {

using nlohmann::json;

// Combines the given lambdas into one visitor, so `event_fields` can hand `std::visit` one lambda
// per note event.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Each index of `amounts` is named by `KEYS` at the same place (0 tokens, 1 usd, 2 wall, 3 calls),
// and only held amounts get a key. The JSON library keeps object keys sorted, so tokens 10 with
// calls 2 dumps as {"calls":2,"tokens":10}, the same text `put_allowance_json` writes.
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
    // Any other JSON type, floating-point numbers and null included, becomes a CBOR null.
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
    // The "Lost" reason goes in as the text `debug` gives, "Recovered" stores its `on` as the
    // enumerator's integer, and "BranchFailed" puts its failure class under the key "class".
    return std::visit(
        Overloaded{
            [](const NoteEvent::Voted &e) {
                return std::pair<std::string, json>{"Voted",
                                                    {{"branch", e.branch}, {"agreed", e.agreed}}};
            },
            [](const NoteEvent::Parked &e) {
                return std::pair<std::string, json>{"Parked", {{"policy", e.policy}}};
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
            [](const NoteEvent::BranchFailed &e) {
                return std::pair<std::string, json>{
                    "BranchFailed",
                    {{"branch", e.branch}, {"index", e.index}, {"class", e.failure_class}}};
            },
        },
        event.value);
}

// The canonical bytes of `value`; the trees built here always encode.
expected<cbor::Bytes, std::string> canonical(cbor::Value value) {
    return canonical_cbor(std::move(value));
}

// The digest of `bytes`, copied out as a byte vector, which is the form `StoredEntry::digest`
// holds.
cbor::Bytes digest_bytes(std::span<const std::uint8_t> bytes) {
    const Digest digest = Digest::of(bytes);
    return cbor::Bytes(digest.bytes().begin(), digest.bytes().end());
}

using cbor::find;

// Every text in `value` with each served secret and each of `secrets` masked (mask_secrets);
// `masked` set when one was.
void mask_texts(cbor::Value &value, std::span<const std::string> secrets, bool &masked) {
    // `mask_cbor_texts` is called before the `||`, so it masks `value` even when `masked` is
    // already true.
    masked = mask_cbor_texts(value, secrets) || masked;
}

} // namespace

// The hex is parsed as a digest, so any input other than exactly 64 hex digits gives none, and the
// parsed bytes become the key's.
std::optional<PublicKey> public_key_of_hex(std::string_view hex) {
    auto digest = Digest::from_hex(hex);
    if (hex.size() != 64 || !digest)
        return std::nullopt;
    PublicKey key;
    std::copy(digest->bytes().begin(), digest->bytes().end(), key.bytes.begin());
    return key;
}

// Two lower-case hex digits per byte, in byte order, the form `public_key_of_hex` reads back.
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
    case EntryKind::End:
        return "end";
    case EntryKind::Resume:
        return "resume";
    }
    // Reached only for a value outside the enum's six.
    return "record";
}

// Searches through `entry_kind_text`, so the two functions stay inverses: "end" gives
// `EntryKind::End`, and any unknown text gives none.
std::optional<EntryKind> entry_kind_of(std::string_view text) {
    for (EntryKind kind : {EntryKind::Record, EntryKind::Settlement, EntryKind::Note,
                           EntryKind::Proposal, EntryKind::End, EntryKind::Resume})
        if (entry_kind_text(kind) == text)
            return kind;
    return std::nullopt;
}

// The prefix match is case-sensitive, and anything else is opened as a SQLite path.
bool is_postgres_url(std::string_view where) {
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

expected<std::shared_ptr<LedgerStore>, std::string> open_ledger_store(const std::string &where,
                                                                      bool create) {
    // Default bounds: no cancellation and no deadline.
    return open_ledger_store(where, create, StoreBounds{});
}

expected<std::shared_ptr<LedgerStore>, std::string>
open_ledger_store(const std::string &where, bool create, const StoreBounds &bounds) {
    // A writer holds leases; a reader needs no setting of theirs.
    if (auto lease = ledger_lease(); create && !lease)
        return unexpected(lease.error());
    // Only the PostgreSQL store is given `bounds`; the SQLite store is opened without them.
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
// Canonical CBOR puts shorter keys first: "usd" (3), "wall" (4), "calls" (5), "tokens" (6).
constexpr std::pair<const char *, std::size_t> AMOUNTS_CANONICAL[] = {
    {"usd", 1}, {"wall", 2}, {"calls", 3}, {"tokens", 0}};

// Writes the text `allowance_json` makes without building a JSON tree. `first` holds back the
// comma until a key is written, so an allowance with no amounts gives "{}".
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

// The map's header counts the held amounts, and the loop writes exactly those pairs, so the header
// matches what follows.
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
    // The keys are written in name order (actual, owner, reserved, returned), the order the JSON
    // library would sort them into, giving for example
    // {"actual":{},"owner":"step:…","reserved":{"calls":1},"returned":{"calls":1}}.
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

namespace {

// A settlement's four items, in canonical order (every key is longer than "pos" and "prev").
void put_settlement_items(cbor::Writer &w, const Settlement &settlement) {
    // By length, then bytewise: "owner" (5), "actual" (6), then "reserved" before "returned"
    // because 's' sorts before 't'.
    w.text("owner");
    w.text(to_string(settlement.owner));
    w.text("actual");
    put_allowance_cbor(w, settlement.actual);
    w.text("reserved");
    put_allowance_cbor(w, settlement.reserved);
    w.text("returned");
    put_allowance_cbor(w, settlement.returned);
}

} // namespace

cbor::Bytes settlement_bytes(const Settlement &settlement) {
    cbor::Bytes out;
    cbor::Writer w(out);
    // The header's count must match the four items `put_settlement_items` writes.
    w.map(4);
    put_settlement_items(w, settlement);
    w.finish();
    return out;
}

cbor::Bytes settlement_entry_bytes(const Settlement &settlement, std::uint64_t pos,
                                   const Digest &prev) {
    cbor::Bytes out;
    cbor::Writer w(out);
    // Six items: "pos" and "prev" come first because they are the shortest keys, and the
    // settlement's four follow.
    w.map(6);
    w.text("pos");
    w.uint(pos);
    w.text("prev");
    w.bytes(prev.bytes());
    put_settlement_items(w, settlement);
    w.finish();
    return out;
}

StoreSink::StoreSink(std::shared_ptr<LedgerStore> store, std::string run)
    : store_(std::move(store)), run_(std::move(run)), head_(log_seed(run_)) {}

expected<void, std::string> StoreSink::store_entry(StoredEntry entry) {
    // Under `order_`: the entry is numbered, and the log goes on from it once it is kept.
    const Digest head = log_link(head_, entry);
    // Kept before the move, for the failure message.
    const EntryKind kind = entry.kind;
    auto stored = store_->append(run_, std::move(entry));
    if (!stored)
        return unexpected(fmt::format("the ledger store {} could not keep the {}: {}",
                                      store_->where(), entry_kind_text(kind), stored.error()));
    ++next_pos_;
    head_ = head;
    return {};
}

expected<void, std::string> StoreSink::put(EntryKind kind, std::optional<std::uint64_t> seq,
                                           std::uint32_t node, std::string detail,
                                           cbor::Bytes bytes, std::optional<Digest> digest) {
    StoredEntry entry;
    entry.kind = kind;
    entry.seq = seq;
    entry.node = node;
    entry.detail = std::move(detail);
    // The digest is taken from `bytes` before they are moved into the entry, unless the caller
    // passes the record's chained digest.
    entry.digest =
        digest ? cbor::Bytes(digest->bytes().begin(), digest->bytes().end()) : digest_bytes(bytes);
    entry.bytes = std::move(bytes);
    // A copy of the digest survives the move of `entry`, for `last_record_` once the record is
    // kept.
    Digest::Bytes last{};
    std::copy(entry.digest.begin(), entry.digest.end(), last.begin());
    // The lock is taken only to number and keep the entry, so building it does not hold up other
    // writers.
    std::lock_guard lock(order_);
    // This position is the one `store_entry` advances past on success.
    entry.pos = next_pos_;
    if (auto stored = store_entry(std::move(entry)); !stored)
        return stored;
    // The record count and last digest change only once the store has kept the record; they feed
    // the end record.
    if (kind == EntryKind::Record) {
        ++records_;
        last_record_ = Digest(last);
    }
    return {};
}

expected<StoredEntry, std::string>
StoreSink::chained(EntryKind kind, std::uint32_t node, std::string detail, cbor::Value body,
                   const std::function<void(cbor::Value &)> &finish) {
    StoredEntry entry;
    entry.kind = kind;
    entry.node = node;
    entry.detail = std::move(detail);
    // The position is read here but advanced only by the caller once the entry is kept. The caller
    // must hold `order_` from here until then, or two entries could share a place.
    entry.pos = next_pos_;
    auto &map = body.as_map();
    map.emplace_back(cbor::Value::text("pos"), cbor::Value::integer(entry.pos));
    map.emplace_back(cbor::Value::text("prev"),
                     cbor::Value::bytes(cbor::Bytes(head_.bytes().begin(), head_.bytes().end())));
    // `finish` runs after "pos" and "prev" are in, so a signature it adds covers both.
    if (finish)
        finish(body);
    QM_TRY(entry.bytes, canonical(std::move(body)));
    // The digest covers the full canonical bytes, signature included.
    entry.digest = digest_bytes(entry.bytes);
    return entry;
}

expected<void, std::string> StoreSink::put_chained(EntryKind kind, std::uint32_t node,
                                                   std::string detail, cbor::Value body) {
    // One lock spans numbering and keeping, so no other entry can take this place or head in
    // between.
    std::lock_guard lock(order_);
    QM_TRY(auto entry, chained(kind, node, std::move(detail), std::move(body)));
    return store_entry(std::move(entry));
}

expected<void, std::string> StoreSink::end(const StoredRun &run, const EndSigner &sign) {
    std::lock_guard lock(order_);
    // The body holds the count of records kept and the last one's digest, as kept up to now.
    cbor::Value body = end_record_body(run, records_, last_record_);
    // Signed over its canonical bytes without the signature, its place and log head included.
    const auto add_signature = [&](cbor::Value &map) {
        // Left at its default when no signer is given or the map cannot be encoded; the header
        // gives this as 64 zero bytes.
        Signature signature;
        if (sign)
            if (auto payload = canonical(map); payload)
                signature = sign(*payload);
        map.as_map().emplace_back(
            cbor::Value::text("signature"),
            cbor::Value::bytes(cbor::Bytes(signature.bytes.begin(), signature.bytes.end())));
    };
    // The end record always has node 0 and the empty object "{}" as its detail.
    QM_TRY(auto entry, chained(EntryKind::End, 0, "{}", std::move(body), add_signature));
    // The end goes through `end_run_with` rather than `store_entry`, so the entry and the row's
    // end are written together. Head and position are advanced as `store_entry` does, only on
    // success.
    const Digest head = log_link(head_, entry);
    auto ended = store_->end_run_with(run, std::move(entry));
    if (!ended)
        return unexpected(fmt::format("the ledger store {} could not record the run's end: {}",
                                      store_->where(), ended.error()));
    ++next_pos_;
    head_ = head;
    return {};
}

expected<void, std::string> StoreSink::resumed(const std::string &signer, const std::string &key_id,
                                               const RunOwner &owner, const EndSigner &sign) {
    // The detail text and the CBOR body come from the same JSON object; the body also gets "pos",
    // "prev" and the signature.
    json detail = {{"signer", signer},
                   {"key_id", key_id},
                   {"owner", {{"host", owner.host}, {"pid", owner.pid}, {"start", owner.start}}}};
    std::lock_guard lock(order_);
    // Signs as `end` does: over the canonical map with its place and head, before "signature" is
    // added.
    const auto add_signature = [&](cbor::Value &map) {
        Signature signature;
        if (sign)
            if (auto payload = canonical(map); payload)
                signature = sign(*payload);
        map.as_map().emplace_back(
            cbor::Value::text("signature"),
            cbor::Value::bytes(cbor::Bytes(signature.bytes.begin(), signature.bytes.end())));
    };
    QM_TRY(auto entry,
           chained(EntryKind::Resume, 0, detail.dump(), cbor_of(detail), add_signature));
    return store_entry(std::move(entry));
}

// Uses the digest it is given rather than hashing `bytes` again; `put` stores the record's chained
// digest as its own.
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
    // The reason is the only free text, so it alone goes through the JSON library for quoting and
    // escaping.
    detail += record.reason ? json(*record.reason).dump() : std::string("null");
    detail += R"(,"to":")";
    detail += to_string(record.to);
    detail += R"("})";
    return put(EntryKind::Record, record.entry.seq, record.node, std::move(detail),
               std::move(bytes), digest);
}

// Replays each kept entry through `log_link` to rebuild the head, and takes the next position from
// the last entry's `pos`, so gaps are not closed up. Proposal, end and resume entries only move
// the head and the position on.
void StoreSink::go_on_after(const std::vector<StoredEntry> &kept) {
    std::lock_guard lock(order_);
    for (const StoredEntry &entry : kept) {
        head_ = log_link(head_, entry);
        next_pos_ = entry.pos + 1;
        if (entry.kind == EntryKind::Record) {
            ++records_;
            Digest::Bytes last{};
            // A record digest that is not exactly 32 bytes leaves `last_record_` all zero.
            if (entry.digest.size() == last.size())
                std::copy(entry.digest.begin(), entry.digest.end(), last.begin());
            last_record_ = Digest(last);
        } else if (entry.kind == EntryKind::Settlement) {
            // Parsed without exceptions. A detail that is not an object with a text "owner" is not
            // counted, so its settlement will be kept again.
            const json detail = json::parse(entry.detail, nullptr, false);
            if (detail.is_object() && detail.contains("owner") && detail["owner"].is_string())
                ++settled_before_[detail["owner"].get<std::string>()];
        } else if (entry.kind == EntryKind::Note) {
            // Notes are counted by their whole detail text, the same text `keep(const Note &)`
            // compares against.
            ++noted_before_[entry.detail];
        }
    }
}

namespace {

// Whether `key` is among what a run taken over kept before, counting it off when it is.
bool made_before(std::map<std::string, std::uint32_t> &before, const std::string &key) {
    // Each match uses up one count, and a key is erased at zero. If an owner was settled twice
    // before, its first two settlements are skipped and a third is kept.
    auto found = before.find(key);
    if (found == before.end())
        return false;
    if (--found->second == 0)
        before.erase(found);
    return true;
}

} // namespace

expected<void, std::string> StoreSink::keep(const Settlement &settlement) {
    StoredEntry entry;
    entry.kind = EntryKind::Settlement;
    entry.detail = settlement_detail(settlement);
    std::lock_guard lock(order_);
    // Skipped before numbering, so a settlement made again takes no position. The `empty()` test
    // spares the owner's text when nothing was taken over.
    if (!settled_before_.empty() && made_before(settled_before_, to_string(settlement.owner)))
        return {};
    entry.pos = next_pos_;
    // Built under the lock, because its bytes embed the position and the head before it.
    entry.bytes = settlement_entry_bytes(settlement, entry.pos, head_);
    entry.digest = digest_bytes(entry.bytes);
    return store_entry(std::move(entry));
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
    // Evidence goes only into the CBOR tree, so the JSON text, the stored detail and the key for
    // skipping notes made again all leave it out.
    tree.as_map().emplace_back(cbor::Value::text("evidence"),
                               note.evidence ? note.evidence->to_cbor() : cbor::Value::null());
    std::string text = detail.dump();
    {
        std::lock_guard lock(order_);
        // Checked under a lock of its own; `put_chained` takes the lock again to number the note.
        if (!noted_before_.empty() && made_before(noted_before_, text))
            return {};
    }
    return put_chained(EntryKind::Note, note.node, std::move(text), std::move(tree));
}

// Condensates are not numbered or linked into the log. They go straight to `keep_condensate`
// without taking `order_`.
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
                                            std::span<const std::string> secrets,
                                            std::string_view refused) {
    // The digest is of the proposal as made, before masking, so it matches what a checker's
    // evidence binds even when the stored form is masked.
    const Digest digest(canonical_hash(proposal));
    bool masked = false;
    cbor::Value form = cbor_form(proposal);
    mask_texts(form, secrets, masked);
    const auto &id = step.digest().bytes();
    cbor::MapBuilder builder;
    builder.add("step", cbor::Value::bytes(cbor::Bytes(id.begin(), id.end())))
        .add("digest",
             cbor::Value::bytes(cbor::Bytes(digest.bytes().begin(), digest.bytes().end())))
        .add("masked", cbor::Value::boolean(masked))
        .add("proposal", std::move(form));
    if (!refused.empty())
        builder.add("refused", cbor::Value::text(lossy_utf8(mask_secrets(refused, secrets))));
    cbor::Value tree = std::move(builder).build();
    // The detail holds only the step, the digest as hex and the masking flag; the proposal itself
    // lives only in the entry's bytes.
    json detail = {{"step", to_string(step)}, {"digest", digest.to_hex()}, {"masked", masked}};

    return put_chained(EntryKind::Proposal, node, detail.dump(), std::move(tree));
}

} // namespace qm
