// tests/sandbox/egress_test.cpp: what the egress proxy admits for a call's net:connect atoms,
// the minters of network and secret capabilities, and a session's bounds and end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sodium.h>

#include "sandbox/egress.h"
#include "sandbox/environment.h"
#include "tests/support/grants.h"

namespace {

using namespace qm;
using namespace qm::sandbox;

// One decide() call: the atoms granted, the host and port asked for, whether the host is an IP
// literal, and the addresses a resolver returned for it.
struct Case {
    std::vector<std::string> atoms;
    std::string host;
    std::uint16_t port;
    // Set for hosts given as addresses; an atom naming an address matches only such a literal, as
    // the two [::1] cases show.
    bool literal;
    // Supplied by the case rather than looked up, so decide() is checked against fixed answers.
    std::vector<std::string> resolved;
    std::string admitted; // the first address admitted, or "" when refused
    std::string says;     // part of the refusal
};

class Decide : public ::testing::TestWithParam<Case> {};

TEST_P(Decide, AdmitsOnlyWhatTheAtomsName) {
    const Case &c = GetParam();
    // The tool name "fetch" appears in the refusal texts checked below.
    const EgressSession session("fetch", GrantSet::collect(qm::testing::atom_list(c.atoms)));
    const auto decision = session.decide(c.host, c.port, c.literal, c.resolved);
    // A refusal yields no addresses; the case's text need only occur somewhere in it.
    if (c.admitted.empty()) {
        EXPECT_TRUE(decision.addresses.empty());
        EXPECT_NE(decision.refusal.find(c.says), std::string::npos) << decision.refusal;
    } else {
        ASSERT_EQ(decision.refusal, "");
        ASSERT_FALSE(decision.addresses.empty());
        // Only the first admitted address is checked, which is enough to show the mixed answer's
        // loopback address was dropped.
        EXPECT_EQ(decision.addresses.front(), c.admitted);
    }
}

const std::string NOT_GRANTED = "is not granted to tool `fetch`";

INSTANTIATE_TEST_SUITE_P(
    Cases, Decide,
    ::testing::Values(
        // A name and port granted, resolving to a public address.
        Case{{"net:connect:api.example.com:443"},
             "api.example.com",
             443,
             false,
             {"93.184.216.34"},
             "93.184.216.34",
             ""},
        Case{{"net:connect:api.example.com:443"},
             "api.example.com",
             80,
             false,
             {"93.184.216.34"},
             "",
             "quillmarsh: api.example.com:80 " + NOT_GRANTED},
        Case{{"net:connect:api.example.com:443"},
             "api.other.com",
             443,
             false,
             {"93.184.216.34"},
             "",
             "quillmarsh: api.other.com:443 " + NOT_GRANTED},
        Case{{"net:connect:api.example.com:*"},
             "api.example.com",
             8443,
             false,
             {"1.1.1.1"},
             "1.1.1.1",
             ""},
        // Subdomains, not the name itself, nor a name that merely ends the same way.
        Case{{"net:connect:*.example.com:443"},
             "a.b.example.com",
             443,
             false,
             {"1.1.1.1"},
             "1.1.1.1",
             ""},
        Case{{"net:connect:*.example.com:443"},
             "example.com",
             443,
             false,
             {"1.1.1.1"},
             "",
             NOT_GRANTED},
        Case{{"net:connect:*.example.com:443"},
             "badexample.com",
             443,
             false,
             {"1.1.1.1"},
             "",
             NOT_GRANTED},
        // A name that resolves to this host's own or a private address.
        Case{{"net:connect:*.example.com:443"},
             "x.example.com",
             443,
             false,
             {"127.0.0.1"},
             "",
             "resolves to 127.0.0.1, a loopback address"},
        Case{{"net:connect"},
             "localhost",
             8080,
             false,
             {"::1", "127.0.0.1"},
             "",
             "a loopback address"},
        Case{{"net:connect"}, "intranet.test", 80, false, {"10.1.2.3"}, "", "a private address"},
        Case{{"net:connect"},
             "meta.test",
             80,
             false,
             {"169.254.169.254"},
             "",
             "a link-local address"},
        Case{{"net:connect"}, "v6.test", 80, false, {"fd00::1"}, "", "a private address"},
        Case{{"net:connect"},
             "mapped.test",
             80,
             false,
             {"::ffff:127.0.0.1"},
             "",
             "a special address"},
        // Only the public one of a mixed answer is used.
        Case{{"net:connect"}, "mixed.test", 80, false, {"127.0.0.1", "8.8.8.8"}, "8.8.8.8", ""},
        // ... unless an atom names the special address exactly, port and all.
        Case{{"net:connect:localhost:8765", "net:connect:127.0.0.1:8765"},
             "localhost",
             8765,
             false,
             {"127.0.0.1"},
             "127.0.0.1",
             ""},
        Case{{"net:connect:localhost:8765", "net:connect:127.0.0.1:9999"},
             "localhost",
             8765,
             false,
             {"127.0.0.1"},
             "",
             "a loopback address"},
        // IP literals: only where an atom names them.
        Case{{"net:connect"}, "8.8.8.8", 53, true, {}, "", "quillmarsh: 8.8.8.8:53 " + NOT_GRANTED},
        Case{{"net:connect:127.0.0.1:8765"}, "127.0.0.1", 8765, true, {}, "127.0.0.1", ""},
        Case{{"net:connect:127.0.0.1:8765"}, "127.0.0.1", 22, true, {}, "", NOT_GRANTED},
        Case{{"net:connect:[::1]:*"}, "::1", 5000, true, {}, "::1", ""},
        Case{{"net:connect:[::1]:*"}, "::1", 5000, false, {}, "", NOT_GRANTED},
        // No atom at all.
        Case{{}, "api.example.com", 443, false, {"1.1.1.1"}, "", NOT_GRANTED}));

// The first CALL_CONNECTIONS opens succeed and the next is refused, recorded as the session's one
// refusal; after end() an open is refused with another reason.
TEST(EgressSession, BoundsConnectionsAndEndsOnce) {
    EgressSession session("fetch", GrantSet::collect({qm::testing::atom("net:connect")}));
    std::string why;
    for (std::size_t i = 0; i < CALL_CONNECTIONS; ++i)
        ASSERT_TRUE(session.open(why).has_value());
    EXPECT_FALSE(session.open(why).has_value());
    EXPECT_NE(why.find("more than 256 connections"), std::string::npos);
    EXPECT_EQ(session.refusals().size(), 1U);
    session.end();
    EXPECT_FALSE(session.open(why).has_value());
    EXPECT_NE(why.find("has ended"), std::string::npos);
}

TEST(EgressSession, EndCutsEveryHeldSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EgressSession session("fetch", GrantSet());
    auto cut = std::make_shared<EgressSession::Cut>();
    // Cut collects descriptors the session acts on when it ends.
    cut->fds.push_back(pair[0]);
    // hold succeeds while the session runs and is refused once it has ended.
    ASSERT_TRUE(session.hold(cut));
    session.end();
    // The held end was shut down: its peer reads the end of the stream at once.
    pollfd peer{pair[1], POLLIN, 0};
    // The 5-second timeout turns a missing cut into a failure instead of a hang.
    ASSERT_EQ(::poll(&peer, 1, 5000), 1) << "the held socket was not cut";
    char byte;
    EXPECT_EQ(::read(pair[1], &byte, 1), 0);
    EXPECT_FALSE(session.hold(cut));
    ::close(pair[0]);
    ::close(pair[1]);
}

// Sends `head` to the endpoint listening on 127.0.0.1:`port` and returns what came back before
// the proxy closed the connection.
std::string exchange(std::uint16_t port, const std::string &head) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A 60-second receive timeout bounds the wait if the proxy never closes; whatever arrived by
    // then is returned.
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // A failed connect returns a marker no status line starts with, so the caller's check fails
    // rather than crashes.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    // Loops until the whole head is sent, since send may take only part; MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    for (std::size_t at = 0; at < head.size();) {
        const ssize_t n = ::send(fd, head.data() + at, head.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    // Reads until the proxy closes (0), an error, or the timeout.
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Requests the proxy must refuse before it connects anywhere, with the status each gets. Hosts
// that end in a number are other spellings of an IPv4 address (the resolver would read 127.1 as
// 127.0.0.1) and are not read as names.
TEST(EgressEndpoint, AnswersEveryRequestItRefusesAndKeepsServing) {
    boost::asio::io_context io;
    // The work guard keeps io.run() from returning while the context has no work; it is released
    // before stop at the end.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto endpoint = EgressEndpoint::on_host(io.get_executor());
    ASSERT_TRUE(endpoint) << endpoint.error();
    auto session = std::make_shared<EgressSession>(
        "fetch", GrantSet::collect(qm::testing::atom_list({"net:connect"})));
    (*endpoint)->serve(session);
    (*endpoint)->child_started();
    // Each head carries the call's credential after its first line, as a client told the proxy's
    // URL sends it.
    std::string pair = "quillmarsh:" + session->credential();
    // The length from sodium_base64_encoded_len includes the terminating NUL, so the string is
    // trimmed to strlen after encoding.
    std::string encoded(sodium_base64_encoded_len(pair.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char *>(pair.data()), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    // Inserts the header right after the request line's CRLF, leaving the rest of the head
    // unchanged.
    const auto credited = [&](std::string head) {
        return head.insert(head.find("\r\n") + 2, "Proxy-Authorization: Basic " + encoded + "\r\n");
    };
    // Each credited head and the start of its status: 400 for heads that cannot be parsed or name
    // a host in a numeric spelling or with a zone, 403 for a well-formed target the atoms do not
    // allow (a loopback literal, also in IPv4-mapped form), and 431 for a head longer than
    // REQUEST_HEAD_LIMIT.
    const std::pair<std::string, std::string> cases[] = {
        {"HELLO\r\n\r\n", "HTTP/1.1 400 quillmarsh: the request line is not"},
        {"GET /relative HTTP/1.1\r\n\r\n", "HTTP/1.1 400 quillmarsh: a request through this proxy"},
        {"GET http://u@example.com/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 quillmarsh: a URL with user"},
        {"CONNECT 127.1:80 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 quillmarsh: `127.1` is not a host name"},
        {"CONNECT 0x7f000001:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 quillmarsh: `0x7f000001` is not"},
        {"CONNECT a.0x7F:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 quillmarsh: `a.0x7F` is not"},
        {"GET http://2130706433/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 quillmarsh: `2130706433` is not"},
        {"CONNECT [fe80::1%lo]:80 HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 quillmarsh: `fe80::1%lo` is not"},
        {"CONNECT example.com:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 quillmarsh: `0` is not a port"},
        {"CONNECT 127.0.0.1:22 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 quillmarsh: 127.0.0.1:22 is not"},
        {"CONNECT [::ffff:127.0.0.1]:22 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 quillmarsh: [::ffff:"},
        {"GET http://x/ HTTP/1.1\r\nX: " + std::string(REQUEST_HEAD_LIMIT, 'y') + "\r\n\r\n",
         "HTTP/1.1 431 quillmarsh: a request head longer than"},
    };
    for (const auto &[plain, status] : cases) {
        const std::string head = credited(plain);
        // On failure the head is sent a second time only to print the answer.
        EXPECT_TRUE(exchange((*endpoint)->child_address().port, head).starts_with(status))
            << head.substr(0, 60) << " -> " << exchange((*endpoint)->child_address().port, head);
    }
    // Without the call's credential (none, another's, a mangled one, another scheme) a request
    // is refused whatever it asks for, and recorded.
    const std::string refused = "HTTP/1.1 407 quillmarsh: this proxy serves one call of tool";
    const std::string connect = "CONNECT 127.0.0.1:22 HTTP/1.1\r\n";
    // A credential from another session, sent as is.
    const std::string other = EgressSession("fetch", GrantSet()).credential();
    // Every head here must draw 407, including "HELLO", which draws 400 once credited, so the
    // credential is checked before the request is parsed.
    const std::string uncredited[] = {
        connect + "\r\n",
        "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
        connect + "Proxy-Authorization: Basic " + other + "\r\n\r\n",
        connect + "Proxy-Authorization: Basic " + encoded.substr(1) + "\r\n\r\n",
        connect + "Proxy-Authorization: Bearer " + encoded + "\r\n\r\n",
        connect + "Proxy-Authorization: Basic " + encoded + "x\r\n\r\n",
        "HELLO\r\n\r\n",
    };
    for (const std::string &head : uncredited)
        EXPECT_TRUE(exchange((*endpoint)->child_address().port, head).starts_with(refused))
            << head.substr(0, 60) << " -> " << exchange((*endpoint)->child_address().port, head);
    // The 407 answer also carries a Basic challenge for realm "quillmarsh".
    EXPECT_TRUE(exchange((*endpoint)->child_address().port, uncredited[0])
                    .find("\r\nProxy-Authenticate: Basic realm=\"quillmarsh\"\r\n") !=
                std::string::npos);
    // A scheme in any case, and spaces around the value, are read as clients send them.
    const std::string spaced = connect + "proxy-authorization:  bAsIc   " + encoded + " \r\n\r\n";
    EXPECT_TRUE(exchange((*endpoint)->child_address().port, spaced)
                    .starts_with("HTTP/1.1 403 quillmarsh: 127.0.0.1:22 is not"));
    const auto records = session->records();
    // At least one record per request; a failed check re-sends a head, hence at least rather than
    // equal.
    EXPECT_GE(records.size(), std::size(cases) + std::size(uncredited));
    const auto reasons = session->refusals();
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const std::string &r) {
        return r.starts_with("quillmarsh: this proxy serves one call of tool `fetch`");
    }));
    // Every request in this test was refused, so no record is admitted.
    EXPECT_TRUE(std::none_of(records.begin(), records.end(),
                             [](const Connection &c) { return c.admitted; }));
    // Teardown: end the session, close the endpoint, drop the work guard, stop the context, then
    // join the thread running it.
    session->end();
    (*endpoint)->close();
    work.reset();
    io.stop();
    runner.join();
}

TEST(Minters, TurnServedAtomsIntoCapabilities) {
    // The secret API_KEY is served with value "s3cret"; the net:connect atom goes to
    // ConnectMinter.
    const SecretMinter secrets(std::map<std::string, std::string>{{"API_KEY", "s3cret"}});
    const ConnectMinter connect;
    const Minter *minters[] = {&secrets, &connect};
    const GrantSet grants = GrantSet::collect(
        qm::testing::atom_list({"net:connect:api.example.com:443", "secret:read:API_KEY"}));
    auto held = HeldCapabilities::mint(StepId{}, grants, grants, minters);
    ASSERT_TRUE(held) << held.error().message();
    // attach_proxy supplies the address that HTTPS_PROXY is then set to.
    ASSERT_TRUE((*held)->attach_proxy(SocketAddress{"127.0.0.1", 3128, false}));
    auto env = grant_environment(**held);
    ASSERT_TRUE(env);
    const auto has = [&](const std::string &name, const std::string &value) {
        return std::find(env->begin(), env->end(), std::pair{name, value}) != env->end();
    };
    // The secret appears under a prefixed name; HTTPS_PROXY points at the attached proxy, and
    // ALL_PROXY, NO_PROXY and no_proxy are set empty.
    EXPECT_TRUE(has("QUILLMARSH_SECRET_API_KEY", "s3cret"));
    EXPECT_TRUE(has("HTTPS_PROXY", "http://127.0.0.1:3128"));
    EXPECT_TRUE(has("ALL_PROXY", "") && has("NO_PROXY", "") && has("no_proxy", ""));
    EXPECT_EQ((*held)->secret_values(), std::vector<std::string>{"s3cret"});
    (*held)->revoke_all();
    // After revoke_all no secret value is held.
    EXPECT_TRUE((*held)->secret_values().empty());

    // A secret no one serves, and an atom neither minter serves, stop the minting.
    const GrantSet missing = GrantSet::collect({qm::testing::atom("secret:read:OTHER")});
    // A secret the minter does not hold refuses with a message naming it; net:get, which neither
    // minter here serves, refuses with kind Unmintable.
    auto refused = HeldCapabilities::mint(StepId{}, missing, missing, minters);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("no secret named `OTHER`"), std::string::npos);
    const GrantSet get = GrantSet::collect({qm::testing::atom("net:get:api")});
    EXPECT_EQ(HeldCapabilities::mint(StepId{}, get, get, minters).error().kind,
              CapabilityError::Kind::Unmintable);
}

} // namespace
