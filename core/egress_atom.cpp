// core/egress_atom.cpp: reading net:connect targets and secret names.
#include "core/egress_atom.h"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace qm {

namespace {

// Converts through unsigned char so bytes above 127 reach tolower as non-negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A DNS name: dot-separated labels of letters, digits, "-" and "_", none empty, none starting or
// ending with "-", at most 253 characters.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    // Walks the name one label at a time. start passes the end only after the last label, so a
    // leading dot, a trailing dot ("a.") or two dots in a row each produce an empty label and
    // false.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    // Refused before any digit is read: empty text, more than five characters (so value stays
    // below 100000) and a leading zero such as "080".
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Catches port 0 and the five-digit values 65536..99999.
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<std::string> ip_literal(std::string_view text) {
    // Copied so inet_pton receives a nul-terminated string, which a string_view need not be.
    const std::string copy(text);
    char out[INET6_ADDRSTRLEN];
    in_addr v4{};
    // IPv4 is tried first. The returned text is inet_ntop's form, which can differ from the input;
    // upper-case IPv6 hex, for example, comes back lower-case.
    if (::inet_pton(AF_INET, copy.c_str(), &v4) == 1)
        return std::string(::inet_ntop(AF_INET, &v4, out, sizeof out));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, copy.c_str(), &v6) == 1)
        return std::string(::inet_ntop(AF_INET6, &v6, out, sizeof out));
    return std::nullopt;
}

bool ConnectTarget::admits_name(std::string_view name, std::uint16_t wanted) const {
    // The port is checked before the host: a target with a port refuses every other port whatever
    // its kind, and a target without one admits any port.
    if (port && *port != wanted)
        return false;
    switch (kind) {
    case Host::Any:
        return true;
    case Host::Name:
    case Host::Address:
        // An exact comparison. Names are stored lower-cased, so the caller must lower-case too.
        return name == host;
    case Host::Subdomains:
        // Requires at least one extra label. Host "example.com" admits "api.example.com", where
        // the character before the suffix is a dot, but refuses both "example.com" and
        // "badexample.com".
        return name.size() > host.size() + 1 && name.ends_with(host) &&
               name[name.size() - host.size() - 1] == '.';
    }
    return false;
}

bool ConnectTarget::names_address(std::string_view ip) const {
    // Matches only Address targets, by text, so ip must be in ip_literal's canonical form.
    return kind == Host::Address && host == ip;
}

expected<ConnectTarget, std::string> connect_target(std::string_view resource) {
    ConnectTarget target;
    // An empty resource returns the default target: kind Any and no port.
    if (resource.empty())
        return target;
    // The last colon splits host from port, so the colons inside "[::1]:443" stay in the host. In
    // "[::1]" the last colon is inside the brackets, which is why a resource ending in "]" is
    // reported as naming no port.
    const std::size_t colon = resource.rfind(':');
    const std::string shape =
        "write `net:connect:HOST:PORT`, HOST a name (api.example.com), `*.` and a name (any "
        "subdomain), an IPv4 address or an IPv6 address in brackets, PORT a number or `*`";
    if (colon == std::string_view::npos || resource.back() == ']')
        return unexpected(fmt::format("`net:connect:{}` names no port; {}", resource, shape));
    std::string_view host = resource.substr(0, colon);
    const std::string_view port = resource.substr(colon + 1);
    // "*" leaves port empty, meaning any port.
    if (port != "*") {
        auto number = port_number(port);
        if (!number)
            return unexpected(fmt::format("`net:connect:{}`: `{}` is not a port (1 to 65535, or "
                                          "`*` for any); {}",
                                          resource, port, shape));
        target.port = number;
    }
    if (host.starts_with('[')) {
        // The size check refuses "[]", which has nothing inside.
        if (!host.ends_with(']') || host.size() < 3)
            return unexpected(fmt::format("`net:connect:{}`: an IPv6 address is written in "
                                          "brackets, as [::1]; {}",
                                          resource, shape));
        const std::string_view inside = host.substr(1, host.size() - 2);
        auto ip = ip_literal(inside);
        if (!ip || inside.find(':') == std::string_view::npos)
            return unexpected(fmt::format("`net:connect:{}`: `{}` is not an IPv6 address; {}",
                                          resource, inside, shape));
        target.kind = ConnectTarget::Host::Address;
        // The canonical text is stored because names_address compares against it.
        target.host = *ip;
        return target;
    }
    // An unbracketed IPv6 address such as "::1:443" splits into host "::1" and is refused here.
    if (host.find(':') != std::string_view::npos)
        return unexpected(fmt::format("`net:connect:{}`: an IPv6 address is written in brackets, "
                                      "as [::1]:443; {}",
                                      resource, shape));
    // Only text already in ip_literal's form counts as an address. Other spellings fall through to
    // the name checks, where ends_in_number refuses any whose last label is numeric.
    if (auto ip = ip_literal(host); ip && *ip == host) {
        target.kind = ConnectTarget::Host::Address;
        target.host = *ip;
        return target;
    }
    // The name after "*." is validated alone and stored lower-cased, so admits_name can compare it
    // against lower-cased names.
    if (host.starts_with("*.")) {
        if (!valid_name(host.substr(2)))
            return unexpected(fmt::format("`net:connect:{}`: `{}` is not a host name; {}", resource,
                                          host.substr(2), shape));
        if (ends_in_number(host.substr(2)))
            return unexpected(fmt::format("`net:connect:{}`: `{}` is not a host name, and an IPv4 "
                                          "address is written as four decimal numbers "
                                          "(127.0.0.1); {}",
                                          resource, host.substr(2), shape));
        target.kind = ConnectTarget::Host::Subdomains;
        target.host = lower(host.substr(2));
        return target;
    }
    // "*" alone is refused because an open host is written as an empty resource.
    if (host == "*")
        return unexpected(fmt::format("`net:connect:{}`: any host is written `net:connect` "
                                      "alone (still through the proxy); {}",
                                      resource, shape));
    if (!valid_name(host))
        return unexpected(
            fmt::format("`net:connect:{}`: `{}` is not a host name; {}", resource, host, shape));
    // "127.1" passes valid_name, since digits are allowed, but its last label is a number, so it
    // is refused here.
    if (ends_in_number(host))
        return unexpected(fmt::format("`net:connect:{}`: `{}` is not a host name, and an IPv4 "
                                      "address is written as four decimal numbers (127.0.0.1); {}",
                                      resource, host, shape));
    target.kind = ConnectTarget::Host::Name;
    target.host = lower(host);
    return target;
}

bool ends_in_number(std::string_view name) {
    // Only one trailing dot is dropped, so "host.1." is judged by its label "1".
    if (name.ends_with('.'))
        name.remove_suffix(1);
    const std::size_t dot = name.rfind('.');
    std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    // "a.." leaves an empty last label and counts as no number.
    if (last.empty())
        return false;
    // "0x7f" takes the hex branch. "1e3" is neither form, so it is not a number.
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_secret_name(std::string_view name) {
    // Length is at most 128 and the cast keeps isalnum's argument non-negative.
    return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

expected<void, std::string> check_served_atom(const GrantAtom &atom) {
    // Templates skip every check below.
    if (atom.is_template())
        return {};
    if (atom.domain == "net" && atom.action == "connect") {
        // connect_target's message is passed on unchanged.
        auto target = connect_target(atom.resource);
        if (!target)
            return unexpected(std::move(target).error());
        return {};
    }
    // Only secret:read is checked here; every other domain or action falls through to success.
    if (atom.domain == "secret" && atom.action == "read" && !valid_secret_name(atom.resource))
        return unexpected(fmt::format(
            "`{}` names no secret: write `secret:read:NAME`, NAME of letters, digits, `_`, `-` "
            "and `.` (at most 128), the name the dispatcher's `secrets` serves it under",
            atom.text()));
    return {};
}

} // namespace qm
