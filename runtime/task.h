// runtime/task.h: the scheduler's unit of work (Task), its claim (Ticket), why a step is refused
// (StepRefusal), and how a step's context is assembled from what it is handed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/condensate.h"
#include "core/context.h"
#include "core/digest.h"
#include "core/grant_atom.h"
#include "core/result.h"
#include "grant/set.h"
#include "ir/node.h"
#include "runtime/budget.h"
#include "runtime/run_error.h"
#include "runtime/runner.h"

namespace qm {

// One step handed to a scheduler.
struct Task {
    RunId run;
    StepId step;
    NodeId node = 0;
    Digest flow;
    GrantSet permitted;                     // the atoms the step may use
    Allowance allowance;                    // what the step may spend
    std::vector<Condensate> incoming;       // what earlier steps handed to this one
    std::shared_ptr<const Attempt> attempt; // the try of an agent, loop or repair, or null
};

// Task { run: ..., step: ..., node: ..., flow: ..., permitted: ..., allowance: ..., incoming: ... }
std::string debug(const Task &task);

// The claim a scheduler files a task under: BLAKE3 of the run id (16 big-endian bytes) followed
// by the 32 bytes of the step id. Tasks of one run and step share a ticket.
class Ticket {
public:
    Ticket() = default;
    explicit Ticket(const Digest &digest) : digest_(digest) {}
    static Ticket for_task(const Task &task);
    static Ticket of(const RunId &run, const StepId &step);
    const Digest &digest() const { return digest_; }
    friend bool operator==(const Ticket &, const Ticket &) = default;

private:
    Digest digest_;
};

// "ticket:" and the first 8 hex digits.
std::string to_string(const Ticket &ticket);
// "Ticket(Digest(…))".
std::string debug(const Ticket &ticket);

struct TicketHash {
    std::size_t operator()(const Ticket &ticket) const noexcept;
};

// Why the step drive refused a step.
class StepRefusal {
public:
    struct Exceeds {
        GrantAtom atom; // the requested atom
        GrantSet permitted;
        bool operator==(const Exceeds &) const = default;
    };
    struct OverBudget {
        std::string dimension; // "tokens", "usd", "wall" or "calls"
        std::uint64_t used = 0;
        std::uint64_t reserved = 0;
        bool operator==(const OverBudget &) const = default;
    };
    struct CheckFailed {
        std::string reason;
        bool operator==(const CheckFailed &) const = default;
    };
    struct ProviderFailed {
        std::string provider;
        std::string detail;
        std::uint8_t flag = 0; // copied from the provider error, never printed
        bool operator==(const ProviderFailed &) const = default;
    };
    struct Plain {
        std::string text;
        bool operator==(const Plain &) const = default;
    };
    using Variant = std::variant<Exceeds, OverBudget, CheckFailed, ProviderFailed, Plain>;

    StepRefusal() : v_(Plain{}) {}
    StepRefusal(Exceeds v) : v_(std::move(v)) {}
    StepRefusal(OverBudget v) : v_(std::move(v)) {}
    StepRefusal(CheckFailed v) : v_(std::move(v)) {}
    StepRefusal(ProviderFailed v) : v_(std::move(v)) {}
    StepRefusal(Plain v) : v_(std::move(v)) {}
    static StepRefusal plain(std::string text) { return Plain{std::move(text)}; }

    // The refusal a runner call's failure gives.
    static StepRefusal from_run_error(const RunError &error);
    // The text the step's rejection record carries.
    std::string reason() const;

    const Variant &variant() const { return v_; }
    bool operator==(const StepRefusal &) const = default;

private:
    Variant v_;
};

std::string debug(const StepRefusal &refusal);

// "node #3 is not a step".
std::string not_a_step(NodeId node);

// The condensates a step admits, in their incoming order, and the admission of its context.
struct AssembledContext {
    std::vector<Condensate> admitted;
    expected<Context, CoreError> context;
};

// Admits the incoming condensates against the step's context ceiling when the step declares
// `condensate` as a source; otherwise every one is evicted as not declared. A condensate counts
// its cap, clamped to 32 bits; one that does not fit what remains is evicted, and later smaller
// ones may still be admitted.
AssembledContext assemble_context(const Step &definition, const std::vector<Condensate> &incoming);
// The same, moving the admitted condensates out of `incoming` instead of copying them.
AssembledContext assemble_context(const Step &definition, std::vector<Condensate> &&incoming);

} // namespace qm
