// tests/tools/ledger_probe.cpp: prints a short ledger chain as canonical bytes and digests.
//
//   ledger_probe N  -> N lines "<canonical bytes hex> <digest hex>", entry 0 first; each entry
//                      after the first is made by LedgerEntry::next from the one before.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ledger_entry.h"
#include "tests/support/grants.h"

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

qm::GrantSet set_of(std::initializer_list<std::string_view> texts) {
    return qm::testing::grants(texts);
}

qm::Digest digest_of(std::uint8_t fill) {
    qm::Digest::Bytes b;
    b.fill(fill);
    return qm::Digest(b);
}

} // namespace

int main(int argc, char **argv) {
    long count = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (count < 1 || count > 1000) {
        std::fprintf(stderr, "usage: ledger_probe N (1 to 1000)\n");
        return 2;
    }
    qm::LedgerEntry entry;
    entry.run = qm::RunId(static_cast<qm::RunId::Value>(0x01900000000000ULL) << 80 | 99);
    entry.step = qm::StepId(digest_of(1));
    entry.isolation =
        qm::Isolation{qm::IsolationTier::Wasm, {}, qm::Worker{std::uint64_t{1} << 33, 4}};
    for (long i = 0; i < count; ++i) {
        if (i > 0) {
            qm::Evidence evidence;
            evidence.verdict = i % 2 ? qm::Verdict::fail("odd step") : qm::Verdict::pass();
            evidence.checker = qm::CheckerId{"lint", static_cast<std::uint32_t>(i)};
            evidence.inputs = {digest_of(static_cast<std::uint8_t>(i))};
            evidence.key = qm::SigningKeyId{"run"};
            evidence.kind = qm::EvidenceKind::quorum(3, 2);
            qm::GrantDelta grant{set_of({"fs:read:/src/**", "net:get:api"}),
                                 set_of({"fs:read:/src/**"}), set_of({"net:get:api"})};
            qm::CostRecord cost{static_cast<std::uint64_t>(i) * 1000, 7,
                                qm::Decimal::parse(i % 2 ? "1.50" : "-0.000001").value(), 12, 3};
            std::optional<qm::JournalRef> journal;
            if (i % 3 == 0)
                journal = qm::JournalRef{digest_of(0xee), static_cast<std::uint32_t>(i)};
            auto next = qm::LedgerEntry::next(
                entry, qm::StepId(digest_of(static_cast<std::uint8_t>(i + 1))), grant, cost,
                evidence, journal);
            if (!next) {
                std::fprintf(stderr, "%s\n", next.error().message().c_str());
                return 1;
            }
            entry = std::move(next).value();
        }
        auto bytes = qm::to_canonical_bytes(entry).value();
        std::printf("%s %s\n", hex(bytes).c_str(), entry.digest().value().to_hex().c_str());
    }
    return 0;
}
