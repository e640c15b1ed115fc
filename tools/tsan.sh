#!/usr/bin/env bash
# Builds the runtime's tests, the ledger stores', the worker pool's and the Python runner's under
# ThreadSanitizer into build/tsan and runs them (the pool's calls run from several threads at once; the Python runner's
# steps run on every thread of a run time while the dispatcher's threads settle their calls; a
# run goes on a thread of its own while its caller waits; a SQLite store moves a run's log into
# its database on a thread of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
JOBS=${JOBS:-$(nproc)}

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQM_TSAN=ON \
    -DQM_BUILD_TESTS=ON -DQM_BUILD_PYTHON=OFF >/dev/null
cmake --build build/tsan -j "$JOBS" --target runtime_tests store_tests sandbox_tests python_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp" \
    build/tsan/runtime_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp" \
    build/tsan/store_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp" \
    build/tsan/sandbox_tests --gtest_filter='ShellPool.*'
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tools/tsan.supp" \
    build/tsan/python_tests --gtest_filter='PythonRunner*:PythonJudge*:Waker*:*FailedRun*:RunReport*'
