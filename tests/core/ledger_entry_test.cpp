// tests/core/ledger_entry_test.cpp: ledger entries, their canonical bytes, digests and chaining.
#include "core/cbor_write.h"
#include "core/ledger_entry.h"
#include "tests/support/grants.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

using testing::from_hex;

cbor::Bytes canonical(const LedgerEntry &entry) {
    auto bytes = to_canonical_bytes(entry);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(cbor::Bytes{});
}

std::vector<std::string> keys_of(const cbor::Value &map) {
    std::vector<std::string> keys;
    for (const auto &[k, v] : map.as_map())
        keys.push_back(k.as_text());
    return keys;
}

cbor::Value decoded(const LedgerEntry &entry) {
    return cbor::decode(canonical(entry)).value();
}

const cbor::Value &at(const cbor::Value &map, std::string_view key) {
    for (const auto &[k, v] : map.as_map())
        if (k.as_text() == key)
            return v;
    throw std::runtime_error("no key " + std::string(key));
}

Decimal dec(std::string_view text) {
    return Decimal::parse(text).value();
}
using testing::atom;

LedgerEntry sample_entry() {
    LedgerEntry e;
    e.seq = 4;
    e.run = RunId(static_cast<RunId::Value>(0x0123456789abcdefULL) << 64 | 42);
    Digest::Bytes step{};
    step[0] = 0x5a;
    e.step = StepId(Digest(step));
    e.grant.requested = GrantSet::from_atoms({atom("fs:read:/src/**"), atom("net:get:api")});
    e.grant.granted = GrantSet::from_atoms({atom("fs:read:/src/**")});
    e.grant.attenuated = GrantSet::from_atoms({atom("net:get:api")});
    e.cost = CostRecord{120, 30, dec("0.0105"), 2500, 900};
    Evidence ev;
    ev.verdict = Verdict::pass();
    ev.checker = CheckerId{"lint", 2};
    ev.key = SigningKeyId{"local"};
    ev.signature.bytes.fill(0x33);
    e.evidence = ev;
    e.journal = JournalRef{Digest(step), 3};
    e.isolation = Isolation{IsolationTier::Subprocess, {}, Worker{1, 2}};
    return e;
}

TEST(LedgerEntry, ZeroEntryCanonicalBytes) {
    LedgerEntry zero;
    auto bytes = canonical(zero);
    EXPECT_EQ(bytes.size(), 227u);

    auto head = from_hex("a8 63 72 75 6e 78 1a");
    head.insert(head.end(), 26, 0x30);
    auto seq_cost = from_hex("63 73 65 71 00 64 63 6f 73 74 a5 63 75 73 64 61 30");
    head.insert(head.end(), seq_cost.begin(), seq_cost.end());
    ASSERT_GE(bytes.size(), head.size());
    EXPECT_EQ(cbor::Bytes(bytes.begin(), bytes.begin() + head.size()), head);

    auto tail = from_hex("67 6a 6f 75 72 6e 61 6c f6 68 65 76 69 64 65 6e 63 65 f6");
    EXPECT_EQ(cbor::Bytes(bytes.end() - tail.size(), bytes.end()), tail);

    // The all-zero prev is a byte string, never null.
    EXPECT_EQ(at(decoded(zero), "prev"), cbor::Value::bytes(cbor::Bytes(32, 0)));
}

TEST(LedgerEntry, KeysInCanonicalOrder) {
    auto entry = sample_entry();
    auto tree = decoded(entry);
    EXPECT_EQ(keys_of(tree),
              (std::vector<std::string>{"run", "seq", "cost", "prev", "step", "grant", "journal",
                                        "evidence", "isolation"}));
    EXPECT_EQ(keys_of(at(tree, "grant")),
              (std::vector<std::string>{"granted", "requested", "attenuated"}));
    EXPECT_EQ(keys_of(at(tree, "cost")),
              (std::vector<std::string>{"usd", "tool_ms", "wall_ms", "tokens_in", "tokens_out"}));
    EXPECT_EQ(keys_of(at(tree, "journal")), (std::vector<std::string>{"digest", "entries"}));
    EXPECT_EQ(at(tree, "run"), cbor::Value::text(entry.run.to_text()));
    EXPECT_EQ(at(at(tree, "cost"), "usd"), cbor::Value::text("0.0105"));

    // Without isolation the key is left out; without evidence and journal they are null.
    entry.isolation.reset();
    entry.evidence.reset();
    entry.journal.reset();
    tree = decoded(entry);
    EXPECT_EQ(tree.as_map().size(), 8u);
    EXPECT_EQ(at(tree, "evidence"), cbor::Value::null());
    EXPECT_EQ(at(tree, "journal"), cbor::Value::null());
}

TEST(LedgerEntry, UsdKeepsItsScaleAndSign) {
    LedgerEntry entry;
    entry.cost.usd = dec("1.50");
    EXPECT_EQ(at(at(decoded(entry), "cost"), "usd"), cbor::Value::text("1.50"));
    entry.cost.usd = dec("1.5");
    EXPECT_EQ(at(at(decoded(entry), "cost"), "usd"), cbor::Value::text("1.5"));
    entry.cost.usd = dec("-0.25");
    EXPECT_EQ(at(at(decoded(entry), "cost"), "usd"), cbor::Value::text("-0.25"));
}

TEST(LedgerEntry, NextChainsByDigest) {
    auto previous = sample_entry();
    Digest::Bytes step{};
    step[1] = 7;
    auto next = LedgerEntry::next(previous, StepId(Digest(step)), GrantDelta{}, CostRecord{},
                                  std::nullopt, JournalRef{Digest(), 1});
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->seq, 5u);
    EXPECT_EQ(next->run, previous.run);
    EXPECT_EQ(next->prev, previous.digest().value());
    EXPECT_EQ(next->prev, Digest::of(canonical(previous)));
    EXPECT_EQ(next->step, StepId(Digest(step)));
    EXPECT_FALSE(next->isolation.has_value());
    EXPECT_FALSE(next->evidence.has_value());
    ASSERT_TRUE(next->journal.has_value());
    EXPECT_EQ(next->journal->entries, 1u);

    auto again = LedgerEntry::next(previous, StepId(), GrantDelta{}, CostRecord{}, std::nullopt,
                                   std::nullopt);
    EXPECT_EQ(again->prev, next->prev);
}

TEST(LedgerEntry, NextAfterTheLastSequenceNumberIsRefused) {
    auto previous = sample_entry();
    previous.seq = std::numeric_limits<std::uint64_t>::max() - 1;
    auto last = LedgerEntry::next(previous, StepId(), GrantDelta{}, CostRecord{}, std::nullopt,
                                  std::nullopt);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->seq, std::numeric_limits<std::uint64_t>::max());

    // Wrapping to 0 would make the entry look like the first of a run.
    auto beyond =
        LedgerEntry::next(*last, StepId(), GrantDelta{}, CostRecord{}, std::nullopt, std::nullopt);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind, CanonicalError::Kind::Encode);
    EXPECT_EQ(beyond.error().message(),
              "could not encode value as canonical CBOR: Custom(\"ledger sequence number "
              "18446744073709551615 has no successor\")");
}

TEST(LedgerEntry, DigestCoversTheEvidenceSignatureAndEveryField) {
    auto base = sample_entry();
    auto base_digest = base.digest().value();

    auto resigned = base;
    resigned.evidence->signature.bytes[63] ^= 1;
    EXPECT_NE(resigned.digest().value(), base_digest);

    auto rescaled = base;
    rescaled.cost.usd = dec("0.01050"); // equal by value, different bytes
    EXPECT_EQ(rescaled, base);
    EXPECT_NE(rescaled.digest().value(), base_digest);

    auto moved = base;
    moved.isolation->worker->served += 1;
    EXPECT_NE(moved.digest().value(), base_digest);
}

// The entry's writer spells every key out as constant bytes; the general encoders (the value
// tree canonicalised, and the field table's writer) must give the same bytes and digest for
// every shape of entry, at every boundary of a CBOR head.
struct EncodeCase {
    const char *name;
    void (*shape)(LedgerEntry &);
};

const EncodeCase ENCODE_CASES[] = {
    {"zero", [](LedgerEntry &e) { e = LedgerEntry{}; }},
    {"sample", [](LedgerEntry &) {}},
    {"seq 23", [](LedgerEntry &e) { e.seq = 23; }},
    {"seq 24", [](LedgerEntry &e) { e.seq = 24; }},
    {"seq 255", [](LedgerEntry &e) { e.seq = 255; }},
    {"seq 256", [](LedgerEntry &e) { e.seq = 256; }},
    {"seq 65536", [](LedgerEntry &e) { e.seq = 65536; }},
    {"seq 2^32", [](LedgerEntry &e) { e.seq = std::uint64_t{1} << 32; }},
    {"seq max", [](LedgerEntry &e) { e.seq = std::numeric_limits<std::uint64_t>::max(); }},
    {"counts max",
     [](LedgerEntry &e) {
         constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
         e.cost = CostRecord{MAX, MAX - 1, dec("1"), MAX, 0xFFFF'FFFF};
     }},
    {"counts at 24",
     [](LedgerEntry &e) {
         e.cost = CostRecord{24, 23, dec("0"), 0xFF, 0x100};
     }},
    {"usd negative zero", [](LedgerEntry &e) { e.cost.usd = dec("-0.00"); }},
    {"usd 1.50", [](LedgerEntry &e) { e.cost.usd = dec("1.50"); }},
    {"usd scale 28", [](LedgerEntry &e) { e.cost.usd = dec("0.0000000000000000000000000001"); }},
    {"usd 2^64", [](LedgerEntry &e) { e.cost.usd = dec("18446744073709551616"); }},
    {"usd largest", [](LedgerEntry &e) { e.cost.usd = dec("-79228162514264337593543950335"); }},
    {"usd largest at scale 28",
     [](LedgerEntry &e) { e.cost.usd = dec("7.9228162514264337593543950335"); }},
    {"run all ones", [](LedgerEntry &e) { e.run = RunId(~RunId::Value{0}); }},
    {"no optionals",
     [](LedgerEntry &e) {
         e.evidence.reset();
         e.journal.reset();
         e.isolation.reset();
     }},
    {"journal only",
     [](LedgerEntry &e) {
         e.evidence.reset();
         e.isolation.reset();
         e.journal = JournalRef{Digest(), std::numeric_limits<std::uint32_t>::max()};
     }},
    {"isolation without worker",
     [](LedgerEntry &e) {
         e.isolation = Isolation{IsolationTier::InProcess, {}, std::nullopt};
     }},
    {"rejected evidence",
     [](LedgerEntry &e) {
         e.evidence->verdict = Verdict::fail("not so");
         e.journal.reset();
     }},
    {"grant of 30 atoms",
     [](LedgerEntry &e) {
         std::vector<GrantAtom> atoms;
         for (int i = 0; i < 30; ++i)
             atoms.push_back(atom("fs:read:/data/" + std::to_string(i)));
         e.grant.granted = GrantSet::from_atoms(atoms);
         e.grant.requested = e.grant.granted;
         e.grant.attenuated = GrantSet{};
     }},
};

class EntryEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EntryEncoding, SameBytesAndDigestAsTheGeneralEncoders) {
    LedgerEntry entry = sample_entry();
    GetParam().shape(entry);

    const cbor::Bytes general = canonical(entry); // the value tree, canonicalised
    cbor::Bytes table;
    {
        cbor::Writer w(table);
        write_record(w, entry);
        w.finish();
    }
    EXPECT_EQ(table, general);
    EXPECT_EQ(canonical_bytes(entry), general);

    const Digest expected = Digest::of(general);
    EXPECT_EQ(entry.digest().value(), expected);
    // A prefix prepared for the entry's run serves it; one of another run is not used.
    EXPECT_EQ(entry.digest(EntryPrefix(entry.run)).value(), expected);
    EXPECT_EQ(entry.digest(EntryPrefix(RunId(entry.run.value() ^ 1))).value(), expected);
    cbor::Bytes prefixed;
    {
        const EntryPrefix prefix(entry.run);
        cbor::Writer w(prefixed);
        cbor_write(w, entry, &prefix);
        w.finish();
    }
    EXPECT_EQ(prefixed, general);
}

INSTANTIATE_TEST_SUITE_P(Shapes, EntryEncoding, ::testing::ValuesIn(ENCODE_CASES),
                         [](const auto &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != 0; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(LedgerEntry, UsdTextAtItsBoundaries) {
    // The amount's text is written without allocating; these pin it at the edges the general
    // encoders share with it.
    const std::pair<const char *, const char *> cases[] = {
        {"0", "0"},
        {"-0.00", "-0.00"},
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "18446744073709551616"},
        {"-79228162514264337593543950335", "-79228162514264337593543950335"},
        {"-7.9228162514264337593543950335", "-7.9228162514264337593543950335"},
        {"-.5", "-0.5"},
        {"12.", "12"},
    };
    for (const auto &[in, out] : cases) {
        LedgerEntry entry;
        entry.cost.usd = dec(in);
        EXPECT_EQ(at(at(decoded(entry), "cost"), "usd"), cbor::Value::text(out)) << in;
    }
}

TEST(LedgerEntry, DebugForms) {
    EXPECT_EQ(debug(CostRecord{1, 2, dec("0.50"), 3, 4}),
              "CostRecord { tokens_in: 1, tokens_out: 2, usd: 0.50, wall_ms: 3, tool_ms: 4 }");
    GrantDelta delta;
    delta.requested = GrantSet::from_atoms({atom("fs:read:/src/**"), atom("net:get:api")});
    EXPECT_EQ(
        debug(delta),
        "GrantDelta { requested: {fs:read:/src/**, net:get:api}, granted: {}, attenuated: {} }");
    LedgerEntry zero;
    EXPECT_EQ(debug(zero),
              "LedgerEntry { seq: 0, prev: Digest(000000000000\u2026), run: "
              "RunId(00000000000000000000000000), step: StepId(000000000000\u2026), grant: "
              "GrantDelta { requested: {}, granted: {}, attenuated: {} }, cost: CostRecord { "
              "tokens_in: 0, tokens_out: 0, usd: 0, wall_ms: 0, tool_ms: 0 }, evidence: None, "
              "journal: None, isolation: None }");
    EXPECT_EQ(debug(JournalRef{Digest(), 2}),
              "JournalRef { digest: Digest(000000000000\u2026), entries: 2 }");
}

} // namespace
} // namespace qm
