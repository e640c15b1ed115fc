// store/parked_gate.cpp: parked gate requests and the decisions written on them.
#include "store/parked_gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/blake3.h"
#include "core/cbor_write.h"
#include "store/verify.h"

namespace qm {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so 0x3a gives "3a" and an empty
// span gives an empty string; decide stores signatures this way and decision_faults reads them
// back pair by pair.
std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xf]);
    }
    return out;
}

// CBOR keeps a negative n under major type 1 with argument -(n+1), so -1 is head(1, 0) and -500 is
// head(1, 499); negating n+1 rather than n keeps INT64_MIN in range, since -(INT64_MIN+1) is
// INT64_MAX.
void write_int(cbor::Writer &w, std::int64_t n) {
    if (n < 0)
        w.head(1, static_cast<std::uint64_t>(-(n + 1)));
    else
        w.uint(static_cast<std::uint64_t>(n));
}

} // namespace

// The CBOR is written straight into the hasher, so no encoded buffer is built. Only the nine
// listed fields are hashed: requested_ms, the clock and every decision field are left out, so
// writing a decision does not change this digest.
Digest parked_request_digest(const ParkedApproval &request) {
    blake3::Hasher hasher;
    cbor::Writer w(hasher);
    // The count must match the items that follow: the tag plus eight fields.
    w.array(9);
    w.text(PARKED_REQUEST_TAG);
    w.text(request.run);
    w.text(request.request);
    w.uint(request.node);
    w.text(request.policy);
    w.text(request.version);
    w.text(request.detail);
    w.text(request.approvers);
    // A missing timeout is hashed as null, so "no bound" differs from every number, zero included.
    if (request.timeout_ms)
        write_int(w, *request.timeout_ms);
    else
        w.null();
    w.finish();
    return Digest(hasher.finalize());
}

// The detail is parsed without exceptions. Bad JSON yields a discarded value that is not an
// object, so it fails like a missing key. The approval request is rebuilt from the run, policy,
// version, gate, escalation and inputs, and its digest is compared with the stored request text.
// The detail's texts are not checked here; parked_request_digest covers them.
std::optional<std::string> request_digest_fault(const ParkedApproval &request) {
    const nlohmann::json detail = nlohmann::json::parse(request.detail, nullptr, false);
    // Gives the array only when the key holds an array whose items are all strings. An empty array
    // passes, because all_of over no items is true.
    const auto strings = [&](const char *key) -> const nlohmann::json * {
        if (!detail.is_object() || !detail.contains(key) || !detail[key].is_array())
            return nullptr;
        const nlohmann::json &items = detail[key];
        return std::all_of(items.begin(), items.end(),
                           [](const nlohmann::json &item) { return item.is_string(); })
                   ? &items
                   : nullptr;
    };
    const nlohmann::json *escalation = strings("escalation");
    const nlohmann::json *inputs = strings("inputs");
    if (!escalation || !inputs)
        return std::string("its detail does not list the escalation and inputs as texts");
    ApprovalRequest asked;
    asked.run = request.run;
    asked.policy = request.policy;
    asked.version = request.version;
    asked.node = request.node;
    // Escalation atoms and inputs keep their order from the detail, since the rebuilt digest
    // depends on it.
    for (const nlohmann::json &atom : *escalation)
        asked.escalation.push_back(atom.get<std::string>());
    for (const nlohmann::json &input : *inputs) {
        // Every input must parse as a hex digest; one bad entry faults the whole request.
        auto digest = Digest::from_hex(input.get<std::string>());
        if (!digest)
            return std::string("its inputs are not digests");
        asked.inputs.push_back(*digest);
    }
    // Encoding can fail, and its error text is passed on inside the fault.
    auto digest = approval_request_digest(asked);
    if (!digest)
        return fmt::format("it cannot be encoded: {}", digest.error());
    // The comparison is on text, so the stored request must equal to_hex exactly.
    if (digest->to_hex() != request.request)
        return fmt::format("its digest {} is not that of the request it describes ({})",
                           request.request, digest->to_hex());
    return std::nullopt;
}

// The first pass collects, for each gate, the inputs of the Parked notes that may bind a request,
// and the place of the last Parked note. The second pass checks each request: first against its
// own digest, then against those inputs.
std::vector<RequestFault> request_faults(const std::vector<ParkedApproval> &requests,
                                         const std::vector<StoredEntry> &entries, bool signed_run,
                                         std::span<const std::uint64_t> faulty_entries) {
    // What the run's Parked notes bind, by gate, and the place of the last one at each.
    std::map<std::uint32_t, std::vector<cbor::Bytes>> bound;
    // Set before the faulty-entry check, so a faulty note still supplies the place quoted in
    // messages.
    std::map<std::uint32_t, std::uint64_t> noted;
    for (const StoredEntry &entry : entries) {
        if (entry.kind != EntryKind::Note)
            continue;
        // An entry that fails to decode has no tree and so no event, and it is skipped.
        auto tree = cbor::decode(entry.bytes);
        const cbor::Value *event = tree ? cbor::find(*tree, "event") : nullptr;
        if (!event || !event->is(cbor::Kind::Text) || event->as_text() != "Parked")
            continue;
        // A later Parked note at the same gate replaces the place, so the last one in entry order
        // is kept.
        noted[entry.node] = entry.pos;
        if (std::find(faulty_entries.begin(), faulty_entries.end(), entry.pos) !=
            faulty_entries.end())
            continue;
        // The note counts only when its evidence is a map holding a byte-string signature and an
        // array of inputs.
        const cbor::Value *evidence = cbor::find(*tree, "evidence");
        const cbor::Value *signature = evidence && evidence->is(cbor::Kind::Map)
                                           ? cbor::find(*evidence, "signature")
                                           : nullptr;
        const cbor::Value *inputs =
            evidence && evidence->is(cbor::Kind::Map) ? cbor::find(*evidence, "inputs") : nullptr;
        if (!signature || !signature->is(cbor::Kind::Bytes) || !inputs ||
            !inputs->is(cbor::Kind::Array))
            continue;
        const auto &sig = signature->as_bytes();
        // In a signed run, an all-zero signature does not bind. An empty signature counts as
        // all-zero here, since all_of over no bytes is true. In an unsigned run, any signature is
        // accepted.
        if (signed_run &&
            std::all_of(sig.begin(), sig.end(), [](std::uint8_t b) { return b == 0; }))
            continue; // no key stands behind it
        // Inputs from every qualifying note at the gate add up, so a request bound by any one of
        // them passes. Inputs that are not byte strings are dropped.
        for (const cbor::Value &input : inputs->as_array())
            if (input.is(cbor::Kind::Bytes))
                bound[entry.node].push_back(input.as_bytes());
    }
    std::vector<RequestFault> faults;
    for (const ParkedApproval &r : requests) {
        const auto note = noted.find(r.node);
        std::optional<std::uint64_t> pos;
        if (note != noted.end())
            pos = note->second;
        // The binding check runs only when the request matches its own digest; otherwise that
        // fault's text is reported.
        std::optional<std::string> wrong = request_digest_fault(r);
        if (!wrong) {
            const Digest digest = parked_request_digest(r);
            // The digest is copied into cbor::Bytes so it can be compared by value with the note
            // inputs.
            const cbor::Bytes kept(digest.bytes().begin(), digest.bytes().end());
            const auto held = bound.find(r.node);
            // The wording depends on whether any Parked note exists at the gate, not on whether
            // one was usable.
            if (held == bound.end() ||
                std::find(held->second.begin(), held->second.end(), kept) == held->second.end())
                wrong = pos ? std::string("it is not the request the run's signed note at the "
                                          "gate binds: its approvers, texts, policy or time "
                                          "were changed in the store")
                            : std::string("no signed note of the run binds it: it was changed "
                                          "or added in the store, or kept by an engine that did "
                                          "not bind its requests");
        }
        // For example: "note at entry 12: the request of gate #3 kept in the store is not the one
        // the run made: …". There is no prefix when the gate has no note.
        if (wrong)
            faults.push_back(RequestFault{
                fmt::format("{}the request of gate #{} kept in the store is not the one the run "
                            "made: {}",
                            pos ? fmt::format("note at entry {}: ", *pos) : std::string(), r.node,
                            *wrong),
                pos});
    }
    return faults;
}

// Store errors pass up through QM_TRY. A run the store lacks is a successful answer naming the
// fault. The first run row decides whether the run is signed, and the verifier's faulty entries
// are passed on. With one request there is at most one fault, and its text is returned.
expected<std::optional<std::string>, std::string> unproved_request(LedgerStore &store,
                                                                   const ParkedApproval &request) {
    QM_TRY(auto rows, store.runs(request.run));
    if (rows.empty())
        return std::optional<std::string>(
            fmt::format("the store holds no run {} for it", request.run));
    QM_TRY(auto entries, store.entries(request.run));
    QM_TRY(auto condensates, store.condensates(request.run));
    const RunVerdict verdict = verify_stored_run(rows.front(), entries, condensates, std::nullopt);
    auto faults =
        request_faults({request}, entries, !rows.front().signer.empty(), verdict.faulty_entries);
    if (faults.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(faults.front().text));
}

// The raw digest bytes are appended, not their hex. With a 32-byte digest the hashed message is
// the 29-byte tag plus 32 bytes, 61 in all.
Digest denial_digest(const Digest &request) {
    std::string message(DENIAL_TAG);
    message.append(reinterpret_cast<const char *>(request.bytes().data()), request.bytes().size());
    return Digest::of(std::string_view(message));
}

// The requested time, the clock and the decision fields are left at their defaults here.
ParkedApproval parked_request_of(const ApprovalRecord &record,
                                 const std::vector<std::string> &texts,
                                 const std::map<std::string, PublicKey, std::less<>> &approvers,
                                 std::optional<std::int64_t> timeout_ms) {
    ParkedApproval out;
    out.run = record.request.run;
    out.request = record.digest.to_hex();
    out.node = record.request.node;
    out.policy = record.request.policy;
    out.version = record.request.version;
    nlohmann::json inputs = nlohmann::json::array();
    for (const Digest &digest : record.request.inputs)
        inputs.push_back(digest.to_hex());
    // nlohmann::json objects keep their keys sorted, so the same record always dumps to the same
    // text; this matters because parked_request_digest hashes that text as it is. With the replace
    // handler, invalid UTF-8 is substituted instead of throwing.
    out.detail = nlohmann::json{
        {"escalation", record.request.escalation},
        {"inputs", std::move(inputs)},
        {"texts",
         texts}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Identities map to hex public keys, which approvers_of reads back.
    nlohmann::json keys = nlohmann::json::object();
    for (const auto &[identity, key] : approvers)
        keys[identity] = public_key_hex(key);
    out.approvers = keys.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.timeout_ms = timeout_ms;
    return out;
}

// A linear scan compares the stored hex text with the digest's to_hex; the first match is moved
// out. A store error passes up.
expected<std::optional<ParkedApproval>, std::string>
stored_request(LedgerStore &store, const std::string &run, const Digest &request) {
    QM_TRY(auto held, store.parked_requests(run));
    const std::string hex = request.to_hex();
    for (ParkedApproval &each : held)
        if (each.request == hex)
            return std::optional<ParkedApproval>(std::move(each));
    return std::optional<ParkedApproval>();
}

// A request without a timeout never lapses. Time runs to the decision, or to the clock when
// undecided, and reaching the bound counts: requested 1000 with timeout 500 is lapsed at 1500 but
// not at 1499.
bool lapsed(const ParkedApproval &request) {
    return request.timeout_ms &&
           request.decided_ms.value_or(request.clock_ms) - request.requested_ms >=
               *request.timeout_ms;
}

// One non-string value or one unreadable key rejects the whole set. An empty object gives an empty
// map, in which decide finds no one.
std::optional<std::map<std::string, PublicKey, std::less<>>>
approvers_of(const ParkedApproval &request) {
    const nlohmann::json parsed = nlohmann::json::parse(request.approvers, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    std::map<std::string, PublicKey, std::less<>> out;
    for (const auto &[identity, key] : parsed.items()) {
        if (!key.is_string())
            return std::nullopt;
        auto public_key = public_key_of_hex(key.get<std::string>());
        if (!public_key)
            return std::nullopt;
        out.emplace(identity, *public_key);
    }
    return out;
}

// The checks run in a fixed order: already decided, digest fault, lapsed, approvers readable,
// identity listed, then signature. So a decided request is refused as decided even when its time
// has also run out.
expected<void, std::string> decide(LedgerStore &store, const ParkedApproval &request,
                                   const Decision &decision) {
    if (request.decided_ms)
        return unexpected(fmt::format("the request of gate #{} of {} was decided already, by {}; "
                                      "a decision is written once",
                                      request.node, request.run,
                                      request.identity.value_or("someone")));
    if (auto wrong = request_digest_fault(request))
        return unexpected(fmt::format("the request of gate #{} of {} cannot be decided: it is not "
                                      "the request its digest names ({})",
                                      request.node, request.run, *wrong));
    if (lapsed(request))
        return unexpected(fmt::format("the time of gate #{} of {} ran out before a decision: "
                                      "the run goes on with the gate's denial when it is resumed",
                                      request.node, request.run));
    auto approvers = approvers_of(request);
    if (!approvers)
        return unexpected(fmt::format("the request of gate #{} of {} names no readable approvers",
                                      request.node, request.run));
    const auto approver = approvers->find(decision.identity);
    if (approver == approvers->end())
        return unexpected(fmt::format("`{}` is not among the approvers of policy `{}`",
                                      decision.identity, request.policy));
    // A request text that is not a digest leaves nothing to verify against, and is reported as a
    // failed signature.
    auto digest = Digest::from_hex(request.request);
    const std::optional<Digest> signed_over =
        !digest ? std::nullopt
                : std::optional<Digest>(decision.approved ? *digest : denial_digest(*digest));
    if (!signed_over ||
        !verify_signature(approver->second, signed_over->bytes(), decision.signature))
        return unexpected(fmt::format("the signature does not verify with the key policy `{}` "
                                      "names for `{}`: this key is not among its approvers",
                                      request.policy, decision.identity));
    // The decision goes on a copy; the caller's request is left unchanged.
    ParkedApproval decided = request;
    decided.identity = decision.identity;
    decided.approved = decision.approved;
    decided.reason = decision.reason;
    decided.signature = hex_of(decision.signature.bytes);
    QM_TRY(const bool written, store.decide_request(decided));
    // The first check saw only the caller's copy; a false from the store is also reported as
    // already decided.
    if (!written)
        return unexpected(fmt::format("the request of gate #{} of {} was decided already; a "
                                      "decision is written once",
                                      request.node, request.run));
    return {};
}

expected<void, std::string> decide_proved(LedgerStore &store, const ParkedApproval &request,
                                          const Decision &decision) {
    // The proof reads the run's rows and entries from the store again, and its failures pass up
    // before decide is tried.
    QM_TRY(const auto unproved, unproved_request(store, request));
    if (unproved)
        return unexpected(fmt::format(
            "the request of gate #{} of {} cannot be decided: the run's ledger does not prove it "
            "({}). Resume the run with `quillmarsh.resume`: it parks again at the gate and binds "
            "the request it makes, which can then be decided",
            request.node, request.run, *unproved));
    return decide(store, request, decision);
}

// Undecided requests are skipped. Each decided one is checked from what the store holds: its
// approvers, its request digest and the signature hex that decide wrote.
std::vector<std::string> decision_faults(const std::vector<ParkedApproval> &requests) {
    std::vector<std::string> faults;
    for (const ParkedApproval &r : requests) {
        if (!r.decided_ms)
            continue;
        const auto approvers = approvers_of(r);
        const auto digest = Digest::from_hex(r.request);
        std::optional<Signature> signature;
        // The signature must be exactly two hex digits per byte; any other length leaves it
        // unreadable.
        if (r.signature && r.signature->size() == Signature::SIZE * 2) {
            signature.emplace();
            // Resetting the signature ends the loop at the first bad pair. The end check rejects a
            // pair whose second character is not a hex digit.
            for (std::size_t i = 0; i < Signature::SIZE && signature; ++i) {
                unsigned value = 0;
                const auto [end, ec] = std::from_chars(r.signature->data() + 2 * i,
                                                       r.signature->data() + 2 * i + 2, value, 16);
                if (ec != std::errc() || end != r.signature->data() + 2 * i + 2)
                    signature.reset();
                else
                    signature->bytes[i] = static_cast<std::uint8_t>(value);
            }
        }
        // holds stays false when the approvers, identity, digest or signature cannot be read.
        bool holds = false;
        if (approvers && r.identity && digest && signature) {
            const auto key = approvers->find(*r.identity);
            // A missing approved flag counts as a denial, so the signature is checked over
            // denial_digest.
            const Digest over = r.approved.value_or(false) ? *digest : denial_digest(*digest);
            holds =
                key != approvers->end() && verify_signature(key->second, over.bytes(), *signature);
        }
        if (!holds)
            faults.push_back(fmt::format(
                "the decision on the request of gate #{} does not verify: its signature is not "
                "`{}`'s over {} with the key the request names",
                r.node, r.identity.value_or("nobody"),
                r.approved.value_or(false) ? "an approval" : "a denial"));
    }
    return faults;
}

} // namespace qm
