// sandbox/capability.h: capabilities minted from grant atoms, the minters that make them, and
// the set a step holds for one tool call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/grant_atom.h"
#include "core/result.h"
#include "grant/set.h"

namespace qm::sandbox {

// Why a step's authority could not be minted or read.
struct CapabilityError {
    enum class Kind : std::uint8_t { Revoked, Unmintable, Template, MintFailed };
    Kind kind = Kind::Revoked;
    StepId step;           // Revoked
    std::string atom_text; // Unmintable, Template, MintFailed: the atom's text form
    std::string detail;    // MintFailed

    static CapabilityError revoked(const StepId &step) { return {Kind::Revoked, step, {}, {}}; }
    static CapabilityError unmintable(const GrantAtom &atom) {
        return {Kind::Unmintable, {}, atom.text(), {}};
    }
    static CapabilityError template_(const GrantAtom &atom) {
        return {Kind::Template, {}, atom.text(), {}};
    }
    static CapabilityError mint_failed(const GrantAtom &atom, std::string detail) {
        return {Kind::MintFailed, {}, atom.text(), std::move(detail)};
    }

    std::string message() const;
    bool operator==(const CapabilityError &) const = default;
};

// One held capability. Dropping it releases what it still holds; `revoke` releases it early
// (a second call does nothing). Concrete kinds are told apart with dynamic_cast.
class Capability {
public:
    virtual ~Capability() = default;
    virtual std::string debug() const = 0;
    // The atom it was minted from.
    virtual const GrantAtom &atom() const = 0;
    virtual void revoke() = 0;
};

using CapabilityList = std::vector<std::unique_ptr<Capability>>;

// A secret handed to the child as QUILLMARSH_SECRET_{NAME} while its time to live lasts.
class SecretCapability final : public Capability {
public:
    SecretCapability(GrantAtom atom, std::string name, std::optional<std::string> value,
                     std::chrono::steady_clock::duration ttl,
                     std::chrono::steady_clock::time_point minted_at)
        : atom_(std::move(atom)), name_(std::move(name)), value_(std::move(value)), ttl_(ttl),
          minted_at_(minted_at) {}
    std::string debug() const override;
    const GrantAtom &atom() const override { return atom_; }
    void revoke() override { value_.reset(); }

    const std::string &name() const { return name_; }
    const std::optional<std::string> &value() const { return value_; }
    // The value while it is held and younger than its time to live.
    std::optional<std::string> live_value(std::chrono::steady_clock::time_point now) const;

private:
    GrantAtom atom_;
    std::string name_;
    std::optional<std::string> value_;
    std::chrono::steady_clock::duration ttl_;
    std::chrono::steady_clock::time_point minted_at_;
};

// A socket address, IPv4 or IPv6, as a proxy's address.
struct SocketAddress {
    std::string ip; // "127.0.0.1" or "::1": the address alone, without brackets
    std::uint16_t port = 0;
    bool v6 = false;
    // 127.0.0.1:8080, [::1]:8080
    std::string text() const;
    bool operator==(const SocketAddress &) const = default;
};

// Leave to connect, optionally only through a proxy.
class ConnectCapability final : public Capability {
public:
    ConnectCapability(GrantAtom atom, std::optional<SocketAddress> proxy)
        : atom_(std::move(atom)), proxy_(std::move(proxy)) {}
    std::string debug() const override;
    const GrantAtom &atom() const override { return atom_; }
    void revoke() override {}
    const std::optional<SocketAddress> &proxy() const { return proxy_; }
    // The credential the proxy asks of the call it serves ("" for none), given to the child in
    // the proxy's URL.
    const std::string &credential() const { return credential_; }
    void set_proxy(SocketAddress proxy, std::string credential = {}) {
        proxy_ = std::move(proxy);
        credential_ = std::move(credential);
    }

private:
    GrantAtom atom_;
    std::optional<SocketAddress> proxy_;
    std::string credential_;
};

// Turns one granted atom into a capability: a capability, nullptr when the atom is not of this
// minter's kind, or an error that stops the whole minting.
class Minter {
public:
    virtual ~Minter() = default;
    virtual std::string debug() const = 0;
    [[nodiscard]] virtual expected<std::unique_ptr<Capability>, CapabilityError>
    mint(const StepId &step, const GrantAtom &atom) const = 0;
};

// The capabilities one step holds for one tool call: minted all or nothing, shared between the
// task running the call and the pool, revoked when the call ends (or when dropped). Queries take
// a shared lock, `revoke_all` the exclusive one; capabilities are revoked outside the lock.
class HeldCapabilities {
public:
    // Mints every atom of meet(first, second), in set order, asking the minters in turn.
    [[nodiscard]] static expected<std::shared_ptr<HeldCapabilities>, CapabilityError>
    mint(const StepId &step, const GrantSet &first, const GrantSet &second,
         std::span<const Minter *const> minters);
    // Holds exactly `grants` and `held` (for tests and the pool's own workers).
    static std::shared_ptr<HeldCapabilities> from_parts(const StepId &step, GrantSet grants,
                                                        CapabilityList held);

    HeldCapabilities(const HeldCapabilities &) = delete;
    HeldCapabilities &operator=(const HeldCapabilities &) = delete;
    ~HeldCapabilities() { revoke_all(); }

    const StepId &step() const { return step_; }
    const GrantSet &grants() const { return grants_; }
    bool released() const;

    // Revokes and drops every capability; a second call does nothing. Never fails.
    void revoke_all();

    struct Roots {
        std::vector<std::string> read;
        std::vector<std::string> write;
    };
    // The roots of directory capabilities by access, each sorted component by component and
    // without repeats.
    [[nodiscard]] expected<Roots, CapabilityError> roots() const;
    // An open directory handle and the root it was minted for.
    struct DirHandle {
        std::string root;
        bool write = false;
        int fd = -1;
    };
    // Every open directory capability, in minting order. The descriptors stay the
    // capabilities': they are valid until `revoke_all`.
    [[nodiscard]] expected<std::vector<DirHandle>, CapabilityError> dir_handles() const;
    // Copies of the directory capabilities held, each directory's descriptor duplicated (so
    // that revoking either leaves the other's open): what a pooled worker kept for these
    // directories is started with. Revoked: an error.
    [[nodiscard]] expected<CapabilityList, CapabilityError> directory_copies() const;
    // Every directory root, sorted and without repeats.
    [[nodiscard]] expected<std::vector<std::string>, CapabilityError> dirs() const;
    // The proxy of the first connect capability that has one.
    [[nodiscard]] expected<std::optional<SocketAddress>, CapabilityError> proxy_port() const;
    // The credential of the first connect capability that has a proxy ("" for none).
    [[nodiscard]] expected<std::string, CapabilityError> proxy_credential() const;
    // Gives every connect capability the proxy the call's child reaches, and the credential the
    // proxy asks of this call; false when revoked.
    bool attach_proxy(const SocketAddress &proxy, const std::string &credential = {});
    // The values of every secret held, live or not (what must never be shown).
    std::vector<std::string> secret_values() const;
    // (variable name, value) of every live secret, sorted by name then value.
    [[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, CapabilityError>
    secrets() const;

private:
    HeldCapabilities(const StepId &step, GrantSet grants, CapabilityList held)
        : step_(step), grants_(std::move(grants)), held_(std::move(held)) {}

    StepId step_;
    GrantSet grants_;
    mutable std::shared_mutex lock_;
    std::optional<CapabilityList> held_; // absent once revoked
};

// QUILLMARSH_SECRET_ followed by the name with every character but an ASCII letter or digit
// turned into "_" and letters upper-cased: "api key-2" gives QUILLMARSH_SECRET_API_KEY_2.
std::string secret_variable_name(std::string_view name);

// Paths sorted component by component, without repeats.
void sort_paths(std::vector<std::string> &paths);

} // namespace qm::sandbox
