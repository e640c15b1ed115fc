// runtime/budget.cpp: reservations, charges up the ancestor chain, settlement and its hand-back.
#include "runtime/budget.h"

#include <limits>

#include "core/debug.h"

namespace qm {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > MAX - b ? MAX : a + b;
}

CoreError exceeded(const StepId &step, Dimension dimension, std::uint64_t used,
                   std::uint64_t reserved) {
    return CoreError::BudgetExceeded{step, std::string(dimension.name()), used, reserved};
}

} // namespace

Allowance Allowance::limits_of(const Budget &budget) {
    Allowance limits;
    limits[Dimension::Tokens] = budget.limit(Dimension::Tokens);
    limits[Dimension::Wall] = budget.limit(Dimension::Wall);
    limits[Dimension::Calls] = budget.limit(Dimension::Calls);
    if (budget.usd) {
        const auto micros = usd_to_micros_truncated(*budget.usd);
        limits[Dimension::Usd] = micros ? *micros : budget.usd->is_negative() ? 0 : MAX;
    }
    return limits;
}

std::string debug(const Allowance &allowance) {
    return debug_variant("Allowance", debug_list(allowance.amounts));
}

std::string debug(const Settlement &settlement) {
    return DebugStruct("Settlement")
        .field("owner", debug(settlement.owner))
        .field("reserved", debug(settlement.reserved))
        .field("actual", debug(settlement.actual))
        .field("returned", debug(settlement.returned))
        .finish();
}

BudgetScope::BudgetScope(const StepId &owner, const Allowance &limits, Ptr parent)
    : owner_(owner), parent_(std::move(parent)),
      state_(BUDGET_LOCK, State{.remaining = limits, .reserved = limits}) {}

BudgetScope::Ptr BudgetScope::root(const StepId &owner, const Budget &budget) {
    return Ptr(new BudgetScope(owner, Allowance::limits_of(budget), nullptr));
}

expected<BudgetScope::Ptr, CoreError> BudgetScope::reserve(const Ptr &parent, const StepId &owner,
                                                           const Budget &budget) {
    const Allowance limits = Allowance::limits_of(budget);
    {
        auto state = parent->state_.lock();
        for (Dimension d : Dimension::ALL) {
            const auto &left = state->remaining[d];
            if (d != Dimension::Wall && limits[d] && left && *left < *limits[d])
                return unexpected(exceeded(parent->owner_, d, *limits[d], *left));
        }
        for (Dimension d : Dimension::ALL)
            if (d != Dimension::Wall && limits[d] && state->remaining[d])
                *state->remaining[d] -= *limits[d];
    }
    return Ptr(new BudgetScope(owner, limits, parent));
}

expected<void, CoreError> BudgetScope::charge(Dimension dimension, std::uint64_t amount) {
    return charge_amount(dimension, Amount{amount, false});
}

expected<void, CoreError> BudgetScope::charge_amount(Dimension dimension, Amount amount) {
    // Up to the nearest scope that limits the dimension, recording the charge on the way.
    BudgetScope *current = this;
    std::optional<CoreError> refused;
    for (;;) {
        bool limited = false;
        {
            auto state = current->state_.lock();
            auto &spent = state->spent[dimension];
            spent = saturating_add(spent.value_or(0), amount.value);
            auto &left = state->remaining[dimension];
            if (left) {
                limited = true;
                if (amount.beyond || *left < amount.value) {
                    *left = 0;
                    refused.emplace(exceeded(current->owner_, dimension, *spent,
                                             state->reserved[dimension].value_or(0)));
                } else {
                    *left -= amount.value;
                }
            }
        }
        if (limited)
            break;
        if (!current->parent_)
            return {};
        current = current->parent_.get();
    }
    // The ancestors above it gave their share when that scope was reserved: record only. A
    // refused charge was spent all the same, so they record it too.
    for (BudgetScope *above = current->parent_.get(); above; above = above->parent_.get()) {
        auto state = above->state_.lock();
        auto &spent = state->spent[dimension];
        spent = saturating_add(spent.value_or(0), amount.value);
    }
    if (refused)
        return unexpected(std::move(*refused));
    return {};
}

template <class F> bool BudgetScope::with_chain_locked(F &body, Link *bottom, Link *below) {
    auto state = state_.lock();
    Link link{this, &*state};
    if (below)
        below->above = &link;
    else
        bottom = &link;
    if (!parent_) {
        body(*bottom);
        return true;
    }
    try {
        return parent_->with_chain_locked(body, bottom, &link);
    } catch (const FatalError &) {
        // The parent's lock is poisoned; caught here, so that this scope's lock is released
        // normally rather than poisoned by the exception passing it.
        return false;
    }
}

std::optional<BudgetScope::Refusal> BudgetScope::charge_locked(Link &bottom, Dimension dimension,
                                                               Amount amount) {
    // As `charge_amount`: up to the nearest scope that limits the dimension, recording the
    // charge on the way, then recorded only above it, refused or not.
    Link *current = &bottom;
    std::optional<Refusal> refused;
    for (;;) {
        State &state = *current->state;
        auto &spent = state.spent[dimension];
        spent = saturating_add(spent.value_or(0), amount.value);
        auto &left = state.remaining[dimension];
        if (left) {
            if (amount.beyond || *left < amount.value) {
                *left = 0;
                refused = Refusal{current->scope, dimension, *spent,
                                  state.reserved[dimension].value_or(0)};
            } else {
                *left -= amount.value;
            }
            break;
        }
        if (!current->above)
            return std::nullopt;
        current = current->above;
    }
    for (Link *above = current->above; above; above = above->above) {
        auto &spent = above->state->spent[dimension];
        spent = saturating_add(spent.value_or(0), amount.value);
    }
    return refused;
}

expected<void, CoreError> BudgetScope::check_cost(const CostRecord &cost, std::uint32_t calls) {
    const Amount tokens{saturating_add(cost.tokens_in, cost.tokens_out), false};
    Amount usd;
    if (const auto micros = usd_to_micros_truncated(cost.usd))
        usd.value = *micros;
    else if (!cost.usd.is_negative())
        usd = Amount{MAX, true};
    // Tokens, dollars, the wall time recorded, then calls, with the chain's locks taken once for
    // all of them. A refusal stops nothing: what the call spent was spent, so every dimension is
    // charged and recorded up the chain, and the first refusal is the answer. Its error is built
    // once the locks are released.
    std::optional<Refusal> refused;
    auto charge_all = [&](Link &bottom) {
        const auto keep_first = [&refused](std::optional<Refusal> now) {
            if (!refused)
                refused = now;
        };
        keep_first(charge_locked(bottom, Dimension::Tokens, tokens));
        keep_first(charge_locked(bottom, Dimension::Usd, usd));
        for (Link *link = &bottom; link; link = link->above) {
            auto &spent = link->state->spent[Dimension::Wall];
            spent = saturating_add(spent.value_or(0), cost.wall_ms);
        }
        keep_first(charge_locked(bottom, Dimension::Calls, Amount{calls, false}));
    };
    if (!with_chain_locked(charge_all))
        throw FatalError(std::string(BUDGET_LOCK));
    if (refused)
        return unexpected(
            exceeded(refused->scope->owner_, refused->dimension, refused->spent, refused->limit));
    return {};
}

void BudgetScope::record(Dimension dimension, std::uint64_t amount) {
    for (BudgetScope *scope = this; scope; scope = scope->parent_.get()) {
        auto state = scope->state_.lock();
        auto &spent = state->spent[dimension];
        spent = saturating_add(spent.value_or(0), amount);
    }
}

void BudgetScope::record_elapsed(std::uint64_t ms) {
    state_.lock()->spent[Dimension::Wall] = ms;
}

Settlement BudgetScope::close(State &state) const {
    state.settled = true;
    Settlement settlement{owner_, state.reserved, state.spent, state.remaining};
    state.remaining = Allowance{};
    return settlement;
}

void BudgetScope::give_back(State &parent, const Allowance &returned) {
    for (Dimension d : Dimension::ALL)
        if (d != Dimension::Wall && parent.remaining[d] && returned[d])
            parent.remaining[d] = saturating_add(*parent.remaining[d], *returned[d]);
}

Settlement BudgetScope::settle() {
    Settlement settlement;
    {
        auto state = state_.lock();
        if (state->settled)
            return Settlement{owner_, state->reserved, state->spent, Allowance{}};
        settlement = close(*state);
    }
    if (parent_) {
        auto state = parent_->state_.lock();
        give_back(*state, settlement.returned);
    }
    return settlement;
}

Allowance BudgetScope::snapshot() {
    return state_.lock()->remaining;
}

Allowance BudgetScope::available() {
    Allowance out;
    for (BudgetScope *scope = this; scope; scope = scope->parent_.get()) {
        const Allowance left = scope->snapshot();
        for (Dimension::Kind kind : Dimension::ALL) {
            const Dimension dimension(kind);
            if (kind == Dimension::Wall || !left[dimension])
                continue;
            // The nearest scope that limits it is charged for it; its limit was taken from
            // what the ones above had left.
            if (!out[dimension])
                out[dimension] = left[dimension];
        }
    }
    return out;
}

BudgetScope::~BudgetScope() {
    // Settles itself, discarding the settlement; a poisoned lock (here or in the parent) leaves
    // the amounts where they are rather than throwing from a destructor.
    std::optional<Allowance> returned;
    state_.visit_unless_poisoned([&](State &state) {
        if (!state.settled)
            returned = close(state).returned;
    });
    if (returned && parent_)
        parent_->state_.visit_unless_poisoned([&](State &state) { give_back(state, *returned); });
}

} // namespace qm
