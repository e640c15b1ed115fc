// core/approval.cpp: approval requests, their digest, the kept record and its signature check.
#include "core/approval.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/cbor.h"

namespace qm {

namespace {

std::string hex_of(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

// `size` bytes from `hex` (exactly 2 * size hex digits), or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> bytes_of_hex(std::string_view hex) {
    // The length is checked first, so every byte has a full pair of digits.
    if (hex.size() != N * 2)
        return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        unsigned value = 0;
        for (char c : hex.substr(i * 2, 2)) {
            // The high nibble comes first, and both letter cases are accepted: "0aF1" gives 0x0a
            // and 0xf1. Any other character refuses the whole text.
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

} // namespace

expected<Digest, std::string> approval_request_digest(const ApprovalRequest &request) {
    // The fields go into a CBOR array led by the tag, in a fixed order, and are canonically
    // encoded and digested. Changing the order, the tag or a field's type changes every digest, so
    // existing records would fail approval_fault's comparison.
    cbor::Array escalation;
    for (const std::string &atom : request.escalation)
        escalation.push_back(cbor::Value::text(atom));
    cbor::Array inputs;
    for (const Digest &input : request.inputs)
        inputs.push_back(
            cbor::Value::bytes(cbor::Bytes(input.bytes().begin(), input.bytes().end())));
    cbor::Array items;
    items.push_back(cbor::Value::text(APPROVAL_REQUEST_TAG));
    items.push_back(cbor::Value::text(request.run));
    items.push_back(cbor::Value::text(request.policy));
    items.push_back(cbor::Value::text(request.version));
    items.push_back(cbor::Value::integer(static_cast<std::uint64_t>(request.node)));
    items.push_back(cbor::Value::array(std::move(escalation)));
    items.push_back(cbor::Value::array(std::move(inputs)));
    auto bytes = cbor::encode_canonical(cbor::Value::array(std::move(items)));
    // An encoding failure is returned as its message text.
    if (!bytes)
        return unexpected(bytes.error().message());
    return Digest::of(std::span<const std::uint8_t>(*bytes));
}

std::string approval_record_text(const ApprovalRecord &record) {
    nlohmann::json inputs = nlohmann::json::array();
    for (const Digest &input : record.request.inputs)
        inputs.push_back(input.to_hex());
    // An absent reason, key or signature is written as JSON null, which the parser reads back as
    // absent. Inputs and keys are written as hex.
    nlohmann::json out = {
        {"run", record.request.run},
        {"policy", record.request.policy},
        {"version", record.request.version},
        {"node", record.request.node},
        {"escalation", record.request.escalation},
        {"inputs", std::move(inputs)},
        {"request", record.digest.to_hex()},
        {"identity", record.identity},
        {"approved", record.approved},
        {"reason", record.reason ? nlohmann::json(*record.reason) : nlohmann::json()},
        {"key", record.key ? nlohmann::json(hex_of(record.key->bytes)) : nlohmann::json()},
        {"signature",
         record.signature ? nlohmann::json(hex_of(record.signature->bytes)) : nlohmann::json()},
        {"counted", record.counted},
    };
    // The record is written compact. The replace handler substitutes invalid UTF-8 in strings
    // instead of throwing.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

expected<ApprovalRecord, std::string> parse_approval_record(std::string_view text) {
    // Parsing runs with exceptions off, so malformed text yields a discarded value rather than
    // throwing.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return unexpected(std::string("the approval record is not a JSON object"));
    const auto field = [&](const char *key) -> const nlohmann::json * {
        const auto at = doc.find(key);
        return at == doc.end() ? nullptr : &*at;
    };
    const auto text_of = [&](const char *key, std::string &out) {
        const nlohmann::json *value = field(key);
        if (!value || !value->is_string())
            return false;
        out = value->get<std::string>();
        return true;
    };
    ApprovalRecord record;
    std::string request;
    const nlohmann::json *node = field("node");
    const nlohmann::json *escalation = field("escalation");
    const nlohmann::json *inputs = field("inputs");
    const nlohmann::json *approved = field("approved");
    const nlohmann::json *counted = field("counted");
    // Every required field must be present with its type, and node must be an unsigned number. Any
    // lack gives the same message.
    if (!text_of("run", record.request.run) || !text_of("policy", record.request.policy) ||
        !text_of("version", record.request.version) || !text_of("request", request) ||
        !text_of("identity", record.identity) || !node || !node->is_number_unsigned() ||
        !escalation || !escalation->is_array() || !inputs || !inputs->is_array() || !approved ||
        !approved->is_boolean() || !counted || !counted->is_boolean())
        return unexpected(std::string("the approval record lacks one of its fields"));
    record.request.node = node->get<std::uint32_t>();
    record.approved = approved->get<bool>();
    record.counted = counted->get<bool>();
    for (const auto &atom : *escalation) {
        if (!atom.is_string())
            return unexpected(
                std::string("the approval record's escalation is not a list of texts"));
        record.request.escalation.push_back(atom.get<std::string>());
    }
    // Each input must be a text holding a digest in hex, or the whole record is refused.
    for (const auto &input : *inputs) {
        auto digest =
            input.is_string() ? Digest::from_hex(input.get<std::string>()) : Digest::from_hex("");
        if (!digest)
            return unexpected(std::string("the approval record's inputs are not digests"));
        record.request.inputs.push_back(*digest);
    }
    // The stored request digest is only decoded here; approval_fault compares it with one
    // recomputed from the fields.
    auto digest = Digest::from_hex(request);
    if (!digest)
        return unexpected(std::string("the approval record's request is not a digest"));
    record.digest = *digest;
    // Reason, key and signature are optional: missing, null or non-string values leave them
    // absent. A string that fails to decode refuses the record.
    if (const nlohmann::json *reason = field("reason"); reason && reason->is_string())
        record.reason = reason->get<std::string>();
    if (const nlohmann::json *key = field("key"); key && key->is_string()) {
        auto bytes = bytes_of_hex<PublicKey::SIZE>(key->get<std::string>());
        if (!bytes)
            return unexpected(std::string("the approval record's key is not 64 hex digits"));
        record.key = PublicKey{*bytes};
    }
    if (const nlohmann::json *signature = field("signature"); signature && signature->is_string()) {
        auto bytes = bytes_of_hex<Signature::SIZE>(signature->get<std::string>());
        if (!bytes)
            return unexpected(std::string("the approval record's signature is not 128 hex digits"));
        record.signature = Signature{*bytes};
    }
    return record;
}

// The checks run in order, and the first one failing gives the message. nullopt means the record
// passed all of them.
std::optional<std::string> approval_fault(const ApprovalRecord &record) {
    if (!record.approved || !record.counted)
        return fmt::format("the answer of {} is not a counted approval", record.identity);
    // The digest is recomputed from the request's fields, so an edit to any of them shows up as a
    // mismatch with the stored digest.
    auto digest = approval_request_digest(record.request);
    if (!digest)
        return fmt::format("the request {} approved cannot be encoded: {}", record.identity,
                           digest.error());
    if (*digest != record.digest)
        return fmt::format("the request {} approved is not the one the record holds",
                           record.identity);
    if (!record.key)
        return fmt::format("{} is named by no key of the policy", record.identity);
    if (!record.signature)
        return fmt::format("the approval of {} carries no signature", record.identity);
    // The signature is checked over the stored digest's bytes, which by this point equal the
    // recomputed ones. On failure, the message shows the key's first 16 hex digits, that is, its
    // first 8 bytes.
    if (!verify_signature(*record.key, record.digest.bytes(), *record.signature))
        return fmt::format("the signature of {} does not verify with their key {}", record.identity,
                           hex_of(record.key->bytes).substr(0, 16));
    return std::nullopt;
}

} // namespace qm
