// tests/support/missing.h: what a test does when this host lacks something it needs (bubblewrap,
// the package's interpreter, a user namespace): skipped, saying what is missing; under CI=true,
// where anything missing means the set-up broke, failed, so that no test passes there without
// having run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qm::test {

// True under CI=true (.ci/run sets it).
inline bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

} // namespace qm::test

// Ends the current test (or its fixture's SetUp) for want of what `what` says (streamed into the
// message: QM_MISSING("no bubblewrap at " << path)): skipped, or failed under CI=true.
#define QM_MISSING(what)                                                                           \
    do {                                                                                           \
        if (::qm::test::in_ci())                                                                   \
            GTEST_FAIL() << what << " (CI=true: the set-up must provide it)";                      \
        else                                                                                       \
            GTEST_SKIP() << what;                                                                  \
    } while (false)
