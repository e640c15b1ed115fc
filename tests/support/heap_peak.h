// tests/support/heap_peak.h: the bytes a program holds through operator new, and their peak, for
// bounds on the memory one input may take. It replaces the global allocation functions (all of
// them but the over-aligned ones, so that whatever allocates through one form frees through its
// pair), so it is included by exactly one source file of a program (a fuzzer or a benchmark).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace qm::testing::heap {

inline std::atomic<std::size_t> held{0};
inline std::atomic<std::size_t> peak{0};

// Starts a new peak from what is held now.
inline void reset_peak() {
    peak = held.load();
}
// The most held since `reset_peak`, above what was held then.
inline std::size_t peak_since(std::size_t baseline) {
    const std::size_t top = peak.load();
    return top > baseline ? top - baseline : 0;
}

inline void *take(std::size_t size) {
    void *p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    const std::size_t now = held += malloc_usable_size(p);
    std::size_t top = peak.load();
    while (now > top && !peak.compare_exchange_weak(top, now)) {
    }
    return p;
}

inline void give(void *p) noexcept {
    if (!p)
        return;
    held -= malloc_usable_size(p);
    std::free(p);
}

} // namespace qm::testing::heap

void *operator new(std::size_t size) {
    return qm::testing::heap::take(size);
}
void *operator new[](std::size_t size) {
    return qm::testing::heap::take(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return qm::testing::heap::take(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return qm::testing::heap::take(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
    qm::testing::heap::give(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
    qm::testing::heap::give(p);
}
void operator delete(void *p) noexcept {
    qm::testing::heap::give(p);
}
void operator delete[](void *p) noexcept {
    qm::testing::heap::give(p);
}
void operator delete(void *p, std::size_t) noexcept {
    qm::testing::heap::give(p);
}
void operator delete[](void *p, std::size_t) noexcept {
    qm::testing::heap::give(p);
}
