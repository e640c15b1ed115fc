// sandbox/tier_error.h: the one error type of an isolation tier; its text is the whole message.
#pragma once

#include <string>
#include <variant>

#include "core/isolation.h"
#include "sandbox/capability.h"

namespace qm::sandbox {

// Holds exactly one of six alternatives. Callers branch on it with get<T>() or variant(), and show
// message() to the user.
class TierError {
public:
    // `grant` is the grant the tier could not enforce, `reason` says why, and `what` names what it
    // would have run.
    struct Unenforceable {
        IsolationTier tier;
        std::string grant;
        std::string reason;
        std::string what;
        bool operator==(const Unenforceable &) const = default;
    };
    struct NoSuchTool {
        IsolationTier tier;
        std::string what;
        bool operator==(const NoSuchTool &) const = default;
    };
    struct Refused {
        IsolationTier tier;
        std::string what;
        std::string detail;
        bool operator==(const Refused &) const = default;
    };
    // The only alternative with no tier in it, so its text names just what could not be started.
    struct StartFailed {
        std::string what;
        std::string detail;
        bool operator==(const StartFailed &) const = default;
    };
    struct Capabilities {
        CapabilityError error;
        bool operator==(const Capabilities &) const = default;
    };
    struct Failed {
        IsolationTier tier;
        std::string what;
        std::string detail;
        bool operator==(const Failed &) const = default;
    };
    using Variant =
        std::variant<Unenforceable, NoSuchTool, Refused, StartFailed, Capabilities, Failed>;

    // The constructors are implicit, so any alternative, or a bare CapabilityError, converts to a
    // TierError where one is expected, for example in a return statement.
    TierError(Unenforceable e) : v_(std::move(e)) {}
    TierError(NoSuchTool e) : v_(std::move(e)) {}
    TierError(Refused e) : v_(std::move(e)) {}
    TierError(StartFailed e) : v_(std::move(e)) {}
    TierError(Capabilities e) : v_(std::move(e)) {}
    // A bare CapabilityError is wrapped in Capabilities, so it compares equal to a TierError built
    // from Capabilities{error}.
    TierError(CapabilityError e) : v_(Capabilities{std::move(e)}) {}
    TierError(Failed e) : v_(std::move(e)) {}

    const Variant &variant() const { return v_; }
    // Null when the error holds a different alternative.
    template <class T> const T *get() const { return std::get_if<T>(&v_); }
    // The user-facing message, with no prefix of the tier's own.
    std::string message() const;
    // Defaulted equality compares the held alternative first and then its fields, through each
    // alternative's own defaulted ==.
    bool operator==(const TierError &) const = default;

private:
    Variant v_;
};

} // namespace qm::sandbox
