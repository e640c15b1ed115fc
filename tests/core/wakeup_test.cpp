// tests/core/wakeup_test.cpp: the futex wake-up keeps one raise and wakes its sleeper, and the
// spin gauge stops a place from spinning where spins keep missing, probing now and then.
#include "core/spin.h"
#include "core/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qm {
namespace {

TEST(Wakeup, KeepsOneRaiseUntilTaken) {
    Wakeup wakeup;
    EXPECT_FALSE(wakeup.try_acquire());
    wakeup.release();
    wakeup.release(); // binary: two raises are one
    EXPECT_TRUE(wakeup.try_acquire());
    EXPECT_FALSE(wakeup.try_acquire());
    wakeup.release();
    wakeup.acquire(); // taken at once
    EXPECT_FALSE(wakeup.try_acquire());
}

TEST(Wakeup, WakesItsSleeperEveryTime) {
    // Ping-pong between two threads, each raise met by exactly one wake: a lost wake-up hangs
    // (and ctest's time-out fails the test), a spurious one breaks the count.
    Wakeup ping, pong;
    constexpr int ROUNDS = 20000;
    std::atomic<int> seen{0};
    std::thread other([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ping.acquire();
            seen.fetch_add(1, std::memory_order_relaxed);
            pong.release();
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        ping.release();
        pong.acquire();
        EXPECT_EQ(seen.load(std::memory_order_relaxed), i + 1);
    }
    other.join();
}

TEST(Wakeup, ASleeperIsWokenLater) {
    Wakeup wakeup;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        wakeup.acquire();
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke.load());
    wakeup.release();
    sleeper.join();
    EXPECT_TRUE(woke.load());
}

TEST(SpinGauge, RestsAfterMissesAndProbes) {
    SpinGauge gauge;
    for (std::uint32_t i = 0; i < SpinGauge::MISSES_BEFORE_REST; ++i) {
        EXPECT_TRUE(gauge.worth_spinning());
        gauge.spun(false);
    }
    int probes = 0;
    for (std::uint32_t i = 0; i < 4 * SpinGauge::PROBE_EVERY; ++i)
        probes += gauge.worth_spinning();
    EXPECT_EQ(probes, 4);
    gauge.spun(true); // a probe that found what it waited for: spinning pays again
    EXPECT_TRUE(gauge.worth_spinning());
    EXPECT_TRUE(gauge.worth_spinning());
}

TEST(SpinGauge, ASpinStopsAtItsLimitOrWhenDone) {
    int looks = 0;
    EXPECT_TRUE(spin_until([&] { return ++looks == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(looks, 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(spin_until([] { return false; }, std::chrono::microseconds(200)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(200));
    // A resting gauge looks once and does not spin.
    SpinGauge gauge;
    for (std::uint32_t i = 0; i < SpinGauge::MISSES_BEFORE_REST; ++i)
        gauge.spun(false);
    (void)gauge.worth_spinning(); // the probe
    looks = 0;
    EXPECT_FALSE(spin_until(
        gauge, [&] { return ++looks > 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(looks, 1);
}

} // namespace
} // namespace qm
