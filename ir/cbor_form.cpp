// ir/cbor_form.cpp: writing every IR record as a CBOR value tree and reading it back.
#include "ir/cbor_form.h"

#include <array>
#include <limits>

#include "ir/read.h"

namespace qm {

using cbor::Value;
using namespace ir_read;

namespace {

// Builds a record's map in declaration order, with room for its fields reserved up front (the
// flow's map is built once per node, so growing it entry by entry shows in the profile).
class Fields {
public:
    explicit Fields(std::size_t count = 5) { map_.reserve(count); }
    Fields &add(std::string_view key, Value value) & {
        map_.emplace_back(Value::text(key), std::move(value));
        return *this;
    }
    Fields &&add(std::string_view key, Value value) && {
        map_.emplace_back(Value::text(key), std::move(value));
        return std::move(*this);
    }
    Value build() && { return Value::map(std::move(map_)); }

private:
    cbor::Map map_;
};

constexpr std::uint32_t bits(std::initializer_list<std::size_t> indexes) {
    std::uint32_t mask = 0;
    for (std::size_t i : indexes)
        mask |= std::uint32_t{1} << i;
    return mask;
}

Value ids_form(const std::vector<NodeId> &ids) {
    cbor::Array out;
    out.reserve(ids.size());
    for (NodeId id : ids)
        out.push_back(Value::integer(id));
    return Value::array(std::move(out));
}

template <class T> Value list_form(const T &items) {
    cbor::Array out;
    out.reserve(items.size());
    for (const auto &item : items)
        out.push_back(cbor_form(item));
    return Value::array(std::move(out));
}

Value optional_id(const std::optional<NodeId> &id) {
    return id ? Value::integer(*id) : Value::null();
}

Read<std::vector<NodeId>> read_ids(const Value &value) {
    QM_TRY(const cbor::Array *array, read_array(value));
    std::vector<NodeId> ids;
    ids.reserve(array->size());
    for (const Value &element : *array) {
        QM_TRY(NodeId id, read_u32(element));
        ids.push_back(id);
    }
    return ids;
}

// Grows with the records actually read: a record can be far larger than the tree node it comes
// from, so reserving for the declared length would let an array of junk claim gigabytes.
template <class T> Read<std::vector<T>> read_list(const Value &value) {
    QM_TRY(const cbor::Array *array, read_array(value));
    std::vector<T> out;
    for (const Value &element : *array) {
        QM_TRY(T item, T::from_cbor(element));
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

// ---- enumerations ----

namespace {
constexpr std::array<std::string_view, 3> PROFILE_NAMES = {"a", "b", "c"};
constexpr std::array<std::string_view, 3> JOIN_NAMES = {"all", "all_settled", "first"};
constexpr std::array<std::string_view, 5> CTX_SOURCE_NAMES = {"prompt", "condensate", "retrieval",
                                                              "evidence", "other"};
constexpr std::array<std::string_view, 2> WHEN_NAMES = {"label", "any_of"};

// Unit-only enumerations: the variant's data must be null.
template <class E, std::size_t N>
Read<E> read_unit_enum(const Value &value, const std::array<std::string_view, N> &names) {
    E result{};
    QM_CHECK(read_enum(value, names, [&](std::size_t index, const Value &data) -> ReadResult {
        QM_CHECK(expect_unit(data));
        result = static_cast<E>(index);
        return {};
    }));
    return result;
}
} // namespace

Value cbor_form(Profile profile) {
    return Value::text(profile_cbor_text(profile));
}
Value cbor_form(JoinPolicy join) {
    return Value::text(join_policy_name(join));
}
Value cbor_form(ErrorClass cls) {
    return Value::text(error_class_name(cls));
}

expected<Profile, std::string> profile_from_cbor(const Value &value) {
    return read_unit_enum<Profile>(value, PROFILE_NAMES);
}
expected<JoinPolicy, std::string> join_policy_from_cbor(const Value &value) {
    return read_unit_enum<JoinPolicy>(value, JOIN_NAMES);
}
expected<ErrorClass, std::string> error_class_from_cbor(const Value &value) {
    return read_unit_enum<ErrorClass>(value, std::to_array(ERROR_CLASS_NAMES));
}

// ---- grant atoms ----

Value atom_set_cbor_form(const AtomSet &atoms) {
    cbor::Array out;
    out.reserve(atoms.size());
    for (const GrantAtom &atom : atoms)
        out.push_back(cbor_form(atom));
    return Value::array(std::move(out));
}

expected<GrantAtom, std::string> grant_atom_from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"domain", "action", "resource"};
    std::string texts[3];
    QM_CHECK(read_record(value, FIELDS, bits({0, 1, 2}),
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             QM_TRY(texts[field], read_text(v));
                             return {};
                         }));
    return GrantAtom{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

expected<AtomSet, std::string> atom_set_from_cbor(const Value &value) {
    QM_TRY(const cbor::Array *array, read_array(value));
    AtomSet atoms;
    for (const Value &element : *array) {
        QM_TRY(GrantAtom atom, grant_atom_from_cbor(element));
        atoms.insert(std::move(atom));
    }
    return atoms;
}

// ---- budgets ----

expected<Decimal, std::string> usd_from_cbor(const Value &value) {
    static constexpr std::string_view EXPECTED = "a Decimal type representing a fixed-point number";
    const Value &inner = untag(value);
    switch (inner.kind()) {
    case cbor::Kind::Integer: {
        cbor::Int n = inner.as_int();
        if (n >= 0 && n <= static_cast<cbor::Int>(std::numeric_limits<std::uint64_t>::max()))
            return Decimal::from_u64(static_cast<std::uint64_t>(n));
        if (n < 0 && n >= static_cast<cbor::Int>(std::numeric_limits<std::int64_t>::min()))
            return Decimal(static_cast<std::int64_t>(n));
        if (n < 0)
            return unexpected(invalid_type("integer `" + integer_text(n) + "` as i128", EXPECTED));
        return unexpected(invalid_type(inner, EXPECTED));
    }
    case cbor::Kind::Text: {
        const std::string &text = inner.as_text();
        if (auto positional = Decimal::from_str(text))
            return *positional;
        if (auto scientific = Decimal::from_scientific(text))
            return *scientific;
        return unexpected(invalid_value(describe(inner), EXPECTED));
    }
    case cbor::Kind::Float: {
        std::string text = float_text(inner.as_float());
        if (auto positional = Decimal::from_str(text))
            return *positional;
        return unexpected(invalid_value(describe(inner), EXPECTED));
    }
    default:
        return unexpected(invalid_type(inner, EXPECTED));
    }
}

expected<Budget, std::string> budget_from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"tokens", "usd", "wall", "calls"};
    Budget budget;
    QM_CHECK(read_record(value, FIELDS, 0, [&](std::size_t field, const Value &v) -> ReadResult {
        if (is_bare_null(v))
            return {};
        switch (field) {
        case 0: {
            QM_TRY(budget.tokens, read_u64(v));
            break;
        }
        case 1: {
            QM_TRY(budget.usd, usd_from_cbor(v));
            break;
        }
        case 2: {
            QM_TRY(budget.wall, read_duration(v));
            break;
        }
        default: {
            QM_TRY(budget.calls, read_u32(v));
            break;
        }
        }
        return {};
    }));
    return budget;
}

// ---- spans ----

Value cbor_form(const Span &span) {
    return Fields()
        .add("file", Value::text(span.file))
        .add("line", Value::integer(span.line))
        .add("column", Value::integer(span.column))
        .build();
}

expected<Span, std::string> Span::from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"file", "line", "column"};
    Span span;
    QM_CHECK(read_record(value, FIELDS, bits({0, 1, 2}),
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             if (field == 0) {
                                 QM_TRY(span.file, read_text(v));
                             } else if (field == 1) {
                                 QM_TRY(span.line, read_u32(v));
                             } else {
                                 QM_TRY(span.column, read_u32(v));
                             }
                             return {};
                         }));
    return span;
}

// ---- references, contexts, steps ----

Value cbor_form(const Reference &ref) {
    return Fields()
        .add("name", Value::text(ref.name))
        .add("version", ref.version ? Value::text(*ref.version) : Value::null())
        .build();
}

expected<Reference, std::string> Reference::from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"name", "version"};
    Reference ref;
    QM_CHECK(
        read_record(value, FIELDS, bits({0}), [&](std::size_t field, const Value &v) -> ReadResult {
            if (field == 0) {
                QM_TRY(ref.name, read_text(v));
            } else if (!is_bare_null(v)) {
                QM_TRY(ref.version, read_text(v));
            }
            return {};
        }));
    return ref;
}

Value cbor_form(const CtxSource &source) {
    if (source.kind == CtxSource::Kind::Other)
        return Fields().add("other", Value::text(source.other)).build();
    return Value::text(CTX_SOURCE_NAMES[static_cast<std::size_t>(source.kind)]);
}

expected<CtxSource, std::string> CtxSource::from_cbor(const Value &value) {
    CtxSource source;
    QM_CHECK(
        read_enum(value, CTX_SOURCE_NAMES, [&](std::size_t index, const Value &data) -> ReadResult {
            source.kind = static_cast<Kind>(index);
            if (source.kind == Kind::Other) {
                QM_TRY(source.other, read_text(data));
                return {};
            }
            return expect_unit(data);
        }));
    return source;
}

Value cbor_form(const Ctx &ctx) {
    return Fields()
        .add("budget", Value::integer(ctx.budget))
        .add("sources", list_form(ctx.sources))
        .build();
}

expected<Ctx, std::string> Ctx::from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"budget", "sources"};
    Ctx ctx;
    QM_CHECK(read_record(value, FIELDS, bits({0, 1}),
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             if (field == 0) {
                                 QM_TRY(ctx.budget, read_u32(v));
                                 return {};
                             }
                             QM_TRY(const cbor::Array *array, read_array(v));
                             ctx.sources.clear();
                             for (const Value &element : *array) {
                                 QM_TRY(CtxSource source, CtxSource::from_cbor(element));
                                 ctx.sources.insert(std::move(source));
                             }
                             return {};
                         }));
    return ctx;
}

Value cbor_form(const Step &step) {
    Fields map;
    map.add("reasoner", cbor_form(step.reasoner))
        .add("tools", list_form(step.tools))
        .add("check", cbor_form(step.check))
        .add("ctx", cbor_form(step.ctx));
    if (!step.fallbacks.empty())
        map.add("fallbacks", list_form(step.fallbacks));
    return std::move(map).build();
}

expected<Step, std::string> Step::from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"reasoner", "tools", "check", "ctx", "fallbacks"};
    Step step;
    QM_CHECK(read_record(value, FIELDS, bits({0, 1, 2, 3}),
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             switch (field) {
                             case 0: {
                                 QM_TRY(step.reasoner, Reference::from_cbor(v));
                                 break;
                             }
                             case 1: {
                                 QM_TRY(step.tools, read_list<Reference>(v));
                                 break;
                             }
                             case 2: {
                                 QM_TRY(step.check, Reference::from_cbor(v));
                                 break;
                             }
                             case 3: {
                                 QM_TRY(step.ctx, Ctx::from_cbor(v));
                                 break;
                             }
                             default: {
                                 QM_TRY(step.fallbacks, read_list<Reference>(v));
                                 break;
                             }
                             }
                             return {};
                         }));
    return step;
}

// ---- route arms ----

Value cbor_form(const When &when) {
    if (const auto *label = std::get_if<std::string>(&when.value))
        return Fields().add("label", Value::text(*label)).build();
    cbor::Array texts;
    for (const std::string &text : std::get<std::set<std::string>>(when.value))
        texts.push_back(Value::text(text));
    return Fields().add("any_of", Value::array(std::move(texts))).build();
}

expected<When, std::string> When::from_cbor(const Value &value) {
    When when;
    QM_CHECK(read_enum(value, WHEN_NAMES, [&](std::size_t index, const Value &data) -> ReadResult {
        if (index == 0) {
            QM_TRY(std::string label, read_text(data));
            when = When::label(std::move(label));
            return {};
        }
        QM_TRY(const cbor::Array *array, read_array(data));
        std::set<std::string> texts;
        for (const Value &element : *array) {
            QM_TRY(std::string text, read_text(element));
            texts.insert(std::move(text));
        }
        when = When::any_of(std::move(texts));
        return {};
    }));
    return when;
}

Value cbor_form(const RouteArm &arm) {
    return Fields().add("when", cbor_form(arm.when)).add("then", Value::integer(arm.then)).build();
}

expected<RouteArm, std::string> RouteArm::from_cbor(const Value &value) {
    static constexpr std::string_view FIELDS[] = {"when", "then"};
    RouteArm arm;
    QM_CHECK(read_record(value, FIELDS, bits({0, 1}),
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             if (field == 0) {
                                 QM_TRY(arm.when, When::from_cbor(v));
                             } else {
                                 QM_TRY(arm.then, read_u32(v));
                             }
                             return {};
                         }));
    return arm;
}

// ---- node kinds ----

namespace {

struct KindPayload {
    Value operator()(const Step &step) const { return cbor_form(step); }
    Value operator()(const kind::Seq &k) const {
        return Fields().add("children", ids_form(k.children)).build();
    }
    Value operator()(const kind::Par &k) const {
        return Fields()
            .add("branches", ids_form(k.branches))
            .add("join", cbor_form(k.join))
            .build();
    }
    Value operator()(const kind::Route &k) const {
        return Fields()
            .add("router", cbor_form(k.router))
            .add("arms", list_form(k.arms))
            .add("default", optional_id(k.default_))
            .build();
    }
    Value operator()(const kind::Repair &k) const {
        return Fields()
            .add("body", Value::integer(k.body))
            .add("verifier", cbor_form(k.verifier))
            .add("k", Value::integer(k.k))
            .build();
    }
    Value operator()(const kind::Gate &k) const {
        return Fields()
            .add("policy", cbor_form(k.policy))
            .add("body", Value::integer(k.body))
            .add("on_deny", Value::integer(k.on_deny))
            .add("timeout", cbor_form(k.timeout))
            .build();
    }
    Value operator()(const kind::Sub &k) const {
        return Fields()
            .add("flow", cbor_form(k.flow))
            .add("attenuate", atom_set_cbor_form(k.attenuate))
            .build();
    }
    Value operator()(const kind::Agent &k) const {
        return Fields()
            .add("step", cbor_form(k.step))
            .add("max_steps", Value::integer(k.max_steps))
            .add("stop", cbor_form(k.stop))
            .build();
    }
    Value operator()(const kind::MapDyn &k) const {
        return Fields()
            .add("producer", Value::integer(k.producer))
            .add("worker", Value::integer(k.worker))
            .add("max_fanout", Value::integer(k.max_fanout))
            .add("join", cbor_form(k.join))
            .build();
    }
    Value operator()(const kind::Quorum &k) const {
        return Fields()
            .add("branches", ids_form(k.branches))
            .add("n", Value::integer(k.n))
            .add("k", Value::integer(k.k))
            .build();
    }
    Value operator()(const kind::Race &k) const {
        return Fields()
            .add("branches", ids_form(k.branches))
            .add("accept", cbor_form(k.accept))
            .build();
    }
    Value operator()(const kind::Loop &k) const {
        return Fields()
            .add("body", Value::integer(k.body))
            .add("cond", cbor_form(k.cond))
            .add("max_k", Value::integer(k.max_k))
            .build();
    }
    Value operator()(const kind::Recover &k) const {
        return Fields()
            .add("body", Value::integer(k.body))
            .add("on", cbor_form(k.on))
            .add("fallback", Value::integer(k.fallback))
            .build();
    }
};

// Reads a kind's payload map: `fields` in declaration order, every one required unless
// `optional` has its bit.
template <class Fields, class OnField>
ReadResult read_payload(const Value &payload, const Fields &fields, OnField &&on_field,
                        std::uint32_t optional = 0) {
    const std::uint32_t all = (std::uint32_t{1} << fields.size()) - 1;
    auto seen = read_record(payload, std::span<const std::string_view>(fields), all & ~optional,
                            std::forward<OnField>(on_field));
    if (!seen)
        return unexpected(std::move(seen).error());
    return {};
}

Read<NodeKind> read_kind_payload(std::size_t tag, const Value &payload) {
    using namespace std::string_view_literals;
    switch (tag) {
    case 0: {
        QM_TRY(Step step, Step::from_cbor(payload));
        return NodeKind(std::move(step));
    }
    case 1: {
        static constexpr std::array FIELDS = {"children"sv};
        kind::Seq k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t, const Value &v) -> ReadResult {
            QM_TRY(k.children, read_ids(v));
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 2: {
        static constexpr std::array FIELDS = {"branches"sv, "join"sv};
        kind::Par k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.branches, read_ids(v));
            } else {
                QM_TRY(k.join, join_policy_from_cbor(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 3: {
        static constexpr std::array FIELDS = {"router"sv, "arms"sv, "default"sv};
        kind::Route k;
        QM_CHECK(read_payload(
            payload, FIELDS,
            [&](std::size_t f, const Value &v) -> ReadResult {
                if (f == 0) {
                    QM_TRY(k.router, Reference::from_cbor(v));
                } else if (f == 1) {
                    QM_TRY(k.arms, read_list<RouteArm>(v));
                } else if (is_bare_null(v)) {
                    k.default_.reset();
                } else {
                    QM_TRY(k.default_, read_u32(v));
                }
                return {};
            },
            bits({2})));
        return NodeKind(std::move(k));
    }
    case 4: {
        static constexpr std::array FIELDS = {"body"sv, "verifier"sv, "k"sv};
        kind::Repair k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.body, read_u32(v));
            } else if (f == 1) {
                QM_TRY(k.verifier, Reference::from_cbor(v));
            } else {
                QM_TRY(k.k, read_u8(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 5: {
        static constexpr std::array FIELDS = {"policy"sv, "body"sv, "on_deny"sv, "timeout"sv};
        kind::Gate k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.policy, Reference::from_cbor(v));
            } else if (f == 1) {
                QM_TRY(k.body, read_u32(v));
            } else if (f == 2) {
                QM_TRY(k.on_deny, read_u32(v));
            } else {
                QM_TRY(k.timeout, read_duration(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 6: {
        static constexpr std::array FIELDS = {"flow"sv, "attenuate"sv};
        kind::Sub k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.flow, Reference::from_cbor(v));
            } else {
                QM_TRY(k.attenuate, atom_set_from_cbor(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 7: {
        static constexpr std::array FIELDS = {"step"sv, "max_steps"sv, "stop"sv};
        kind::Agent k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.step, Step::from_cbor(v));
            } else if (f == 1) {
                QM_TRY(k.max_steps, read_u16(v));
            } else {
                QM_TRY(k.stop, Reference::from_cbor(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 8: {
        static constexpr std::array FIELDS = {"producer"sv, "worker"sv, "max_fanout"sv, "join"sv};
        kind::MapDyn k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.producer, read_u32(v));
            } else if (f == 1) {
                QM_TRY(k.worker, read_u32(v));
            } else if (f == 2) {
                QM_TRY(k.max_fanout, read_u16(v));
            } else {
                QM_TRY(k.join, join_policy_from_cbor(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 9: {
        static constexpr std::array FIELDS = {"branches"sv, "n"sv, "k"sv};
        kind::Quorum k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.branches, read_ids(v));
            } else if (f == 1) {
                QM_TRY(k.n, read_u8(v));
            } else {
                QM_TRY(k.k, read_u8(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 10: {
        static constexpr std::array FIELDS = {"branches"sv, "accept"sv};
        kind::Race k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.branches, read_ids(v));
            } else {
                QM_TRY(k.accept, Reference::from_cbor(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    case 11: {
        static constexpr std::array FIELDS = {"body"sv, "cond"sv, "max_k"sv};
        kind::Loop k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.body, read_u32(v));
            } else if (f == 1) {
                QM_TRY(k.cond, Reference::from_cbor(v));
            } else {
                QM_TRY(k.max_k, read_u16(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    default: {
        static constexpr std::array FIELDS = {"body"sv, "on"sv, "fallback"sv};
        kind::Recover k;
        QM_CHECK(read_payload(payload, FIELDS, [&](std::size_t f, const Value &v) -> ReadResult {
            if (f == 0) {
                QM_TRY(k.body, read_u32(v));
            } else if (f == 1) {
                QM_TRY(k.on, error_class_from_cbor(v));
            } else {
                QM_TRY(k.fallback, read_u32(v));
            }
            return {};
        }));
        return NodeKind(std::move(k));
    }
    }
}

} // namespace

Value cbor_form(const NodeKind &kind) {
    return Fields().add(kind.name(), std::visit(KindPayload{}, kind.variant())).build();
}

expected<NodeKind, std::string> NodeKind::from_cbor(const Value &value) {
    std::optional<NodeKind> kind;
    QM_CHECK(read_enum(value, std::span<const std::string_view>(NODE_KIND_NAMES),
                       [&](std::size_t tag, const Value &payload) -> ReadResult {
                           QM_TRY(kind, read_kind_payload(tag, payload));
                           return {};
                       }));
    return std::move(*kind);
}

// ---- nodes and flows ----

Value cbor_form(const Node &node) {
    return Fields()
        .add("kind", cbor_form(node.kind))
        .add("grants", atom_set_cbor_form(node.grants))
        .add("declared_grants",
             node.declared_grants ? atom_set_cbor_form(*node.declared_grants) : Value::null())
        .add("budget", cbor_form(node.budget))
        .add("span", node.span ? cbor_form(*node.span) : Value::null())
        .build();
}

namespace {

constexpr std::string_view NODE_FIELDS[] = {"kind", "grants", "declared_grants", "budget", "span"};
constexpr std::uint32_t NODE_REQUIRED = bits({0, 1, 3});
// No atom is written in fewer bytes than {"domain": "", "action": "", "resource": ""}.
constexpr std::size_t MIN_ATOM_BYTES = 25;

// One field of the node map, by its index in NODE_FIELDS.
ReadResult read_node_field(Node &node, std::size_t field, const Value &v) {
    switch (field) {
    case 0: {
        QM_TRY(node.kind, NodeKind::from_cbor(v));
        break;
    }
    case 1: {
        QM_TRY(node.grants, atom_set_from_cbor(v));
        break;
    }
    case 2: {
        if (is_bare_null(v)) {
            node.declared_grants.reset();
        } else {
            QM_TRY(node.declared_grants, atom_set_from_cbor(v));
        }
        break;
    }
    case 3: {
        QM_TRY(node.budget, budget_from_cbor(v));
        break;
    }
    default: {
        if (is_bare_null(v)) {
            node.span.reset();
        } else {
            QM_TRY(node.span, Span::from_cbor(v));
        }
        break;
    }
    }
    return {};
}

using Next = cbor::PullReader::Next;

// The next item of `in` as a tree when it is a map, tags looked through; anything else fails as
// `read_map` would on it, named from its head.
Pull<Value> pull_map_tree(cbor::PullReader &in) {
    QM_TRY(int tags, enter_tags(in));
    if (in.peek() != Next::Map) {
        QM_TRY(std::string found, describe_next(in));
        return unexpected(invalid_type(found, "map"));
    }
    QM_TRY(Value tree, in.read());
    leave_tags(in, tags);
    return tree;
}

// An atom set, atom by atom, as `atom_set_from_cbor` reads it from a tree.
Pull<AtomSet> pull_atom_set(cbor::PullReader &in) {
    QM_TRY(std::vector<GrantAtom> atoms,
           pull_list<GrantAtom>(in, MIN_ATOM_BYTES, [](cbor::PullReader &in) -> Pull<GrantAtom> {
               QM_TRY(Value tree, pull_map_tree(in));
               QM_TRY(GrantAtom atom, grant_atom_from_cbor(tree));
               return atom;
           }));
    return AtomSet(std::make_move_iterator(atoms.begin()), std::make_move_iterator(atoms.end()));
}

// Skips the rest of an entered container; its entries are one item each, or two for a map.
Pull<void> skip_rest(cbor::PullReader &in, cbor::PullReader::Container &container, int items) {
    while (in.next_in(container))
        for (int k = 0; k < items; ++k)
            QM_CHECK(in.skip());
    return {};
}

// A node's kind as `NodeKind::from_cbor` reads it from a tree, with the same result, but the
// parts a wrong type would make large (the kind itself, its key, its payload) named from their
// heads rather than read.
Pull<NodeKind> pull_kind(cbor::PullReader &in) {
    QM_TRY(int tags, enter_tags(in));
    if (in.peek() == Next::Other) { // a variant's name, or a scalar of the wrong type
        QM_TRY(Value value, in.read());
        leave_tags(in, tags);
        QM_TRY(NodeKind kind, NodeKind::from_cbor(value));
        return kind;
    }
    const auto not_one_entry = [] { return invalid_type("map", "map"); };
    if (in.peek() != Next::Map) {
        QM_TRY(std::string found, describe_next(in));
        return unexpected(invalid_type(found, "map"));
    }
    QM_TRY(cbor::PullReader::Container map, in.enter());
    if ((!map.indefinite && map.left != 1) || !in.next_in(map)) {
        QM_CHECK(skip_rest(in, map, 2));
        return unexpected(not_one_entry());
    }
    // The only entry, unless an indefinite map has more: that outranks whatever the entry gives,
    // so the entry's failure waits until the map's end has been seen.
    std::optional<std::string> failure;
    std::optional<NodeKind> kind;
    const std::span<const std::string_view> names(NODE_KIND_NAMES);
    std::size_t index = names.size();
    QM_TRY(int key_tags, enter_tags(in));
    if (in.peek() == Next::Other) {
        QM_TRY(Value key, in.read());
        if (!key.is(cbor::Kind::Text))
            failure = invalid_type(key, "str");
        else if (index = ir_read::detail::find_name(names, key.as_text()); index == names.size())
            failure = unknown_variant(key.as_text(), names);
    } else {
        QM_TRY(std::string found, describe_next(in));
        failure = invalid_type(found, "str");
    }
    leave_tags(in, key_tags);
    if (failure) {
        QM_CHECK(in.skip());
    } else {
        // Every kind's payload is a record: a map.
        auto payload = pull_map_tree(in);
        if (!payload) {
            if (std::holds_alternative<CanonicalError>(payload.error()))
                return unexpected(std::move(payload).error());
            failure = std::get<std::string>(std::move(payload).error());
        } else if (auto read = read_kind_payload(index, *payload); !read) {
            failure = std::move(read).error();
        } else {
            kind = std::move(*read);
        }
    }
    if (in.next_in(map)) {
        QM_CHECK(skip_rest(in, map, 2));
        return unexpected(not_one_entry());
    }
    leave_tags(in, tags);
    if (failure)
        return unexpected(std::move(*failure));
    return std::move(*kind);
}

// A node, field by field: its kind and its atom sets pulled, its small fields read as trees.
Pull<Node> pull_node(cbor::PullReader &in) {
    Node node;
    auto field = [&](std::size_t index, cbor::PullReader &in) -> Pull<void> {
        switch (index) {
        case 0: {
            QM_TRY(node.kind, pull_kind(in));
            return {};
        }
        case 1: {
            QM_TRY(node.grants, pull_atom_set(in));
            return {};
        }
        case 2:
            if (in.peek() != Next::Other) { // null is a scalar: anything else is a set or fails
                QM_TRY(node.declared_grants, pull_atom_set(in));
                return {};
            }
            break;
        default:
            break;
        }
        QM_TRY(Value tree, in.read());
        QM_CHECK(read_node_field(node, index, tree));
        return {};
    };
    QM_CHECK(pull_record(in, NODE_FIELDS, NODE_REQUIRED, field));
    return node;
}

} // namespace

expected<Node, std::string> Node::from_cbor(const Value &value) {
    Node node;
    QM_CHECK(read_record(value, NODE_FIELDS, NODE_REQUIRED,
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             return read_node_field(node, field, v);
                         }));
    return node;
}

Value cbor_form(const Flow &flow) {
    return Fields()
        .add("name", Value::text(flow.name))
        .add("root", Value::integer(flow.root))
        .add("nodes", list_form(flow.nodes))
        .add("budget", cbor_form(flow.budget))
        .add("profiles", list_form(flow.profiles))
        .build();
}

namespace {

constexpr std::string_view FLOW_FIELDS[] = {"name", "root", "nodes", "budget", "profiles"};
constexpr std::size_t FLOW_NODES = 2;
constexpr std::uint32_t FLOW_REQUIRED = bits({0, 1, 2, 3});
// No node is written in fewer bytes: the smallest, {"kind": {"seq": {"children": []}},
// "grants": [], "budget": {}}, takes 38.
constexpr std::size_t MIN_NODE_BYTES = 32;

// One field of the flow map, by its index in FLOW_FIELDS.
ReadResult read_flow_field(Flow &flow, std::size_t field, const Value &v) {
    switch (field) {
    case 0: {
        QM_TRY(flow.name, read_text(v));
        break;
    }
    case 1: {
        QM_TRY(flow.root, read_u32(v));
        break;
    }
    case FLOW_NODES: {
        QM_TRY(flow.nodes, read_list<Node>(v));
        break;
    }
    case 3: {
        QM_TRY(flow.budget, budget_from_cbor(v));
        break;
    }
    default: {
        QM_TRY(const cbor::Array *array, read_array(v));
        for (const Value &element : *array) {
            QM_TRY(Profile profile, profile_from_cbor(element));
            flow.profiles.insert(profile);
        }
        break;
    }
    }
    return {};
}

} // namespace

expected<Flow, std::string> Flow::from_cbor(const Value &value) {
    Flow flow;
    QM_CHECK(read_record(value, FLOW_FIELDS, FLOW_REQUIRED,
                         [&](std::size_t field, const Value &v) -> ReadResult {
                             return read_flow_field(flow, field, v);
                         }));
    return flow;
}

Pull<Flow> pull_flow(cbor::PullReader &in) {
    Flow flow;
    auto field = [&](std::size_t index, cbor::PullReader &in) -> Pull<void> {
        if (index == FLOW_NODES) {
            // One node at a time, field by field.
            QM_TRY(flow.nodes, pull_list<Node>(in, MIN_NODE_BYTES, pull_node));
            return {};
        }
        QM_TRY(Value tree, in.read());
        QM_CHECK(read_flow_field(flow, index, tree));
        return {};
    };
    QM_CHECK(pull_record(in, FLOW_FIELDS, FLOW_REQUIRED, field));
    return flow;
}

// ---- canonical writing, node by node ----

void write_head(cbor::Bytes &out, std::uint8_t major, std::uint64_t count) {
    const auto type = static_cast<std::uint8_t>(major << 5);
    auto put_be = [&](std::uint64_t value, int bytes) {
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    if (count < 24) {
        out.push_back(static_cast<std::uint8_t>(type | count));
    } else if (count <= 0xff) {
        out.push_back(type | 24);
        put_be(count, 1);
    } else if (count <= 0xffff) {
        out.push_back(type | 25);
        put_be(count, 2);
    } else if (count <= 0xffff'ffff) {
        out.push_back(type | 26);
        put_be(count, 4);
    } else {
        out.push_back(type | 27);
        put_be(count, 8);
    }
}

namespace {
expected<void, CanonicalError> put_canonical(cbor::Bytes &out, Value value) {
    QM_TRY(Value canonical_value, cbor::canonicalize(std::move(value)));
    cbor::encode_into(canonical_value, out);
    return {};
}
} // namespace

expected<void, CanonicalError> write_canonical(const Flow &flow, cbor::Bytes &out) {
    // The flow map's keys in canonical order: name, root, nodes, budget, profiles.
    write_head(out, 5, 5);
    cbor::encode_into(Value::text("name"), out);
    cbor::encode_into(Value::text(flow.name), out);
    cbor::encode_into(Value::text("root"), out);
    cbor::encode_into(Value::integer(flow.root), out);
    cbor::encode_into(Value::text("nodes"), out);
    write_head(out, 4, flow.nodes.size());
    for (const Node &node : flow.nodes)
        QM_CHECK(put_canonical(out, cbor_form(node)));
    cbor::encode_into(Value::text("budget"), out);
    QM_CHECK(put_canonical(out, cbor_form(flow.budget)));
    cbor::encode_into(Value::text("profiles"), out);
    cbor::encode_into(list_form(flow.profiles), out);
    return {};
}

} // namespace qm
