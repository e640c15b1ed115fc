// core/budget.h: spending ceilings in four dimensions, their integer units and their texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.h"
#include "core/duration.h"
#include "core/fields.h"

namespace qm {

namespace cbor {
class Value;
class Writer;
} // namespace cbor

// One of the four dimensions of a budget. Every walk over the dimensions visits them in the
// order of ALL: tokens, usd, wall, calls.
//
// Integer unit of each dimension, in which limits, worst cases and charges are counted:
// tokens, micro-dollars, milliseconds, calls.
class Dimension {
public:
    enum Kind : std::uint8_t { Tokens = 0, Usd = 1, Wall = 2, Calls = 3 };

    constexpr Dimension(Kind kind) : kind_(kind) {}
    constexpr operator Kind() const { return kind_; }

    static constexpr std::array<Kind, 4> ALL = {Tokens, Usd, Wall, Calls};

    // The dimension named exactly "tokens", "usd", "wall" or "calls"; none for any other text.
    static std::optional<Dimension> from_name(std::string_view name);
    // "tokens", "usd", "wall" or "calls".
    std::string_view name() const;
    constexpr std::uint8_t number() const { return kind_; }

    // The human text of an amount in this dimension's integer unit: "1500 tokens", "$1.50"
    // (micro-dollars as dollars, at least two fractional digits), "1.500s" (milliseconds as
    // seconds), "3 calls".
    std::string format_amount(std::uint64_t amount) const;

private:
    Kind kind_;
};

// The debug form: the variant's bare name, "Tokens", "Usd", "Wall" or "Calls".
std::string debug(Dimension dimension);

// A spending ceiling. An absent dimension sets no limit; a present one is a limit even at
// zero. A budget with all four absent declares nothing (it is unbounded) and is the default.
struct Budget {
    std::optional<std::uint64_t> tokens;
    std::optional<Decimal> usd; // US dollars, in the scale it was given
    std::optional<Duration> wall;
    std::optional<std::uint32_t> calls;

    // True exactly when all four dimensions are absent.
    bool is_unbounded() const;
    // The ceiling of one dimension in its integer unit, none when that dimension is absent.
    // A dollar ceiling that cannot be expressed in 64 bits of micro-dollars gives 0 (see
    // usd_to_micros); a wall ceiling beyond 2^64 - 1 milliseconds saturates.
    std::optional<std::uint64_t> limit(Dimension dimension) const;
    // The same budget with `usd` set to the normalised amount (1.50 is stored as 1.5, -0 as 0).
    Budget with_usd(Decimal usd) const;

    // "unbounded", or the present dimensions joined by ", ": "100 tokens", "$1.5" (the amount
    // in its own scale), "2.500s", "3 calls".
    std::string to_string() const;
    // Compares amounts by value: budgets of 1.5 and 1.50 dollars are equal.
    bool operator==(const Budget &) const = default;
};

// The budget of the four limits users give, each absent for no limit: `usd` through
// `parse_amount` (whose message is the error), `seconds` as a whole-second wall.
[[nodiscard]] expected<Budget, std::string> parse_budget(std::optional<std::uint64_t> tokens,
                                                         const std::optional<std::string> &usd,
                                                         std::optional<std::uint32_t> calls,
                                                         std::optional<std::uint64_t> seconds);

inline std::string to_string(const Budget &budget) {
    return budget.to_string();
}
// The debug form: "Budget(" + to_string() + ")", e.g. Budget(unbounded).
std::string debug(const Budget &budget);

template <> struct record::Fields<Budget> {
    static constexpr auto list =
        std::tuple{field("tokens", &Budget::tokens), field("usd", &Budget::usd),
                   field("wall", &Budget::wall), field("calls", &Budget::calls)};
};

// The budget map: "tokens" (unsigned integer), "usd" (the amount's decimal text), "wall" (the
// duration map) and "calls" (unsigned integer), in that order, each null when absent.
cbor::Value cbor_form(const Budget &budget);
void cbor_write(cbor::Writer &w, const Budget &budget);

// A dollar amount in micro-dollars, rounded to a whole number with halves to even. A negative
// amount, one above 2^64 - 1 micro-dollars, and one whose product with 1,000,000 exceeds the
// decimal's range all give 0; use usd_to_micros_checked where 0 must not stand for those.
std::uint64_t usd_to_micros(const Decimal &usd);
// The same conversion, with none where usd_to_micros gives 0 for an amount it cannot express.
// An amount that rounds to zero (-0.0000004 included) gives 0.
std::optional<std::uint64_t> usd_to_micros_checked(const Decimal &usd);
// A dollar amount in whole micro-dollars truncated toward zero (0.0000019 gives 1), computed
// exactly for every decimal: what worst cases, limits and charges are compared in. None for an
// amount of -0.000001 or below and for one above 2^64 - 1 micro-dollars.
std::optional<std::uint64_t> usd_to_micros_truncated(const Decimal &usd);

} // namespace qm
