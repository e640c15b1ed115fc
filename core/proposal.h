// core/proposal.h: the proposal a runner makes for a step, and its CBOR record.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/digest.h"
#include "core/fields.h"
#include "grant/set.h"

namespace qm {

// What the step means to do: the intent a judge receives, and its data.
struct Intent {
    std::string kind;
    cbor::Value payload;
    bool operator==(const Intent &) const = default;
};

// One tool call: the tool's name and its arguments.
struct ToolCall {
    std::string tool;
    cbor::Value args;
    bool operator==(const ToolCall &) const = default;
};

// Where the proposal came from: the model, its sampling settings in order, the prompt's digest.
struct Origin {
    std::string model;
    std::vector<std::pair<std::string, std::string>> sampling;
    Digest prompt;
    bool operator==(const Origin &) const = default;
};

struct Proposal {
    Intent intent;
    std::vector<ToolCall> calls;
    GrantSet requests; // what the proposal asks for
    Origin origin;
    bool operator==(const Proposal &) const = default;
};

template <> struct record::Fields<Intent> {
    static constexpr auto list =
        std::tuple{field("kind", &Intent::kind), field("payload", &Intent::payload)};
};
template <> struct record::Fields<ToolCall> {
    static constexpr auto list =
        std::tuple{field("tool", &ToolCall::tool), field("args", &ToolCall::args)};
};
template <> struct record::Fields<Origin> {
    static constexpr auto list =
        std::tuple{field("model", &Origin::model), field("sampling", &Origin::sampling),
                   field("prompt", &Origin::prompt)};
};
template <> struct record::Fields<Proposal> {
    static constexpr auto list =
        std::tuple{field("intent", &Proposal::intent), field("calls", &Proposal::calls),
                   field("requests", &Proposal::requests), field("origin", &Proposal::origin)};
};

// The proposal record whose canonical bytes name it: {"intent": {"kind", "payload"},
// "calls": [{"tool", "args"}, ...], "requests": [atoms], "origin": {"model", "sampling":
// [[key, value], ...], "prompt": bytes}}. Payload and arguments are copied unchanged into the
// tree; the direct writer canonicalises them as it writes them.
cbor::Value cbor_form(const Proposal &proposal);
cbor::Value cbor_form(const Intent &intent);
cbor::Value cbor_form(const ToolCall &call);
cbor::Value cbor_form(const Origin &origin);
void cbor_write(cbor::Writer &w, const Intent &intent);
void cbor_write(cbor::Writer &w, const ToolCall &call);
void cbor_write(cbor::Writer &w, const Origin &origin);
void cbor_write(cbor::Writer &w, const Proposal &proposal);

} // namespace qm
