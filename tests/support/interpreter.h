// tests/support/interpreter.h: finding the package's interpreter for the tests that run child
// interpreters, and what a test does when it is missing.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/missing.h"

namespace qm::test {

// The interpreter of the source tree's .venv, where tools/setup.sh installs the package.
inline std::string package_python() {
    return std::string(QM_SOURCE_DIR) + "/.venv/bin/python";
}

} // namespace qm::test

// Ends the current test (or its fixture's SetUp) when `python` does not exist: skipped, or failed
// under CI=true.
#define QM_NEED_INTERPRETER(python)                                                                \
    do {                                                                                           \
        if (!std::filesystem::exists(python))                                                      \
            QM_MISSING("no interpreter with the package at " << (python)                           \
                                                             << " (tools/setup.sh installs it)");  \
    } while (false)
