// sandbox/egress.cpp: the egress proxy's sessions, endpoints and connections.
#include "sandbox/egress.h"

#include "core/mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "core/sodium.h"

namespace qm::sandbox {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
// Makes each awaited operation hand back its error code in a tuple instead of throwing, so every
// co_await below checks the error itself and no failed read, write or connect leaves a coroutine
// by exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// ---- minters ----

expected<std::unique_ptr<Capability>, CapabilityError>
SecretMinter::mint(const StepId &, const GrantAtom &atom) const {
    // An atom of another domain yields an empty pointer rather than an error, so another minter
    // may take it; a "secret" atom that is not a "read" of a valid name is refused as unmintable.
    if (atom.domain != "secret")
        return std::unique_ptr<Capability>();
    if (atom.action != "read" || !valid_secret_name(atom.resource))
        return unexpected(CapabilityError::unmintable(atom));
    // Only secrets present in `values_` can be minted; a well-formed name not among them fails
    // with a message saying where to pass it.
    auto found = values_.find(atom.resource);
    if (found == values_.end())
        return unexpected(
            CapabilityError::mint_failed(atom, fmt::format("no secret named `{}` is served; pass "
                                                           "it in the dispatcher's `secrets`",
                                                           atom.resource)));
    // The capability is built from the atom, the secret's name, its value, SECRET_TTL and the
    // current steady-clock time.
    return std::unique_ptr<Capability>(std::make_unique<SecretCapability>(
        atom, atom.resource, found->second, SECRET_TTL, std::chrono::steady_clock::now()));
}

// Same shape as the secret minter: atoms outside "net" pass with an empty pointer, and a "net"
// atom must be a "connect" whose resource parses as a connect target; no address is attached.
expected<std::unique_ptr<Capability>, CapabilityError>
ConnectMinter::mint(const StepId &, const GrantAtom &atom) const {
    if (atom.domain != "net")
        return std::unique_ptr<Capability>();
    if (atom.action != "connect" || !connect_target(atom.resource))
        return unexpected(CapabilityError::unmintable(atom));
    return std::unique_ptr<Capability>(std::make_unique<ConnectCapability>(atom, std::nullopt));
}

// True for any net:connect atom, even one whose resource does not parse; EgressSession's
// constructor is what drops those.
bool grants_connect(const GrantSet &grants) {
    return std::any_of(grants.begin(), grants.end(), [](const GrantAtom &atom) {
        return atom.domain == "net" && atom.action == "connect";
    });
}

// ---- addresses ----

namespace {

// What kind of special address `ip` (canonical text) is, or "" for an ordinary public one.
std::string special_kind(const std::string &ip) {
    // IPv4 first: a text that parses as a dotted IPv4 address is matched against prefix ranges and
    // never reaches the IPv6 checks.
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        // Host byte order, so the shifts in `in` compare the address's leading bits.
        const std::uint32_t a = ntohl(v4.s_addr);
        const auto in = [&](std::uint32_t net, int bits) {
            return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
        };
        if (in(0x7f000000, 8))
            return "a loopback address";
        if (in(0xa9fe0000, 16))
            return "a link-local address";
        if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0x64400000, 10))
            return "a private address";
        if (in(0x00000000, 8) || in(0xc0000000, 24) || in(0xc6120000, 15) || in(0xe0000000, 4) ||
            in(0xf0000000, 4))
            return "a special address";
        // The empty string marks an ordinary public address, which `decide` admits without a grant
        // naming it.
        return {};
    }
    // A text that is neither IPv4 nor IPv6 is classed as special, so `decide` keeps it only when a
    // grant names it.
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1)
        return "a special address";
    const std::uint8_t *b = v6.s6_addr;
    static constexpr std::array<std::uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
    // The IPv6 loopback address, ::1.
    if (std::equal(LOOPBACK.begin(), LOOPBACK.end(), b))
        return "a loopback address";
    // fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return "a link-local address";
    // fc00::/7: the first byte with its lowest bit cleared is 0xfc.
    if ((b[0] & 0xfe) == 0xfc)
        return "a private address";
    // Unspecified, IPv4-mapped and -compatible, NAT64, multicast: each may lead anywhere.
    if (std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) || b[0] == 0xff ||
        (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b))
        return "a special address";
    // No range matched: a public IPv6 address.
    return {};
}

// Brackets an IPv6 literal so "host:port" in messages and suggested grants stays readable; names
// and IPv4 addresses hold no colon and pass unchanged.
std::string bracketed(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A host as the proxy takes it: lower-cased, without one trailing dot.
std::string normal_host(std::string_view host) {
    // Example: "Example.COM." becomes "example.com"; a lone "." stays as it is, since only texts
    // longer than one character lose a trailing dot.
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (out.size() > 1 && out.back() == '.')
        out.pop_back();
    return out;
}

// A name the proxy resolves: labels of letters, digits, "-" and "_", the last not a number, so
// that no other form of an IPv4 address ("2130706433", "127.1", "0x7f000001") passes as a name
// (the resolver would read it as the address).
bool resolvable_name(std::string_view name) {
    // 253 characters in all and 63 per label are the DNS limits on a name.
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    std::string_view last;
    // The loop ends when `start` passes the end after the last label; a trailing dot leaves an
    // empty last label, which fails, as does "a..b".
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        // Labels may not start or end with "-".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return false;
        last = label;
        start = end + 1;
    }
    // The last label must hold a letter, so "127.1" (last label "1") is refused, and
    // `ends_in_number` must also be false for the whole name.
    return std::any_of(last.begin(), last.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) &&
           !ends_in_number(name);
}

// Printable ASCII only, for a reason phrase: anything else shows as "?".
std::string printable(std::string_view text, std::size_t limit = 200) {
    // Cuts to `limit` characters first, then turns control characters and every byte from 0x7f up
    // (UTF-8 included) into "?", so a host or tool name cannot put CR or LF into a status line.
    std::string out;
    for (char c : text.substr(0, limit))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

} // namespace

// ---- sessions ----

EgressSession::EgressSession(std::string tool, const GrantSet &grants) : tool_(std::move(tool)) {
    // Only net:connect atoms whose resource parses become targets; other atoms are dropped without
    // an error.
    for (const GrantAtom &atom : grants)
        if (atom.domain == "net" && atom.action == "connect")
            if (auto target = connect_target(atom.resource))
                targets_.push_back(*target);
    // 128 bits from the system's random source, in hex (a URL's password needs no escaping).
    ensure_sodium();
    // 16 random bytes give 32 hex characters; sodium_bin2hex writes a terminating NUL, hence the
    // size 2n+1 and the pop_back after it.
    std::array<unsigned char, 16> drawn;
    randombytes_buf(drawn.data(), drawn.size());
    credential_.resize(drawn.size() * 2 + 1);
    sodium_bin2hex(credential_.data(), credential_.size(), drawn.data(), drawn.size());
    credential_.pop_back();
    // The raw bytes are wiped once the hex text exists.
    sodium_memzero(drawn.data(), drawn.size());
    // The Basic credential pair, fixed user and the hex credential as password, base64-encoded
    // into `authorization_`, the token `authorizes` compares against.
    const std::string pair = "quillmarsh:" + credential_;
    authorization_.resize(sodium_base64_encoded_len(pair.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(authorization_.data(), authorization_.size(),
                      reinterpret_cast<const unsigned char *>(pair.data()), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes a NUL; strlen trims the string to the encoded text.
    authorization_.resize(std::strlen(authorization_.c_str()));
}

// Trims spaces and tabs at both ends, requires the scheme "basic" in any case followed by
// whitespace, skips that whitespace and compares the rest with the token. Example: "  Basic
// dG9r== " leaves "dG9r==".
bool EgressSession::authorizes(std::string_view value) const {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && space(value.back()))
        value.remove_suffix(1);
    constexpr std::string_view SCHEME = "basic";
    // The value must be longer than the scheme and have a space or tab right after it: "Basic"
    // alone or "Basicabc" is refused.
    if (value.size() <= SCHEME.size() || !space(value[SCHEME.size()]))
        return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(value[i])) != SCHEME[i])
            return false;
    value.remove_prefix(SCHEME.size());
    while (!value.empty() && space(value.front()))
        value.remove_prefix(1);
    // Lengths are compared first since sodium_memcmp takes one length for both; the bytes are
    // compared in constant time.
    return value.size() == authorization_.size() &&
           sodium_memcmp(value.data(), authorization_.data(), value.size()) == 0;
}

// The refusal text for a host and port no grant admits; both host and tool are passed through
// `printable`.
std::string EgressSession::not_granted(const std::string &host, std::uint16_t port) const {
    return fmt::format("quillmarsh: {}:{} is not granted to tool `{}`", printable(bracketed(host)),
                       port, printable(tool_));
}

// The check made before any lookup. A literal address passes only a target naming that address
// whose port is absent or equal; a name passes only a target that is not an address and whose
// `admits_name` accepts the name and port.
bool EgressSession::may_admit(const std::string &host, std::uint16_t port, bool literal) const {
    return std::any_of(targets_.begin(), targets_.end(), [&](const ConnectTarget &target) {
        if (literal)
            return target.names_address(host) && (!target.port || *target.port == port);
        return target.kind != ConnectTarget::Host::Address && target.admits_name(host, port);
    });
}

EgressSession::Decision EgressSession::decide(const std::string &host, std::uint16_t port,
                                              bool literal,
                                              const std::vector<std::string> &resolved) const {
    Decision decision;
    if (!may_admit(host, port, literal)) {
        decision.refusal = not_granted(host, port);
        return decision;
    }
    const auto named = [&](const std::string &ip) {
        return std::any_of(targets_.begin(), targets_.end(), [&](const ConnectTarget &target) {
            return target.names_address(ip) && (!target.port || *target.port == port);
        });
    };
    // A literal's only candidate is itself; a name's candidates are the addresses the resolver
    // gave.
    const std::vector<std::string> candidates = literal ? std::vector<std::string>{host} : resolved;
    for (const std::string &ip : candidates) {
        const std::string kind = special_kind(ip);
        if (kind.empty() || named(ip)) {
            decision.addresses.push_back(ip);
        } else if (decision.refusal.empty()) {
            decision.refusal = fmt::format(
                "quillmarsh: {}:{} resolves to {}, {}, which no grant of tool `{}` names; grant "
                "`net:connect:{}:{}` to reach it",
                printable(bracketed(host)), port, ip, kind, printable(tool_), bracketed(ip), port);
        }
    }
    // Any kept address wins: the reason for a dropped one is discarded and the connection goes on
    // with what was kept.
    if (!decision.addresses.empty())
        decision.refusal.clear();
    else if (decision.refusal.empty())
        decision.refusal =
            fmt::format("quillmarsh: {} has no address to connect to", printable(host));
    return decision;
}

// Reserves a slot in `records_` under the lock and returns its index, which `record` and `count`
// use later; refused once the call has ended or CALL_CONNECTIONS slots are taken.
std::optional<std::size_t> EgressSession::open(std::string &why) {
    std::lock_guard guard(lock_);
    if (ended_) {
        why = fmt::format("quillmarsh: the call of tool `{}` has ended", printable(tool_));
        return std::nullopt;
    }
    if (records_.size() >= CALL_CONNECTIONS) {
        why = fmt::format("quillmarsh: tool `{}` asked for more than {} connections in one call",
                          printable(tool_), CALL_CONNECTIONS);
        // The same cap of 16 as `refused`, without its check for duplicates.
        if (refusals_.size() < 16)
            refusals_.push_back(why);
        return std::nullopt;
    }
    // An empty placeholder, so byte counts can accrue before `record` fills in the rest.
    records_.emplace_back();
    return records_.size() - 1;
}

// Replaces the slot's row but keeps the byte counts `count` has added to it; an index outside
// `records_` is ignored.
void EgressSession::record(std::size_t index, Connection connection) {
    // A served secret in the host name is masked as the row is made, whatever its case: the
    // name is kept lower-cased, and a client may have cased it either way.
    connection.host = mask_secrets_in_host(connection.host);
    std::lock_guard guard(lock_);
    if (index < records_.size()) {
        connection.sent = records_[index].sent;
        connection.received = records_[index].received;
        records_[index] = std::move(connection);
    }
}

// Adds to the slot's sent or received total; an index outside `records_` is ignored.
void EgressSession::count(std::size_t index, bool sent, std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    if (index < records_.size())
        (sent ? records_[index].sent : records_[index].received) += bytes;
}

// Keeps at most 16 distinct reasons; a repeated text is dropped, so both pumps of one connection
// reporting the same cut leave one row.
void EgressSession::refused(std::string reason) {
    std::lock_guard guard(lock_);
    if (refusals_.size() < 16 &&
        std::find(refusals_.begin(), refusals_.end(), reason) == refusals_.end())
        refusals_.push_back(std::move(reason));
}

// Registers the connection's cut weakly so `end` can shut its sockets; expired cuts are pruned
// first. False after `end`, so the caller closes at once.
bool EgressSession::hold(const std::shared_ptr<Cut> &cut) {
    std::lock_guard guard(lock_);
    if (ended_)
        return false;
    std::erase_if(held_, [](const std::weak_ptr<Cut> &held) { return held.expired(); });
    held_.push_back(cut);
    return true;
}

// Marks the session ended and takes the held cuts under the session's lock, then shuts every live
// cut's sockets outside it.
void EgressSession::end() {
    std::vector<std::weak_ptr<Cut>> held;
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        held.swap(held_);
    }
    for (auto &weak : held)
        if (auto cut = weak.lock()) {
            // Taking the cut's lock orders this with `close_all`, which empties `fds` under the
            // same lock before closing the sockets, so a number is never shut after being closed
            // and reused; shutdown rather than close leaves each socket to the coroutine owning
            // it.
            std::lock_guard guard(cut->lock);
            for (int fd : cut->fds)
                ::shutdown(fd, SHUT_RDWR);
        }
}

// Read under the lock, as `end` may set it from another thread.
bool EgressSession::ended() const {
    std::lock_guard guard(lock_);
    return ended_;
}

// A copy, taken under the lock while connections may still be counting.
std::vector<Connection> EgressSession::records() const {
    std::lock_guard guard(lock_);
    return records_;
}

// A copy, taken under the lock.
std::vector<std::string> EgressSession::refusals() const {
    std::lock_guard guard(lock_);
    return refusals_;
}

// ---- one connection ----

namespace {

// A request head, as far as the proxy reads it.
struct Request {
    // As written in the request line; only the exact text "CONNECT" opens a tunnel.
    std::string method;
    std::string host; // normalised; an IPv6 literal without brackets
    std::uint16_t port = 0;
    // True when the host was an IP literal: no lookup is made and `may_admit` and `decide` treat
    // it as an address.
    bool literal = false;
    std::string forward; // plain HTTP: the head to send on, in origin form
};

// ASCII case-insensitive equality of two texts of the same length.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads "host:port" (or "[v6]:port", or a host alone with `default_port`) into `request`.
std::optional<std::string> read_authority(std::string_view text,
                                          std::optional<std::uint16_t> fallback, Request &request) {
    // Returns the reason the authority is refused, or nothing once `request` holds its host, port
    // and `literal`.
    std::string_view host = text;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos)
            return "an IPv6 address is not closed with `]`";
        host = text.substr(1, close - 1);
        // After "]" only ":port" or nothing may follow.
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return "the port does not follow the address";
            port = rest.substr(1);
        }
        auto ip = ip_literal(host);
        if (!ip || host.find(':') == std::string_view::npos)
            return fmt::format("`{}` is not an IPv6 address", printable(host));
        request.host = *ip;
        request.literal = true;
    } else {
        // Unbracketed, the last colon splits off the port: "example.com:8080" gives "example.com"
        // and "8080". An unbracketed IPv6 text keeps colons in its host, fails the literal branch
        // and is refused by `resolvable_name`.
        const std::size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
        const std::string normal = normal_host(host);
        // Only a literal without a colon, an IPv4 address, is taken unbracketed.
        if (auto ip = ip_literal(normal); ip && normal.find(':') == std::string::npos) {
            request.host = *ip;
            request.literal = true;
        } else if (resolvable_name(normal)) {
            request.host = normal;
        } else {
            return fmt::format("`{}` is not a host name or IP address{}", printable(host),
                               ends_in_number(normal) ? " (an IPv4 address is written as four "
                                                        "decimal numbers, as 127.0.0.1)"
                                                      : "");
        }
    }
    // An empty port ("example.com" or "example.com:") takes the fallback; a CONNECT has none and
    // is refused.
    if (port.empty()) {
        if (!fallback)
            return "no port is given";
        request.port = *fallback;
        return std::nullopt;
    }
    unsigned value = 0;
    // At most five decimal digits, so the sum cannot overflow; "+80" fails here and "65536" or "0"
    // fails below.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fmt::format("`{}` is not a port", printable(port));
    for (char c : port)
        value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > 65535)
        return fmt::format("`{}` is not a port", printable(port));
    request.port = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

// Parses the head (up to and including its blank line); the error is why it is not one the
// proxy serves.
expected<Request, std::string> parse_head(std::string_view head) {
    // Returns the request the proxy serves, or why it serves none.
    Request request;
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // The method ends at the first space and the version starts after the last; with a single
    // space the two coincide and the line is refused.
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1)
        return unexpected(std::string("the request line is not `METHOD TARGET VERSION`"));
    request.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    // Only versions starting "HTTP/1." are served.
    if (!version.starts_with("HTTP/1."))
        return unexpected(std::string("only HTTP/1 requests are served"));
    // A CONNECT target is an authority with no default port, and no forward head is built: its
    // bytes are tunnelled as they are.
    if (request.method == "CONNECT") {
        if (auto error = read_authority(target, std::nullopt, request))
            return unexpected(std::move(*error));
        return request;
    }
    constexpr std::string_view SCHEME = "http://";
    if (target.size() < SCHEME.size() || !iequals(target.substr(0, SCHEME.size()), SCHEME))
        return unexpected(std::string(
            "a request through this proxy names an http:// URL, or is a CONNECT (for https)"));
    std::string_view rest = target.substr(SCHEME.size());
    const std::size_t path_at = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, path_at);
    // An "@" in the authority marks user information, which is refused.
    if (authority.find('@') != std::string_view::npos)
        return unexpected(std::string("a URL with user information is not forwarded"));
    if (auto error = read_authority(authority, 80, request))
        return unexpected(std::move(*error));
    std::string path =
        path_at == std::string_view::npos ? std::string("/") : std::string(rest.substr(path_at));
    if (path.front() != '/')
        path.insert(0, "/");
    // The head as the destination gets it: origin form, no proxy headers, one request only.
    std::string forward = request.method + " " + path + " " + std::string(version) + "\r\n";
    // Copies the headers up to the blank line, dropping the proxy and hop-by-hop ones; every other
    // header, Host included, goes on as the client wrote it.
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at)
            break;
        const std::string_view header = head.substr(at, end - at);
        const std::string_view name = header.substr(0, header.find(':'));
        at = end + 2;
        if (iequals(name, "proxy-connection") || iequals(name, "proxy-authorization") ||
            iequals(name, "connection") || iequals(name, "keep-alive"))
            continue;
        forward.append(header).append("\r\n");
    }
    // With the client's Connection headers gone, this closes the destination's side after one
    // response, matching one request per connection.
    forward += "Connection: close\r\n\r\n";
    request.forward = std::move(forward);
    return request;
}

// The status line carries the reason cut to printable characters; the body carries it whole plus a
// newline, and Content-Length counts the body's bytes.
std::string refusal_response(int status, const std::string &reason) {
    const std::string body = reason + "\n";
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, printable(reason, 1000), body.size(), body);
}

// Whether the request head carries `session`'s credential in a Proxy-Authorization header (the
// first one; a second is not looked at).
bool head_authorizes(const EgressSession &session, std::string_view head) {
    // Starts after the request line and walks the headers up to the blank line; the first
    // Proxy-Authorization header decides, and a head without one is refused.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        at += 2;
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at)
            break;
        const std::string_view header = head.substr(at, end - at);
        const std::size_t colon = header.find(':');
        if (colon != std::string_view::npos &&
            iequals(header.substr(0, colon), "proxy-authorization"))
            return session.authorizes(header.substr(colon + 1));
        // `at` is left on the CRLF, which the next pass skips by adding 2.
        at = end;
    }
    return false;
}

// The answer to a request without the call's credential.
std::string credential_refusal(const std::string &reason) {
    // A 407 with a Basic challenge, so a client holding the proxy URL's credentials can learn to
    // send them.
    const std::string body = reason + "\n";
    return fmt::format("HTTP/1.1 407 {}\r\nProxy-Authenticate: Basic realm=\"quillmarsh\"\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       printable(reason, 1000), body.size(), body);
}

// Carries bytes from `from` to `to` until either ends or the connection's bytes run out, then
// half-closes `to`.
awaitable<void> pump(tcp::socket &from, tcp::socket &to, EgressSession &session, std::size_t index,
                     bool sent, std::shared_ptr<std::uint64_t> total) {
    // A 16 KiB buffer per direction; `total` is shared by both directions of one connection, so
    // CONNECTION_BYTES bounds what flows both ways together, the first bytes included.
    std::array<char, 16384> buffer;
    while (true) {
        auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (read_error || n == 0)
            break;
        *total += n;
        // The chunk that passes the bound is counted but not written; both sockets are shut so the
        // other direction's pump ends as well.
        if (*total > CONNECTION_BYTES) {
            boost::system::error_code ignored;
            from.shutdown(tcp::socket::shutdown_both, ignored);
            to.shutdown(tcp::socket::shutdown_both, ignored);
            session.refused(fmt::format("quillmarsh: a connection of tool `{}` reached its bound "
                                        "of {} bytes and was cut",
                                        printable(session.tool()), CONNECTION_BYTES));
            break;
        }
        auto [write_error, written] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple_awaitable);
        if (write_error)
            break;
        // Bytes are counted as sent or received only once written to the other side.
        session.count(index, sent, written);
    }
    boost::system::error_code ignored;
    // Shuts only this direction's sending side, so the peer sees end of stream while the other
    // direction can still finish.
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

// One proxied connection: reserve a slot, register the cut, read the head, check the credential,
// parse, check the grants, resolve, decide, connect, record, then relay both ways.
awaitable<void> serve_connection(std::shared_ptr<EgressSession> session, tcp::socket client) {
    using namespace asio::experimental::awaitable_operators;
    std::string why;
    const auto index = session->open(why);
    if (!index) {
        // With no slot left the client gets a 429 and the connection is never registered.
        const std::string answer = refusal_response(429, why);
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        co_return;
    }
    // The cut holds the client's socket now and the upstream's once connected, so `end` can shut
    // both.
    auto cut = std::make_shared<EgressSession::Cut>();
    cut->fds.push_back(client.native_handle());
    // `fds` is emptied under the cut's lock before the sockets close, so `end` never shuts a
    // closed number.
    const auto close_all = [&](tcp::socket *upstream) {
        std::lock_guard guard(cut->lock);
        cut->fds.clear();
        boost::system::error_code ignored;
        client.close(ignored);
        if (upstream)
            upstream->close(ignored);
    };
    // The session has already ended: closed without an answer.
    if (!session->hold(cut)) {
        close_all(nullptr);
        co_return;
    }
    // The request head.
    std::string head;
    std::size_t head_end = std::string::npos;
    std::array<char, 4096> chunk;
    // Reads 4096-byte chunks until the blank line; a head ending past REQUEST_HEAD_LIMIT counts as
    // not found, and the loop stops once more than that many bytes were read.
    while (head_end == std::string::npos) {
        auto [error, n] = co_await client.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (error || n == 0) {
            // The client went away before a whole head: its slot keeps an empty row.
            session->record(*index, Connection{});
            close_all(nullptr);
            co_return;
        }
        head.append(chunk.data(), n);
        head_end = head.find("\r\n\r\n");
        if (head_end != std::string::npos && head_end + 4 > REQUEST_HEAD_LIMIT)
            head_end = std::string::npos;
        if (head_end == std::string::npos && head.size() > REQUEST_HEAD_LIMIT)
            break;
    }
    // Records a refusal and gives the answer to send before the connection is closed. Every
    // text a co_await below uses is a named local: GCC 12 mishandles class temporaries in a
    // co_await's full expression (one was destroyed that was never made).
    const auto refusal = [&](int status, const std::string &reason, Connection given) {
        // The reason names the host: masked (whatever the case) before the child, the call's
        // refusals or anything else sees it.
        const std::string shown = mask_secrets_in_host(reason);
        // The masked reason is what the session keeps, and the row is marked not admitted.
        session->refused(shown);
        given.admitted = false;
        session->record(*index, std::move(given));
        return refusal_response(status, shown);
    };
    std::string answer;
    // No blank line within the limit: answered with 431.
    if (head_end == std::string::npos) {
        answer = refusal(431,
                         fmt::format("quillmarsh: a request head longer than {} bytes is not read",
                                     REQUEST_HEAD_LIMIT),
                         Connection{});
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        close_all(nullptr);
        co_return;
    }
    // Parsed before the credential check so a refused request can still record the host and port
    // it asked for; a parse error is reported only to an authorised request.
    auto parsed = parse_head(std::string_view(head).substr(0, head_end + 4));
    // The endpoint serves its call alone: a request without the call's credential, from any
    // other process, user or call that reaches it, is refused before anything else is read of it.
    if (!head_authorizes(*session, std::string_view(head).substr(0, head_end + 4))) {
        // Host and port are filled in only when the head parsed.
        Connection asked;
        if (parsed) {
            asked.host = parsed->host;
            asked.port = parsed->port;
        }
        const std::string reason = fmt::format(
            "quillmarsh: this proxy serves one call of tool `{}`, and the request does not carry "
            "its credential",
            printable(session->tool()));
        // This reason names no host, so it is recorded without masking.
        session->refused(reason);
        session->record(*index, std::move(asked));
        answer = credential_refusal(reason);
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        close_all(nullptr);
        co_return;
    }
    // A head that carries the credential but cannot be parsed gets a 400 with the parser's reason.
    if (!parsed) {
        answer = refusal(400, "quillmarsh: " + parsed.error(), Connection{});
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        close_all(nullptr);
        co_return;
    }
    Request &request = *parsed;
    // The row starts with the request's host and port, no address, zero bytes, not admitted.
    Connection record{request.host, request.port, {}, 0, 0, false};
    // The grant check comes before any lookup, so a name no grant admits is never resolved.
    if (!session->may_admit(request.host, request.port, request.literal)) {
        answer = refusal(403, session->not_granted(request.host, request.port), record);
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        close_all(nullptr);
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> resolved;
    // A literal skips the resolver; a name is resolved with its port as the service, and duplicate
    // addresses are dropped, keeping the resolver's order.
    if (!request.literal) {
        tcp::resolver resolver(executor);
        const std::string service = std::to_string(request.port);
        auto [error, results] =
            co_await resolver.async_resolve(request.host, service, tuple_awaitable);
        if (error) {
            answer = refusal(502,
                             fmt::format("quillmarsh: {} could not be resolved: {}",
                                         printable(request.host), error.message()),
                             record);
            co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
            close_all(nullptr);
            co_return;
        }
        for (const auto &entry : results) {
            std::string ip = entry.endpoint().address().to_string();
            if (std::find(resolved.begin(), resolved.end(), ip) == resolved.end())
                resolved.push_back(std::move(ip));
        }
    }
    // Special addresses no grant names are filtered out here; an empty result is a 403.
    const auto decision = session->decide(request.host, request.port, request.literal, resolved);
    if (!decision.refusal.empty()) {
        answer = refusal(403, decision.refusal, record);
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        close_all(nullptr);
        co_return;
    }
    tcp::socket upstream(executor);
    std::string failure;
    // Tries the kept addresses in order until one connects; `failure` keeps the last error text.
    for (const std::string &ip : decision.addresses) {
        boost::system::error_code error;
        const auto address = asio::ip::make_address(ip, error);
        if (error)
            continue;
        {
            // Checked under the cut's lock before each attempt: the upstream socket is not in the
            // cut yet, so `end` could not shut it.
            std::lock_guard guard(cut->lock);
            if (session->ended()) {
                close_all(nullptr);
                co_return;
            }
        }
        const tcp::endpoint destination(address, request.port);
        auto [connect_error] = co_await upstream.async_connect(destination, tuple_awaitable);
        if (!connect_error) {
            record.address = ip;
            break;
        }
        failure = fmt::format("quillmarsh: could not connect to {}:{} ({}): {}",
                              printable(bracketed(request.host)), request.port, ip,
                              connect_error.message());
        boost::system::error_code ignored;
        // Closed after a failed attempt, so the next connect starts on a fresh socket.
        upstream.close(ignored);
    }
    // No address connected: 502 with the last failure, or a plain reason when there was none to
    // try.
    if (record.address.empty()) {
        answer =
            refusal(502, failure.empty() ? "quillmarsh: nothing to connect to" : failure, record);
        co_await asio::async_write(client, asio::buffer(answer), tuple_awaitable);
        close_all(nullptr);
        co_return;
    }
    {
        // Only after connecting does the upstream socket join the cut.
        std::lock_guard guard(cut->lock);
        cut->fds.push_back(upstream.native_handle());
    }
    if (session->ended()) { // ended while connecting: the cut may have missed the new socket
        close_all(&upstream);
        co_return;
    }
    // The row now carries the connected address and is marked admitted.
    record.admitted = true;
    session->record(*index, record);
    // What the client sent beyond the head goes on first.
    std::string first = request.method == "CONNECT" ? std::string() : request.forward;
    // Appends `head` from just past its blank line to its end.
    first.append(head, head_end + 4);
    if (request.method == "CONNECT") {
        auto [error, n] = co_await asio::async_write(
            client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
            tuple_awaitable);
        if (error) {
            close_all(&upstream);
            co_return;
        }
    }
    if (!first.empty()) {
        auto [error, n] =
            co_await asio::async_write(upstream, asio::buffer(first), tuple_awaitable);
        if (error) {
            close_all(&upstream);
            co_return;
        }
        // The first bytes count as sent once written.
        session->count(*index, true, n);
    }
    // Seeded with the first bytes, so they count against the connection's bound.
    auto total = std::make_shared<std::uint64_t>(first.size());
    // Runs both directions at once and waits until both pumps finish.
    co_await (pump(client, upstream, *session, *index, true, total) &&
              pump(upstream, client, *session, *index, false, total));
    close_all(&upstream);
}

} // namespace

// ---- endpoints ----

struct EgressEndpoint::State {
    // Shared by the endpoint and its accept loop, so the loop keeps it alive after the endpoint is
    // gone.
    explicit State(const asio::any_io_executor &executor)
        : executor(executor), strand(asio::make_strand(executor)) {}
    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    std::mutex lock;
    std::shared_ptr<EgressSession> session; // under lock
    bool closed = false;                    // under lock
    // Touched on the strand only.
    std::optional<tcp::acceptor> acceptor;
    // The host's end of the socket pair; the child's interposer sends its listening socket over
    // it.
    std::optional<asio::posix::stream_descriptor> bridge;

    // Null once closed, so connections accepted after `close` are dropped.
    std::shared_ptr<EgressSession> current() {
        std::lock_guard guard(lock);
        return closed ? nullptr : session;
    }
};

namespace {

// The listening socket the child's interposer sent over the bridge, checked to be one.
std::optional<int> receive_listener(int bridge) {
    // One byte of payload carrying one descriptor; called after the bridge was readable, hence
    // MSG_DONTWAIT, and the descriptor arrives close-on-exec.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = ::recvmsg(bridge, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return std::nullopt;
    // Exactly one SCM_RIGHTS message of one descriptor is accepted; anything else yields nothing.
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int)))
        return std::nullopt;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    // `owned` closes the descriptor if any check below fails; release hands it over only when all
    // pass.
    Fd owned(fd);
    int listening = 0, domain = 0, type = 0;
    socklen_t size = sizeof(int);
    // The descriptor must be a listening IPv4 stream socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_INET ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    return owned.release();
}

// Bridged, the loop first waits for one message on the bridge and closes the bridge whatever it
// held; on the host the acceptor already exists and the loop goes straight to accepting.
awaitable<void> accept_loop(std::shared_ptr<EgressEndpoint::State> state) {
    if (state->bridge) {
        auto [error] = co_await state->bridge->async_wait(asio::posix::stream_descriptor::wait_read,
                                                          tuple_awaitable);
        std::optional<int> listener;
        if (!error)
            listener = receive_listener(state->bridge->native_handle());
        boost::system::error_code ignored;
        state->bridge->close(ignored);
        state->bridge.reset();
        if (!listener)
            co_return;
        {
            // Checked under the lock: if `close` ran meanwhile, the listener is closed rather than
            // accepted on.
            std::lock_guard guard(state->lock);
            if (state->closed) {
                ::close(*listener);
                co_return;
            }
        }
        // The acceptor adopts the received descriptor on the strand, where `close` also touches
        // it.
        try {
            state->acceptor.emplace(state->strand, tcp::v4(), *listener);
        } catch (const boost::system::system_error &) {
            ::close(*listener);
            co_return;
        }
    }
    // Runs until `close` closes the acceptor.
    while (state->acceptor && state->acceptor->is_open()) {
        // Each accepted socket gets a strand of its own.
        auto [error, socket] = co_await state->acceptor->async_accept(
            asio::make_strand(state->executor), tuple_awaitable);
        if (error) {
            // Aborted after `close` ends the loop; any other error only skips that connection.
            if (error == asio::error::operation_aborted || !state->acceptor->is_open())
                co_return;
            continue; // a connection that went away before it was taken
        }
        // The session is read per connection, so `serve` switches later connections to a new call;
        // with none, or an ended one, the socket is closed at once.
        auto session = state->current();
        if (!session || session->ended()) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        // Served detached on the socket's strand, holding its own reference to the session.
        asio::co_spawn(executor, serve_connection(std::move(session), std::move(socket)),
                       asio::detached);
    }
}

} // namespace

expected<std::shared_ptr<EgressEndpoint>, std::string>
EgressEndpoint::bridged(const asio::any_io_executor &executor) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return unexpected(
            fmt::format("could not make the egress bridge: {}", std::strerror(errno)));
    std::shared_ptr<EgressEndpoint> endpoint(new EgressEndpoint());
    endpoint->state_ = std::make_shared<State>(executor);
    endpoint->child_end_ = Fd(ends[1]);
    try {
        endpoint->state_->bridge.emplace(endpoint->state_->strand, ends[0]);
    } catch (const boost::system::system_error &error) {
        ::close(ends[0]);
        return unexpected(fmt::format("could not make the egress bridge: {}", error.what()));
    }
    endpoint->address_ = SocketAddress{"127.0.0.1", VIEW_PROXY_PORT, false};
    return endpoint;
}

expected<std::shared_ptr<EgressEndpoint>, std::string>
EgressEndpoint::on_host(const asio::any_io_executor &executor) {
    std::shared_ptr<EgressEndpoint> endpoint(new EgressEndpoint());
    endpoint->state_ = std::make_shared<State>(executor);
    try {
        auto &acceptor = endpoint->state_->acceptor.emplace(endpoint->state_->strand);
        const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(where.protocol());
        acceptor.bind(where);
        acceptor.listen(asio::socket_base::max_listen_connections);
        endpoint->address_ = SocketAddress{"127.0.0.1", acceptor.local_endpoint().port(), false};
    } catch (const boost::system::system_error &error) {
        return unexpected(
            fmt::format("could not listen for a child's connections: {}", error.what()));
    }
    return endpoint;
}

EgressEndpoint::~EgressEndpoint() {
    // Closes the acceptor and bridge and drops the session.
    close();
}

// Drops the host's copy of the child's end, then starts accepting; in bridged mode the loop first
// waits for the listener to arrive.
void EgressEndpoint::child_started() {
    child_end_.reset();
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
}

// Replaces the session for connections accepted from now on; connections already served keep
// theirs.
void EgressEndpoint::serve(std::shared_ptr<EgressSession> session) {
    std::lock_guard guard(state_->lock);
    state_->session = std::move(session);
}

// Runs once: the flag is set and the session dropped under the lock, then the acceptor and bridge
// are closed on the strand, the only place they are touched; the lambda holds `state_`, so it may
// run after the endpoint is gone.
void EgressEndpoint::close() {
    if (!state_)
        return;
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed)
            return;
        state_->closed = true;
        state_->session.reset();
    }
    asio::dispatch(state_->strand, [state = state_] {
        boost::system::error_code ignored;
        if (state->acceptor)
            state->acceptor->close(ignored);
        if (state->bridge)
            state->bridge->close(ignored);
    });
}

} // namespace qm::sandbox
