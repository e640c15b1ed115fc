// python/propose.cpp: the step's input, filled templates and the proposal record.
#include "python/propose.h"

#include <fmt/format.h>

#include "core/egress_atom.h"
#include "core/grant_atom.h"
#include "core/text.h"

namespace qm::py {

// A stored payload gives empty text without being fetched, and so does an inline value of any kind
// but text, so a caller cannot tell either case from an inline empty string.
std::string condensate_text(const Condensate &condensate) {
    if (condensate.payload.is_stored())
        return {};
    const auto &value = condensate.payload.inline_data();
    return value.is(cbor::Kind::Text) ? value.as_text() : std::string();
}

std::string step_input_text(std::span<const Condensate> incoming) {
    return incoming.empty() ? std::string() : condensate_text(incoming.front());
}

std::vector<std::string> step_input_texts(std::span<const Condensate> incoming) {
    std::vector<std::string> texts;
    texts.reserve(incoming.size());
    for (const Condensate &condensate : incoming)
        texts.push_back(condensate_text(condensate));
    return texts;
}

// The doubled braces in the format string are literal braces around the name, so the name "topic"
// gives the placeholder "{topic}".
std::string fill_template(std::string_view tmpl, std::string_view name, std::string_view value) {
    const std::string placeholder = fmt::format("{{{}}}", name);
    std::string out;
    out.reserve(tmpl.size());
    std::size_t pos = 0;
    // The search resumes after each replaced placeholder, so a value that itself contains the
    // placeholder is not expanded again. For example, "a{x}b{x}" with x = "1" gives "a1b1", and a
    // template without "{x}" comes back unchanged.
    for (std::size_t hit; (hit = tmpl.find(placeholder, pos)) != std::string_view::npos;
         pos = hit + placeholder.size()) {
        out.append(tmpl.substr(pos, hit - pos));
        out.append(value);
    }
    out.append(tmpl.substr(pos));
    return out;
}

// Each text must both parse and pass check_served_atom. The first failure of either ends the whole
// call with the same prefix, made terminal-safe.
expected<GrantSet, std::string> requested_atoms(std::span<const std::string> texts) {
    std::vector<GrantAtom> atoms;
    atoms.reserve(texts.size());
    for (const auto &text : texts) {
        auto atom = GrantAtom::parse(text);
        if (!atom)
            return unexpected(terminal_safe(fmt::format(
                "a template grant did not bind to a grant atom: {}", atom.error().message())));
        if (auto served = check_served_atom(*atom); !served)
            return unexpected(terminal_safe(
                fmt::format("a template grant did not bind to a grant atom: {}", served.error())));
        atoms.push_back(*std::move(atom));
    }
    return GrantSet::collect(std::move(atoms));
}

// Every proposal made here has the same origin digest, the hash of the kind text. Only the node,
// the calls and the requests vary.
Proposal python_proposal(std::uint64_t node, std::vector<ToolCall> calls, GrantSet requests) {
    return Proposal{
        .intent = {std::string(PROPOSAL_KIND), cbor::Value::integer(node)},
        .calls = std::move(calls),
        .requests = std::move(requests),
        .origin = {std::string(PROPOSAL_MODEL), {}, Digest::of(PROPOSAL_KIND)},
    };
}

} // namespace qm::py
