// core/wait.h: waiting on a condition variable without the C++ run time's untimed wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qm {

// Waits on `cv` until `done()`. Through `wait_until`, which the headers inline over the C
// library: the untimed `wait` is a symbol of the C++ run time that only GCC 12's carries, which
// would raise the C++ run time the wheel demands.
template <class Done>
void wait_until_done(std::condition_variable &cv, std::unique_lock<std::mutex> &guard, Done done) {
    while (!done())
        cv.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::hours(1));
}

} // namespace qm
