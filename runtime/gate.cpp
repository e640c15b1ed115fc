// runtime/gate.cpp: the approval wait and the gate's decision.
#include "runtime/gate.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace qm {

std::optional<std::chrono::nanoseconds> clock_timeout(Duration timeout) {
    using Nanos = std::chrono::nanoseconds;
    // The largest whole seconds that still fit the nanosecond count once up to 999,999,999 extra
    // nanoseconds are added; the extra -1 leaves that second of room. With a 64-bit rep this is
    // 9,223,372,036 - 1 = 9,223,372,035.
    constexpr auto max_secs =
        static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max() / 1'000'000'000 - 1);
    if (timeout.secs > max_secs)
        return std::nullopt; // beyond the clock's whole range, so beyond any deadline
    // Below the limit, seconds and nanoseconds sum without overflow, e.g. {2 s, 500,000,000 ns}
    // gives 2.5 s.
    return std::chrono::seconds(static_cast<std::int64_t>(timeout.secs)) + Nanos(timeout.nanos);
}

unsigned __int128 timeout_millis(Duration timeout) {
    // Widened to 128 bits first, because a seconds value near the u64 maximum times 1000 would
    // overflow 64 bits; sub-millisecond nanoseconds are truncated, so {1 s, 999,999 ns} gives
    // 1000.
    return static_cast<unsigned __int128>(timeout.secs) * 1000 + timeout.nanos / 1'000'000;
}

std::string unanswered_text(Duration timeout) {
    unsigned __int128 ms = timeout_millis(timeout);
    // The digits are written by hand because the value is a 128-bit integer; 40 bytes hold the 39
    // digits of 2^128-1.
    char digits[40];
    char *p = digits + sizeof digits;
    // Filled from the end of the buffer backwards, and do-while so that zero still yields "0";
    // 1500 ms gives "1500".
    do {
        *--p = static_cast<char>('0' + static_cast<int>(ms % 10));
        ms /= 10;
    } while (ms != 0);
    return fmt::format("nobody answered within {}ms",
                       std::string_view(p, static_cast<std::size_t>(digits + sizeof digits - p)));
}

boost::asio::awaitable<ApprovalWait> await_approval(CancelToken token, RunOp<Evidence> approval,
                                                    Duration timeout) {
    // A timeout the clock cannot hold races with the token alone, so only cancellation or an
    // answer ends the wait.
    if (const auto within = clock_timeout(timeout))
        co_return co_await race_with_timeout(std::move(token), std::move(approval), *within);
    co_return co_await race_with_token(std::move(token), std::move(approval));
}

expected<GateDecision, RunError> decide_gate(NodeId node, const PolicyRef &policy, Duration timeout,
                                             ApprovalWait wait) {
    // Builds the decision together with its Gated note in one place, so every gated outcome
    // carries the policy's name and both flags.
    const auto gated = [&](bool approved, bool timed_out, std::optional<Evidence> evidence,
                           std::string detail) {
        return GateDecision{approved,
                            NoteDraft{NoteEvent{NoteEvent::Gated{policy.name, approved, timed_out}},
                                      std::move(evidence), std::move(detail)}};
    };
    // Cancellation is checked first, so it wins over a timeout or an answer.
    if (wait.is_cancelled())
        return unexpected(RunError::Cancelled{node});
    if (wait.is_timed_out())
        return gated(false, true, std::nullopt, unanswered_text(timeout));
    auto answer = std::move(wait).value();
    // Of the approval's failures, only a lapsed AwaitingApproval is turned into a note; every
    // other error goes back unchanged.
    if (!answer) {
        // The gate's time ran out while it waited parked: a timeout like any other.
        if (const auto *parked = std::get_if<RunError::AwaitingApproval>(&answer.error().variant());
            parked && parked->lapsed)
            return gated(false, true, std::nullopt, unanswered_text(timeout));
        return unexpected(std::move(answer).error());
    }
    Evidence evidence = std::move(answer).value();
    const auto *human = std::get_if<EvidenceKind::Human>(&evidence.kind.variant());
    if (human == nullptr)
        return unexpected(RunError::RunnerError{
            node, fmt::format("policy `{}` answered with {}, and a gate escalates only on "
                              "evidence signed by a human identity",
                              ref_fmt(policy), debug(evidence.kind))});
    // Copied out because `human` points into `evidence`, which is moved into the decision below.
    const std::string identity = human->identity;
    // Only a Pass approves; any other verdict is a refusal, and its reason is added to the detail.
    if (evidence.verdict.is_pass()) {
        std::string detail = fmt::format("approved by {}", identity);
        return gated(true, false, std::move(evidence), std::move(detail));
    }
    std::string detail = fmt::format("refused by {}: {}", identity, evidence.verdict.reason);
    return gated(false, false, std::move(evidence), std::move(detail));
}

} // namespace qm
