// core/wakeup.h: a one-slot wake-up that one thread sleeps on and another raises, sleeping on
// the kernel (a futex) and never yielding the processor.
#pragma once

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm {

// Raised (`release`) by one thread, taken (`acquire`, `try_acquire`) by the one that sleeps on
// it; a raise that nobody has taken yet is kept, as a binary semaphore's. The C++ library's
// semaphore spins with sched_yield before it sleeps, and behind busy processes each yield
// costs a whole scheduler slice; this one goes to the kernel at once (callers spin themselves,
// relaxing the processor, where spinning pays: core/spin.h).
class Wakeup {
public:
    void release() {
        if (state_.exchange(RAISED, std::memory_order_release) == SLEEPING)
            futex(FUTEX_WAKE_PRIVATE, 1);
    }
    bool try_acquire() {
        std::uint32_t raised = RAISED;
        return state_.compare_exchange_strong(raised, LOWERED, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void acquire() {
        while (!try_acquire()) {
            std::uint32_t lowered = LOWERED;
            // Say that a sleeper is here, then sleep while that holds; a raise in between
            // changes the word, and the kernel returns at once.
            if (!state_.compare_exchange_strong(lowered, SLEEPING, std::memory_order_relaxed) &&
                lowered != SLEEPING)
                continue;
            futex(FUTEX_WAIT_PRIVATE, SLEEPING);
        }
    }

private:
    static constexpr std::uint32_t LOWERED = 0;
    static constexpr std::uint32_t RAISED = 1;
    static constexpr std::uint32_t SLEEPING = 2;

    void futex(int op, std::uint32_t value) {
        // EINTR and EAGAIN mean look again, which the callers do.
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&state_), op, value, nullptr,
                  nullptr, 0);
    }

    std::atomic<std::uint32_t> state_{LOWERED};
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
};

} // namespace qm
