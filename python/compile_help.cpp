// python/compile_help.cpp: a failed compile's diagnostics told in the Python API's terms.
#include "python/compile_help.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qm::py {
namespace {

// What a diagnostic says is missing of a reasoner, and which.
enum class Lacks { Price, MaxOutput };
// A reasoner's name with what it lacks; with_python_help groups on both, so one reasoner can be
// reported once for prices and once for maximum output.
struct Missing {
    Lacks what;
    std::string reasoner;
};

// The name between `before` and `after` in `text`, when `text` is exactly that.
std::optional<std::string> name_between(std::string_view text, std::string_view before,
                                        std::string_view after) {
    // Nothing between the two parts means no match, so an empty name is never returned: with
    // before "reasoner `" and after "` declares no cost model", "reasoner `fast` declares no cost
    // model" gives "fast", while "reasoner `` declares no cost model" gives nothing.
    if (!text.starts_with(before) || !text.ends_with(after) ||
        text.size() <= before.size() + after.size())
        return std::nullopt;
    return std::string(text.substr(before.size(), text.size() - before.size() - after.size()));
}

// What the diagnostic reports missing of a reasoner: the pricing check's E0601, or the cost
// pass's E0605 for a reasoner without a cost model or a maximum output.
std::optional<Missing> missing_of(const Diagnostic &d) {
    // E0601 is read from its message and E0605 only from its first note; any other code or wording
    // gives nothing, and the diagnostic then passes through unchanged.
    if (d.code == DiagnosticCode::E0601) {
        if (auto name = name_between(d.message, "reasoner ",
                                     " declares no cost model, so this flow's budget cannot be "
                                     "checked"))
            return Missing{Lacks::Price, std::move(*name)};
        return std::nullopt;
    }
    if (d.code != DiagnosticCode::E0605 || d.notes.empty())
        return std::nullopt;
    if (auto name = name_between(d.notes.front(), "reasoner `", "` declares no cost model"))
        return Missing{Lacks::Price, std::move(*name)};
    if (auto name = name_between(d.notes.front(), "reasoner `",
                                 "` declares no maximum output, so its completions have no "
                                 "ceiling"))
        return Missing{Lacks::MaxOutput, std::move(*name)};
    return std::nullopt;
}

// The nodes' ids as "#1, #4 and #7".
std::string node_list(const std::vector<NodeId> &nodes) {
    // Commas between all but the last two: one node gives "#1", two "#1 and #4", three "#1, #4 and
    // #7", none an empty string.
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0)
            out += i + 1 == nodes.size() ? " and " : ", ";
        out += fmt::format("#{}", nodes[i]);
    }
    return out;
}

// Keeps the first diagnostic's code, severity, node and span, so the merged one still points where
// the first was found, and replaces its text with the reasoner's name, every calling node and the
// registry call that adds what is missing.
Diagnostic missing_diagnostic(const Diagnostic &first, const Missing &missing,
                              const std::vector<NodeId> &nodes) {
    Diagnostic d;
    d.code = first.code;
    d.severity = first.severity;
    d.node = first.node;
    d.span = first.span;
    const std::string called = fmt::format("reasoner `{}` is called at node{} {}", missing.reasoner,
                                           nodes.size() == 1 ? "" : "s", node_list(nodes));
    if (missing.what == Lacks::Price) {
        d.message = fmt::format("reasoner `{}` has no prices, so this flow's budget cannot be "
                                "checked",
                                missing.reasoner);
        d.notes = {called, "a flow that declares a budget is making a claim the compiler has to "
                           "check, and a cost that cannot be computed cannot be checked"};
        d.helps = {fmt::format("declare its prices where the registry declares it: "
                               "registry.add_reasoner(\"{}\", usd_per_million_in=\"3\", "
                               "usd_per_million_out=\"15\", as_of=(2025, 1, 1), max_output=4096), "
                               "with its provider's figures",
                               missing.reasoner),
                   "or remove the declared budget if this flow is not meant to be bounded"};
    } else {
        d.message = fmt::format("reasoner `{}` declares no maximum output, so this flow's worst "
                                "case cannot be bounded",
                                missing.reasoner);
        d.notes = {called, "a budget is checked against the most each call can cost, and a "
                           "completion without a ceiling has no most"};
        d.helps = {fmt::format("declare it where the registry declares the reasoner: "
                               "registry.add_reasoner(\"{}\", ..., max_output=4096), with the "
                               "model's limit",
                               missing.reasoner),
                   "or remove the declared budget if this flow is not meant to be bounded"};
    }
    return d;
}

// The router of the route at `node`, when `node` is a route.
const ReasonerRef *router_at(const Flow &flow, std::optional<NodeId> node) {
    // No node, an id past the flow's end, or a node that is not a route all give null.
    if (!node || *node >= flow.nodes.size())
        return nullptr;
    const auto *route = std::get_if<kind::Route>(&flow.nodes[*node].kind.variant());
    return route ? &route->router : nullptr;
}

} // namespace

CompileError with_python_help(CompileError error, const Flow &flow) {
    // Every node that calls each reasoner missing something, in the order found.
    std::map<std::pair<Lacks, std::string>, std::vector<NodeId>> callers;
    for (const Diagnostic &d : error.errors)
        if (auto missing = missing_of(d); missing && d.node) {
            auto &nodes = callers[{missing->what, missing->reasoner}];
            if (std::find(nodes.begin(), nodes.end(), *d.node) == nodes.end())
                nodes.push_back(*d.node);
        }
    std::vector<Diagnostic> told;
    std::map<std::pair<Lacks, std::string>, bool> said;
    // Second pass keeps the diagnostics' order: the first diagnostic of each pair becomes the
    // merged one, later ones of that pair are dropped, and all others are kept, with router errors
    // reworded.
    for (Diagnostic &d : error.errors) {
        if (auto missing = missing_of(d)) {
            const auto key = std::make_pair(missing->what, missing->reasoner);
            if (said[key])
                continue;
            said[key] = true;
            // A reasoner without prices is said once: its missing cost model too.
            if (missing->what == Lacks::Price || !said[{Lacks::Price, missing->reasoner}])
                told.push_back(missing_diagnostic(d, *missing, callers[key]));
            continue;
        }
        // Reworded only when the message is exactly the unknown-reasoner text for this route's own
        // router, so an E0101 about another name at the same node stays as it was.
        if (d.code == DiagnosticCode::E0101)
            if (const ReasonerRef *router = router_at(flow, d.node);
                router &&
                d.message == fmt::format("no reasoner named `{}` is registered", router->name)) {
                d.message = fmt::format("the route at node #{} names `{}` as its router, and no "
                                        "reasoner named `{}` is registered",
                                        *d.node, router->name, router->name);
                d.notes = {"a router is a reasoner the registry declares, also when the run's "
                           "dispatcher serves it (`Dispatcher.add_router`)"};
                d.helps = {fmt::format("declare it: registry.add_reasoner(\"{}\")", router->name)};
            }
        told.push_back(std::move(d));
    }
    error.errors = std::move(told);
    return error;
}

} // namespace qm::py
