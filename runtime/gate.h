// runtime/gate.h: a gate's approval wait (raced with its token and its timeout) and what the
// gate decides from its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "core/evidence.h"
#include "core/result.h"
#include "ir/node.h"
#include "runtime/cancel.h"
#include "runtime/outcome.h"
#include "runtime/race.h"
#include "runtime/run_error.h"
#include "runtime/runner.h"

namespace qm {

// A gate's timeout as the clock counts it: `nullopt` when it is too long for any deadline of the
// run time's clock, so that the wait can never time out.
[[nodiscard]] std::optional<std::chrono::nanoseconds> clock_timeout(Duration timeout);

// The timeout in whole milliseconds (seconds × 1000 plus nanoseconds / 1,000,000), which a u64
// cannot always hold.
[[nodiscard]] unsigned __int128 timeout_millis(Duration timeout);
// "nobody answered within {}ms".
[[nodiscard]] std::string unanswered_text(Duration timeout);

using ApprovalWait = Raced<expected<Evidence, RunError>>;

// Waits for the first of: `token` (looked at first, so it wins a tie), the approval's answer
// (its evidence or its failure), and a timer of `timeout` started when the wait is first
// awaited. A timeout the clock cannot represent never fires. The approval is stopped, and waited
// for, when the token or the timer wins.
[[nodiscard]] boost::asio::awaitable<ApprovalWait>
await_approval(CancelToken token, RunOp<Evidence> approval, Duration timeout);

// What a gate does after its wait: run `body` (approved) or `on_deny`, having written `note`.
struct GateDecision {
    bool approved = false;
    NoteDraft note; // Gated {policy's name, approved, timed out}
    bool operator==(const GateDecision &) const = default;
};

// The gate's decision from its wait:
// - cancelled: Cancelled {node};
// - the approval failed: its RunError;
// - timed out: not approved, no evidence, "nobody answered within {}ms";
// - evidence not of kind Human: RunnerError "policy `{}` answered with {}, and a gate escalates
//   only on evidence signed by a human identity";
// - Human {identity} with Pass: approved, "approved by {identity}"; with another verdict: not
//   approved, "refused by {identity}: {reason}".
// None of the failures has a note.
[[nodiscard]] expected<GateDecision, RunError> decide_gate(NodeId node, const PolicyRef &policy,
                                                           Duration timeout, ApprovalWait wait);

} // namespace qm
