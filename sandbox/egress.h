// sandbox/egress.h: the host's egress proxy for child calls, and the minters of the capabilities
// a call's network and secret grants become.
//
// A child that may connect reaches the network only through the host: it is told of a proxy on
// a loopback port (HTTP_PROXY and the rest), and its only way out is that port. Each child has
// an endpoint of its own, the listening socket its connections arrive on:
//   - in a view, a socket listening on the view's own loopback (the view has no other network),
//     made there by the interposer and handed back to the host over a socket pair (`bridged`);
//   - under the filter alone, a socket on the host's loopback, the only port the child's
//     Landlock rules let it connect to (`on_host`).
// The endpoint serves one call at a time, the session of the call its child is running: a
// connection is admitted only to a host and port the call's net:connect atoms cover. The proxy
// reads one request head (a CONNECT, or a plain HTTP request in absolute form), resolves the
// name itself on the host and connects to the address it resolved; the child never looks up a
// name. An IP literal is admitted only where an atom names it; a name or literal that leads to
// a loopback, link-local, private or otherwise special address only where an atom names that
// address exactly. A refusal is a status with a one-line reason as its reason phrase and body.
// A call's session bounds its connections and each one's bytes, records every connection, and
// when the call ends cuts every connection it still has.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/egress_atom.h"
#include "core/isolation.h"
#include "core/result.h"
#include "grant/set.h"
#include "sandbox/capability.h"
#include "sandbox/spawn.h"

namespace qm::sandbox {

// The most connections one call may ask for, admitted or not.
inline constexpr std::size_t CALL_CONNECTIONS = 256;
// The most bytes one connection carries, both ways together.
inline constexpr std::uint64_t CONNECTION_BYTES = std::uint64_t{1} << 30;
// The longest request head the proxy reads.
inline constexpr std::size_t REQUEST_HEAD_LIMIT = 16384;
// The loopback port a child in a view is told of (the view's loopback is its own).
inline constexpr std::uint16_t VIEW_PROXY_PORT = 3128;
// How long a secret handed to a call stays in its environment's reach.
inline constexpr std::chrono::hours SECRET_TTL{24};

// Turns secret:read:NAME into a SecretCapability holding the value served for NAME.
class SecretMinter final : public Minter {
public:
    explicit SecretMinter(std::map<std::string, std::string> values) : values_(std::move(values)) {}
    std::string debug() const override { return "SecretMinter"; }
    [[nodiscard]] expected<std::unique_ptr<Capability>, CapabilityError>
    mint(const StepId &step, const GrantAtom &atom) const override;

private:
    std::map<std::string, std::string> values_;
};

// Turns a net:connect atom into a ConnectCapability; its proxy is attached when the call's child
// is known.
class ConnectMinter final : public Minter {
public:
    std::string debug() const override { return "ConnectMinter"; }
    [[nodiscard]] expected<std::unique_ptr<Capability>, CapabilityError>
    mint(const StepId &step, const GrantAtom &atom) const override;
};

// Whether the grant set holds a net:connect atom.
bool grants_connect(const GrantSet &grants);

// What one call may reach and what it did: built from the call's net:connect atoms, shared by
// the endpoint that serves the call and the connections it admitted.
class EgressSession {
public:
    EgressSession(std::string tool, const GrantSet &grants);

    // Where a request for `host`:`port` may go, or the reason it may not.
    struct Decision {
        std::vector<std::string> addresses; // literal addresses, in the order to try
        std::string refusal;                // empty when admitted
    };
    // Decides a request whose host is an IP literal (canonical text) or a name (lower-cased);
    // `resolved` are the name's addresses as the host resolved them (unused for a literal).
    Decision decide(const std::string &host, std::uint16_t port, bool literal,
                    const std::vector<std::string> &resolved) const;
    // Whether any atom could admit `host`:`port` before it is resolved.
    bool may_admit(const std::string &host, std::uint16_t port, bool literal) const;
    std::string not_granted(const std::string &host, std::uint16_t port) const;

    // A new connection's record; nothing once the call has ended or past CALL_CONNECTIONS
    // (`why` then says which).
    std::optional<std::size_t> open(std::string &why);
    void record(std::size_t index, Connection connection);
    void count(std::size_t index, bool sent, std::uint64_t bytes);
    void refused(std::string reason);
    // The sockets of one connection, shut down when the call ends unless closed before.
    struct Cut {
        std::mutex lock;
        std::vector<int> fds; // under lock; emptied when the connection closes them
    };
    // Registers a connection's sockets to be cut when the call ends; false when it has ended.
    bool hold(const std::shared_ptr<Cut> &cut);

    // Ends the call: no connection is admitted any more, and every one still open is cut.
    void end();
    bool ended() const;
    std::vector<Connection> records() const;
    std::vector<std::string> refusals() const;
    const std::string &tool() const { return tool_; }
    // The call's own credential, drawn when the session is made: the user name "quillmarsh"
    // and this as its password in the proxy URL the child is given. A request that does not
    // carry it (any other process, user or call reaching the endpoint) is refused with 407.
    const std::string &credential() const { return credential_; }
    // Whether a request head's Proxy-Authorization value carries the credential.
    bool authorizes(std::string_view value) const;

private:
    std::string tool_;
    std::string credential_;
    std::string authorization_; // "quillmarsh:" and the credential, in base64
    std::vector<ConnectTarget> targets_;
    mutable std::mutex lock_;
    bool ended_ = false;
    std::vector<Connection> records_;
    std::vector<std::string> refusals_;
    std::vector<std::weak_ptr<Cut>> held_;
};

// The listening socket one child's connections arrive on, and the call it serves now.
class EgressEndpoint : public std::enable_shared_from_this<EgressEndpoint> {
public:
    // In a view: `child_fd` is the end of a socket pair the child's interposer sends its
    // listening socket back over (hand it over, then call `child_started`).
    static expected<std::shared_ptr<EgressEndpoint>, std::string>
    bridged(const boost::asio::any_io_executor &executor);
    // Under the filter: a socket listening on the host's loopback, on a port of its own.
    static expected<std::shared_ptr<EgressEndpoint>, std::string>
    on_host(const boost::asio::any_io_executor &executor);
    ~EgressEndpoint();

    // The address the child is told of.
    const SocketAddress &child_address() const { return address_; }
    // The socket-pair end for the child (-1 on the host's loopback).
    int child_fd() const { return child_end_.get(); }
    // The child has its end: the host's copy is closed, and accepting begins.
    void child_started();
    // The call its child runs now (nothing: connections are closed as they come).
    void serve(std::shared_ptr<EgressSession> session);
    // Stops accepting; the listening socket is closed.
    void close();

    struct State; // shared with the accepting task (egress.cpp)

private:
    EgressEndpoint() = default;
    SocketAddress address_;
    Fd child_end_;
    std::shared_ptr<State> state_;
};

} // namespace qm::sandbox
