// runtime/sync.h: NamedMutex, a plain mutex around a value that is poisoned when its holder fails.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace qm {

// The names the run's locks carry into the fatal error of a poisoned lock.
inline constexpr std::string_view LEDGER_LOCK = "ledger lock";
inline constexpr std::string_view BUDGET_LOCK = "budget lock";
inline constexpr std::string_view VERDICT_LOCK = "verdict lock";
inline constexpr std::string_view SCHEDULER_LOCK = "scheduler lock";

// A value guarded by a plain mutex, reached only through `lock()`. The lock is held for one
// short critical section and never across a suspension (no co_await while a Guard lives).
//
// When an exception leaves a critical section (the Guard is destroyed during stack unwinding),
// the value may be half-changed, so the mutex is poisoned: every later `lock()` throws the
// FatalError whose message is the mutex's name. The executor turns that into the failure class
// "panicked"; nothing here ends the process.
template <class T> class NamedMutex {
public:
    class Guard {
    public:
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;
        Guard(Guard &&) = delete;
        Guard &operator=(Guard &&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_at_lock_)
                owner_.poisoned_ = true;
            owner_.mutex_.unlock();
        }

        T &operator*() const { return owner_.value_; }
        T *operator->() const { return &owner_.value_; }

    private:
        friend class NamedMutex;
        explicit Guard(NamedMutex &owner)
            : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
        NamedMutex &owner_;
        int exceptions_at_lock_;
    };

    // `name` is a static text, such as the constants above.
    explicit NamedMutex(std::string_view name, T value = T{})
        : name_(name), value_(std::move(value)) {}
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    // Takes the lock; throws FatalError(name) when a previous holder failed while holding it.
    [[nodiscard]] Guard lock() {
        mutex_.lock();
        if (poisoned_) {
            mutex_.unlock();
            throw FatalError(std::string(name_));
        }
        return Guard(*this);
    }

    // Runs `body(value)` under the lock unless the mutex is poisoned, and says whether it ran;
    // never throws the poisoning error. For destructors, which must not throw and must leave a
    // poisoned value alone.
    template <class F> bool visit_unless_poisoned(F &&body) {
        std::lock_guard hold(mutex_);
        if (poisoned_)
            return false;
        body(value_);
        return true;
    }

    bool is_poisoned() const {
        std::lock_guard hold(mutex_);
        return poisoned_;
    }
    std::string_view name() const { return name_; }

private:
    std::string_view name_;
    mutable std::mutex mutex_;
    bool poisoned_ = false; // guarded by mutex_
    T value_;               // guarded by mutex_
};

} // namespace qm
