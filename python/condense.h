// python/condense.h: a step's output text condensed for later steps: a prefix that fits the
// step's context budget, one character per unit of budget.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/condensate.h"
#include "core/digest.h"

namespace qm::py {

// The schema and slicer every condensate of Python tools names.
inline constexpr std::string_view CONDENSATE_SCHEMA = "quillmarsh.python.v1";
inline constexpr std::string_view CONDENSATE_SLICER = "python";

// The condensate of `output`: its first `budget` characters (Unicode scalar values; a cut never
// splits one) inline as CBOR text, `cap` the number kept, `lossy` when characters were dropped,
// and `raw` the digest the output is recorded under, as given. Output is UTF-8 by the time it
// is recorded; a byte that is not would be kept as U+FFFD, counted as one character.
Condensate condense_output(std::string_view output, std::uint32_t budget, const Digest &raw);

} // namespace qm::py
