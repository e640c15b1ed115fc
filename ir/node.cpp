// ir/node.cpp: texts of node ids, spans, profiles and references; route-label and failure-class
// matching; the children of each node kind.
#include "ir/node.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/egress_atom.h"

namespace qm {

std::string node_id_text(NodeId id) {
    return "#" + std::to_string(id);
}

std::string node_id_debug(NodeId id) {
    return "NodeId(" + std::to_string(id) + ")";
}

std::string span_fmt(const Span &span) {
    std::string out = span.file;
    out.append(":")
        .append(std::to_string(span.line))
        .append(":")
        .append(std::to_string(span.column));
    return out;
}

std::string span_text(const std::optional<Span> &span) {
    return span ? span_fmt(*span) : std::string("<no source location>");
}

std::string profile_fmt(Profile profile) {
    // The last case breaks out, so that value and any value outside the enumerators reach the
    // return below the switch; every path then returns. The same shape is used by the other name
    // functions here.
    switch (profile) {
    case Profile::A:
        return "Profile A";
    case Profile::B:
        return "Profile B";
    case Profile::C:
        break;
    }
    return "Profile C";
}

std::string_view profile_cbor_text(Profile profile) {
    switch (profile) {
    case Profile::A:
        return "a";
    case Profile::B:
        return "b";
    case Profile::C:
        break;
    }
    return "c";
}

std::string ref_fmt(const Reference &ref) {
    if (!ref.version)
        return ref.name;
    return ref.name + "@" + *ref.version;
}

bool When::matches(std::string_view label) const {
    // A single label must be byte-equal to `label`, so "Retry" does not select an arm labelled
    // "retry".
    if (const auto *one = std::get_if<std::string>(&value))
        return *one == label;
    const auto &set = std::get<std::set<std::string>>(value);
    // The set has no transparent comparator, so the view is copied into a std::string before the
    // lookup.
    return set.contains(std::string(label));
}

std::vector<std::string_view> When::labels() const {
    if (const auto *one = std::get_if<std::string>(&value))
        return {*one};
    const auto &set = std::get<std::set<std::string>>(value);
    // A std::set iterates in ascending order, so the labels come out sorted. The views point into
    // this When's strings and stay valid only while it lives unchanged.
    return {set.begin(), set.end()};
}

std::string_view join_policy_name(JoinPolicy join) {
    switch (join) {
    case JoinPolicy::All:
        return "all";
    case JoinPolicy::AllSettled:
        return "all_settled";
    case JoinPolicy::First:
        break;
    }
    return "first";
}

std::optional<JoinPolicy> join_policy_from_name(std::string_view name) {
    // Each policy's name is compared byte-exactly, so "all_settled" gives AllSettled while "All"
    // gives none.
    for (JoinPolicy join : {JoinPolicy::All, JoinPolicy::AllSettled, JoinPolicy::First})
        if (join_policy_name(join) == name)
            return join;
    return std::nullopt;
}

std::optional<ErrorClass> error_class_from_name(std::string_view name) {
    // A table position becomes the enumerator with that value, which relies on ERROR_CLASS_NAMES
    // following variant order; for example "tool_failure" is at position 2 and maps to
    // ToolFailure.
    for (std::size_t i = 0; i < std::size(ERROR_CLASS_NAMES); ++i)
        if (ERROR_CLASS_NAMES[i] == name)
            return static_cast<ErrorClass>(i);
    return std::nullopt;
}

std::string_view error_class_name(ErrorClass cls) {
    switch (cls) {
    case ErrorClass::BudgetExceeded:
        return "budget_exceeded";
    case ErrorClass::GrantDenied:
        return "grant_denied";
    case ErrorClass::ToolFailure:
        return "tool_failure";
    case ErrorClass::EvidenceRejected:
        return "evidence_rejected";
    case ErrorClass::BoundExhausted:
        return "bound_exhausted";
    case ErrorClass::Any:
        break;
    }
    return "any";
}

std::string_view error_class_debug(ErrorClass cls) {
    switch (cls) {
    case ErrorClass::BudgetExceeded:
        return "BudgetExceeded";
    case ErrorClass::GrantDenied:
        return "GrantDenied";
    case ErrorClass::ToolFailure:
        return "ToolFailure";
    case ErrorClass::EvidenceRejected:
        return "EvidenceRejected";
    case ErrorClass::BoundExhausted:
        return "BoundExhausted";
    case ErrorClass::Any:
        break;
    }
    return "Any";
}

// Runtime failure codes are compared, not class names: "sandbox_error" falls under ToolFailure,
// "race_lost" under EvidenceRejected, and a code outside every list is matched only by Any.
bool error_class_matches(ErrorClass cls, std::string_view failure_class) {
    auto any_of = [&](std::initializer_list<std::string_view> codes) {
        return std::ranges::find(codes, failure_class) != codes.end();
    };
    switch (cls) {
    case ErrorClass::BudgetExceeded:
        return any_of({"budget_exceeded"});
    case ErrorClass::GrantDenied:
        return any_of({"grant_denied", "grant_violation"});
    case ErrorClass::ToolFailure:
        return any_of({"panicked", "runner_error", "sandbox_error", "provider_error"});
    case ErrorClass::EvidenceRejected:
        return any_of({"evidence_rejected", "quorum_not_reached", "race_lost"});
    case ErrorClass::BoundExhausted:
        return any_of({"loop_exhausted", "agent_exhausted", "fanout_exceeded", "repair_exhausted"});
    case ErrorClass::Any:
        break;
    }
    return true;
}

std::vector<NodeId> NodeKind::children() const {
    std::vector<NodeId> out;
    // Ids are collected in the order for_each_child produces them, with duplicates kept; step, sub
    // and agent give an empty list.
    for_each_child([&](NodeId id) { out.push_back(id); });
    return out;
}

std::vector<NodeId> NodeKind::gate_body() const {
    // Only the gate's body is returned, never its on_deny branch.
    if (const auto *gate = std::get_if<kind::Gate>(&variant()))
        return {gate->body};
    return {};
}

// The loop stops at the first text that fails to parse or that check_served_atom rejects,
// returning that message. Repeated atoms collapse into one entry of the set.
expected<AtomSet, std::string> parse_grant_list(const std::vector<std::string> &texts) {
    AtomSet atoms;
    for (const std::string &text : texts) {
        auto atom = GrantAtom::parse(text);
        if (!atom)
            return unexpected(atom.error().message());
        if (auto served = check_served_atom(*atom); !served)
            return unexpected(std::move(served).error());
        atoms.insert(std::move(*atom));
    }
    return atoms;
}

expected<Profile, std::string> parse_profile(std::string_view text) {
    // Only the single letter in either case is accepted; "ab" or "Profile A" fails.
    if (text == "A" || text == "a")
        return Profile::A;
    if (text == "B" || text == "b")
        return Profile::B;
    if (text == "C" || text == "c")
        return Profile::C;
    return unexpected(fmt::format("`{}` is not a profile; it is A, B, or C", text));
}

CtxSource parse_context_source(std::string_view text) {
    if (text == "prompt")
        return CtxSource::prompt();
    if (text == "condensate")
        return CtxSource::condensate();
    if (text == "retrieval")
        return CtxSource::retrieval();
    if (text == "evidence")
        return CtxSource::evidence();
    // This never fails: any unrecognised text, including "Prompt" with a capital, becomes an Other
    // source holding that text.
    return CtxSource::other_source(std::string(text));
}

expected<JoinPolicy, std::string> parse_join(std::string_view text) {
    if (auto join = join_policy_from_name(text))
        return *join;
    return unexpected(
        fmt::format("`{}` is not a join policy; it is all, all_settled, or first", text));
}

expected<ErrorClass, std::string> parse_error_class(std::string_view text) {
    if (auto cls = error_class_from_name(text))
        return *cls;
    // The message lists all six accepted names, joined by ", ".
    return unexpected(fmt::format("`{}` is not an error class; it is one of {}", text,
                                  fmt::join(ERROR_CLASS_NAMES, ", ")));
}

} // namespace qm
