// tests/support/interpreter.h: finding the package's interpreter for the tests that run child
// interpreters, and what a test does when it is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::test {

// The interpreter of the source tree's .venv, where tools/setup.sh installs the package.
inline std::string package_python() {
    return std::string(QM_SOURCE_DIR) + "/.venv/bin/python";
}

// True under CI=true, where a missing interpreter means the set-up broke: the tests that need it
// fail there instead of skipping, so that none of them passes without having run.
inline bool interpreter_required() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

} // namespace qm::test

// Ends the current test (or its fixture's SetUp) when `python` does not exist: skipped, or failed
// under CI=true.
#define QM_NEED_INTERPRETER(python)                                                                \
    do {                                                                                           \
        if (!std::filesystem::exists(python)) {                                                    \
            if (::qm::test::interpreter_required())                                                \
                GTEST_FAIL() << "no interpreter at " << (python)                                   \
                             << ": CI=true needs the package installed (tools/setup.sh)";          \
            else                                                                                   \
                GTEST_SKIP() << "no .venv with the package installed";                             \
        }                                                                                          \
    } while (false)
