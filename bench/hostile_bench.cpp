// bench/hostile_bench.cpp: planning hostile `.qm` files: for each shape, the file's size, the
// time to load, compile and render both reports, and the heap peak of all of it, per input byte.
// Run it as a program; it prints one Markdown table row per case (see bench/README.md).
#include "tests/support/heap_peak.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compile/lib.h"
#include "compile/report.h"
#include "ir/document.h"

using namespace qm;
using cbor::Bytes;

namespace {

Version v1() {
    return *Version::parse("1.0.0");
}

Registry registry() {
    Registry r;
    Pricing p;
    p.prices = {*Decimal::from_str("3"), *Decimal::from_str("15"), *Decimal::from_str("0"),
                *Decimal::from_str("0")};
    p.max_output = 4096;
    r.add_reasoner(ReasonerManifest{"m", v1(), p, true});
    r.add_checker(CheckerManifest{"ok", v1()});
    for (const auto &[name, atom] :
         {std::pair{"read", "fs:read:/src/**"}, std::pair{"write", "fs:write:/out/**"}}) {
        ToolManifest t(name, v1());
        t.grants = GrantSet::from_atoms({*GrantAtom::parse(atom)});
        r.add_tool(std::move(t));
    }
    // A tool holding a hundred atoms.
    ToolManifest many("many", v1());
    std::vector<GrantAtom> atoms;
    for (int i = 0; i < 100; ++i)
        atoms.emplace_back("fs", "read", fmt::format("/src/{}/**", i));
    many.grants = GrantSet::from_atoms(std::move(atoms));
    r.add_tool(std::move(many));
    return r;
}

Node step(const char *tool) {
    Step s;
    s.reasoner = Reference{"m", std::nullopt};
    s.check = Reference{"ok", std::nullopt};
    s.tools = {Reference{tool, std::nullopt}};
    s.ctx.budget = 1000;
    Node n;
    n.kind = std::move(s);
    return n;
}

Bytes file_of(Flow flow) {
    flow.name = "hostile";
    flow.root = static_cast<NodeId>(flow.nodes.size() - 1);
    return encode_container(flow).value();
}

Bytes wide_par(std::size_t n, const char *tool) {
    Flow f;
    f.nodes.push_back(step(tool));
    Node par;
    par.kind = kind::Par{std::vector<NodeId>(n, 0), JoinPolicy::All};
    f.nodes.push_back(std::move(par));
    return file_of(std::move(f));
}

Bytes distinct_writers(std::size_t n) {
    Flow f;
    std::vector<NodeId> branches;
    for (std::size_t i = 0; i < n; ++i) {
        branches.push_back(static_cast<NodeId>(i));
        f.nodes.push_back(step("write"));
    }
    Node par;
    par.kind = kind::Par{std::move(branches), JoinPolicy::All};
    f.nodes.push_back(std::move(par));
    return file_of(std::move(f));
}

AtomSet cap_of(std::size_t n, const std::function<std::string(std::size_t)> &resource) {
    AtomSet cap;
    for (std::size_t i = 0; i < n; ++i)
        cap.insert(GrantAtom("fs", "read", resource(i)));
    return cap;
}

Bytes nested_caps(const AtomSet &outer, const AtomSet &inner) {
    Flow f;
    f.nodes.push_back(step("read"));
    f.nodes.back().declared_grants = inner;
    Node seq;
    seq.kind = kind::Seq{{0}};
    seq.declared_grants = outer;
    f.nodes.push_back(std::move(seq));
    return file_of(std::move(f));
}

Bytes chain(std::size_t depth, const AtomSet &root_cap, const char *tool = "read") {
    Flow f;
    f.nodes.push_back(step(tool));
    for (std::size_t i = 1; i <= depth; ++i) {
        Node seq;
        seq.kind = kind::Seq{{static_cast<NodeId>(i - 1)}};
        f.nodes.push_back(std::move(seq));
    }
    if (!root_cap.empty())
        f.nodes.back().declared_grants = root_cap;
    return file_of(std::move(f));
}

Bytes header_and(const Bytes &document) {
    Bytes out(CONTAINER_MAGIC.begin(), CONTAINER_MAGIC.end());
    out.push_back(1);
    out.push_back(0);
    out.insert(out.end(), document.begin(), document.end());
    return out;
}

Bytes empty_arrays(std::uint32_t n) {
    Bytes out{0x9a, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), n, 0x80);
    return out;
}

// {"ir": "1.4", "flow": <junk>}
Bytes junk_flow(std::uint32_t n) {
    Bytes doc{0xa2, 0x62, 'i', 'r', 0x63, '1', '.', '4', 0x64, 'f', 'l', 'o', 'w'};
    const Bytes junk = empty_arrays(n);
    doc.insert(doc.end(), junk.begin(), junk.end());
    return header_and(doc);
}

// A valid flow whose one node's kind is junk.
Bytes junk_kind(std::uint32_t n) {
    Bytes doc{0xa2, 0x62, 'i', 'r', 0x63, '1', '.', '4', 0x64, 'f', 'l', 'o', 'w'};
    const Bytes flow_head{0xa5, 0x64, 'n', 'a',  'm',  'e',  0x61, 'f', 0x64, 'r',  'o', 'o', 't',
                          0x00, 0x66, 'b', 'u',  'd',  'g',  'e',  't', 0xa0, 0x68, 'p', 'r', 'o',
                          'f',  'i',  'l', 'e',  's',  0x80, 0x65, 'n', 'o',  'd',  'e', 's', 0x81,
                          0xa3, 0x66, 'g', 'r',  'a',  'n',  't',  's', 0x80, 0x66, 'b', 'u', 'd',
                          'g',  'e',  't', 0xa0, 0x64, 'k',  'i',  'n', 'd'};
    doc.insert(doc.end(), flow_head.begin(), flow_head.end());
    const Bytes junk = empty_arrays(n);
    doc.insert(doc.end(), junk.begin(), junk.end());
    return header_and(doc);
}

// A seq of `n` children, all node 0: the largest list a valid file holds per byte.
Bytes long_seq(std::size_t n) {
    Flow f;
    f.nodes.push_back(step("read"));
    Node seq;
    seq.kind = kind::Seq{std::vector<NodeId>(n, 0)};
    f.nodes.push_back(std::move(seq));
    return file_of(std::move(f));
}

void measure(const char *name, const Bytes &bytes, const Registry &r) {
    const std::size_t baseline = testing::heap::held.load();
    testing::heap::reset_peak();
    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    std::size_t report = 0;
    if (auto flow = decode_container(bytes); !flow) {
        outcome = "load error";
    } else if (auto plan = compile(*flow, r); !plan) {
        outcome = fmt::format("compile error ({} B of text)", plan.error().message().size());
    } else {
        report = render_report(*plan, *flow, r, false).size() +
                 render_report(*plan, *flow, r, true).size();
        outcome = fmt::format("planned ({} B of reports)", report);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = testing::heap::peak_since(baseline);
    std::printf("| %s | %zu | %.3f | %.2f | %.1f | %.0f | %s |\n", name, bytes.size(), seconds,
                peak / 1048576.0, 1e9 * seconds / static_cast<double>(bytes.size()),
                static_cast<double>(peak) / static_cast<double>(bytes.size()), outcome.c_str());
}

} // namespace

int main() {
    const Registry r = registry();
    std::printf("| case | file bytes | seconds | peak MiB | ns per byte | peak bytes per byte | "
                "outcome |\n|---|---|---|---|---|---|---|\n");
    measure("par of one writing step x 2000", wide_par(2000, "write"), r);
    measure("par of one reading step x 2000", wide_par(2000, "read"), r);
    measure("par of one reading step x 100000", wide_par(100000, "read"), r);
    measure("par of 3000 distinct writing steps", distinct_writers(3000), r);
    const AtomSet wild = cap_of(3000, [](std::size_t i) { return fmt::format("/d{}/*/f", i); });
    measure("cap of 3000 wildcard atoms in the same cap", nested_caps(wild, wild), r);
    const AtomSet wild6 = cap_of(6000, [](std::size_t i) { return fmt::format("/*/k{}/*", i); });
    measure("cap of 6000 wildcard atoms in the same cap", nested_caps(wild6, wild6), r);
    measure("cap of 1000 x/* in a cap of 1000 */y (refused)",
            nested_caps(cap_of(1000, [](std::size_t i) { return fmt::format("/*/c{}", i); }),
                        cap_of(1000, [](std::size_t i) { return fmt::format("/r{}/*", i); })),
            r);
    measure("seq chain 10000 deep", chain(10000, {}), r);
    measure("seq chain 10000 deep under a cap of 100 atoms",
            chain(10000, cap_of(100, [](std::size_t i) { return fmt::format("/src/{}/**", i); })),
            r);
    measure("seq chain 10000 deep under a permitting cap of 1000 atoms",
            chain(10000, cap_of(1000,
                                [](std::size_t i) {
                                    return i == 0 ? std::string("/src/**")
                                                  : fmt::format("/src/{}/**", i);
                                })),
            r);
    measure("seq chain 10000 deep over a step of a 100-atom tool", chain(10000, {}, "many"), r);
    measure("flow: an array of 2^20 empty arrays", junk_flow(1u << 20), r);
    measure("flow: an array of 2^24 empty arrays", junk_flow(1u << 24), r);
    measure("a node's kind: an array of 2^20 empty arrays", junk_kind(1u << 20), r);
    measure("a seq of 2^20 children", long_seq(1u << 20), r);
    return 0;
}
