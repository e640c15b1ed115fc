// ir/cbor_form.cpp: every IR record written as canonical bytes and as a value tree, and read
// back from a tree, all three driven by the field tables of ir/schema.h.
#include "ir/cbor_form.h"

#include <array>
#include <limits>

#include "core/cbor_write.h"
#include "ir/read.h"
#include "ir/schema.h"

namespace qm {

using cbor::Value;
using namespace ir_read;

namespace {

// ---- reading a field's value by the type of its member ----

[[nodiscard]] ReadResult read_value(const Value &v, std::uint8_t &out) {
    QM_TRY(out, read_u8(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, std::uint16_t &out) {
    QM_TRY(out, read_u16(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, std::uint32_t &out) {
    QM_TRY(out, read_u32(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, std::uint64_t &out) {
    QM_TRY(out, read_u64(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, std::string &out) {
    QM_TRY(out, read_text(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, Decimal &out) {
    QM_TRY(out, usd_from_cbor(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, Duration &out) {
    QM_TRY(out, read_duration(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, JoinPolicy &out) {
    QM_TRY(out, join_policy_from_cbor(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, ErrorClass &out) {
    QM_TRY(out, error_class_from_cbor(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, Profile &out) {
    QM_TRY(out, profile_from_cbor(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, CtxSource &out) {
    QM_TRY(out, CtxSource::from_cbor(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, When &out) {
    QM_TRY(out, When::from_cbor(v));
    return {};
}
[[nodiscard]] ReadResult read_value(const Value &v, NodeKind &out) {
    QM_TRY(out, NodeKind::from_cbor(v));
    return {};
}
template <record::HasFields R> [[nodiscard]] ReadResult read_value(const Value &v, R &out);
template <class T> [[nodiscard]] ReadResult read_value(const Value &v, std::optional<T> &out);
template <class T> [[nodiscard]] ReadResult read_value(const Value &v, std::vector<T> &out);
template <class T, class C>
[[nodiscard]] ReadResult read_value(const Value &v, std::set<T, C> &out);

// An optional value: a bare null is absent, anything else (a null inside a tag included) is
// read by the value's type.
template <class T> [[nodiscard]] ReadResult read_value(const Value &v, std::optional<T> &out) {
    if (is_bare_null(v)) {
        out.reset();
        return {};
    }
    T value{};
    QM_CHECK(read_value(v, value));
    out = std::move(value);
    return {};
}

// A list, element by element in array order. Lists of records grow with the records actually
// read: a record can be far larger than the tree node it comes from, so reserving for the
// declared length would let an array of junk claim gigabytes.
template <class T> [[nodiscard]] ReadResult read_value(const Value &v, std::vector<T> &out) {
    QM_TRY(const cbor::Array *array, read_array(v));
    out.clear();
    if constexpr (std::is_integral_v<T>)
        out.reserve(array->size());
    for (const Value &element : *array) {
        T item{};
        QM_CHECK(read_value(element, item));
        out.push_back(std::move(item));
    }
    return {};
}

// A set: elements inserted in array order, so repeats merge and the order does not matter.
template <class T, class C>
[[nodiscard]] ReadResult read_value(const Value &v, std::set<T, C> &out) {
    QM_TRY(const cbor::Array *array, read_array(v));
    out.clear();
    for (const Value &element : *array) {
        T item{};
        QM_CHECK(read_value(element, item));
        out.insert(std::move(item));
    }
    return {};
}

// The field of `record` at `index` in its table, read from `v`.
template <record::HasFields R>
[[nodiscard]] ReadResult read_field_at(R &record, std::size_t index, const Value &v) {
    ReadResult result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I &&
                (result = read_value(v, record.*std::get<I>(record::Fields<R>::list).member),
                 true)) ||
               ...);
    }
    (std::make_index_sequence<record::field_count<R>>{});
    return result;
}

// A record read by the general rules from its table: keys matched against the field names,
// unknown keys skipped, repeats refused, then the first required field that did not occur.
template <record::HasFields R> [[nodiscard]] Read<R> read_fields(const Value &value) {
    static constexpr auto NAMES = record::field_names<R>();
    R record{};
    QM_CHECK(read_record(value, NAMES, record::required_mask<R>(),
                         [&](std::size_t index, const Value &v) -> ReadResult {
                             return read_field_at(record, index, v);
                         }));
    return record;
}

template <record::HasFields R> [[nodiscard]] ReadResult read_value(const Value &v, R &out) {
    QM_TRY(out, read_fields<R>(v));
    return {};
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
[[nodiscard]] Read<E> read_unit_enum(const Value &value,
                                     const std::array<std::string_view, N> &names) {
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

expected<Profile, ReadError> profile_from_cbor(const Value &value) {
    return read_unit_enum<Profile>(value, PROFILE_NAMES);
}
expected<JoinPolicy, ReadError> join_policy_from_cbor(const Value &value) {
    return read_unit_enum<JoinPolicy>(value, JOIN_NAMES);
}
expected<ErrorClass, ReadError> error_class_from_cbor(const Value &value) {
    return read_unit_enum<ErrorClass>(value, std::to_array(ERROR_CLASS_NAMES));
}

void cbor_write(cbor::Writer &w, Profile profile) {
    w.text(profile_cbor_text(profile));
}
void cbor_write(cbor::Writer &w, JoinPolicy join) {
    w.text(join_policy_name(join));
}
void cbor_write(cbor::Writer &w, ErrorClass cls) {
    w.text(error_class_name(cls));
}

// ---- grant atoms ----

Value atom_set_cbor_form(const AtomSet &atoms) {
    return cbor_form(atoms);
}

expected<GrantAtom, ReadError> grant_atom_from_cbor(const Value &value) {
    return read_fields<GrantAtom>(value);
}

expected<AtomSet, ReadError> atom_set_from_cbor(const Value &value) {
    AtomSet atoms;
    QM_CHECK(read_value(value, atoms));
    return atoms;
}

// ---- budgets ----

expected<Decimal, ReadError> usd_from_cbor(const Value &value) {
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

expected<Budget, ReadError> budget_from_cbor(const Value &value) {
    return read_fields<Budget>(value);
}

// ---- records with a field table ----

#define QM_TABLE_RECORD(R)                                                                         \
    Value cbor_form(const R &record) {                                                             \
        return record_form(record);                                                                \
    }                                                                                              \
    void cbor_write(cbor::Writer &w, const R &record) {                                            \
        write_record(w, record);                                                                   \
    }

QM_TABLE_RECORD(Span)
QM_TABLE_RECORD(Reference)
QM_TABLE_RECORD(Ctx)
QM_TABLE_RECORD(Step)
QM_TABLE_RECORD(RouteArm)
QM_TABLE_RECORD(Node)
QM_TABLE_RECORD(Flow)
#undef QM_TABLE_RECORD

expected<Span, ReadError> Span::from_cbor(const Value &value) {
    return read_fields<Span>(value);
}
expected<Reference, ReadError> Reference::from_cbor(const Value &value) {
    return read_fields<Reference>(value);
}
expected<Ctx, ReadError> Ctx::from_cbor(const Value &value) {
    return read_fields<Ctx>(value);
}
expected<Step, ReadError> Step::from_cbor(const Value &value) {
    return read_fields<Step>(value);
}
expected<RouteArm, ReadError> RouteArm::from_cbor(const Value &value) {
    return read_fields<RouteArm>(value);
}
expected<Node, ReadError> Node::from_cbor(const Value &value) {
    return read_fields<Node>(value);
}
expected<Flow, ReadError> Flow::from_cbor(const Value &value) {
    return read_fields<Flow>(value);
}

// ---- context sources and route labels: enumerations with data ----

Value cbor_form(const CtxSource &source) {
    if (source.kind == CtxSource::Kind::Other)
        return cbor::MapBuilder().add("other", Value::text(source.other)).build();
    return Value::text(CTX_SOURCE_NAMES[static_cast<std::size_t>(source.kind)]);
}

void cbor_write(cbor::Writer &w, const CtxSource &source) {
    if (source.kind == CtxSource::Kind::Other) {
        w.map(1);
        w.text("other");
        w.text(source.other);
        return;
    }
    w.text(CTX_SOURCE_NAMES[static_cast<std::size_t>(source.kind)]);
}

expected<CtxSource, ReadError> CtxSource::from_cbor(const Value &value) {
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

Value cbor_form(const When &when) {
    if (const auto *label = std::get_if<std::string>(&when.value))
        return cbor::MapBuilder().add("label", Value::text(*label)).build();
    return cbor::MapBuilder()
        .add("any_of", cbor_form(std::get<std::set<std::string>>(when.value)))
        .build();
}

void cbor_write(cbor::Writer &w, const When &when) {
    w.map(1);
    if (const auto *label = std::get_if<std::string>(&when.value)) {
        w.text("label");
        w.text(*label);
        return;
    }
    w.text("any_of");
    cbor_write(w, std::get<std::set<std::string>>(when.value));
}

expected<When, ReadError> When::from_cbor(const Value &value) {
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

// ---- node kinds: {tag: payload}, the payload read and written by its kind's table ----

namespace {

template <std::size_t I> [[nodiscard]] Read<NodeKind> read_kind(const Value &payload) {
    using Payload = std::variant_alternative_t<I, NodeKindVariant>;
    QM_TRY(auto fields, read_fields<Payload>(payload));
    return NodeKind(std::in_place_index<I>, std::move(fields));
}

// The reader of each kind's payload, by the kind's index.
constexpr auto KIND_READERS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Read<NodeKind> (*)(const Value &), sizeof...(I)>{&read_kind<I>...};
}
(std::make_index_sequence<NODE_KIND_COUNT>{});

static_assert(std::variant_size_v<NodeKindVariant> == NODE_KIND_COUNT);

} // namespace

Value cbor_form(const NodeKind &kind) {
    Value payload =
        std::visit([](const auto &fields) { return record_form(fields); }, kind.variant());
    return cbor::MapBuilder().add(kind.name(), std::move(payload)).build();
}

void cbor_write(cbor::Writer &w, const NodeKind &kind) {
    w.map(1);
    w.text(kind.name());
    std::visit([&](const auto &fields) { write_record(w, fields); }, kind.variant());
}

expected<NodeKind, ReadError> NodeKind::from_cbor(const Value &value) {
    std::optional<NodeKind> kind;
    QM_CHECK(read_enum(value, std::span<const std::string_view>(NODE_KIND_NAMES),
                       [&](std::size_t tag, const Value &payload) -> ReadResult {
                           QM_TRY(kind, KIND_READERS[tag](payload));
                           return {};
                       }));
    return std::move(*kind);
}

// ---- flows read node by node ----

namespace {

constexpr auto FLOW_FIELDS = record::field_names<Flow>();
constexpr std::size_t FLOW_NODES = [] {
    for (std::size_t i = 0; i < FLOW_FIELDS.size(); ++i)
        if (FLOW_FIELDS[i] == "nodes")
            return i;
    throw "a flow has nodes";
}();
// No node is written in fewer bytes: the smallest, {"kind": {"seq": {"children": []}},
// "grants": [], "budget": {}}, takes 38.
constexpr std::size_t MIN_NODE_BYTES = 32;

constexpr auto NODE_FIELDS = record::field_names<Node>();
constexpr std::size_t field_index(std::string_view name) {
    for (std::size_t i = 0; i < NODE_FIELDS.size(); ++i)
        if (NODE_FIELDS[i] == name)
            return i;
    throw "a node has this field";
}
constexpr std::size_t NODE_KIND = field_index("kind");
constexpr std::size_t NODE_GRANTS = field_index("grants");
constexpr std::size_t NODE_DECLARED = field_index("declared_grants");
// No atom is written in fewer bytes than {"domain": "", "action": "", "resource": ""}.
constexpr std::size_t MIN_ATOM_BYTES = 25;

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

// An atom set, atom by atom, as it is read from a tree.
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

// One node id of a list, as `read_u32` reads it from a tree: an array or a map in its place is
// named from its head, and so is whatever a tag other than a bignum's holds.
Pull<NodeId> pull_id(cbor::PullReader &in) {
    constexpr std::string_view INT = "(big)int";
    if (in.peek() == Next::Other) {
        QM_TRY(Value value, in.read());
        NodeId id = 0;
        QM_CHECK(read_value(value, id));
        return id;
    }
    if (in.peek() != Next::Tag) {
        QM_TRY(std::string found, describe_next(in));
        return unexpected(invalid_type(found, INT));
    }
    QM_TRY(std::uint64_t number, in.enter_tag());
    if (number != 2 && number != 3) {
        QM_CHECK(in.skip());
        in.leave_tag();
        return unexpected(invalid_type("tag", INT));
    }
    if (in.peek() != Next::Other) { // a bignum's value must be a byte string
        std::string found = "tag";
        if (in.peek() == Next::Tag) {
            QM_CHECK(in.skip());
        } else {
            QM_TRY(found, describe_next(in));
        }
        in.leave_tag();
        return unexpected(invalid_type(found, "bytes"));
    }
    QM_TRY(Value inner, in.read());
    in.leave_tag();
    NodeId id = 0;
    QM_CHECK(read_value(Value::tag(number, std::move(inner)), id));
    return id;
}

// A field's value, pulled where a wrong type or a long list would make its tree large: lists of
// node ids id by id, lists of records record by record; anything else read as a tree.
template <class T> Pull<void> pull_value(cbor::PullReader &in, T &out) {
    QM_TRY(Value tree, in.read());
    QM_CHECK(read_value(tree, out));
    return {};
}

template <class T> Pull<void> pull_value(cbor::PullReader &in, std::vector<T> &out) {
    if constexpr (std::is_same_v<T, NodeId>) {
        // The smallest id is one byte.
        QM_TRY(out, pull_list<NodeId>(in, 1, pull_id));
    } else if constexpr (record::HasFields<T>) {
        // The room reserved is at most the bytes left to read: a record can be far larger than
        // its bytes, so a declared length must not claim memory in records.
        QM_TRY(out, pull_list<T>(in, sizeof(T), [](cbor::PullReader &in) -> Pull<T> {
                   QM_TRY(Value tree, pull_map_tree(in));
                   T item{};
                   QM_CHECK(read_value(tree, item));
                   return item;
               }));
    } else {
        QM_TRY(Value tree, in.read());
        QM_CHECK(read_value(tree, out));
    }
    return {};
}

// A record pulled field by field over its table, as `read_fields` reads it from a tree.
template <record::HasFields R> Pull<R> pull_fields(cbor::PullReader &in) {
    static constexpr auto NAMES = record::field_names<R>();
    R out{};
    auto field = [&](std::size_t index, cbor::PullReader &in) -> Pull<void> {
        Pull<void> result;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((index == I &&
                    (result = pull_value(in, out.*std::get<I>(record::Fields<R>::list).member),
                     true)) ||
                   ...);
        }
        (std::make_index_sequence<record::field_count<R>>{});
        return result;
    };
    QM_CHECK(pull_record(in, NAMES, record::required_mask<R>(), field));
    return out;
}

template <std::size_t I> Pull<NodeKind> pull_kind_payload(cbor::PullReader &in) {
    using Payload = std::variant_alternative_t<I, NodeKindVariant>;
    QM_TRY(auto fields, pull_fields<Payload>(in));
    return NodeKind(std::in_place_index<I>, std::move(fields));
}

// The puller of each kind's payload, by the kind's index.
constexpr auto KIND_PULLERS = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Pull<NodeKind> (*)(cbor::PullReader &), sizeof...(I)>{
        &pull_kind_payload<I>...};
}
(std::make_index_sequence<NODE_KIND_COUNT>{});

// A node's kind as `NodeKind::from_cbor` reads it from a tree, with the same result, but the
// parts a wrong type would make large (the kind itself, its key, its payload) named from their
// heads rather than read, and its payload pulled field by field.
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
    std::optional<ReadError> failure;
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
        // The payload is checked whole first: a failure found part of the way through it
        // leaves the reader where the whole payload ends, to look for a second entry.
        cbor::PullReader past = in;
        QM_CHECK(past.skip());
        auto payload = KIND_PULLERS[index](in);
        if (!payload) {
            if (std::holds_alternative<CanonicalError>(payload.error()))
                return unexpected(std::move(payload).error());
            failure = std::get<ReadError>(std::move(payload).error());
            in = past;
        } else {
            kind = std::move(*payload);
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
        if (index == NODE_KIND) {
            QM_TRY(node.kind, pull_kind(in));
            return {};
        }
        // A declared cap is null or a set; null is a scalar, so anything else is a set or fails.
        if (index == NODE_GRANTS || (index == NODE_DECLARED && in.peek() != Next::Other)) {
            QM_TRY(AtomSet atoms, pull_atom_set(in));
            if (index == NODE_GRANTS)
                node.grants = std::move(atoms);
            else
                node.declared_grants = std::move(atoms);
            return {};
        }
        QM_TRY(Value tree, in.read());
        QM_CHECK(read_field_at(node, index, tree));
        return {};
    };
    QM_CHECK(pull_record(in, NODE_FIELDS, record::required_mask<Node>(), field));
    return node;
}

} // namespace

[[nodiscard]] Pull<Flow> pull_flow(cbor::PullReader &in) {
    Flow flow;
    auto field = [&](std::size_t index, cbor::PullReader &in) -> Pull<void> {
        if (index == FLOW_NODES) {
            // One node at a time, field by field.
            QM_TRY(flow.nodes, pull_list<Node>(in, MIN_NODE_BYTES, pull_node));
            return {};
        }
        QM_TRY(Value tree, in.read());
        QM_CHECK(read_field_at(flow, index, tree));
        return {};
    };
    QM_CHECK(pull_record(in, FLOW_FIELDS, record::required_mask<Flow>(), field));
    return flow;
}

} // namespace qm
