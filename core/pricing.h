// core/pricing.h: a reasoner's prices, the dearer of two prices, the cost of one call, and dates.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "core/decimal.h"
#include "core/result.h"

namespace qm {

// The failure of building a `PricingDate` from a year, month and day that name no day.
struct PricingDateError {
    bool operator==(const PricingDateError &) const = default;
    // "that is not a calendar date"
    std::string message() const;
};

// The calendar date a price was taken; ordered by year, then month, then day.
class PricingDate {
public:
    // 1970-01-01.
    constexpr PricingDate() = default;
    // The month must lie in 1..12 and the day in 1..the length of that month (February has 29
    // days in years divisible by 4 and either not by 100 or by 400).
    [[nodiscard]] static expected<PricingDate, PricingDateError>
    from_ymd(std::uint16_t year, std::uint8_t month, std::uint8_t day);

    constexpr std::uint16_t year() const { return year_; }
    constexpr std::uint8_t month() const { return month_; }
    constexpr std::uint8_t day() const { return day_; }

    friend constexpr auto operator<=>(const PricingDate &, const PricingDate &) = default;
    friend constexpr bool operator==(const PricingDate &, const PricingDate &) = default;

private:
    constexpr PricingDate(std::uint16_t year, std::uint8_t month, std::uint8_t day)
        : year_(year), month_(month), day_(day) {}

    // Declaration order is the comparison order.
    std::uint16_t year_ = 1970;
    std::uint8_t month_ = 1;
    std::uint8_t day_ = 1;
};

// "YYYY-MM-DD": the year zero-padded to at least four digits (999 gives 0999).
std::string to_string(const PricingDate &date);
std::string debug(const PricingDate &date);

// Token counts priced by `Pricing::cost_of`: [0] input tokens at rate [0], [1] output tokens at
// rate [1], [2] at rate [3], [3] at rate [2].
using TokenCounts = std::array<std::uint64_t, 4>;

// One reasoner's price.
struct Pricing {
    // Dollars per million tokens: [0] input, [1] output, [2] and [3] two further rates.
    std::array<Decimal, 4> prices{};
    // A dollar amount that is only carried and combined.
    std::optional<Decimal> amount;
    // The most tokens the reasoner accepts; 0 = not declared.
    std::uint32_t window = 0;
    // The most tokens it produces in one call; 0 = not declared.
    std::uint32_t max_output = 0;
    PricingDate as_of;

    // Each of the four rates equal by value (1.50 equals 1.5); nothing else is compared.
    static bool same_prices(const Pricing &first, const Pricing &second);
    // Field by field the dearer: the larger rates and amount, the smaller declared window and
    // max_output (0 = not declared yields to the other), the older date; ties keep the first.
    static Pricing dearer(const Pricing &first, const Pricing &second);
    // The dollar cost of one call: the four counts times their rates, summed, divided by one
    // million. Counts and rates beyond the decimal's range give the decimal's error.
    [[nodiscard]] static expected<Decimal, DecimalError> cost_of(const Pricing &price,
                                                                 const TokenCounts &counts);
};

std::string debug(const Pricing &pricing);

} // namespace qm
