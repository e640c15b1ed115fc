// core/duration.h: a span of time in whole seconds and nanoseconds, and its CBOR map form.
#pragma once

#include <cstdint>

#include "core/fields.h"

namespace qm {

namespace cbor {
class Value;
class Writer;
} // namespace cbor

// Whole seconds and the nanoseconds beyond them (always below 1,000,000,000).
struct Duration {
    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    bool operator==(const Duration &) const = default;
};

template <> struct record::Fields<Duration> {
    static constexpr auto list =
        std::tuple{field("secs", &Duration::secs), field("nanos", &Duration::nanos)};
};

// The map {"secs": unsigned integer, "nanos": unsigned integer}, built in that order.
cbor::Value cbor_form(const Duration &duration);
void cbor_write(cbor::Writer &w, const Duration &duration);

} // namespace qm
