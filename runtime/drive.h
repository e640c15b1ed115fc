// runtime/drive.h: the moves of a step's lifecycle, each written to the ledger before the state
// changes, and the waits of the step drive (permits, the grant check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "core/evidence.h"
#include "core/grant_atom.h"
#include "core/result.h"
#include "grant/set.h"
#include "runtime/backpressure.h"
#include "runtime/cancel.h"
#include "runtime/ledger.h"
#include "runtime/lifecycle.h"
#include "runtime/semaphore.h"

namespace qm {

// The outcome of an awaited `Ledger::write`, its record dropped. Each move writes its record
// through `Ledger::write_now` first, and awaits `write` only when the ledger cannot append at
// once: no coroutine frame and no copy of the record for an in-memory ledger.
inline expected<void, LifecycleError> without_record(expected<Record, LifecycleError> written) {
    if (!written)
        return unexpected(std::move(written).error());
    return {};
}

// Writes the move of `lifecycle` to `to` and, once the ledger has accepted it, enters `to`. A
// refused write leaves the state unchanged and is returned as the ledger gave it.
[[nodiscard]] boost::asio::awaitable<expected<void, LifecycleError>>
record_transition(StepLifecycle &lifecycle, Ledger &ledger, StepState to, TransitionDetails details,
                  std::optional<Evidence> evidence, std::optional<std::string> reason);

// The transition of the next forward move (Admitted → … → Checked), for the caller to write
// itself; once the ledger has accepted it, the caller enters its `to`. `advance_step` does
// both; the step drive does them in its own frame.
[[nodiscard]] expected<Transition, LifecycleError>
forward_transition(const StepLifecycle &lifecycle, TransitionDetails &&details);

// The next forward move (Admitted → … → Checked), answering the state entered.
[[nodiscard]] boost::asio::awaitable<expected<StepState, LifecycleError>>
advance_step(StepLifecycle &lifecycle, Ledger &ledger, TransitionDetails details);

// The move to Rejected with `reason`, from any state that is not terminal.
[[nodiscard]] boost::asio::awaitable<expected<void, LifecycleError>>
reject_step(StepLifecycle &lifecycle, Ledger &ledger, TransitionDetails details,
            std::string reason);

// The move from Checked to Committed on passing evidence, which the record carries.
[[nodiscard]] boost::asio::awaitable<expected<void, LifecycleError>>
commit_step(StepLifecycle &lifecycle, Ledger &ledger, TransitionDetails details, Evidence evidence);

// A permit of one backpressure semaphore and how long the wait for it took.
struct HeldPermit {
    Permit permit;
    Duration waited;
    std::uint8_t kind = 0;
};

// A permit of semaphore `kind` taken at once, when `token` has not fired and a permit is free
// that nobody queues for; nullopt otherwise (then `acquire_permit` decides).
[[nodiscard]] std::optional<HeldPermit>
take_free_permit(const Backpressure &backpressure, std::uint8_t kind, const CancelToken &token);

// Waits for a permit of semaphore `kind` (0 propose, 1 execute, 2 condense and check), racing
// `token`, which is looked at first; nullopt when the token won.
[[nodiscard]] boost::asio::awaitable<std::optional<HeldPermit>>
acquire_permit(const Backpressure &backpressure, std::uint8_t kind, CancelToken token);

// The grant check: the requests when `permitted` covers them all, otherwise the first atom (in
// set order) that it does not cover on its own, or "unknown:unknown:unknown" when every atom is
// covered alone but the whole set is not.
[[nodiscard]] expected<GrantSet, GrantAtom> check_grant(const GrantSet &requests,
                                                        const GrantSet &permitted);

} // namespace qm
