// bench/ir_bench.cpp: saving, loading, validating and digesting flows of 1k, 10k and 100k nodes,
// in nodes per second.
#include <benchmark/benchmark.h>

#include <map>

#include "core/cbor_write.h"
#include "ir/builder.h"
#include "ir/digest.h"
#include "ir/document.h"
#include "ir/validate.h"
#include "tests/support/tree_reader.h"

using namespace qm;

namespace {

Reference ref(std::string name) {
    return Reference{std::move(name), std::nullopt};
}

Step step(std::uint32_t i) {
    Step s;
    s.reasoner = ref("planner");
    s.tools = {ref("tool" + std::to_string(i % 17)), ref("search")};
    s.check = Reference{"review", "^1.2"};
    s.ctx = Ctx{4000, {CtxSource::prompt(), CtxSource::condensate()}};
    if (i % 3 == 0)
        s.fallbacks = {ref("backup")};
    return s;
}

// A valid flow of `count` nodes: a mix of every kind, each combinator naming nearby earlier
// nodes, steps carrying grants, every eighth node a span and a budget; the root is the last node.
Flow make_flow(std::uint32_t count) {
    Budget budget;
    budget.tokens = 1'000'000;
    budget.usd = Decimal::from_str("25.00").value();
    FlowBuilder b("bench", budget);
    b.with_profile(Profile::A);
    auto gate_timeout = Duration{600, 0};
    for (std::uint32_t i = 0; i < count; ++i) {
        Node n;
        const std::uint32_t a = i >= 1 ? i - 1 : 0, c = i >= 2 ? i - 2 : 0, d = i >= 3 ? i - 3 : 0;
        if (i < 3 || i % 2 == 0) {
            n.kind = step(i);
            n.grants = {GrantAtom("fs", "read", "/src/" + std::to_string(i % 50) + "/**"),
                        GrantAtom("net", "get", "api")};
        } else {
            switch ((i / 2) % 11) {
            case 0:
                n.kind = kind::Seq{{d, c, a}};
                break;
            case 1:
                n.kind = kind::Par{{c, a}, JoinPolicy::All};
                break;
            case 2:
                n.kind = kind::Route{
                    ref("router"),
                    {RouteArm{When::label("fix"), a}, RouteArm{When::any_of({"x", "y"}), c}},
                    d};
                break;
            case 3:
                n.kind = kind::Repair{a, ref("verify"), 3};
                break;
            case 4:
                n.kind = kind::Gate{ref("approval"), a, c, gate_timeout};
                break;
            case 5:
                n.kind = kind::Sub{ref("inner"), {GrantAtom("fs", "read", "/src/**")}};
                break;
            case 6:
                n.kind = kind::Agent{step(i), 10, ref("done")};
                n.budget.calls = 20;
                break;
            case 7:
                n.kind = kind::MapDyn{c, a, 8, JoinPolicy::First};
                break;
            case 8:
                n.kind = kind::Quorum{{d, c, a}, 3, 2};
                break;
            case 9:
                n.kind = kind::Race{{c, a}, ref("accept")};
                break;
            default:
                n.kind = i % 4 == 1 ? NodeKind(kind::Loop{a, ref("cond"), 5})
                                    : NodeKind(kind::Recover{a, ErrorClass::ToolFailure, c});
                break;
            }
        }
        if (i % 8 == 0) {
            n.span = Span{"flows/bench.py", i + 1, 5};
            n.budget.tokens = 5000;
            n.declared_grants = AtomSet{GrantAtom("fs", "read", "**")};
        }
        if (!b.add(std::move(n)))
            std::abort();
    }
    return std::move(b).finish(count - 1).value();
}

const Flow &flow_of(std::int64_t count) {
    static std::map<std::int64_t, Flow> cache;
    auto [it, fresh] = cache.try_emplace(count);
    if (fresh) {
        it->second = make_flow(static_cast<std::uint32_t>(count));
        if (!validate_flow(it->second).empty())
            std::abort();
    }
    return it->second;
}

void finish(benchmark::State &state, std::size_t bytes = 0) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    if (bytes)
        state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_Save(benchmark::State &state) {
    const Flow &flow = flow_of(state.range(0));
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = encode_container(flow);
        size = bytes->size();
        benchmark::DoNotOptimize(bytes);
    }
    finish(state, size);
}

// The value-tree road that saving and digesting took before they wrote directly: each node's
// tree built, canonicalised and encoded in turn, into one buffer.
cbor::Bytes canonical_via_trees(const Flow &flow) {
    auto put = [](cbor::Bytes &out, cbor::Value tree) {
        cbor::encode_into(cbor::canonicalize(std::move(tree)).value(), out);
    };
    cbor::Bytes out{0xA5}; // a map of five entries, keys in canonical order

    put(out, cbor::Value::text("name"));
    put(out, cbor::Value::text(flow.name));
    put(out, cbor::Value::text("root"));
    put(out, cbor::Value::integer(flow.root));
    put(out, cbor::Value::text("nodes"));
    cbor::Bytes head;
    cbor::encode_into(cbor::Value::integer(flow.nodes.size()), head);
    head[0] |= 0x80; // the same head as an array of that length
    out.insert(out.end(), head.begin(), head.end());
    for (const Node &node : flow.nodes)
        put(out, cbor_form(node));
    put(out, cbor::Value::text("budget"));
    put(out, cbor_form(flow.budget));
    put(out, cbor::Value::text("profiles"));
    put(out, cbor_form(flow.profiles));
    return out;
}

void BM_SaveViaTrees(benchmark::State &state) {
    const Flow &flow = flow_of(state.range(0));
    if (canonical_via_trees(flow) != canonical_bytes(flow))
        state.SkipWithError("the value-tree road wrote other bytes");
    for (auto _ : state) {
        auto bytes = canonical_via_trees(flow);
        benchmark::DoNotOptimize(bytes);
    }
    finish(state);
}

void BM_DigestViaTrees(benchmark::State &state) {
    const Flow &flow = flow_of(state.range(0));
    for (auto _ : state) {
        auto digest = Digest::of(canonical_via_trees(flow));
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

void BM_Load(benchmark::State &state) {
    const cbor::Bytes bytes = encode_container(flow_of(state.range(0))).value();
    for (auto _ : state) {
        auto flow = decode_container(bytes);
        benchmark::DoNotOptimize(flow);
    }
    finish(state, bytes.size());
}

// The reference road: the whole document read into one tree, then the flow read out of it.
void BM_LoadViaTree(benchmark::State &state) {
    const cbor::Bytes bytes = encode_container(flow_of(state.range(0))).value();
    for (auto _ : state) {
        auto flow = oracle::decode_container_via_tree(bytes);
        benchmark::DoNotOptimize(flow);
    }
    finish(state, bytes.size());
}

// The CBOR reader alone on the same bytes, building the whole tree.
void BM_LoadTreeOnly(benchmark::State &state) {
    const cbor::Bytes bytes = encode_container(flow_of(state.range(0))).value();
    for (auto _ : state) {
        auto tree = cbor::decode(std::span(bytes).subspan(CONTAINER_HEADER_SIZE));
        benchmark::DoNotOptimize(tree);
    }
    finish(state, bytes.size());
}

void BM_Validate(benchmark::State &state) {
    const Flow &flow = flow_of(state.range(0));
    for (auto _ : state) {
        auto errors = validate_flow(flow);
        benchmark::DoNotOptimize(errors);
    }
    finish(state);
}

void BM_Digest(benchmark::State &state) {
    const Flow &flow = flow_of(state.range(0));
    for (auto _ : state) {
        auto digest = flow_digest(flow);
        benchmark::DoNotOptimize(digest);
    }
    finish(state);
}

} // namespace

BENCHMARK(BM_Save)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveViaTrees)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestViaTrees)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadViaTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTreeOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Digest)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
