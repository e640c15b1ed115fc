// runtime/budget.h: budget scopes: nested accounts that reserve, charge, settle and hand back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/budget.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/ledger_entry.h"
#include "core/result.h"
#include "runtime/sync.h"

namespace qm {

// Four optional amounts, one per dimension in Dimension::ALL order, each in the dimension's
// integer unit (tokens, micro-dollars, milliseconds, calls). In a limit an absent amount means
// no limit; in a record of spending, nothing recorded.
struct Allowance {
    std::array<std::optional<std::uint64_t>, 4> amounts{};

    std::optional<std::uint64_t> &operator[](Dimension d) { return amounts[d.number()]; }
    const std::optional<std::uint64_t> &operator[](Dimension d) const {
        return amounts[d.number()];
    }
    bool operator==(const Allowance &) const = default;

    // The limits of a budget: tokens and calls as declared, wall in milliseconds (saturating),
    // dollars in whole micro-dollars truncated toward zero. A dollar limit beyond 2^64 - 1
    // micro-dollars is 2^64 - 1; a negative one is 0.
    static Allowance limits_of(const Budget &budget);
};
// Allowance([Some(1000), None, None, None])
std::string debug(const Allowance &allowance);

// The record of a closed scope.
struct Settlement {
    StepId owner;
    Allowance reserved; // the limits the scope was created with
    Allowance actual;   // everything charged to the scope or through it
    Allowance returned; // what was left and went back to the parent; all absent on a re-settle
    bool operator==(const Settlement &) const = default;
};
// Settlement { owner: ..., reserved: ..., actual: ..., returned: ... }
std::string debug(const Settlement &settlement);

// A budget account. The run's root is built from the flow's budget; every node reserves a child
// from its parent's scope. A charge counts against the nearest scope, from the charged one up,
// that limits the dimension, and is recorded in `spent` of every scope it passes. Settling hands
// what is left back to the parent; a scope released unsettled settles itself (unless its lock
// was poisoned).
//
// Shared by reference counting: a child holds its parent. Each scope has one "budget lock". A
// step's cost (`check_cost`) is charged under the locks of the charged scope and of every
// ancestor, taken child first and held together, so that its dimensions pass up the chain as
// one change; every other operation holds one lock at a time (a settle releases the scope
// before it locks the parent). No operation takes a child's lock while it holds a parent's,
// so the locks cannot deadlock. A poisoned lock makes every operation on that scope throw
// FatalError("budget lock").
class BudgetScope : public std::enable_shared_from_this<BudgetScope> {
public:
    using Ptr = std::shared_ptr<BudgetScope>;

    // A scope with no parent whose limits are the budget's.
    static Ptr root(const StepId &owner, const Budget &budget);
    // A child of `parent` with the budget's limits, taken from the parent's remaining amounts
    // in every dimension the parent limits but wall-clock time, which passes for parent and
    // children alike and is bounded by each one's deadline. Refused, with nothing changed, when the
    // parent has less left than the child's limit in some dimension: BudgetExceeded naming the
    // parent's owner, the first such dimension, the child's limit as used and the parent's
    // remaining as reserved.
    [[nodiscard]] static expected<Ptr, CoreError> reserve(const Ptr &parent, const StepId &owner,
                                                          const Budget &budget);

    // Charges `amount` in one dimension (see the class comment). Refused with BudgetExceeded
    // naming the refusing scope's owner, its spent amount (this charge included) and its limit;
    // that scope's remaining becomes 0, and the charge is recorded in `spent` all the same, of
    // that scope and of every scope below and above it: what was refused had been spent.
    [[nodiscard]] expected<void, CoreError> charge(Dimension dimension, std::uint64_t amount);
    // Charges a step's cost and `calls` calls: tokens in + out (saturating), dollars in whole
    // micro-dollars truncated toward zero, then calls; every dimension is charged, refused or
    // not, and the first refusal is the answer, so that a run a budget stopped counts the call
    // that overran with all it spent. A dollar amount beyond 2^64 - 1 micro-dollars exceeds
    // every dollar limit; a negative one charges nothing. wall_ms is recorded in every scope up the
    // chain but never refused (elapsed time is bounded by the deadlines of the nodes that limit
    // it); tool_ms is not charged.
    [[nodiscard]] expected<void, CoreError> check_cost(const CostRecord &cost, std::uint32_t calls);
    // Records, in a scope whose node's wall-clock time is limited, the time the node ran in
    // milliseconds, in place of its steps' times added up: that limit is the node's deadline,
    // and parallel branches would add up time that passed once.
    void record_elapsed(std::uint64_t ms);
    // Closes the scope once: returns what it had left to the parent. A second settle returns
    // the same owner, limits and spending with `returned` all absent and changes nothing.
    Settlement settle();
    // A copy of the remaining amounts.
    Allowance snapshot();
    // What may still be charged through this scope: in each dimension what the nearest scope
    // that limits it (this one or an ancestor) has left, absent where none does; wall-clock
    // time, for which no charge is refused, is absent. One scope's lock at a time.
    Allowance available();

    const StepId &owner() const { return owner_; }
    const Ptr &parent() const { return parent_; }

    ~BudgetScope();
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;

private:
    struct State {
        Allowance remaining;
        Allowance reserved;
        Allowance spent;
        bool settled = false;
    };
    // An amount to charge; `beyond` marks one larger than any 64-bit amount, which exceeds
    // every limit.
    struct Amount {
        std::uint64_t value = 0;
        bool beyond = false;
    };
    // One scope of a chain whose locks are held, and the next one up.
    struct Link {
        BudgetScope *scope;
        State *state;
        Link *above = nullptr;
    };
    // A charge refused by `scope`: its spent amount (the charge included) and its limit.
    struct Refusal {
        const BudgetScope *scope;
        Dimension dimension;
        std::uint64_t spent;
        std::uint64_t limit;
    };
    // Locks this scope and its ancestors, child first, and runs `body(bottom)`, `bottom` being
    // this scope's link of the locked chain (`body` must not throw). Throws FatalError when this
    // scope's lock is poisoned; answers false, having run nothing, when an ancestor's is (no
    // exception passes the locks held below it, which stay unpoisoned).
    template <class F>
    bool with_chain_locked(F &body, Link *bottom = nullptr, Link *below = nullptr);
    // `charge_amount` on a chain whose locks are held.
    static std::optional<Refusal> charge_locked(Link &bottom, Dimension dimension, Amount amount);

    BudgetScope(const StepId &owner, const Allowance &limits, Ptr parent);
    expected<void, CoreError> charge_amount(Dimension dimension, Amount amount);
    // Adds `amount` to `spent` of this scope and every ancestor, limiting nothing.
    void record(Dimension dimension, std::uint64_t amount);
    // Marks the state settled and builds its settlement (the caller holds the lock).
    Settlement close(State &state) const;
    // Adds `returned` back to the parent's remaining amounts.
    static void give_back(State &parent, const Allowance &returned);

    StepId owner_;
    Ptr parent_;
    NamedMutex<State> state_;
};

} // namespace qm
