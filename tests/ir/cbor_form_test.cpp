// tests/ir/cbor_form_test.cpp: the CBOR value of every IR record, its canonical key order, and
// the reading messages of each record.
#include <gtest/gtest.h>

#include <functional>

#include "core/cbor_write.h"
#include "ir/read.h"
#include "ir_fixtures.h"

namespace qm {
namespace {

using cbor::Value;
using test::J;
using test::node;
using test::ref;

Value canonical(Value v) {
    return cbor::canonicalize(std::move(v)).value();
}

// The text keys of a map, in stored order.
std::vector<std::string> keys(const Value &map) {
    std::vector<std::string> out;
    for (const auto &[k, v] : map.as_map())
        out.push_back(k.as_text());
    return out;
}

const Value &at(const Value &map, std::string_view key) {
    for (const auto &[k, v] : map.as_map())
        if (k.is(cbor::Kind::Text) && k.as_text() == key)
            return v;
    throw std::out_of_range(std::string(key));
}

using Strings = std::vector<std::string>;

TEST(Encoding, MapsTakeTheCanonicalKeyOrder) {
    Flow flow = test::rich_flow();
    Value tree = canonical(cbor_form(flow));
    EXPECT_EQ(keys(tree), (Strings{"name", "root", "nodes", "budget", "profiles"}));
    const Value &n0 = at(tree, "nodes").as_array()[0];
    EXPECT_EQ(keys(n0), (Strings{"kind", "span", "budget", "grants", "declared_grants"}));
    EXPECT_EQ(keys(at(n0, "budget")), (Strings{"usd", "wall", "calls", "tokens"}));
    EXPECT_EQ(keys(at(n0, "span")), (Strings{"file", "line", "column"}));
    EXPECT_EQ(keys(at(n0, "grants").as_array()[0]), (Strings{"action", "domain", "resource"}));
    const Value &step = at(at(n0, "kind"), "step");
    EXPECT_EQ(keys(step), (Strings{"ctx", "check", "tools", "reasoner", "fallbacks"}));
    EXPECT_EQ(keys(at(step, "ctx")), (Strings{"budget", "sources"}));
    EXPECT_EQ(keys(at(step, "reasoner")), (Strings{"name", "version"}));

    const Strings payload_keys[] = {
        {},
        {"children"},
        {"join", "branches"},
        {"arms", "router", "default"},
        {"k", "body", "verifier"},
        {"body", "policy", "on_deny", "timeout"},
        {"flow", "attenuate"},
        {"step", "stop", "max_steps"},
        {"join", "worker", "producer", "max_fanout"},
        {"k", "n", "branches"},
        {"accept", "branches"},
        {"body", "cond", "max_k"},
        {"on", "body", "fallback"},
    };
    std::set<std::string> seen;
    for (const Value &n : at(tree, "nodes").as_array()) {
        const Value &kind = at(n, "kind");
        ASSERT_EQ(kind.as_map().size(), 1u);
        std::string tag = kind.as_map()[0].first.as_text();
        seen.insert(tag);
        auto index = std::ranges::find(NODE_KIND_NAMES, tag) - std::begin(NODE_KIND_NAMES);
        if (tag != "step")
            EXPECT_EQ(keys(kind.as_map()[0].second), payload_keys[index]) << tag;
    }
    EXPECT_EQ(seen.size(), 13u);
}

TEST(Encoding, AbsentValuesAreNullAndEmptySetsAreEmptyArrays) {
    Flow flow = test::reference_flow();
    flow.profiles.clear();
    Value tree = cbor_form(flow);
    EXPECT_EQ(at(tree, "profiles"), Value::array());
    const Value &n1 = at(tree, "nodes").as_array()[1];
    EXPECT_EQ(at(n1, "declared_grants"), Value::null());
    EXPECT_EQ(at(n1, "span"), Value::null());
    EXPECT_EQ(at(n1, "grants"), Value::array());
    EXPECT_EQ(at(n1, "budget"), J(R"({"tokens": null, "usd": null, "wall": null, "calls": null})"));
    EXPECT_EQ(at(tree, "budget"),
              J(R"({"tokens": 100000, "usd": null, "wall": null, "calls": 50})"));
    const Value &route = at(at(at(tree, "nodes").as_array()[13], "kind"), "route");
    EXPECT_EQ(at(route, "default"), Value::integer(7));
    EXPECT_EQ(
        at(route, "arms"),
        J(R"([{"when": {"label": "fix"}, "then": 5}, {"when": {"any_of": ["check", "verify"]}, "then": 6}])"));
    const Value &gate = at(at(at(tree, "nodes").as_array()[12], "kind"), "gate");
    EXPECT_EQ(at(gate, "timeout"), J(R"({"secs": 600, "nanos": 0})"));
    EXPECT_EQ(at(at(at(tree, "nodes").as_array()[15], "kind"), "recover"),
              J(R"({"body": 14, "on": "bound_exhausted", "fallback": 2})"));

    kind::Route no_default{ref("r"), {}, std::nullopt};
    EXPECT_EQ(
        cbor_form(NodeKind(no_default)),
        J(R"({"route": {"router": {"name": "r", "version": null}, "arms": [], "default": null}})"));
}

TEST(Encoding, StepLeavesOutAnEmptyFallbacksList) {
    Step step;
    step.reasoner = ref("planner");
    step.check = ref("review", "^1.2");
    step.ctx = Ctx{2000, {CtxSource::other_source("web"), CtxSource::prompt()}};
    EXPECT_EQ(cbor_form(step), J(R"({"reasoner": {"name": "planner", "version": null}, "tools": [],
                    "check": {"name": "review", "version": "^1.2"},
                    "ctx": {"budget": 2000, "sources": ["prompt", {"other": "web"}]}})"));
    step.fallbacks.push_back(ref("b"));
    EXPECT_EQ(cbor_form(step).as_map().size(), 5u);
    EXPECT_EQ(at(cbor_form(step), "fallbacks"), J(R"([{"name": "b", "version": null}])"));
}

TEST(Encoding, UsdKeepsItsScale) {
    auto usd = [](const char *text) {
        Budget b;
        b.usd = Decimal::from_str(text).value();
        return at(cbor_form(b), "usd");
    };
    EXPECT_EQ(usd("1.50"), Value::text("1.50"));
    EXPECT_EQ(usd("1.5"), Value::text("1.5"));
    EXPECT_EQ(usd("0.05"), Value::text("0.05"));
    EXPECT_EQ(usd("0.000"), Value::text("0.000"));
    EXPECT_EQ(usd("12"), Value::text("12"));
    EXPECT_EQ(usd("-2.5"), Value::text("-2.5"));
}

// ---- reading ----

using Reader = std::function<std::string(const Value &)>;

template <class R> Reader reader_of(expected<R, ReadError> (*read)(const Value &)) {
    return [read](const Value &v) -> std::string {
        auto r = read(v);
        if (!r)
            return r.error().message();
        return "ok";
    };
}

// Reads, then writes back canonically: what the reader kept, in the writer's form.
template <class R> Reader rewrite(expected<R, ReadError> (*read)(const Value &)) {
    return [read](const Value &v) -> std::string {
        auto r = read(v);
        if (!r)
            return r.error().message();
        return test::diag(canonical(cbor_form(*r)));
    };
}

struct ReadCase {
    const char *name;
    Reader reader;
    Value input;
    std::string expected;
};

class RecordRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordRead, GivesTheRecordOrItsMessage) {
    const auto &c = GetParam();
    EXPECT_EQ(c.reader(c.input), c.expected);
}

const std::string UNB = R"({"usd":null,"wall":null,"calls":null,"tokens":null})";
const std::string KINDS =
    "one of `step`, `seq`, `par`, `route`, `repair`, `gate`, `sub`, `agent`, `map_dyn`, "
    "`quorum`, `race`, `loop`, `recover`";
const std::string DEC = "expected a Decimal type representing a fixed-point number";

Value flow_with(std::string_view extra) {
    return J(std::string(R"({"name": "f", "root": 0, "nodes": [], "budget": {})") +
             std::string(extra) + "}");
}
Value node_with(std::string_view fields) {
    return J(std::string("{") + std::string(fields) + "}");
}
const char *SEQ = R"("kind": {"seq": {"children": [0]}})";
Value kind_of(std::string_view json) {
    return J(json);
}
Value budget_of(Value usd) {
    cbor::Map m;
    m.emplace_back(Value::text("usd"), std::move(usd));
    return Value::map(std::move(m));
}
Value dup(std::string_view key, Value first, Value second, std::string_view wrapper = "") {
    cbor::Map m;
    m.emplace_back(Value::text(key), std::move(first));
    m.emplace_back(Value::text(key), std::move(second));
    Value map = Value::map(std::move(m));
    if (wrapper.empty())
        return map;
    cbor::Map outer;
    outer.emplace_back(Value::text(wrapper), std::move(map));
    return Value::map(std::move(outer));
}
Value route_payload_with_default(Value d) {
    Value v = J(R"({"route": {"router": {"name": "r"}, "arms": []}})");
    v.as_map()[0].second.as_map().emplace_back(Value::text("default"), std::move(d));
    return v;
}
Value tagged_kind() {
    cbor::Map payload;
    payload.emplace_back(Value::tag(24, Value::text("children")), Value::tag(1, J("[1]")));
    cbor::Map kind;
    kind.emplace_back(Value::tag(7, Value::text("seq")),
                      Value::tag(8, Value::map(std::move(payload))));
    return Value::tag(9, Value::map(std::move(kind)));
}

const Reader FLOW = rewrite(&Flow::from_cbor);
const Reader NODE = rewrite(&Node::from_cbor);
const Reader KIND = rewrite(&NodeKind::from_cbor);
const Reader STEP = rewrite(&Step::from_cbor);
const Reader REF = rewrite(&Reference::from_cbor);
const Reader CTX = rewrite(&Ctx::from_cbor);
const Reader ARM = rewrite(&RouteArm::from_cbor);
const Reader WHEN = rewrite(&When::from_cbor);
const Reader BUDGET = rewrite(&budget_from_cbor);
const Reader SPAN = rewrite(&Span::from_cbor);

const std::string STEP_OK =
    R"({"ctx":{"budget":1,"sources":[]},"check":{"name":"c","version":null},"tools":[],"reasoner":{"name":"r","version":null}})";
const char *STEP_IN =
    R"("reasoner": {"name": "r"}, "tools": [], "check": {"name": "c"}, "ctx": {"budget": 1, "sources": []})";
Value step_with(std::string_view extra) {
    return J(std::string("{") + STEP_IN + std::string(extra) + "}");
}

INSTANTIATE_TEST_SUITE_P(
    Flows, RecordRead,
    ::testing::Values(
        ReadCase{"no_profiles_key", FLOW, flow_with(""),
                 R"({"name":"f","root":0,"nodes":[],"budget":)" + UNB + R"(,"profiles":[]})"},
        ReadCase{"profiles_null", FLOW, flow_with(R"(, "profiles": null)"),
                 "invalid type: null, expected array"},
        ReadCase{"profiles_set", FLOW, flow_with(R"(, "profiles": ["c", "a", "c"])"),
                 R"({"name":"f","root":0,"nodes":[],"budget":)" + UNB +
                     R"(,"profiles":["a","c"]})"},
        ReadCase{"profile_upper", FLOW, flow_with(R"(, "profiles": ["A"])"),
                 "unknown variant `A`, expected one of `a`, `b`, `c`"},
        ReadCase{"profile_unit_map", FLOW, flow_with(R"(, "profiles": [{"b": null}])"),
                 R"({"name":"f","root":0,"nodes":[],"budget":)" + UNB + R"(,"profiles":["b"]})"},
        ReadCase{"profile_map_value", FLOW, flow_with(R"(, "profiles": [{"b": 1}])"),
                 "invalid type: integer `1`, expected unit"},
        ReadCase{"profile_two_entries", FLOW,
                 flow_with(R"(, "profiles": [{"a": null, "b": null}])"),
                 "invalid type: map, expected map"},
        ReadCase{"profile_integer_key", FLOW,
                 [] {
                     cbor::Map profile;
                     profile.emplace_back(Value::integer(1), Value::null());
                     cbor::Array profiles;
                     profiles.push_back(Value::map(std::move(profile)));
                     Value v = flow_with("");
                     v.as_map().emplace_back(Value::text("profiles"),
                                             Value::array(std::move(profiles)));
                     return v;
                 }(),
                 "invalid type: integer `1`, expected str"},
        ReadCase{"profile_integer", FLOW, flow_with(R"(, "profiles": [5])"),
                 "invalid type: integer `5`, expected map"},
        ReadCase{"flow_empty_map", FLOW, J("{}"), "missing field `name`"},
        ReadCase{"flow_not_map", FLOW, J(R"("abc")"), "invalid type: string \"abc\", expected map"},
        ReadCase{"root_too_wide", FLOW,
                 J(R"({"name": "f", "root": 4294967296, "nodes": [], "budget": {}})"),
                 "invalid type: integer `4294967296`, expected u32"},
        ReadCase{
            "no_structure_checks", FLOW,
            J(R"({"name": "f", "root": 7, "nodes": [{"kind": {"seq": {"children": [0]}}, "grants": [], "budget": {}}], "budget": {}, "extra": [1, 2]})"),
            R"({"name":"f","root":7,"nodes":[{"kind":{"seq":{"children":[0]}},"span":null,"budget":)" +
                UNB + R"(,"grants":[],"declared_grants":null}],"budget":)" + UNB +
                R"(,"profiles":[]})"},
        ReadCase{"node_empty", NODE, J("{}"), "missing field `kind`"},
        ReadCase{"node_without_budget", NODE, node_with(std::string(SEQ) + R"(, "grants": [])"),
                 "missing field `budget`"},
        ReadCase{
            "node_grants_set", NODE, node_with(std::string(SEQ) + R"(, "budget": {}, "grants": [
                    {"domain": "net", "action": "get", "resource": "api"},
                    {"domain": "fs", "action": "read", "resource": ""},
                    {"domain": "net", "action": "get", "resource": "api"}], "declared_grants": [], "span": null)"),
            R"({"kind":{"seq":{"children":[0]}},"span":null,"budget":)" + UNB +
                R"(,"grants":[{"action":"read","domain":"fs","resource":""},{"action":"get","domain":"net","resource":"api"}],"declared_grants":[]})"},
        ReadCase{"atom_without_resource", NODE,
                 node_with(std::string(SEQ) +
                           R"(, "budget": {}, "grants": [{"domain": "fs", "action": "read"}])"),
                 "missing field `resource`"},
        ReadCase{
            "atom_texts_as_they_stand", NODE,
            node_with(
                std::string(SEQ) +
                R"(, "budget": {}, "grants": [{"domain": " ", "action": "a:b", "resource": ""}])"),
            R"({"kind":{"seq":{"children":[0]}},"span":null,"budget":)" + UNB +
                R"(,"grants":[{"action":"a:b","domain":" ","resource":""}],"declared_grants":null})"},
        ReadCase{
            "span_read", NODE,
            node_with(
                std::string(SEQ) +
                R"(, "budget": {}, "grants": [], "span": {"file": "f.py", "line": 3, "column": 4})"),
            R"({"kind":{"seq":{"children":[0]}},"span":{"file":"f.py","line":3,"column":4},"budget":)" +
                UNB + R"(,"grants":[],"declared_grants":null})"},
        ReadCase{"span_missing_column", SPAN, J(R"({"file": "f", "line": 1})"),
                 "missing field `column`"},
        ReadCase{"span_tagged_null_is_read", NODE,
                 [] {
                     Value v = node_with(std::string(SEQ) + R"(, "budget": {}, "grants": [])");
                     v.as_map().emplace_back(Value::text("span"), Value::tag(5, Value::null()));
                     return v;
                 }(),
                 "invalid type: null, expected map"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Budgets, RecordRead,
    ::testing::Values(
        ReadCase{"empty", BUDGET, J("{}"), UNB},
        ReadCase{"all_null", BUDGET,
                 J(R"({"tokens": null, "usd": null, "wall": null, "calls": null})"), UNB},
        ReadCase{"usd_scale_kept", BUDGET, J(R"({"usd": "1.50"})"),
                 R"({"usd":"1.50","wall":null,"calls":null,"tokens":null})"},
        ReadCase{"usd_integer", BUDGET, J(R"({"usd": 3})"),
                 R"({"usd":"3","wall":null,"calls":null,"tokens":null})"},
        ReadCase{"usd_negative_integer", BUDGET, J(R"({"usd": -5})"),
                 R"({"usd":"-5","wall":null,"calls":null,"tokens":null})"},
        ReadCase{"usd_scientific", BUDGET, J(R"({"usd": "1.5e-3"})"),
                 R"({"usd":"0.0015","wall":null,"calls":null,"tokens":null})"},
        ReadCase{"usd_float", BUDGET, J(R"({"usd": 2.25})"),
                 R"({"usd":"2.25","wall":null,"calls":null,"tokens":null})"},
        ReadCase{"usd_float_whole", BUDGET, J(R"({"usd": 1.0})"),
                 R"({"usd":"1","wall":null,"calls":null,"tokens":null})"},
        ReadCase{"usd_not_a_number", BUDGET, J(R"({"usd": "abc"})"),
                 "invalid value: string \"abc\", " + DEC},
        ReadCase{"usd_float_too_large", BUDGET, J(R"({"usd": 1e300})"),
                 "invalid value: floating point `1" + std::string(300, '0') + ".0`, " + DEC},
        ReadCase{"usd_bool", BUDGET, J(R"({"usd": true})"), "invalid type: boolean `true`, " + DEC},
        ReadCase{"usd_below_i64", BUDGET,
                 budget_of(Value::integer(static_cast<cbor::Int>(INT64_MIN) - 1)),
                 "invalid type: integer `-9223372036854775809` as i128, " + DEC},
        ReadCase{"usd_tagged_null", BUDGET, budget_of(Value::tag(1, Value::null())),
                 "invalid type: null, " + DEC},
        ReadCase{"tokens_2_64", BUDGET,
                 [] {
                     cbor::Map m;
                     m.emplace_back(Value::text("tokens"),
                                    Value::integer(static_cast<cbor::Int>(1) << 64));
                     return Value::map(std::move(m));
                 }(),
                 "invalid type: large integer, expected u64"},
        ReadCase{"calls_width", BUDGET, J(R"({"calls": 4294967296})"),
                 "invalid type: integer `4294967296`, expected u32"},
        ReadCase{"wall", BUDGET, J(R"({"wall": {"secs": 1, "nanos": 1500000000}})"),
                 R"({"usd":null,"wall":{"secs":2,"nanos":500000000},"calls":null,"tokens":null})"},
        ReadCase{"wall_extra_key", BUDGET, J(R"({"wall": {"secs": 1, "nanos": 0, "ms": 1}})"),
                 "unknown field `ms`, expected `secs` or `nanos`"},
        ReadCase{"budget_duplicate", BUDGET, dup("calls", Value::null(), Value::integer(1)),
                 "duplicate field `calls`"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecordRead,
    ::testing::Values(
        ReadCase{"bare_tag", KIND, J(R"("seq")"), "invalid type: null, expected map"},
        ReadCase{"bare_step", KIND, J(R"("step")"), "invalid type: null, expected map"},
        ReadCase{"bare_unknown", KIND, J(R"("Seq")"), "unknown variant `Seq`, expected " + KINDS},
        ReadCase{"empty_map", KIND, J("{}"), "invalid type: map, expected map"},
        ReadCase{"two_entries", KIND, J(R"({"seq": {"children": []}, "par": {}})"),
                 "invalid type: map, expected map"},
        ReadCase{"array", KIND, J("[]"), "invalid type: sequence, expected map"},
        ReadCase{"unknown_tag", KIND, J(R"({"Seq": {"children": [1]}})"),
                 "unknown variant `Seq`, expected " + KINDS},
        ReadCase{"tags_looked_through", KIND, tagged_kind(), R"({"seq":{"children":[1]}})"},
        ReadCase{"integer_key", KIND,
                 [] {
                     cbor::Map m;
                     m.emplace_back(Value::integer(1), J("{}"));
                     return Value::map(std::move(m));
                 }(),
                 "invalid type: integer `1`, expected str"},
        ReadCase{"payload_not_map", KIND, J(R"({"seq": [1]})"),
                 "invalid type: sequence, expected map"},
        ReadCase{"route_without_default", KIND,
                 J(R"({"route": {"router": {"name": "r"}, "arms": []}})"),
                 R"({"route":{"arms":[],"router":{"name":"r","version":null},"default":null}})"},
        ReadCase{"route_null_default", KIND, route_payload_with_default(Value::null()),
                 R"({"route":{"arms":[],"router":{"name":"r","version":null},"default":null}})"},
        ReadCase{"route_tagged_null_default", KIND,
                 route_payload_with_default(Value::tag(1, Value::null())),
                 "invalid type: tag, expected (big)int"},
        ReadCase{"route_default_twice", KIND,
                 [] {
                     Value v = route_payload_with_default(Value::null());
                     v.as_map()[0].second.as_map().emplace_back(Value::text("default"),
                                                                Value::integer(1));
                     return v;
                 }(),
                 "duplicate field `default`"},
        ReadCase{
            "route_arms", KIND,
            J(R"({"route": {"router": {"name": "r", "version": "1"}, "default": 3,
                       "arms": [{"then": 1, "when": {"label": "x"}}, {"when": {"any_of": ["b", "a", "b"]}, "then": 2}]}})"),
            R"({"route":{"arms":[{"then":1,"when":{"label":"x"}},{"then":2,"when":{"any_of":["a","b"]}}],"router":{"name":"r","version":"1"},"default":3}})"},
        ReadCase{
            "gate_null_timeout", KIND,
            J(R"({"gate": {"policy": {"name": "p"}, "body": 0, "on_deny": 1, "timeout": null}})"),
            "invalid type: null, expected map"},
        ReadCase{"gate_no_timeout", KIND,
                 J(R"({"gate": {"policy": {"name": "p"}, "body": 0, "on_deny": 1}})"),
                 "missing field `timeout`"},
        ReadCase{
            "gate_carry", KIND,
            J(R"({"gate": {"timeout": {"secs": 1, "nanos": 1500000000}, "policy": {"name": "p"}, "body": 0, "on_deny": 1}})"),
            R"({"gate":{"body":0,"policy":{"name":"p","version":null},"on_deny":1,"timeout":{"secs":2,"nanos":500000000}}})"},
        ReadCase{"par_no_join", KIND, J(R"({"par": {"branches": [0, 1]}})"),
                 "missing field `join`"},
        ReadCase{"map_dyn_no_join", KIND,
                 J(R"({"map_dyn": {"producer": 0, "worker": 1, "max_fanout": 2}})"),
                 "missing field `join`"},
        ReadCase{"par_join_upper", KIND, J(R"({"par": {"branches": [], "join": "All"}})"),
                 "unknown variant `All`, expected one of `all`, `all_settled`, `first`"},
        ReadCase{"par_join_unit_map", KIND,
                 J(R"({"par": {"branches": [], "join": {"first": null}}})"),
                 R"({"par":{"join":"first","branches":[]}})"},
        ReadCase{"par_join_two_entries", KIND,
                 J(R"({"par": {"branches": [], "join": {"first": null, "all": null}}})"),
                 "invalid type: map, expected map"},
        ReadCase{"unknown_payload_keys_repeat", KIND,
                 J(R"({"seq": {"x": 1, "children": [2, 2], "y": {"z": [null]}}})"),
                 R"({"seq":{"children":[2,2]}})"},
        ReadCase{"unknown_key_repeated", KIND,
                 [] {
                     Value v = dup("extra", Value::integer(1), Value::integer(2), "seq");
                     v.as_map()[0].second.as_map().emplace_back(Value::text("children"), J("[]"));
                     return v;
                 }(),
                 R"({"seq":{"children":[]}})"},
        ReadCase{"children_not_array", KIND, J(R"({"seq": {"children": 1}})"),
                 "invalid type: integer `1`, expected array"},
        ReadCase{"children_width", KIND, J(R"({"seq": {"children": [4294967296]}})"),
                 "invalid type: integer `4294967296`, expected u32"},
        ReadCase{
            "attenuate_set", KIND, J(R"({"sub": {"flow": {"name": "inner"}, "attenuate": [
                     {"domain": "fs", "action": "read", "resource": "/src/**"},
                     {"domain": "fs", "action": "read", "resource": "/src/**"}]}})"),
            R"({"sub":{"flow":{"name":"inner","version":null},"attenuate":[{"action":"read","domain":"fs","resource":"/src/**"}]}})"},
        ReadCase{"sub_no_attenuate", KIND, J(R"({"sub": {"flow": {"name": "inner"}}})"),
                 "missing field `attenuate`"},
        ReadCase{"quorum_n_256", KIND, J(R"({"quorum": {"branches": [], "n": 256, "k": 1}})"),
                 "invalid type: integer `256`, expected u8"},
        ReadCase{"quorum_order", KIND, J(R"({"quorum": {"k": 1, "n": 2, "branches": [3, 4]}})"),
                 R"({"quorum":{"k":1,"n":2,"branches":[3,4]}})"},
        ReadCase{"agent_max_steps", KIND,
                 J(std::string(R"({"agent": {"step": {)") + STEP_IN +
                   R"(}, "max_steps": 65535, "stop": {"name": "s"}}})"),
                 R"({"agent":{"step":)" + STEP_OK +
                     R"(,"stop":{"name":"s","version":null},"max_steps":65535}})"},
        ReadCase{"agent_max_steps_wide", KIND,
                 J(std::string(R"({"agent": {"step": {)") + STEP_IN +
                   R"(}, "max_steps": 65536, "stop": {"name": "s"}}})"),
                 "invalid type: integer `65536`, expected u16"},
        ReadCase{"recover_on_variant_name", KIND,
                 J(R"({"recover": {"body": 0, "on": "EvidenceRejected", "fallback": 1}})"),
                 "unknown variant `EvidenceRejected`, expected one of `budget_exceeded`, "
                 "`grant_denied`, "
                 "`tool_failure`, `evidence_rejected`, `bound_exhausted`, `any`"},
        ReadCase{"recover", KIND,
                 J(R"({"recover": {"fallback": 1, "on": "evidence_rejected", "body": 0}})"),
                 R"({"recover":{"on":"evidence_rejected","body":0,"fallback":1}})"},
        ReadCase{"repair", KIND,
                 J(R"({"repair": {"verifier": {"name": "v"}, "body": 0, "k": 255}})"),
                 R"({"repair":{"k":255,"body":0,"verifier":{"name":"v","version":null}}})"},
        ReadCase{"loop_missing_cond", KIND, J(R"({"loop": {"body": 0, "max_k": 3}})"),
                 "missing field `cond`"},
        ReadCase{"race", KIND, J(R"({"race": {"branches": [1, 2], "accept": {"name": "a"}}})"),
                 R"({"race":{"accept":{"name":"a","version":null},"branches":[1,2]}})"},
        ReadCase{
            "map_dyn", KIND,
            J(R"({"map_dyn": {"producer": 0, "worker": 1, "max_fanout": 8, "join": "all_settled"}})"),
            R"({"map_dyn":{"join":"all_settled","worker":1,"producer":0,"max_fanout":8}})"},
        ReadCase{"step_kind", KIND, J(std::string(R"({"step": {)") + STEP_IN + "}}"),
                 R"({"step":)" + STEP_OK + "}"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Steps, RecordRead,
    ::testing::Values(
        ReadCase{"no_fallbacks", STEP, step_with(""), STEP_OK},
        ReadCase{"empty_fallbacks", STEP, step_with(R"(, "fallbacks": [])"), STEP_OK},
        ReadCase{"null_fallbacks", STEP, step_with(R"(, "fallbacks": null)"),
                 "invalid type: null, expected array"},
        ReadCase{
            "one_fallback", STEP, step_with(R"(, "fallbacks": [{"name": "b"}])"),
            R"({"ctx":{"budget":1,"sources":[]},"check":{"name":"c","version":null},"tools":[],"reasoner":{"name":"r","version":null},"fallbacks":[{"name":"b","version":null}]})"},
        ReadCase{"missing_reasoner_and_ctx", STEP, J(R"({"tools": [], "check": {"name": "c"}})"),
                 "missing field `reasoner`"},
        ReadCase{"missing_ctx", STEP,
                 J(R"({"reasoner": {"name": "r"}, "tools": [], "check": {"name": "c"}})"),
                 "missing field `ctx`"},
        ReadCase{"tools_not_array_first", STEP, J(R"({"tools": 5})"),
                 "invalid type: integer `5`, expected array"},
        ReadCase{
            "tools_keep_order", STEP,
            J(R"({"reasoner": {"name": "r"}, "tools": [{"name": "t2"}, {"name": "t1"}, {"name": "t2"}], "check": {"name": "c"}, "ctx": {"budget": 1, "sources": []}})"),
            R"({"ctx":{"budget":1,"sources":[]},"check":{"name":"c","version":null},"tools":[{"name":"t2","version":null},{"name":"t1","version":null},{"name":"t2","version":null}],"reasoner":{"name":"r","version":null}})"},
        ReadCase{"ctx_budget_max", CTX, J(R"({"budget": 4294967295, "sources": []})"),
                 R"({"budget":4294967295,"sources":[]})"},
        ReadCase{"ctx_budget_wide", CTX, J(R"({"budget": 4294967296, "sources": []})"),
                 "invalid type: integer `4294967296`, expected u32"},
        ReadCase{"ctx_budget_negative", CTX, J(R"({"budget": -1, "sources": []})"),
                 "invalid type: integer `-1`, expected u32"},
        ReadCase{
            "ctx_sources_set", CTX,
            J(R"({"budget": 1, "sources": ["evidence", "prompt", "prompt", {"other": "web"}, {"other": "docs"}, {"other": "web"}]})"),
            R"({"budget":1,"sources":["prompt","evidence",{"other":"docs"},{"other":"web"}]})"},
        ReadCase{"ctx_bare_other", CTX, J(R"({"budget": 1, "sources": ["other"]})"),
                 "invalid type: null, expected str"},
        ReadCase{"ctx_unit_map", CTX, J(R"({"budget": 1, "sources": [{"prompt": null}]})"),
                 R"({"budget":1,"sources":["prompt"]})"},
        ReadCase{"ctx_unit_map_value", CTX, J(R"({"budget": 1, "sources": [{"prompt": 0}]})"),
                 "invalid type: integer `0`, expected unit"},
        ReadCase{"ctx_unknown_source", CTX, J(R"({"budget": 1, "sources": ["web"]})"),
                 "unknown variant `web`, expected one of `prompt`, `condensate`, `retrieval`, "
                 "`evidence`, `other`"},
        ReadCase{"ctx_sources_missing", CTX, J(R"({"budget": 1})"), "missing field `sources`"},
        ReadCase{"ref_no_version", REF, J(R"({"name": "x"})"), R"({"name":"x","version":null})"},
        ReadCase{"ref_null_version", REF, J(R"({"name": "x", "version": null, "notes": [1]})"),
                 R"({"name":"x","version":null})"},
        ReadCase{"ref_version", REF, J(R"({"version": "^1", "name": ""})"),
                 R"({"name":"","version":"^1"})"},
        ReadCase{"ref_no_name", REF, J(R"({"version": "1"})"), "missing field `name`"},
        ReadCase{"ref_name_twice", REF, dup("name", Value::text("a"), Value::text("b")),
                 "duplicate field `name`"},
        ReadCase{"ref_integer_key", REF,
                 [] {
                     cbor::Map m;
                     m.emplace_back(Value::integer(5), Value::text("a"));
                     return Value::map(std::move(m));
                 }(),
                 "invalid type: integer `5`, expected str"},
        ReadCase{"when_bare_label", WHEN, J(R"("label")"), "invalid type: null, expected str"},
        ReadCase{"when_bare_any_of", WHEN, J(R"("any_of")"), "invalid type: null, expected array"},
        ReadCase{"when_any_of_set", WHEN, J(R"({"any_of": ["b", "a", "b"]})"),
                 R"({"any_of":["a","b"]})"},
        ReadCase{"when_unknown", WHEN, J(R"({"labels": "x"})"),
                 "unknown variant `labels`, expected `label` or `any_of`"},
        ReadCase{"arm_missing_then", ARM, J(R"({"when": {"label": "x"}})"), "missing field `then`"},
        ReadCase{"arm_missing_both", ARM, J(R"({})"), "missing field `when`"},
        ReadCase{"unknown_keys_skipped", STEP,
                 J(R"({"reasoner": {"name": "r", "notes": 1}, "notes": {"a": [null]}, "tools": [],
                       "check": {"name": "c"}, "ctx": {"notes": "x", "budget": 1, "sources": []}})"),
                 STEP_OK},
        ReadCase{"arm_unknown_key", ARM, J(R"({"notes": "x", "then": 1, "when": {"label": "x"}})"),
                 R"({"then":1,"when":{"label":"x"}})"},
        ReadCase{"when_integer_key", WHEN,
                 [] {
                     cbor::Map m;
                     m.emplace_back(Value::integer(5), Value::text("a"));
                     return Value::map(std::move(m));
                 }(),
                 "invalid type: integer `5`, expected str"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Reading, EveryRecordRoundTripsThroughItsForm) {
    for (const Flow &flow : {test::reference_flow(), test::rich_flow()}) {
        Value tree = cbor_form(flow);
        auto back = Flow::from_cbor(tree);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, flow);
        EXPECT_EQ(canonical(cbor_form(*back)), canonical(tree));
    }
}

TEST(Encoding, DirectWriterGivesTheCanonicalBytesOfTheTree) {
    auto slow = [](const Flow &flow) { return to_canonical_bytes(flow).value(); };
    auto fast = [](const Flow &flow) { return canonical_bytes(flow); };
    std::vector<Flow> flows = {test::reference_flow(), test::rich_flow(), Flow{}};
    for (std::size_t count : {23u, 24u, 255u, 256u, 65536u}) {
        Flow wide;
        wide.name = std::string(count, 'n');
        wide.root = static_cast<NodeId>(count * 1000);
        wide.nodes.assign(count, test::node(kind::Seq{{1, 2}}));
        flows.push_back(std::move(wide));
    }
    for (const Flow &flow : flows)
        EXPECT_EQ(fast(flow), slow(flow)) << flow.nodes.size();
}

TEST(Reading, EntriesMayComeInAnyOrder) {
    Value forward = J(R"({"name": "f", "root": 0, "nodes": [], "budget": {}, "profiles": ["a"]})");
    Value backward = J(R"({"profiles": ["a"], "budget": {}, "nodes": [], "root": 0, "name": "f"})");
    EXPECT_EQ(Flow::from_cbor(forward).value(), Flow::from_cbor(backward).value());
}

} // namespace
} // namespace qm
