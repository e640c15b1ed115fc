// python/propose.h: the parts of a step's proposal that need no Python: the step's input text,
// grant templates filled from it, the atoms they request, and the proposal record itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/condensate.h"
#include "core/proposal.h"
#include "core/result.h"

namespace qm::py {

// The model, intent kind and prompt text of every proposal made from Python tools.
inline constexpr std::string_view PROPOSAL_MODEL = "quillmarsh-py";
inline constexpr std::string_view PROPOSAL_KIND = "python.step";

// The text a step's tools are called with: the first incoming condensate's payload when it is
// inline CBOR text, else empty (no condensate, a stored payload, an inline value of another
// kind). Later condensates are never read.
std::string step_input_text(std::span<const Condensate> incoming);

// The text of every incoming condensate, in order, each read as `step_input_text` reads the
// first: what a tool whose input parameter is annotated `list[str]` is called with.
std::vector<std::string> step_input_texts(std::span<const Condensate> incoming);

// The text of one condensate whose payload is inline CBOR text; empty otherwise.
std::string condensate_text(const Condensate &condensate);

// `tmpl` with every "{name}" replaced by `value`; other braces are left as they are.
std::string fill_template(std::string_view tmpl, std::string_view name, std::string_view value);

// The atoms the filled templates name, sorted, duplicates dropped; the first text that is not
// an atom gives "a template grant did not bind to a grant atom: {the parser's error}".
[[nodiscard]] expected<GrantSet, std::string> requested_atoms(std::span<const std::string> texts);

// The proposal of the step at `node`: origin {"quillmarsh-py", no sampling, BLAKE3 of
// "python.step"}, intent {"python.step", the node id as an unsigned integer}, then `calls`
// and `requests` as given.
Proposal python_proposal(std::uint64_t node, std::vector<ToolCall> calls, GrantSet requests);

} // namespace qm::py
