// runtime/raced.h: how a race of an operation against a token (and a deadline) ended.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/result.h"

namespace qm {

// How a race ended.
enum class RaceEnd : std::uint8_t { Finished, Cancelled, TimedOut };

// The outcome of a race: the operation's value, or cancelled, or timed out.
template <class T> class Raced {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    static Raced finished(Value value) { return Raced(RaceEnd::Finished, std::move(value)); }
    static Raced cancelled() { return Raced(RaceEnd::Cancelled, std::nullopt); }
    static Raced timed_out() { return Raced(RaceEnd::TimedOut, std::nullopt); }

    [[nodiscard]] RaceEnd end() const noexcept { return end_; }
    [[nodiscard]] bool is_finished() const noexcept { return end_ == RaceEnd::Finished; }
    [[nodiscard]] bool is_cancelled() const noexcept { return end_ == RaceEnd::Cancelled; }
    [[nodiscard]] bool is_timed_out() const noexcept { return end_ == RaceEnd::TimedOut; }

    // The operation's value; only a finished race has one.
    [[nodiscard]] Value &value() & { return checked(); }
    [[nodiscard]] const Value &value() const & { return const_cast<Raced *>(this)->checked(); }
    [[nodiscard]] Value &&value() && { return std::move(checked()); }

private:
    Raced(RaceEnd end, std::optional<Value> value) : end_(end), value_(std::move(value)) {}
    Value &checked() {
        if (!value_)
            throw FatalError("the value of a race that did not finish was read");
        return *value_;
    }

    RaceEnd end_;
    std::optional<Value> value_;
};

namespace detail {

// Whether `e` is the `operation_aborted` a cancellation ends an Asio wait with.
inline bool is_abort(const std::exception_ptr &e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error &error) {
        return error.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace detail

} // namespace qm
