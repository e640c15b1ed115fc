// core/isolation.h: the attestation of where a step's tool call ran (tier, confinement, worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor.h"
#include "core/fields.h"

namespace qm {

// Isolation tiers, weakest first; tiers compare by this order.
enum class IsolationTier : std::uint8_t { InProcess = 0, Subprocess = 1, Wasm = 2, MicroVm = 3 };

// "inproc", "process", "wasm", "microvm": the names users write and read.
std::string_view display_text(IsolationTier tier);
// The tier whose display text is exactly `text`; else the message "`{text}` is not an isolation
// tier; it is one of inproc, process, wasm, microvm".
[[nodiscard]] expected<IsolationTier, std::string> parse_isolation(std::string_view text);
inline std::string to_string(IsolationTier tier) {
    return std::string(display_text(tier));
}
// "in_process", "subprocess", "wasm", "micro_vm": the texts of the isolation record's CBOR form.
std::string_view cbor_text(IsolationTier tier);
// "InProcess", "Subprocess", "Wasm", "MicroVm".
std::string debug(IsolationTier tier);
// Wasm and MicroVm virtualise the tool's environment.
constexpr bool is_virtualising(IsolationTier tier) {
    return tier == IsolationTier::Wasm || tier == IsolationTier::MicroVm;
}

// How one class of effect was confined.
enum class ConfinementMode : std::uint8_t { Kernel = 0, Interposed = 1, None = 2 };

// "kernel", "interposed", "none".
std::string_view cbor_text(ConfinementMode mode);
// "Kernel", "Interposed", "None".
std::string debug(ConfinementMode mode);

// The confinement of each effect class.
struct Confinement {
    ConfinementMode filesystem = ConfinementMode::None;
    ConfinementMode network = ConfinementMode::None;
    ConfinementMode process = ConfinementMode::None;
    ConfinementMode environment = ConfinementMode::None;
    ConfinementMode secret = ConfinementMode::None;

    bool operator==(const Confinement &) const = default;
};
std::string debug(const Confinement &confinement);

// The pooled worker process that served a call.
struct Worker {
    std::uint64_t generation = 0; // the number the pool gave the worker when it started it
    std::uint32_t served = 0;     // the calls that worker had served

    bool operator==(const Worker &) const = default;
};
std::string debug(const Worker &worker);

// One connection a call's child asked the host's egress proxy for: where to (as asked), the
// address the proxy resolved and connected to ("" when none), the bytes it carried each way
// and whether it was admitted.
struct Connection {
    std::string host;
    std::uint32_t port = 0;
    std::string address;
    std::uint64_t sent = 0;     // from the child to the destination
    std::uint64_t received = 0; // from the destination to the child
    bool admitted = false;
    bool operator==(const Connection &) const = default;
};

std::string debug(const Connection &connection);

// What one call's child was handed: the tool and the grant atoms of its own authority (its
// tool's requests filled from its arguments, narrowed to the step's grants), in atom order.
struct CallAuthority {
    std::string tool;
    std::vector<std::string> held;
    bool operator==(const CallAuthority &) const = default;
};

std::string debug(const CallAuthority &call);

struct Isolation {
    IsolationTier tier = IsolationTier::InProcess;
    Confinement confinement;
    std::optional<Worker> worker;        // absent when no pooled worker was involved
    std::vector<Connection> connections; // what the call's child connected to, in order
    std::vector<CallAuthority> calls;    // each child call's own authority, in call order

    bool operator==(const Isolation &) const = default;
    // {"tier", "confinement", "worker", "connections", "calls"} in that order; "worker" is left
    // out when absent, "connections" and "calls" when empty.
    cbor::Value to_cbor() const;
};
std::string debug(const Isolation &isolation);

inline cbor::Value cbor_form(const Isolation &isolation) {
    return isolation.to_cbor();
}

template <> struct record::Fields<Confinement> {
    static constexpr auto list = std::tuple{
        field("filesystem", &Confinement::filesystem), field("network", &Confinement::network),
        field("process", &Confinement::process), field("environment", &Confinement::environment),
        field("secret", &Confinement::secret)};
};
template <> struct record::Fields<Worker> {
    static constexpr auto list =
        std::tuple{field("generation", &Worker::generation), field("served", &Worker::served)};
};
template <> struct record::Fields<Connection> {
    static constexpr auto list = std::tuple{
        field("host", &Connection::host),         field("port", &Connection::port),
        field("address", &Connection::address),   field("sent", &Connection::sent),
        field("received", &Connection::received), field("admitted", &Connection::admitted)};
};
template <> struct record::Fields<CallAuthority> {
    static constexpr auto list =
        std::tuple{field("tool", &CallAuthority::tool), field("held", &CallAuthority::held)};
};
template <> struct record::Fields<Isolation> {
    static constexpr auto list =
        std::tuple{field("tier", &Isolation::tier), field("confinement", &Isolation::confinement),
                   field("worker", &Isolation::worker, record::Presence::OmitAbsent),
                   field("connections", &Isolation::connections, record::Presence::OmitEmpty),
                   field("calls", &Isolation::calls, record::Presence::OmitEmpty)};
};

// Tiers and modes are their CBOR texts; the records are maps, written directly.
cbor::Value cbor_form(IsolationTier tier);
cbor::Value cbor_form(ConfinementMode mode);
cbor::Value cbor_form(const Confinement &confinement);
cbor::Value cbor_form(const Worker &worker);
cbor::Value cbor_form(const Connection &connection);
cbor::Value cbor_form(const CallAuthority &call);
void cbor_write(cbor::Writer &w, IsolationTier tier);
void cbor_write(cbor::Writer &w, ConfinementMode mode);
void cbor_write(cbor::Writer &w, const Confinement &confinement);
void cbor_write(cbor::Writer &w, const Worker &worker);
void cbor_write(cbor::Writer &w, const Connection &connection);
void cbor_write(cbor::Writer &w, const CallAuthority &call);
void cbor_write(cbor::Writer &w, const Isolation &isolation);

} // namespace qm
