// sandbox/tier_error.cpp: the display texts of tier errors.
#include "sandbox/tier_error.h"

#include <fmt/format.h>

namespace qm::sandbox {

// Picks the text by which alternative the variant holds. Every alternative except StartFailed and
// Capabilities names the tier through display_text. Capabilities hands back the capability error's
// own message unchanged, with nothing added around it.
std::string TierError::message() const {
    struct Visitor {
        std::string operator()(const Unenforceable &e) const {
            // The grant is shown in backticks and the reason in parentheses, then what would have
            // run, all in one sentence.
            return fmt::format("the {} tier cannot enforce `{}` ({}), so it will not run {}",
                               display_text(e.tier), e.grant, e.reason, e.what);
        }
        std::string operator()(const NoSuchTool &e) const {
            return fmt::format("the {} tier has no tool named {}", display_text(e.tier), e.what);
        }
        std::string operator()(const Refused &e) const {
            return fmt::format("the {} tier refuses to run {}: {}", display_text(e.tier), e.what,
                               e.detail);
        }
        std::string operator()(const StartFailed &e) const {
            return fmt::format("{} could not be started: {}", e.what, e.detail);
        }
        std::string operator()(const Capabilities &e) const { return e.error.message(); }
        std::string operator()(const Failed &e) const {
            return fmt::format("the {} tier failed while running {}: {}", display_text(e.tier),
                               e.what, e.detail);
        }
    };
    // std::visit needs an overload for each of the six alternatives, so an alternative added to
    // Variant without a matching operator() here fails to compile.
    return std::visit(Visitor{}, v_);
}

} // namespace qm::sandbox
