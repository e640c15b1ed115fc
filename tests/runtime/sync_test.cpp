// tests/runtime/sync_test.cpp: a named mutex is poisoned by a holder that fails while holding it.
#include "runtime/sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Four threads each add 1 10,000 times through the guard that lock() returns. The total comes to
// 40,000 only if no increment is lost, which needs each one to happen under the lock. A run where
// nothing throws must leave the mutex unpoisoned.
TEST(NamedMutex, GuardsItsValue) {
    NamedMutex<int> counter(SCHEDULER_LOCK, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i)
                ++*counter.lock();
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(*counter.lock(), 40'000);
    EXPECT_FALSE(counter.is_poisoned());
}

// The holder throws while its guard is still alive, so the guard is destroyed during unwinding,
// and the test expects that to poison the mutex.
TEST(NamedMutex, FailureWhileHeldPoisonsEveryLaterUse) {
    NamedMutex<std::vector<int>> list(LEDGER_LOCK);
    std::thread holder([&] {
        try {
            auto guard = list.lock();
            guard->push_back(1);
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error &) {
        }
    });
    holder.join();
    EXPECT_TRUE(list.is_poisoned());
    // Two attempts in a row show that a refused lock() does not clear the poison. Each attempt
    // throws FatalError, whose text is the lock's name.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)list.lock();
            FAIL() << "a poisoned lock was taken";
        } catch (const FatalError &e) {
            EXPECT_STREQ(e.what(), "ledger lock");
        }
    }
    bool ran = false;
    // On a poisoned mutex, visit_unless_poisoned returns false and never calls the visitor.
    EXPECT_FALSE(list.visit_unless_poisoned([&](auto &) { ran = true; }));
    EXPECT_FALSE(ran);
}

// An exception thrown and caught while the guard is alive never leaves the critical section, so
// releasing the guard afterwards must not poison.
TEST(NamedMutex, ExceptionCaughtInsideTheSectionDoesNotPoison) {
    NamedMutex<int> value(VERDICT_LOCK, 1);
    {
        auto guard = value.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error &) {
        }
    }
    // A lock taken while another exception is already unwinding, and released before it ends,
    // does not poison either.
    try {
        // Releaser's destructor runs while the "unwinding" exception is in flight. It takes the
        // lock and drops it within that single call, and the test expects no poison from this.
        struct Releaser {
            NamedMutex<int> &m;
            ~Releaser() { (void)*m.lock(); }
        } releaser{value};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error &) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 1);
}

} // namespace
} // namespace qm
