// python/condense.cpp: cutting a step's output text to its context budget.
#include "python/condense.h"

#include "core/unicode.h"

namespace qm::py {

Condensate condense_output(std::string_view output, std::uint32_t budget, const Digest &raw) {
    // Only the kept characters are walked: text left once the budget is spent was dropped.
    std::string kept;
    std::uint64_t count = 0;
    std::size_t pos = 0;
    while (pos < output.size() && count < budget) {
        const std::size_t start = pos;
        if (decode_utf8(output, pos))
            kept.append(output.substr(start, pos - start));
        else
            append_utf8(kept, U'\uFFFD');
        ++count;
    }
    // Budget spent with text left: at least one more character was dropped.
    const bool lossy = pos < output.size();
    return Condensate{
        .schema = {std::string(CONDENSATE_SCHEMA), 1},
        .payload = Payload::inline_value(cbor::Value::text(std::move(kept))),
        .raw = raw,
        .cap = count,
        .lossy = lossy,
        .slicer = {std::string(CONDENSATE_SLICER), 1},
    };
}

} // namespace qm::py
