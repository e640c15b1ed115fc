// core/context.h: the context a step sees, its admitted and evicted items, and admission.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/error.h"
#include "core/result.h"

namespace qm {

// A step's context token ceiling.
struct TokenBudget {
    std::uint32_t tokens = 0;
    bool operator==(const TokenBudget &) const = default;
};
std::string debug(const TokenBudget &budget);

// Where a context item came from.
class ContextSource {
public:
    enum class Kind : std::uint8_t { Prompt, Condensate, Retrieval, Evidence, Other };

    ContextSource(Kind kind = Kind::Prompt) : kind_(kind) {}
    static ContextSource other(std::string text) {
        ContextSource s(Kind::Other);
        s.other_ = std::move(text);
        return s;
    }
    Kind kind() const { return kind_; }
    // The text of `Other`; empty for the other kinds.
    const std::string &other_text() const { return other_; }
    bool operator==(const ContextSource &) const = default;

private:
    Kind kind_;
    std::string other_;
};
// Prompt, Condensate, Retrieval, Evidence or Other("…")
std::string debug(const ContextSource &source);

struct AdmittedItem {
    ContextSource source;
    Digest digest; // of the item's content
    std::uint32_t tokens = 0;
    std::string reason; // why it was admitted
    bool operator==(const AdmittedItem &) const = default;
};
std::string debug(const AdmittedItem &item);

// Why an item was left out.
class EvictionReason {
public:
    struct BudgetExhausted {
        std::uint32_t needed = 0;
        std::uint32_t remaining = 0;
        bool operator==(const BudgetExhausted &) const = default;
    };
    struct NotDeclared {
        bool operator==(const NotDeclared &) const = default;
    };
    struct Superseded {
        Digest by;
        bool operator==(const Superseded &) const = default;
    };
    struct PolicyDenied {
        std::string policy;
        bool operator==(const PolicyDenied &) const = default;
    };
    struct Other {
        std::string text;
        bool operator==(const Other &) const = default;
    };
    using Variant = std::variant<BudgetExhausted, NotDeclared, Superseded, PolicyDenied, Other>;

    EvictionReason(BudgetExhausted v) : v_(v) {}
    EvictionReason(NotDeclared v) : v_(v) {}
    EvictionReason(Superseded v) : v_(v) {}
    EvictionReason(PolicyDenied v) : v_(std::move(v)) {}
    EvictionReason(Other v) : v_(std::move(v)) {}

    const Variant &variant() const { return v_; }
    bool operator==(const EvictionReason &) const = default;

private:
    Variant v_;
};
std::string debug(const EvictionReason &reason);

struct EvictionRecord {
    ContextSource source;
    Digest digest;
    std::uint32_t tokens = 0;
    EvictionReason reason = EvictionReason::NotDeclared{};
    bool operator==(const EvictionRecord &) const = default;
};
std::string debug(const EvictionRecord &record);

// An admitted context: the items together fit the ceiling. Built only by `admit`.
class Context {
public:
    // Admits `items` when their tokens together do not exceed `budget` (a total equal to the
    // ceiling is admitted); eviction records do not count. Otherwise ContextOverBudget with the
    // total (4,294,967,295 when it does not fit 32 bits) and the ceiling.
    [[nodiscard]] static expected<Context, CoreError>
    admit(std::vector<AdmittedItem> items, std::vector<EvictionRecord> evicted, TokenBudget budget);

    const std::vector<AdmittedItem> &items() const { return items_; }
    const std::vector<EvictionRecord> &evicted() const { return evicted_; }
    TokenBudget budget() const { return budget_; }
    bool operator==(const Context &) const = default;

private:
    Context(std::vector<AdmittedItem> items, std::vector<EvictionRecord> evicted,
            TokenBudget budget)
        : items_(std::move(items)), evicted_(std::move(evicted)), budget_(budget) {}

    std::vector<AdmittedItem> items_;
    std::vector<EvictionRecord> evicted_;
    TokenBudget budget_;
};
std::string debug(const Context &context);

} // namespace qm
