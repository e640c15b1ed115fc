// core/egress_atom.h: the resources of the network and secret atoms a child call can be served
// (net:connect:HOST:PORT, net:connect, secret:read:NAME), read and checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/grant_atom.h"
#include "core/result.h"

namespace qm {

// Where a net:connect atom lets a call connect: any host and port (no resource), or one host
// pattern and one port or any.
struct ConnectTarget {
    enum class Host : std::uint8_t { Any, Name, Subdomains, Address };
    Host kind = Host::Any;
    std::string host; // Name: lower-cased; Subdomains: the name after "*."; Address:
                      // the literal without brackets
    std::optional<std::uint16_t> port; // nothing for "*" (any)

    // Whether this target admits `port` on `name` (lower-cased, no trailing dot) or, for an IP
    // literal requested as such, on that address.
    bool admits_name(std::string_view name, std::uint16_t port) const;
    // Whether this target names exactly the address `ip` (its text form) as a literal.
    bool names_address(std::string_view ip) const;
};

// The target of a net:connect atom, or why its resource is not one: "HOST:PORT" where HOST is a
// DNS name, "*." and a name, an IPv4 literal or an IPv6 literal in brackets, and PORT a decimal
// port (1 to 65535) or "*". An empty resource is any host and port.
[[nodiscard]] expected<ConnectTarget, std::string> connect_target(std::string_view resource);

// Whether `name` ends in a number: its last label (after one trailing dot) is decimal digits, or
// "0x" and hexadecimal digits. The system's resolver reads such a name as an IPv4 address in
// one of its other forms (2130706433, 0x7f.1, 127.1, 0177.0.0.1), so it is never a host name.
bool ends_in_number(std::string_view name);

// Whether `name` is a secret name a secret:read atom may carry: letters, digits, "_", "-" and
// ".", at most 128 of them.
bool valid_secret_name(std::string_view name);

// Checks what the engine serves of an atom it accepted: a net:connect atom names a target as
// above, a secret:read atom a secret name. Every other atom, and a template (braces, checked
// once filled), passes. The message says what is wrong and how to write it.
[[nodiscard]] expected<void, std::string> check_served_atom(const GrantAtom &atom);

// An IP literal's canonical text (IPv4 dotted quad, IPv6 as inet_ntop writes it), or nothing
// when `text` is none.
std::optional<std::string> ip_literal(std::string_view text);

} // namespace qm
