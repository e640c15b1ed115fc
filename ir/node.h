// ir/node.h: the records of one flow node: node ids, spans, profiles, references, steps, route
// arms, the IR's enumerations, the thirteen node kinds and `Node` itself.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/budget.h"
#include "core/grant_atom.h"
#include "core/result.h"
#include "ir/read_error.h"

namespace qm {

namespace cbor {
class Value;
class Writer;
} // namespace cbor

// The index of a node in its flow's arena.
using NodeId = std::uint32_t;

// "#3": how messages name a node.
std::string node_id_text(NodeId id);
// "NodeId(3)": the debug form.
std::string node_id_debug(NodeId id);

// The ordered set of grant atoms a node records, caps or lends (ascending, no repeats, not
// reduced any further).
using AtomSet = std::set<GrantAtom>;
// Grant texts parsed in order into a set; the first text that is not an atom fails with the
// atom parser's message.
[[nodiscard]] expected<AtomSet, std::string>
parse_grant_list(const std::vector<std::string> &texts);

// Where a node was authored.
struct Span {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    [[nodiscard]] static expected<Span, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const Span &) const = default;
};

// "file:line:column".
std::string span_fmt(const Span &span);
// `span_fmt` of a present span, "<no source location>" of an absent one.
std::string span_text(const std::optional<Span> &span);

// A conformance profile a flow claims; ordered A < B < C.
enum class Profile : std::uint8_t { A, B, C };

// "Profile A".
std::string profile_fmt(Profile profile);
// "a", "b", "c": the CBOR texts.
std::string_view profile_cbor_text(Profile profile);
// "A"/"a", "B"/"b", "C"/"c"; else "`{text}` is not a profile; it is A, B, or C".
[[nodiscard]] expected<Profile, std::string> parse_profile(std::string_view text);

// A reference by name and optional version requirement to something registered outside the
// flow. The five reference types share this one shape and CBOR form.
struct Reference {
    std::string name;
    std::optional<std::string> version;

    [[nodiscard]] static expected<Reference, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const Reference &) const = default;
};
using ToolRef = Reference;
using ReasonerRef = Reference;
using CheckerRef = Reference;
using PolicyRef = Reference;
using FlowRef = Reference;

// "name@version", or the name alone without a version.
std::string ref_fmt(const Reference &ref);

// A kind of context a step draws on. Ordered by variant, then `other` values by their text.
struct CtxSource {
    enum class Kind : std::uint8_t { Prompt, Condensate, Retrieval, Evidence, Other };
    Kind kind = Kind::Prompt;
    std::string other; // the text of an `Other` source; empty for every other variant

    static CtxSource prompt() { return {Kind::Prompt, {}}; }
    static CtxSource condensate() { return {Kind::Condensate, {}}; }
    static CtxSource retrieval() { return {Kind::Retrieval, {}}; }
    static CtxSource evidence() { return {Kind::Evidence, {}}; }
    static CtxSource other_source(std::string text) { return {Kind::Other, std::move(text)}; }

    [[nodiscard]] static expected<CtxSource, ReadError> from_cbor(const cbor::Value &value);

    auto operator<=>(const CtxSource &) const = default;
    bool operator==(const CtxSource &) const = default;
};
// "prompt", "condensate", "retrieval", "evidence", or another source holding the text.
CtxSource parse_context_source(std::string_view text);

// A step's context: its token ceiling and the kinds of context it draws on.
struct Ctx {
    std::uint32_t budget = 0;
    std::set<CtxSource> sources;

    [[nodiscard]] static expected<Ctx, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const Ctx &) const = default;
};

// One governed action: a reasoner working with tools inside a bounded context, judged by a
// checker.
struct Step {
    ReasonerRef reasoner;
    std::vector<ToolRef> tools;
    CheckerRef check;
    Ctx ctx;
    std::vector<ReasonerRef> fallbacks;

    [[nodiscard]] static expected<Step, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const Step &) const = default;
};

// The labels that select a route arm: one label, or any of a set of labels.
struct When {
    std::variant<std::string, std::set<std::string>> value;

    static When label(std::string text) { return When{std::move(text)}; }
    static When any_of(std::set<std::string> texts) { return When{std::move(texts)}; }
    bool is_label() const { return value.index() == 0; }

    // True when `label` selects this arm: byte-equal to the one label, or a member of the set.
    bool matches(std::string_view label) const;
    // The one label, or the set's members in ascending order.
    std::vector<std::string_view> labels() const;

    [[nodiscard]] static expected<When, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const When &) const = default;
};

struct RouteArm {
    When when;
    NodeId then = 0;

    [[nodiscard]] static expected<RouteArm, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const RouteArm &) const = default;
};

// How `par` and `map_dyn` join their branches' outcomes.
enum class JoinPolicy : std::uint8_t { All, AllSettled, First };
std::string_view join_policy_name(JoinPolicy join); // "all", "all_settled", "first"
// The policy named exactly "all", "all_settled" or "first"; none for any other text.
std::optional<JoinPolicy> join_policy_from_name(std::string_view name);
// `join_policy_from_name`, failing with "`{text}` is not a join policy; it is all, all_settled,
// or first".
[[nodiscard]] expected<JoinPolicy, std::string> parse_join(std::string_view text);

// The class of failure a `recover` node catches.
enum class ErrorClass : std::uint8_t {
    BudgetExceeded,
    GrantDenied,
    ToolFailure,
    EvidenceRejected,
    BoundExhausted,
    Any
};
// The six CBOR texts in variant order.
inline constexpr std::string_view ERROR_CLASS_NAMES[6] = {"budget_exceeded", "grant_denied",
                                                          "tool_failure",    "evidence_rejected",
                                                          "bound_exhausted", "any"};
// The snake_case text ("budget_exceeded", ...).
std::string_view error_class_name(ErrorClass cls);
// The class whose text is exactly `name`; none for any other text.
[[nodiscard]] std::optional<ErrorClass> error_class_from_name(std::string_view name);
// `error_class_from_name`, failing with "`{text}` is not an error class; it is one of
// budget_exceeded, ...".
[[nodiscard]] expected<ErrorClass, std::string> parse_error_class(std::string_view text);
// The debug form: the variant name ("BudgetExceeded", ...).
std::string_view error_class_debug(ErrorClass cls);
inline std::string debug(ErrorClass cls) {
    return std::string(error_class_debug(cls));
}
// True when the failure class text falls into `cls` (byte-exact; `Any` takes every text).
bool error_class_matches(ErrorClass cls, std::string_view failure_class);

// The fields of each combinator other than `step` (whose kind holds a `Step` directly).
namespace kind {

struct Seq {
    std::vector<NodeId> children;
    bool operator==(const Seq &) const = default;
};
struct Par {
    std::vector<NodeId> branches;
    JoinPolicy join = JoinPolicy::All;
    bool operator==(const Par &) const = default;
};
struct Route {
    ReasonerRef router;
    std::vector<RouteArm> arms;
    std::optional<NodeId> default_; // `default`
    bool operator==(const Route &) const = default;
};
struct Repair {
    NodeId body = 0;
    CheckerRef verifier;
    std::uint8_t k = 0;
    bool operator==(const Repair &) const = default;
};
struct Gate {
    PolicyRef policy;
    NodeId body = 0;
    NodeId on_deny = 0;
    Duration timeout;
    bool operator==(const Gate &) const = default;
};
struct Sub {
    FlowRef flow;
    AtomSet attenuate;
    bool operator==(const Sub &) const = default;
};
struct Agent {
    Step step;
    std::uint16_t max_steps = 0;
    CheckerRef stop;
    bool operator==(const Agent &) const = default;
};
struct MapDyn {
    NodeId producer = 0;
    NodeId worker = 0;
    std::uint16_t max_fanout = 0;
    JoinPolicy join = JoinPolicy::All;
    bool operator==(const MapDyn &) const = default;
};
struct Quorum {
    std::vector<NodeId> branches;
    std::uint8_t n = 0;
    std::uint8_t k = 0;
    bool operator==(const Quorum &) const = default;
};
struct Race {
    std::vector<NodeId> branches;
    CheckerRef accept;
    bool operator==(const Race &) const = default;
};
struct Loop {
    NodeId body = 0;
    CheckerRef cond;
    std::uint16_t max_k = 0;
    bool operator==(const Loop &) const = default;
};
struct Recover {
    NodeId body = 0;
    ErrorClass on = ErrorClass::Any;
    NodeId fallback = 0;
    bool operator==(const Recover &) const = default;
};

} // namespace kind

// The alternatives of `NodeKind`, in kind order; the variant index is the kind's position.
using NodeKindVariant =
    std::variant<Step, kind::Seq, kind::Par, kind::Route, kind::Repair, kind::Gate, kind::Sub,
                 kind::Agent, kind::MapDyn, kind::Quorum, kind::Race, kind::Loop, kind::Recover>;

inline constexpr std::size_t NODE_KIND_COUNT = 13;
// The thirteen tags in kind order.
inline constexpr std::string_view NODE_KIND_NAMES[NODE_KIND_COUNT] = {
    "step",  "seq",     "par",    "route", "repair", "gate",   "sub",
    "agent", "map_dyn", "quorum", "race",  "loop",   "recover"};

// The combinator of a node with its fields. It is a std::variant (usable with std::visit,
// std::get_if and holds_alternative) with the IR's queries as members.
struct NodeKind : NodeKindVariant {
    using NodeKindVariant::NodeKindVariant;
    NodeKind() : NodeKindVariant(kind::Seq{}) {}

    // The tag text: "step", "seq", ..., "recover".
    std::string_view name() const { return NODE_KIND_NAMES[index()]; }
    // The ids this kind names, in the kind's order (duplicates and dangling ids kept).
    std::vector<NodeId> children() const;
    // Calls `f(id)` for each id of `children()`, in the same order, without building a list.
    template <class F> void for_each_child(F &&f) const;
    // For a gate, its body; empty for every other kind.
    std::vector<NodeId> gate_body() const;

    [[nodiscard]] static expected<NodeKind, ReadError> from_cbor(const cbor::Value &value);
    const NodeKindVariant &variant() const { return *this; }
    bool operator==(const NodeKind &other) const { return variant() == other.variant(); }
};

template <class F> void NodeKind::for_each_child(F &&f) const {
    switch (index()) {
    case 1:
        for (NodeId id : std::get<kind::Seq>(*this).children)
            f(id);
        break;
    case 2:
        for (NodeId id : std::get<kind::Par>(*this).branches)
            f(id);
        break;
    case 3: {
        const auto &route = std::get<kind::Route>(*this);
        for (const RouteArm &arm : route.arms)
            f(arm.then);
        if (route.default_)
            f(*route.default_);
        break;
    }
    case 4:
        f(std::get<kind::Repair>(*this).body);
        break;
    case 5: {
        const auto &gate = std::get<kind::Gate>(*this);
        f(gate.body);
        f(gate.on_deny);
        break;
    }
    case 8: {
        const auto &map_dyn = std::get<kind::MapDyn>(*this);
        f(map_dyn.producer);
        f(map_dyn.worker);
        break;
    }
    case 9:
        for (NodeId id : std::get<kind::Quorum>(*this).branches)
            f(id);
        break;
    case 10:
        for (NodeId id : std::get<kind::Race>(*this).branches)
            f(id);
        break;
    case 11:
        f(std::get<kind::Loop>(*this).body);
        break;
    case 12: {
        const auto &recover = std::get<kind::Recover>(*this);
        f(recover.body);
        f(recover.fallback);
        break;
    }
    default: // step, sub, agent name no node
        break;
    }
}

// One node of a flow.
struct Node {
    NodeKind kind;
    AtomSet grants;
    std::optional<AtomSet> declared_grants; // the cap; absent: none, empty: a cap of nothing
    Budget budget;
    std::optional<Span> span;

    std::vector<NodeId> children() const { return kind.children(); }

    [[nodiscard]] static expected<Node, ReadError> from_cbor(const cbor::Value &value);

    bool operator==(const Node &) const = default;
};

// CBOR forms (ir/cbor_form.cpp), from the field tables of ir/schema.h. `cbor_form` builds the
// value tree, maps in declaration order (canonical ordering is applied when the whole value is
// encoded); `cbor_write` writes the canonical bytes directly, keys in canonical order.
cbor::Value cbor_form(const Span &span);
cbor::Value cbor_form(Profile profile);
cbor::Value cbor_form(const Reference &ref);
cbor::Value cbor_form(const CtxSource &source);
cbor::Value cbor_form(const Ctx &ctx);
cbor::Value cbor_form(const Step &step); // "fallbacks" left out when empty
cbor::Value cbor_form(const When &when);
cbor::Value cbor_form(const RouteArm &arm);
cbor::Value cbor_form(JoinPolicy join);
cbor::Value cbor_form(ErrorClass cls);
cbor::Value cbor_form(const NodeKind &kind); // {tag: payload}
cbor::Value cbor_form(const Node &node);
void cbor_write(cbor::Writer &w, const Span &span);
void cbor_write(cbor::Writer &w, Profile profile);
void cbor_write(cbor::Writer &w, const Reference &ref);
void cbor_write(cbor::Writer &w, const CtxSource &source);
void cbor_write(cbor::Writer &w, const Ctx &ctx);
void cbor_write(cbor::Writer &w, const Step &step);
void cbor_write(cbor::Writer &w, const When &when);
void cbor_write(cbor::Writer &w, const RouteArm &arm);
void cbor_write(cbor::Writer &w, JoinPolicy join);
void cbor_write(cbor::Writer &w, ErrorClass cls);
void cbor_write(cbor::Writer &w, const NodeKind &kind);
void cbor_write(cbor::Writer &w, const Node &node);

} // namespace qm
