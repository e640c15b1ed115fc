// store/parked_gate.cpp: parked gate requests and the decisions written on them.
#include "store/parked_gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace qm {
namespace {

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

} // namespace

Digest denial_digest(const Digest &request) {
    std::string message(DENIAL_TAG);
    message.append(reinterpret_cast<const char *>(request.bytes().data()), request.bytes().size());
    return Digest::of(std::string_view(message));
}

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
    out.detail = nlohmann::json{
        {"escalation", record.request.escalation},
        {"inputs", std::move(inputs)},
        {"texts",
         texts}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    nlohmann::json keys = nlohmann::json::object();
    for (const auto &[identity, key] : approvers)
        keys[identity] = public_key_hex(key);
    out.approvers = keys.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.timeout_ms = timeout_ms;
    return out;
}

expected<std::optional<ParkedApproval>, std::string>
stored_request(LedgerStore &store, const std::string &run, const Digest &request) {
    QM_TRY(auto held, store.parked_requests(run));
    const std::string hex = request.to_hex();
    for (ParkedApproval &each : held)
        if (each.request == hex)
            return std::optional<ParkedApproval>(std::move(each));
    return std::optional<ParkedApproval>();
}

bool lapsed(const ParkedApproval &request) {
    return request.timeout_ms &&
           request.decided_ms.value_or(request.clock_ms) - request.requested_ms >=
               *request.timeout_ms;
}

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

expected<void, std::string> decide(LedgerStore &store, const ParkedApproval &request,
                                   const Decision &decision) {
    if (request.decided_ms)
        return unexpected(fmt::format("the request of gate #{} of {} was decided already, by {}; "
                                      "a decision is written once",
                                      request.node, request.run,
                                      request.identity.value_or("someone")));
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
    auto digest = Digest::from_hex(request.request);
    const std::optional<Digest> signed_over =
        !digest ? std::nullopt
                : std::optional<Digest>(decision.approved ? *digest : denial_digest(*digest));
    if (!signed_over ||
        !verify_signature(approver->second, signed_over->bytes(), decision.signature))
        return unexpected(fmt::format("the signature does not verify with the key policy `{}` "
                                      "names for `{}`: this key is not among its approvers",
                                      request.policy, decision.identity));
    ParkedApproval decided = request;
    decided.identity = decision.identity;
    decided.approved = decision.approved;
    decided.reason = decision.reason;
    decided.signature = hex_of(decision.signature.bytes);
    QM_TRY(const bool written, store.decide_request(decided));
    if (!written)
        return unexpected(fmt::format("the request of gate #{} of {} was decided already; a "
                                      "decision is written once",
                                      request.node, request.run));
    return {};
}

std::vector<std::string> decision_faults(const std::vector<ParkedApproval> &requests) {
    std::vector<std::string> faults;
    for (const ParkedApproval &r : requests) {
        if (!r.decided_ms)
            continue;
        const auto approvers = approvers_of(r);
        const auto digest = Digest::from_hex(r.request);
        std::optional<Signature> signature;
        if (r.signature && r.signature->size() == Signature::SIZE * 2) {
            signature.emplace();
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
        bool holds = false;
        if (approvers && r.identity && digest && signature) {
            const auto key = approvers->find(*r.identity);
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
