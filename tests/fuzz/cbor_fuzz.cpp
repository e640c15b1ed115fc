// tests/fuzz/cbor_fuzz.cpp: bounded, seeded mutation fuzzing of the CBOR reader and writer.
//
// Valid encodings of random trees are mutated (bit flips, byte overwrites with interesting head
// bytes, insertions, deletions, truncations) and random byte strings are added. Whatever the
// reader accepts must re-encode, read back as the same tree, and encode to the same bytes again.
// The pull reader, taking every input apart piece by piece, must read the same tree or fail with
// the same error, and passing over an input must accept and refuse exactly what reading does.
#include "core/cbor.h"
#include "tests/support/rng.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

using namespace qm;
using namespace qm::cbor;

namespace {

using qm::testing::Rng;

int failures = 0;
long inputs = 0, accepted = 0;

void fail(const char *what, const Bytes &input) {
    std::fprintf(stderr, "cbor_fuzz: %s; input:", what);
    for (auto b : input)
        std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "\n");
    if (++failures > 10)
        std::exit(1);
}

Int random_int(Rng &rng) {
    switch (rng.below(4)) {
    case 0:
        return static_cast<Int>(rng.below(30)) - 5;
    case 1:
        return static_cast<std::int64_t>(rng.next());
    case 2:
        return static_cast<Int>(rng.next());
    default: {
        const auto wide = (static_cast<unsigned __int128>(rng.next()) << 64) | rng.next();
        return static_cast<Int>(wide >> rng.below(64));
    }
    }
}

double random_float(Rng &rng) {
    static const double specials[] = {0.0, -0.0, 1.5, 0.1, 65504.0, 1e300, 5.960464477539063e-8};
    switch (rng.below(4)) {
    case 0:
        return specials[rng.below(std::size(specials))];
    case 1: // a half, widened: exercise short forms and NaN payloads
        return std::bit_cast<double>((rng.next() & 0x8000'0000'0000'0000) |
                                     (0x7FF0'0000'0000'0000) | ((rng.below(1024)) << 42));
    default:
        return std::bit_cast<double>(rng.next());
    }
}

std::string random_text(Rng &rng) {
    static const char *pieces[] = {
        "a", "b", "aa", "z", "\xC3\xBC", "\xE6\xB0\xB4", "\xF0\x90\x85\x91", "key", "\x7F"};
    std::string s;
    const auto n = rng.below(5);
    for (std::uint64_t i = 0; i < n; ++i)
        s += pieces[rng.below(std::size(pieces))];
    return s;
}

Value random_value(Rng &rng, int depth) {
    const auto choice = rng.below(depth > 6 ? 6 : 10);
    switch (choice) {
    case 0:
        return Value::integer(random_int(rng));
    case 1: {
        Bytes b(rng.below(20));
        for (auto &x : b)
            x = static_cast<std::uint8_t>(rng.next());
        return Value::bytes(std::move(b));
    }
    case 2:
        return Value::floating(random_float(rng));
    case 3:
        return Value::text(random_text(rng));
    case 4:
        return rng.below(3) == 0 ? Value::null() : Value::boolean(rng.below(2) == 1);
    case 5:
        return Value::integer(static_cast<int>(rng.below(3)));
    case 6: { // tags 2 and 3 are left to the mutations: the reader gives them meaning
        std::uint64_t number = rng.below(3) == 0 ? rng.next() : rng.below(40);
        if (number == 2 || number == 3)
            number += 40;
        return Value::tag(number, random_value(rng, depth + 1));
    }
    case 7:
    case 8: {
        Array a;
        const auto n = rng.below(6);
        for (std::uint64_t i = 0; i < n; ++i)
            a.push_back(random_value(rng, depth + 1));
        return Value::array(std::move(a));
    }
    default: {
        Map m;
        const auto n = rng.below(6);
        for (std::uint64_t i = 0; i < n; ++i)
            m.emplace_back(random_value(rng, depth + 1), random_value(rng, depth + 1));
        return Value::map(std::move(m));
    }
    }
}

// Tag 2 or 3 around a short byte string (possible from an indefinite string) reads back as an
// integer once written with a definite length, so such trees change on their first round trip.
bool has_short_bignum_tag(const Value &v) {
    switch (v.kind()) {
    case Kind::Tag: {
        const auto &t = v.as_tag();
        if ((t.number == 2 || t.number == 3) && t.value().is(Kind::Bytes) &&
            t.value().as_bytes().size() <= 16)
            return true;
        return has_short_bignum_tag(t.value());
    }
    case Kind::Array:
        for (const auto &e : v.as_array())
            if (has_short_bignum_tag(e))
                return true;
        return false;
    case Kind::Map:
        for (const auto &[k, e] : v.as_map())
            if (has_short_bignum_tag(k) || has_short_bignum_tag(e))
                return true;
        return false;
    default:
        return false;
    }
}

// The first item of `in` rebuilt through the pull reader: containers and tags entered head by
// head, or (one time in `whole`, if not 0) read whole at once.
expected<Value, CanonicalError> pull_tree(PullReader &in, Rng &rng, std::uint64_t whole) {
    const PullReader::Next next = in.peek();
    if (next == PullReader::Next::Other || (whole != 0 && rng.below(whole) == 0))
        return in.read();
    if (next == PullReader::Next::Tag) {
        QM_TRY(std::uint64_t number, in.enter_tag());
        QM_TRY(Value inner, pull_tree(in, rng, whole));
        in.leave_tag();
        return Value::tag(number, std::move(inner));
    }
    QM_TRY(PullReader::Container c, in.enter());
    if (next == PullReader::Next::Array) {
        Array a;
        while (in.next_in(c)) {
            QM_TRY(Value element, pull_tree(in, rng, whole));
            a.push_back(std::move(element));
        }
        return Value::array(std::move(a));
    }
    Map m;
    while (in.next_in(c)) {
        QM_TRY(Value key, pull_tree(in, rng, whole));
        QM_TRY(Value value, pull_tree(in, rng, whole));
        m.emplace_back(std::move(key), std::move(value));
    }
    return Value::map(std::move(m));
}

void check(const Bytes &input) {
    static Rng rng{0x9011}; // how the pull reader takes inputs apart
    ++inputs;
    auto decoded = decode(input);
    // The pull reader reads the same item, or fails the same way, however it is taken apart;
    // passing over the item checks it by the same rules.
    PullReader in(input);
    auto pulled = pull_tree(in, rng, rng.below(2) * 8);
    if (pulled.has_value() != decoded.has_value() ||
        (decoded ? !(*pulled == *decoded) : !(pulled.error() == decoded.error())))
        return fail("the pull reader and decode disagree", input);
    PullReader passer(input), reader(input);
    auto skipped = passer.skip();
    (void)reader.read();
    if (skipped.has_value() != decoded.has_value() ||
        (!decoded && !(skipped.error() == decoded.error())) ||
        (decoded && passer.offset() != reader.offset()))
        return fail("skipping and decode disagree", input);
    if (!decoded)
        return;
    ++accepted;
    auto canonical = canonicalize(*decoded);
    if (!canonical)
        return fail("canonicalize failed", input);
    const Bytes first = encode_canonical(*canonical).value();
    auto again = decode(first);
    if (!again)
        return fail("canonical bytes do not read back", input);
    if (!has_short_bignum_tag(*canonical) && !(*again == *canonical))
        return fail("round trip changed the tree", input);
    const Bytes second = encode_canonical(*again).value();
    auto third = decode(second);
    if (!third || !(*third == *again) || encode_canonical(*third).value() != second)
        return fail("second round trip is not stable", input);
}

void mutate(Rng &rng, Bytes &b) {
    static const std::uint8_t interesting[] = {0x00, 0x17, 0x18, 0x1B, 0x1F, 0x3B, 0x5B, 0x5F,
                                               0x7B, 0x7F, 0x9B, 0x9F, 0xBB, 0xBF, 0xC2, 0xC3,
                                               0xDB, 0xF7, 0xF8, 0xF9, 0xFB, 0xFF, 0x80, 0xC0};
    const auto rounds = 1 + rng.below(4);
    for (std::uint64_t r = 0; r < rounds; ++r) {
        const auto pos = b.empty() ? 0 : rng.below(b.size());
        switch (rng.below(6)) {
        case 0:
            if (!b.empty())
                b[pos] ^= static_cast<std::uint8_t>(1u << rng.below(8));
            break;
        case 1:
            if (!b.empty())
                b[pos] = interesting[rng.below(std::size(interesting))];
            break;
        case 2:
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos),
                     interesting[rng.below(std::size(interesting))]);
            break;
        case 3:
            if (!b.empty())
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
            break;
        case 4:
            b.resize(pos);
            break;
        default:
            if (!b.empty())
                b[pos] = static_cast<std::uint8_t>(rng.next());
            break;
        }
    }
}

} // namespace

// Usage: cbor_fuzz [rounds [seed]]; the defaults keep a sanitizer build within a few seconds.
int main(int argc, char **argv) {
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 5000;
    Rng rng{argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 0x5EED'CB08};
    constexpr int MUTATIONS = 40;
    for (long t = 0; t < rounds; ++t) {
        const Value tree = random_value(rng, 0);
        const Bytes valid = encode_canonical(tree).value();
        auto back = decode(valid);
        if (!back)
            fail("a written tree does not read back", valid);
        check(valid);
        for (int m = 0; m < MUTATIONS; ++m) {
            Bytes b = valid;
            mutate(rng, b);
            check(b);
        }
        Bytes noise(rng.below(64));
        for (auto &x : noise)
            x = static_cast<std::uint8_t>(rng.next());
        check(noise);
    }
    // Deep nesting near the limit, with mutations.
    for (int i = 0; i < 200; ++i) {
        Bytes b(250 + rng.below(12), static_cast<std::uint8_t>(0x81 + 0x40 * rng.below(2)));
        b.push_back(0x00);
        mutate(rng, b);
        check(b);
    }
    if (failures) {
        std::fprintf(stderr, "cbor_fuzz: %d failures\n", failures);
        return 1;
    }
    std::printf("cbor_fuzz: ok, %ld inputs, %ld read\n", inputs, accepted);
    return 0;
}
