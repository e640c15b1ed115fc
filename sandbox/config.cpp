// sandbox/config.cpp: pool configuration defaults and duration texts.
#include "sandbox/config.h"

#include <fmt/format.h>

namespace qm::sandbox {

PoolConfig PoolConfig::make(std::string working_dir) {
    PoolConfig config;
    config.working_dir = std::move(working_dir);
    config.host = HostEnforcement::probe();
    return config;
}

PoolConfig &PoolConfig::with_interposer(Interposer chosen) {
    interposer = std::move(chosen);
    host = host.interposed(interposer->view);
    return *this;
}

namespace {

// `whole` then, when `fraction` (of `digits` decimal places) is not zero, a point and its
// digits without trailing zeros, then `unit`.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits,
                          std::string_view unit) {
    if (fraction == 0)
        return fmt::format("{}{}", whole, unit);
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (frac.back() == '0')
        frac.pop_back();
    return fmt::format("{}.{}{}", whole, frac, unit);
}

} // namespace

std::string duration_text(const Duration &d) {
    if (d.secs > 0)
        return with_fraction(d.secs, d.nanos, 9, "s");
    if (d.nanos >= 1'000'000)
        return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    if (d.nanos >= 1'000)
        return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "µs");
    return fmt::format("{}ns", d.nanos);
}

} // namespace qm::sandbox
