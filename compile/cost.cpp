// compile/cost.cpp: the worst-case cost pass, evaluated without recursion so that deep flows
// cannot exhaust the stack.
#include "compile/cost.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "compile/pricing.h"
#include "compile/registry.h"
#include "core/budget.h"
#include "ir/flow.h"

namespace qm {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

Decimal decimal_max(bool negative) {
    auto d = Decimal::from_parts(negative, Decimal::MAGNITUDE_BOUND - 1, 0);
    if (!d)
        throw FatalError("the largest decimal is a decimal");
    return *d;
}

Decimal saturating_add(const Decimal &a, const Decimal &b) {
    auto sum = a.add(b);
    if (sum)
        return *sum;
    // Only a sum of two amounts of one sign leaves the range, on that sign's side.
    return decimal_max(a.is_negative() && b.is_negative());
}

Decimal saturating_mul(const Decimal &a, std::uint64_t k) {
    if (a.is_zero() || k == 0)
        return Decimal();
    auto product = a.mul(Decimal::from_u64(k));
    return product ? *product : decimal_max(a.is_negative());
}

std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? U64_MAX : r;
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? U64_MAX : r;
}

std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? U32_MAX : r;
}

// The cost of one call; an amount beyond the decimal's range saturates.
Decimal call_dollars(const Pricing &pricing, std::uint64_t input, std::uint64_t output) {
    auto usd = Pricing::cost_of(pricing, TokenCounts{input, output, 0, 0});
    return usd ? *usd : decimal_max(false);
}

CostBound component_max(const CostBound &a, const CostBound &b) {
    return CostBound{std::max(a.tokens, b.tokens), a.usd < b.usd ? b.usd : a.usd,
                     std::max(a.calls, b.calls)};
}

using Bound = std::optional<CostBound>;

// The cost context of one compute_cost call.
class CostPass {
public:
    CostPass(const Flow &flow, const Resolution &resolution, const Registry &registry,
             const std::map<NodeId, CompiledSub> &subs)
        : flow_(flow), resolution_(resolution), registry_(registry), subs_(subs),
          memo_(flow.nodes.size()), in_progress_(flow.nodes.size(), false) {}

    Bound worst_case(NodeId root);
    CostAnalysis finish(Bound ceiling);

private:
    // One node under evaluation: the ids whose worst cases it still needs, in order, and what
    // it has gathered so far.
    struct Frame {
        NodeId node = 0;
        std::vector<NodeId> wanted;
        std::size_t next = 0;
        CostBound acc;     // sums: the running sum; route: the arms' maximum; map_dyn: producer
        CostBound router;  // route: the router's call
        bool none = false; // sums: a child had no bound
    };

    void note(NodeId node, Unbounded::Kind kind, std::string text) {
        unbounded_.emplace_back(Unbounded{kind, std::move(text)}, node);
    }

    const Bound *memoised(NodeId id) const;
    bool &in_progress(NodeId id);
    void memoise(NodeId id, Bound value);

    // Starts the evaluation of `id`: either its value at once (leaves, memo hits, cycles,
    // routes without a router bound) or a frame waiting for children.
    std::optional<Bound> open(NodeId id, std::vector<Frame> &frames);
    // Hands a child's value to the frame; returns the frame's result once it has one.
    std::optional<Bound> feed(Frame &frame, const Bound &child);
    // The result of a frame once every wanted child has been fed.
    Bound close(const Frame &frame);

    // One (name, price or null) pair per binding: the reasoner first, then the fallbacks. The
    // list is the pass's one scratch list, valid until the next call.
    const std::vector<std::pair<const std::string *, const Pricing *>> &
    pairs(const NodeResolution &r);
    // The dollars of one call with `input` tokens in and the maximum out, computed once per
    // price and ceiling.
    const Decimal &call_usd(const Pricing &pricing, std::uint32_t input);
    Bound step_worst_case(NodeId node, std::uint32_t ceiling);
    Bound reasoner_call_cost(NodeId node, const Budget &budget);
    Bound sub_cost(NodeId node);

    const Flow &flow_;
    const Resolution &resolution_;
    const Registry &registry_;
    const std::map<NodeId, CompiledSub> &subs_;

    std::vector<std::optional<Bound>> memo_; // by node id, for ids inside the arena
    std::vector<bool> in_progress_;
    std::map<NodeId, Bound> memo_outside_; // ids outside the arena (only in unvalidated flows)
    std::set<NodeId> in_progress_outside_;

    std::vector<std::pair<Unbounded, NodeId>> unbounded_;
    NodeMap<CostBound> steps_;
    NodeMap<CostBound> calls_;
    NodeMap<CostBound> route_targets_;
    std::map<std::pair<const Pricing *, std::uint32_t>, Decimal> call_usd_;
    std::vector<std::pair<const std::string *, const Pricing *>> pairs_; // pairs()'s list
};

const Bound *CostPass::memoised(NodeId id) const {
    if (id < memo_.size())
        return memo_[id] ? &*memo_[id] : nullptr;
    const auto it = memo_outside_.find(id);
    return it == memo_outside_.end() ? nullptr : &it->second;
}

void CostPass::memoise(NodeId id, Bound value) {
    if (id < memo_.size()) {
        in_progress_[id] = false;
        memo_[id] = std::move(value);
    } else {
        in_progress_outside_.erase(id);
        memo_outside_.emplace(id, std::move(value));
    }
}

const std::vector<std::pair<const std::string *, const Pricing *>> &
CostPass::pairs(const NodeResolution &r) {
    auto &out = pairs_;
    out.clear();
    auto add = [&](const Binding &binding) {
        const auto *entry =
            Registry::manifest_of(registry_.reasoners, binding.name, binding.version);
        out.emplace_back(&binding.name, entry && entry->pricing ? &*entry->pricing : nullptr);
    };
    if (r.reasoner)
        add(*r.reasoner);
    for (const Binding &fallback : r.fallbacks)
        add(fallback);
    return out;
}

const Decimal &CostPass::call_usd(const Pricing &pricing, std::uint32_t input) {
    auto [it, fresh] = call_usd_.try_emplace({&pricing, input});
    if (fresh)
        it->second = call_dollars(pricing, input, pricing.max_output);
    return it->second;
}

Bound CostPass::step_worst_case(NodeId node, std::uint32_t ceiling) {
    const NodeResolution *r = resolution_of(resolution_, node);
    CostBound sum;
    if (r == nullptr)
        return sum;
    for (const auto &[name, pricing] : pairs(*r)) {
        if (pricing == nullptr) {
            note(node, Unbounded::Kind::NoCostModel, *name);
            return std::nullopt;
        }
        if (pricing->max_output == 0) {
            note(node, Unbounded::Kind::NoMaxOutput, *name);
            return std::nullopt;
        }
        const CostBound call{std::uint64_t{ceiling} + pricing->max_output,
                             call_usd(*pricing, ceiling), 1};
        sum = combine(sum, call);
    }
    return sum;
}

Bound CostPass::reasoner_call_cost(NodeId node, const Budget &budget) {
    const NodeResolution *r = resolution_of(resolution_, node);
    if (r == nullptr)
        return std::nullopt;
    const auto &all = pairs(*r);
    if (all.empty())
        return std::nullopt;
    const auto &[name, pricing] = all.front();
    if (pricing == nullptr) {
        note(node, Unbounded::Kind::NoCostModel, *name);
        return std::nullopt;
    }
    if (!budget.tokens) {
        note(node, Unbounded::Kind::UnbudgetedRoute, *name);
        return std::nullopt;
    }
    const std::uint64_t tokens = *budget.tokens;
    Decimal usd;
    if (budget.usd) {
        usd = *budget.usd;
    } else {
        const Decimal &rate =
            pricing->prices[0] < pricing->prices[1] ? pricing->prices[1] : pricing->prices[0];
        const Decimal million(1'000'000);
        if (auto product = rate.mul(Decimal::from_u64(tokens))) {
            auto quotient = product->div(million);
            usd = quotient ? *quotient : decimal_max(false);
        } else if (auto per_token = rate.div(million)) {
            // The product left the decimal's range before the division: divide first.
            usd = saturating_mul(*per_token, tokens);
        } else {
            usd = decimal_max(false);
        }
    }
    return CostBound{tokens, usd, 1};
}

Bound CostPass::sub_cost(NodeId node) {
    const auto it = subs_.find(node);
    if (it == subs_.end() || !it->second.callee) {
        note(node, Unbounded::Kind::Construct, "a sub whose flow did not resolve");
        return std::nullopt;
    }
    const auto &ceiling = it->second.plan().cost.ceiling;
    if (!ceiling) {
        note(node, Unbounded::Kind::Construct,
             fmt::format("sub-flow `{}`, whose own cost is unbounded", it->second.name));
        return std::nullopt;
    }
    steps_.insert_or_assign(node, *ceiling);
    return *ceiling;
}

std::optional<Bound> CostPass::open(NodeId id, std::vector<Frame> &frames) {
    if (const Bound *hit = memoised(id))
        return *hit;
    if (id < in_progress_.size() ? in_progress_[id] : in_progress_outside_.contains(id)) {
        note(id, Unbounded::Kind::Construct, "a cycle");
        return Bound(std::nullopt);
    }
    if (id >= flow_.nodes.size()) {
        memoise(id, std::nullopt);
        return Bound(std::nullopt);
    }
    const Node &node = flow_.nodes[id];
    Frame frame;
    frame.node = id;
    switch (node.kind.index()) {
    case 0: { // step
        auto bound = step_worst_case(id, std::get<Step>(node.kind).ctx.budget);
        if (bound) {
            steps_.insert_or_assign(id, *bound);
            calls_.insert_or_assign(id, *bound);
        }
        memoise(id, bound);
        return bound;
    }
    case 7: { // agent
        const auto &agent = std::get<kind::Agent>(node.kind);
        auto bound = step_worst_case(id, agent.step.ctx.budget);
        if (bound) {
            calls_.insert_or_assign(id, *bound);
            bound = scale(*bound, agent.max_steps);
            steps_.insert_or_assign(id, *bound);
        }
        memoise(id, bound);
        return bound;
    }
    case 6: { // sub
        auto bound = sub_cost(id);
        memoise(id, bound);
        return bound;
    }
    case 3: { // route
        auto router = reasoner_call_cost(id, node.budget);
        if (!router) {
            memoise(id, std::nullopt);
            return Bound(std::nullopt);
        }
        frame.router = *router;
        calls_.insert_or_assign(id, *router); // one call of the router
        frame.wanted = node.children();
        break;
    }
    default:
        frame.wanted = node.children();
        break;
    }
    if (id < in_progress_.size())
        in_progress_[id] = true;
    frames.push_back(std::move(frame));
    return std::nullopt; // pending: the frame waits for its children
}

std::optional<Bound> CostPass::feed(Frame &frame, const Bound &child) {
    const Node &node = flow_.nodes[frame.node];
    const std::size_t index = frame.next++;
    switch (node.kind.index()) {
    case 3: // route: the first target without a bound ends it
        if (!child)
            return Bound(std::nullopt);
        frame.acc = component_max(frame.acc, *child);
        break;
    case 4:  // repair
    case 11: // loop: the body alone
        if (!child)
            return Bound(std::nullopt);
        frame.acc = *child;
        break;
    case 8: // map_dyn: the worker is not evaluated when the producer has no bound
        if (!child)
            return Bound(std::nullopt);
        if (index == 0)
            frame.acc = *child;
        else
            return Bound(
                combine(frame.acc, scale(*child, std::get<kind::MapDyn>(node.kind).max_fanout)));
        break;
    default: // sums: every child is evaluated, so every reason is noted
        if (!child)
            frame.none = true;
        else if (!frame.none)
            frame.acc = combine(frame.acc, *child);
        break;
    }
    return std::nullopt;
}

Bound CostPass::close(const Frame &frame) {
    const Node &node = flow_.nodes[frame.node];
    switch (node.kind.index()) {
    case 3:
        route_targets_.insert_or_assign(frame.node, frame.acc);
        return combine(frame.router, frame.acc);
    case 4:
        return frame.wanted.empty() ? Bound(std::nullopt)
                                    : Bound(scale(frame.acc, std::get<kind::Repair>(node.kind).k));
    case 11:
        return frame.wanted.empty()
                   ? Bound(std::nullopt)
                   : Bound(scale(frame.acc, std::get<kind::Loop>(node.kind).max_k));
    case 8:
        return std::nullopt; // map_dyn always ends in feed
    default:
        return frame.none ? Bound(std::nullopt) : Bound(frame.acc);
    }
}

Bound CostPass::worst_case(NodeId root) {
    std::vector<Frame> frames;
    std::optional<Bound> result = open(root, frames);
    while (!frames.empty()) {
        Frame &top = frames.back();
        if (result) {
            // A child has just been evaluated: hand it over.
            auto done = feed(top, *result);
            result.reset();
            if (!done && top.next == top.wanted.size())
                done = close(top);
            if (done) {
                const NodeId id = top.node;
                frames.pop_back();
                memoise(id, *done);
                result = std::move(*done);
            }
            continue;
        }
        if (top.next == top.wanted.size()) {
            // No child at all (an empty seq or par).
            Bound done = close(top);
            const NodeId id = top.node;
            frames.pop_back();
            memoise(id, done);
            result = std::move(done);
            continue;
        }
        result = open(top.wanted[top.next], frames);
    }
    return result ? *result : Bound(std::nullopt);
}

// How often each node of the arena can run in one run of the flow (none: never reached): the
// largest product of multipliers along any path from the root, saturating. Evaluated in topological
// order; a flow with a cycle (never one that passed validation) falls back to relaxing counts
// until none grows.
std::vector<std::optional<std::uint64_t>> run_counts(const Flow &flow) {
    auto for_each_edge = [&](NodeId n, std::uint64_t m, auto &&f) {
        const Node &node = flow.nodes[n];
        switch (node.kind.index()) {
        case 4: {
            const auto k = std::get<kind::Repair>(node.kind).k;
            node.kind.for_each_child([&](NodeId c) { f(c, saturating_mul_u64(m, k)); });
            break;
        }
        case 11: {
            const auto k = std::get<kind::Loop>(node.kind).max_k;
            node.kind.for_each_child([&](NodeId c) { f(c, saturating_mul_u64(m, k)); });
            break;
        }
        case 8: {
            const auto &map_dyn = std::get<kind::MapDyn>(node.kind);
            f(map_dyn.producer, m);
            f(map_dyn.worker, saturating_mul_u64(m, map_dyn.max_fanout));
            break;
        }
        default:
            node.kind.for_each_child([&](NodeId c) { f(c, m); });
            break;
        }
    };
    const std::size_t size = flow.nodes.size();

    // The reachable nodes and the in-degree each has from reachable parents.
    std::vector<std::size_t> indegree(size, 0);
    std::vector<bool> seen(size, false);
    std::vector<NodeId> stack;
    std::size_t reachable = 0;
    if (flow.root < size) {
        seen[flow.root] = true;
        stack.push_back(flow.root);
    }
    while (!stack.empty()) {
        const NodeId n = stack.back();
        stack.pop_back();
        ++reachable;
        for_each_edge(n, 1, [&](NodeId c, std::uint64_t) {
            if (c >= size)
                return;
            ++indegree[c];
            if (!seen[c]) {
                seen[c] = true;
                stack.push_back(c);
            }
        });
    }

    std::vector<std::uint64_t> count(size, 0);
    std::vector<NodeId> ready;
    std::size_t processed = 0;
    if (flow.root < size && indegree[flow.root] == 0) {
        count[flow.root] = 1;
        ready.push_back(flow.root);
    }
    while (!ready.empty()) {
        const NodeId n = ready.back();
        ready.pop_back();
        ++processed;
        for_each_edge(n, count[n], [&](NodeId c, std::uint64_t m) {
            if (c >= size)
                return;
            count[c] = std::max(count[c], m);
            if (--indegree[c] == 0)
                ready.push_back(c);
        });
    }
    auto result = [&](const std::vector<bool> &reached) {
        std::vector<std::optional<std::uint64_t>> out(size);
        for (std::size_t i = 0; i < size; ++i) {
            if (reached[i])
                out[i] = count[i];
        }
        return out;
    };
    if (processed == reachable)
        return result(seen);

    // A cycle: relax from the root, storing a count only when it grows; saturation ends every
    // growing cycle.
    std::fill(count.begin(), count.end(), 0);
    std::vector<bool> counted(size, false);
    std::vector<std::pair<NodeId, std::uint64_t>> work{{flow.root, 1}};
    while (!work.empty()) {
        const auto [n, m] = work.back();
        work.pop_back();
        if (n >= size || (counted[n] && count[n] >= m))
            continue;
        counted[n] = true;
        count[n] = m;
        for_each_edge(n, m, [&](NodeId c, std::uint64_t cm) { work.emplace_back(c, cm); });
    }
    return result(counted);
}

CostAnalysis CostPass::finish(Bound ceiling) {
    CostAnalysis analysis;
    analysis.ceiling = std::move(ceiling);

    const auto counts = run_counts(flow_);
    analysis.steps.reserve(steps_.size(), flow_.nodes.size());
    for (const auto &[node, bound] : steps_) {
        const std::uint64_t count = node < counts.size() ? counts[node].value_or(1) : 1;
        analysis.steps.emplace_hint(analysis.steps.end(), node, scale(bound, count));
    }

    std::stable_sort(unbounded_.begin(), unbounded_.end(),
                     [](const auto &a, const auto &b) { return a.second < b.second; });
    unbounded_.erase(std::unique(unbounded_.begin(), unbounded_.end()), unbounded_.end());
    analysis.unbounded = std::move(unbounded_);
    analysis.calls = std::move(calls_);

    analysis.nodes.reserve(static_cast<std::size_t>(std::count_if(
                               memo_.begin(), memo_.end(), [](const auto &m) { return m && *m; })),
                           memo_.size());
    for (std::size_t id = 0; id < memo_.size(); ++id) {
        if (memo_[id] && *memo_[id])
            analysis.nodes.emplace_hint(analysis.nodes.end(), static_cast<NodeId>(id), **memo_[id]);
    }
    for (const auto &[id, bound] : memo_outside_) {
        if (bound)
            analysis.nodes.emplace(id, *bound);
    }
    analysis.route_targets = std::move(route_targets_);
    return analysis;
}

} // namespace

CostBound combine(const CostBound &a, const CostBound &b) {
    return CostBound{saturating_add_u64(a.tokens, b.tokens), saturating_add(a.usd, b.usd),
                     saturating_add_u32(a.calls, b.calls)};
}

CostBound scale(const CostBound &bound, std::uint64_t k) {
    const std::uint64_t calls =
        saturating_mul_u64(bound.calls, std::min<std::uint64_t>(k, U32_MAX));
    return CostBound{saturating_mul_u64(bound.tokens, k), saturating_mul(bound.usd, k),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(calls, U32_MAX))};
}

std::uint64_t bound_micros(const Decimal &usd) {
    if (auto micros = usd_to_micros_truncated(usd))
        return *micros;
    return usd.is_negative() ? 0 : U64_MAX;
}

std::string to_string(const CostBound &bound) {
    return fmt::format("{}, {} in {}", Dimension(Dimension::Tokens).format_amount(bound.tokens),
                       Dimension(Dimension::Usd).format_amount(bound_micros(bound.usd)),
                       Dimension(Dimension::Calls).format_amount(bound.calls));
}

std::string to_string(const Unbounded &reason) {
    switch (reason.kind) {
    case Unbounded::Kind::NoCostModel:
        return fmt::format("reasoner `{}` declares no cost model", reason.text);
    case Unbounded::Kind::NoMaxOutput:
        return fmt::format(
            "reasoner `{}` declares no maximum output, so its completions have no ceiling",
            reason.text);
    case Unbounded::Kind::UnbudgetedRoute:
        return fmt::format("this route calls reasoner `{}` but declares no token budget, and the "
                           "IR gives a router no context ceiling of its own",
                           reason.text);
    case Unbounded::Kind::Construct:
        return fmt::format("`{}` is a construct the cost pass does not know how to bound",
                           reason.text);
    }
    throw FatalError("unknown unbounded reason");
}

CostOutcome compute_cost(const Flow &flow, const Resolution &resolution, const Registry &registry,
                         const std::map<NodeId, CompiledSub> &subs) {
    CostPass pass(flow, resolution, registry, subs);
    auto ceiling = pass.worst_case(flow.root);
    CostOutcome outcome{pass.finish(std::move(ceiling)), {}};
    if (flow_is_budgeted(flow)) {
        for (const auto &[reason, node] : outcome.analysis.unbounded)
            outcome.diagnostics.push_back(unbounded_diagnostic(flow, reason, node));
    }
    return outcome;
}

std::optional<std::pair<NodeId, CostBound>> heaviest_step(const CostAnalysis &analysis) {
    std::optional<std::pair<NodeId, CostBound>> best;
    for (const auto &[node, bound] : analysis.steps) {
        if (!best || bound.usd > best->second.usd ||
            (bound.usd == best->second.usd && bound.tokens > best->second.tokens))
            best.emplace(node, bound);
    }
    return best;
}

Diagnostic unbounded_diagnostic(const Flow &flow, const Unbounded &reason, NodeId node) {
    std::string_view help;
    switch (reason.kind) {
    case Unbounded::Kind::NoCostModel:
        help = "give the reasoner a cost model in its manifest";
        break;
    case Unbounded::Kind::NoMaxOutput:
        help = "declare the reasoner's maximum output in its manifest, with `with_max_output`";
        break;
    case Unbounded::Kind::UnbudgetedRoute:
        help = "declare a token budget on this route node";
        break;
    case Unbounded::Kind::Construct:
        help = "this construct has no cost rule yet; remove it or drop the flow's budget";
        break;
    }
    return Diagnostic::at(flow, node, Severity::Error, DiagnosticCode::E0605,
                          "this flow declares a budget, but its worst-case cost cannot be bounded")
        .with_note(to_string(reason))
        .with_help(help);
}

} // namespace qm
