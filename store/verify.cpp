// store/verify.cpp: the verifier of a stored run: the rules below, checked one by one, every
// fault kept with its place.
//
// A store keeps each run as a row (table `runs`) and a list of entries (table `entries`) at
// places 0, 1, 2, ... Each entry is a record (a step's state move), a settlement (a closed
// budget scope), a note (a combinator's event), a proposal (what a reasoner chose) or the end
// record (how the run ended). The rules a run that verifies keeps:
//
//  1. Places. Its entries are at places 0 to n-1, each once.
//  2. Bytes. Every entry's bytes are canonical CBOR, and its digest is their BLAKE3.
//  3. Records. The records form one chain in place order: seq 0, 1, 2, ..., the first's prev
//     all zero, each later one's prev the digest of the record before, each naming the run;
//     the seq column is the seq the bytes hold.
//  4. The log. Every entry is folded into the run's log head, which starts as log_seed(run)
//     and becomes log_link(head, entry) after each: over the entry's place, kind, seq, node,
//     detail (a record's state move, its reason and wait) and digest, so the head covers every
//     column of every entry before it. Every entry but a record holds its own place ("pos")
//     and the head before it ("prev") in its bytes: an entry changed, removed or inserted
//     before it is a fault there, naming the entries between it and the last that held.
//  5. Evidence. Every signed evidence verifies with the run's signer over its signed fields,
//     and the signer is the key the caller gave, when one is given. A gate's signed evidence
//     that a person approved stands on a kept approval record of this run, by that person,
//     whose signature verifies with the approver's key (store/approval_check.h).
//  6. Proposals. A kept proposal's calls match the digest it is kept under (unless a secret
//     was masked in them, which its texts then show), its step has a record in this run, and
//     the signed evidence that judged it is bound to that digest.
//  7. Outputs. A kept output's text is what its condensate's raw digest covers: BLAKE3 of the
//     text, or, for an output its tool returned as a list, the text is the JSON array of the
//     items and the digest BLAKE3 of their canonical CBOR array.
//  8. The end. A run that ended has one end record, its last entry. It holds the number of
//     records and the digest of the last one (so a chain cut short is caught), and every field
//     of the run's row (end_record_fields: its flow and digest, input, nodes, signer, start,
//     end, outcome, failure and class, spend and output; long texts as digests), each equal to
//     the row's. When the run names a signer, the end record is signed by it over its canonical
//     bytes without "signature". A row that says the run ended without an end record is a
//     fault (its last entries were removed).
//
//  9. Resumes. A run another process took over once its owner was gone holds a resume entry
//     there, naming the key that process signs with ("signer"), and signed by it over its
//     canonical bytes without "signature". Evidence and the end record after it are checked
//     with that key (rules 5 and 8), evidence before it with the key before; a key the caller
//     gives must be every one of the run's signers.
//
// Beside these rules, readers check what a store shows of a run's parked gates
// (store/parked_gate.h): each request kept there is the one the run's signed Parked note at the
// gate binds, and each decision written on it verifies with the key the request names.
//
// What verifies is proved as far as these rules go: a run without an end record reads as
// unfinished, and no field of its row is proved; a run that names no signer (or verified
// without a key to hold its signer to) can be rewritten whole, every digest and head
// recomputed, by whoever can write the store.
#include "store/verify.h"

#include "store/approval_check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/blake3.h"
#include "core/cbor_write.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

namespace qm {
namespace {

using cbor::find;

cbor::Bytes digest_bytes(std::span<const std::uint8_t> bytes) {
    const Digest digest = Digest::of(bytes);
    return cbor::Bytes(digest.bytes().begin(), digest.bytes().end());
}

cbor::Bytes bytes_of(const Digest &digest) {
    return cbor::Bytes(digest.bytes().begin(), digest.bytes().end());
}

std::optional<Digest> digest_of(const cbor::Value *value) {
    if (!value || !value->is(cbor::Kind::Bytes) || value->as_bytes().size() != 32)
        return std::nullopt;
    Digest::Bytes bytes{};
    std::copy(value->as_bytes().begin(), value->as_bytes().end(), bytes.begin());
    return Digest(bytes);
}

std::string short_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        out += fmt::format("{:02x}", bytes[i]);
    return out;
}

// Rule 5: the signature of a decoded evidence map against `signer`: nothing when it holds, or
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
    auto bytes = canonical_cbor(cbor::Value::array(std::move(payload)));
    if (!bytes)
        return fmt::format("its evidence from {} cannot be encoded: {}", checker, bytes.error());
    ++checked;
    if (!verify_signature(*signer, *bytes, sig))
        return fmt::format("the signature of its evidence from {} does not verify with the "
                           "run's key {}",
                           checker, short_hex(signer->bytes));
    return std::nullopt;
}

// What rule 6 needs to know of the steps the run's records name: which have a record, and for
// each kept proposal (by its entry's place) the inputs of the signed evidence that judged it:
// the first evidence of its step after it, unless another proposal of the step comes first (a
// turn refused before its check) or that evidence is unsigned.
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

// Rule 6: the fault of a decoded proposal entry, or nothing.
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
        auto bytes = canonical_cbor(*proposal);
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

// Rule 7: whether `text` is what the raw digest `raw` covers.
bool output_matches(std::span<const std::uint8_t> raw, const std::string &text) {
    const Digest whole = Digest::of(std::string_view(text));
    if (std::equal(raw.begin(), raw.end(), whole.bytes().begin(), whole.bytes().end()))
        return true;
    // A list of items, kept as its JSON array.
    const nlohmann::json items = nlohmann::json::parse(text, nullptr, false);
    if (!items.is_array())
        return false;
    cbor::Array texts;
    for (const nlohmann::json &item : items) {
        if (!item.is_string())
            return false;
        texts.push_back(cbor::Value::text(item.get<std::string>()));
    }
    auto encoded = cbor::encode_canonical(cbor::Value::array(std::move(texts)));
    return encoded && digest_bytes(*encoded) == cbor::Bytes(raw.begin(), raw.end());
}

cbor::Value text_or_null(const std::optional<std::string> &text) {
    return text ? cbor::Value::text(*text) : cbor::Value::null();
}

cbor::Value digest_or_null(const std::optional<std::string> &text) {
    return text ? cbor::Value::bytes(bytes_of(Digest::of(std::string_view(*text))))
                : cbor::Value::null();
}

// The fields of end_record_fields, each as the end record holds it.
constexpr std::array<std::string_view, 13> END_FIELDS = {
    "flow",     "flow_digest", "input", "nodes",   "signer", "key_id", "started_ms",
    "ended_ms", "outcome",     "class", "failure", "spent",  "output"};

cbor::Value end_field(const StoredRun &run, std::string_view field) {
    if (field == "flow")
        return cbor::Value::text(run.flow);
    if (field == "flow_digest")
        return cbor::Value::text(run.flow_digest);
    if (field == "input")
        return digest_or_null(run.input);
    if (field == "nodes")
        return cbor::Value::bytes(bytes_of(Digest::of(std::string_view(run.nodes))));
    if (field == "signer")
        return cbor::Value::text(run.signer);
    if (field == "key_id")
        return cbor::Value::text(run.key_id);
    if (field == "started_ms")
        return cbor::Value::integer(run.started_ms);
    if (field == "ended_ms")
        return run.ended_ms ? cbor::Value::integer(*run.ended_ms) : cbor::Value::null();
    if (field == "outcome")
        return text_or_null(run.outcome);
    if (field == "class")
        return text_or_null(run.failure_class);
    if (field == "failure")
        return digest_or_null(run.failure);
    if (field == "spent")
        return text_or_null(run.spent);
    return digest_or_null(run.output);
}

// The name of an entry in a fault.
std::string entry_name(const StoredEntry &entry) {
    if (entry.kind == EntryKind::Record && entry.seq)
        return fmt::format("record {} (entry {})", *entry.seq, entry.pos);
    if (entry.kind == EntryKind::End)
        return fmt::format("the end record (entry {})", entry.pos);
    return fmt::format("{} at entry {}", entry_kind_text(entry.kind), entry.pos);
}

// Rule 8: the faults of an end record, decoded as `tree`, against the run's row; the fields of
// the row it does not prove go to `unproved`.
void check_end(const StoredRun &run, const StoredEntry &entry, const cbor::Value &tree,
               std::uint64_t records, const cbor::Bytes &head,
               const std::optional<PublicKey> &signer, RunVerdict &verdict,
               const std::function<void(std::string)> &fault) {
    const std::string name = entry_name(entry);
    const cbor::Value *kept_records = find(tree, "records");
    const cbor::Value *kept_head = find(tree, "head");
    const cbor::Value *kept_run = find(tree, "run");
    if (!kept_run || !kept_run->is(cbor::Kind::Text) || kept_run->as_text() != run.run)
        fault(fmt::format("{}: it belongs to another run", name));
    if (!kept_records || !kept_records->is(cbor::Kind::Integer) ||
        kept_records->as_int() != static_cast<cbor::Int>(records) || !kept_head ||
        !kept_head->is(cbor::Kind::Bytes) || kept_head->as_bytes() != head)
        fault(fmt::format("{}: the run ended with {} records, the last {}, and the store holds "
                          "{} (its records were cut short or added to)",
                          name,
                          kept_records && kept_records->is(cbor::Kind::Integer)
                              ? std::to_string(static_cast<std::int64_t>(kept_records->as_int()))
                              : std::string("?"),
                          kept_head && kept_head->is(cbor::Kind::Bytes)
                              ? short_hex(kept_head->as_bytes())
                              : std::string("?"),
                          records));
    for (std::string_view field : END_FIELDS) {
        const cbor::Value *kept = find(tree, field);
        if (!kept || !(*kept == end_field(run, field))) {
            verdict.unproved.emplace_back(field);
            fault(fmt::format("the run's row: its `{}` is not what its end record holds", field));
        }
    }
    // The signature, over the record's bytes without it.
    const cbor::Value *signature = find(tree, "signature");
    Signature sig;
    if (signature && signature->is(cbor::Kind::Bytes) &&
        signature->as_bytes().size() == Signature::SIZE)
        std::copy(signature->as_bytes().begin(), signature->as_bytes().end(), sig.bytes.begin());
    else
        return fault(fmt::format("{}: it has no 64-byte signature", name));
    if (!signer) {
        if (sig.is_signed())
            fault(fmt::format("{}: it is signed, and the run names no signer", name));
        return;
    }
    cbor::Map unsigned_part;
    for (const auto &[k, v] : tree.as_map())
        if (!(k.is(cbor::Kind::Text) && k.as_text() == "signature"))
            unsigned_part.emplace_back(k, v);
    auto payload = canonical_cbor(cbor::Value::map(std::move(unsigned_part)));
    if (!payload || !verify_signature(*signer, *payload, sig))
        fault(fmt::format("{}: its signature does not verify with the run's key {}", name,
                          short_hex(signer->bytes)));
}

} // namespace

expected<cbor::Bytes, std::string> canonical_cbor(cbor::Value value) {
    auto sorted = cbor::canonicalize(std::move(value));
    if (!sorted)
        return unexpected(sorted.error().message());
    auto bytes = cbor::encode_canonical(*sorted);
    if (!bytes)
        return unexpected(bytes.error().message());
    return *std::move(bytes);
}

Digest log_seed(std::string_view run) {
    return Digest::of(run);
}

Digest log_link(const Digest &before, const StoredEntry &entry) {
    // Written straight into the hasher: no buffer.
    blake3::Hasher hasher;
    cbor::Writer w(hasher);
    w.array(7);
    w.bytes(before.bytes());
    w.uint(entry.pos);
    w.text(entry_kind_text(entry.kind));
    if (entry.seq)
        w.uint(*entry.seq);
    else
        w.null();
    w.uint(entry.node);
    w.text(entry.detail);
    w.bytes(entry.digest);
    w.finish();
    return Digest(hasher.finalize());
}

std::span<const std::string_view> end_record_fields() {
    return END_FIELDS;
}

cbor::Value end_record_body(const StoredRun &run, std::uint64_t records, const Digest &head) {
    cbor::Map map;
    map.emplace_back(cbor::Value::text("run"), cbor::Value::text(run.run));
    map.emplace_back(cbor::Value::text("records"), cbor::Value::integer(records));
    map.emplace_back(cbor::Value::text("head"), cbor::Value::bytes(bytes_of(head)));
    for (std::string_view field : END_FIELDS)
        map.emplace_back(cbor::Value::text(field), end_field(run, field));
    return cbor::Value::map(std::move(map));
}

RunVerdict verify_stored_run(const StoredRun &run, const std::vector<StoredEntry> &entries,
                             const std::vector<StoredCondensate> &condensates,
                             const std::optional<PublicKey> &key) {
    RunVerdict verdict;
    verdict.run = run.run;
    verdict.flow = run.flow;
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
        case EntryKind::End:
            verdict.finished = true;
            break;
        }
    }
    RecordedSteps steps;
    if (verdict.proposals > 0)
        steps = recorded_steps(entries);
    const std::function<void(std::string)> fault = [&](std::string text) {
        verdict.faults.push_back(std::move(text));
    };
    // A fault of one entry, which readers mark: "{its name}: {text}", or `text` alone when it
    // names the entry itself.
    const auto entry_fault = [&](const StoredEntry &entry, std::string text, bool named = false) {
        if (verdict.faulty_entries.empty() || verdict.faulty_entries.back() != entry.pos)
            verdict.faulty_entries.push_back(entry.pos);
        fault(named ? std::move(text) : fmt::format("{}: {}", entry_name(entry), text));
    };

    // Rule 5's signer, and the key it must be.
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
    cbor::Bytes last_record(32, 0);
    Digest head = log_seed(run.run);
    // The first entry the next `prev` answers for: the last entry whose `prev` was checked
    // (what it holds after its `prev` is folded in after it), or the first.
    std::uint64_t anchor = 0;
    bool ended = false;
    for (const StoredEntry &entry : entries) {
        const std::string name = entry_name(entry);
        // Rule 1, told after rule 3 (a record out of its chain says more). After a gap or a
        // swap the places go on from this entry's, so that one removed entry is one fault.
        std::optional<std::string> misplaced;
        if (entry.pos > expected_pos)
            misplaced = fmt::format(
                "{} missing: {} follows entry {}",
                entry.pos - expected_pos == 1
                    ? fmt::format("entry {} is", expected_pos)
                    : fmt::format("entries {} to {} are", expected_pos, entry.pos - 1),
                name,
                expected_pos == 0 ? std::string("nothing") : std::to_string(expected_pos - 1));
        else if (entry.pos < expected_pos)
            misplaced = fmt::format("{} is out of order", name);
        expected_pos = entry.pos + 1;
        if (ended)
            entry_fault(entry, "it comes after the run's end record");
        // Rule 2.
        bool readable = true;
        if (digest_bytes(entry.bytes) != entry.digest) {
            entry_fault(entry, "its digest does not match its bytes");
            readable = false;
        }
        auto tree = cbor::decode(entry.bytes);
        if (!tree) {
            entry_fault(entry, fmt::format("its bytes are not CBOR: {}", tree.error().message()));
        } else if (auto again = canonical_cbor(*tree); !again || *again != entry.bytes) {
            entry_fault(entry, "its bytes are not in canonical form");
            readable = false;
        }
        if (entry.kind == EntryKind::Record) {
            // Rule 3. A record out of its place is a fault; the chain goes on from it.
            const cbor::Value *seq = tree ? find(*tree, "seq") : nullptr;
            const cbor::Value *prev = tree ? find(*tree, "prev") : nullptr;
            const cbor::Value *entry_run = tree ? find(*tree, "run") : nullptr;
            const bool has_seq = seq && seq->is(cbor::Kind::Integer) && seq->as_int() >= 0;
            const std::uint64_t got = has_seq ? static_cast<std::uint64_t>(seq->as_int()) : 0;
            if (!has_seq || !entry.seq || *entry.seq != got) {
                entry_fault(entry, "the seq its bytes hold is not its seq column");
            } else if (got > expected_seq) {
                const bool later =
                    std::any_of(entries.begin(), entries.end(), [&](const StoredEntry &other) {
                        return other.kind == EntryKind::Record && other.seq == expected_seq &&
                               other.pos > entry.pos;
                    });
                entry_fault(entry,
                            later
                                ? fmt::format("{} is out of order: record {} comes after it", name,
                                              expected_seq)
                                : fmt::format("record {} is missing: {} follows record {}",
                                              expected_seq, name,
                                              expected_seq == 0 ? std::string("nothing")
                                                                : std::to_string(expected_seq - 1)),
                            true);
            } else if (got < expected_seq) {
                entry_fault(entry,
                            fmt::format("{} is out of order: record {} was expected there", name,
                                        expected_seq),
                            true);
            } else if (!prev || !prev->is(cbor::Kind::Bytes) || prev->as_bytes() != last_record) {
                entry_fault(entry, got == 0 ? std::string("the first record's prev is not all zero")
                                            : fmt::format("its prev is not the digest of record {}",
                                                          got - 1));
            }
            if (tree && (!entry_run || !entry_run->is(cbor::Kind::Text) || !run_id ||
                         entry_run->as_text() != to_string(*run_id).substr(4)))
                entry_fault(entry, "it belongs to another run");
            expected_seq = (has_seq ? got : expected_seq) + 1;
            last_record = entry.digest;
        }
        if (misplaced)
            entry_fault(entry, *misplaced, true);
        if (entry.kind != EntryKind::Record && tree) {
            // Rule 4, for an entry that holds its place and the log head before it.
            const cbor::Value *pos = find(*tree, "pos");
            const std::optional<Digest> prev = digest_of(find(*tree, "prev"));
            if (!pos || !pos->is(cbor::Kind::Integer) ||
                pos->as_int() != static_cast<cbor::Int>(entry.pos))
                entry_fault(entry, "the place its bytes hold is not its place");
            if (!prev) {
                entry_fault(entry, "it holds no log head");
            } else if (*prev != head) {
                entry_fault(entry,
                            entry.pos > anchor
                                ? fmt::format("the entries before it are not those it was "
                                              "chained to: one of entries {} to {} was changed, "
                                              "removed or inserted",
                                              anchor, entry.pos - 1)
                                : std::string("it is not chained to the run's start"));
                // Any of those entries may be the one changed: none of them is proved.
                for (std::uint64_t suspect = anchor; suspect < entry.pos; ++suspect)
                    verdict.faulty_entries.push_back(suspect);
                // Go on from the head it was chained to, so that one change is one fault.
                head = *prev;
            }
            anchor = entry.pos;
        }
        head = log_link(head, entry);
        if (!tree)
            continue;
        // Rule 9: what follows is signed by the key the resume names.
        if (entry.kind == EntryKind::Resume) {
            const cbor::Value *named = find(*tree, "signer");
            const cbor::Value *signature = find(*tree, "signature");
            std::optional<PublicKey> next;
            if (named && named->is(cbor::Kind::Text) && !named->as_text().empty())
                next = public_key_of_hex(named->as_text());
            if (named && named->is(cbor::Kind::Text) && !named->as_text().empty() && !next)
                entry_fault(entry, "its signer is not a 64-digit hex public key");
            Signature sig;
            if (signature && signature->is(cbor::Kind::Bytes) &&
                signature->as_bytes().size() == Signature::SIZE)
                std::copy(signature->as_bytes().begin(), signature->as_bytes().end(),
                          sig.bytes.begin());
            else
                entry_fault(entry, "it has no 64-byte signature");
            if (next) {
                cbor::Map unsigned_part;
                for (const auto &[k, v] : tree->as_map())
                    if (!(k.is(cbor::Kind::Text) && k.as_text() == "signature"))
                        unsigned_part.emplace_back(k, v);
                auto payload = canonical_cbor(cbor::Value::map(std::move(unsigned_part)));
                if (!payload || !verify_signature(*next, *payload, sig))
                    entry_fault(entry, fmt::format("its signature does not verify with the key "
                                                   "it names, {}",
                                                   short_hex(next->bytes)));
                if (key && *next != *key)
                    entry_fault(entry, fmt::format("the run goes on signed by key {}, not by the "
                                                   "key given ({})",
                                                   named->as_text(), short_hex(key->bytes)));
            } else if (sig.is_signed()) {
                entry_fault(entry, "it is signed, and names no signer");
            }
            signer = next;
        }
        // Rules 6 and 5.
        if (entry.kind == EntryKind::Proposal)
            if (auto bad = check_proposal(entry, *tree, steps))
                entry_fault(entry, *bad);
        if (const cbor::Value *evidence = find(*tree, "evidence");
            evidence && evidence->is(cbor::Kind::Map))
            if (auto bad = check_evidence(*evidence, signer, verdict.signed_evidence))
                entry_fault(entry, *bad);
            else if (auto person = check_person_approval(*evidence, run.run, condensates))
                entry_fault(entry, *person);
        // Rule 8.
        if (entry.kind == EntryKind::End && !readable)
            for (std::string_view field : END_FIELDS)
                verdict.unproved.emplace_back(field);
        if (entry.kind == EntryKind::End && readable) {
            if (ended)
                entry_fault(entry, "the run has another end record before it");
            const std::size_t before = verdict.faults.size();
            check_end(run, entry, *tree, expected_seq, last_record, signer, verdict, fault);
            // A fault of the record itself (not of a field of the row) marks it.
            for (std::size_t i = before; i < verdict.faults.size(); ++i)
                if (verdict.faults[i].starts_with(entry_name(entry)) &&
                    (verdict.faulty_entries.empty() || verdict.faulty_entries.back() != entry.pos))
                    verdict.faulty_entries.push_back(entry.pos);
            ended = true;
        }
    }
    // An end record with a fault of its own (its place, bytes, log head or signature) proves
    // nothing of the row.
    const bool end_faulty = std::any_of(entries.begin(), entries.end(), [&](const auto &entry) {
        return entry.kind == EntryKind::End &&
               std::find(verdict.faulty_entries.begin(), verdict.faulty_entries.end(), entry.pos) !=
                   verdict.faulty_entries.end();
    });
    if (end_faulty)
        for (std::string_view field : END_FIELDS)
            verdict.unproved.emplace_back(field);
    if (!verdict.finished) {
        // Nothing proves the row of a run that has not ended.
        for (std::string_view field : END_FIELDS)
            verdict.unproved.emplace_back(field);
        if (run.ended_ms || run.outcome)
            fault("its row says it ended, and it has no end record: its last entries were "
                  "removed, or its row was written over");
    }
    // Rule 7.
    for (const StoredCondensate &condensate : condensates) {
        const std::string name = fmt::format("the output kept as {}", short_hex(condensate.digest));
        if (digest_bytes(condensate.record) != condensate.digest) {
            fault(fmt::format("{}: its digest does not match its condensate", name));
            continue;
        }
        auto tree = cbor::decode(condensate.record);
        const cbor::Value *raw = tree ? find(*tree, "raw") : nullptr;
        if (!raw || !raw->is(cbor::Kind::Bytes)) {
            fault(fmt::format("{}: its condensate holds no digest of its text", name));
            continue;
        }
        if (!output_matches(raw->as_bytes(), condensate.text))
            fault(fmt::format("{}: its text does not match the digest its condensate holds", name));
    }
    std::sort(verdict.faulty_entries.begin(), verdict.faulty_entries.end());
    verdict.faulty_entries.erase(
        std::unique(verdict.faulty_entries.begin(), verdict.faulty_entries.end()),
        verdict.faulty_entries.end());
    std::sort(verdict.unproved.begin(), verdict.unproved.end());
    verdict.unproved.erase(std::unique(verdict.unproved.begin(), verdict.unproved.end()),
                           verdict.unproved.end());
    if (!verdict.faults.empty())
        verdict.fault = verdict.faults.front();
    return verdict;
}

} // namespace qm
