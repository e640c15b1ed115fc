// tests/fuzz/plan_fuzz.cpp: bounded, seeded fuzzing of planning a `.qm` file one was sent.
//
// Flows of the shapes that once made planning blow up (a par naming one step thousands of times,
// long chains under caps, caps of many wildcard atoms inside one another, nodes whose values are
// large junk of the wrong type), mixed with random flows, are saved, sometimes mutated as bytes,
// then loaded, compiled against a fixed registry and rendered in both report forms. Every input
// must end with a result or a message, within a time bound and a heap bound that grows with the
// size of its file: a pass or a reader whose cost grows faster than the file fails here.
#include "tests/support/heap_peak.h"
#include "tests/support/rng.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compile/lib.h"
#include "compile/report.h"
#include "ir/document.h"

using namespace qm;
using cbor::Bytes;
using qm::testing::Rng;

namespace {

// The bounds of one input: its heap peak (load, compile and both reports together) at most
// HEAP_PER_BYTE times its size plus HEAP_FLOOR, its time at most SECONDS (generous, for a loaded
// machine under the sanitizers; the quadratic passes this guards against took minutes).
constexpr std::size_t HEAP_PER_BYTE = 200;
constexpr std::size_t HEAP_FLOOR = 8u << 20;
constexpr double SECONDS = 30.0;

int failures = 0;

void fail(const std::string &what, std::uint64_t round, std::size_t size) {
    std::fprintf(stderr, "plan_fuzz: round %llu (%zu bytes): %s\n",
                 static_cast<unsigned long long>(round), size, what.c_str());
    if (++failures > 10)
        std::exit(1);
}

Version v1() {
    return *Version::parse("1.0.0");
}

ToolManifest tool(const char *name, std::initializer_list<const char *> atoms) {
    ToolManifest t(name, v1());
    std::vector<GrantAtom> parsed;
    for (const char *atom : atoms)
        parsed.push_back(*GrantAtom::parse(atom));
    t.grants = GrantSet::from_atoms(std::move(parsed));
    return t;
}

Registry registry() {
    Registry r;
    Pricing p;
    p.prices = {*Decimal::from_str("3"), *Decimal::from_str("15"), *Decimal::from_str("0"),
                *Decimal::from_str("0")};
    p.max_output = 4096;
    r.add_reasoner(ReasonerManifest{"m", v1(), p, true});
    r.add_checker(CheckerManifest{"ok", v1()});
    r.add_policy(PolicyManifest{"p", v1(), true});
    r.add_tool(tool("read", {"fs:read:/src/**"}));
    r.add_tool(tool("write", {"fs:write:/out/**"}));
    r.add_tool(tool("run", {"fs:write:/out/{run}"}));
    r.add_tool(tool("wide", {"fs:read:/src/**", "fs:write:/out/*/x", "net:get:api/*"}));
    return r;
}

const char *const TOOLS[] = {"read", "write", "run", "wide"};

Node step(Rng &rng) {
    Step s;
    s.reasoner = Reference{"m", std::nullopt};
    s.check = Reference{"ok", std::nullopt};
    s.tools = {Reference{TOOLS[rng.below(std::size(TOOLS))], std::nullopt}};
    s.ctx.budget = static_cast<std::uint32_t>(1 + rng.below(9000));
    Node n;
    n.kind = std::move(s);
    return n;
}

// A cap of `count` wildcard atoms, of a few shapes: covered by one another, or crossing.
AtomSet wildcard_cap(Rng &rng, std::size_t count) {
    AtomSet cap;
    const auto shape = rng.below(4);
    for (std::size_t i = 0; i < count; ++i) {
        std::string resource;
        switch (shape) {
        case 0:
            resource = fmt::format("/d{}/*/f{}", i, i % 7);
            break;
        case 1:
            resource = i % 2 ? fmt::format("/r{}/*", i) : fmt::format("/*/c{}", i);
            break;
        case 2:
            resource = fmt::format("/*/*/k{}/**", i % 50);
            break;
        default:
            resource = fmt::format("/src/{}", i);
        }
        cap.insert(GrantAtom(i % 3 ? "fs" : "net", i % 5 ? "read" : "get", resource));
    }
    cap.insert(GrantAtom("fs", "read", "/src/**"));
    if (rng.chance(70))
        cap.insert(GrantAtom("fs", "write", "/out/**"));
    return cap;
}

std::vector<NodeId> repeated(Rng &rng, NodeId distinct, std::size_t count) {
    std::vector<NodeId> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<NodeId>(rng.below(distinct)));
    return out;
}

// One of the hostile shapes, at a random scale.
Flow hostile_flow(Rng &rng) {
    Flow f;
    f.name = "hostile";
    switch (rng.below(4)) {
    case 0: { // a wide par over a few steps, each named many times
        const NodeId distinct = static_cast<NodeId>(1 + rng.below(4));
        for (NodeId i = 0; i < distinct; ++i)
            f.nodes.push_back(step(rng));
        Node par;
        auto branches = repeated(rng, distinct, 2 + rng.below(3000));
        switch (rng.below(3)) {
        case 0:
            par.kind = kind::Par{std::move(branches), JoinPolicy::All};
            break;
        case 1:
            par.kind = kind::Race{std::move(branches), Reference{"ok", std::nullopt}};
            break;
        default:
            par.kind = kind::Quorum{std::move(branches), 1, 1};
        }
        f.nodes.push_back(std::move(par));
        break;
    }
    case 1: { // a long chain, capped at the root or on the way
        f.nodes.push_back(step(rng));
        const std::size_t depth = 1 + rng.below(3000);
        const AtomSet cap = wildcard_cap(rng, rng.below(200));
        for (std::size_t i = 1; i <= depth; ++i) {
            Node seq;
            seq.kind = kind::Seq{{static_cast<NodeId>(i - 1)}};
            if (rng.chance(2))
                seq.declared_grants = cap;
            f.nodes.push_back(std::move(seq));
        }
        f.nodes.back().declared_grants = cap;
        break;
    }
    case 2: { // caps of many wildcard atoms inside one another
        f.nodes.push_back(step(rng));
        const std::size_t levels = 1 + rng.below(4);
        const std::size_t atoms = rng.below(1500);
        for (std::size_t i = 1; i <= levels; ++i) {
            Node seq;
            seq.kind = kind::Seq{{static_cast<NodeId>(i - 1)}};
            seq.declared_grants = wildcard_cap(rng, atoms);
            f.nodes.push_back(std::move(seq));
        }
        break;
    }
    default: { // many pars sharing the same distinct branches
        const NodeId distinct = static_cast<NodeId>(2 + rng.below(60));
        for (NodeId i = 0; i < distinct; ++i)
            f.nodes.push_back(step(rng));
        const std::size_t pars = 1 + rng.below(200);
        std::vector<NodeId> tops;
        for (std::size_t p = 0; p < pars; ++p) {
            Node par;
            par.kind = kind::Par{repeated(rng, distinct, 2 + rng.below(40)), JoinPolicy::All};
            tops.push_back(static_cast<NodeId>(f.nodes.size()));
            f.nodes.push_back(std::move(par));
        }
        Node root;
        root.kind = kind::Seq{std::move(tops)};
        f.nodes.push_back(std::move(root));
    }
    }
    f.root = static_cast<NodeId>(f.nodes.size() - 1);
    return f;
}

// An array of `n` empty arrays, spliced over a random spot of the file.
void splice_junk(Bytes &b, Rng &rng) {
    if (b.size() <= 10)
        return;
    const auto n = static_cast<std::uint32_t>(rng.below(1 << 18));
    Bytes junk{0x9a, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    junk.insert(junk.end(), n, 0x80);
    const std::size_t at = 10 + rng.below(b.size() - 10);
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), junk.begin(), junk.end());
}

void mutate(Bytes &b, Rng &rng) {
    for (std::uint64_t r = 1 + rng.below(3); r > 0 && b.size() > 10; --r) {
        const std::size_t at = 10 + rng.below(b.size() - 10);
        switch (rng.below(3)) {
        case 0:
            b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1:
            b[at] = static_cast<std::uint8_t>(rng.next());
            break;
        default:
            b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

} // namespace

int main() {
    Rng rng{0x5EED'9A11};
    const Registry r = registry();
    long planned = 0, refused = 0;
    for (std::uint64_t round = 0; round < 400; ++round) {
        Flow flow = hostile_flow(rng);
        Bytes bytes = encode_container(flow).value();
        if (rng.chance(15))
            splice_junk(bytes, rng);
        else if (rng.chance(20))
            mutate(bytes, rng);

        const std::size_t baseline = testing::heap::held.load();
        testing::heap::reset_peak();
        const auto start = std::chrono::steady_clock::now();
        try {
            auto loaded = decode_container(bytes);
            if (!loaded) {
                if (loaded.error().message().empty())
                    fail("a load error without a message", round, bytes.size());
            } else if (auto plan = compile(*loaded, r); !plan) {
                ++refused;
                if (plan.error().message().empty())
                    fail("a compile error without a message", round, bytes.size());
            } else {
                ++planned;
                const std::string text = render_report(*plan, *loaded, r, false);
                const std::string json = render_report(*plan, *loaded, r, true);
                if (text.empty() || json.empty())
                    fail("an empty report", round, bytes.size());
            }
        } catch (const std::exception &e) {
            fail(std::string("an exception escaped: ") + e.what(), round, bytes.size());
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::size_t peak = testing::heap::peak_since(baseline);
        if (peak > HEAP_FLOOR + HEAP_PER_BYTE * bytes.size())
            fail(fmt::format("planning held {} bytes at its peak", peak), round, bytes.size());
        if (seconds > SECONDS)
            fail(fmt::format("planning took {:.1f} s", seconds), round, bytes.size());
    }
    if (planned < 40 || refused < 40) {
        std::fprintf(stderr, "plan_fuzz: only %ld planned and %ld refused\n", planned, refused);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
