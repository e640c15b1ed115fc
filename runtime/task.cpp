// runtime/task.cpp: tickets, refusals and the assembly of a step's context.
#include "runtime/task.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.h"

#include "core/debug.h"

namespace qm {

// Writes every field of the task for debugging; the node goes through node_id_debug, and the
// incoming condensates are written as a list.
std::string debug(const Task &task) {
    return DebugStruct("Task")
        .field("run", debug(task.run))
        .field("step", debug(task.step))
        .field("node", node_id_debug(task.node))
        .field("flow", debug(task.flow))
        .field("permitted", debug(task.permitted))
        .field("allowance", debug(task.allowance))
        .field("incoming", debug_list(task.incoming))
        .finish();
}

// Hashes the run's bytes followed by the step id's digest bytes, so equal run and step give equal
// tickets, and one step id reused in another run gives a different ticket.
Ticket Ticket::of(const RunId &run, const StepId &step) {
    // The buffer starts zero-filled, so any bytes past the two copies are zero in every ticket and
    // never vary.
    std::array<std::uint8_t, 48> bytes{};
    const RunId::Bytes run_bytes = run.to_bytes();
    std::memcpy(bytes.data(), run_bytes.data(), run_bytes.size());
    const auto &step_bytes = step.digest().bytes();
    std::memcpy(bytes.data() + run_bytes.size(), step_bytes.data(), step_bytes.size());
    return Ticket(Digest::of(std::span<const std::uint8_t>(bytes)));
}

Ticket Ticket::for_task(const Task &task) {
    return of(task.run, task.step);
}

std::string to_string(const Ticket &ticket) {
    return "ticket:" + ticket.digest().short_hex(8);
}

std::string debug(const Ticket &ticket) {
    return "Ticket(" + debug(ticket.digest()) + ")";
}

// Copies the first sizeof(size_t) bytes of the digest in the machine's byte order; the value stays
// consistent within one process, which is all an unordered_map needs.
std::size_t TicketHash::operator()(const Ticket &ticket) const noexcept {
    // The ticket is already a uniform hash; its first word serves.
    std::size_t word = 0;
    std::memcpy(&word, ticket.digest().bytes().data(), sizeof word);
    return word;
}

// Maps a run error onto the refusal a step reports. Runner errors keep their message; grant,
// budget, evidence and provider errors keep their fields; any other error becomes Plain with the
// error's message.
StepRefusal StepRefusal::from_run_error(const RunError &error) {
    if (const auto *runner = std::get_if<RunError::RunnerError>(&error.variant()))
        return Plain{runner->message};
    const auto *core = std::get_if<CoreError>(&error.variant());
    if (!core)
        return Plain{error.message()};
    const auto &v = core->variant();
    if (const auto *g = std::get_if<CoreError::GrantViolation>(&v))
        return Exceeds{*g->atom, *g->permitted};
    if (const auto *b = std::get_if<CoreError::BudgetExceeded>(&v)) {
        // A budget error whose dimension is not one of these four names falls back to Plain, so an
        // OverBudget refusal only ever carries one of them.
        constexpr std::array<std::string_view, 4> dimensions{"tokens", "usd", "wall", "calls"};
        if (std::ranges::find(dimensions, b->dimension) != dimensions.end())
            return OverBudget{b->dimension, b->used, b->reserved};
        return Plain{error.message()};
    }
    if (const auto *e = std::get_if<CoreError::EvidenceRejected>(&v))
        return CheckFailed{e->reason};
    if (const auto *p = std::get_if<CoreError::ProviderError>(&v))
        return ProviderFailed{p->provider, p->detail, p->flag};
    return Plain{error.message()};
}

// Builds the one-line human reason. Only the atom's text is passed through terminal_safe; the
// other kinds' strings are used as they are.
std::string StepRefusal::reason() const {
    return std::visit(
        [](const auto &r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Exceeds>)
                return fmt::format("requested {}, which exceeds its grant",
                                   terminal_safe(r.atom.text()));
            else if constexpr (std::is_same_v<R, OverBudget>)
                return fmt::format("exceeded its {} budget: used {}, reserved {}", r.dimension,
                                   r.used, r.reserved);
            else if constexpr (std::is_same_v<R, CheckFailed>)
                return r.reason;
            else if constexpr (std::is_same_v<R, ProviderFailed>)
                return fmt::format("provider {} failed: {}", r.provider, r.detail);
            else
                return r.text;
        },
        v_);
}

std::string debug(const StepRefusal &refusal) {
    return std::visit(
        [](const auto &r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, StepRefusal::Exceeds>)
                return DebugStruct("Exceeds")
                    .field("atom", debug(r.atom))
                    .field("permitted", debug(r.permitted))
                    .finish();
            else if constexpr (std::is_same_v<R, StepRefusal::OverBudget>)
                return DebugStruct("OverBudget")
                    .field("dimension", debug(r.dimension))
                    .field("used", debug(r.used))
                    .field("reserved", debug(r.reserved))
                    .finish();
            else if constexpr (std::is_same_v<R, StepRefusal::CheckFailed>)
                return "CheckFailed(" + debug(r.reason) + ")";
            else if constexpr (std::is_same_v<R, StepRefusal::ProviderFailed>)
                return DebugStruct("ProviderFailed")
                    .field("provider", debug(r.provider))
                    .field("detail", debug(r.detail))
                    .field("flag", debug(r.flag))
                    .finish();
            else
                return "Plain(" + debug(r.text) + ")";
        },
        refusal.variant());
}

std::string not_a_step(NodeId node) {
    return fmt::format("node {} is not a step", node_id_text(node));
}

namespace {

// Admits the incoming condensates in arrival order, checking each against the step's declared
// sources and its token budget. It returns the admitted condensates together with a Context that
// records every admission and eviction.
template <class Incoming> AssembledContext assemble(const Step &definition, Incoming &&incoming) {
    std::vector<AdmittedItem> items;
    std::vector<EvictionRecord> evicted;
    std::vector<Condensate> admitted;
    // Counts a condensate as its cap, clamped to the uint32 range: a cap of 5,000,000,000 counts
    // as 4,294,967,295, which then exceeds any budget.
    const auto tokens_of = [](const Condensate &c) {
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(c.cap, std::numeric_limits<std::uint32_t>::max()));
    };
    const bool condensates = definition.ctx.sources.contains(CtxSource::condensate());
    const bool prompt = definition.ctx.sources.contains(CtxSource::prompt());
    const std::uint32_t budget = definition.ctx.budget;
    std::uint32_t total = 0;
    for (auto &c : incoming) {
        // The run's input is a condensate of its own schema, admitted as the prompt source.
        const bool from_prompt = is_prompt(c);
        const ContextSource::Kind source =
            from_prompt ? ContextSource::Kind::Prompt : ContextSource::Kind::Condensate;
        // An undeclared source is evicted without touching the running total, so it never uses any
        // of the budget.
        if (!(from_prompt ? prompt : condensates)) {
            evicted.push_back({source, c.raw, tokens_of(c), EvictionReason::NotDeclared{}});
            continue;
        }
        const std::uint32_t tokens = tokens_of(c);
        // Admission is first-fit in arrival order. With a budget of 100 and items of 60, 50 and
        // 30, the 60 is admitted, the 50 is evicted with BudgetExhausted{50, 40}, and the 30 still
        // fits, leaving a total of 90. An item is added only when it fits, so the total never
        // passes the budget.
        const std::uint32_t remaining = total > budget ? 0 : budget - total;
        if (remaining < tokens) {
            evicted.push_back(
                {source, c.raw, tokens, EvictionReason::BudgetExhausted{tokens, remaining}});
            continue;
        }
        // The item record copies c.raw before the condensate itself may be moved into admitted
        // below; reversing these two steps would read from a moved-from condensate.
        items.push_back({source, c.raw, tokens,
                         from_prompt ? "the step declared `prompt` as a source it needs"
                                     : "the step declared `condensate` as a source it needs"});
        // A const range is copied. Through the rvalue overload the caller's elements are moved
        // from, leaving them in a moved-from state.
        if constexpr (std::is_const_v<std::remove_reference_t<Incoming>>)
            admitted.push_back(c);
        else
            admitted.push_back(std::move(c));
        total += tokens;
    }
    // The Context receives both the admitted items and the evictions, with the same budget the
    // step declared.
    auto context =
        Context::admit(std::move(items), std::move(evicted), TokenBudget{definition.ctx.budget});
    return {std::move(admitted), std::move(context)};
}

} // namespace

AssembledContext assemble_context(const Step &definition, const std::vector<Condensate> &incoming) {
    return assemble(definition, incoming);
}

// Takes the vector by rvalue so the admitted condensates are moved out of it rather than copied.
AssembledContext assemble_context(const Step &definition, std::vector<Condensate> &&incoming) {
    return assemble(definition, std::move(incoming));
}

} // namespace qm
