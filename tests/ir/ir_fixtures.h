// tests/ir/ir_fixtures.h: shared helpers of the IR tests: CBOR trees from JSON text, node
// constructors and two sample flows (the reference flow and one with every optional field).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/cbor.h"
#include "ir/builder.h"
#include "ir/cbor_form.h"
#include "ir/flow.h"
#include "ir/node.h"
#include "tests/support/grants.h"

namespace qm::test {

// A CBOR tree from JSON text; objects keep their key order. Tags, byte strings, non-text keys
// and repeated keys are built by hand where a test needs them.
inline cbor::Value from_json(const nlohmann::ordered_json &j) {
    using cbor::Value;
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
        return Value::null();
    case nlohmann::ordered_json::value_t::boolean:
        return Value::boolean(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
        return Value::integer(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return Value::integer(j.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
        return Value::floating(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
        return Value::text(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        cbor::Array out;
        for (const auto &e : j)
            out.push_back(from_json(e));
        return Value::array(std::move(out));
    }
    case nlohmann::ordered_json::value_t::object: {
        cbor::Map out;
        for (const auto &[k, v] : j.items())
            out.emplace_back(Value::text(k), from_json(v));
        return Value::map(std::move(out));
    }
    default:
        return Value::null();
    }
}

inline cbor::Value J(std::string_view text) {
    return from_json(nlohmann::ordered_json::parse(text));
}

// A compact JSON-like text of a tree (tags as N(value), byte strings as h'..'), for comparing
// trees in test expectations.
inline std::string diag(const cbor::Value &v) {
    using cbor::Kind;
    switch (v.kind()) {
    case Kind::Integer: {
        cbor::Int n = v.as_int();
        if (n >= 0 && n <= static_cast<cbor::Int>(UINT64_MAX))
            return std::to_string(static_cast<std::uint64_t>(n));
        if (n < 0 && n >= static_cast<cbor::Int>(INT64_MIN))
            return std::to_string(static_cast<std::int64_t>(n));
        return "bigint";
    }
    case Kind::Bytes: {
        std::string out = "h'";
        static const char *hex = "0123456789abcdef";
        for (auto b : v.as_bytes()) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out + "'";
    }
    case Kind::Float:
        return nlohmann::json(v.as_float()).dump();
    case Kind::Text:
        return nlohmann::json(v.as_text()).dump();
    case Kind::Bool:
        return v.as_bool() ? "true" : "false";
    case Kind::Null:
        return "null";
    case Kind::Tag:
        return std::to_string(v.as_tag().number) + "(" + diag(v.as_tag().value()) + ")";
    case Kind::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < v.as_array().size(); ++i)
            out += (i ? "," : "") + diag(v.as_array()[i]);
        return out + "]";
    }
    case Kind::Map: {
        std::string out = "{";
        bool first = true;
        for (const auto &[k, e] : v.as_map()) {
            out += (first ? "" : ",") + diag(k) + ":" + diag(e);
            first = false;
        }
        return out + "}";
    }
    }
    return "?";
}

inline Reference ref(std::string name) {
    return Reference{std::move(name), std::nullopt};
}
inline Reference ref(std::string name, std::string version) {
    return Reference{std::move(name), std::move(version)};
}

inline Node node(NodeKind kind) {
    Node n;
    n.kind = std::move(kind);
    return n;
}

inline Step reference_step(std::string tool) {
    Step s;
    s.reasoner = ref("mock");
    s.tools = {ref(std::move(tool))};
    s.check = ref("mock");
    s.ctx.budget = 1000;
    s.ctx.sources = {CtxSource::prompt()};
    s.fallbacks = {ref("backup")};
    return s;
}

using testing::atom;

// The fixed flow that uses every combinator (sixteen nodes, root 15).
inline Flow reference_flow() {
    Budget budget;
    budget.tokens = 100000;
    budget.calls = 50;
    FlowBuilder b("reference", budget);
    b.with_profile(Profile::A).with_profile(Profile::B);
    auto add = [&](Node n) { return b.add(std::move(n)).value(); };
    add(node(reference_step("read_src")));                               // 0
    add(node(reference_step("write_out")));                              // 1
    add(node(reference_step("audit")));                                  // 2
    add(node(kind::Par{{0, 1}, JoinPolicy::All}));                       // 3
    add(node(kind::Seq{{3, 2}}));                                        // 4
    add(node(kind::Repair{4, ref("mock"), 3}));                          // 5
    add(node(kind::Quorum{{0, 1, 2}, 3, 2}));                            // 6
    add(node(kind::Race{{0, 1}, ref("mock")}));                          // 7
    add(node(kind::MapDyn{0, 1, 8, JoinPolicy::First}));                 // 8
    add(node(kind::Loop{2, ref("converged"), 5}));                       // 9
    add(node(kind::Agent{reference_step("read_src"), 10, ref("done")})); // 10
    add(node(kind::Sub{ref("inner"), {atom("fs:read:/src/**")}}));       // 11
    add(node(kind::Gate{ref("approval"), 11, 2, Duration{600, 0}}));     // 12
    add(node(kind::Route{
        ref("classifier"),
        {RouteArm{When::label("fix"), 5}, RouteArm{When::any_of({"check", "verify"}), 6}},
        7})); // 13
    Node n14 = node(kind::Seq{{8, 9, 10, 12, 13}});
    n14.budget.tokens = 50000;
    n14.declared_grants = AtomSet{atom("fs:read:**")};
    add(std::move(n14));                                         // 14
    add(node(kind::Recover{14, ErrorClass::BoundExhausted, 2})); // 15
    return std::move(b).finish(15).value();
}

// A flow whose nodes fill every optional field: versions, spans, grants, caps, every budget
// dimension, other context sources, a route without default.
inline Flow rich_flow() {
    Flow flow = reference_flow();
    flow.name = "rich \"flow\"";
    flow.profiles = {Profile::A, Profile::B, Profile::C};
    flow.budget.usd = Decimal::from_str("12.50").value();
    flow.budget.wall = Duration{90, 500'000'000};
    Node &first = flow.nodes[0];
    first.span = Span{"flows.py", 12, 5};
    first.grants = {atom("fs:read:/src/**"), atom("net:get:api"), atom("time:now")};
    first.declared_grants = AtomSet{};
    first.budget.calls = 0;
    auto &step = std::get<Step>(first.kind);
    step.reasoner.version = "^1.2";
    step.ctx.sources.insert(CtxSource::other_source("web"));
    step.ctx.sources.insert(CtxSource::evidence());
    step.tools.push_back(ref("read_src", ">=2"));
    flow.nodes[13].kind =
        kind::Route{ref("router", "1.0.0"), {RouteArm{When::any_of({}), 5}}, std::nullopt};
    flow.nodes[15].kind = kind::Recover{14, ErrorClass::ToolFailure, 2};
    return flow;
}

} // namespace qm::test
