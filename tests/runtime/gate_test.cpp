// tests/runtime/gate_test.cpp: the approval wait against token and timer, and the gate's
// decision from its end.
#include "runtime/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>

#include "tests/support/async.h"

namespace qm {
namespace {

using boost::asio::awaitable;
using boost::asio::io_context;
using testing::settle;
using testing::spawn;

// Tests await_approval and decide_gate. await_approval races an approval coroutine against a
// cancel token and a timeout. decide_gate turns the wait's end into an approval decision with a
// note, or into a run error. Each test drives a single-threaded io_context and captures the
// coroutine's result through spawn. settle lets ready work run without waiting out an hour-long or
// endless timer. ctx.run is used only where a timer must actually expire or the approval has been
// released.
constexpr NodeId GATE = 4;
const PolicyRef POLICY{"two-person", "1.2.0"};

// The checker is always sign-off version 1, and the verdict defaults to a pass, so cases differ
// only in kind and verdict.
Evidence evidence(EvidenceKind kind, Verdict verdict = Verdict::pass()) {
    Evidence e;
    e.verdict = std::move(verdict);
    e.checker = {"sign-off", 1};
    e.kind = std::move(kind);
    return e;
}

// An approval that answers `answer` once `go` fires; `stopped` records that it was abandoned.
awaitable<expected<Evidence, RunError>>
approval(CancelToken go, expected<Evidence, RunError> answer, bool *stopped) {
    try {
        // If the wait throws because await_approval abandoned this coroutine, the handler marks it
        // stopped.
        co_await go.wait();
    } catch (...) {
        *stopped = true;
        // The rethrow keeps the abandonment visible; swallowing it would let the coroutine return
        // `answer` as if it had been given.
        throw;
    }
    co_return answer;
}

// Durations are whole seconds plus nanoseconds: 1,000,000 ns is 1 ms.
const Duration MS_1{0, 1'000'000};
const Duration HOUR{3600, 0};
// The largest seconds value plus the largest nanosecond part; clock_timeout yields nothing for it,
// as the deadline test shows.
const Duration NEVER{std::numeric_limits<std::uint64_t>::max(), 999'999'999};

TEST(AwaitApproval, TimesOutAndStopsTheApproval) {
    io_context ctx(1);
    bool stopped = false;
    // The `go` token here is a fresh one that nobody fires, so only the 1 ms timer can end the
    // wait.
    auto r = spawn(
        ctx, await_approval(CancelToken(), approval(CancelToken(), evidence({}), &stopped), MS_1));
    ctx.run();
    ASSERT_TRUE(r->done && r->value);
    EXPECT_TRUE(r->value->is_timed_out());
    EXPECT_TRUE(stopped);
    // The note's text comes from the duration passed here, not from the 1 ms waited: 1 s plus
    // 500,000,000 ns gives 1500ms. In the Gated event the third flag is true here and false in
    // both answered cases below.
    const auto decided = decide_gate(GATE, POLICY, Duration{1, 500'000'000}, std::move(*r->value));
    ASSERT_TRUE(decided);
    EXPECT_FALSE(decided->approved);
    EXPECT_EQ(decided->note, (NoteDraft{NoteEvent{NoteEvent::Gated{"two-person", false, true}},
                                        std::nullopt, "nobody answered within 1500ms"}));
}

// The token and the answer in every order, the deadline passed or not: the token wins any tie.
struct TieCase {
    const char *name;
    // The token and answer flags say whether each event fires, and token_first puts the token's
    // cancel before the answer's.
    bool token;  // the token fires
    bool answer; // the approval answers
    bool token_first;
    Duration timeout;
    RaceEnd end;
};
class ApprovalTies : public ::testing::TestWithParam<TieCase> {};

TEST_P(ApprovalTies, TokenIsLookedAtFirst) {
    const TieCase &c = GetParam();
    io_context ctx(1);
    CancelToken token;
    CancelToken go;
    bool stopped = false;
    auto r = spawn(ctx, await_approval(token,
                                       approval(go, evidence(EvidenceKind::human("ada")), &stopped),
                                       c.timeout));
    // A nonzero timeout is settled first so the wait is suspended before the events. A zero
    // timeout skips that, because running first could let the expired timer end the race alone.
    const bool zero = c.timeout == Duration{};
    if (!zero)
        settle(ctx); // the wait has started; a zero timeout must not pass before the events
    if (c.token_first && c.token)
        token.cancel();
    if (c.answer)
        go.cancel();
    if (!c.token_first && c.token)
        token.cancel();
    if (zero)
        ctx.run(); // the zero timeout passes too
    else
        settle(ctx);
    ASSERT_TRUE(r->done && r->value) << c.name;
    EXPECT_EQ(r->value->end(), c.end);
    // No hooks may stay registered on the caller's token after the wait ends, whichever event won.
    EXPECT_EQ(token.hooks(), 0u);
    if (c.end == RaceEnd::Cancelled)
        EXPECT_EQ(decide_gate(GATE, POLICY, c.timeout, std::move(*r->value)).error(),
                  RunError(RunError::Cancelled{GATE}));
}

// AnswerThenToken still ends Cancelled: both events land before the coroutine resumes, and the
// token is looked at first.
INSTANTIATE_TEST_SUITE_P(
    Gate, ApprovalTies,
    ::testing::Values(TieCase{"TokenOnly", true, false, true, HOUR, RaceEnd::Cancelled},
                      TieCase{"TokenThenAnswer", true, true, true, HOUR, RaceEnd::Cancelled},
                      TieCase{"AnswerThenToken", true, true, false, HOUR, RaceEnd::Cancelled},
                      TieCase{"TokenAndDeadlinePassed", true, false, true, Duration{},
                              RaceEnd::Cancelled},
                      TieCase{"AnswerOnly", false, true, true, HOUR, RaceEnd::Finished}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AwaitApproval, DeadlineBeyondTheClockNeverFires) {
    io_context ctx(1);
    CancelToken go;
    bool stopped = false;
    auto r = spawn(ctx, await_approval(CancelToken(),
                                       approval(go, evidence(EvidenceKind::human("ada")), &stopped),
                                       NEVER));
    // Five settles leave the wait pending, so the unrepresentable deadline armed no timer that
    // fires early.
    for (int i = 0; i < 5; ++i)
        settle(ctx);
    EXPECT_FALSE(r->done);
    go.cancel();
    ctx.run();
    ASSERT_TRUE(r->done && r->value);
    EXPECT_TRUE(r->value->is_finished());
    EXPECT_FALSE(stopped);
    EXPECT_FALSE(clock_timeout(NEVER));
    // Nine billion seconds still fits the clock, so it gets a timeout.
    EXPECT_TRUE(clock_timeout(Duration{9'000'000'000, 0}));
    // The text is seconds times 1000 plus nanoseconds over a million, written without overflow:
    // 18446744073709551615 s gives ...615000 ms, plus 999 ms.
    EXPECT_EQ(unanswered_text(NEVER), "nobody answered within 18446744073709551615999ms");
}

TEST(DecideGate, FromTheApprovalsAnswer) {
    using Wait = ApprovalWait;
    // Wraps an approval's result as a wait that finished before any token or deadline.
    const auto answered = [](expected<Evidence, RunError> a) {
        return Wait::finished(std::move(a));
    };

    const Evidence yes = evidence(EvidenceKind::human("ada"));
    // A passing verdict from a human identity approves, and the note keeps that evidence and names
    // the signer.
    const auto approved = decide_gate(GATE, POLICY, HOUR, answered(yes));
    ASSERT_TRUE(approved);
    EXPECT_TRUE(approved->approved);
    EXPECT_EQ(approved->note, (NoteDraft{NoteEvent{NoteEvent::Gated{"two-person", true, false}},
                                         yes, "approved by ada"}));

    // A failing verdict refuses, and its reason follows the signer's name after a colon.
    const Evidence no = evidence(EvidenceKind::human("bob"), Verdict::fail("not on a Friday"));
    const auto denied = decide_gate(GATE, POLICY, HOUR, answered(no));
    ASSERT_TRUE(denied);
    EXPECT_FALSE(denied->approved);
    EXPECT_EQ(denied->note, (NoteDraft{NoteEvent{NoteEvent::Gated{"two-person", false, false}}, no,
                                       "refused by bob: not on a Friday"}));
    const Evidence unsure = evidence(EvidenceKind::human("bob"), Verdict::inconclusive("asleep"));
    // An inconclusive verdict also counts as a refusal, with its reason shown the same way.
    EXPECT_EQ(decide_gate(GATE, POLICY, HOUR, answered(unsure))->note.detail,
              "refused by bob: asleep");

    for (const auto &[kind, shown] : std::vector<std::pair<EvidenceKind, std::string>>{
             {EvidenceKind::deterministic(), "Deterministic"},
             {EvidenceKind::quorum(3, 2), "Quorum { n: 3, k: 2 }"}}) {
        // Evidence not signed by a human is a runner error naming the policy as name@version and
        // the kind in its display form.
        EXPECT_EQ(decide_gate(GATE, POLICY, HOUR, answered(evidence(kind))).error(),
                  RunError(RunError::RunnerError{
                      GATE, "policy `two-person@1.2.0` answered with " + shown +
                                ", and a gate escalates only on evidence signed by a human "
                                "identity"}));
    }
    const RunError broke = RunError::RunnerError{GATE, "the policy service is down"};
    // An error from the approval itself passes through decide_gate unchanged.
    EXPECT_EQ(decide_gate(GATE, POLICY, HOUR, answered(unexpected(broke))).error(), broke);
}

} // namespace
} // namespace qm
