// core/proposal.cpp: the CBOR record of a proposal.
#include "core/proposal.h"

namespace qm {

cbor::Value cbor_form(const Proposal &proposal) {
    cbor::MapBuilder intent;
    intent.add("kind", cbor::Value::text(proposal.intent.kind))
        .add("payload", proposal.intent.payload);

    cbor::Array calls;
    calls.reserve(proposal.calls.size());
    for (const auto &call : proposal.calls) {
        cbor::MapBuilder map;
        map.add("tool", cbor::Value::text(call.tool)).add("args", call.args);
        calls.push_back(std::move(map).build());
    }

    cbor::Array sampling;
    sampling.reserve(proposal.origin.sampling.size());
    for (const auto &[key, value] : proposal.origin.sampling)
        sampling.push_back(cbor::Value::array({cbor::Value::text(key), cbor::Value::text(value)}));
    const auto &prompt = proposal.origin.prompt.bytes();
    cbor::MapBuilder origin;
    origin.add("model", cbor::Value::text(proposal.origin.model))
        .add("sampling", cbor::Value::array(std::move(sampling)))
        .add("prompt", cbor::Value::bytes(cbor::Bytes(prompt.begin(), prompt.end())));

    cbor::MapBuilder map;
    map.add("intent", std::move(intent).build())
        .add("calls", cbor::Value::array(std::move(calls)))
        .add("requests", proposal.requests.to_cbor())
        .add("origin", std::move(origin).build());
    return std::move(map).build();
}

} // namespace qm
