// store/approval_check.cpp: a person's approval, proved from the record the run kept of it.
#include "store/approval_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/approval.h"
#include "core/digest.h"

namespace qm {

namespace {

const cbor::Value *entry_of(const cbor::Value &map, std::string_view key) {
    return cbor::find(map, key);
}

} // namespace

// Walks evidence.kind.human.identity, then the verdict, then the signature. Any step that is
// missing or has the wrong type means this is not a signed pass by a person, and the function
// returns nothing.
std::optional<std::string> check_person_approval(const cbor::Value &evidence, std::string_view run,
                                                 std::span<const StoredCondensate> outputs) {
    const cbor::Value *kind = entry_of(evidence, "kind");
    const cbor::Value *human = kind ? entry_of(*kind, "human") : nullptr;
    const cbor::Value *identity = human ? entry_of(*human, "identity") : nullptr;
    if (!identity || !identity->is(cbor::Kind::Text))
        return std::nullopt; // not a person's answer
    const cbor::Value *verdict = entry_of(evidence, "verdict");
    if (!verdict || !verdict->is(cbor::Kind::Text) || verdict->as_text() != "pass")
        return std::nullopt; // a refusal widens nothing
    const cbor::Value *signature = entry_of(evidence, "signature");
    // A signature that is missing, is not bytes, or has only zero bytes counts as unsigned.
    if (!signature || !signature->is(cbor::Kind::Bytes) ||
        std::all_of(signature->as_bytes().begin(), signature->as_bytes().end(),
                    [](std::uint8_t b) { return b == 0; }))
        return std::nullopt; // unsigned: no key stands behind it, and a run shows it as such
    const std::string &who = identity->as_text();
    const cbor::Value *inputs = entry_of(evidence, "inputs");
    // Inputs that are not an array, and entries that are not bytes, are skipped. If no input
    // matches a kept output, control falls through to the final message.
    if (inputs && inputs->is(cbor::Kind::Array))
        for (const cbor::Value &input : inputs->as_array()) {
            if (!input.is(cbor::Kind::Bytes))
                continue;
            for (const StoredCondensate &output : outputs) {
                // Each kept output is hashed again for every input. std::equal over both ranges
                // also requires the lengths to match, so a shorter input never matches a prefix.
                const Digest text = Digest::of(std::string_view(output.text));
                if (!std::equal(input.as_bytes().begin(), input.as_bytes().end(),
                                text.bytes().begin(), text.bytes().end()))
                    continue;
                // The first output whose digest matches decides the result. A failing check
                // returns its text at once, and later outputs and inputs are not tried.
                auto record = parse_approval_record(output.text);
                if (!record)
                    return fmt::format("the approval by {} it rests on is unreadable: {}", who,
                                       record.error());
                // The record must belong to this run and name the same approver as the evidence.
                // Otherwise an approval kept from another run, or given by someone else, could
                // stand behind this claim.
                if (record->request.run != run)
                    return fmt::format("the approval by {} it rests on was given in another run, "
                                       "{}",
                                       who, record->request.run);
                if (record->identity != who)
                    return fmt::format("it names {} as approver, and the approval it rests on was "
                                       "given by {}",
                                       who, record->identity);
                // approval_fault judges the remaining conditions on the record itself, and its
                // text is wrapped with the approver's name.
                if (auto fault = approval_fault(*record))
                    return fmt::format("the approval by {} does not hold: {}", who, *fault);
                return std::nullopt;
            }
        }
    // Reached when no input digest matches any kept output. The identity fills both places in the
    // message.
    return fmt::format("it says {} approved, and no signed approval by {} is kept", who, who);
}

} // namespace qm
