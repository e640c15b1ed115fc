// core/budget.cpp: budget limits, micro-dollar conversion, and the texts and map of budgets.
#include "core/budget.h"

#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/cbor_write.h"

namespace qm {

namespace {

constexpr std::uint64_t MICROS_PER_USD = 1'000'000;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Seconds with three fractional digits, computed in double precision, as budgets print them.
std::string seconds_text(double seconds) {
    return fmt::format("{:.3f}s", seconds);
}

} // namespace

std::optional<Dimension> Dimension::from_name(std::string_view name) {
    for (Kind kind : ALL)
        if (Dimension(kind).name() == name)
            return Dimension(kind);
    return std::nullopt;
}

std::string_view Dimension::name() const {
    switch (kind_) {
    case Tokens:
        return "tokens";
    case Usd:
        return "usd";
    case Wall:
        return "wall";
    case Calls:
        return "calls";
    }
    throw FatalError("unknown budget dimension");
}

std::string Dimension::format_amount(std::uint64_t amount) const {
    switch (kind_) {
    case Tokens:
        return fmt::format("{} tokens", amount);
    case Usd: {
        std::string fraction = fmt::format("{:06}", amount % MICROS_PER_USD);
        while (fraction.size() > 2 && fraction.back() == '0')
            fraction.pop_back();
        return fmt::format("${}.{}", amount / MICROS_PER_USD, fraction);
    }
    case Wall:
        return seconds_text(static_cast<double>(amount) / 1000.0);
    case Calls:
        return fmt::format("{} calls", amount);
    }
    throw FatalError("unknown budget dimension");
}

std::string debug(Dimension dimension) {
    switch (static_cast<Dimension::Kind>(dimension)) {
    case Dimension::Tokens:
        return "Tokens";
    case Dimension::Usd:
        return "Usd";
    case Dimension::Wall:
        return "Wall";
    case Dimension::Calls:
        return "Calls";
    }
    throw FatalError("unknown budget dimension");
}

bool Budget::is_unbounded() const {
    return !tokens && !usd && !wall && !calls;
}

std::optional<std::uint64_t> Budget::limit(Dimension dimension) const {
    switch (static_cast<Dimension::Kind>(dimension)) {
    case Dimension::Tokens:
        return tokens;
    case Dimension::Usd:
        if (!usd)
            return std::nullopt;
        return usd_to_micros(*usd);
    case Dimension::Wall: {
        if (!wall)
            return std::nullopt;
        // secs * 1000 + nanos / 10^6, saturating at 2^64 - 1.
        unsigned __int128 ms =
            static_cast<unsigned __int128>(wall->secs) * 1000 + wall->nanos / 1'000'000U;
        return ms > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(ms);
    }
    case Dimension::Calls:
        if (!calls)
            return std::nullopt;
        return std::uint64_t{*calls};
    }
    throw FatalError("unknown budget dimension");
}

Budget Budget::with_usd(Decimal amount) const {
    Budget b = *this;
    b.usd = amount.normalize();
    return b;
}

std::string Budget::to_string() const {
    if (is_unbounded())
        return "unbounded";
    std::string out;
    auto part = [&out](const std::string &text) {
        if (!out.empty())
            out += ", ";
        out += text;
    };
    if (tokens)
        part(fmt::format("{} tokens", *tokens));
    if (usd)
        part("$" + usd->to_string());
    if (wall)
        part(
            seconds_text(static_cast<double>(wall->secs) + static_cast<double>(wall->nanos) / 1e9));
    if (calls)
        part(fmt::format("{} calls", *calls));
    return out;
}

std::string debug(const Budget &budget) {
    return "Budget(" + budget.to_string() + ")";
}

cbor::Value cbor_form(const Budget &budget) {
    return record_form(budget);
}

void cbor_write(cbor::Writer &w, const Budget &budget) {
    write_record(w, budget);
}

std::optional<std::uint64_t> usd_to_micros_checked(const Decimal &usd) {
    if (usd.is_zero())
        return 0;
    auto micros = usd.mul(Decimal::from_u64(MICROS_PER_USD));
    if (!micros)
        return std::nullopt;
    return micros->round(0).to_u64();
}

std::optional<std::uint64_t> usd_to_micros_truncated(const Decimal &usd) {
    // magnitude / 10^scale dollars, so magnitude * 10^6 / 10^scale micro-dollars: both ways
    // stay below 2^96 * 10^6 < 2^128, and no decimal rounding takes part.
    constexpr std::uint32_t MICRO_DIGITS = 6;
    unsigned __int128 micros = usd.magnitude();
    if (usd.scale() >= MICRO_DIGITS) {
        for (std::uint32_t i = MICRO_DIGITS; i < usd.scale(); ++i)
            micros /= 10;
    } else {
        for (std::uint32_t i = usd.scale(); i < MICRO_DIGITS; ++i)
            micros *= 10;
    }
    if (micros == 0)
        return 0;
    if (usd.is_negative() || micros > U64_MAX)
        return std::nullopt;
    return static_cast<std::uint64_t>(micros);
}

std::uint64_t usd_to_micros(const Decimal &usd) {
    return usd_to_micros_checked(usd).value_or(0);
}

expected<Budget, std::string> parse_budget(std::optional<std::uint64_t> tokens,
                                           const std::optional<std::string> &usd,
                                           std::optional<std::uint32_t> calls,
                                           std::optional<std::uint64_t> seconds) {
    Budget budget;
    budget.tokens = tokens;
    if (usd) {
        auto amount = parse_amount(*usd);
        if (!amount)
            return unexpected(std::move(amount).error());
        budget = budget.with_usd(*amount);
    }
    budget.calls = calls;
    if (seconds)
        budget.wall = Duration{*seconds, 0};
    return budget;
}

} // namespace qm
