// core/spin.h: waiting in place for a moment without giving the processor back to the
// scheduler, and the gauge that stops a place from spinning where spinning does not pay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qm {

// Tells the processor that this thread is spinning (x86's `pause`), so that it slows the loop
// down and leaves its core's resources to the other hyper-thread.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Whether spinning pays at one place of the code: a spin that ended without what it waited for
// is a miss, and after MISSES_BEFORE_REST misses in a row the place stops spinning, trying once
// again every PROBE_EVERY waits (so that it spins again once what it waits for comes quickly
// again). On a machine whose cores are busy with other work, the other thread rarely runs within
// a spin, and each spin is a slice of processor time taken from it; there, the place goes
// straight to sleeping. Shared by threads without a lock: its counts are hints.
class SpinGauge {
public:
    static constexpr std::uint32_t MISSES_BEFORE_REST = 8;
    static constexpr std::uint32_t PROBE_EVERY = 32;

    // Whether this wait should spin before it sleeps.
    bool worth_spinning() {
        const std::uint32_t missed = misses_.load(std::memory_order_relaxed);
        if (missed < MISSES_BEFORE_REST)
            return true;
        return waits_.fetch_add(1, std::memory_order_relaxed) % PROBE_EVERY == 0;
    }
    // What a spin came to: found what it waited for, or not.
    void spun(bool found) {
        if (found)
            misses_.store(0, std::memory_order_relaxed);
        else if (misses_.load(std::memory_order_relaxed) < MISSES_BEFORE_REST * 4)
            misses_.fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint32_t> misses_{0};
    std::atomic<std::uint32_t> waits_{0};
};

// Spins for at most `limit` until `done()` holds, relaxing the processor between looks and never
// yielding it (a yield behind busy processes costs the yielder a whole scheduler slice). The
// clock is read every few looks only. Whether `done()` held.
template <typename Done> bool spin_until(Done &&done, std::chrono::nanoseconds limit) {
    using Clock = std::chrono::steady_clock;
    if (done())
        return true;
    const Clock::time_point deadline = Clock::now() + limit;
    for (std::uint32_t looks = 1;; ++looks) {
        cpu_relax();
        if (done())
            return true;
        if (looks % 16 == 0 && Clock::now() >= deadline)
            return false;
    }
}

// `spin_until` at a place whose gauge says whether spinning pays there, telling it the result.
template <typename Done>
bool spin_until(SpinGauge &gauge, Done &&done, std::chrono::nanoseconds limit) {
    if (!gauge.worth_spinning())
        return done();
    const bool found = spin_until(done, limit);
    gauge.spun(found);
    return found;
}

} // namespace qm
