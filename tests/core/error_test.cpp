// tests/core/error_test.cpp: failure codes and messages of the step-level error.
#include "core/error.h"
#include "tests/support/grants.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

StepId step_of(std::uint8_t fill) {
    Digest::Bytes bytes;
    bytes.fill(fill);
    return StepId(Digest(bytes));
}

using testing::atom;

const std::string STEP_AB = "step:" + std::string(64, 'a');

struct MessageCase {
    const char *name;
    CoreError error;
    std::string code;
    std::string message;
};

std::vector<MessageCase> message_cases() {
    Digest::Bytes one{};
    one[31] = 1;
    return {
        {"grant_violation",
         CoreError::grant_violation(step_of(0xaa), atom("fs:write:/etc"),
                                    GrantSet::from_atoms({atom("fs:read:**")})),
         "grant_violation",
         "step " + STEP_AB + " requested fs:write:/etc, which exceeds its grant"},
        {"budget_exceeded", CoreError::BudgetExceeded{step_of(0xaa), "usd", 1500000, 1000000},
         "budget_exceeded",
         "step " + STEP_AB + " exceeded its usd budget: used 1500000, reserved 1000000"},
        {"evidence_rejected", CoreError::EvidenceRejected{step_of(0xaa), "lint@2 failed"},
         "evidence_rejected", "step " + STEP_AB + " was refused: lint@2 failed"},
        {"disjointness_unproven",
         CoreError::disjointness_unproven(atom("fs:write:/out/**"), atom("fs:read:/out/a")),
         "disjointness_unproven",
         "cannot prove parallel branches are disjoint: fs:write:/out/** overlaps fs:read:/out/a"},
        {"sandbox_error", CoreError::SandboxError{step_of(0xaa), "worker died"}, "sandbox_error",
         "sandbox failure in step " + STEP_AB + ": worker died"},
        {"provider_error", CoreError::ProviderError{"openai", "timeout"}, "provider_error",
         "provider openai failed: timeout"},
        {"ledger_chain_broken", CoreError::LedgerChainBroken{7, Digest(), Digest(one)},
         "ledger_chain_broken",
         "ledger chain broken at entry 7: expected previous " + std::string(64, '0') + ", found " +
             std::string(63, '0') + "1"},
        {"canonical_encode", CanonicalError::encode("Custom(\"x\")"), "canonical_error",
         "could not encode value as canonical CBOR: Custom(\"x\")"},
        {"canonical_decode", CanonicalError::decode("Io(eof)"), "canonical_error",
         "could not decode canonical CBOR: Io(eof)"},
        {"context_over_budget", CoreError::ContextOverBudget{5000, 4096}, "context_over_budget",
         "context exceeds its token budget: 5000 tokens admitted against a ceiling of 4096"},
    };
}

class CoreErrorMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CoreErrorMessages, CodeAndMessage) {
    const auto &c = GetParam();
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(text(static_cast<FailureClass>(c.error.number())), c.code);
    EXPECT_EQ(c.error.failure_class(), failure_class_from_text(c.code));
}

INSTANTIATE_TEST_SUITE_P(AllVariants, CoreErrorMessages, ::testing::ValuesIn(message_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CoreError, GrantViolationCarriesItsOwnCopies) {
    auto permitted = GrantSet::from_atoms({atom("fs:read:**")});
    auto error = CoreError::grant_violation(step_of(1), atom("net:get:api"), permitted);
    auto copy = error;
    const auto &v = std::get<CoreError::GrantViolation>(copy.variant());
    EXPECT_EQ(*v.atom, atom("net:get:api"));
    EXPECT_EQ(*v.permitted, permitted);
    EXPECT_EQ(copy, error);
    EXPECT_EQ(error.number(), 0u);
    EXPECT_EQ(debug(error), "GrantViolation { step: StepId(010101010101\u2026), atom: net:get:api, "
                            "permitted: {fs:read:**} }");
    EXPECT_EQ(debug(CoreError(CanonicalError::decode("Io(eof)"))),
              "CanonicalError(Decode(\"Io(eof)\"))");
}

TEST(CoreError, ProviderFlagStaysOutOfTheMessage) {
    CoreError plain = CoreError::ProviderError{"mock", "429: busy"};
    CoreError flagged = CoreError::ProviderError{"mock", "429: busy", 1};
    EXPECT_EQ(flagged.message(), plain.message());
    EXPECT_NE(flagged, plain);
    EXPECT_NE(debug(flagged).find("flag: 1"), std::string::npos);
}

TEST(FailureClass, TextsRoundTripAndUnknownTextsHaveNoClass) {
    for (std::size_t i = 0; i < FAILURE_CLASS_COUNT; ++i) {
        const auto failure = static_cast<FailureClass>(i);
        EXPECT_EQ(failure_class_from_text(text(failure)), failure);
    }
    EXPECT_EQ(text(FailureClass::IllegalTransition), "illegal_transition");
    EXPECT_EQ(text(FailureClass::RunnerError), "runner_error");
    EXPECT_EQ(failure_class_from_text("Panicked"), std::nullopt);
    EXPECT_EQ(failure_class_from_text("grant_denied"), std::nullopt);
    EXPECT_EQ(failure_class_from_text(""), std::nullopt);
}

} // namespace
} // namespace qm
