// tests/fuzz/qm_fuzz.cpp: bounded, seeded mutation fuzzing of the `.qm` loader.
//
// Valid files of several flows are mutated two ways: as bytes (bit flips, interesting head
// bytes, insertions, deletions, truncations, repeated ranges) and as value trees (entries
// replaced by random values, dropped, repeated or wrapped in tags, then encoded again). Hostile
// files (deep nesting, huge declared lengths) are added. Every input must load or fail with a
// message, and the node-at-a-time reader must give exactly what the whole-tree reader gives;
// whatever loads must save again, load back as the same flow with the same bytes, and answer
// validation, preorder and its digest.
#include "tests/support/rng.h"
#include "tests/support/tree_forms.h"
#include "tests/support/tree_reader.h"
#include <cstdio>
#include <cstdlib>

#include "core/cbor_write.h"
#include "ir/cbor_form.h"
#include "ir/digest.h"
#include "ir/document.h"
#include "tests/ir/ir_fixtures.h"

using namespace qm;
using cbor::Bytes;
using cbor::Value;

namespace {

using qm::testing::Rng;

int failures = 0;
long inputs = 0, loaded = 0;

void fail(const char *what, const Bytes &input) {
    std::fprintf(stderr, "qm_fuzz: %s; input (%zu bytes):", what, input.size());
    for (std::size_t i = 0; i < input.size() && i < 400; ++i)
        std::fprintf(stderr, " %02x", input[i]);
    std::fprintf(stderr, "\n");
    if (++failures > 10)
        std::exit(1);
}

void check(const Bytes &input) {
    ++inputs;
    auto flow = decode_container(input);
    // The node-at-a-time reader and the whole-tree reader agree on every input: the same flow,
    // or the same error with the same text.
    auto reference = oracle::decode_container_via_tree(input);
    if (flow.has_value() != reference.has_value())
        fail(flow ? "only the node-at-a-time reader loads it" : "only the tree reader loads it",
             input);
    else if (flow ? !(*flow == *reference)
                  : !(flow.error() == reference.error()) ||
                        flow.error().message() != reference.error().message())
        fail("the node-at-a-time reader and the tree reader disagree", input);
    if (!flow) {
        if (flow.error().message().empty())
            fail("an error without a message", input);
        return;
    }
    ++loaded;
    auto saved = encode_container(*flow);
    if (!saved) {
        fail("a loaded flow does not save", input);
        return;
    }
    auto again = decode_container(*saved);
    if (!again || !(*again == *flow)) {
        fail("a saved flow does not load back equal", input);
        return;
    }
    if (encode_container(*again).value() != *saved)
        fail("saving twice gives different bytes", input);
    if (canonical_bytes(*flow) != oracle::canonical(oracle::flow(*flow)))
        fail("the direct writer and the value tree disagree", input);
    if (!flow->digest())
        fail("a loaded flow has no digest", input);
    std::size_t cycle_ids = 0;
    for (const auto &error : flow->validate()) {
        if (error.message().empty())
            fail("a validation error without a message", input);
        if (const auto *cycle = std::get_if<ValidationError::Cycle>(&error.value))
            cycle_ids += cycle->path.size();
    }
    if (cycle_ids > MAX_REPORTED_CYCLE_IDS + flow->nodes.size() + 1)
        fail("validation reports more cycle ids than its bound", input);
    if (flow->preorder().size() > flow->nodes.size())
        fail("preorder lists more nodes than the arena holds", input);
}

Bytes with_header(const Bytes &document) {
    Bytes out(CONTAINER_MAGIC.begin(), CONTAINER_MAGIC.end());
    out.push_back(1);
    out.push_back(0);
    out.insert(out.end(), document.begin(), document.end());
    return out;
}

// ---- byte mutations ----

constexpr std::uint8_t INTERESTING[] = {0x00, 0x01, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1f, 0x20,
                                        0x38, 0x40, 0x5b, 0x5f, 0x60, 0x7b, 0x7f, 0x80, 0x9b,
                                        0x9f, 0xa0, 0xbb, 0xbf, 0xc0, 0xc2, 0xc3, 0xd8, 0xf4,
                                        0xf5, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xff};

Bytes mutate_bytes(Bytes b, Rng &rng) {
    const std::uint64_t rounds = 1 + rng.below(4);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        const std::size_t n = b.size();
        switch (rng.below(7)) {
        case 0:
            if (n)
                b[rng.below(n)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1:
            if (n)
                b[rng.below(n)] = INTERESTING[rng.below(std::size(INTERESTING))];
            break;
        case 2:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(n + 1)),
                     INTERESTING[rng.below(std::size(INTERESTING))]);
            break;
        case 3:
            if (n)
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng.below(n)));
            break;
        case 4:
            b.resize(rng.below(n + 1));
            break;
        case 5:
            if (n) { // repeat a short range elsewhere
                std::size_t from = rng.below(n), len = 1 + rng.below(16);
                len = std::min(len, n - from);
                Bytes range(b.begin() + static_cast<std::ptrdiff_t>(from),
                            b.begin() + static_cast<std::ptrdiff_t>(from + len));
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(n + 1)), range.begin(),
                         range.end());
            }
            break;
        default:
            if (n > 10) // a random byte after the header
                b[10 + rng.below(n - 10)] = static_cast<std::uint8_t>(rng.next());
            break;
        }
    }
    return b;
}

// ---- tree mutations ----

Value random_value(Rng &rng, int depth = 0) {
    switch (rng.below(depth > 2 ? 9 : 11)) {
    case 0:
        return Value::null();
    case 1:
        return Value::integer(static_cast<std::int64_t>(rng.below(40)) - 5);
    case 2: {
        static const cbor::Int big[] = {255,
                                        256,
                                        65535,
                                        65536,
                                        4294967295,
                                        4294967296,
                                        static_cast<cbor::Int>(UINT64_MAX),
                                        static_cast<cbor::Int>(1) << 64,
                                        INT64_MIN,
                                        static_cast<cbor::Int>(INT64_MIN) - 1};
        return Value::integer(big[rng.below(std::size(big))]);
    }
    case 3: {
        static const char *texts[] = {
            "",    "a",    "b",     "c",      "all",     "first",  "any",
            "seq", "step", "label", "any_of", "other",   "prompt", "1.50",
            "1e3", "abc",  "secs",  "nanos",  "default", "join",   "budget_exceeded"};
        return Value::text(texts[rng.below(std::size(texts))]);
    }
    case 4:
        return Value::floating(rng.below(2) ? 1.5 : 1e300);
    case 5:
        return Value::boolean(rng.below(2) == 1);
    case 6:
        return Value::bytes(Bytes(rng.below(20), 0));
    case 7:
        return Value::tag(rng.below(4), Value::integer(rng.below(5)));
    case 8:
        return Value::tag(
            2, Value::bytes(Bytes(17 + rng.below(3), static_cast<std::uint8_t>(rng.below(2)))));
    case 9: {
        cbor::Array a;
        for (std::uint64_t i = rng.below(3); i > 0; --i)
            a.push_back(random_value(rng, depth + 1));
        return Value::array(std::move(a));
    }
    default: {
        cbor::Map m;
        for (std::uint64_t i = rng.below(3); i > 0; --i)
            m.emplace_back(random_value(rng, depth + 1), random_value(rng, depth + 1));
        return Value::map(std::move(m));
    }
    }
}

// Every value of the tree, for picking one to change.
void collect(Value &v, std::vector<Value *> &out) {
    out.push_back(&v);
    if (v.is(cbor::Kind::Array))
        for (auto &e : v.as_array())
            collect(e, out);
    else if (v.is(cbor::Kind::Map))
        for (auto &[k, e] : v.as_map())
            collect(e, out);
    else if (v.is(cbor::Kind::Tag))
        collect(std::get<cbor::Tag>(v.variant()).value(), out);
}

Value mutate_tree(Value tree, Rng &rng) {
    const std::uint64_t rounds = 1 + rng.below(3);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        std::vector<Value *> all;
        collect(tree, all);
        Value &target = *all[rng.below(all.size())];
        switch (rng.below(6)) {
        case 0:
            target = random_value(rng);
            break;
        case 1:
            target = Value::tag(rng.below(40), std::move(target));
            break;
        case 2:
            if (target.is(cbor::Kind::Map) && !target.as_map().empty()) {
                auto &m = target.as_map();
                m.erase(m.begin() + static_cast<std::ptrdiff_t>(rng.below(m.size())));
            }
            break;
        case 3:
            if (target.is(cbor::Kind::Map) && !target.as_map().empty()) {
                auto &m = target.as_map();
                auto entry = m[rng.below(m.size())];
                m.push_back(std::move(entry));
            }
            break;
        case 4:
            if (target.is(cbor::Kind::Array) && !target.as_array().empty()) {
                auto &a = target.as_array();
                if (rng.below(2))
                    a.erase(a.begin() + static_cast<std::ptrdiff_t>(rng.below(a.size())));
                else
                    a.push_back(a[rng.below(a.size())]);
            }
            break;
        default:
            if (target.is(cbor::Kind::Integer))
                target =
                    Value::integer(target.as_int() + static_cast<std::int64_t>(rng.below(3)) - 1);
            break;
        }
    }
    return tree;
}

// ---- hostile inputs ----

void hostile() {
    // Nesting far beyond the reader's depth limit, where the flow's nodes belong.
    for (std::uint8_t open : {std::uint8_t{0x81}, std::uint8_t{0xa1}, std::uint8_t{0xc6}}) {
        Bytes doc = {0xa2, 0x62, 'i', 'r', 0x63, '1', '.', '4', 0x64, 'f', 'l', 'o', 'w'};
        for (int i = 0; i < 100'000; ++i) {
            doc.push_back(open);
            if (open == 0xa1)
                doc.push_back(0x00); // an integer key, then the nested value
        }
        doc.push_back(0x00);
        check(with_header(doc));
    }
    // Declared lengths far beyond the bytes present.
    const Bytes heads[] = {
        {0x9b, 0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0xbb, 0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0x7b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0x5a, 0xff, 0xff, 0xff, 0xff},
        {0x9a, 0xff, 0xff, 0xff, 0xff},
    };
    for (const Bytes &head : heads) {
        Bytes doc = {0xa2, 0x62, 'i', 'r', 0x63, '1', '.', '4', 0x64, 'f', 'l', 'o', 'w'};
        doc.insert(doc.end(), head.begin(), head.end());
        check(with_header(doc));
        check(with_header(head));
    }
    // A nodes array that claims a million entries but holds one.
    Bytes doc = {0xa2, 0x62, 'i', 'r', 0x63, '1', '.', '4',  0x64, 'f',  'l',  'o',  'w',
                 0xa1, 0x65, 'n', 'o', 'd',  'e', 's', 0x1a, 0x00, 0x0f, 0x42, 0x40, 0x80};
    check(with_header(doc));
    // A megabyte-sized flow whose every node closes a cycle along the whole path to it (node i
    // names i + 1 and 0): unbounded, the cycle report would be quadratic.
    Flow ladder;
    ladder.name = "ladder";
    constexpr NodeId RUNGS = 20'000;
    for (NodeId i = 0; i + 1 < RUNGS; ++i)
        ladder.nodes.push_back(test::node(kind::Seq{{i + 1, 0}}));
    ladder.nodes.push_back(test::node(kind::Seq{{0}}));
    check(encode_container(ladder).value());
}

} // namespace

int main() {
    std::vector<Flow> flows = {test::reference_flow(), test::rich_flow()};
    {
        FlowBuilder b("tiny", Budget{});
        (void)b.add(test::node(kind::Seq{}));
        flows.push_back(std::move(b).finish(0).value());
    }
    std::vector<Bytes> seeds;
    std::vector<Value> trees;
    for (const Flow &flow : flows) {
        seeds.push_back(encode_container(flow).value());
        trees.push_back(
            cbor::MapBuilder().add("ir", Value::text("1.4")).add("flow", cbor_form(flow)).build());
        check(seeds.back());
    }
    // Documents of a newer minor version, and with the flow ahead of the stamp: the version
    // decides how a reading failure is reported, wherever the stamp stands.
    for (const Flow &flow : {flows[0], flows[1]}) {
        trees.push_back(
            cbor::MapBuilder().add("ir", Value::text("1.9")).add("flow", cbor_form(flow)).build());
        trees.push_back(
            cbor::MapBuilder().add("flow", cbor_form(flow)).add("ir", Value::text("1.9")).build());
        trees.push_back(
            cbor::MapBuilder().add("flow", cbor_form(flow)).add("ir", Value::text("1.4")).build());
    }
    for (std::size_t i = seeds.size(); i < trees.size(); ++i)
        seeds.push_back(with_header(cbor::encode_canonical(trees[i]).value()));

    Rng rng{0x0051'4d46'555a'5a00};
    for (int i = 0; i < 10000; ++i)
        check(mutate_bytes(seeds[rng.below(seeds.size())], rng));
    for (int i = 0; i < 10000; ++i) {
        Value tree = mutate_tree(trees[rng.below(trees.size())], rng);
        check(with_header(cbor::encode_canonical(tree).value()));
    }
    for (int i = 0; i < 500; ++i) { // random bytes behind a valid header
        Bytes b(rng.below(64));
        for (auto &x : b)
            x = static_cast<std::uint8_t>(rng.next());
        check(with_header(b));
    }
    hostile();

    std::printf("qm_fuzz: %ld inputs, %ld loaded, %d failures\n", inputs, loaded, failures);
    return failures == 0 ? 0 : 1;
}
