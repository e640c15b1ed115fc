// core/isolation.cpp: the isolation record's texts, CBOR form and debug forms.
#include "core/isolation.h"

#include <array>
#include <fmt/format.h>

#include "core/cbor_write.h"
#include "core/debug.h"

namespace qm {
namespace {

// Maps each isolation tier and confinement mode to its display, CBOR and debug texts through small
// tables indexed by the enum's numeric value. The record types build on those texts: they get
// their CBOR maps from record_form and write_record, driven by their field lists, while tiers and
// modes become plain CBOR texts. Debug forms assemble nested debug strings field by field.
// parse_isolation matches only display texts, so the CBOR or debug spellings ("in_process",
// "MicroVm") are refused.
struct TierTexts {
    std::string_view display, cbor, debug;
};
// Rows must stay in enumerator order (InProcess 0 through MicroVm 3) because texts() indexes by
// the cast value; a new tier needs a row here and an entry in parse_isolation's list.
constexpr std::array<TierTexts, 4> TIER_TEXTS = {{
    {"inproc", "in_process", "InProcess"},
    {"process", "subprocess", "Subprocess"},
    {"wasm", "wasm", "Wasm"},
    {"microvm", "micro_vm", "MicroVm"},
}};

struct ModeTexts {
    std::string_view cbor, debug;
};
// Rows in enumerator order, Kernel 0, Interposed 1, None 2, for the same index lookup.
constexpr std::array<ModeTexts, 3> MODE_TEXTS = {{
    {"kernel", "Kernel"},
    {"interposed", "Interposed"},
    {"none", "None"},
}};

const TierTexts &texts(IsolationTier tier) {
    // An enum holding a value outside its enumerators, e.g. 7, gives index 7 >= 4 and throws
    // FatalError instead of reading past the table; every text function and form below inherits
    // this.
    auto index = static_cast<std::size_t>(tier);
    if (index >= TIER_TEXTS.size())
        throw FatalError("isolation tier out of range");
    return TIER_TEXTS[index];
}

const ModeTexts &texts(ConfinementMode mode) {
    auto index = static_cast<std::size_t>(mode);
    if (index >= MODE_TEXTS.size())
        throw FatalError("confinement mode out of range");
    return MODE_TEXTS[index];
}

} // namespace

std::string_view display_text(IsolationTier tier) {
    return texts(tier).display;
}
std::string_view cbor_text(IsolationTier tier) {
    return texts(tier).cbor;
}
std::string debug(IsolationTier tier) {
    return std::string(texts(tier).debug);
}
std::string_view cbor_text(ConfinementMode mode) {
    return texts(mode).cbor;
}
std::string debug(ConfinementMode mode) {
    return std::string(texts(mode).debug);
}

std::string debug(const Confinement &confinement) {
    return DebugStruct("Confinement")
        .field("filesystem", debug(confinement.filesystem))
        .field("network", debug(confinement.network))
        .field("process", debug(confinement.process))
        .field("environment", debug(confinement.environment))
        .field("secret", debug(confinement.secret))
        .finish();
}

std::string debug(const Worker &worker) {
    return DebugStruct("Worker")
        .field("generation", debug(worker.generation))
        .field("served", debug(worker.served))
        .finish();
}

std::string debug(const Connection &connection) {
    return DebugStruct("Connection")
        .field("host", debug(connection.host))
        .field("port", debug(connection.port))
        .field("address", debug(connection.address))
        .field("sent", debug(connection.sent))
        .field("received", debug(connection.received))
        .field("admitted", debug(connection.admitted))
        .finish();
}

std::string debug(const CallAuthority &call) {
    return DebugStruct("CallAuthority")
        .field("tool", debug(call.tool))
        .field("held", debug(call.held))
        .finish();
}

// The map's keys and their omission rules come from the record::Fields<Isolation> list, not from
// code here.
cbor::Value Isolation::to_cbor() const {
    return record_form(*this);
}

cbor::Value cbor_form(IsolationTier tier) {
    return cbor::Value::text(cbor_text(tier));
}
cbor::Value cbor_form(ConfinementMode mode) {
    return cbor::Value::text(cbor_text(mode));
}
cbor::Value cbor_form(const Confinement &confinement) {
    return record_form(confinement);
}
cbor::Value cbor_form(const Worker &worker) {
    return record_form(worker);
}
cbor::Value cbor_form(const Connection &connection) {
    return record_form(connection);
}
// Writes the map straight into the writer without building an intermediate cbor::Value.
void cbor_write(cbor::Writer &w, const Connection &connection) {
    write_record(w, connection);
}
cbor::Value cbor_form(const CallAuthority &call) {
    return record_form(call);
}
void cbor_write(cbor::Writer &w, const CallAuthority &call) {
    write_record(w, call);
}
// Emits the same text that cbor_form wraps, so the direct and value paths give matching bytes.
void cbor_write(cbor::Writer &w, IsolationTier tier) {
    w.text(cbor_text(tier));
}
void cbor_write(cbor::Writer &w, ConfinementMode mode) {
    w.text(cbor_text(mode));
}
void cbor_write(cbor::Writer &w, const Confinement &confinement) {
    write_record(w, confinement);
}
void cbor_write(cbor::Writer &w, const Worker &worker) {
    write_record(w, worker);
}
void cbor_write(cbor::Writer &w, const Isolation &isolation) {
    write_record(w, isolation);
}

// The worker field is always added, whereas connections and calls appear only when non-empty, so
// an isolation with none of either prints just three fields.
std::string debug(const Isolation &isolation) {
    DebugStruct out("Isolation");
    out.field("tier", debug(isolation.tier))
        .field("confinement", debug(isolation.confinement))
        .field("worker", debug(isolation.worker));
    if (!isolation.connections.empty())
        out.field("connections", debug(isolation.connections));
    if (!isolation.calls.empty())
        out.field("calls", debug(isolation.calls));
    return out.finish();
}

expected<IsolationTier, std::string> parse_isolation(std::string_view text) {
    // This order fixes the order of names in the error text: "vm" yields "`vm` is not an isolation
    // tier; it is one of inproc, process, wasm, microvm".
    static constexpr IsolationTier ALL[] = {IsolationTier::InProcess, IsolationTier::Subprocess,
                                            IsolationTier::Wasm, IsolationTier::MicroVm};
    std::string names;
    // The name list grows only while no tier matches, so a match returns before it is complete and
    // costs nothing further.
    for (IsolationTier tier : ALL) {
        if (text == display_text(tier))
            return tier;
        if (!names.empty())
            names += ", ";
        names += display_text(tier);
    }
    return unexpected(fmt::format("`{}` is not an isolation tier; it is one of {}", text, names));
}

} // namespace qm
