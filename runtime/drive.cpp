// runtime/drive.cpp: lifecycle moves through the ledger, permits and the grant check.
#include "runtime/drive.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qm {

boost::asio::awaitable<expected<void, LifecycleError>>
record_transition(StepLifecycle &lifecycle, Ledger &ledger, StepState to, TransitionDetails details,
                  std::optional<Evidence> evidence, std::optional<std::string> reason) {
    Transition transition =
        transition_of(lifecycle, to, std::move(details), std::move(evidence), std::move(reason));
    auto written = ledger.write_now(transition);
    if (!written)
        written = without_record(co_await ledger.write(std::move(transition)));
    if (!*written)
        co_return unexpected(std::move(*written).error());
    lifecycle.entered(to);
    co_return expected<void, LifecycleError>{};
}

expected<Transition, LifecycleError> forward_transition(const StepLifecycle &lifecycle,
                                                        TransitionDetails &&details) {
    const auto next = lifecycle.advance();
    if (!next)
        return unexpected(next.error());
    return transition_of(lifecycle, *next, std::move(details), std::nullopt, std::nullopt);
}

boost::asio::awaitable<expected<StepState, LifecycleError>>
advance_step(StepLifecycle &lifecycle, Ledger &ledger, TransitionDetails details) {
    const auto next = lifecycle.advance();
    if (!next)
        co_return unexpected(next.error());
    const StepState to = *next;
    // The write is awaited here rather than through record_transition: one coroutine frame
    // less on each of a step's records.
    Transition transition =
        transition_of(lifecycle, to, std::move(details), std::nullopt, std::nullopt);
    auto written = ledger.write_now(transition);
    if (!written)
        written = without_record(co_await ledger.write(std::move(transition)));
    if (!*written)
        co_return unexpected(std::move(*written).error());
    lifecycle.entered(to);
    co_return to;
}

boost::asio::awaitable<expected<void, LifecycleError>> reject_step(StepLifecycle &lifecycle,
                                                                   Ledger &ledger,
                                                                   TransitionDetails details,
                                                                   std::string reason) {
    const auto next = lifecycle.reject();
    if (!next)
        co_return unexpected(next.error());
    std::optional<std::string> why(std::move(reason));
    co_return co_await record_transition(lifecycle, ledger, *next, std::move(details), std::nullopt,
                                         std::move(why));
}

boost::asio::awaitable<expected<void, LifecycleError>> commit_step(StepLifecycle &lifecycle,
                                                                   Ledger &ledger,
                                                                   TransitionDetails details,
                                                                   Evidence evidence) {
    const auto next = lifecycle.commit(evidence);
    if (!next)
        co_return unexpected(next.error());
    const StepState to = *next;
    std::optional<Evidence> carried(std::move(evidence));
    Transition transition =
        transition_of(lifecycle, to, std::move(details), std::move(carried), std::nullopt);
    auto written = ledger.write_now(transition);
    if (!written)
        written = without_record(co_await ledger.write(std::move(transition)));
    if (!*written)
        co_return unexpected(std::move(*written).error());
    lifecycle.entered(to);
    co_return expected<void, LifecycleError>{};
}

namespace {

HeldPermit held_for(Permit permit, std::uint8_t kind,
                    std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    HeldPermit held;
    held.permit = std::move(permit);
    held.waited.secs = nanos / Duration::NANOS_PER_SEC;
    held.waited.nanos = static_cast<std::uint32_t>(nanos % Duration::NANOS_PER_SEC);
    held.kind = kind;
    return held;
}

} // namespace

std::optional<HeldPermit> take_free_permit(const Backpressure &backpressure, std::uint8_t kind,
                                           const CancelToken &token) {
    const auto started = std::chrono::steady_clock::now();
    if (token.is_cancelled())
        return std::nullopt;
    std::optional<Permit> now = backpressure.semaphores.at(kind).try_acquire();
    if (!now)
        return std::nullopt;
    return held_for(std::move(*now), kind, started);
}

boost::asio::awaitable<std::optional<HeldPermit>>
acquire_permit(const Backpressure &backpressure, std::uint8_t kind, CancelToken token) {
    const auto started = std::chrono::steady_clock::now();
    const Semaphore &semaphore = backpressure.semaphores.at(kind);
    // A fired token wins before anything is taken, as in the semaphore's own wait; a free
    // permit nobody queues for is taken without waiting at all.
    if (token.is_cancelled())
        co_return std::nullopt;
    if (std::optional<Permit> now = semaphore.try_acquire())
        co_return held_for(std::move(*now), kind, started);
    std::optional<Permit> permit = co_await semaphore.acquire(std::move(token));
    if (!permit)
        co_return std::nullopt;
    co_return held_for(std::move(*permit), kind, started);
}

expected<GrantSet, GrantAtom> check_grant(const GrantSet &requests, const GrantSet &permitted) {
    if (GrantSet::within(requests, permitted) == Coverage::Covered)
        return requests;
    for (const GrantAtom &atom : requests) {
        if (GrantSet::atom_within(atom, permitted) != Coverage::Covered)
            return unexpected(atom);
    }
    return unexpected(GrantAtom("unknown", "unknown", "unknown"));
}

} // namespace qm
